#include "link_tool.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

struct StatsCase {
  const char *name;
  std::vector<uint32_t> latencies;  // those taken in
  uint32_t min, max, average;
};

// ctest lists each case by its name rather than by its bytes.
void PrintTo(const StatsCase &c, std::ostream *os) { *os << c.name; }

class LatencyStatsTest : public ::testing::TestWithParam<StatsCase> {};

TEST_P(LatencyStatsTest, Summary) {
  const StatsCase &c = GetParam();
  LatencyStats stats;
  for (uint32_t l : c.latencies) stats.add(l);
  EXPECT_EQ(stats.min, c.min);
  EXPECT_EQ(stats.max, c.max);
  EXPECT_EQ(stats.average(), c.average);
  EXPECT_EQ(stats.count, c.latencies.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LatencyStatsTest,
    ::testing::Values(StatsCase{"MinimumZeroAfterLarger", {7, 0, 4}, 0, 7, 3},
                      StatsCase{"OneIteration", {42}, 42, 42, 42},
                      // framesendtest: three iterations, one failed and left out
                      StatsCase{"TwoOfThreeMeasured", {10, 20}, 10, 20, 15},
                      StatsCase{"NothingTakenIn", {}, 0, 0, 0},
                      // the first latency sets the minimum, even above 0
                      StatsCase{"FirstSetsMinimum", {9, 12}, 9, 12, 10},
                      // the sum wraps like the timer: (0xfffffffe + 4) mod 2^32 = 2
                      StatsCase{"SumWraps", {0xfffffffeu, 4}, 4, 0xfffffffeu, 1}),
    [](const ::testing::TestParamInfo<StatsCase> &info) { return std::string(info.param.name); });

}  // namespace
