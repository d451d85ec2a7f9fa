#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tolvad.h"

namespace {

struct ParseCase {
  std::vector<std::string> args;
  int result;
  int32_t capacity;
  const char *root;  // rootText after the scan
};

TEST(CmdParse, OptionsCountsAndDefaults) {
  const std::string root32 = "/" + std::string(31, 'r');
  const ParseCase cases[] = {
      {{"-u"}, 0, 128, ""},
      {{"-u", "-n", "16"}, 0, 16, ""},
      {{"-u", "-n", "0"}, 0, 128, ""},
      {{"-u", "-n", "abc"}, 0, 128, ""},      // no digits: 0
      {{"-n", " +12x", "-u"}, 0, 12, ""},     // blanks, sign, digits up to the first other character
      {{"-u", "-n", "-3"}, 0, -3, ""},        // lists stay absent
      {{"-r", "/x"}, 0, 0, "/x"},
      {{"-r", "/x", "-n", "7"}, 0, 7, "/x"},
      {{"-u", "-r", "/a\\b"}, 0, 128, "/a\\b"},  // kept as typed until a mount
      {{"-r", root32}, 0, 0, root32.c_str()},
      {{"-r", root32 + "r"}, -1, 0, ""},
      {{"-n", "4"}, -1, 4, ""},               // no root
  };
  for (const ParseCase &k : cases) {
    tolvadContextReset();
    std::vector<std::string> words = {"tolvad"};
    words.insert(words.end(), k.args.begin(), k.args.end());
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    int r = tolvaCmdParse(static_cast<int>(words.size()), argv.data());
    std::string err = testing::internal::GetCapturedStderr();
    std::string name = ::testing::PrintToString(k.args);
    const TolvadContext &c = tolvadCtx();
    EXPECT_EQ(r, k.result) << name << err;
    EXPECT_EQ(c.listCapacity, k.capacity) << name;
    EXPECT_STREQ(c.rootText, k.root) << name;
    if (r == 0) {
      EXPECT_FALSE(c.diskFd.valid()) << name;
      EXPECT_EQ(c.fdHigh, -1) << name;
      EXPECT_EQ(c.dirHigh, -1) << name;
    }
  }
  tolvadContextReset();
}

TEST(CmdParse, FlagsEachSetTheirField) {
  tolvadContextReset();
  char a0[] = "tolvad", a1[] = "-dfDR", a2[] = "-r", a3[] = "/x";
  char *argv[] = {a0, a1, a2, a3, nullptr};
  ASSERT_EQ(tolvaCmdParse(4, argv), 0);
  const TolvadContext &c = tolvadCtx();
  EXPECT_EQ(c.optDebug, 1);
  EXPECT_EQ(c.optSyncOnClose, 1);
  EXPECT_EQ(c.optBackground, 1);
  EXPECT_EQ(c.optScriptRemove, 1);
  EXPECT_EQ(c.optUdisk, 0);
  tolvadContextReset();
}

}  // namespace
