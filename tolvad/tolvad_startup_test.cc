/*
 * Tests two parts of start-up without starting the daemon: the option scan and the search for
 * another running instance. Scan cases build a writable argv and compare the return value and the
 * fields left in the context. Instance cases feed a made-up process listing to tolvadFindInstance
 * as a stream and compare the pid it returns. The context is shared by the whole process, so the
 * scan tests reset it before each parse and once more at their end.
 */
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tolvad.h"

namespace {

// Capacity and root are compared for failing rows too, because the scan stores values before it
// fails: "-n 4" without a root returns -1 but leaves 4.
struct ParseCase {
  std::vector<std::string> args;
  int result;
  int32_t capacity;
  const char *root;  // rootText after the scan
};

TEST(CmdParse, OptionsCountsAndDefaults) {
  // 32 characters, the longest root accepted. The row with one more r must fail and leave rootText
  // empty.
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
    // getopt wants pointers to writable strings. They point into words, which must not grow once
    // they are taken.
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
    // A refused option returns from inside the scan, before these fields are set, so they are
    // checked only after success.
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
  // Four flags in one word, as getopt allows; the u flag is left out, so optUdisk must stay 0 and
  // a root is needed.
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

// One process listing (a ps header and lines) and which process of it the
// single-instance check takes for another instance of "tolvad" run by root
// (this process being pid 100).
struct ListingCase {
  // Printed when the row fails, to tell which listing it was.
  const char *what;
  std::string listing;
  // The pid the search must return.
  long other;  // 0: none
  const char *name = "tolvad";
  const char *user = "root";
};

// Here the command is the fifth column and the user the second; the host row below has its own
// header, with CMD fourth and no user column, and its process still counts.
const char kBusyBoxHeader[] = "  PID USER       VSZ STAT COMMAND\n";

TEST(SingleInstance, CountsOnlyThisProgramOfThisUser) {
  const std::string bb = kBusyBoxHeader;
  // Pid 100 stands for the caller, so the first row must pass over it and give 200. Where a name
  // stands in braces it decides: {tolvad} worker counts although its command line names something
  // else. A program name is compared by its first 15 characters there, so tvd_0123456789a matches
  // the longer name.
  const ListingCase cases[] = {
      {"another instance", bb + "  100 root      1220 S    /usr/sbin/tolvad -u\n  200 root      1220 S    /usr/sbin/tolvad -u\n",
       200},
      {"this process alone", bb + "  100 root      1220 S    /usr/sbin/tolvad -u\n", 0},
      {"the name in an argument", bb + "  201 root      1024 S    vi /etc/tolvad.conf\n", 0},
      {"another user's editor", bb + "  202 alice     1024 S    vi tolvad.conf\n", 0},
      {"another user's program of that name", bb + "  203 alice      812 S    /home/alice/tolvad\n", 0},
      {"a search for it", bb + "  204 root       800 S    grep tolvad\n", 0},
      {"its init script", bb + "  205 root       900 S    /bin/sh /etc/rc.common /etc/init.d/tolvad start\n", 0},
      {"a longer name", bb + "  206 root       812 S    /usr/sbin/tolvadx\n  207 root    812 S    xtolvad\n", 0},
      {"no command line", bb + "  208 root         0 Z    [tolvad]\n", 0},
      {"a command line that names another program",
       bb + "  209 root      1220 S    {tolvad} worker\n  210 root     812 S    {vi} tolvad\n", 209},
      {"a user without a name", bb + "  211 0         1220 S    tolvad -r /x\n", 211},
      {"a login shell's dash", bb + "  212 root      1220 S    -tolvad\n", 212},
      {"a user name cut to 8", bb + "  213 firmware  1220 S    tolvad\n", 213, "tolvad", "firmwareteam"},
      {"a program name past the kernel's 15 characters",
       bb + "  214 root  1 S    {tvd_0123456789a} x\n  215 root  1 S    /b/tvd_0123456789abQQ\n", 214,
       "tvd_0123456789abcdef"},
      {"the host's plain ps", "    PID TTY          TIME CMD\n    300 ?        00:00:01 tolvad\n", 300},
      {"a listing without a command column", "  PID USER\n  301 root\n", 0},
      {"lines that are no process", bb + "garbage line\n  x12 root 1 S tolvad\n\n", 0},
  };
  for (const ListingCase &k : cases) {
    // fmemopen reads straight from this buffer, so the copy has to live until fclose.
    std::string text = k.listing;
    FILE *f = fmemopen(&text[0], text.size(), "r");
    ASSERT_NE(f, nullptr);
    // The "0" is the user's number as text, for listings that show a number in the user column, as
    // in the row with pid 211.
    TolvadInstanceKey key{k.name, k.user, "0", 100};
    EXPECT_EQ(tolvadFindInstance(f, key), k.other) << k.what;
    std::fclose(f);
  }
}

}  // namespace
