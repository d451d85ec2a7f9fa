// The ubus client's output and exit statuses, as transcripts run against a
// real daemon and test objects (cli/testdata/*.t).
//
// A transcript is text; lines indented by two spaces are the session:
//   "  $ command" runs a shell command ("  > more" continues it), with
//   standard error joined to standard output, in a fresh directory, with
//   build/bin and cli/testdata first on PATH and VELMO_UBUS_SOCKET naming
//   the daemon's socket;
//   the indented lines after it are its expected output; a line ending in
//   " (re)" is a regular expression for the whole line; "[N]" is a non-zero
//   exit status; output without a final newline ends in " (no-eol)".
// Other lines are comments, except "objects: a b ..." which names the test
// objects (ubusd/test_server.h) the bus serves for that transcript.
#include <dirent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_server.h"
#include "testkit.h"
#include "ubusd.h"

namespace {

const std::string kTestData = testkit::sourceDir() + "/platform/ubus/cli/testdata";

std::vector<std::string> transcripts() {
  std::vector<std::string> names;
  if (DIR *dir = opendir(kTestData.c_str())) {
    while (dirent *e = readdir(dir)) {
      std::string name = e->d_name;
      if (name.size() > 2 && name.compare(name.size() - 2, 2, ".t") == 0) names.push_back(name.substr(0, name.size() - 2));
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> splitLines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool startsWith(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

struct Command {
  std::string text;
  size_t outputBegin = 0;  // line index of its first expected output line
  size_t outputEnd = 0;    // one past its last
};

// The output lines a command produced, with its status, as a transcript
// shows them.
std::vector<std::string> shown(const testkit::RunResult &r) {
  std::vector<std::string> lines = splitLines(r.out);
  if (!r.out.empty() && r.out.back() != '\n') lines.back() += " (no-eol)";
  if (r.status != 0) lines.push_back("[" + std::to_string(r.status) + "]");
  return lines;
}

// expected with its output lines replaced by what ran; a regular expression
// line stays as written where the line it stands for matches it.
std::string replay(const std::vector<std::string> &file, const std::vector<Command> &commands,
                   const std::vector<std::vector<std::string>> &outputs) {
  std::string text;
  size_t line = 0;
  for (size_t c = 0; c < commands.size(); c++) {
    for (; line < commands[c].outputBegin; line++) text += file[line] + "\n";
    const std::vector<std::string> &got = outputs[c];
    for (size_t i = 0; i < got.size(); i++) {
      size_t at = commands[c].outputBegin + i;
      if (at < commands[c].outputEnd) {
        const std::string &want = file[at].substr(2);
        const std::string re = " (re)";
        if (want.size() > re.size() && want.compare(want.size() - re.size(), re.size(), re) == 0 &&
            std::regex_match(got[i], std::regex(want.substr(0, want.size() - re.size())))) {
          text += file[at] + "\n";
          continue;
        }
      }
      text += "  " + got[i] + "\n";
    }
    line = commands[c].outputEnd;
  }
  for (; line < file.size(); line++) text += file[line] + "\n";
  return text;
}

class Transcript : public ::testing::TestWithParam<std::string> {};

TEST_P(Transcript, MatchesWhatTheClientPrints) {
  std::string path = kTestData + "/" + GetParam() + ".t";
  std::string expected = testkit::readFile(path);
  std::vector<std::string> file = splitLines(expected);

  std::vector<std::string> objects;
  std::vector<Command> commands;
  for (size_t i = 0; i < file.size(); i++) {
    const std::string &l = file[i];
    if (startsWith(l, "objects:")) {
      std::istringstream names(l.substr(8));
      for (std::string name; names >> name;) objects.push_back(name);
    } else if (startsWith(l, "  $ ")) {
      commands.push_back({l.substr(4), i + 1, i + 1});
    } else if (startsWith(l, "  > ") && !commands.empty() && commands.back().outputBegin == i) {
      commands.back().text += "\n" + l.substr(4);
      commands.back().outputBegin = commands.back().outputEnd = i + 1;
    } else if (startsWith(l, "  ") && !commands.empty() && commands.back().outputEnd == i) {
      commands.back().outputEnd = i + 1;
    }
  }
  ASSERT_FALSE(commands.empty()) << path << " runs nothing";

  testkit::TempDir dir;
  testkit::Ubusd bus(dir);
  ASSERT_TRUE(bus.ready());
  std::unique_ptr<ubus_test::Server> server;
  if (!objects.empty()) {
    server = std::make_unique<ubus_test::Server>(bus.socket(), objects);
    ASSERT_TRUE(server->ready());
  }
  testkit::Process::Options opts;
  opts.cwd = dir.path();
  opts.stdinFile = "/dev/null";
  opts.env = bus.env();
  const char *path_env = getenv("PATH");
  opts.env["PATH"] = testkit::binDir() + ":" + kTestData + ":" + (path_env ? path_env : "/usr/bin:/bin");
  std::vector<std::vector<std::string>> outputs;
  for (const Command &c : commands) {
    testkit::RunResult r = testkit::run({"/bin/sh", "-c", "exec 2>&1\n" + c.text}, opts);
    outputs.push_back(shown(r));
  }
  EXPECT_EQ(replay(file, commands, outputs), expected) << "in " << path;
}

INSTANTIATE_TEST_SUITE_P(Ubus, Transcript, ::testing::ValuesIn(transcripts()),
                         [](const ::testing::TestParamInfo<std::string> &info) { return info.param; });

}  // namespace
