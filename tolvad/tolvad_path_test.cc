#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "testkit.h"
#include "tolvad.h"

namespace {

class PathFormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tolvadContextReset();
    TolvadContext &c = tolvadCtx();
    std::strcpy(c.rootText, "/media/sda1/");
    c.rootLen = static_cast<int32_t>(std::strlen(c.rootText));
    std::strcpy(c.cwdText, "/media/sda1/dir/");
    c.cwdLen = static_cast<int32_t>(std::strlen(c.cwdText));
  }
  std::string format(const std::string &peer, int dirFlag, int *result = nullptr) {
    char dst[kLocalPathBytes] = {0};
    int r = tolvadPathFormat(peer.c_str(), dst, dirFlag);
    if (result) *result = r;
    return dst;
  }
};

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

TEST(BackslashToSlash, ConvertsInPlaceWithDirectoryFlag) {
  char buf[kPathBytes];
  std::strcpy(buf, "/mnt\\data");
  EXPECT_EQ(tolvadBackslashToSlash(buf, buf, 1), 0);
  EXPECT_STREQ(buf, "/mnt/data/");
  std::strcpy(buf, "a");
  EXPECT_EQ(tolvadBackslashToSlash(buf, buf, 1), 0);
  EXPECT_STREQ(buf, "a");
}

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

// A served tree with links that point out of it, both ways of resolving.
class BeneathTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    root_ = dir_ / "root";
    ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root_ + "/a").c_str(), 0700), 0);
    testkit::writeFile(root_ + "/a/f.txt", "inside");
    testkit::writeFile(dir_ / "secret.txt", "outside");
    ASSERT_EQ(symlink((dir_ / "secret.txt").c_str(), (root_ + "/abs").c_str()), 0);
    ASSERT_EQ(symlink("../secret.txt", (root_ + "/up").c_str()), 0);
    ASSERT_EQ(symlink(dir_.path().c_str(), (root_ + "/absdir").c_str()), 0);
    ASSERT_EQ(symlink("a/f.txt", (root_ + "/rel").c_str()), 0);
    rootFd_ = open(root_.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(rootFd_, 0);
  }
  void TearDown() override { close(rootFd_); }

  // The file's content, or "errno N".
  std::string readBeneath(const char *inside) {
    int fd = tolvadOpenBeneathAt(rootFd_, inside, O_RDONLY, 0, GetParam());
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

TEST_P(BeneathTest, NothingOutsideTheRootIsReached) {
  EXPECT_EQ(readBeneath("a/f.txt"), "inside");
  EXPECT_EQ(readBeneath("a/../a/f.txt"), "inside");
  EXPECT_EQ(readBeneath("../../../root/a/f.txt"), "errno 2");  // ".." at the root stays there
  EXPECT_EQ(readBeneath("../secret.txt"), "errno 2");
  EXPECT_EQ(readBeneath("a/../../secret.txt"), "errno 2");
  for (const char *escape : {"abs", "up", "absdir/secret.txt"}) {
    std::string got = readBeneath(escape);
    EXPECT_NE(got, "outside") << escape;
    EXPECT_EQ(got.rfind("errno ", 0), 0u) << escape;
  }
  if (!GetParam()) {
    EXPECT_EQ(readBeneath("rel"), "inside");  // links inside the tree still work
  }
}

INSTANTIATE_TEST_SUITE_P(Resolvers, BeneathTest, ::testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &i) { return i.param ? "walk" : "openat2"; });

TEST(OpenParent, SplitsTheLastComponent) {
  testkit::TempDir dir;
  tolvadContextReset();
  TolvadContext &c = tolvadCtx();
  std::string root = dir.path() + "/";
  std::strcpy(c.rootText, root.c_str());
  ASSERT_EQ(tolvadSetRootFd(), 0);
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0700), 0);

  TolvadParent p;
  ASSERT_EQ(tolvadOpenParent("d/new/", &p), 0);
  EXPECT_EQ(p.kind, kLastNormal);
  EXPECT_STREQ(p.name, "new");
  EXPECT_GE(p.dirFd, 0);
  close(p.dirFd);
  for (auto k : {std::make_pair("", kLastRoot), std::make_pair("d/.", kLastDot), std::make_pair("d/../", kLastDotDot)}) {
    TolvadParent q;
    ASSERT_EQ(tolvadOpenParent(k.first, &q), 0);
    EXPECT_EQ(q.kind, k.second) << k.first;
    EXPECT_EQ(q.dirFd, -1);
  }
  close(c.rootFd);
  tolvadContextReset();
}

}  // namespace
