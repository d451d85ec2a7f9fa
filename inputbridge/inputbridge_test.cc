#include "inputbridge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "pointer.h"
#include "run_lock.h"
#include "testkit.h"

namespace {

class ScratchDir : public ::testing::Test {
 protected:
  std::string at(const std::string &rel) const { return tmp / rel; }
  void file(const std::string &rel) {
    FILE *f = fopen(at(rel).c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
  }
  void dir(const std::string &rel) { ASSERT_EQ(mkdir(at(rel).c_str(), 0755), 0); }
  void link(const std::string &rel, const std::string &target) {
    ASSERT_EQ(symlink(target.c_str(), at(rel).c_str()), 0);
  }

  testkit::TempDir tmp;
};

TEST_F(ScratchDir, CountInputEntries) {
  EXPECT_EQ(countInputEntries(at("missing").c_str()), -1);
  dir("input");
  EXPECT_EQ(countInputEntries(at("input").c_str()), 0);
  // event0, mice and by-id with two links: 4, so event0 to event3 are probed.
  file("input/event0");
  file("input/mice");
  dir("input/by-id");
  link("input/by-id/usb-kbd", "../event0");
  link("input/by-id/dangling", "../event9");
  EXPECT_EQ(countInputEntries(at("input").c_str()), 4);
  EXPECT_EQ(countInputEntries((at("input") + "/").c_str()), 4);
  // Directories are counted through at any depth; a link to a directory is
  // not followed.
  dir("input/by-path");
  dir("input/by-path/pci");
  file("input/by-path/pci/x");
  link("input/loop", "by-path");
  EXPECT_EQ(countInputEntries(at("input").c_str()), 6);
}

TEST_F(ScratchDir, ProbeSkipsWhatIsNotAnInputDevice) {
  file("event0");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(probeInputDevice(at("event0").c_str()), DEVICE_UNUSABLE);
  EXPECT_EQ(probeInputDevice(at("event1").c_str()), DEVICE_UNUSABLE);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Start check " + at("event0") + "\ncan't get version\nStart check " + at("event1") + "\ncan't open " +
                     at("event1") + "\n");
}

// The run lock is one holder's at a time, names that holder, and is free
// again once its descriptor is closed; a link or a directory at its name is
// no lock, and nothing is written through the link (soft or hard).
TEST_F(ScratchDir, RunLockHasOneHolderAndFollowsNoLink) {
  setenv("INPUTBRIDGE_RUN_DIR", tmp.path().c_str(), 1);
  UniqueFd first, second;
  pid_t holder = -1;
  std::string why;
  ASSERT_EQ(runLockTake(&first, &holder, &why), RunLock::Taken) << why;
  EXPECT_EQ(testkit::readFile(at("inputbridge.lock")), std::to_string(getpid()) + "\n");
  EXPECT_EQ(runLockTake(&second, &holder, &why), RunLock::HeldElsewhere);
  EXPECT_EQ(holder, getpid());
  EXPECT_FALSE(second.valid());
  first.reset();
  ASSERT_EQ(runLockTake(&second, &holder, &why), RunLock::Taken) << why;
  second.reset();

  ASSERT_EQ(unlink(at("inputbridge.lock").c_str()), 0);
  file("elsewhere");
  link("inputbridge.lock", at("elsewhere"));
  EXPECT_EQ(runLockTake(&first, &holder, &why), RunLock::Unusable);
  EXPECT_FALSE(first.valid());
  EXPECT_EQ(testkit::readFile(at("elsewhere")), "");
  ASSERT_EQ(unlink(at("inputbridge.lock").c_str()), 0);
  ASSERT_EQ(::link(at("elsewhere").c_str(), at("inputbridge.lock").c_str()), 0);  // a hard link
  EXPECT_EQ(runLockTake(&first, &holder, &why), RunLock::Unusable);
  EXPECT_EQ(testkit::readFile(at("elsewhere")), "");
  ASSERT_EQ(unlink(at("inputbridge.lock").c_str()), 0);
  dir("inputbridge.lock");
  EXPECT_EQ(runLockTake(&first, &holder, &why), RunLock::Unusable);
  unsetenv("INPUTBRIDGE_RUN_DIR");
}

}  // namespace
