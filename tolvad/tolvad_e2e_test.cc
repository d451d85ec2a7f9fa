// tolvad as a process against velmosim: start-up, the request loop, file
// operations, confinement to the root, peer addresses, signals.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

// One exchange of a file conversation: what it shows, the request, the reply
// it must get (from word 0 on; "" when none is looked at), and script lines
// that follow it (values later exchanges use, further checks).
struct Exchange {
  std::string what;
  std::string request;
  std::string reply;
  std::string after = "";
};

// The script of a conversation. Each exchange is announced by its name, so
// that velmosim's output shows which one a failed line belongs to.
std::string conversation(const std::vector<Exchange> &exchanges) {
  std::string script = "wait tolva\n";
  for (const Exchange &e : exchanges) {
    script += "print " + e.what + "\nreq " + e.request + "\n";
    if (!e.reply.empty()) script += "expectreply " + e.reply + "\n";
    script += e.after;
  }
  return script;
}

TEST_F(TolvadTest, FileOperationsAnswerWithTheirWords) {
  writeFile(root_ + "/ro.txt", "data");
  const std::string getfl = std::to_string(F_GETFL), getlk = std::to_string(F_GETLK);
  const std::vector<Exchange> exchanges = {
      {"create a file read-write", "open \"/new.txt\" 0x0b", "open 0 *", "set fd w2\n"},
      {"write five bytes", "write $fd 5 \"hello\"", "write 0 5"},
      {"seek to the start", "lseek $fd 0 0 0", "lseek 0 0 0"},
      {"read them into the shared block", "read $fd 100", "read 0 5 * * * 0x100000",
       "expectmem w3 \"hello\"\nset b0 w3\nset b1 w4\nset b2 w5\nset b3 w6\n"},
      {"read at the end: no bytes, the same block", "read $fd 100", "read 0 0 $b0 $b1 $b2 $b3"},
      {"write no bytes: a failure", "write $fd 0 \"x\"", "", "expect w1 == -1\n"},
      {"seek before the start", "lseek $fd -1 -1 0", "lseek -1 EINVAL"},
      {"seek past 4 GiB: the high word", "lseek $fd 0 1 0", "lseek 0 0 1"},
      {"tell", "tell $fd", "tell 0 0 1"},
      {"tell of 0xffff: a descriptor", "tell 0xffff", "tell -1 EBADF"},
      {"tell of 0x10000: a directory handle", "tell 0x10000", "tell -1 EBADF"},
      {"fcntl F_GETFL", "fcntl $fd " + getfl + " 0", "", "expect w1 == 0\nexpect w2 > 0\n"},
      {"fcntl F_GETLK: refused", "fcntl $fd " + getlk + " 0x1234", "fcntl -1 EINVAL"},
      {"release", "release $fd", "release 0"},
      {"release again", "release $fd", "release -1 EBADF"},
      {"create exclusively what is there", "open \"/new.txt\" 0x1b", "open -1 EEXIST"},
      {"open what is not there", "open \"\\\\missing\" 0", "open -1 ENOENT"},
      {"open read-only", "open \"/ro.txt\" 1", "open 0 *", "set ro w2\n"},
      {"write to it", "write $ro 1 \"x\"", "write -1 EBADF", "req release $ro\n"},
      {"open write-only", "open \"/ro.txt\" 2", "open 0 *", "set wo w2\n"},
      {"read from it", "read $wo 1", "read -1 EBADF", "req release $wo\n"},
      {"open read-write creating and truncating", "open \"/ro.txt\" 0x43", "open 0 *", "req release w2\n"},
      {"truncate to five bytes", "truncate 5 \"/new.txt\"", "truncate 0"},
      {"the attributes: a regular file of five bytes", "getattr \"/new.txt\" 0", "getattr 0 14 * 5 0 * * *"},
      {"rename to a name in the current directory", "rename \"/new.txt\" \"renamed.txt\"", "rename 0"},
      {"unlink the old name", "unlink \"/new.txt\"", "unlink 1 ENOENT"},
      {"open the new name", "open \"renamed.txt\" 1", "open 0 *", "set fd w2\n"},
      {"delete it by its descriptor", "del $fd", "del 0"},
      {"delete again", "del $fd", "del -1 ENOENT"},
      {"flush", "flush", "flush 0"},
      {"sync, whatever its words", "sync 5 6", "sync 0"},
      // 4: the block could not be freed; the read block stays the daemon's.
      {"free the read block", "freeIbuf $b0 $b1 $b2 $b3", "freeIbuf -1 4"},
      {"a block from getcwd", "getcwd 64", "getcwd 0 * * * 64", "set g0 w2\nset g1 w3\nset g2 w4\nset g3 w5\n"},
      {"free it", "freeIbuf $g0 $g1 $g2 $g3", "freeIbuf 0"},
      {"free it again", "freeIbuf $g0 $g1 $g2 $g3", "freeIbuf -1 4"},
  };
  RunResult r = runScript(conversation(exchanges), {"-r", root_});
  EXPECT_EQ(r.simStatus, 0) << r.simErr << r.simOut;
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
    script += "req open \"/f\" " + std::to_string(k.flags) + "\nexpect w1 == 0\nset fd w2\n";
    script += "req read $fd 1\nexpect w1 == " + std::to_string(k.readStatus) + "\n";
    script += "req write $fd 1 \"x\"\nexpect w1 == " + std::to_string(k.writeStatus) + "\nreq release $fd\n";
  }
  script += "req open \"/none\" 0xffffff25\nexpectreply open -1 ENOENT\n";
  script += "req open \"/made\" 0x08\nexpect w1 == 0\nreq release w2\n";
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
    script += "req read " + n + " 4\nexpectreply read -1 EBADF\n";
    script += "req write " + n + " 1 \"x\"\nexpectreply write -1 EBADF\n";
    script += "req lseek " + n + " 0 0 0\nexpectreply lseek -1 EBADF\n";
    script += "req fcntl " + n + " 1 0\nexpectreply fcntl -1 EBADF\n";
    if (fd != 0) script += "req getattr \"/f\" " + n + "\nexpect w1 == -1\nexpect w2 == EBADF\n";  // 0: by path
    script += "req del " + n + "\nexpectreply del -1 ENOENT\n";  // del: as if the link were missing
    script += "req release " + n + "\nexpectreply release -1 EBADF\n";
  }
  // Still serving, and what VelmoOs opens is its own.
  script += "req open \"/f\" 1\nexpect w1 == 0\nset fd w2\nreq read $fd 4\nexpectreply read 0 4 * * * *\n";
  script += "req fcntl $fd 0 100\nexpect w1 == 0\nset dup w2\nreq read $dup 4\nexpectreply read 0 0 * * * *\n";
  script += "req release $dup\nexpectreply release 0\nreq release $fd\nexpectreply release 0\nreq read $fd 4\nexpectreply read -1 EBADF\n";
  RunResult r = runScript(script, {"-r", root_});
  EXPECT_EQ(r.simStatus, 0) << r.simErr << r.simOut;
}

// Another process holding a read lease on a file, ignoring the signal that
// asks it to let go, as a host program that keeps a file may.
class LeaseHolder {
 public:
  explicit LeaseHolder(const std::string &path) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      signal(SIGIO, SIG_IGN);
      int fd = open(path.c_str(), O_RDONLY);
      char answer = fd >= 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0 ? 0 : static_cast<char>(errno);
      if (write(p[1], &answer, 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(p[1]);
    char answer = 0;
    if (pid_ > 0 && read(p[0], &answer, 1) == 1) err_ = answer;
    close(p[0]);
  }
  ~LeaseHolder() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  LeaseHolder(const LeaseHolder &) = delete;
  LeaseHolder &operator=(const LeaseHolder &) = delete;
  bool held() const { return pid_ > 0 && err_ == 0; }
  std::string why() const { return std::strerror(err_); }

 private:
  pid_t pid_ = -1;
  int err_ = EAGAIN;
};

// A lease on a file makes no request wait for the holder to let go: what
// would break it answers at once, as open does, and leaves the file as it is.
TEST_F(TolvadTest, ALeasedFileHoldsNoRequest) {
  writeFile(root_ + "/a.txt", "hello");
  writeFile(root_ + "/b.txt", "other");
  LeaseHolder holder(root_ + "/a.txt");
  if (!holder.held()) GTEST_SKIP() << "no read lease on the test's files: " << holder.why();
  RunResult r = runScript("wait tolva\n"
                          "req truncate 0 \"/a.txt\"\nexpectreply truncate -1 EAGAIN\n"
                          "req open \"/a.txt\" 0x42\nexpectreply open -1 EAGAIN\n"
                          "req getattr \"/a.txt\" 0\nexpectreply getattr 0 14 * 5 0 * * *\n"
                          // Renaming over it breaks no lease: it does not wait.
                          "req rename \"/b.txt\" \"/a.txt\"\nexpectreply rename 0\n",
                          {"-r", root_});
  EXPECT_EQ(r.simStatus, 0) << r.simErr << r.simOut;
  EXPECT_EQ(readFile(root_ + "/a.txt"), "other");
  EXPECT_TRUE(hasLine(r.err, "[error][tolvadTruncate]", "truncate(" + root_ + "/a.txt): " + std::strerror(EAGAIN)))
      << r.err;
}

TEST_F(TolvadTest, TruncateTakesTheLengthUnsigned) {
  if (sizeof(off_t) < 8) GTEST_SKIP() << "needs 64-bit off_t: the file grows to 4 GiB - 1";
  writeFile(root_ + "/big", "x");
  RunResult r = runScript("wait tolva\nreq truncate 0xffffffff \"/big\"\nexpectreply truncate 0\n"
                          "req getattr \"/big\" 0\nexpectreply getattr 0 14 * -1 0 * * *\n",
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
req open "/../outside.txt" 0
expectreply open -1 ENOENT
req open "..\\..\\..\\outside.txt" 0
expectreply open -1 ENOENT
req open "/abs" 0
expectreply open -1 ENOENT
req open "/up" 0
expectreply open -1 ENOENT
req open "/absdir/outside.txt" 0
expectreply open -1 ENOENT
req getattr "/abs" 0
expectreply getattr -1 ENOENT
req truncate 0 "/abs"
expectreply truncate -1 ENOENT
req unlink "/absdir/outside.txt"
expectreply unlink 1 ENOENT
req opendir "/absdir"
expectreply opendir -1 ENOENT
req open "/../escaped.txt" 0x0b
expectreply open 0 *
req release w2
req mkdir "/../../newdir"
expectreply mkdir 0
req rename "/escaped.txt" "../../moved.txt"
expectreply rename 0
req chdir "../../.."
expectreply chdir 0
req getcwd 64
expectreply getcwd 0 * * * *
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
req open "/rel" 0
expectreply open 0 *
req read w2 8
expectreply read 0 2 * * * *
expectmem w3 "in"
req open "\\absin" 0
expectreply open 0 *
req open "dirlink\\in.txt" 0
expectreply open 0 *
req open "/sub/up/sub/up/rel" 0
expectreply open 0 *
req getattr "/absin" 0
expectreply getattr 0 14 * 2 0 * * *
req opendir "/dirlink"
expectreply opendir 0 *
req chdir "dirlink"
expectreply chdir 0
req getcwd 64
expectstr w2 "sub"
req open "/dirlink/new.txt" 0x0b
expectreply open 0 *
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
  std::string script = "wait tolva\n";
  for (const auto &k : refused)
    script += "req open \"" + k.first + "\" " + std::to_string(k.second) + "\nexpectreply open -1 ENXIO\n";
  script += "req open \"/sub\" 0\nexpectreply open 0 *\nreq release w2\n";
  script += "req open \"/sub\" 2\nexpectreply open -1 EISDIR\n";
  script += "req open \"/f\" 3\nexpectreply open 0 *\nset fd w2\nreq fcntl $fd 3 0\nreq read $fd 4\nexpectreply read 0 4 * * * *\n";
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
req open "/x" 1
set fx w2
req unlink "/x"
expectreply unlink 0
req del $fx
expectreply del -1 ENOENT
req read $fx 8
expectreply read 0 4 * * * *
req release $fx
expectreply release 0
req open "/y" 1
set fy w2
req rename "/z" "/y"
expectreply rename 0
req del $fy
expectreply del -1 ENOENT
req release $fy
expectreply release 0
req open "/y" 1
set fy w2
req del $fy
expectreply del 0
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
req getcwd 256
expectreply getcwd 0 * * * 256
expectstr w2 ""
req open "f" 1
expectreply open 0 *
req getattr "f" 0
expectreply getattr 0 14 * 4 0 * * *
req mkdir "d"
expectreply mkdir 0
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
  std::string script = "wait tolva\nreq open \"/f\" 3\nset fd w2\n";
  for (const Refused &k : refused)
    script += "print " + std::string(k.what) + "\nreq fcntl $fd " + std::to_string(k.cmd) + " " + std::to_string(k.arg) +
              "\nexpectreply fcntl -1 EINVAL\n";
  script += "req fcntl $fd " + std::to_string(F_GETFD) + " 0\nexpectreply fcntl 0 " + std::to_string(FD_CLOEXEC) + "\n";
  script += "req fcntl $fd " + std::to_string(F_SETFD) + " 0\nexpectreply fcntl 0\n";
  script += "req fcntl $fd " + std::to_string(F_GETFD) + " 0\nexpectreply fcntl 0\n";
  // The usual get-modify-set of the status flags: append on, the others as they are.
  script += "req fcntl $fd " + std::to_string(F_GETFL) + " 0\nexpect w1 == 0\nset fl w2\n";
  script += "req fcntl $fd " + std::to_string(F_SETFL) + " $fl+" + std::to_string(O_APPEND) + "\nexpectreply fcntl 0\n";
  script += "req write $fd 1 \"c\"\nexpectreply write 0 1\n";
  script += "req fcntl $fd " + std::to_string(F_SETFL) + " " + std::to_string(O_NONBLOCK) + "\nexpectreply fcntl 0\n";
  // The daemon keeps its descriptors non-blocking; VelmoOs sees the flag as
  // it set it.
  script += "req fcntl $fd " + std::to_string(F_GETFL) + " 0\nexpect w2 == $fl+" + std::to_string(O_NONBLOCK) + "\n";
  script += "req fcntl $fd " + std::to_string(F_SETFL) + " 0\nexpectreply fcntl 0\n";
  script += "req fcntl $fd " + std::to_string(F_GETFL) + " 0\nexpect w2 == $fl\n";
  script += "req fcntl $fd " + std::to_string(F_DUPFD) + " 0\nexpect w1 == 0\nreq release w2\nexpectreply release 0\n";
  script += "req fcntl $fd " + std::to_string(F_DUPFD_CLOEXEC) + " 0\nexpect w1 == 0\nreq release w2\nexpectreply release 0\n";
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
  RunResult r = runScript("wait tolva\nreq open \"\\\\\" 0\nexpect w1 == 0\nset fd w2\n"
                          "req fcntl $fd 10 9\nreq fcntl $fd 8 " + pid + "\nreq fcntl $fd 1026 0x80000004\n"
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
req open 0x10 0
expectreply open -1 EFAULT
req open 0x44000000 0
expectreply open -1 EFAULT
req open "/f" 0x0b
set fd w2
req write $fd 16 0x43fffff8
expectreply write -1 EFAULT
req write $fd 8 0x43fffff8
expectreply write 0 8
req rename 0x3fffffff "/g"
expectreply rename -1 EFAULT
req open ")" + longPath + R"(" 0x0b
expectreply open -1 5
req truncate 0 ")" + longPath + R"("
expectreply truncate -1 5
req rename "/f" ")" + longPath + R"("
expectreply rename -1 5
req unlink ")" + longPath + R"("
expectreply unlink 1 5
req read $fd 0xffffffff
expectreply read 0 0 * * * *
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
req open "/ones" 0
set fd w2
req read $fd 4096
expectreply read 0 4096 0x40000000 * 0x40000000 *
req open "/copy" 0x0b
set out w2
req write $out 4096 0x40000000
expectreply write 0 4096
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
req open "/big" 0
set fd w2
req read $fd 0x200000
expectreply read 0 0x100000 * * * 0x100000
req read $fd 0x200000
expectreply read 0 100 * * * 0x100000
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
  RunResult r = runScript("wait tolva\nreq flush\nexpectreply flush 0\n", {"-r", root});
  EXPECT_EQ(r.simStatus, 0) << r.out << r.err;
  EXPECT_EQ(r.status, 0);
}

// A second daemon beside a running one, and the signals that end one, are
// rows of the restart matrix (lifecycle/); here, the check under names that
// test how it compares them.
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

// A program name longer than the kernel keeps as the process name (15
// characters) is compared whole.
TEST_F(SecondInstanceTest, UnderALongNameEndsAtOnce) {
  binary_ = dir_ / ("tolvad-" + std::string(60, 'n'));
  std::filesystem::copy_file(testkit::bin("tolvad"), binary_);
  ASSERT_EQ(chmod(binary_.c_str(), 0755), 0);
  std::string out;
  runTwo(&out);
}

// Processes that only mention the name, or another user's program of that
// name, are no instance: the daemon starts and serves.
TEST_F(TolvadTest, ProcessesThatOnlyMentionTheNameDoNotStopIt) {
  struct passwd *pw = getpwuid(geteuid());
  std::string me = pw ? pw->pw_name : std::to_string(geteuid());
  std::string other = me == "root" ? "alice" : "root";
  std::string bin = dir_ / "fakebin";
  ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
  writeFile(bin + "/listing", "  PID USER       VSZ STAT COMMAND\n"
                              "    2 " + other + "     812 S    /home/" + other + "/tolvad\n"
                              "    3 " + me + "     1024 S    vi tolvad.conf\n"
                              "    4 " + me + "      800 S    grep tolvad\n"
                              "    5 " + me + "      900 S    /bin/sh /etc/rc.common /etc/init.d/tolvad start\n"
                              "    6 " + me + "        0 Z    [tolvad]\n"
                              "    7 " + me + "      812 S    /usr/sbin/tolvad.old -r /x\n");
  writeFile(bin + "/ps", "#!/bin/sh\nexec cat \"" + bin + "/listing\"\n");
  ASSERT_EQ(chmod((bin + "/ps").c_str(), 0755), 0);
  env_["PATH"] = bin + ":/usr/bin:/bin";
  RunResult r = runScript("wait tolva\nreq flush\nexpectreply flush 0\n", {"-r", root_});
  EXPECT_EQ(r.simStatus, 0) << r.simErr << r.out;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find(" is running, pid is "), std::string::npos) << r.out;
}

TEST_F(TolvadTest, FullRecycleListStillHandsOutDescriptors) {
  RunResult r = runScript(R"(
wait tolva
req open "/a" 0x0b
req open "/b" 0x0b
req open "/c" 0x0b
expectreply open 0 *
)",
                          {"-n", "2", "-r", root_});
  EXPECT_EQ(r.simStatus, 0) << r.simErr;
  EXPECT_EQ(count(r.err, "] fd recycle list is full\n"), 1u) << r.err;
}

TEST_F(TolvadTest, BackgroundParentEndsAtOnce) {
  sim_ = std::make_unique<testkit::Velmosim>(dir_, std::vector<std::string>{}, "wait tolva\nreq flush\nexpectreply flush 0\n");
  auto tv = startTolvad({"-D", "-r", root_});
  EXPECT_EQ(tv->wait(), 0);
  EXPECT_EQ(sim_->process().wait(std::chrono::seconds(20)), 0);
}

TEST_F(TolvadTest, ScriptRemovalGetsAQuotedPathBeneathTheRoot) {
  const std::string nasty = "it's $(touch pwned) x.txt";
  writeFile(root_ + "/" + nasty, "");
  writeFile(root_ + "/keep.txt", "");
  writeFile(dir_ / "outside.txt", "");
  RunResult r = runScript("wait tolva\nreq unlink \"/" + nasty + "\"\nexpect w1 == 0\nreq unlink \"/../outside.txt\"\n",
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
  RunResult f = runScript("wait tolva\nreq unlink \"/keep.txt\"\nexpect w1 == 2\n", {"-R", "-r", root_});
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
  RunResult r = runScript("wait tolva\nreq unlink \"/" + fits + "\"\nexpect w1 == 0\nreq unlink \"/" + over +
                              "\"\nexpect w1 == 1\nexpect w2 == 5\n",
                          {"-R", "-r", root_});
  EXPECT_EQ(r.simStatus, 0) << r.simErr << r.simOut;
  EXPECT_FALSE(exists(root_ + "/" + fits));
  EXPECT_TRUE(exists(root_ + "/" + over));
}

}  // namespace
}  // namespace tolvadtest
