/*
 * Runs the shell helpers against a real shell and real files. A quoted word goes through printf
 * and back, commands are judged by the output line and status the runner hands back, and key
 * lookups read files written to a temporary directory. No state passes from one test to the next;
 * the signal test puts the old SIGALRM handler back.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "testkit.h"
#include "tolvad.h"

namespace {

TEST(ShellQuote, TheShellSeesOneUninterpretedWord) {
  testkit::TempDir dir;
  const std::string nasty = "a b'c;$(touch " + (dir / "pwned") + ")`x`\\\"*";
  char cmd[512] = "printf '%s|' ";
  ASSERT_TRUE(tolvadShellQuote(cmd, sizeof cmd, nasty.c_str()));
  char out[256];
  EXPECT_EQ(tolvadShellCmd(cmd, out, sizeof out), 0);
  EXPECT_EQ(std::string(out), nasty + "|");
  struct stat st;
  EXPECT_NE(stat((dir / "pwned").c_str(), &st), 0);

  // Quoting abcdef takes 8 bytes; with the 2 already used and the final NUL that is 11, more than
  // 8. The size is checked before writing, so the prefix must survive.
  char small[8] = "x ";
  EXPECT_FALSE(tolvadShellQuote(small, sizeof small, "abcdef"));
  EXPECT_STREQ(small, "x ");
}

TEST(ShellCmd, ExitStatusFirstLineAndBufferBound) {
  char out[104];
  EXPECT_EQ(tolvadShellCmd("printf 'one\\ntwo\\n'", out, sizeof out), 0);
  EXPECT_STREQ(out, "one\n");
  EXPECT_EQ(tolvadShellCmd("true", out, sizeof out), 0);
  EXPECT_STREQ(out, "");
  // With no newline to stop at, the runner keeps outSize - 2 characters, here 104 - 2 = 102, and
  // drains the other 98.
  std::string longCmd = "printf '" + std::string(200, 'z') + "'";
  EXPECT_EQ(tolvadShellCmd(longCmd.c_str(), out, sizeof out), 0);
  EXPECT_EQ(std::strlen(out), 102u);

  testing::internal::CaptureStderr();
  EXPECT_EQ(tolvadShellCmd("exit 2", nullptr, 0), 2);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[error][tolvadShellCmd]"), std::string::npos);
  // The runner reads an exit code as an errno value for its message, so code 2 shows the text of
  // ENOENT.
  EXPECT_NE(err.find("exit 2: No such file or directory"), std::string::npos) << err;
}

// The daemon's handlers don't restart calls: a signal while a script runs
// must cost neither its first line nor its exit status.
TEST(ShellCmd, SignalsWhileTheScriptRunsLoseNothing) {
  struct sigaction sa, old;
  // Zeroed flags leave SA_RESTART out, so each alarm can make a blocked read fail with EINTR. At
  // one alarm per 50 ms, several arrive before the script's first output at 0.3 s.
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
  itimerval every{{0, 50000}, {0, 50000}}, off{};
  setitimer(ITIMER_REAL, &every, nullptr);
  char out[104];
  testing::internal::CaptureStderr();
  int r = tolvadShellCmd("sleep 0.3; echo first; sleep 0.3; echo second; exit 3", out, sizeof out);
  testing::internal::GetCapturedStderr();
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_EQ(r, 3);
  EXPECT_STREQ(out, "first\n");
}

// Only the key's own length is compared, and the character after it is skipped whatever it is:
// diskname=x answers disk with ame=x and hides the real disk= line below it.
TEST(UdiskItem, FindsKeysAsPrefixesIgnoringCase) {
  testkit::TempDir dir;
  struct Case {
    const char *content;
    const char *key;
    int result;
    const char *value;
  } cases[] = {
      {"DISK=/dev/sda\n", "disk", 0, "/dev/sda"},
      {"disk /dev/sda\n", "disk", 0, "/dev/sda"},
      {"diskname=x\ndisk=/dev/sdb\n", "disk", 0, "ame=x"},
      {"disk\n", "disk", 0, ""},
      {"other=1\n", "disk", -1, ""},
      {"mountpoint=/media/sda1", "mountpoint", 0, "/media/sda1"},
  };
  for (const Case &k : cases) {
    testkit::writeFile(dir / "keys", k.content);
    // A lookup without a match leaves the buffer alone, so the row that expects -1 and an empty
    // value needs it zeroed.
    char value[128] = {0};
    EXPECT_EQ(udiskItem((dir / "keys").c_str(), k.key, value, sizeof value), k.result) << k.content;
    EXPECT_STREQ(value, k.value) << k.content;
  }
  char value[128];
  EXPECT_EQ(udiskItem((dir / "missing").c_str(), "disk", value, sizeof value), -1);

  // A value longer than the caller's field is cut, and the caller is told.
  testkit::writeFile(dir / "keys", "disk=/dev/disk/by-id/usb-very-long-name\n");
  // The value has 34 characters; 20 bytes hold 19 of them and the NUL.
  char dev[20];
  bool cut = false;
  EXPECT_EQ(udiskItem((dir / "keys").c_str(), "disk", dev, sizeof dev, &cut), 0);
  EXPECT_TRUE(cut);
  EXPECT_EQ(std::strlen(dev), 19u);
}

}  // namespace
