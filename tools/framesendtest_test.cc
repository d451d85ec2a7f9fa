#include "framesendtest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct StatsCase {
  const char *name;
  std::vector<uint32_t> latencies;  // the measured iterations only
  uint32_t min, max, average;
};

// ctest lists each case by its name rather than by its bytes.
void PrintTo(const StatsCase &c, std::ostream *os) { *os << c.name; }

class FrameSendStatsTest : public ::testing::TestWithParam<StatsCase> {};

TEST_P(FrameSendStatsTest, Summary) {
  const StatsCase &c = GetParam();
  FrameSendStats stats;
  for (uint32_t l : c.latencies) stats.add(l);
  EXPECT_EQ(stats.min, c.min);
  EXPECT_EQ(stats.max, c.max);
  EXPECT_EQ(stats.average(), c.average);
  EXPECT_EQ(stats.measured, c.latencies.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameSendStatsTest,
    ::testing::Values(StatsCase{"MinimumZeroAfterLarger", {7, 0, 4}, 0, 7, 3},
                      // three iterations, one failed and left out
                      StatsCase{"TwoOfThreeMeasured", {10, 20}, 10, 20, 15},
                      StatsCase{"NothingMeasured", {}, 0, 0, 0},
                      // the first measured iteration sets the minimum, even above 0
                      StatsCase{"FirstSetsMinimum", {9, 12}, 9, 12, 10},
                      // the sum wraps like the timer: (0xfffffffe + 4) mod 2^32 = 2
                      StatsCase{"SumWraps", {0xfffffffeu, 4}, 4, 0xfffffffeu, 1}),
    [](const ::testing::TestParamInfo<StatsCase> &info) { return std::string(info.param.name); });

struct ArgsCase {
  std::vector<const char *> args;  // after the program name
  uint32_t count, mode, prio;
};

TEST(FrameSendParseArgs, DefaultsAndDecimalReading) {
  const ArgsCase cases[] = {
      {{}, 1, 0, 255},
      {{"3"}, 3, 0, 255},
      {{"3", "2"}, 3, 2, 255},
      {{"5", "1", "7", "ignored"}, 5, 1, 7},
      {{"-1", "-1"}, 0xffffffffu, 0xffffffffu, 255},
      {{"abc", "2x"}, 0, 2, 255},
      {{" 12"}, 12, 0, 255},
  };
  for (const ArgsCase &c : cases) {
    std::vector<const char *> argv = {"framesendtest"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    FrameSendOptions o = frameSendParseArgs(static_cast<int>(argv.size()), argv.data());
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(o.count, c.count);
    EXPECT_EQ(o.mode, c.mode);
    EXPECT_EQ(o.prio, c.prio);
  }
}

TEST(FrameSendArgs, FourccIsInMemoryOrder) {
  uint32_t w = frameSendFourccYuyv();
  EXPECT_EQ(std::memcmp(&w, "YUYV", 4), 0);
}

}  // namespace
