// inputbridge through the device's life, serving a fake mouse (a FUSE file
// system of evdev devices on DEVDIR/input) and a fake serial adapter (a
// pseudo-terminal linked as DEVDIR/ttyUSB0), run through devns so that they
// stand at /dev for it. velmosim answers every serial frame with six bytes
// of its own.
#include <linux/input.h>
#include <sched.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "fake_evdev.h"
#include "fake_serial.h"
#include "lifecycle.h"

namespace lifecycle {

namespace {

using Bytes = std::vector<unsigned char>;

const std::vector<std::string> kAnswers = {"--uart-answer", "0x11 0x22 0x33 0x44 0x55 0x66"};
const Bytes kFrame = {0xA0, 1, 2, 3, 4, 0xAF};
const Bytes kAnswer = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

size_t countOf(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class InputbridgeLife : public Subject {
 public:
  explicit InputbridgeLife(const testkit::TempDir &dir) : dir_(dir) {}

  void start(const Row &row) override {
    std::string why;
    if (!testkit::namespacesAvailable(CLONE_NEWNS, &why)) GTEST_SKIP() << "devns needs a private mount namespace: " << why;
    devdir_ = dir_ / "dev";
    ASSERT_EQ(mkdir(devdir_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((devdir_ + "/input").c_str(), 0755), 0);
    if (!fs_.mount(devdir_ + "/input", &why)) GTEST_SKIP() << why;
    fs_.addDevice("event0", FakeEventDevice::mouse());
    ASSERT_TRUE(port_.open(&why)) << why;
    ASSERT_TRUE(port_.plug(devdir_ + "/ttyUSB0"));

    std::vector<std::string> args = kAnswers;
    // Where VelmoOs is to go mid-event, it holds its answers to the pointer's
    // events back.
    if (row.event == LifeEvent::VelmoRestart && row.moment == Moment::Busy)
      args.insert(args.end(), {"--delay", "demo1=500"});
    life_ = std::make_unique<testkit::RestartingVelmo>(dir_, args);
    ASSERT_TRUE(life_->now().ready());
    bridge_ = startBridge();
    ASSERT_NO_FATAL_FAILURE(waitTakenIntoUse(1));
    ASSERT_EQ(port_.read(6, std::chrono::seconds(5)).size(), 6u) << "the answer to the port's STATUS_IN";
    ASSERT_TRUE(fs_.emit("event0", EV_REL, REL_X, 40) == 1);
    x_ = 40;
    ASSERT_TRUE(velmo().waitOut("x=40 y=0"));
  }

  testkit::Process &process() override { return *bridge_; }
  std::string binary() const override { return testkit::bin("inputbridge"); }

  bool serves() override {
    return movesAgain(milliseconds(5000)) && framesAgain(milliseconds(5000));
  }

  // VelmoOs knows nothing of the blocks the old one handed out: both bridges
  // take new ones from it and relay again with what they held (a button held
  // down stays held).
  void restartVelmo(const Row &row) override {
    const size_t fds = openDescriptors(bridge_->pid());
    ASSERT_EQ(fs_.emit("event0", EV_KEY, BTN_LEFT, 1), 1);
    ASSERT_TRUE(velmo().waitOut("left=1 right=0 x=" + std::to_string(x_) + " y=0"));
    if (row.moment == Moment::Busy) {
      // The press's answer is held back: VelmoOs goes while the bridge waits.
      life_->kill();
      ASSERT_TRUE(bridge_->waitOut(row.prints.at(0).text));
      ASSERT_TRUE(life_->start(kAnswers));
    } else {
      ASSERT_TRUE(life_->restart());
    }
    expectPrinted(*bridge_, row.prints, bridge_->pid(), binary());
    if (row.prints.empty()) {
      EXPECT_EQ(bridge_->err(), "") << "a restart between events is not worth a line";
    }
    left_ = 1;
    std::this_thread::sleep_for(milliseconds(20));
    auto input = Clock::now();
    ASSERT_EQ(fs_.emit("event0", EV_REL, REL_X, 80), 1);
    x_ += 80;
    expectServingWithin(row, input, [&] { return movedTo(x_); }, "pointer");
    input = Clock::now();
    ASSERT_TRUE(port_.write(kFrame));
    expectServingWithin(row, input, [&] { return framed(1); }, "serial");
    EXPECT_EQ(port_.read(6, std::chrono::seconds(5)), kAnswer);

    // Nothing left behind: the new pool holds the two bridges' blocks only,
    // the bridge as many descriptors as before.
    EXPECT_EQ(poolBlocks(life_->env()), "2 blocks");
    EXPECT_TRUE(testkit::eventually([&] { return openDescriptors(bridge_->pid()) == fds; }))
        << openDescriptors(bridge_->pid()) << " descriptors, " << fds << " before";
  }

  std::unique_ptr<testkit::Process> startSecond() override { return startBridge(); }

  void secondLeftNothing(testkit::Process &second) override {
    EXPECT_EQ(second.out(), "");
    EXPECT_EQ(fs_.openHandles("event0"), 1) << "the second opened the mouse";
    EXPECT_EQ(poolBlocks(life_->env()), "2 blocks") << "the second took blocks";
    EXPECT_EQ(countOf(velmo().out(), "pointer status=1"), 1u);
    EXPECT_EQ(countOf(velmo().out(), "uart status=1"), 1u);
  }

  // A bridge stopped by a signal ends in the system's default way, which
  // lets go of everything: VelmoOs takes its blocks back with its link, the
  // devices and the run lock are free, and the next bridge takes them at
  // once.
  void stopped(int) override {
    EXPECT_TRUE(testkit::eventually([&] { return poolBlocks(life_->env()) == "0 blocks"; }))
        << poolBlocks(life_->env());
    EXPECT_TRUE(testkit::eventually([&] { return fs_.openHandles("event0") == 0; }));
    bridge_ = startBridge();
    EXPECT_NO_FATAL_FAILURE(waitTakenIntoUse(2));
  }

 private:
  testkit::Process &velmo() { return life_->now().process(); }

  std::unique_ptr<testkit::Process> startBridge() {
    testkit::Process::Options o;
    o.env = life_->env();
    o.env["INPUTBRIDGE_RUN_DIR"] = dir_.path();
    o.name = "inputbridge";
    return std::make_unique<testkit::Process>(
        std::vector<std::string>{testkit::bin("devns"), devdir_, testkit::bin("inputbridge")}, o);
  }

  // Until the bridge holds the mouse open and VelmoOs has heard of both
  // devices for the nth time.
  void waitTakenIntoUse(size_t nth) {
    ASSERT_TRUE(bridge_->waitOut("MOUSE_IN2"));
    ASSERT_TRUE(testkit::eventually([&] { return fs_.openHandles("event0") > 0; })) << "the mouse is not opened";
    ASSERT_TRUE(testkit::eventually([&] {
      std::string out = velmo().out();
      return countOf(out, "pointer status=1") == nth && countOf(out, "uart status=1") == nth;
    }));
  }

  // A pointer record at x or beyond (with the buttons as the test left them)
  // reached VelmoOs in a block it knows: velmosim shows the block's size
  // beside the address only for a block it handed out.
  bool movedTo(int x) {
    static const std::regex record(R"(@0x[0-9a-f]+\[16\]=.* pointer status=0 left=(\d) right=0 x=(\d+) y=0)");
    std::istringstream lines(velmo().out());
    std::string line;
    std::smatch m;
    while (std::getline(lines, line))
      if (std::regex_search(line, m, record) && std::stoi(m[1]) == left_ && std::stoi(m[2]) >= x) return true;
    return false;
  }
  bool framed(size_t nth) {
    std::string out = velmo().out();
    return countOf(out, "uart status=0 in=a0 01 02 03 04 af") >= nth && countOf(out, "[12]=a0 01 02 03 04 af") >= nth;
  }

  // Moves go on until one gets past the position throttle: one that comes
  // while an event waits for its answer is held back until the next.
  bool movesAgain(milliseconds within) {
    const int target = x_ + 10;
    const auto end = Clock::now() + within;
    do {
      if (fs_.emit("event0", EV_REL, REL_X, 10) != 1) return false;
      x_ += 10;
      if (testkit::eventually([&] { return movedTo(target); }, milliseconds(100))) return true;
    } while (Clock::now() < end);
    return false;
  }
  bool framesAgain(milliseconds within) {
    size_t nth = countOf(velmo().out(), "uart status=0 in=a0 01 02 03 04 af") + 1;
    return port_.write(kFrame) && testkit::eventually([&] { return framed(nth); }, within) &&
           port_.read(6, within) == kAnswer;
  }

  // Declared so that the bridge ends first and the file system last.
  const testkit::TempDir &dir_;
  std::string devdir_;
  FakeEvdevFs fs_;
  FakeSerialPort port_;
  std::unique_ptr<testkit::RestartingVelmo> life_;
  std::unique_ptr<testkit::Process> bridge_;
  int x_ = 0, left_ = 0;
};

}  // namespace

std::unique_ptr<Subject> inputbridgeSubject(const testkit::TempDir &dir) {
  return std::make_unique<InputbridgeLife>(dir);
}

}  // namespace lifecycle
