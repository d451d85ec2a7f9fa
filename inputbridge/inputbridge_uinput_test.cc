// The real inputbridge reading the kernel's own evdev: a mouse made through
// uinput, its event node put at /dev/input/event0 of a private /dev (devns),
// so what the bridge reads are the records the kernel writes (16 bytes on
// 32-bit ARM) and what it probes are the kernel's answers. Skips where the
// machine has no uinput.
#include <dirent.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_uinput.h"
#include "testkit.h"

namespace {

static_assert(sizeof(struct input_event) == (sizeof(long) == 4 ? 16 : 24),
              "a 32-bit program reads 16-byte events, a 64-bit one 24-byte events");

// Whether a process of group pgrp holds a descriptor of the device dev.
bool groupHolds(pid_t pgrp, dev_t dev) {
  DIR *procs = opendir("/proc");
  if (!procs) return false;
  bool held = false;
  while (struct dirent *p = readdir(procs)) {
    if (held || p->d_name[0] < '0' || p->d_name[0] > '9') continue;
    std::string proc = std::string("/proc/") + p->d_name;
    FILE *f = std::fopen((proc + "/stat").c_str(), "r");
    int group = -1;
    // pid (name) state ppid pgrp: the name may hold spaces, the rest does not.
    if (f) {
      char buf[512] = {0};
      size_t n = std::fread(buf, 1, sizeof buf - 1, f);
      std::fclose(f);
      std::string stat(buf, n);
      size_t close = stat.rfind(')');
      if (close != std::string::npos) std::sscanf(stat.c_str() + close + 1, " %*c %*d %d", &group);
    }
    if (group != pgrp) continue;
    DIR *fds = opendir((proc + "/fd").c_str());
    if (!fds) continue;
    while (struct dirent *fd = readdir(fds)) {
      struct stat st;
      if (fd->d_name[0] != '.' && stat((proc + "/fd/" + fd->d_name).c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
          st.st_rdev == dev)
        held = true;
    }
    closedir(fds);
  }
  closedir(procs);
  return held;
}

class UinputBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // A uinput device is a real input device of the machine, which a desktop
    // session would see and use.
    const char *wanted = std::getenv("VELMO_TEST_KERNEL_DEVICES");
    if (!wanted || std::string(wanted) != "1")
      GTEST_SKIP() << "a uinput mouse is a real input device of this machine: make device-test runs it on the "
                      "emulated board (VELMO_TEST_KERNEL_DEVICES=1 runs it here)";
    if (!FakeUinputDevice::available(&why)) GTEST_SKIP() << why;
    if (!testkit::namespacesAvailable(CLONE_NEWNS, &why)) GTEST_SKIP() << "devns needs a private mount namespace: " << why;
    ASSERT_TRUE(mouse.create(UinputDeviceSpec::mouse(), &why)) << why;
    devdir = dir / "dev";
    ASSERT_EQ(mkdir(devdir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((devdir + "/input").c_str(), 0755), 0);
    if (!mouse.makeNode(devdir + "/input/event0", &why)) GTEST_SKIP() << "a node for the uinput device: " << why;
  }

  // velmosim, then the bridge in a mount namespace whose /dev is devdir.
  void start() {
    sim = std::make_unique<testkit::Velmosim>(dir);
    ASSERT_TRUE(sim->ready());
    std::vector<std::string> argv = {testkit::bin("devns"), devdir, testkit::bin("inputbridge")};
    bridge = std::make_unique<testkit::Process>(argv, testkit::Process::Options{sim->env(), "", "", "inputbridge"});
  }

  // One event and the report that hands it to readers.
  void move(uint16_t type, uint16_t code, int32_t value) {
    ASSERT_TRUE(mouse.emit(type, code, value));
    ASSERT_TRUE(mouse.report());
  }

  testkit::Process &velmo() { return sim->process(); }

  // Declared so that the bridge ends before the device goes.
  testkit::TempDir dir;
  std::string devdir;
  FakeUinputDevice mouse;
  std::unique_ptr<testkit::Velmosim> sim;
  std::unique_ptr<testkit::Process> bridge;
};

TEST_F(UinputBridgeTest, KernelEvdevMouseMovesClicksAndGoes) {
  start();
  ASSERT_TRUE(bridge->waitOut("Input device name: \"Fake uinput Mouse\"\n"));
  ASSERT_TRUE(bridge->waitOut("Got REL X/Y\nGot BTN LEFT/RIGHT\nMOUSE_IN1\nMOUSE_IN2\n"));
  ASSERT_TRUE(velmo().waitOut("pointer status=1 left=0 right=0 x=0 y=0"));
  // The kernel gives an event only to handles open when it comes.
  ASSERT_TRUE(testkit::eventually([&] { return groupHolds(bridge->pid(), mouse.eventDev()); }));
  EXPECT_NE(bridge->out().find("Input device ID: bus 0x3 vendor 0x1234 product 0x5678 version 0x111\n"),
            std::string::npos)
      << bridge->out();

  move(EV_REL, REL_X, 1275);
  EXPECT_TRUE(velmo().waitOut("pointer status=0 left=0 right=0 x=1275 y=0"));
  // The bridge sends a position once per throttle interval at most.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  move(EV_REL, REL_Y, 700);
  EXPECT_TRUE(velmo().waitOut("pointer status=0 left=0 right=0 x=1275 y=700"));
  move(EV_KEY, BTN_LEFT, 1);
  EXPECT_TRUE(velmo().waitOut("pointer status=0 left=1 right=0 x=1275 y=700"));
  move(EV_KEY, BTN_LEFT, 0);
  move(EV_KEY, BTN_RIGHT, 1);
  EXPECT_TRUE(velmo().waitOut("pointer status=0 left=0 right=1 x=1275 y=700"));

  // Pulled out: the kernel releases the held button, then its evdev hangs
  // the handle up.
  mouse.destroy();
  EXPECT_TRUE(velmo().waitOut("pointer status=2 left=0 right=0 x=0 y=0", std::chrono::seconds(6)));
  std::string out = velmo().out();
  size_t held = out.find("left=0 right=1 x=1275 y=700");
  ASSERT_NE(held, std::string::npos);
  EXPECT_LT(out.find("status=0 left=0 right=0 x=1275 y=700", held), out.find("status=2", held)) << out;
  EXPECT_TRUE(bridge->waitOut("MOUSE_OUT\n"));
}

}  // namespace
