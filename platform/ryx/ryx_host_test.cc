/*
 * Plays pipelines through the framework's C calls and checks what the fixture's recording sink
 * receives, what the calls answer and what the host counters say. Host controls are set before the
 * pipeline is created; a typical test then plays it, waits for enough frames and stops or destroys
 * it. The record is read without a lock only once a stop or destroy has returned; while frames may
 * still arrive, waitFrames() and indexes() take the lock.
 */
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "ryx_host.h"
#include "ryx_media.h"
#include "ryx_test_sink.h"
#include "ryxapi.h"
#include "testkit.h"

namespace ryx {
namespace {

// The average frame is 1000000 / 8 / 60 = 2083 bytes, so with gop 4 a P frame has 2083 * 4 / 7 =
// 1190 bytes and every fourth frame is an IDR of 4760.
const char *kVideo =
    "type=pipeline,serialize={shm-source:connect={pv:h264-0,w=320,h=240,br=1000000,fr=60,gop_type=ippp,gop=4,"
    "plenckeys=vfrc-ring}+test-sink:live=false}";

using RyxHost = SinkTest;

TEST_F(RyxHost, PlayDeliversEveryFrameInOrderAndStopWaits) {
  HostConfig c;
  c.fast = true;
  c.frames = 50;
  hostSetConfig(c);
  // The totals are compared as differences, so frames of earlier tests do not count.
  HostStats before = hostStats();
  uint32_t h = ryxCreateApp(kVideo);
  ASSERT_NE(h, 0u);
  ASSERT_NE(ryxStatusUp(h, "play"), 0);
  EXPECT_NE(ryxStatusUp(h, "play"), 0) << "playing twice is harmless";
  ASSERT_TRUE(waitFrames(50));
  ASSERT_NE(ryxStatusDown(h, "null"), 0);
  ryxDestroy(h);

  StreamDesc d;
  ASSERT_TRUE(parseDescription(kVideo, &d));
  ASSERT_EQ(seen.indexes.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(seen.indexes[i], i);
    EXPECT_EQ(seen.frames[i], synthFrame(d, i)) << i;
  }
  EXPECT_EQ(seen.opens, 1);
  EXPECT_EQ(seen.closes, 1);
  HostStats after = hostStats();
  EXPECT_EQ(after.delivered - before.delivered, 50);
  EXPECT_EQ(after.released - before.released, 50);
  EXPECT_EQ(after.pipelines, 0);
}

TEST_F(RyxHost, SkippedIndexesAreNotDelivered) {
  HostConfig c;
  c.fast = true;
  c.frames = 10;
  c.skip = {3, 4, 8};
  hostSetConfig(c);
  uint32_t h = ryxCreateApp(kVideo);
  ASSERT_NE(h, 0u);
  ASSERT_NE(ryxStatusUp(h, "play"), 0);
  // Ten indexes less the three skipped; waiting for more than 7 would run into the deadline.
  ASSERT_TRUE(waitFrames(7));
  ryxDestroy(h);
  EXPECT_EQ(seen.indexes, (std::vector<int32_t>{0, 1, 2, 5, 6, 7, 9}));
}

// A gate lets through only the frames its file counts, whatever the pace;
// a pipeline held at it still stops at once.
TEST_F(RyxHost, GateHoldsTheSourceBackAndStopStillEndsIt) {
  testkit::TempDir dir;
  const std::string gate = dir / "gate";
  // The count is written beside the gate and renamed over it, so a reader finds a whole number,
  // not a half-written file.
  const auto let = [&](int n) {
    testkit::writeFile(gate + ".new", std::to_string(n) + "\n");
    ASSERT_EQ(rename((gate + ".new").c_str(), gate.c_str()), 0);
  };
  HostConfig c;
  c.fast = true;
  c.frames = 10;
  c.gate = gate;
  hostSetConfig(c);
  uint32_t h = ryxCreateApp(kVideo);
  ASSERT_NE(h, 0u);
  ASSERT_NE(ryxStatusUp(h, "play"), 0);
  let(3);
  ASSERT_TRUE(waitFrames(3));
  let(5);
  ASSERT_TRUE(waitFrames(5));
  // Time for a sixth frame to slip through if the gate did not hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(indexes(), (std::vector<int32_t>{0, 1, 2, 3, 4})) << "held at the gate";
  ASSERT_NE(ryxStatusDown(h, "null"), 0);  // a stop that waited for the gate would never return
  ryxDestroy(h);
}

TEST_F(RyxHost, StopAndDestroyReturnOnlyAfterTheRunningPacket) {
  // Longer than the 16.7 ms between frames at 60 a second, so the stop very likely meets a packet
  // in progress.
  seen.delayMs = 30;
  uint32_t h = ryxCreateApp(kVideo);
  ASSERT_NE(h, 0u);
  ASSERT_NE(ryxStatusUp(h, "play"), 0);
  ASSERT_TRUE(waitFrames(2));
  ASSERT_NE(ryxStatusDown(h, "null"), 0);
  EXPECT_EQ(seen.inside.load(), 0);
  EXPECT_EQ(hostStats().active, 0);
  size_t n = seen.indexes.size();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(seen.indexes.size(), n) << "nothing after the stop";

  // Played again it opens the sink again and counts from 0.
  ASSERT_NE(ryxStatusUp(h, "play"), 0);
  // The record is not cleared between plays, so entry n is the first frame of the second play.
  ASSERT_TRUE(waitFrames(n + 1));
  ryxDestroy(h);
  EXPECT_EQ(seen.inside.load(), 0);
  EXPECT_EQ(seen.indexes[n], 0);
  EXPECT_EQ(seen.opens, 2);
}

TEST_F(RyxHost, RefusedCalls) {
  EXPECT_EQ(ryxCreateApp("type=pipeline"), 0u);
  std::string unknownSink = kVideo;
  // Still a well-formed description; only the sink name was never registered.
  unknownSink.replace(unknownSink.find("test-sink"), 9, "gone-sink");
  EXPECT_EQ(ryxCreateApp(unknownSink.c_str()), 0u);
  EXPECT_EQ(ryxRegisterSink("x", testOpen, testClose, nullptr), 0);

  uint32_t h = ryxCreateApp(kVideo);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(ryxStatusUp(h, "pause"), 0);
  EXPECT_EQ(ryxStatusUp(h + 1000, "play"), 0);
  EXPECT_EQ(ryxStatusDown(h, "play"), 0);
  ryxDestroy(h);
  ryxDestroy(0);

  ryxUninit(0);
  EXPECT_EQ(ryxCreateApp(kVideo), 0u) << "not initialised";
  ASSERT_NE(ryxInit(0), 0);
}

TEST_F(RyxHost, InjectedFailures) {
  HostConfig c;
  // The entry with a number fails that call alone, here the second of three. SetUp has already
  // initialised the framework, so the refused ryxInit does not keep the pipeline from being
  // created.
  c.fail = "ryxStatusUp:2,ryxInit";
  hostSetConfig(c);
  EXPECT_EQ(ryxInit(0), 0);
  uint32_t h = ryxCreateApp(kVideo);
  ASSERT_NE(h, 0u);
  EXPECT_NE(ryxStatusUp(h, "play"), 0);
  EXPECT_EQ(ryxStatusUp(h, "play"), 0);
  EXPECT_NE(ryxStatusUp(h, "play"), 0);
  ryxDestroy(h);
}

TEST_F(RyxHost, PipelinesOutliveUninit) {
  uint32_t h = ryxCreateApp(kVideo);
  ASSERT_NE(h, 0u);
  ASSERT_NE(ryxStatusUp(h, "play"), 0);
  ASSERT_TRUE(waitFrames(1));
  ryxUninit(0);
  EXPECT_EQ(ryxCreateApp(kVideo), 0u);
  EXPECT_NE(ryxStatusDown(h, "null"), 0);
  EXPECT_EQ(hostStats().active, 0);
  ryxDestroy(h);
  EXPECT_EQ(hostStats().pipelines, 0);
  // Initialised again so that TearDown's ryxUninit has its counterpart.
  ASSERT_NE(ryxInit(0), 0);
}

}  // namespace
}  // namespace ryx
