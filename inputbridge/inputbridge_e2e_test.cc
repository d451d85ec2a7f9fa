// The real inputbridge against velmosim, with fake devices where it looks for
// them: a FUSE file system of evdev devices on /dev/input and pseudo-terminals
// linked as /dev/ttyUSBn, both put in place by running the program through
// devns (a private mount namespace whose /dev is the test's directory).
// VelmoOs restarting under the bridge, a second bridge and the signals that
// stop one are rows of the restart matrix (lifecycle/).
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_evdev.h"
#include "fake_serial.h"
#include "inputbridge.h"
#include "ipc_core.h"
#include "testkit.h"

namespace {

using std::chrono::milliseconds;
using Bytes = std::vector<unsigned char>;

// Each text appears in out, in this order.
::testing::AssertionResult inOrder(const std::string &out, const std::vector<std::string> &texts) {
  size_t at = 0;
  for (const std::string &t : texts) {
    size_t found = out.find(t, at);
    if (found == std::string::npos) return ::testing::AssertionFailure() << "missing, in order: \"" << t << "\"";
    at = found + t.size();
  }
  return ::testing::AssertionSuccess();
}

// Waits until the process's output holds the texts in this order.
::testing::AssertionResult waitInOrder(testkit::Process &p, const std::vector<std::string> &texts,
                                       milliseconds deadline = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    ::testing::AssertionResult r = inOrder(p.out(), texts);
    if (r || std::chrono::steady_clock::now() >= end) return r;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!testkit::namespacesAvailable(CLONE_NEWNS, &why)) GTEST_SKIP() << "devns needs a private mount namespace: " << why;
    devdir = dir / "dev";
    ASSERT_EQ(mkdir(devdir.c_str(), 0755), 0);
  }

  void start(const std::vector<std::string> &simArgs = {}) {
    sim = std::make_unique<testkit::Velmosim>(dir, simArgs);
    ASSERT_TRUE(sim->ready());
    startBridge(sim->env());
  }

  void startBridge(const testkit::Env &env) {
    testkit::Process::Options o;
    o.env = env;
    o.env["INPUTBRIDGE_RUN_DIR"] = dir.path();
    o.name = "inputbridge";
    bridge = std::make_unique<testkit::Process>(
        std::vector<std::string>{testkit::bin("devns"), devdir, testkit::bin("inputbridge")}, o);
  }

  testkit::Process &velmo() { return sim->process(); }

  // Waits until the bridge holds the device open for reading events.
  void waitServed(const std::string &device) {
    ASSERT_TRUE(bridge->waitOut("MOUSE_IN2"));
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (fs.openHandles(device) == 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(milliseconds(5));
    ASSERT_GT(fs.openHandles(device), 0);
  }

  void emit(const std::string &device, uint16_t type, uint16_t code, int32_t value) {
    ASSERT_EQ(fs.emit(device, type, code, value), 1);
  }
  void pause(int ms) { std::this_thread::sleep_for(milliseconds(ms)); }

  void openPort(FakeSerialPort &port, const std::string &name) {
    std::string why;
    ASSERT_TRUE(port.open(&why)) << why;
    ASSERT_TRUE(port.plug(devdir + "/" + name));
  }

  // Declared so that the bridge ends first and the file system last.
  testkit::TempDir dir;
  std::string devdir;
  FakeEvdevFs fs;
  std::unique_ptr<testkit::Velmosim> sim;
  std::unique_ptr<testkit::Process> bridge;
};

// With the fake input devices on DEVDIR/input.
class PointerBridgeTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string input = devdir + "/input";
    ASSERT_EQ(mkdir(input.c_str(), 0755), 0);
    std::string why;
    if (!fs.mount(input, &why)) GTEST_SKIP() << why;
  }
};

TEST_F(PointerBridgeTest, FindsTheMouseAmongUnusableDevicesAndClampsIt) {
  fs.addDevice("event0", FakeEventDevice::keyboard());
  FakeEventDevice notEvdev = FakeEventDevice::keyboard();
  notEvdev.refuseVersion = true;
  fs.addDevice("event2", notEvdev);
  FakeEventDevice oneButton = FakeEventDevice::mouse();
  oneButton.caps = {{EV_KEY, BTN_LEFT},          {EV_KEY, BTN_TOUCH},        {EV_REL, REL_X},
                    {EV_REL, REL_Y},             {EV_ABS, ABS_MT_POSITION_X}, {EV_ABS, ABS_MT_POSITION_Y}};
  fs.addDevice("event3", oneButton);
  fs.addDevice("event4", FakeEventDevice::mouse());
  fs.addDevice("event5", FakeEventDevice::mouse());  // a second mouse: never looked at
  fs.addFile("mice");
  fs.addDir("by-id");
  fs.addLink("by-id/usb-kbd", "../event0");
  fs.addLink("by-id/usb-mouse", "../event4");
  start();
  waitServed("event4");
  EXPECT_TRUE(velmo().waitOut("pointer status=1 left=0 right=0 x=0 y=0"));
  EXPECT_TRUE(inOrder(bridge->out(), {
                                         "Start check /dev/input/event0\n",
                                         "Input driver version is 1.0.1\n",
                                         "Input device ID: bus 0x3 vendor 0x4d9 product 0x1603 version 0x110\n",
                                         "Input device name: \"Fake Keyboard\"\n",
                                         "Start check /dev/input/event1\ncan't open /dev/input/event1\n",
                                         "Start check /dev/input/event2\n",
                                         "can't get version\n",
                                         "Start check /dev/input/event3\n",
                                         "Got REL X/Y\nStart check /dev/input/event4\n",
                                         "Input device name: \"Fake USB Optical Mouse\"\n",
                                         "Got REL X/Y\nGot BTN LEFT/RIGHT\nMOUSE_IN1\nMOUSE_IN2\n",
                                     }));
  EXPECT_EQ(bridge->out().find("Got ABS MT"), std::string::npos);
  EXPECT_EQ(bridge->out().find("Start check /dev/input/event5"), std::string::npos);

  emit("event4", EV_REL, REL_X, 1275);
  EXPECT_TRUE(velmo().waitOut("pointer status=0 left=0 right=0 x=1275 y=0"));
  pause(30);
  emit("event4", EV_REL, REL_X, 10);
  EXPECT_TRUE(velmo().waitOut("pointer status=0 left=0 right=0 x=1280 y=0"));
  pause(30);
  emit("event4", EV_REL, REL_Y, -50);  // below 0: stays at 0
  pause(30);
  emit("event4", EV_REL, REL_Y, 700);
  EXPECT_TRUE(velmo().waitOut("pointer status=0 left=0 right=0 x=1280 y=700"));
  emit("event4", EV_KEY, BTN_LEFT, 1);
  emit("event4", EV_KEY, BTN_LEFT, 2);
  emit("event4", EV_KEY, BTN_LEFT, 2);
  emit("event4", EV_KEY, BTN_LEFT, 0);
  emit("event4", EV_KEY, BTN_RIGHT, 1);
  EXPECT_TRUE(velmo().waitOut("pointer status=0 left=0 right=1 x=1280 y=700"));
  EXPECT_TRUE(waitInOrder(velmo(), {"left=1 right=0 x=1280 y=700", "left=0 right=0 x=1280 y=700",
                                      "left=0 right=1 x=1280 y=700"}));
}

TEST_F(PointerBridgeTest, TouchDoubleTapAndLongPress) {
  fs.addDevice("event0", FakeEventDevice::touchscreen());
  start();
  waitServed("event0");
  auto tap = [&](int32_t rawX, int32_t rawY, int value) {
    emit("event0", EV_ABS, ABS_MT_POSITION_X, rawX);
    emit("event0", EV_ABS, ABS_MT_POSITION_Y, rawY);
    emit("event0", EV_KEY, BTN_TOUCH, value);
    emit("event0", EV_SYN, SYN_REPORT, 0);
  };
  // Double tap: left pressed at the second touch, released when it ends.
  tap(16384, 16384, 1);
  tap(16384, 16384, 0);
  pause(40);
  tap(16500, 16300, 1);
  EXPECT_TRUE(velmo().waitOut("pointer status=0 left=1 right=0 x=644 y=358"));
  tap(16500, 16300, 0);
  EXPECT_TRUE(velmo().waitOut("pointer status=0 left=0 right=0 x=644 y=358"));
  // A still press of well over a second: right click when lifted.
  pause(400);
  tap(32767, 0, 1);
  pause(1300);
  EXPECT_EQ(velmo().out().find("right=1"), std::string::npos);
  tap(32767, 0, 0);
  EXPECT_TRUE(velmo().waitOut("pointer status=0 left=0 right=1 x=1279 y=0"));
  EXPECT_TRUE(waitInOrder(velmo(), {"left=0 right=1 x=1279 y=0", "left=0 right=0 x=1279 y=0"}));
}

TEST_F(PointerBridgeTest, UnplugSendsZeroRecordAndDiscoveryStartsAgain) {
  fs.addDevice("event0", FakeEventDevice::mouse());
  start({"--screen-mode", "2"});
  waitServed("event0");
  emit("event0", EV_REL, REL_X, 5000);  // 960 wide after the first answer
  emit("event0", EV_KEY, BTN_RIGHT, 1);
  EXPECT_TRUE(velmo().waitOut("pointer status=0 left=0 right=1 x=960 y=0"));
  fs.remove("event0");
  EXPECT_TRUE(velmo().waitOut("pointer status=2 left=0 right=0 x=0 y=0", std::chrono::seconds(6)));
  EXPECT_TRUE(bridge->waitOut("MOUSE_OUT\n"));
  // A touch screen plugged in later is found from event0 on, fresh.
  fs.addDevice("event0", FakeEventDevice::touchscreen());
  EXPECT_TRUE(bridge->waitOut("Got BTN TOUCH\nMOUSE_IN1\nMOUSE_IN2\n"));
  EXPECT_TRUE(waitInOrder(velmo(), {"status=2 left=0 right=0 x=0 y=0", "status=1 left=0 right=0 x=0 y=0"}));
}

// The mouse is pulled out and another device plugged in under the same name
// while the bridge waits for VelmoOs's answer: the old descriptor hangs up
// though the path is there again. That is a removal, not a loop of failed
// reads: STATUS_OUT, then the new device is found.
TEST_F(PointerBridgeTest, ReplugWhileAnEventWaitsIsARemoval) {
  fs.addDevice("event0", FakeEventDevice::mouse());
  // velmosim shows each event when it comes and answers 1.5 s later.
  start({"--delay", "demo1=1500"});
  ASSERT_TRUE(velmo().waitOut("pointer status=1"));
  fs.remove("event0");
  fs.addDevice("event0", FakeEventDevice::touchscreen());
  EXPECT_TRUE(waitInOrder(*bridge, {"MOUSE_IN2\n", "MOUSE_OUT\n", "Got BTN TOUCH\nMOUSE_IN1\n"}, std::chrono::seconds(15)));
  EXPECT_TRUE(waitInOrder(velmo(), {"pointer status=1", "pointer status=2 left=0 right=0 x=0 y=0", "pointer status=1"},
                          std::chrono::seconds(15)));
}

TEST_F(BridgeTest, SerialFramesWithStrayByteAndWrongEnd) {
  FakeSerialPort port;
  openPort(port, "ttyUSB1");  // no ttyUSB0: the next number is used
  start({"--uart-answer", "0x11 0x22 0x33 0x44 0x55 0x66"});
  ASSERT_TRUE(bridge->waitOut("open uart /dev/ttyUSB1 success\n"));
  // The fresh block's out goes to the port first: cleared, so six zeros.
  EXPECT_EQ(port.read(6, std::chrono::seconds(5)), Bytes(6, 0));
  ASSERT_TRUE(velmo().waitOut("uart status=1 in=00 00 00 00 00 00"));
  ASSERT_TRUE(bridge->waitOut("OUT [0x11][0x22][0x33][0x44][0x55][0x66]\n"));

  ASSERT_TRUE(port.write({0x55, 0xA0, 0x01, 0x02, 0x03, 0x04, 0xAF}));
  EXPECT_TRUE(velmo().waitOut("uart status=0 in=a0 01 02 03 04 af"));
  EXPECT_EQ(port.read(6, std::chrono::seconds(5)), (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
  EXPECT_TRUE(inOrder(bridge->out(), {"len:6 count:1 pdata:0x55\n", "len:6 count:1 pdata:0xA0\n",
                                      "len:5 count:1 pdata:0x01\n", "len:1 count:1 pdata:0xAF\n",
                                      "IN  [0xA0][0x1][0x2][0x3][0x4][0xAF]\n"}));

  ASSERT_TRUE(port.write({0xA0, 0x01, 0x02, 0x03, 0x04, 0x05}));
  EXPECT_TRUE(bridge->waitOut("[ERR] Uart data format unsupport\n"));
  ASSERT_TRUE(port.write({0xA0, 0x09, 0x08, 0x07, 0x06, 0xAF}));
  EXPECT_TRUE(velmo().waitOut("uart status=0 in=a0 09 08 07 06 af"));
  EXPECT_EQ(port.read(6, std::chrono::seconds(5)).size(), 6u);
  EXPECT_EQ(velmo().out().find("in=a0 01 02 03 04 05"), std::string::npos);

  // A stray byte and a second of silence; a lone zero says nothing.
  ASSERT_TRUE(port.write({0x5A}));
  EXPECT_TRUE(bridge->waitOut("[ERR] Uart data length < 6 or format error, timeout\n"));
  ASSERT_TRUE(port.write({0x00}));
  ASSERT_TRUE(bridge->waitOut("pdata:0x00\n"));
  pause(1300);
  std::string out = bridge->out();
  EXPECT_EQ(out.find("timeout", out.find("pdata:0x00\n")), std::string::npos);
  // No /dev/input at all: the pointer half only counts, it never probes.
  EXPECT_EQ(out.find("Start check"), std::string::npos);
}

TEST_F(BridgeTest, SerialPortVanishesAndComesBack) {
  FakeSerialPort port;
  openPort(port, "ttyUSB0");
  // Only the low byte of each answer word goes to the port.
  start({"--answer", "demo2=0x1a1,0x2b2,0x3c3,0x4d4,0x5e5,0x6f6"});
  ASSERT_TRUE(velmo().waitOut("uart status=1"));
  EXPECT_EQ(port.read(6, std::chrono::seconds(5)), Bytes(6, 0));
  ASSERT_TRUE(port.write({0xA0, 1, 2, 3, 4, 0xAF}));
  EXPECT_EQ(port.read(6, std::chrono::seconds(5)), (Bytes{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}));
  port.unplug(devdir + "/ttyUSB0");
  EXPECT_TRUE(bridge->waitOut("Close fd ret=0\n", std::chrono::seconds(5)));
  EXPECT_TRUE(velmo().waitOut("uart status=2 in=00 00 00 00 00 00"));
  pause(500);  // scanning, nothing there
  ASSERT_TRUE(port.plug(devdir + "/ttyUSB0"));
  EXPECT_TRUE(bridge->waitOut("open uart /dev/ttyUSB0 success\n"));
  // The answer to the STATUS_OUT event is what the port gets on its return.
  EXPECT_EQ(port.read(6, std::chrono::seconds(5)), (Bytes{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}));
  EXPECT_TRUE(waitInOrder(velmo(), {"uart status=2", "uart status=1"}));
  ASSERT_TRUE(port.write({0xA0, 5, 6, 7, 8, 0xAF}));
  EXPECT_TRUE(velmo().waitOut("uart status=0 in=a0 05 06 07 08 af"));
}

// The same for the serial adapter: the cable goes while a frame's event waits
// for its answer, and a new adapter takes the name at once.
TEST_F(BridgeTest, SerialReplugWhileAnEventWaitsIsARemoval) {
  FakeSerialPort first;
  openPort(first, "ttyUSB0");
  start({"--delay", "demo2=1500", "--uart-answer", "0x11 0x22 0x33 0x44 0x55 0x66"});
  ASSERT_TRUE(bridge->waitOut("OUT [0x11]"));  // the answer to STATUS_IN
  ASSERT_TRUE(first.write({0xA0, 1, 2, 3, 4, 0xAF}));
  ASSERT_TRUE(velmo().waitOut("uart status=0 in=a0 01 02 03 04 af"));
  first.hangUp();
  FakeSerialPort second;
  openPort(second, "ttyUSB0");
  EXPECT_TRUE(waitInOrder(*bridge, {"IN  [0xA0]", "Close fd ret=0\n", "open uart /dev/ttyUSB0 success\n"},
                          std::chrono::seconds(15)));
  EXPECT_TRUE(waitInOrder(velmo(), {"uart status=0", "uart status=2 in=00 00 00 00 00 00", "uart status=1"},
                          std::chrono::seconds(15)));
  // The new adapter gets VelmoOs's answer to STATUS_OUT.
  EXPECT_EQ(second.read(6, std::chrono::seconds(5)), (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
  std::string out = bridge->out();
  size_t errors = 0;
  for (size_t at = out.find("read error"); at != std::string::npos; at = out.find("read error", at + 1)) ++errors;
  EXPECT_LE(errors, 1u);
}

// A ttyUSB node that is no terminal fails its set-up: the bridge says so once
// for the attempt, pauses and tries the next port.
TEST_F(BridgeTest, PortThatIsNoTerminalIsPassedOver) {
  testkit::writeFile(devdir + "/ttyUSB0", "");
  auto begin = std::chrono::steady_clock::now();
  start();
  // Three attempts, with the pause of the rescan between them.
  ASSERT_TRUE(waitInOrder(*bridge, {"set option err\n", "set option err\n", "set option err\n"}));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, milliseconds(400));
  EXPECT_TRUE(inOrder(bridge->err(), {"SetupSerial 1: ", "SetupSerial 1: ", "SetupSerial 1: "}));

  FakeSerialPort port;
  openPort(port, "ttyUSB1");
  ASSERT_TRUE(bridge->waitOut("open uart /dev/ttyUSB1 success\n"));
  EXPECT_TRUE(velmo().waitOut("uart status=1"));
  ASSERT_TRUE(port.write({0xA0, 1, 2, 3, 4, 0xAF}));
  EXPECT_TRUE(velmo().waitOut("uart status=0 in=a0 01 02 03 04 af"));
}

TEST_F(PointerBridgeTest, FailedSendsAreReported) {
  fs.addDevice("event0", FakeEventDevice::mouse());
  FakeSerialPort port;
  openPort(port, "ttyUSB0");
  start({"--fail", "demo1", "--fail", "demo2"});
  // Each sender's line carries its name and its fixed number, on the
  // standard output with the progress lines.
  const std::string mouse = "[error]appSendMouseCoordinates 437:-1 ";
  const std::string uart = "[error]appSendUartData 45:-1 ";
  EXPECT_TRUE(bridge->waitOut(mouse + "status:1\n"));
  EXPECT_TRUE(bridge->waitOut(uart + "status:1\n"));
  ASSERT_TRUE(bridge->waitOut("MOUSE_IN2\n"));
  port.drain();
  ASSERT_TRUE(port.write({0xA0, 1, 2, 3, 4, 0xAF}));
  EXPECT_TRUE(bridge->waitOut(uart + "status:0\n"));
  EXPECT_EQ(bridge->err().find("[error]app"), std::string::npos) << "failure lines belong on the standard output";
  // Nothing is written back for a frame VelmoOs did not take.
  EXPECT_TRUE(port.read(1, milliseconds(300)).empty());
}

// make demo's inputbridge step as a user without privilege (root's run drops
// to nobody for it): the fakes and the bridge run in namespaces of the demo's
// own, and the demo's output ends with its own lines, nothing from reading
// other users' processes at its clean-up.
TEST(Demo, InputStepRunsWithoutRootAndEndsWithItsOwnLines) {
  testkit::TempDir tmp;
  std::string build = testkit::binDir() + "/..";
  std::string demo = testkit::sourceDir() + "/scripts/demo.sh";
  std::vector<std::string> argv;
  if (testkit::isRoot()) {
    ASSERT_EQ(chown(tmp.path().c_str(), 65534, 65534), 0);
    argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    std::vector<std::string> probe = argv;
    probe.insert(probe.end(), {"/bin/sh", "-c", "test -x \"$0\" && test -r \"$1\" && test -w \"$2\"",
                               testkit::bin("inputbridge"), demo, tmp.path()});
    if (testkit::run(probe).status != 0) GTEST_SKIP() << "the build tree or " << tmp.path() << " is closed to nobody";
  }
  argv.insert(argv.end(), {"/bin/bash", demo, build});
  testkit::Process::Options o;
  o.env = {{"VELMO_DEMO_STEPS", "demo_input"}, {"TMPDIR", tmp.path()}};
  testkit::RunResult r = testkit::run(argv, o, std::chrono::seconds(60));
  // Where the machine gives the user no namespaces, the demo passes the step
  // over and says why.
  size_t skipped = r.out.find("  skipped: ");
  if (skipped != std::string::npos) GTEST_SKIP() << r.out.substr(skipped);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("uart status=0 in=a0 01 02 03 04 af"), std::string::npos);
  const std::string end = "  => demo_input: ok\n\ndemo: every step worked\n";
  EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), end.size())), end);
}

// Without a link there is no shared block: the program says so and ends,
// instead of writing through an empty descriptor. No root needed.
TEST(BridgeStartup, EndsWhenNoSharedBlockCanBeHad) {
  testkit::TempDir dir;
  testkit::Process::Options o;
  o.env["VELMO_LINK_SOCKET"] = dir / "nobody.sock";
  o.env["INPUTBRIDGE_RUN_DIR"] = dir.path();
  testkit::RunResult r = testkit::run({testkit::bin("inputbridge")}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("no simulated VelmoOs answers at " + (dir / "nobody.sock")), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[error]ipcAlloc 16:-4\n"), std::string::npos) << r.err;
}

// The serial half takes its block when its thread starts; without one the
// whole program ends the same way.
TEST(BridgeStartup, EndsWhenTheSerialBlockCannotBeHad) {
  testkit::TempDir dir;
  testkit::Velmosim sim(dir, {"--window-size", "4096"});
  ASSERT_TRUE(sim.ready());
  setenv("VELMO_LINK_SOCKET", sim.socket().c_str(), 1);
  // Fill the window, then give back room for the pointer record only.
  std::vector<IpcBuffer> held;
  for (int i = 0; i < 4096; ++i) {
    IpcBuffer b{};
    if (ipcAlloc(&b, 16) != 0 || b.size == 0) break;
    held.push_back(b);
  }
  ASSERT_FALSE(held.empty());
  ASSERT_EQ(ipcFree(&held.back()), 0);
  held.pop_back();
  testkit::Process::Options o;
  o.env = sim.env();
  o.env["INPUTBRIDGE_RUN_DIR"] = dir.path();
  testkit::RunResult r = testkit::run({testkit::bin("inputbridge")}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("[error]ipcAlloc 12:"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("[error]ipcAlloc 16:"), std::string::npos) << r.err;
  for (IpcBuffer &b : held) ipcFree(&b);
}

}  // namespace
