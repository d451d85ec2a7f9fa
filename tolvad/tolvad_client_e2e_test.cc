// velmosim's file-client commands against the real daemon: the conversations
// the demo and a person at the keyboard use.
#include <gtest/gtest.h>

#include <string>

#include "tolvad_e2e_fixture.h"

namespace tolvadtest {
namespace {

// Runs the client commands under a separate fixture name; setup and helpers come from TolvadTest.
class FileClientTest : public TolvadTest {};

TEST_F(FileClientTest, WholeFilesGoBothWaysAndTheTreeChanges) {
  std::string big(3 * 1024 * 1024 + 17, '\0');  // more than one 1 MiB block
  // i * 7 alone repeats every 256 bytes; i / 4096 shifts it by one per 4 KiB, so data landing on a
  // neighbouring page shows up in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  testkit::writeFile(dir_ / "big.bin", big);
  std::string back = dir_ / "back.bin";
  // The order matters: the cd back to the root and the rm come before rmdir, which needs an empty
  // directory, and the last ls then proves the tree is empty again.
  RunResult r = runScript("wait tolva\n"
                          "put \"" + dir_ / "big.bin" + "\" \"\\\\big.bin\"\n"
                          "mkdir \"\\\\sub\"\n"
                          "mv \"\\\\big.bin\" \"\\\\sub\\\\moved.bin\"\n"
                          "ls \"\\\\sub\"\n"
                          "get \"\\\\sub\\\\moved.bin\" \"" + back + "\"\n"
                          "stat \"\\\\sub\\\\moved.bin\"\n"
                          "cd \"\\\\sub\"\n"
                          "pwd\n"
                          "cd \"\\\\\"\n"
                          "rm \"\\\\sub\\\\moved.bin\"\n"
                          "rmdir \"\\\\sub\"\n"
                          "ls \"\\\\\"\n",
                          {"-r", root_});
  EXPECT_EQ(r.simStatus, 0) << r.simErr << r.simOut;
  EXPECT_EQ(testkit::readFile(back), big);
  // 3145745 is 3 * 1048576 + 17. The ls text spans two output lines, so it also checks that the
  // summary follows the entry.
  for (const char *line : {"mkdir \\sub: ok\n", "mv \\big.bin -> \\sub\\moved.bin: ok\n",
                           " moved.bin\nls \\sub: 1 entries\n", "get \\sub\\moved.bin: 3145745 bytes -> ",
                           "stat \\sub\\moved.bin: frw size=3145745 ", "pwd: \\sub\n", "ls \\: 0 entries\n"})
    EXPECT_NE(r.simOut.find(line), std::string::npos) << line << "\n" << r.simOut;
}

TEST_F(FileClientTest, AFailedRequestFailsTheLineWithItsError) {
  RunResult r = runScript("wait tolva\nget \"\\\\missing.txt\" \"" + dir_ / "x" + "\"\nprint never\n", {"-r", root_});
  EXPECT_EQ(r.simStatus, 1);
  EXPECT_NE(r.simErr.find(":2: open \\missing.txt: status -1, error 2 (No such file or directory)"), std::string::npos)
      << r.simErr;
  EXPECT_EQ(r.simOut.find("never"), std::string::npos);
}

}  // namespace
}  // namespace tolvadtest
