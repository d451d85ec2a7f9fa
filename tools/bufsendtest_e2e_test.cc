// bufsendtest run as a program against velmosim: what VelmoOs receives, what
// the tool prints, and its exit statuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit.h"
#include "tool_e2e.h"

namespace {

using testkit::Velmosim;

using tooltest::kYuyv;
using tooltest::Received;
using tooltest::Report;

// Every iteration is timed and counted, failed sends too.
void expectSummaryMatches(const Report &r, size_t count) {
  // A failed ASSERT leaves only this helper, not the calling test; it keeps the summary from being
  // compared with an incomplete list.
  ASSERT_EQ(r.latencies.size(), count);
  tooltest::expectSummaryOf(r);
}

class BufSendTest : public tooltest::ToolTest {
 protected:
  BufSendTest() : ToolTest("bufsendtest", "demo2", 2) {}
};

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
  // The words that carry a value; the last one must equal the address at which the simulator found
  // the block.
  std::vector<uint32_t> head(got[0].words.begin(), got[0].words.begin() + 5);
  EXPECT_EQ(head, (std::vector<uint32_t>{1280, 720, kYuyv, 33333, got[0].blockAddr}));
  // The tool value-initializes its argument block, so the unused words arrive as zeros.
  for (size_t i = 5; i < got[0].words.size(); ++i) EXPECT_EQ(got[0].words[i], 0u) << "word " << i;
  EXPECT_GE(got[0].blockAddr, 0x40000000u);
  // 1280 x 720 pixels at 2 bytes each.
  EXPECT_EQ(got[0].blockSize, 1843200u);
  EXPECT_EQ(got[0].content, "all 0x02");
}

TEST_F(BufSendTest, EveryMessageCarriesTheSameUnchangedBlock) {
  Velmosim sim(dir);
  // The second argument must have no effect on the count.
  auto r = runTool(sim, {"3", "ignored"});
  EXPECT_EQ(r.status, 0);
  Report rep = parseReport(r.out);
  EXPECT_EQ(rep.head, (std::vector<std::string>{"count:3", "test start. count:3"}));
  expectSummaryMatches(rep, 3);
  auto got = awaitReceived(sim, 3);
  ASSERT_EQ(got.size(), 3u);
  for (const Received &m : got) {
    // The same address in every message shows that the block was not taken anew between
    // iterations.
    EXPECT_EQ(m.words[4], got[0].words[4]);
    EXPECT_EQ(m.blockSize, 1843200u);
    EXPECT_EQ(m.content, "all 0x02");
  }
}

TEST_F(BufSendTest, AnswersAreNotJudged) {
  // The service answers with nonzero words, but the tool looks only at the result of the send, so
  // no error line may appear.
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
  // One line per failed send, while the status above stays 0: the run function returns nothing, so
  // failures cannot reach the exit status.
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
  // The 40 ms delay is 40000 ticks. Testing the minimum covers both iterations.
  EXPECT_GE(rep.min, 40000u);  // microsecond ticks
}

TEST_F(BufSendTest, CountZeroPrintsTheCountAndSendsNothing) {
  Velmosim sim(dir);
  auto r = runTool(sim, {"0"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "count:0\n");
  // A second run with one message makes the silence of the first one testable: had the zero count
  // sent anything, more than one message would be waiting.
  ASSERT_EQ(runTool(sim, {"1"}).status, 0);
  EXPECT_EQ(awaitReceived(sim, 1).size(), 1u);
}

TEST_F(BufSendTest, MissingServiceEndsWithStatus255AfterTheCount) {
  Velmosim sim(dir, {"--without", "demo2"});
  auto r = runTool(sim, {"2"});
  // The program returns -1, and an exit status keeps only the low 8 bits, which gives 255.
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "count:2\n");
}

TEST_F(BufSendTest, NoSharedMemoryStopsBeforeTheStartLine) {
  // A window of 1 MiB (1048576 bytes) cannot hold the frame of 1843200 bytes, so the allocation
  // fails after the count was printed. That too ends with status 0.
  Velmosim sim(dir, {"--window-size", "1M"});
  auto r = runTool(sim, {"2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "count:2\nno mem\n");
}

}  // namespace
