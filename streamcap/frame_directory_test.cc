#include "frame_directory.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "testkit.h"

namespace {

struct Walk {
  frame_directory_result result;
  std::string why;
  bool held;
};

class FrameDirectory : public ::testing::Test {
 protected:
  // The capture root lies in the test's directory; what the cases prepare
  // lies beneath it.
  std::string root() const { return dir_ / "media"; }
  Walk walk(const std::string &path, bool make = true) {
    UniqueFd held;
    Walk w;
    w.result = frame_directory_open(root().c_str(), path.c_str(), make, &held, &w.why);
    w.held = held.valid();
    if (held.valid()) {
      // The descriptor is the directory at the path, not one a link led to.
      struct stat a, b;
      EXPECT_EQ(fstat(held.get(), &a), 0);
      EXPECT_EQ(lstat(path.c_str(), &b), 0) << path;
      EXPECT_TRUE(a.st_dev == b.st_dev && a.st_ino == b.st_ino) << path;
    }
    return w;
  }
  void mkdirs(const std::string &path, mode_t mode = 0755) {
    ASSERT_EQ(system(("mkdir -p '" + path + "'").c_str()), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }

  testkit::TempDir dir_;
};

TEST_F(FrameDirectory, MakesWhatIsMissingAndHoldsTheRing) {
  const std::string ring = root() + "/ryx/video";
  Walk w = walk(ring);
  EXPECT_EQ(w.result, FRAME_DIRECTORY_OPENED) << w.why;
  EXPECT_TRUE(w.held);
  struct stat st;
  ASSERT_EQ(stat((root() + "/ryx").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u & ~static_cast<unsigned>(umask(umask(0))));
  // Found again as it is; a trailing '/' and "." components say the same.
  EXPECT_EQ(walk(root() + "//ryx/./video/").result, FRAME_DIRECTORY_OPENED);

  // Checking alone makes nothing: a missing part is fine, since streamcap
  // would make it.
  w = walk(root() + "/ryx/audio/deep", false);
  EXPECT_EQ(w.result, FRAME_DIRECTORY_OPENED) << w.why;
  EXPECT_FALSE(w.held);
  EXPECT_NE(access((root() + "/ryx/audio").c_str(), F_OK), 0);
}

// What a local user may have prepared, each refused with the component that
// breaks the rule; nothing is made behind it.
TEST_F(FrameDirectory, RefusesWhatSomebodyElseCouldChange) {
  const std::string elsewhere = dir_ / "elsewhere";
  const struct {
    const char *what;
    std::function<void()> prepare;
    std::string path, why;
  } cases[] = {
      {"the capture root is a link", [&] { ASSERT_EQ(symlink(elsewhere.c_str(), root().c_str()), 0); },
       root() + "/ryx/video", root() + " is a symbolic link"},
      {"a link below it", [&] {
         mkdirs(root());
         ASSERT_EQ(symlink(elsewhere.c_str(), (root() + "/ryx").c_str()), 0);
       },
       root() + "/ryx/video", root() + "/ryx is a symbolic link"},
      {"the ring itself is a link", [&] {
         mkdirs(root() + "/ryx");
         ASSERT_EQ(symlink(elsewhere.c_str(), (root() + "/ryx/video").c_str()), 0);
       },
       root() + "/ryx/video", root() + "/ryx/video is a symbolic link"},
      {"a component anybody may change", [&] { mkdirs(root() + "/ryx", 0777); }, root() + "/ryx/video",
       root() + "/ryx is writable by other users"},
      {"a group may change the root", [&] { mkdirs(root(), 0775); }, root() + "/ryx/video",
       root() + " is writable by other users"},
      {"a sticky ring (others may still add files to it)", [&] { mkdirs(root() + "/ryx/video", 01777); },
       root() + "/ryx/video", root() + "/ryx/video is writable by other users"},
      {"a file in the way", [&] {
         mkdirs(root());
         testkit::writeFile(root() + "/ryx", "");
       },
       root() + "/ryx/video", root() + "/ryx is not a directory"},
      {"not absolute", [] {}, "media/ryx", "media/ryx is not an absolute path without \"..\""},
      {"a way up", [] {}, root() + "/../etc", root() + "/../etc is not an absolute path without \"..\""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(system(("rm -rf '" + root() + "' '" + elsewhere + "'").c_str()), 0);
    mkdirs(elsewhere);
    c.prepare();
    Walk w = walk(c.path);
    EXPECT_EQ(w.result, FRAME_DIRECTORY_REFUSED);
    EXPECT_EQ(w.why, c.why);
    EXPECT_FALSE(w.held);
    EXPECT_EQ(walk(c.path, false).result, FRAME_DIRECTORY_REFUSED) << "the check alone says the same";
    EXPECT_EQ(rmdir(elsewhere.c_str()), 0) << "nothing was made where a link points";
  }
}

// Another user's directory under the root is refused; a sticky directory of
// root's above the ring (as /tmp) is passed, what others own in it is not.
TEST_F(FrameDirectory, OwnersAndStickyParents) {
  mkdirs(root() + "/shared", 01777);
  Walk w = walk(root() + "/shared/mine/video");
  EXPECT_EQ(w.result, FRAME_DIRECTORY_OPENED) << w.why;
  if (!testkit::isRoot() || chown((root() + "/shared/mine").c_str(), 65534, 65534) != 0) {
    fprintf(stderr, "not checked here: no other user to own a directory (needs root outside a user namespace)\n");
    return;
  }
  w = walk(root() + "/shared/mine/video");
  EXPECT_EQ(w.result, FRAME_DIRECTORY_REFUSED);
  EXPECT_EQ(w.why, root() + "/shared/mine is owned by another user");
}

// A path outside the capture root is walked from "/", every component of it
// checked; beneath the root, the root's parent is taken as it is.
TEST_F(FrameDirectory, OutsideTheRootEverythingIsChecked) {
  mkdirs(dir_ / "open", 0777);
  UniqueFd held;
  std::string why;
  const std::string inOpen = dir_ / "open/ring";
  EXPECT_EQ(frame_directory_open(root().c_str(), inOpen.c_str(), true, &held, &why), FRAME_DIRECTORY_REFUSED);
  EXPECT_EQ(why, (dir_ / "open") + " is writable by other users");
  const std::string rootInOpen = dir_ / "open/media";
  EXPECT_EQ(frame_directory_open(rootInOpen.c_str(), (rootInOpen + "/ring").c_str(), true, &held, &why),
            FRAME_DIRECTORY_OPENED)
      << why;
}

}  // namespace
