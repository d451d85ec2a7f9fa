// The framework's contract with a real encoder behind it: open once, every
// frame in order from index 0, each released once, stop and destroy only
// after the last send-packet, and what a source that cannot start says.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "media_check.h"
#include "ryx_gst.h"
#include "ryx_host.h"
#include "ryx_test_sink.h"
#include "ryxapi.h"

namespace ryx {
namespace {

// Fills in the size and GOP and fixes the rest at 30 frames a second; with "ippp" and gop 4,
// frames 0, 4 and 8 are key frames.
std::string video(int w, int h, const char *gopType, int gop) {
  return "type=pipeline,serialize={shm-source:connect={pv:h264-0,w=" + std::to_string(w) + ",h=" + std::to_string(h) +
         ",br=500000,fr=30,gop_type=" + gopType + ",gop=" + std::to_string(gop) +
         ",plenckeys=vfrc-ring}+test-sink:live=false}";
}
const char kAudio[] = "type=pipeline,serialize={shm-source:connect={pv:aac-1,br=64000,rate=48000,channel=2}+test-sink:live=false}";

// Copies byte for byte, zero bytes included, because the mediacheck helpers are given strings.
std::string text(const std::vector<uint8_t> &frame) { return std::string(frame.begin(), frame.end()); }

class RyxGst : public SinkTest {
 protected:
  // GTEST_SKIP returns from SetUp, so the base class is set up only once the encoders are known to
  // be there.
  void SetUp() override {
    if (!gstBuilt()) GTEST_SKIP() << "built without GStreamer's development packages";
    std::string missing = gstMissingElements("videotestsrc audiotestsrc x264enc h264parse avenc_aac aacparse appsink");
    if (!missing.empty()) GTEST_SKIP() << "GStreamer elements not installed: " << missing;
    SinkTest::SetUp();
  }
  // Replaces any RYX_HOST_ environment controls. The skip set is copied at this call, so a test
  // must fill it first.
  void configure(const std::string &source, int64_t frames, bool fast) {
    HostConfig c;
    c.source = source;
    c.frames = frames;
    c.fast = fast;
    c.skip = skip;
    hostSetConfig(c);
  }
  std::set<int32_t> skip;
};

// Half-open: range(0, 3) gives 0, 1, 2, and from >= to gives an empty list.
std::vector<int32_t> range(int32_t from, int32_t to) {
  std::vector<int32_t> v;
  for (int32_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST_F(RyxGst, EveryFrameOnceInOrderAndPlayAgainStartsAtZero) {
  configure("pattern", 12, true);
  uint32_t h = ryxCreateApp(video(160, 120, "ippp", 4).c_str());
  ASSERT_NE(h, 0u);
  HostStats before = hostStats();
  // The second round plays the same handle again, which starts the source anew and must number its
  // frames from 0.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_NE(ryxStatusUp(h, "play"), 0);
    ASSERT_TRUE(waitFrames(12));
    // Stopping joins the delivery thread, so the recorded frames are final when they are compared
    // below.
    ASSERT_NE(ryxStatusDown(h, "null"), 0);
    std::lock_guard<std::mutex> l(seen.m);
    EXPECT_EQ(seen.indexes, range(0, 12)) << "exactly the frames asked for, from 0";
    for (size_t i = 0; i < seen.frames.size(); ++i)
      EXPECT_EQ(mediacheck::isKeyFrame(text(seen.frames[i])), i % 4 == 0) << i;
    // Without this the second round's frames would be appended to the first's and the comparison
    // with 0..11 would fail.
    seen.indexes.clear();
    seen.frames.clear();
  }
  ryxDestroy(h);
  HostStats after = hostStats();
  // The counters run for the whole process, hence the differences: two rounds of 12 frames make
  // 24, with one open and one close per round.
  EXPECT_EQ(after.delivered - before.delivered, 24);
  EXPECT_EQ(after.released - before.released, 24);
  EXPECT_EQ(after.opens - before.opens, 2);
  EXPECT_EQ(after.closes - before.closes, 2);
}

TEST_F(RyxGst, StopAndDestroyWaitForTheSinkAndNothingFollows) {
  const struct {
    const char *name;
    std::string description;
    bool destroyOnly;
  } cases[] = {{"video stop", video(160, 120, "ippp", 15), false}, {"audio destroy", kAudio, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    configure("pattern", -1, false);  // live, without end
    // At 30 frames a second a picture comes about every 33 ms, and a 1024-sample AAC frame at 48
    // kHz about every 21 ms, so 40 ms per call leaves the sink behind and the stop is likely to
    // meet a send-packet in progress.
    seen.delayMs = 40;                // the sink is slower than the stream
    uint32_t h = ryxCreateApp(c.description.c_str());
    ASSERT_NE(h, 0u);
    ASSERT_NE(ryxStatusUp(h, "play"), 0);
    ASSERT_TRUE(waitFrames(3));
    // One case destroys the pipeline while it plays, the other stops it first; both paths must
    // wait for the delivery thread.
    if (c.destroyOnly) {
      ryxDestroy(h);
    } else {
      EXPECT_NE(ryxStatusDown(h, "null"), 0);
    }
    // Checked right after the call returns: a send-packet still running would show here or in the
    // active count.
    EXPECT_EQ(seen.inside.load(), 0);
    EXPECT_EQ(hostStats().active, 0);
    std::vector<int32_t> got = indexes();
    for (size_t i = 1; i < got.size(); ++i) EXPECT_GT(got[i], got[i - 1]) << "increasing, gaps only for drops";
    if (!c.destroyOnly) ryxDestroy(h);
    // Compares process-wide totals, so a frame left unreleased by an earlier test would show here
    // too.
    EXPECT_EQ(hostStats().delivered, hostStats().released);
    seen.delayMs = 0;
    std::lock_guard<std::mutex> l(seen.m);
    seen.indexes.clear();
    seen.frames.clear();
  }
}

TEST_F(RyxGst, SkippedIndexesAreEncodedAndDropped) {
  // Set before configure, which copies it. Of indexes 0 to 7, three are dropped, leaving the five
  // waited for below.
  skip = {0, 3, 5};
  configure("pattern", 8, true);
  uint32_t h = ryxCreateApp(kAudio);
  ASSERT_NE(h, 0u);
  ASSERT_NE(ryxStatusUp(h, "play"), 0);
  ASSERT_TRUE(waitFrames(5));
  // Joins the delivery thread, so the frames can be read below without taking seen.m.
  ryxDestroy(h);
  EXPECT_EQ(indexes(), (std::vector<int32_t>{1, 2, 4, 6, 7}));
  for (const auto &f : seen.frames) EXPECT_TRUE(mediacheck::parseAdts(text(f)).valid);
}

TEST_F(RyxGst, YuyvFramesAreWholeMovingPictures) {
  configure("pattern", 3, true);
  uint32_t h = ryxCreateApp("type=pipeline,serialize={shm-source:connect={pv:yuyv-0,w=160,h=120,br=1000000,fr=30,"
                            "gop_type=ippp,gop=15,plenckeys=vfrc-ring}+test-sink:live=false}");
  ASSERT_NE(h, 0u);
  ASSERT_NE(ryxStatusUp(h, "play"), 0);
  ASSERT_TRUE(waitFrames(3));
  ryxDestroy(h);
  std::lock_guard<std::mutex> l(seen.m);
  // YUY2 takes two bytes a pixel, so a 160x120 picture is 38400 bytes.
  for (const auto &f : seen.frames) EXPECT_EQ(f.size(), 160u * 120 * 2);
  EXPECT_NE(seen.frames[0], seen.frames[2]) << "the pattern moves";
}

// Each case fails while the source is being made, before the pipeline gets a handle, so creation
// returns 0 and no pipeline is left registered. The whole error text is compared, so a change of
// wording must be made here as well.
TEST_F(RyxGst, SourcesThatCannotStartRefuseThePipelineWithTheirReason) {
  const struct {
    const char *source;
    std::string description;
    const char *camera, *microphone;
    std::string line;
  } cases[] = {
      {"television", video(160, 120, "ippp", 15), "", "",
       "ryx: video source: unknown source \"television\" (synthetic, pattern or device)\n"},
      {"pattern", video(161, 120, "ippp", 15), "", "",
       "ryx: video source: H.264 pictures need an even width and height, not 161x120\n"},
      {"device", video(160, 120, "ippp", 15), "/nonexistent/video7", "",
       "ryx: video source: no camera at /nonexistent/video7 (No such file or directory)\n"},
      {"device", kAudio, "", "cassette", "ryx: audio source: unknown microphone \"cassette\" (alsa[:DEVICE] or pulse[:SOURCE])\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    // A fresh config per case keeps one case's camera or microphone from reaching the next.
    HostConfig config;
    config.source = c.source;
    config.camera = c.camera;
    config.microphone = c.microphone;
    hostSetConfig(config);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ryxCreateApp(c.description.c_str()), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(hostStats().pipelines, 0);
  }
}

TEST_F(RyxGst, AMicrophoneThatIsNotThereIsAnErrorLine) {
  // SetUp does not ask for alsasrc, since the other tests do not need it, so it is checked here.
  if (!gstMissingElements("alsasrc").empty()) GTEST_SKIP() << "GStreamer's ALSA elements not installed";
  HostConfig config;
  config.source = "device";
  config.microphone = "alsa:hw:97";
  hostSetConfig(config);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ryxCreateApp(kAudio), 0u);
  std::string err = testing::internal::GetCapturedStderr();
  // rfind from position 0 is a prefix test: the reason after it comes from the machine and is not
  // fixed. The newline count then holds the message to a single line.
  EXPECT_EQ(err.rfind("ryx: audio source: microphone alsa:hw:97: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

}  // namespace
}  // namespace ryx
