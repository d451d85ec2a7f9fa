// Shared by the link tools' end-to-end tests: what velmosim printed for each
// send it received, and what a tool printed, taken apart.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testkit.h"

namespace tooltest {

// One line velmosim printed for a send to a service.
struct Received {
  std::string kind;
  uint32_t cls = 0;
  std::vector<uint32_t> words;  // all 28
  uint32_t blockAddr = 0;
  uint32_t blockSize = 0;
  std::string content;  // what follows '=' after the block, e.g. "all 0x02"
};

inline std::vector<Received> received(const std::string &out, const std::string &service) {
  const std::regex line("velmo: " + service +
                        R"( (\w+) class=(\d+) w=([0-9a-fx,]*)(?: @0x([0-9a-f]+)\[(\d+)\]=([^\n]*))?)");
  std::vector<Received> all;
  std::istringstream in(out);
  std::string text;
  while (std::getline(in, text)) {
    std::smatch m;
    if (!std::regex_match(text, m, line)) continue;
    Received r;
    r.kind = m[1];
    r.cls = static_cast<uint32_t>(std::stoul(m[2]));
    std::istringstream ws(m[3].str());
    std::string w;
    while (std::getline(ws, w, ',')) r.words.push_back(static_cast<uint32_t>(std::stoul(w, nullptr, 0)));
    r.words.resize(28, 0);  // the words after the last non-zero one are 0
    if (m[4].matched) {
      r.blockAddr = static_cast<uint32_t>(std::stoul(m[4], nullptr, 16));
      r.blockSize = static_cast<uint32_t>(std::stoul(m[5]));
      r.content = m[6];
    }
    all.push_back(r);
  }
  return all;
}

// What a tool printed after its first headLines lines, split into its parts.
struct Report {
  std::vector<std::string> head;
  std::vector<uint32_t> latencies;
  std::vector<std::string> errors;
  bool done = false;
  uint32_t min = 0, max = 0, aver = 0;
};

inline Report parseReport(const std::string &out, int headLines) {
  Report r;
  std::istringstream in(out);
  std::string line;
  for (int i = 0; i < headLines && std::getline(in, line); ++i) r.head.push_back(line);
  static const std::regex number(R"(\d+)");
  static const std::regex summary(R"(min:(\d+) max:(\d+) aver:(\d+))");
  while (std::getline(in, line)) {
    std::smatch m;
    if (line == "test done") {
      r.done = true;
    } else if (r.done && std::regex_match(line, m, summary)) {
      r.min = static_cast<uint32_t>(std::stoul(m[1]));
      r.max = static_cast<uint32_t>(std::stoul(m[2]));
      r.aver = static_cast<uint32_t>(std::stoul(m[3]));
    } else if (std::regex_match(line, number)) {
      r.latencies.push_back(static_cast<uint32_t>(std::stoul(line)));
    } else {
      r.errors.push_back(line);
    }
  }
  return r;
}

// The summary must be the minimum, maximum and integer average of the
// latencies the tool printed.
inline void expectSummaryOf(const Report &r) {
  ASSERT_TRUE(r.done);
  uint32_t min = 0, max = 0, sum = 0;
  for (size_t i = 0; i < r.latencies.size(); ++i) {
    uint32_t l = r.latencies[i];
    if (i == 0 || l < min) min = l;
    if (l > max) max = l;
    sum += l;
  }
  EXPECT_EQ(r.min, min);
  EXPECT_EQ(r.max, max);
  EXPECT_EQ(r.aver, r.latencies.empty() ? 0u : sum / static_cast<uint32_t>(r.latencies.size()));
}

// A tool's end-to-end test: a directory of its own for velmosim, the tool run
// from build/bin against it, what the tool printed after its first headLines
// lines taken apart, what velmosim received on the tool's service.
class ToolTest : public ::testing::Test {
 protected:
  ToolTest(std::string tool, std::string service, int headLines)
      : tool_(std::move(tool)), service_(std::move(service)), headLines_(headLines) {}

  testkit::RunResult runTool(testkit::Velmosim &sim, const std::vector<std::string> &args) const {
    std::vector<std::string> argv = {testkit::bin(tool_)};
    argv.insert(argv.end(), args.begin(), args.end());
    testkit::Process::Options opts;
    opts.env = sim.env();
    return testkit::run(argv, opts);
  }

  Report parseReport(const std::string &out) const { return tooltest::parseReport(out, headLines_); }

  // Waits (10 s at most) until velmosim has printed at least n receives.
  std::vector<Received> awaitReceived(testkit::Velmosim &sim, size_t n) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      auto all = received(sim.process().out(), service_);
      if (all.size() >= n || std::chrono::steady_clock::now() > deadline) return all;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  testkit::TempDir dir;

 private:
  std::string tool_, service_;
  int headLines_;
};

constexpr uint32_t kYuyv = 'Y' | 'U' << 8 | 'Y' << 16 | static_cast<uint32_t>('V') << 24;

}  // namespace tooltest
