// The link tools through a VelmoOs restart: VelmoOs is killed while a run's
// message waits for its answer, and a new one is started on the same socket.
// The run goes on, the new VelmoOs gets its descriptors in blocks it handed
// out itself, and once the run has ended its pool holds nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "testkit.h"
#include "tool_e2e.h"

namespace {

using std::chrono::seconds;

struct ToolRow {
  const char *name;
  const char *tool;
  const char *service;
  std::string shown;  // what velmosim shows for a message in a block it knows
  int headLines;      // before the latencies
  // bufsendtest holds one block for the run and goes on; framesendtest takes
  // one for each iteration and stops at the first it cannot have ("no mem").
  bool outlastsRestart;
};

void PrintTo(const ToolRow &r, std::ostream *os) { *os << r.name; }

constexpr int kCount = 3000;

// Every line velmosim printed for the service shows a block of its own.
::testing::AssertionResult allInKnownBlocks(const std::string &out, const std::string &service, const std::string &shown) {
  size_t n = 0;
  for (size_t at = out.find("velmo: " + service + " "); at != std::string::npos;
       at = out.find("velmo: " + service + " ", at + 1), ++n) {
    std::string line = out.substr(at, out.find('\n', at) - at);
    if (line.find(shown) == std::string::npos) return ::testing::AssertionFailure() << "a block VelmoOs never handed out: " << line;
  }
  if (n == 0) return ::testing::AssertionFailure() << "nothing reached VelmoOs";
  return ::testing::AssertionSuccess();
}

class LinkToolRestartTest : public ::testing::TestWithParam<ToolRow> {
 protected:
  std::unique_ptr<testkit::Process> start(testkit::RestartingVelmo &life, int count) {
    testkit::Process::Options o;
    o.env = life.env();
    o.name = GetParam().tool;
    return std::make_unique<testkit::Process>(std::vector<std::string>{testkit::bin(GetParam().tool), std::to_string(count)}, o);
  }

  testkit::TempDir dir;
};

TEST_P(LinkToolRestartTest, WorksAgainWithBlocksOfTheNewVelmoOs) {
  const ToolRow &row = GetParam();
  // Every answer waits a millisecond, so that a message is nearly always
  // outstanding when VelmoOs goes, and a run outlasts the restart.
  const std::vector<std::string> slow = {"--delay", std::string(row.service) + "=1"};
  testkit::RestartingVelmo life(dir, slow);
  ASSERT_TRUE(life.now().ready());
  auto run = start(life, kCount);
  ASSERT_TRUE(life.now().process().waitOut(row.shown));
  life.kill();
  ASSERT_TRUE(life.start(slow));

  if (!row.outlastsRestart) {
    ASSERT_EQ(run->wait(seconds(30)), 0);
    EXPECT_EQ(run->out().substr(run->out().size() - 7), "no mem\n");
    run = start(life, 3);
  }
  auto served = testkit::timeUntil(life.readyAt(), [&] { return life.now().process().out().find(row.shown) != std::string::npos; });
  EXPECT_GE(served.count(), 0) << row.tool << " sends nothing in a block of the new VelmoOs";
  std::printf("%s: serving %lld ms after the new VelmoOs was ready\n", row.tool, static_cast<long long>(served.count()));

  ASSERT_EQ(run->wait(seconds(60)), 0);
  tooltest::Report rep = tooltest::parseReport(run->out(), row.headLines);
  tooltest::expectSummaryOf(rep);
  if (row.outlastsRestart) {
    EXPECT_EQ(rep.latencies.size(), static_cast<size_t>(kCount));  // failed sends too
    EXPECT_NE(run->out().find("[error]l2vDemo2Api 27:-4\n"), std::string::npos) << "no send failed across the restart";
  }
  EXPECT_TRUE(allInKnownBlocks(life.now().process().out(), row.service, row.shown));

  testkit::Process::Options o;
  o.env = life.env();
  auto stat = testkit::run({testkit::bin("linkstat")}, o);
  EXPECT_EQ(stat.status, 0);
  EXPECT_NE(stat.out.find("pool: 0 blocks"), std::string::npos) << stat.out;
}

INSTANTIATE_TEST_SUITE_P(
    Life, LinkToolRestartTest,
    ::testing::Values(ToolRow{"Framesendtest", "framesendtest", "frame_send", "[102400]=all 0x", 1, false},
                      ToolRow{"Bufsendtest", "bufsendtest", "demo2", "[1843200]=all 0x02", 2, true}),
    [](const ::testing::TestParamInfo<ToolRow> &p) { return std::string(p.param.name); });

}  // namespace
