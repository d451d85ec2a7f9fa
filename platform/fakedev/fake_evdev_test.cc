/*
 * Drives the fake input folder from both sides: the fixture's FakeEvdevFs adds, feeds and removes
 * devices, while plain open, ioctl, poll and read calls on the mounted paths see what a client
 * program would. Each test gets its own temporary directory and mount from SetUp, so no device
 * carries over to the next. The first test asks for identity and capabilities, the second follows
 * one handle from its first read to the hang-up, and the third replaces a device whose handle is
 * still open.
 */
#include "fake_evdev.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "testkit.h"

namespace {

class FakeEvdevTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mnt = dir / "input";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    std::string why;
    if (!fs.mount(mnt, &why)) GTEST_SKIP() << why;
  }
  // GoogleTest runs this after a skipped or failed SetUp too, so unmount() is also called when
  // nothing was mounted.
  void TearDown() override { fs.unmount(); }

  // Members are destroyed in reverse order, so fs goes before the directory that holds its mount
  // point.
  testkit::TempDir dir;
  std::string mnt;
  FakeEvdevFs fs;
};

// Finds a code in the array of longs that EVIOCGBIT fills: with 64-bit longs BTN_LEFT (272) is bit
// 16 of word 4.
bool hasBit(const unsigned long *words, unsigned bit) {
  constexpr unsigned kBits = 8 * sizeof(unsigned long);
  return (words[bit / kBits] >> (bit % kBits)) & 1UL;
}

TEST_F(FakeEvdevTest, AnswersProbesLikeAnEvdevDevice) {
  fs.addDevice("event0", FakeEventDevice::mouse());
  FakeEventDevice odd = FakeEventDevice::keyboard();
  odd.refuseVersion = true;
  fs.addDevice("event1", odd);
  int fd = open((mnt + "/event0").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << strerror(errno);
  int version = 0;
  EXPECT_EQ(ioctl(fd, EVIOCGVERSION, &version), 0);
  EXPECT_EQ(version, 0x010001);
  struct input_id id;
  EXPECT_EQ(ioctl(fd, EVIOCGID, &id), 0);
  EXPECT_EQ(id.vendor, 0x1234);
  char name[256] = "Unknown";
  EXPECT_GT(ioctl(fd, EVIOCGNAME(sizeof name), name), 0);
  EXPECT_STREQ(name, "Fake USB Optical Mouse");
  // The arrays start as zeros because the three ioctl results go unchecked: a query that fills
  // nothing then shows up in the EXPECT_TRUE lines.
  unsigned long types[12] = {}, rel[12] = {}, keys[12] = {};
  ioctl(fd, EVIOCGBIT(0, sizeof types), types);
  ioctl(fd, EVIOCGBIT(EV_REL, sizeof rel), rel);
  ioctl(fd, EVIOCGBIT(EV_KEY, sizeof keys), keys);
  EXPECT_TRUE(hasBit(types, EV_KEY));
  EXPECT_TRUE(hasBit(types, EV_REL));
  EXPECT_FALSE(hasBit(types, EV_ABS));
  EXPECT_TRUE(hasBit(rel, REL_X));
  EXPECT_TRUE(hasBit(rel, REL_Y));
  EXPECT_TRUE(hasBit(keys, BTN_LEFT));
  EXPECT_TRUE(hasBit(keys, BTN_RIGHT));
  EXPECT_FALSE(hasBit(keys, BTN_TOUCH));
  close(fd);

  fd = open((mnt + "/event1").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_NE(ioctl(fd, EVIOCGVERSION, &version), 0);
  close(fd);
}

TEST_F(FakeEvdevTest, PollReadAndVanish) {
  fs.addDevice("event0", FakeEventDevice::touchscreen());
  fs.addFile("mice");
  fs.addDir("by-id");
  fs.addLink("by-id/usb-touch", "../event0");
  struct stat st;
  // lstat sees the link itself and stat its target, which the fake shows as a regular file, not a
  // character device.
  ASSERT_EQ(lstat((mnt + "/by-id/usb-touch").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat((mnt + "/by-id/usb-touch").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  int fd = open((mnt + "/event0").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  struct input_event ev;
  // Opening alone makes no reader; the count is 1 only after the read and poll below.
  EXPECT_EQ(fs.readers("event0"), 0) << "opened only";
  EXPECT_EQ(read(fd, &ev, sizeof ev), -1);
  EXPECT_EQ(errno, EAGAIN);
  struct pollfd p = {fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 50), 0);
  EXPECT_EQ(fs.openHandles("event0"), 1);
  EXPECT_EQ(fs.readers("event0"), 1);
  // Wake a poll that is already waiting.
  std::thread t([&] {
    usleep(100000);
    fs.emit("event0", EV_ABS, ABS_MT_POSITION_X, 777);
  });
  EXPECT_EQ(poll(&p, 1, 5000), 1);
  t.join();
  EXPECT_EQ(fs.unread("event0"), 1);
  ASSERT_EQ(read(fd, &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
  EXPECT_EQ(fs.unread("event0"), 0);
  EXPECT_EQ(ev.type, EV_ABS);
  EXPECT_EQ(ev.code, ABS_MT_POSITION_X);
  EXPECT_EQ(ev.value, 777);

  fs.remove("event0");
  EXPECT_NE(access((mnt + "/event0").c_str(), F_OK), 0);
  EXPECT_EQ(poll(&p, 1, 1000), 1);
  EXPECT_NE(p.revents & POLLHUP, 0);
  EXPECT_EQ(read(fd, &ev, sizeof ev), -1);
  EXPECT_EQ(errno, ENODEV);
  close(fd);
  fs.addDevice("event0", FakeEventDevice::mouse());
  EXPECT_EQ(access((mnt + "/event0").c_str(), F_OK), 0);
}

// A device replugged under the same name while the old one is still open: the
// old descriptor stays hung up and gets nothing of the new device's.
TEST_F(FakeEvdevTest, ReplugUnderTheSameNameLeavesTheOldHandleGone) {
  fs.addDevice("event0", FakeEventDevice::mouse());
  std::string path = mnt + "/event0";
  int oldFd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(oldFd, 0);
  fs.remove("event0");
  fs.addDevice("event0", FakeEventDevice::touchscreen());
  int newFd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(newFd, 0);
  EXPECT_EQ(fs.openHandles("event0"), 1);
  EXPECT_EQ(fs.emit("event0", EV_KEY, BTN_TOUCH, 1), 1);

  struct pollfd p[2] = {{oldFd, POLLIN, 0}, {newFd, POLLIN, 0}};
  EXPECT_EQ(poll(p, 2, 1000), 2);
  // An exact match, so POLLIN on the old handle fails the test: the event just sent belongs to the
  // new device alone.
  EXPECT_EQ(p[0].revents, POLLHUP | POLLERR);
  EXPECT_EQ(p[1].revents & POLLIN, POLLIN);
  struct input_event ev;
  EXPECT_EQ(read(oldFd, &ev, sizeof ev), -1);
  EXPECT_EQ(errno, ENODEV);
  ASSERT_EQ(read(newFd, &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
  EXPECT_EQ(ev.code, BTN_TOUCH);
  close(oldFd);
  close(newFd);
}

}  // namespace
