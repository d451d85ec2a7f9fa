// bufsendtest run as a program against velmosim: what VelmoOs receives, what
// the tool prints, and its exit statuses.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit.h"

namespace {

using testkit::Process;
using testkit::TempDir;
using testkit::Velmosim;

// One line velmosim printed for a message to "demo2".
struct Received {
  std::string kind;
  uint32_t cls = 0;
  std::vector<uint32_t> words;
  uint32_t blockAddr = 0;
  uint32_t blockSize = 0;
  std::string content;  // what follows '=' after the block, e.g. "all 0x02"
};

std::vector<Received> received(const std::string &out) {
  static const std::regex line(
      R"(velmo: demo2 (\w+) class=(\d+) w=([0-9a-fx,]*)(?: @0x([0-9a-f]+)\[(\d+)\]=([^\n]*))?)");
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

// Waits until velmosim has printed at least n receives.
std::vector<Received> awaitReceived(Velmosim &sim, size_t n) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto all = received(sim.process().out());
    if (all.size() >= n || std::chrono::steady_clock::now() > deadline) return all;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// What the tool printed after its count and start lines, split into parts.
struct Report {
  std::vector<std::string> head;  // the count line and the start line
  std::vector<uint32_t> latencies;
  std::vector<std::string> errors;
  bool done = false;
  uint32_t min = 0, max = 0, aver = 0;
};

Report parseReport(const std::string &out) {
  Report r;
  std::istringstream in(out);
  std::string line;
  for (int i = 0; i < 2 && std::getline(in, line); ++i) r.head.push_back(line);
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

// The summary must be the minimum, maximum and integer average of every
// latency the tool printed.
void expectSummaryMatches(const Report &r, size_t count) {
  ASSERT_TRUE(r.done);
  ASSERT_EQ(r.latencies.size(), count);
  uint32_t min = 0, max = 0, sum = 0;
  for (size_t i = 0; i < r.latencies.size(); ++i) {
    uint32_t l = r.latencies[i];
    if (i == 0 || l < min) min = l;
    if (l > max) max = l;
    sum += l;
  }
  EXPECT_EQ(r.min, min);
  EXPECT_EQ(r.max, max);
  EXPECT_EQ(r.aver, sum / static_cast<uint32_t>(count));
}

class BufSendTest : public ::testing::Test {
 protected:
  testkit::RunResult runTool(Velmosim &sim, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {testkit::bin("bufsendtest")};
    argv.insert(argv.end(), args.begin(), args.end());
    Process::Options opts;
    opts.env = sim.env();
    return testkit::run(argv, opts);
  }

  TempDir dir;
};

constexpr uint32_t kYuyv = 'Y' | 'U' << 8 | 'Y' << 16 | static_cast<uint32_t>('V') << 24;

TEST_F(BufSendTest, DefaultSendsOneMessageHandingOverTheFrame) {
  Velmosim sim(dir);
  auto r = runTool(sim, {});
  EXPECT_EQ(r.status, 0);
  Report rep = parseReport(r.out);
  EXPECT_EQ(rep.head, (std::vector<std::string>{"count:1", "test start. count:1"}));
  EXPECT_TRUE(rep.errors.empty()) << r.out;
  expectSummaryMatches(rep, 1);

  auto got = awaitReceived(sim, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, "msg");
  EXPECT_EQ(got[0].cls, 11u);
  std::vector<uint32_t> head(got[0].words.begin(), got[0].words.begin() + 5);
  EXPECT_EQ(head, (std::vector<uint32_t>{1280, 720, kYuyv, 33333, got[0].blockAddr}));
  for (size_t i = 5; i < got[0].words.size(); ++i) EXPECT_EQ(got[0].words[i], 0u) << "word " << i;
  EXPECT_GE(got[0].blockAddr, 0x40000000u);
  EXPECT_EQ(got[0].blockSize, 1843200u);
  EXPECT_EQ(got[0].content, "all 0x02");
}

TEST_F(BufSendTest, EveryMessageCarriesTheSameUnchangedBlock) {
  Velmosim sim(dir);
  auto r = runTool(sim, {"3", "ignored"});
  EXPECT_EQ(r.status, 0);
  Report rep = parseReport(r.out);
  EXPECT_EQ(rep.head, (std::vector<std::string>{"count:3", "test start. count:3"}));
  expectSummaryMatches(rep, 3);
  auto got = awaitReceived(sim, 3);
  ASSERT_EQ(got.size(), 3u);
  for (const Received &m : got) {
    EXPECT_EQ(m.words[4], got[0].words[4]);
    EXPECT_EQ(m.blockSize, 1843200u);
    EXPECT_EQ(m.content, "all 0x02");
  }
}

TEST_F(BufSendTest, AnswersAreNotJudged) {
  Velmosim sim(dir, {"--answer", "demo2=5,1"});
  auto r = runTool(sim, {"2"});
  EXPECT_EQ(r.status, 0);
  Report rep = parseReport(r.out);
  EXPECT_TRUE(rep.errors.empty()) << r.out;
  expectSummaryMatches(rep, 2);
}

TEST_F(BufSendTest, FailedSendsAreReportedAndStillCounted) {
  Velmosim sim(dir, {"--fail", "demo2"});
  auto r = runTool(sim, {"3"});
  EXPECT_EQ(r.status, 0);
  Report rep = parseReport(r.out);
  EXPECT_EQ(rep.errors, std::vector<std::string>(3, "[error]l2vDemo2Api 27:-1")) << r.out;
  expectSummaryMatches(rep, 3);
  // each error line comes right before the latency of its iteration
  EXPECT_NE(r.out.find("test start. count:3\n[error]l2vDemo2Api 27:-1\n"), std::string::npos) << r.out;
}

TEST_F(BufSendTest, LatencyCoversTheWaitForTheAnswer) {
  Velmosim sim(dir, {"--delay", "demo2=40"});
  auto r = runTool(sim, {"2"});
  EXPECT_EQ(r.status, 0);
  Report rep = parseReport(r.out);
  expectSummaryMatches(rep, 2);
  EXPECT_GE(rep.min, 40000u);  // microsecond ticks
}

TEST_F(BufSendTest, CountZeroPrintsTheCountAndSendsNothing) {
  Velmosim sim(dir);
  auto r = runTool(sim, {"0"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "count:0\n");
  ASSERT_EQ(runTool(sim, {"1"}).status, 0);
  EXPECT_EQ(awaitReceived(sim, 1).size(), 1u);
}

TEST_F(BufSendTest, MissingServiceEndsWithStatus255AfterTheCount) {
  Velmosim sim(dir, {"--without", "demo2"});
  auto r = runTool(sim, {"2"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "count:2\n");
}

TEST_F(BufSendTest, NoSharedMemoryStopsBeforeTheStartLine) {
  Velmosim sim(dir, {"--window-size", "1M"});
  auto r = runTool(sim, {"2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "count:2\nno mem\n");
}

}  // namespace
