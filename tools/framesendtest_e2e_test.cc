// framesendtest run as a program against velmosim: what VelmoOs receives, what
// the tool prints, and its exit statuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testkit.h"
#include "tool_e2e.h"

namespace {

using testkit::TempDir;
using testkit::Velmosim;

using tooltest::kYuyv;
using tooltest::Received;
using tooltest::Report;

// Failed and refused iterations are left out: the average is over those measured.
using tooltest::expectSummaryOf;

class FrameSendTest : public tooltest::ToolTest {
 protected:
  FrameSendTest() : ToolTest("framesendtest", "frame_send", 1) {}
};

// With no arguments the defaults of FrameSendOptions apply: one message of class 255.
TEST_F(FrameSendTest, DefaultsSendOneMessageWithTheFrameDescriptor) {
  Velmosim sim(dir);
  auto r = runTool(sim, {});
  EXPECT_EQ(r.status, 0);
  Report rep = parseReport(r.out);
  EXPECT_EQ(rep.head.at(0), "test start. count:1 mode:0 prio:255");
  EXPECT_EQ(rep.latencies.size(), 1u);
  EXPECT_TRUE(rep.errors.empty()) << r.out;
  expectSummaryOf(rep);

  auto got = awaitReceived(sim, 1);
  // ASSERT, because got[0] is read next and must exist.
  ASSERT_EQ(got.size(), 1u);
  const Received &m = got[0];
  EXPECT_EQ(m.kind, "msg");
  EXPECT_EQ(m.cls, 255u);
  std::vector<uint32_t> head(m.words.begin(), m.words.begin() + 7);
  // Word 5 is compared with the block address the simulator reports, which ties the descriptor to
  // the block handed out. Word 4 is 0 for the first iteration.
  EXPECT_EQ(head, (std::vector<uint32_t>{1280, 720, kYuyv, 33333, 0, m.blockAddr, 102400}));
  // Holds because ampIPCStream value-initialises the whole argument block before setting the first
  // seven words.
  for (size_t i = 7; i < m.words.size(); ++i) EXPECT_EQ(m.words[i], 0u) << "word " << i;
  EXPECT_GE(m.blockAddr, 0x40000000u);
  EXPECT_EQ(m.blockSize, 102400u);
  EXPECT_EQ(m.content, "all 0x00");
}

// Priority 7 is given in all three modes, but only ipcMsgSend is passed it, so events and
// notifications are expected with class 0.
TEST_F(FrameSendTest, EachModeNumbersFramesAndFillsBlocksWithTheIndex) {
  struct {
    const char *mode;
    const char *kind;
    uint32_t cls;
  } modes[] = {{"0", "msg", 7}, {"1", "evt", 0}, {"2", "notify", 0}};
  for (const auto &mode : modes) {
    SCOPED_TRACE(mode.kind);
    // A fresh directory and simulator for each mode, so that the three receipts counted below
    // belong to this mode alone.
    TempDir d;
    Velmosim sim(d);
    auto r = runTool(sim, {"3", mode.mode, "7"});
    EXPECT_EQ(r.status, 0);
    Report rep = parseReport(r.out);
    EXPECT_EQ(rep.head.at(0), std::string("test start. count:3 mode:") + mode.mode + " prio:7");
    EXPECT_EQ(rep.latencies.size(), 3u);
    EXPECT_TRUE(rep.errors.empty()) << r.out;
    expectSummaryOf(rep);

    auto got = awaitReceived(sim, 3);
    ASSERT_EQ(got.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(got[i].kind, mode.kind);
      EXPECT_EQ(got[i].cls, mode.cls);
      EXPECT_EQ(got[i].words[4], i);
      EXPECT_EQ(got[i].words[5], got[i].blockAddr);
      char fill[16];
      // Both the fill byte and word 4 come from the loop index, so frame 2 must read "all 0x02".
      std::snprintf(fill, sizeof fill, "all 0x%02x", i);
      EXPECT_EQ(got[i].content, fill);
    }
  }
}

// 257 frames have the indices 0 to 256. The last one is filled with 256 & 0xff = 0, while its
// frame number stays 256.
TEST_F(FrameSendTest, FillByteWrapsAfter256Frames) {
  Velmosim sim(dir);
  auto r = runTool(sim, {"257", "2"});
  EXPECT_EQ(r.status, 0);
  auto got = awaitReceived(sim, 257);
  ASSERT_EQ(got.size(), 257u);
  EXPECT_EQ(got[255].content, "all 0xff");
  EXPECT_EQ(got[256].words[4], 256u);
  EXPECT_EQ(got[256].content, "all 0x00");
}

// Two blocks would need 204800 bytes, more than the window has, so the second iteration succeeds
// only if the first block has gone back.
TEST_F(FrameSendTest, EveryBlockIsFreedAfterItsIteration) {
  // Room for one block only: a block kept past its iteration starves the next.
  Velmosim sim(dir, {"--window-size", "150K"});
  auto r = runTool(sim, {"4", "2"});
  EXPECT_EQ(r.status, 0);
  // The text has to be searched because a run that stops at "no mem" still exits with 0.
  EXPECT_EQ(r.out.find("no mem"), std::string::npos) << r.out;
  EXPECT_EQ(parseReport(r.out).latencies.size(), 4u);
}

// The send itself succeeds and answer word 0 brings the 5, so only ampIPCStream prints a line.
// Notifications are not listed: their status is set to 0 without an answer.
TEST_F(FrameSendTest, NonZeroAnswerIsReportedAndLeftOut) {
  Velmosim sim(dir, {"--answer", "frame_send=5"});
  for (const char *mode : {"0", "1"}) {
    SCOPED_TRACE(mode);
    auto r = runTool(sim, {"2", mode});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("test start. count:2 mode:") + mode +
                         " prio:255\n"
                         "[ERROR]ampIPCStream 102 fail:5\n"
                         "[ERROR]ampIPCStream 102 fail:5\n"
                         "test done\nmin:0 max:0 aver:0\n");
  }
}

// Each refused send prints two lines, first l2vFrameSendApi with the number of its mode, then
// ampIPCStream with the same result. With nothing measured, the summary shows the zeros
// LatencyStats starts with.
TEST_F(FrameSendTest, RefusedSendsAreReportedAndLeftOut) {
  Velmosim sim(dir, {"--fail", "frame_send"});
  struct {
    const char *mode;
    int line;
  } modes[] = {{"0", 31}, {"1", 40}, {"2", 48}};
  for (const auto &m : modes) {
    SCOPED_TRACE(m.mode);
    auto r = runTool(sim, {"2", m.mode});
    EXPECT_EQ(r.status, 0);
    std::string fail = "[error]l2vFrameSendApi " + std::to_string(m.line) + ":-1\n[error]ampIPCStream 98 fail:-1\n";
    EXPECT_EQ(r.out, std::string("test start. count:2 mode:") + m.mode + " prio:255\n" + fail + fail +
                         "test done\nmin:0 max:0 aver:0\n");
  }
}

// A message waits for its answer between the two timer readings, so a delay of 40 ms must show as
// at least 40000 ticks in even the smallest latency.
TEST_F(FrameSendTest, LatencyCoversTheWaitForTheAnswer) {
  Velmosim sim(dir, {"--delay", "frame_send=40"});
  auto r = runTool(sim, {"2", "0"});
  EXPECT_EQ(r.status, 0);
  Report rep = parseReport(r.out);
  ASSERT_EQ(rep.latencies.size(), 2u) << r.out;
  expectSummaryOf(rep);
  EXPECT_GE(rep.min, 40000u);  // microsecond ticks
}

// Mode 3 passes the check in framesendtestMain, so the start line and summary appear. The default
// branch of l2vFrameSendApi returns before its own print, which leaves one error line for each
// iteration.
TEST_F(FrameSendTest, ModeThreeHasNoSendAndCountsNothing) {
  Velmosim sim(dir);
  auto r = runTool(sim, {"2", "3", "9"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "test start. count:2 mode:3 prio:9\n"
            "[error]ampIPCStream 98 fail:-5\n"
            "[error]ampIPCStream 98 fail:-5\n"
            "test done\nmin:0 max:0 aver:0\n");
  // A later notify is the first thing VelmoOs sees.
  ASSERT_EQ(runTool(sim, {"1", "2"}).status, 0);
  auto got = awaitReceived(sim, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, "notify");
}

// The start line is printed only in ampIPCStream, so empty output shows that the loop was not
// entered. "-1" is read as 0xffffffff and is above the last mode, as 4 is.
TEST_F(FrameSendTest, NothingRunsForCountZeroOrABadMode) {
  Velmosim sim(dir);
  for (std::vector<std::string> args : {std::vector<std::string>{"0"}, {"0", "1"}, {"2", "4"}, {"2", "-1"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = runTool(sim, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
  }
  ASSERT_EQ(runTool(sim, {"1", "2"}).status, 0);
  // The notification just sent is the single receipt expected; the four runs before it must have
  // added none.
  auto got = awaitReceived(sim, 1);
  EXPECT_EQ(got.size(), 1u);
}

// framesendtestMain returns -1 and the exit status keeps its low eight bits, 255. The lookup comes
// before the start line, hence no output.
TEST_F(FrameSendTest, MissingServiceEndsWithStatus255Silently) {
  Velmosim sim(dir, {"--without", "frame_send"});
  auto r = runTool(sim, {"3"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
}

// Without a VelmoOs the tool's own output is as for a missing service; the
// link says why, once, on the standard error.
TEST_F(FrameSendTest, WithoutVelmoOsTheLinkSaysWhy) {
  // Started directly with a socket path at which no simulator was started.
  testkit::Process::Options o;
  o.env = {{"VELMO_LINK_SOCKET", dir / "absent.sock"}};
  auto r = testkit::run({testkit::bin("framesendtest"), "3"}, o);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(r.err.rfind("libipc_core: no simulated VelmoOs answers at " + (dir / "absent.sock"), 0), 0u) << r.err;
  // The first newline is also the last character: exactly one line was written.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

// A window of 64K cannot hold one block of 102400 bytes, so the first take fails. The early return
// skips the summary but leaves the exit status at 0.
TEST_F(FrameSendTest, NoSharedMemoryStopsWithoutSummary) {
  Velmosim sim(dir, {"--window-size", "64K"});
  auto r = runTool(sim, {"3", "0"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "test start. count:3 mode:0 prio:255\nno mem\n");
}

}  // namespace
