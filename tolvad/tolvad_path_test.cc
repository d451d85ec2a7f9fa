/*
 * Checks how peer paths are turned into local paths and how such paths are opened without leaving
 * a root directory. The text tests fill the shared context by hand and compare strings, so the
 * directories they name need not exist. The resolution tests build a real tree with links pointing
 * in and out of it, and run each case through openat2 and through the walk, expecting equal
 * results. The last test sets a root in the context and splits paths into parent directory and
 * final name.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testkit.h"
#include "tolvad.h"

namespace {

class PathFormatTest : public ::testing::Test {
 protected:
  // Both texts end in a slash and have their lengths stored beside them, because tolvadPathFormat
  // copies by length and puts no separator between prefix and peer path.
  void SetUp() override {
    tolvadContextReset();
    TolvadContext &c = tolvadCtx();
    std::strcpy(c.rootText, "/media/sda1/");
    c.rootLen = static_cast<int32_t>(std::strlen(c.rootText));
    std::strcpy(c.cwdText, "/media/sda1/dir/");
    c.cwdLen = static_cast<int32_t>(std::strlen(c.cwdText));
  }
  // Returns the text built even when the call fails; the status goes to result if the caller wants
  // it.
  std::string format(const std::string &peer, int dirFlag, int *result = nullptr) {
    char dst[kLocalPathBytes] = {0};
    int r = tolvadPathFormat(peer.c_str(), dst, dirFlag);
    if (result) *result = r;
    return dst;
  }
};

// "//x//y" first becomes "/media/sda1///x//y", and squeezing then leaves one slash per run. The
// directory flag adds no slash to a one-character path: "a" stays "a", and "/" is emptied because
// the prefix already ends in one.
TEST_F(PathFormatTest, BuildsLocalPathsBelowRootOrCwd) {
  struct Case {
    const char *peer;
    int dirFlag;
    const char *local;
  } cases[] = {
      {"\\docs\\a.txt", 0, "/media/sda1/docs/a.txt"},
      {"docs\\a.txt", 0, "/media/sda1/dir/docs/a.txt"},
      {"//x//y", 0, "/media/sda1/x/y"},
      {"/", 1, "/media/sda1/"},
      {"\\", 1, "/media/sda1/"},
      {"", 1, "/media/sda1/dir/"},
      {"", 0, "/media/sda1/dir/"},
      {"sub", 1, "/media/sda1/dir/sub/"},
      {"sub/", 1, "/media/sda1/dir/sub/"},
      {"a", 1, "/media/sda1/dir/a"},
      {"..\\..\\x", 0, "/media/sda1/dir/../../x"},  // ".." is left to the resolver
  };
  for (const Case &k : cases) {
    int r = -1;
    EXPECT_EQ(format(k.peer, k.dirFlag, &r), k.local) << "peer \"" << k.peer << "\" flag " << k.dirFlag;
    EXPECT_EQ(r, 0);
  }
}

// The limit counts the peer's characters, not the local path's. A slash and 509 letters make 510
// and pass, though the result with its 12-character prefix is 521 long. With 511 the conversion
// refuses, logs the length and returns kErrPathTooLong, which is 5.
TEST_F(PathFormatTest, PeerPathOf510IsTakenAnd511Refused) {
  std::string ok(510, 'a');
  int r = -1;
  std::string out = format("/" + ok.substr(1), 0, &r);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(out, "/media/sda1/" + ok.substr(1));

  testing::internal::CaptureStderr();
  format(std::string(511, 'b'), 0, &r);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, 5);
  EXPECT_NE(err.find("path length(511) > 510!"), std::string::npos) << err;
}

// The prefix has 1 + 509 + 1 = 511 characters and the path 510. The added slash and the final NUL
// bring the total to 1023 bytes, which kLocalPathBytes must hold.
TEST_F(PathFormatTest, LongestPrefixPlusLongestPathFits) {
  TolvadContext &c = tolvadCtx();
  std::string cwd = "/" + std::string(509, 'c') + "/";
  std::strcpy(c.cwdText, cwd.c_str());
  c.cwdLen = static_cast<int32_t>(cwd.size());
  int r = -1;
  std::string out = format(std::string(510, 'x'), 1, &r);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(out, cwd + std::string(510, 'x') + "/");
}

// Source and destination may be the same buffer, since each byte is written where it was read. The
// buffer needs two spare bytes for the added slash and the NUL.
TEST(BackslashToSlash, ConvertsInPlaceWithDirectoryFlag) {
  char buf[kPathBytes];
  std::strcpy(buf, "/mnt\\data");
  EXPECT_EQ(tolvadBackslashToSlash(buf, buf, 1), 0);
  EXPECT_STREQ(buf, "/mnt/data/");
  std::strcpy(buf, "a");
  EXPECT_EQ(tolvadBackslashToSlash(buf, buf, 1), 0);
  EXPECT_STREQ(buf, "a");
}

// Depth is slashes counted, less one for each ".." component, whose own slash is skipped:
// "/a/../b/" goes 1, 2, 1, 2. A single dot swallows the character after it, even a slash, so
// "a./b" gives 0. A negative total becomes 0 only at the end.
TEST(PathDepth, CountsAsTheTableSays) {
  struct Case {
    const char *path;
    int depth;
  } cases[] = {
      {"/media/sda1/", 3}, {"/media/sda1/x/../", 3}, {"/a/./b/", 3}, {"/a/../b/", 2}, {"/", 1},
      {"", 0},             {"../x/", 0},             {"a./b", 0},    {"/a./b/", 2},   {"/media/sda1/../sda2/", 3},
      {"/a/..", 1},        {"x.", 0},
  };
  for (const Case &k : cases) EXPECT_EQ(tolvadPathDepth(k.path), k.depth) << k.path;
}

// The two ways of resolving beneath the root: the kernel's openat2, and the
// walk used where the kernel has none. Both must give the same answers.
enum class Resolver { kOpenat2, kWalk };
// GoogleTest finds this by argument lookup and prints the name instead of raw bytes.
void PrintTo(Resolver r, std::ostream *os) { *os << (r == Resolver::kWalk ? "walk" : "openat2"); }

class BeneathTest : public ::testing::TestWithParam<Resolver> {
 protected:
  void SetUp() override {
    // Without the skip, tolvadOpenBeneathAt would fall back to the walk on such a kernel, and the
    // openat2 run would test the walk twice.
    if (GetParam() == Resolver::kOpenat2 && !tolvadKernelHasOpenat2()) GTEST_SKIP() << "the kernel has no openat2";
    root_ = dir_ / "root";
    ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root_ + "/a").c_str(), 0700), 0);
    testkit::writeFile(root_ + "/a/f.txt", "inside");
    // Lies beside the root, a single ".." away, so a resolver that climbs too far would find it.
    testkit::writeFile(dir_ / "secret.txt", "outside");
    struct Link {
      std::string name, target;
    } links[] = {
        {"abs", dir_ / "secret.txt"},  // absolute, out of the tree
        {"up", "../secret.txt"},
        {"absdir", dir_.path()},
        {"rel", "a/f.txt"},            // in the tree
        {"absin", "/a/f.txt"},         // absolute: from the root
        {"dirlink", "a"},
        {"uplink", ".."},
        {"a/back", "../rel"},          // a link to a link
        {"loop1", "loop2"},
        {"loop2", "loop1"},
        {"dangling", "made.txt"},
    };
    for (const Link &l : links) ASSERT_EQ(symlink(l.target.c_str(), (root_ + "/" + l.name).c_str()), 0) << l.name;
    // c1 -> c2 -> ... -> c40 -> a/f.txt: 40 links; c0 adds a 41st.
    for (int i = 0; i <= 40; ++i) {
      std::string target = i == 40 ? "a/f.txt" : "c" + std::to_string(i + 1);
      ASSERT_EQ(symlink(target.c_str(), (root_ + "/c" + std::to_string(i)).c_str()), 0);
    }
    rootFd_ = open(root_.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(rootFd_, 0);
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when no descriptor was opened.
    if (rootFd_ >= 0) close(rootFd_);
  }

  int openBeneath(int rootFd, const char *inside, int flags, mode_t mode = 0) {
    return tolvadOpenBeneathAt(rootFd, inside, flags, mode, GetParam() == Resolver::kWalk);
  }
  // The file's first bytes, or "errno N".
  std::string readBeneath(const char *inside, int rootFd = -1) {
    int fd = openBeneath(rootFd < 0 ? rootFd_ : rootFd, inside, O_RDONLY);
    // Errors become text too, so a test can compare content and failure as one string.
    if (fd < 0) return "errno " + std::to_string(-fd);
    char buf[64] = {0};
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    return n >= 0 ? std::string(buf, static_cast<size_t>(n)) : "read failed";
  }

  testkit::TempDir dir_;
  std::string root_;
  int rootFd_ = -1;
};

// Escapes are not reported as such: the climb stops at the root and absolute targets start there,
// so the lookup goes on inside the tree and finds nothing. "../secret.txt" is looked up as
// "secret.txt" in the root, hence ENOENT.
TEST_P(BeneathTest, NothingOutsideTheRootIsReached) {
  const std::string enoent = "errno " + std::to_string(ENOENT);
  struct Case {
    const char *inside;
    std::string want;
  } cases[] = {
      {"../../../root/a/f.txt", enoent},  // ".." at the root stays there
      {"../secret.txt", enoent},
      {"a/../../secret.txt", enoent},
      {"abs", enoent},
      {"up", enoent},
      {"absdir/secret.txt", enoent},
  };
  for (const Case &k : cases) EXPECT_EQ(readBeneath(k.inside), k.want) << k.inside;
}

// openat2 gives up on a ".." with EAGAIN when anything is renamed (or
// mounted) anywhere on the system meanwhile; a climb that stays inside the
// root lands all the same.
TEST_P(BeneathTest, RenamesElsewhereDoNotFailAClimb) {
  const std::string a = dir_ / "ping", b = dir_ / "pong";
  testkit::writeFile(a, "");
  std::atomic<bool> stop{false};
  std::atomic<int> renames{0};
  std::thread renamer([&] {
    while (!stop) {
      std::rename(a.c_str(), b.c_str());
      std::rename(b.c_str(), a.c_str());
      renames += 2;
    }
  });
  while (renames == 0) std::this_thread::yield();
  int wrong = 0;
  std::string last;
  // At least 2000 rounds, then on until 4000 renames have happened, so both sides really overlap;
  // 100000 rounds is the cap if the renamer gets little time.
  for (int i = 0; i < 100000 && (i < 2000 || renames < 4000); ++i) {
    for (const char *inside : {"a/../a/f.txt", "uplink/a/f.txt"}) {
      std::string got = readBeneath(inside);
      // Counted rather than asserted: an early return would destroy a thread not yet joined, which
      // ends the process.
      if (got != "inside") ++wrong, last = std::string(inside) + ": " + got;
    }
  }
  stop = true;
  renamer.join();
  EXPECT_EQ(wrong, 0) << last;
}

// Relative targets start at the directory holding the link: "a/back" leads to "../rel", thus to
// "rel" in the root and on to "a/f.txt". "uplink" at the root stays at the root, however often it
// is repeated.
TEST_P(BeneathTest, LinksInsideTheTreeAreFollowed) {
  for (const char *inside : {"a/f.txt", "a/../a/f.txt", "rel", "absin", "dirlink/f.txt", "uplink/a/f.txt",
                             "uplink/uplink/rel", "a/back", "c1"})
    EXPECT_EQ(readBeneath(inside), "inside") << inside;
  // A final link is followed also for a descriptor that only names the file.
  int fd = openBeneath(rootFd_, "rel", O_PATH);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  // A descriptor for the link itself would show S_ISLNK here; the walk must notice that case and
  // go on to the target.
  EXPECT_TRUE(S_ISREG(st.st_mode));
  close(fd);
  fd = openBeneath(rootFd_, "dirlink/", O_PATH | O_DIRECTORY);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
}

TEST_P(BeneathTest, LoopsAndLongChainsEndInEloop) {
  const std::string eloop = "errno " + std::to_string(ELOOP);
  EXPECT_EQ(readBeneath("loop1"), eloop);
  // Here the loop is met on the way rather than as the last component, which the walk handles in
  // enter instead of openLast.
  EXPECT_EQ(readBeneath("loop1/x"), eloop);
  EXPECT_EQ(readBeneath("c1"), "inside");  // 40 links
  EXPECT_EQ(readBeneath("c0"), eloop);     // 41
}

TEST_P(BeneathTest, CreationAndTheFinalComponent) {
  // The final slash demands a directory. The walk tries the name as a link, learns from EINVAL
  // that it is none, and reports the first error.
  EXPECT_EQ(readBeneath("a/f.txt/"), "errno " + std::to_string(ENOTDIR));
  // Has to run before the creating open below, which makes the target exist.
  EXPECT_EQ(readBeneath("dangling"), "errno " + std::to_string(ENOENT));
  // O_EXCL never goes through a link; without it the link's target is made.
  EXPECT_EQ(openBeneath(rootFd_, "dangling", O_WRONLY | O_CREAT | O_EXCL, 0600), -EEXIST);
  int fd = openBeneath(rootFd_, "dangling", O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0) << -fd;
  close(fd);
  struct stat st;
  EXPECT_EQ(lstat((root_ + "/made.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // An empty path means the root itself; both resolvers open "." for it.
  fd = openBeneath(rootFd_, "", O_RDONLY | O_DIRECTORY);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
}

// Links whose meaning is a kernel object rather than a text (/proc/PID/fd/N,
// cwd, exe) are refused; ordinary links in /proc are followed.
TEST_P(BeneathTest, MagicLinksAreRefused) {
  int proc = open("/proc", O_PATH | O_DIRECTORY);
  ASSERT_GE(proc, 0);
  // Stays open until the end, since its entry under self/fd exists only that long and a missing
  // one would give ENOENT.
  int secret = open((dir_ / "secret.txt").c_str(), O_RDONLY);
  ASSERT_GE(secret, 0);
  const std::string eloop = "errno " + std::to_string(ELOOP);
  std::string fdLink = "self/fd/" + std::to_string(secret);
  EXPECT_EQ(readBeneath(fdLink.c_str(), proc), eloop);
  EXPECT_EQ(readBeneath("self/cwd/root/a/f.txt", proc), eloop);
  EXPECT_EQ(readBeneath("thread-self/fd/0", proc), eloop);
  // rfind with position 0 matches at the start only, so this asks whether the text begins with
  // "Name:".
  EXPECT_EQ(readBeneath("self/status", proc).rfind("Name:", 0), 0u);
  EXPECT_EQ(readBeneath("mounts", proc).rfind("errno", 0), std::string::npos);
  close(secret);
  close(proc);
}

INSTANTIATE_TEST_SUITE_P(Resolvers, BeneathTest, ::testing::Values(Resolver::kOpenat2, Resolver::kWalk),
                         [](const testing::TestParamInfo<Resolver> &i) {
                           return i.param == Resolver::kWalk ? "walk" : "openat2";
                         });

TEST(OpenParent, SplitsTheLastComponent) {
  testkit::TempDir dir;
  tolvadContextReset();
  TolvadContext &c = tolvadCtx();
  std::string root = dir.path() + "/";
  std::strcpy(c.rootText, root.c_str());
  ASSERT_EQ(tolvadSetRootFd(), 0);
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0700), 0);

  TolvadParent p;
  // The final slash is dropped, "new" becomes the name and "d/" is opened as the parent. "new"
  // does not exist and need not, as only the parent is opened.
  ASSERT_EQ(tolvadOpenParent("d/new/", &p), 0);
  EXPECT_EQ(p.kind, kLastNormal);
  EXPECT_STREQ(p.name, "new");
  EXPECT_TRUE(p.dirFd.valid());
  // These endings name no entry that could be made or removed, so the call succeeds with just the
  // kind set and opens no parent.
  for (auto k : {std::make_pair("", kLastRoot), std::make_pair("d/.", kLastDot), std::make_pair("d/../", kLastDotDot)}) {
    TolvadParent q;
    ASSERT_EQ(tolvadOpenParent(k.first, &q), 0);
    EXPECT_EQ(q.kind, k.second) << k.first;
    EXPECT_FALSE(q.dirFd.valid());
  }
  tolvadContextReset();
}

}  // namespace
