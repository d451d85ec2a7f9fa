// End-to-end harness: tolvad with a served root, private script and key-file
// directories, and velmosim running a script against it. tolvad's ps is the
// host's per-link one (build/bin/link-ps), so the single-instance check sees
// only the processes on the test's own link, as on a device of its own.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit.h"

namespace tolvadtest {

struct RunResult {
  int simStatus = -1;
  std::string simOut, simErr;
  int status = -1;  // tolvad's exit status
  std::string out, err;
};

class TolvadTest : public ::testing::Test {
 protected:
  TolvadTest();
  ~TolvadTest() override;

  // Runs velmosim with script (which should start with "wait tolva") and
  // tolvad with args; when the script ends tolvad loses its link and exits.
  RunResult runScript(const std::string &script, const std::vector<std::string> &args,
                      const std::vector<std::string> &simArgs = {});
  // Starts tolvad against a velmosim already running.
  std::unique_ptr<testkit::Process> startTolvad(const std::vector<std::string> &args);
  // tolvad against a velmosim that serves without a script, for start-up
  // checks; ends it with SIGINT once it serves.
  RunResult runStartup(const std::vector<std::string> &args, const std::vector<std::string> &simArgs = {});

  // A short device path (at most 19 characters) linked to target; removed
  // with the fixture.
  std::string shortLink(const std::string &target);
  std::string scriptLog() const { return testkit::readFile(udisk_ + "/scripts.log"); }

  testkit::TempDir dir_;
  std::string root_;      // the served root, mode 700
  std::string udisk_;     // $TOLVAD_UDISK_DIR
  std::string scripts_;   // $TOLVAD_SCRIPT_DIR
  std::string binary_;    // the tolvad started
  testkit::Env env_;      // tolvad's environment (without the socket)
  std::unique_ptr<testkit::Velmosim> sim_;

 private:
  std::vector<std::string> links_;
};

// Words of one "reply:" line of velmosim's output, in order.
std::vector<std::vector<long long>> replies(const std::string &simOut);

}  // namespace tolvadtest
