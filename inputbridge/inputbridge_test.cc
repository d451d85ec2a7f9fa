#include "inputbridge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "pointer.h"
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

}  // namespace
