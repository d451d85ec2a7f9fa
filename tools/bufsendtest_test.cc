#include "bufsendtest.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

struct StatsCase {
  const char *name;
  std::vector<uint32_t> latencies;  // every iteration of the run
  uint32_t min, max, average;
};

// ctest lists each case by its name rather than by its bytes.
void PrintTo(const StatsCase &c, std::ostream *os) { *os << c.name; }

class BufSendStatsTest : public ::testing::TestWithParam<StatsCase> {};

TEST_P(BufSendStatsTest, Summary) {
  const StatsCase &c = GetParam();
  BufSendStats stats;
  for (uint32_t l : c.latencies) stats.add(l);
  EXPECT_EQ(stats.min, c.min);
  EXPECT_EQ(stats.max, c.max);
  EXPECT_EQ(stats.average(static_cast<uint32_t>(c.latencies.size())), c.average);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BufSendStatsTest,
    ::testing::Values(StatsCase{"MinimumZeroAfterLarger", {7, 0, 4}, 0, 7, 3},
                      StatsCase{"OneIteration", {42}, 42, 42, 42},
                      StatsCase{"FirstSetsMinimum", {9, 12}, 9, 12, 10},
                      StatsCase{"SumWraps", {0xfffffffeu, 4}, 4, 0xfffffffeu, 1}),
    [](const ::testing::TestParamInfo<StatsCase> &info) { return std::string(info.param.name); });

TEST(BufSendParseCount, DefaultsAndDecimalReading) {
  struct {
    std::vector<const char *> args;
    uint32_t count;
  } cases[] = {
      {{}, 1}, {{"0"}, 0}, {{"7", "ignored"}, 7}, {{"-1"}, 0xffffffffu}, {{"x"}, 0},
  };
  for (const auto &c : cases) {
    std::vector<const char *> argv = {"bufsendtest"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(bufSendParseCount(static_cast<int>(argv.size()), argv.data()), c.count);
  }
}

}  // namespace
