// The link tools through the device's life. framesendtest and bufsendtest
// are runs of many sends against a velmosim that answers each after a
// millisecond, so that a send is nearly always under way; linkstat asks one
// question and ends.
#include <gtest/gtest.h>

#include "lifecycle.h"
#include "tool_e2e.h"

namespace lifecycle {

namespace {

constexpr int kCount = 3000;  // sends of the run that lives through an event

struct ToolShape {
  const char *tool;
  const char *service;
  std::string shown;  // what velmosim shows for a send in a block it knows
  int headLines;      // before the latencies
  // bufsendtest holds one block for the run and goes on; framesendtest takes
  // one for each iteration and stops at the first it cannot have ("no mem").
  bool outlastsRestart;
};

const ToolShape kShapes[] = {
    {"framesendtest", "frame_send", "[102400]=all 0x", 1, false},
    {"bufsendtest", "demo2", "[1843200]=all 0x02", 2, true},
};

// Every line velmosim printed for the service shows a block of its own.
::testing::AssertionResult allInKnownBlocks(const std::string &out, const ToolShape &t) {
  size_t n = 0;
  const std::string line = std::string("velmo: ") + t.service + " ";
  for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1), ++n) {
    std::string text = out.substr(at, out.find('\n', at) - at);
    if (text.find(t.shown) == std::string::npos) return ::testing::AssertionFailure() << "a block VelmoOs never handed out: " << text;
  }
  if (n == 0) return ::testing::AssertionFailure() << "nothing reached VelmoOs";
  return ::testing::AssertionSuccess();
}

class TimingToolLife : public Subject {
 public:
  TimingToolLife(const ToolShape &shape, const testkit::TempDir &dir)
      : shape_(shape), dir_(dir), slow_{"--delay", std::string(shape.service) + "=1"} {}

  void start(const Row &) override {
    life_ = std::make_unique<testkit::RestartingVelmo>(dir_, slow_);
    ASSERT_TRUE(life_->now().ready());
    run_ = startRun(kCount);
    ASSERT_TRUE(velmo().waitOut(shape_.shown));
  }

  testkit::Process &process() override { return *run_; }
  std::string binary() const override { return testkit::bin(shape_.tool); }

  bool serves() override {
    const size_t mark = velmo().out().size();
    return testkit::eventually([&] { return velmo().out().find(shape_.shown, mark) != std::string::npos; });
  }

  // VelmoOs is killed while a send waits for its answer, and a new one is
  // started: the run goes on (bufsendtest), or ends and a new run works
  // (framesendtest); the new VelmoOs gets the descriptors in blocks it
  // handed out itself, and once the run has ended its pool holds nothing.
  void restartVelmo(const Row &row) override {
    life_->kill();
    if (!shape_.outlastsRestart) {
      // With no VelmoOs there the next block cannot be had, and the run ends.
      // (A new VelmoOs started at once may already answer when the run asks
      // for it on a busy machine, and the run then goes on.)
      ASSERT_EQ(run_->wait(std::chrono::seconds(30)), row.status);
      expectPrinted(*run_, row.prints, run_->pid(), binary());
      EXPECT_EQ(run_->out().substr(run_->out().size() - 7), "no mem\n") << "the run goes on after no mem";
    }
    ASSERT_TRUE(life_->start(slow_));
    if (!shape_.outlastsRestart) run_ = startRun(3);
    expectServingWithin(row, life_->readyAt(),
                        [&] { return velmo().out().find(shape_.shown) != std::string::npos; });
    ASSERT_EQ(run_->wait(std::chrono::seconds(60)), 0);
    tooltest::Report rep = tooltest::parseReport(run_->out(), shape_.headLines);
    tooltest::expectSummaryOf(rep);
    if (shape_.outlastsRestart) {
      expectPrinted(*run_, row.prints, run_->pid(), binary());
      EXPECT_EQ(rep.latencies.size(), static_cast<size_t>(kCount)) << "failed sends are timed and counted too";
    }
    EXPECT_TRUE(allInKnownBlocks(velmo().out(), shape_));
    EXPECT_EQ(poolBlocks(life_->env()), "0 blocks");
  }

  std::unique_ptr<testkit::Process> startSecond() override { return startRun(3); }

  // Each run sends in blocks of its own; the first goes on to its end.
  void secondLeftNothing(testkit::Process &second) override {
    tooltest::Report two = tooltest::parseReport(second.out(), shape_.headLines);
    tooltest::expectSummaryOf(two);
    EXPECT_EQ(two.latencies.size(), 3u);
    ASSERT_EQ(run_->wait(std::chrono::seconds(60)), 0);
    tooltest::Report one = tooltest::parseReport(run_->out(), shape_.headLines);
    tooltest::expectSummaryOf(one);
    EXPECT_EQ(one.latencies.size(), static_cast<size_t>(kCount));
    EXPECT_TRUE(one.errors.empty() && two.errors.empty()) << run_->out() << second.out();
    EXPECT_TRUE(allInKnownBlocks(velmo().out(), shape_));
    EXPECT_EQ(poolBlocks(life_->env()), "0 blocks");
  }

  // A run stopped by a signal ends in the system's default way; VelmoOs
  // takes its block back with its link.
  void stopped(int) override {
    EXPECT_TRUE(testkit::eventually([&] { return poolBlocks(life_->env()) == "0 blocks"; }))
        << poolBlocks(life_->env());
  }

 private:
  testkit::Process &velmo() { return life_->now().process(); }

  std::unique_ptr<testkit::Process> startRun(int count) {
    testkit::Process::Options o;
    o.env = life_->env();
    o.name = shape_.tool;
    return std::make_unique<testkit::Process>(std::vector<std::string>{binary(), std::to_string(count)}, o);
  }

  const ToolShape &shape_;
  const testkit::TempDir &dir_;
  const std::vector<std::string> slow_;
  std::unique_ptr<testkit::RestartingVelmo> life_;
  std::unique_ptr<testkit::Process> run_;
};

class LinkstatLife : public Subject {
 public:
  explicit LinkstatLife(const testkit::TempDir &dir) : dir_(dir) {}

  void start(const Row &) override {
    life_ = std::make_unique<testkit::RestartingVelmo>(dir_);
    ASSERT_TRUE(life_->now().ready());
    ASSERT_TRUE(serves());
  }

  // The last run.
  testkit::Process &process() override { return *run_; }
  std::string binary() const override { return testkit::bin("linkstat"); }

  bool serves() override {
    ask();
    return run_->wait() == 0 && run_->out().find("link: connected\n") != std::string::npos;
  }

  // Asked while no VelmoOs answers, it says so; asked once one is back, it
  // shows the new one's link.
  void restartVelmo(const Row &row) override {
    life_->kill();
    ask();
    EXPECT_EQ(run_->wait(), row.status);
    expectPrinted(*run_, row.prints, run_->pid(), binary());
    ASSERT_TRUE(life_->start());
    expectServingWithin(row, life_->readyAt(), [&] { return serves(); });
  }

  std::unique_ptr<testkit::Process> startSecond() override { return nullptr; }
  void secondLeftNothing(testkit::Process &) override {}
  void stopped(int) override {}

 private:
  void ask() {
    testkit::Process::Options o;
    o.env = life_->env();
    o.name = "linkstat";
    run_ = std::make_unique<testkit::Process>(std::vector<std::string>{binary()}, o);
  }

  const testkit::TempDir &dir_;
  std::unique_ptr<testkit::RestartingVelmo> life_;
  std::unique_ptr<testkit::Process> run_;
};

}  // namespace

std::unique_ptr<Subject> linkToolSubject(const std::string &tool, const testkit::TempDir &dir) {
  if (tool == "linkstat") return std::make_unique<LinkstatLife>(dir);
  for (const ToolShape &s : kShapes)
    if (tool == s.tool) return std::make_unique<TimingToolLife>(s, dir);
  ADD_FAILURE() << "no such link tool: " << tool;
  return nullptr;
}

}  // namespace lifecycle
