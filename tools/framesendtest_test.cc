/*
 * Checks argument parsing and the fourcc word by direct calls, with no link or simulator involved.
 */
#include "framesendtest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct ArgsCase {
  std::vector<const char *> args;  // after the program name
  uint32_t count, mode, prio;
};

// Rows cover defaults for absent arguments, negative values wrapping to 32 bits, and text that
// stops being a number.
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
    // The parser starts at argv[1], so the program name must come first.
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
  // Comparing bytes rather than a number keeps the check independent of endianness.
  EXPECT_EQ(std::memcmp(&w, "YUYV", 4), 0);
}

}  // namespace
