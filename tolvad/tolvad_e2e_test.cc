// tolvad as a process against velmosim: start-up, the request loop, file
// operations, confinement to the root, peer addresses, signals.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <regex>
#include <string>

#include "tolvad_e2e_fixture.h"

namespace tolvadtest {
namespace {

using testkit::readFile;
using testkit::writeFile;

// A log line "[tag][func][N] message" with any line number N.
bool hasLine(const std::string &text, const std::string &tagFunc, const std::string &message) {
  size_t pos = 0;
  while ((pos = text.find(tagFunc + "[", pos)) != std::string::npos) {
    size_t close = text.find("] ", pos + tagFunc.size());
    if (close == std::string::npos) return false;
    if (text.compare(close + 2, message.size(), message) == 0) return true;
    pos = close;
  }
  return false;
}

size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

off_t sizeOf(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// The text a reply carries from word 2 on.
std::string replyText(const std::vector<long long> &w) {
  std::string s;
  for (size_t i = 2; i < w.size(); ++i)
    for (int b = 0; b < 4; ++b) s += static_cast<char>((static_cast<unsigned long long>(w[i]) >> (8 * b)) & 0xff);
  return s.substr(0, s.find('\0'));
}

TEST_F(TolvadTest, FileOperationsAnswerWithTheirWords) {
  writeFile(root_ + "/ro.txt", "data");
  RunResult r = runScript(R"(
wait tolva
req 10 "/new.txt" 0x0b
expectreply 10 0 *
set fd w2
req 12 $fd 5 "hello"
expectreply 12 0 5
req 13 $fd 0 0 0
expectreply 13 0 0 0
req 11 $fd 100
expectreply 11 0 5 * * * 0x100000
expectmem w3 "hello"
set b0 w3
set b1 w4
set b2 w5
set b3 w6
req 11 $fd 100
expectreply 11 0 0 $b0 $b1 $b2 $b3
req 12 $fd 0 "x"
expect w1 == -1
req 13 $fd -1 -1 0
expectreply 13 -1 22
req 13 $fd 0 1 0
expectreply 13 0 0 1
req 19 $fd
expectreply 19 0 0 1
req 19 0xffff
expectreply 19 -1 9
req 19 0x10000
expectreply 19 -1 9
req 20 $fd 3 0
expect w1 == 0
expect w2 > 0
req 20 $fd 5 0x1234
expectreply 20 -1 22
req 15 $fd
expectreply 15 0
req 15 $fd
expectreply 15 -1 9
req 10 "/new.txt" 0x1b
expectreply 10 -1 17
req 10 "\\missing" 0
expectreply 10 -1 2
req 10 "/ro.txt" 1
set ro w2
req 12 $ro 1 "x"
expectreply 12 -1 9
req 15 $ro
req 10 "/ro.txt" 2
set wo w2
req 11 $wo 1
expectreply 11 -1 9
req 15 $wo
req 10 "/ro.txt" 0x43
set t w2
req 15 $t
req 18 5 "/new.txt"
expectreply 18 0
req 1 "/new.txt" 0
expectreply 1 0 14 * 5 0 * * *
req 16 "/new.txt" "renamed.txt"
expectreply 16 0
req 14 "/new.txt"
expectreply 14 1 2
req 10 "renamed.txt" 1
set fd w2
req 27 $fd
expectreply 27 0
req 27 $fd
expectreply 27 -1 2
req 17
expectreply 17 0
req 41 5 6
expectreply 41 0
req 38 $b0 $b1 $b2 $b3
expectreply 38 -1 4
req 0 64
set g0 w2
set g1 w3
set g2 w4
set g3 w5
req 38 $g0 $g1 $g2 $g3
expectreply 38 0
req 38 $g0 $g1 $g2 $g3
expectreply 38 -1 4
)",
                          {"-r", root_});
  EXPECT_EQ(r.simStatus, 0) << r.simErr;
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(exists(root_ + "/new.txt"));
  EXPECT_FALSE(exists(root_ + "/renamed.txt"));
  EXPECT_EQ(sizeOf(root_ + "/ro.txt"), 0);  // 0x43 = read-write, create, truncate
  EXPECT_TRUE(hasLine(r.err, "[error][tolvadUnlink]", "unlink(" + root_ + "/new.txt): No such file or directory"))
      << r.err;
  EXPECT_TRUE(hasLine(r.err, "[error][tolvadOpen]", "open(" + root_ + "/new.txt): File exists")) << r.err;
}

// Peer open flags: the access bits, append, and the bits that are ignored.
TEST_F(TolvadTest, OpenFlagsMapToTheirAccess) {
  writeFile(root_ + "/f", "data");
  struct FlagCase {
    unsigned flags;
    int readStatus, writeStatus;  // of a one-byte read, then a one-byte write
  } cases[] = {
      {0x00, 0, -1}, {0x01, 0, -1}, {0x02, -1, 0}, {0x03, 0, 0},
      {0xffffff25, 0, -1},  // 0x04, 0x20 and 0x100 up ignored: read-only, nothing truncated or created
      {0x82, -1, 0},        // append
  };
  std::string script = "wait tolva\n";
  for (const FlagCase &k : cases) {
    script += "req 10 \"/f\" " + std::to_string(k.flags) + "\nexpect w1 == 0\nset fd w2\n";
    script += "req 11 $fd 1\nexpect w1 == " + std::to_string(k.readStatus) + "\n";
    script += "req 12 $fd 1 \"x\"\nexpect w1 == " + std::to_string(k.writeStatus) + "\nreq 15 $fd\n";
  }
  script += "req 10 \"/none\" 0xffffff25\nexpectreply 10 -1 2\n";
  script += "req 10 \"/made\" 0x08\nexpect w1 == 0\nreq 15 w2\n";
  RunResult r = runScript(script, {"-r", root_});
  EXPECT_EQ(r.simStatus, 0) << r.simErr << r.simOut;
  // 2 wrote at 0, 3 read one byte and wrote at 1, 0x82 appended.
  EXPECT_EQ(readFile(root_ + "/f"), "xxtax");
  mode_t mask = umask(0);
  umask(mask);
  struct stat st;
  ASSERT_EQ(stat((root_ + "/made").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
}

// Descriptor words name only what VelmoOs opened: the daemon's standard
// streams, its link socket and its root stay out of reach.
TEST_F(TolvadTest, DescriptorsVelmoOsDidNotOpenAreRefused) {
  writeFile(root_ + "/f", "data");
  std::string script = "wait tolva\n";
  for (int fd : {0, 1, 2, 3, 4, 5, 6, 7, 8, 0xffff}) {
    std::string n = std::to_string(fd);
    script += "req 11 " + n + " 4\nexpectreply 11 -1 9\n";
    script += "req 12 " + n + " 1 \"x\"\nexpectreply 12 -1 9\n";
    script += "req 13 " + n + " 0 0 0\nexpectreply 13 -1 9\n";
    script += "req 20 " + n + " 1 0\nexpectreply 20 -1 9\n";
    if (fd != 0) script += "req 1 \"/f\" " + n + "\nexpect w1 == -1\nexpect w2 == 9\n";  // 0: by path
    script += "req 27 " + n + "\nexpectreply 27 -1 2\n";  // del: as if the link were missing
    script += "req 15 " + n + "\nexpectreply 15 -1 9\n";
  }
  // Still serving, and what VelmoOs opens is its own.
  script += "req 10 \"/f\" 1\nexpect w1 == 0\nset fd w2\nreq 11 $fd 4\nexpectreply 11 0 4 * * * *\n";
  script += "req 20 $fd 0 100\nexpect w1 == 0\nset dup w2\nreq 11 $dup 4\nexpectreply 11 0 0 * * * *\n";
  script += "req 15 $dup\nexpectreply 15 0\nreq 15 $fd\nexpectreply 15 0\nreq 11 $fd 4\nexpectreply 11 -1 9\n";
  RunResult r = runScript(script, {"-r", root_});
  EXPECT_EQ(r.simStatus, 0) << r.simErr << r.simOut;
}

TEST_F(TolvadTest, TruncateTakesTheLengthUnsigned) {
  if (sizeof(off_t) < 8) GTEST_SKIP() << "needs 64-bit off_t: the file grows to 4 GiB - 1";
  writeFile(root_ + "/big", "x");
  RunResult r = runScript("wait tolva\nreq 18 0xffffffff \"/big\"\nexpectreply 18 0\n"
                          "req 1 \"/big\" 0\nexpectreply 1 0 14 * -1 0 * * *\n",
                          {"-r", root_});
  EXPECT_EQ(r.simStatus, 0) << r.simErr;
  EXPECT_EQ(sizeOf(root_ + "/big"), 4294967295LL);
}

TEST_F(TolvadTest, OpcodesWithoutHandlerGetTheInvalidReply) {
  writeFile(root_ + "/f", "");
  std::string script = "wait tolva\n";
  std::vector<int> invalid = {2, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 39, 40, 42, 65535};
  for (int op : invalid) script += "req " + std::to_string(op) + "\nexpectreply " + std::to_string(op) + " -1 133\n";
  script += "req 0x10002\nexpectreply 2 -1 133\n";
  script += "req 0x1000a \"/f\" 0\nexpectreply 10 0 *\nreq 15 w2\n";  // bytes 2 and 3 are not looked at
  script += "req 20 0 1 0\nexpectreply 20 -1 9\n";                       // named nothing, still served
  script += "send 26 @\"FAT32\"\nnoreply 300\n";                           // format never answers
  RunResult r = runScript(script, {"-d", "-r", root_});
  EXPECT_EQ(r.simStatus, 0) << r.simErr << r.simOut;
  EXPECT_EQ(count(r.err, "] Invalid opcode "), invalid.size() + 1) << r.err;
  EXPECT_TRUE(hasLine(r.err, "[error][tolvadMain]", "Invalid opcode 65535\n"));
  EXPECT_TRUE(hasLine(r.out, "[debug][tolvadMain]", "rcv: chnl ")) << r.out;
  EXPECT_NE(r.out.find(", opcode=20(), A1=0, A2=0x1, A3=0, A4=0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("opcode=26(format)"), std::string::npos);
  // One "rcv:" line for each dispatched request, before its reply's "snd:" line.
  EXPECT_EQ(count(r.out, "] rcv: chnl "), 4u) << r.out;
  EXPECT_EQ(count(r.out, "] snd: buf[0]="), invalid.size() + 1 + 3) << r.out;
  EXPECT_LT(r.out.find("opcode=10(open)"), r.out.find("snd: buf[0]=0xa,"));
  EXPECT_TRUE(hasLine(r.out, "[debug][tolvadFuncRet]",
                      "snd: buf[0]=0x2, buf[1]=0xffffffff, buf[2]=0x85, buf[3]=0, buf[4]=0, buf[5]=0, buf[6]=0\n"));
}

// The daemon resolves with the kernel's openat2 where it has one ("auto"), or
// with the portable walk that TOLVAD_RESOLVER=walk forces; both confine alike.
enum class Resolver { kAuto, kWalk };
void PrintTo(Resolver r, std::ostream *os) { *os << (r == Resolver::kWalk ? "walk" : "auto"); }

class ConfinementTest : public TolvadTest, public ::testing::WithParamInterface<Resolver> {
 protected:
  ConfinementTest() {
    if (GetParam() == Resolver::kWalk) env_["TOLVAD_RESOLVER"] = "walk";
  }
};

TEST_P(ConfinementTest, NoPathLeavesTheRoot) {
  writeFile(dir_ / "outside.txt", "secret");
  ASSERT_EQ(symlink((dir_ / "outside.txt").c_str(), (root_ + "/abs").c_str()), 0);
  ASSERT_EQ(symlink(dir_.path().c_str(), (root_ + "/absdir").c_str()), 0);
  ASSERT_EQ(symlink("../outside.txt", (root_ + "/up").c_str()), 0);
  RunResult r = runScript(R"(
wait tolva
req 10 "/../outside.txt" 0
expectreply 10 -1 2
req 10 "..\\..\\..\\outside.txt" 0
expectreply 10 -1 2
req 10 "/abs" 0
expectreply 10 -1 2
req 10 "/up" 0
expectreply 10 -1 2
req 10 "/absdir/outside.txt" 0
expectreply 10 -1 2
req 1 "/abs" 0
expectreply 1 -1 2
req 18 0 "/abs"
expectreply 18 -1 2
req 14 "/absdir/outside.txt"
expectreply 14 1 2
req 4 "/absdir"
expectreply 4 -1 2
req 10 "/../escaped.txt" 0x0b
expectreply 10 0 *
req 15 w2
req 3 "/../../newdir"
expectreply 3 0
req 16 "/escaped.txt" "../../moved.txt"
expectreply 16 0
req 8 "../../.."
expectreply 8 0
req 0 64
expectreply 0 0 * * * *
expectstr w2 ""
)",
                          {"-r", root_});
  EXPECT_EQ(r.simStatus, 0) << r.simErr << r.simOut;
  EXPECT_EQ(readFile(dir_ / "outside.txt"), "secret");
  EXPECT_TRUE(exists(root_ + "/moved.txt"));
  EXPECT_TRUE(exists(root_ + "/newdir"));
  EXPECT_FALSE(exists(dir_ / "moved.txt"));
  EXPECT_FALSE(exists(dir_ / "newdir"));
  EXPECT_FALSE(exists(dir_ / "escaped.txt"));
}

TEST_P(ConfinementTest, LinksInsideTheTreeWork) {
  ASSERT_EQ(mkdir((root_ + "/sub").c_str(), 0700), 0);
  writeFile(root_ + "/sub/in.txt", "in");
  ASSERT_EQ(symlink("sub/in.txt", (root_ + "/rel").c_str()), 0);
  ASSERT_EQ(symlink("/sub/in.txt", (root_ + "/absin").c_str()), 0);  // absolute: from the root
  ASSERT_EQ(symlink("sub", (root_ + "/dirlink").c_str()), 0);
  ASSERT_EQ(symlink("../../..", (root_ + "/sub/up").c_str()), 0);    // climbs to the root, no further
  RunResult r = runScript(R"(
wait tolva
req 10 "/rel" 0
expectreply 10 0 *
req 11 w2 8
expectreply 11 0 2 * * * *
expectmem w3 "in"
req 10 "\\absin" 0
expectreply 10 0 *
req 10 "dirlink\\in.txt" 0
expectreply 10 0 *
req 10 "/sub/up/sub/up/rel" 0
expectreply 10 0 *
req 1 "/absin" 0
expectreply 1 0 14 * 2 0 * * *
req 4 "/dirlink"
expectreply 4 0 *
req 8 "dirlink"
expectreply 8 0
req 0 64
expectstr w2 "sub"
req 10 "/dirlink/new.txt" 0x0b
expectreply 10 0 *
)",
                          {"-r", root_});
  EXPECT_EQ(r.simStatus, 0) << r.simErr << r.simOut;
  EXPECT_TRUE(exists(root_ + "/sub/new.txt"));
}

INSTANTIATE_TEST_SUITE_P(Resolvers, ConfinementTest, ::testing::Values(Resolver::kAuto, Resolver::kWalk),
                         [](const testing::TestParamInfo<Resolver> &i) {
                           return i.param == Resolver::kWalk ? "walk" : "auto";
                         });

// Only regular files (and directories, read-only) are opened: a FIFO, a
// socket or a device node is refused at once with ENXIO, and the daemon goes
// on serving.
TEST_F(TolvadTest, OpenRefusesSpecialFilesWithoutBlocking) {
  writeFile(root_ + "/f", "data");
  ASSERT_EQ(mkdir((root_ + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((root_ + "/fifo").c_str(), 0600), 0);
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  std::string sock = root_ + "/sock";
  ASSERT_LT(sock.size(), sizeof sa.sun_path);
  std::strcpy(sa.sun_path, sock.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  close(s);
  std::vector<std::pair<std::string, unsigned>> refused = {
      {"/fifo", 0x00}, {"/fifo", 0x02}, {"/fifo", 0x03}, {"/fifo", 0x0b}, {"/sock", 0x03}};
  if (testkit::isRoot() && mknod((root_ + "/null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0)
    refused.push_back({"/null", 0x03});
  std::string nx = std::to_string(ENXIO);
  std::string script = "wait tolva\n";
  for (const auto &k : refused)
    script += "req 10 \"" + k.first + "\" " + std::to_string(k.second) + "\nexpectreply 10 -1 " + nx + "\n";
  script += "req 10 \"/sub\" 0\nexpectreply 10 0 *\nreq 15 w2\n";
  script += "req 10 \"/sub\" 2\nexpectreply 10 -1 " + std::to_string(EISDIR) + "\n";
  script += "req 10 \"/f\" 3\nexpectreply 10 0 *\nset fd w2\nreq 20 $fd 3 0\nreq 11 $fd 4\nexpectreply 11 0 4 * * * *\n";
  RunResult r = runScript(script, {"-r", root_});
  EXPECT_EQ(r.simStatus, 0) << r.simErr << r.simOut;
  auto rs = replies(r.simOut);
  ASSERT_GE(rs.size(), 2u);
  const auto &getfl = rs[rs.size() - 2];  // the open file does not stay non-blocking
  ASSERT_EQ(getfl[0], 20);
  EXPECT_EQ(getfl[2] & O_NONBLOCK, 0) << getfl[2];
  EXPECT_TRUE(hasLine(r.err, "[error][tolvadOpen]", "open(" + root_ + "/fifo): No such device or address\n")) << r.err;
}

// del removes the name only while it still names the descriptor's own file.
TEST_F(TolvadTest, DelRemovesOnlyTheDescriptorsOwnFile) {
  writeFile(root_ + "/x", "mine");
  writeFile(root_ + "/x (deleted)", "other");
  writeFile(root_ + "/y", "y");
  writeFile(root_ + "/z", "z");
  RunResult r = runScript(R"(
wait tolva
req 10 "/x" 1
set fx w2
req 14 "/x"
expectreply 14 0
req 27 $fx
expectreply 27 -1 2
req 11 $fx 8
expectreply 11 0 4 * * * *
req 15 $fx
expectreply 15 0
req 10 "/y" 1
set fy w2
req 16 "/z" "/y"
expectreply 16 0
req 27 $fy
expectreply 27 -1 2
req 15 $fy
expectreply 15 0
req 10 "/y" 1
set fy w2
req 27 $fy
expectreply 27 0
)",
                          {"-r", root_});
  EXPECT_EQ(r.simStatus, 0) << r.simErr << r.simOut;
  EXPECT_EQ(readFile(root_ + "/x (deleted)"), "other");
  EXPECT_FALSE(exists(root_ + "/y"));
  EXPECT_TRUE(hasLine(r.err, "[error][tolvadDel]", "unlink(fd=")) << r.err;
}

// The daemon starts in a directory outside the root; the current directory
// that getcwd reports and that relative paths use is the root then.
TEST_F(TolvadTest, GetcwdBeforeAnyChdirStaysInTheRoot) {
  writeFile(root_ + "/f", "data");
  RunResult r = runScript(R"(
wait tolva
req 0 256
expectreply 0 0 * * * 256
expectstr w2 ""
req 10 "f" 1
expectreply 10 0 *
req 1 "f" 0
expectreply 1 0 14 * 4 0 * * *
req 3 "d"
expectreply 3 0
)",
                          {"-d", "-r", root_});
  EXPECT_EQ(r.simStatus, 0) << r.simErr << r.simOut;
  EXPECT_TRUE(exists(root_ + "/d"));
  char real[PATH_MAX];
  ASSERT_NE(realpath(root_.c_str(), real), nullptr);
  EXPECT_TRUE(hasLine(r.out, "[debug][tolvadGetcwd]", "cwd: " + std::string(real) + "/\n")) << r.out;
}

// fcntl serves only what stays on VelmoOs's own descriptor.
TEST_F(TolvadTest, FcntlServesOnlyCommandsOnTheDescriptor) {
  writeFile(root_ + "/f", "ab");
  struct Refused {
    const char *what;
    long long cmd, arg;
  } refused[] = {
      {"F_GETLK", F_GETLK, 0},           {"F_SETLK", F_SETLK, 0},
      {"F_SETLKW", F_SETLKW, 0},         {"F_SETOWN", F_SETOWN, 1},
      {"F_GETOWN", F_GETOWN, 0},         {"F_SETSIG", F_SETSIG, 9},
      {"F_GETSIG", F_GETSIG, 0},         {"F_SETOWN_EX", F_SETOWN_EX, 0},
      {"F_GETOWN_EX", F_GETOWN_EX, 0},   {"F_OFD_SETLK", F_OFD_SETLK, 0},
      {"F_SETLEASE", F_SETLEASE, F_RDLCK}, {"F_GETLEASE", F_GETLEASE, 0},
      {"F_NOTIFY", F_NOTIFY, 0},         {"F_SETPIPE_SZ", F_SETPIPE_SZ, 4096},
      {"F_GETPIPE_SZ", F_GETPIPE_SZ, 0}, {"F_ADD_SEALS", F_ADD_SEALS, 1},
      {"F_GET_SEALS", F_GET_SEALS, 0},   {"unknown", 99999, 0},
      {"F_SETFL O_ASYNC", F_SETFL, O_ASYNC}, {"F_SETFL O_DIRECT", F_SETFL, O_DIRECT},
      {"F_SETFL O_NOATIME", F_SETFL, O_NOATIME},
  };
  std::string script = "wait tolva\nreq 10 \"/f\" 3\nset fd w2\n";
  for (const Refused &k : refused)
    script += "print " + std::string(k.what) + "\nreq 20 $fd " + std::to_string(k.cmd) + " " + std::to_string(k.arg) +
              "\nexpectreply 20 -1 22\n";
  script += "req 20 $fd " + std::to_string(F_GETFD) + " 0\nexpectreply 20 0 " + std::to_string(FD_CLOEXEC) + "\n";
  script += "req 20 $fd " + std::to_string(F_SETFD) + " 0\nexpectreply 20 0\n";
  script += "req 20 $fd " + std::to_string(F_GETFD) + " 0\nexpectreply 20 0\n";
  // The usual get-modify-set of the status flags: append on, the others as they are.
  script += "req 20 $fd " + std::to_string(F_GETFL) + " 0\nexpect w1 == 0\nset fl w2\n";
  script += "req 20 $fd " + std::to_string(F_SETFL) + " $fl+" + std::to_string(O_APPEND) + "\nexpectreply 20 0\n";
  script += "req 12 $fd 1 \"c\"\nexpectreply 12 0 1\n";
  script += "req 20 $fd " + std::to_string(F_SETFL) + " " + std::to_string(O_NONBLOCK) + "\nexpectreply 20 0\n";
  script += "req 20 $fd " + std::to_string(F_DUPFD) + " 0\nexpect w1 == 0\nreq 15 w2\nexpectreply 15 0\n";
  script += "req 20 $fd " + std::to_string(F_DUPFD_CLOEXEC) + " 0\nexpect w1 == 0\nreq 15 w2\nexpectreply 15 0\n";
  RunResult r = runScript(script, {"-r", root_});
  EXPECT_EQ(r.simStatus, 0) << r.simErr << r.simOut;
  EXPECT_EQ(readFile(root_ + "/f"), "abc");
  EXPECT_EQ(count(r.err, "[error][tolvadFcntl]"), std::size(refused)) << r.err;
  EXPECT_EQ(count(r.err, "] fcntl: Invalid argument\n"), std::size(refused)) << r.err;
}

// The signal a directory's change notification would send to a process of
// VelmoOs's choosing: refused, and the process lives on.
TEST_F(TolvadTest, FcntlCannotSignalAnotherProcess) {
  testkit::Process victim({"/bin/sleep", "1000"});
  std::string pid = std::to_string(victim.pid());
  // F_SETSIG 9, F_SETOWN victim, F_NOTIFY DN_MULTISHOT | DN_CREATE, then a
  // directory made beside it.
  RunResult r = runScript("wait tolva\nreq 10 \"\\\\\" 0\nexpect w1 == 0\nset fd w2\n"
                          "req 20 $fd 10 9\nreq 20 $fd 8 " + pid + "\nreq 20 $fd 1026 0x80000004\n"
                          "mkdir \"\\\\d\"\n",
                          {"-r", root_});
  EXPECT_EQ(r.simStatus, 0) << r.simErr << r.simOut;
  EXPECT_TRUE(exists(root_ + "/d"));
  EXPECT_EQ(victim.wait(std::chrono::milliseconds(500)), -1) << "the victim ended";
  auto rs = replies(r.simOut);
  ASSERT_EQ(rs.size(), 4u) << r.simOut;  // the open and the three fcntl
  for (size_t i = 1; i <= 3; ++i) EXPECT_EQ((std::vector<long long>(rs[i].begin(), rs[i].begin() + 3)),
                                            (std::vector<long long>{20, -1, 22})) << i;
}

TEST_F(TolvadTest, AddressesOutsideTheWindowAndLongPathsAreRefused) {
  std::string longPath = "/" + std::string(510, 'p');
  RunResult r = runScript(R"(
wait tolva
req 10 0x10 0
expectreply 10 -1 14
req 10 0x44000000 0
expectreply 10 -1 14
req 10 "/f" 0x0b
set fd w2
req 12 $fd 16 0x43fffff8
expectreply 12 -1 14
req 12 $fd 8 0x43fffff8
expectreply 12 0 8
req 16 0x3fffffff "/g"
expectreply 16 -1 14
req 10 ")" + longPath + R"(" 0x0b
expectreply 10 -1 5
req 18 0 ")" + longPath + R"("
expectreply 18 -1 5
req 16 "/f" ")" + longPath + R"("
expectreply 16 -1 5
req 14 ")" + longPath + R"("
expectreply 14 1 5
req 11 $fd 0xffffffff
expectreply 11 0 0 * * * *
)",
                          {"-r", root_});
  EXPECT_EQ(r.simStatus, 0) << r.simErr << r.simOut;
  EXPECT_EQ(sizeOf(root_ + "/f"), 8);
  EXPECT_TRUE(hasLine(r.err, "[error][tolvadBackslashToSlash]", "path length(511) > 510!\n")) << r.err;
}

// The window's first address is a block's like any other: file bytes read
// there, and taken from there, leave every later request working.
TEST_F(TolvadTest, BytesAtTheWindowsFirstAddressLeaveTheServiceWorking) {
  writeFile(root_ + "/ones", std::string(4096, '\x01'));
  RunResult r = runScript(R"(
wait tolva
req 10 "/ones" 0
set fd w2
req 11 $fd 4096
expectreply 11 0 4096 0x40000000 * 0x40000000 *
req 10 "/copy" 0x0b
set out w2
req 12 $out 4096 0x40000000
expectreply 12 0 4096
ls "\\"
mkdir "\\d"
ls "\\"
)",
                          {"-r", root_});
  EXPECT_EQ(r.simStatus, 0) << r.simErr << r.simOut;
  EXPECT_EQ(readFile(root_ + "/copy"), std::string(4096, '\x01'));
  EXPECT_NE(r.simOut.find("ls \\: 3 entries"), std::string::npos) << r.simOut;
}

TEST_F(TolvadTest, ReadsAreCutToTheSharedBlock) {
  writeFile(root_ + "/big", std::string(0x100000 + 100, 'b'));
  RunResult r = runScript(R"(
wait tolva
req 10 "/big" 0
set fd w2
req 11 $fd 0x200000
expectreply 11 0 0x100000 * * * 0x100000
req 11 $fd 0x200000
expectreply 11 0 100 * * * 0x100000
)",
                          {"-r", root_});
  EXPECT_EQ(r.simStatus, 0) << r.simErr << r.simOut;
}

struct StartupCase {
  const char *name;
  std::vector<std::string> args;  // "@ROOT" is the served root, "@DIR" the test directory
  std::vector<std::string> simArgs;
  int status;
  std::string errFunc, errMessage;  // "" when no error line is expected
  std::string outText;
};
void PrintTo(const StartupCase &k, std::ostream *os) { *os << k.name; }

class StartupTest : public TolvadTest, public ::testing::WithParamInterface<StartupCase> {};

const char kUsage[] =
    "[info]Usage: tolvad [option]\n -d  show debug message\n -r  root directory, default is \"/media/sda1\"\n"
    " -u  monitor u-disk hotplug event\n -f  run sync when close file\n -D  background\n"
    " -h  show this help message and exit\n";

TEST_P(StartupTest, EndsAsTheOptionsAndTheRootSay) {
  const StartupCase &k = GetParam();
  writeFile(dir_ / "file", "");
  chmod((dir_ / "file").c_str(), 0700);
  mkdir((dir_ / "ro").c_str(), 0600);
  mkdir((dir_ / "mnt").c_str(), 0700);
  mkdir((dir_ / "mnt/data").c_str(), 0700);
  std::vector<std::string> args;
  for (std::string a : k.args) {
    for (auto sub : {std::make_pair(std::string("@ROOT"), root_), std::make_pair(std::string("@DIR"), dir_.path())}) {
      size_t p = a.find(sub.first);
      if (p != std::string::npos) a.replace(p, sub.first.size(), sub.second);
    }
    args.push_back(a);
  }
  RunResult r = runStartup(args, k.simArgs);
  EXPECT_EQ(r.status, k.status) << r.out << r.err;
  std::string msg = k.errMessage;
  size_t p = msg.find("@DIR");
  if (p != std::string::npos) msg.replace(p, 4, dir_.path());
  if (k.errFunc.empty())
    EXPECT_EQ(r.err.find("[error]"), std::string::npos) << r.err;
  else
    EXPECT_TRUE(hasLine(r.err, "[error][" + k.errFunc + "]", msg)) << r.err;
  std::string out = k.outText;
  p = out.find("@DIR");
  if (p != std::string::npos) out.replace(p, 4, dir_.path());
  EXPECT_NE(r.out.find(out), std::string::npos) << r.out;
  EXPECT_EQ(r.out.rfind("[info]pid: ", 0), 0u) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupTest,
    ::testing::Values(
        StartupCase{"NoOptions", {}, {}, 255, "tolvaCmdParse", "invalid argument\n", ""},
        StartupCase{"Help", {"-h"}, {}, 255, "", "", kUsage},
        StartupCase{"UnknownOption", {"-x", "-r", "@ROOT"}, {}, 255, "", "", kUsage},
        StartupCase{"MissingArgument", {"-r"}, {}, 255, "", "", kUsage},
        StartupCase{"RootTooLong", {"-r", std::string(33, 'a')}, {}, 255, "tolvaCmdParse", "length is too long!\n", ""},
        StartupCase{"RootIsSlash", {"-r", "/"}, {}, 255, "", "", ""},
        StartupCase{"RootOneLetter", {"-r", "a"}, {}, 255, "", "", ""},
        StartupCase{"RootMode600", {"-r", "@DIR/ro"}, {}, 255, "tolvadCheckRootDir", "@DIR/ro/: perssion error!\n", ""},
        StartupCase{"RootIsAFile", {"-r", "@DIR/file"}, {}, 255, "tolvadCheckRootDir", "@DIR/file/: perssion error!\n", ""},
        StartupCase{"RootMissing", {"-r", "@DIR/none"}, {}, 255, "tolvadCheckRootDir",
                    "stat(@DIR/none/): No such file or directory\n", ""},
        StartupCase{"VersionMismatch", {"-r", "@ROOT"}, {"--version", "0x010105"}, 255, "tolvadVerMatch",
                    "version not match!\n", "[info]\nTolva Version:\nVelmoOs: 1.1.5\nLinux : 1.1.4\n"},
        StartupCase{"VersionCommandFails", {"-r", "@ROOT"}, {"--fail", "tolva"}, 255, "tolvadVerMatch",
                    "version not match!\n", "VelmoOs: 65535.255.255\n"},
        StartupCase{"InitFails", {"-r", "@ROOT"}, {"--init", "-1"}, 255, "main", "tolva init error\n", "VelmoOs: 1.1.4\n"},
        StartupCase{"BackslashRoot", {"-d", "-r", "@DIR/mnt\\data"}, {}, 0, "", "", "root dir: @DIR/mnt/data/\n"}),
    [](const testing::TestParamInfo<StartupCase> &i) { return std::string(i.param.name); });

TEST_F(TolvadTest, ThirtyTwoCharacterRootIsAccepted) {
  // Kept apart from the table: the root has to exist under a 32-character name.
  std::string root = dir_.path() + "/" + std::string(32 - dir_.path().size() - 1, 'd');
  ASSERT_EQ(root.size(), 32u);
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  RunResult r = runScript("wait tolva\nreq 17\nexpectreply 17 0\n", {"-r", root});
  EXPECT_EQ(r.simStatus, 0) << r.out << r.err;
  EXPECT_EQ(r.status, 0);
}

class SecondInstanceTest : public TolvadTest {
 protected:
  // Starts tolvad, then a second one, which must end at once naming the
  // first; then ends the first. *secondOut: what the second printed. Each
  // start runs ps, which under the longest name is a script that reads every
  // process's command line: slow where programs start slowly (an emulated
  // board), hence the longer waits.
  void runTwo(std::string *secondOut) {
    sim_ = std::make_unique<testkit::Velmosim>(dir_, std::vector<std::string>{}, "");
    auto first = startTolvad({"-r", root_});
    ASSERT_TRUE(first->waitOut("Linux : 1.1.4\n", std::chrono::seconds(40)));
    auto second = startTolvad({"-r", root_});
    EXPECT_EQ(second->wait(std::chrono::seconds(40)), 0);
    *secondOut = second->out();
    EXPECT_NE(secondOut->find(" is running, pid is " + std::to_string(first->pid()) + "\n"), std::string::npos)
        << *secondOut;
    first->signal(SIGINT);
    EXPECT_EQ(first->wait(), 0);
  }
};

TEST_F(SecondInstanceTest, EndsAtOnce) {
  std::string out;
  runTwo(&out);
  EXPECT_EQ(out.find("Tolva Version"), std::string::npos);
}

// The longest program name the check takes (48 characters), with a ps that
// shows whole command lines, as the device's does (the host's cuts names).
// Like the device's, it prints what other processes' command lines hold as
// plain text: a byte that is no printable character shows as '?', so that
// nothing another test runs can make grep take the list for binary data.
TEST_F(SecondInstanceTest, UnderTheLongestNameEndsAtOnce) {
  std::string bin = dir_ / "fakebin";
  ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
  writeFile(bin + "/ps",
            "#!/bin/sh\necho 'PID USER TIME COMMAND'\nfor d in /proc/[0-9]*; do\n"
            "  c=$(tr '\\0' ' ' 2>/dev/null < \"$d/cmdline\" | LC_ALL=C tr -c '[:print:]' '?')\n"
            "  [ -n \"$c\" ] && printf '%s root 0:00 %s\\n' \"${d#/proc/}\" \"$c\"\ndone\n");
  chmod((bin + "/ps").c_str(), 0755);
  env_["PATH"] = bin + ":" + std::getenv("PATH");
  std::string name = binary_.substr(binary_.rfind('/') + 1);
  std::string longName = binary_ + std::string(48 - name.size(), 'n');
  ASSERT_EQ(std::rename(binary_.c_str(), longName.c_str()), 0);
  binary_ = longName;
  std::string out;
  runTwo(&out);
}

// SIGINT, and SIGTERM as a supervisor stops a service, end the daemon in
// order: what VelmoOs left open is closed and the host hears "stop".
class ExitSignalTest : public TolvadTest, public ::testing::WithParamInterface<int> {};

TEST_P(ExitSignalTest, ClosesWhatVelmoOsLeftOpen) {
  sim_ = std::make_unique<testkit::Velmosim>(dir_, std::vector<std::string>{}, R"(
wait tolva
req 10 "/a" 0x0b
req 10 "/b" 0x0b
req 4 "/"
print opened
sleep 20000
)");
  auto tv = startTolvad({"-d", "-n", "4", "-r", root_});
  ASSERT_TRUE(sim_->process().waitOut("opened"));
  tv->signal(GetParam());
  EXPECT_EQ(tv->wait(), 0);
  std::string out = tv->out();
  EXPECT_TRUE(hasLine(out, "[debug][tolvadExit]", "rcv sig: " + std::to_string(GetParam()) + "\n")) << out;
  EXPECT_TRUE(hasLine(out, "[debug][tolvadRecycleListDeInit]", "close [0]=")) << out;
  EXPECT_TRUE(hasLine(out, "[debug][tolvadRecycleListDeInit]", "close [1]=")) << out;
  EXPECT_TRUE(hasLine(out, "[debug][tolvadRecycleListDeInit]", "closedir [0]=0x10000\n")) << out;
  EXPECT_EQ(scriptLog(), "tolvadstate2host.sh start\ntolvadstate2host.sh stop\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, ExitSignalTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int> &i) { return i.param == SIGINT ? "SIGINT" : "SIGTERM"; });

TEST_F(TolvadTest, FullRecycleListStillHandsOutDescriptors) {
  RunResult r = runScript(R"(
wait tolva
req 10 "/a" 0x0b
req 10 "/b" 0x0b
req 10 "/c" 0x0b
expectreply 10 0 *
)",
                          {"-n", "2", "-r", root_});
  EXPECT_EQ(r.simStatus, 0) << r.simErr;
  EXPECT_EQ(count(r.err, "] fd recycle list is full\n"), 1u) << r.err;
}

TEST_F(TolvadTest, BackgroundParentEndsAtOnce) {
  sim_ = std::make_unique<testkit::Velmosim>(dir_, std::vector<std::string>{}, "wait tolva\nreq 17\nexpectreply 17 0\n");
  auto tv = startTolvad({"-D", "-r", root_});
  EXPECT_EQ(tv->wait(), 0);
  EXPECT_EQ(sim_->process().wait(std::chrono::seconds(20)), 0);
}

TEST_F(TolvadTest, ScriptRemovalGetsAQuotedPathBeneathTheRoot) {
  const std::string nasty = "it's $(touch pwned) x.txt";
  writeFile(root_ + "/" + nasty, "");
  writeFile(root_ + "/keep.txt", "");
  writeFile(dir_ / "outside.txt", "");
  RunResult r = runScript("wait tolva\nreq 14 \"/" + nasty + "\"\nexpect w1 == 0\nreq 14 \"/../outside.txt\"\n",
                          {"-R", "-r", root_});
  EXPECT_EQ(r.simStatus, 0) << r.simErr << r.simOut;
  auto rs = replies(r.simOut);
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(replyText(rs[0]), "removed " + root_ + "/" + nasty + "\n");
  EXPECT_FALSE(exists(root_ + "/" + nasty));
  EXPECT_FALSE(exists(dir_ / "pwned"));
  EXPECT_FALSE(exists(root_ + "/pwned"));
  EXPECT_TRUE(exists(dir_ / "outside.txt"));
  EXPECT_NE(scriptLog().find("udiskrm.sh " + root_ + "/outside.txt\n"), std::string::npos) << scriptLog();

  env_["TOLVAD_SCRIPT_FAIL"] = "rm";
  sim_.reset();
  RunResult f = runScript("wait tolva\nreq 14 \"/keep.txt\"\nexpect w1 == 2\n", {"-R", "-r", root_});
  EXPECT_EQ(f.simStatus, 0) << f.simErr << f.simOut;
  auto fr = replies(f.simOut);
  ASSERT_EQ(fr.size(), 1u);
  EXPECT_EQ(replyText(fr[0]), "rm failed: " + root_ + "/keep.txt\n");
  EXPECT_TRUE(hasLine(f.err, "[error][tolvadShellCmd]", scripts_ + "/udiskrm.sh '" + root_ + "/keep.txt': "));
}

// The removal command holds paths of up to 487 characters, quotes aside.
TEST_F(TolvadTest, ScriptRemovalTakesTheLongestPathTheCommandHolds) {
  std::string rel;  // beneath the root, in components of at most 200 characters
  size_t want = 487 - root_.size() - 1;
  while (want - rel.size() > 201) {
    rel += std::string(200, 'd') + "/";
    ASSERT_EQ(mkdir((root_ + "/" + rel).c_str(), 0700), 0);
  }
  std::string fits = rel + std::string(want - rel.size(), 'f');
  std::string over = fits.substr(0, fits.size() - 1) + "gg";
  writeFile(root_ + "/" + fits, "");
  writeFile(root_ + "/" + over, "");
  ASSERT_EQ((root_ + "/" + fits).size(), 487u);
  RunResult r = runScript("wait tolva\nreq 14 \"/" + fits + "\"\nexpect w1 == 0\nreq 14 \"/" + over +
                              "\"\nexpect w1 == 1\nexpect w2 == 5\n",
                          {"-R", "-r", root_});
  EXPECT_EQ(r.simStatus, 0) << r.simErr << r.simOut;
  EXPECT_FALSE(exists(root_ + "/" + fits));
  EXPECT_TRUE(exists(root_ + "/" + over));
}

}  // namespace
}  // namespace tolvadtest
