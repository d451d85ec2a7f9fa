/*
 * Checks how the count is read: the default, zero, extra arguments, a negative number and text
 * without digits.
 */
#include "bufsendtest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(BufSendParseCount, DefaultsAndDecimalReading) {
  struct {
    std::vector<const char *> args;
    uint32_t count;
  } cases[] = {
      {{}, 1}, {{"0"}, 0}, {{"7", "ignored"}, 7}, {{"-1"}, 0xffffffffu}, {{"x"}, 0},
  };
  for (const auto &c : cases) {
    // The parser takes the count from argv[1], so a program name must come first.
    std::vector<const char *> argv = {"bufsendtest"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(bufSendParseCount(static_cast<int>(argv.size()), argv.data()), c.count);
  }
}

}  // namespace
