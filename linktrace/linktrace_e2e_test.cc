// The link's black box end to end: tolvad recorded through the preloaded
// recorder while a simulated VelmoOs talks to it, the trace read back by
// velmotrace and by Wireshark's tshark with our dissector, and replayed
// against a fresh tolvad, clean and with one reply changed by hand.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include "testkit.h"
#include "tolva_names.h"
#include "trace_format.h"

namespace fs = std::filesystem;

namespace {

const char kSession[] =
    "wait tolva\n"
    "place data \"0123456789abcdef\"\n"
    "req open \"/notes.txt\" 0x4a\n"
    "set fd w2\n"
    "req write $fd 16 $data\n"
    "req release $fd\n"
    "mkdir \"\\\\d\"\n"
    "ls \"\\\\\"\n"
    "get \"\\\\notes.txt\" \"back.txt\"\n"
    "pwd\n"
    "req open \"/missing.txt\" 0\n"
    "expectreply open -1 ENOENT\n"
    "req setattr\n";

// A trace of tolvad serving kSession, made by the first test that reads it
// (where a failure to make it fails that test) and kept for the others.
class LinkTrace : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
#ifdef VELMO_STATIC_PROGRAMS
    GTEST_SKIP() << "the programs of this build are static (musl): nothing is preloaded into them";
#endif
    if (!dir_) {
      dir_ = new testkit::TempDir;
      trace_ = record(*dir_, kSession);
    }
    ASSERT_FALSE(trace_.empty()) << "no trace was recorded";
  }

  // tolvad under a name of its own (its single-instance check looks for its
  // name among all processes), on a fresh root in dir.
  static std::unique_ptr<testkit::Process> startTolvad(const testkit::TempDir &dir, const testkit::Env &env) {
    std::random_device rd;
    char name[32];
    std::snprintf(name, sizeof name, "tvd_%08x", static_cast<unsigned>(rd()));
    std::string bin = dir / name, root = dir / "root", udisk = dir / "udisk";
    fs::copy_file(testkit::bin("tolvad"), bin);
    chmod(bin.c_str(), 0755);
    mkdir(root.c_str(), 0700);
    mkdir(udisk.c_str(), 0700);
    testkit::Process::Options o;
    o.env = env;
    o.env["TOLVAD_SCRIPT_DIR"] = testkit::sourceDir() + "/tolvad/scripts";
    o.env["TOLVAD_UDISK_DIR"] = udisk;
    o.env["TZ"] = "UTC";
    o.cwd = dir.path();
    o.name = "tolvad";
    return std::make_unique<testkit::Process>(std::vector<std::string>{bin, "-r", root}, o);
  }

  static std::string record(const testkit::TempDir &dir, const std::string &script) {
    testkit::Velmosim sim(dir, {"--quiet"}, script);
    EXPECT_TRUE(sim.ready());
    testkit::Env env = sim.env();
    env["LD_PRELOAD"] = testkit::binDir() + "/../lib/libipc_record.so";
    // In a sanitizer build the preloaded library comes before the
    // sanitizer's runtime, which the runtime must be told to accept.
    const char *asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
    env[linktrace::kEnvDir] = dir / "trace";
    auto tv = startTolvad(dir, env);
    EXPECT_EQ(sim.process().wait(std::chrono::seconds(30)), 0) << sim.process().err();
    EXPECT_EQ(tv->wait(std::chrono::seconds(10)), 0) << tv->err();
    DIR *d = opendir((dir / "trace").c_str());
    std::string file;
    while (struct dirent *e = d ? readdir(d) : nullptr)
      if (std::strstr(e->d_name, ".pcapng")) file = dir / "trace/" + e->d_name;
    if (d) closedir(d);
    EXPECT_FALSE(file.empty()) << "no trace file";
    return file;
  }

  struct Replayed {
    int status;
    std::string out;
  };
  static Replayed replay(const std::string &trace) {
    testkit::TempDir dir;
    testkit::Velmosim sim(dir, {"--replay", trace, "--speed", "0"});
    EXPECT_TRUE(sim.ready());
    auto tv = startTolvad(dir, sim.env());
    Replayed r;
    r.status = sim.process().wait(std::chrono::seconds(30));
    r.out = sim.process().out();
    tv->wait(std::chrono::seconds(10));
    return r;
  }

  static testkit::TempDir *dir_;
  static std::string trace_;
};

testkit::TempDir *LinkTrace::dir_ = nullptr;
std::string LinkTrace::trace_;

TEST_F(LinkTrace, VelmotraceNamesTheRequestsAndCountsThem) {
  testkit::RunResult r = testkit::run({testkit::bin("velmotrace"), trace_});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char *line : {" request tolva chnl 1: open \"/notes.txt\" flags=0x4a", " reply   tolva chnl 1: open ok fd=",
                           ": write fd=", ": write ok 16 bytes", ": mkdir \"\\d\"", ": readdir ok \"notes.txt\" @0x",
                           ": getcwd size=512", ": open -1 ENOENT (No such file or directory)",
                           ": setattr -1 no such request (133)", " msg     tolva class=10 version -> 0"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  EXPECT_EQ(r.out.find("drops:"), std::string::npos) << r.out;

  r = testkit::run({testkit::bin("velmotrace"), "-s", "tolva", "--stats", trace_});
  ASSERT_EQ(r.status, 0) << r.err;
  // 14 requests (the file commands' opens, reads, readdirs, freeIbufs and
  // the script's own), every one with its reply, and the two start-up messages.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("tolva +request +([0-9]+) +0 +[0-9]+ +[0-9]+ +[0-9]+"))) << r.out;
  EXPECT_GE(std::stoi(m[1]), 14);
  EXPECT_TRUE(std::regex_search(r.out, std::regex("tolva +msg +2 +0 "))) << r.out;
}

TEST_F(LinkTrace, ReplaysCleanAgainstAFreshDaemon) {
  Replayed r = replay(trace_);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("replay: [0-9]+ records, [0-9]+ requests and 2 sends replayed: clean")))
      << r.out;
}

// The trace with word `word` of reply record `seq` set to value.
std::string editReply(const std::string &from, const std::string &to, uint32_t seq, size_t word, uint32_t value) {
  std::ifstream in(from, std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (size_t at = 0; at + 12 <= b.size();) {
    uint32_t type, len;
    std::memcpy(&type, &b[at], 4);
    std::memcpy(&len, &b[at + 4], 4);
    if (len < 12 || at + len > b.size()) break;
    if (type == linktrace::kBlockEnhancedPacket) {
      linktrace::RecordHeader h;
      std::memcpy(&h, &b[at + 28], sizeof h);
      if (h.kind == static_cast<uint8_t>(linktrace::Kind::Reply) && h.seq == seq)
        std::memcpy(&b[at + 28 + h.headerBytes + 4 * word], &value, 4);
    }
    at += len;
  }
  testkit::writeFile(to, b);
  return to;
}

TEST_F(LinkTrace, AHandEditedReplyIsReportedAtItsRecord) {
  // The seq of the reply to the write (channel 2), from velmotrace.
  testkit::RunResult r = testkit::run({testkit::bin("velmotrace"), trace_});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex(" *([0-9]+) +[0-9.]+ reply   tolva chnl 2: write ok 16 bytes")))
      << r.out;
  uint32_t seq = static_cast<uint32_t>(std::stoul(m[1]));
  testkit::TempDir dir;
  Replayed rep = replay(editReply(trace_, dir / "edited.pcapng", seq, 2, 17));
  EXPECT_EQ(rep.status, 1) << rep.out;
  std::string want = "replay: divergence at record " + std::to_string(seq) +
                     " (tolva reply chnl 2): word 2 expected 17 (0x11), seen 16 (0x10)";
  EXPECT_NE(rep.out.find(want), std::string::npos) << rep.out;
}

const char kDissector[] = "/linktrace/wireshark/velmolink.lua";

TEST_F(LinkTrace, TsharkDecodesItWithTheDissector) {
  const char *tshark = "/usr/bin/tshark";
  if (access(tshark, X_OK) != 0) GTEST_SKIP() << "Wireshark's tshark is not installed (Debian package tshark)";
  testkit::RunResult r =
      testkit::run({tshark, "-n", "-X", "lua_script:" + testkit::sourceDir() + kDissector, "-r", trace_, "-T", "fields",
                    "-e", "velmolink.kind", "-e", "velmolink.tolva.opcode", "-e", "velmolink.tolva.path", "-e",
                    "velmolink.tolva.error", "-Y", "velmolink.service == \"tolva\" && velmolink.kind >= 8"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("8\t10\t/notes.txt\t"), std::string::npos) << r.out;     // open's request and path
  EXPECT_NE(r.out.find("9\t10\t\t2\n"), std::string::npos) << r.out;            // its failure, ENOENT
  EXPECT_NE(r.out.find("9\t2\t\t133\n"), std::string::npos) << r.out;           // setattr, no handler
  r = testkit::run({tshark, "-n", "-X", "lua_script:" + testkit::sourceDir() + kDissector, "-r", trace_});
  EXPECT_NE(r.out.find("request tolva open \"/notes.txt\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("reply tolva open -1 ENOENT"), std::string::npos) << r.out;
}

// The dissector's name tables say what velmotrace and velmosim's scripts say.
TEST(Dissector, NamesAgreeWithTheTools) {
  std::ifstream in(testkit::sourceDir() + kDissector);
  std::string lua((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto table = [&](const std::string &name) {
    size_t from = lua.find("local " + name + " = {"), to = lua.find("\n}", from);
    EXPECT_NE(from, std::string::npos) << name;
    std::map<int, std::string> out;
    std::string body = lua.substr(from, to - from);
    std::regex entry("\\[([0-9]+)\\] ?= ?\"([A-Za-z0-9]+)\"");
    for (std::sregex_iterator it(body.begin(), body.end(), entry), end; it != end; ++it)
      out[std::stoi((*it)[1])] = (*it)[2];
    return out;
  };
  std::map<int, std::string> ops = table("opcodes"), errors = table("errors");
  for (int op = 0; op < 64; ++op) EXPECT_EQ(ops[op], tolva::opcodeName(op)) << "opcode " << op;
  for (int e = 1; e < 134; ++e) EXPECT_EQ(errors[e], tolva::errorName(e)) << "error " << e;
}

}  // namespace
