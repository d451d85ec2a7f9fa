#include "stream_app.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ipc_namespace.h"
#include "pipeline_description.h"
#include "ryx_capture.h"
#include "ryx_host.h"
#include "ryx_ubus.h"
#include "settings.h"
#include "streamcap_context.h"
#include "testkit.h"

namespace {

// Describes the same picture size, bitrate, frame rate and GOP that startVideo() passes, for tests
// that construct a RyxCapture without going through the restart functions.
const std::string kVideo = video_pipeline("h264", 320, 240, 1000000, 30, "ippp", 15);

StreamcapContext &ctx() { return streamcap_ctx(); }

using testkit::eventually;

// True as soon as the name exists, which can be before the file's content is complete.
bool exists(const std::string &p) { return access(p.c_str(), F_OK) == 0; }

// Output lines, without the sink's "open" lines that the delivery threads
// write at their own time.
std::vector<std::string> progressLines(const std::string &out) {
  std::vector<std::string> lines;
  std::stringstream in(out);
  std::string line;
  // With start position 0, rfind() can match only at the beginning of the line, so other lines
  // that contain the text are kept. Blank lines stay as empty strings, and the bring-back tests
  // count them.
  while (std::getline(in, line))
    if (line.rfind("open, media = [", 0) != 0) lines.push_back(line);
  return lines;
}

// Small streams on the stand-in; each pipeline delivers a few frames as fast
// as it can and then idles.
class StreamApp : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_IPC_NAMESPACE();
    settings_reset();
    audioDir_ = dir_ / "audio";
    videoDir_ = dir_ / "video";
    snprintf(uinfo_audio.path, sizeof uinfo_audio.path, "%s", audioDir_.c_str());
    snprintf(uinfo_video.path, sizeof uinfo_video.path, "%s", videoDir_.c_str());
    uinfo_video.width = 320;
    uinfo_video.height = 240;
    uinfo_video.bitrate = 1000000;
    // The stored ring sizes, 12 and 11, differ from the 10 that startVideo() and startAudio() pass
    // by default. frame_total_ therefore tells an instance brought back from the stored settings
    // from one started directly.
    uinfo_video.filetotal = 12;
    uinfo_audio.filetotal = 11;
    config_.fast = true;
    // Five frames make frame0 to frame4, so waiting for frame4 means waiting for the last one. The
    // rings these tests start hold at least 10 files, so no frame overwrites an earlier one.
    config_.frames = 5;
    ryx::hostSetConfig(config_);
    // Ring directories are opened relative to this root's rule, so it has to be set before a test
    // starts a stream.
    settings_set_capture_root(dir_.path().c_str());
    // The framework's pauses are noted, not waited for.
    ctx().pause = [this](int ms) {
      std::lock_guard<std::mutex> lock(pausesMutex_);
      pauses_.push_back(ms);
    };
  }
  void TearDown() override {
    // Stops while the pause hook is still set, so a pause between two stops is recorded rather
    // than slept. The stop does not look at shutting_down, so it also works after a test has set
    // that flag.
    stream_app_stop();
    ctx().shutting_down = false;
    // The hook captures this fixture and must not outlive it in the shared context.
    ctx().pause = nullptr;
    ryx::hostClearConfig();
    settings_reset();
  }
  // Hands over the recorded pauses and leaves the list empty, so each call returns just those
  // since the previous call.
  std::vector<int> takePauses() {
    std::lock_guard<std::mutex> lock(pausesMutex_);
    std::vector<int> p;
    p.swap(pauses_);
    return p;
  }
  // Passes its values straight to the restart function and leaves uinfo_audio alone, so a later
  // bring-back uses the stored settings and not these.
  int startAudio(const char *encode = "aac", int32_t rate = 48000, int32_t filetotal = 10) {
    return audio_stream_app_restart(encode, 128000, rate, 2, filetotal, audioDir_.c_str());
  }
  int startVideo(const char *encode = "h264", int32_t framerate = 30, int32_t filetotal = 10) {
    return video_stream_app_restart(encode, 1000000, framerate, filetotal, 320, 240, "ippp", 15, videoDir_.c_str());
  }
  // Both streams from the stored settings, as the stream thread starts them.
  int start_stored() {
    testing::internal::CaptureStdout();
    int r = audio_stream_app_restart(uinfo_audio.encode, uinfo_audio.bitrate, uinfo_audio.rate, uinfo_audio.channel,
                                     uinfo_audio.filetotal, uinfo_audio.path);
    // Video is tried only after audio came up; otherwise the audio failure is returned.
    if (r == 0)
      r = video_stream_app_restart(uinfo_video.encode, uinfo_video.bitrate, uinfo_video.framerate,
                                   uinfo_video.filetotal, uinfo_video.width, uinfo_video.height,
                                   uinfo_video.gop_type, uinfo_video.gop, uinfo_video.path);
    testing::internal::GetCapturedStdout();
    return r;
  }
  // Replaces the set of failing calls; an empty string ends the failures, since config_ itself is
  // never changed. Names are separated by commas, and a suffix such as ":2" picks one call by its
  // number, counted from here on.
  void failCalls(const std::string &fail) {
    ryx::HostConfig c = config_;
    c.fail = fail;
    ryx::hostSetConfig(c);
  }

  testkit::TempDir dir_;
  std::string audioDir_, videoDir_;
  ryx::HostConfig config_;
  std::mutex pausesMutex_;
  std::vector<int> pauses_;
};

TEST_F(StreamApp, BadSettingsTouchNothing) {
  ASSERT_EQ(startVideo(), 0);
  RyxCapture *running = ctx().stream_video;
  // Each refusal has to come before the stop-all, or the running video would be lost. A frame rate
  // of 25 is refused without a message. In the 93-character path case filetotal is 0, which means
  // a ring of 60, so the longest file name is frame59.
  const struct {
    std::function<int()> restart;
    std::string err;
  } cases[] = {
      {[&] { return startAudio("mp3"); }, "audio encode parameter error!\n"},
      {[&] { return startVideo("vp8"); }, "video encode parameter error!\n"},
      {[&] { return startVideo("h264", 25); }, ""},
      {[&] { return audio_stream_app_restart("aac", 1, 1, 1, 1, std::string(200, 'p').c_str()); },
       "audio frame path too long: frame file names must fit in 99 characters!\n"},
      // "<93>/frame59" has 101 characters; the name of the last file counts.
      {[&] { return video_stream_app_restart("h264", 1, 30, 0, 320, 240, "ippp", 1, ("/" + std::string(92, 'p')).c_str()); },
       "video frame path too long: frame file names must fit in 99 characters!\n"},
      {[&] { return startAudio("aac", 48000, -1); }, "audio frame total number must not be negative!\n"},
      {[&] { return startVideo("h264", 30, -5); }, "video frame total number must not be negative!\n"},
  };
  for (const auto &c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.restart(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    // The same instance still runs, and no audio instance was made along the way.
    EXPECT_EQ(ctx().stream_video.load(), running);
    EXPECT_EQ(ctx().stream_audio.load(), nullptr);
  }
}

TEST_F(StreamApp, AudioEncodingsAndTheirCodecWords) {
  // The AAC size is a 7-byte ADTS header plus 128000 / 8 * 1024 / 48000 = 341 bytes, 348 in all.
  // The PCM size is 20 ms of sound: 960 samples of 2 channels and 2 bytes, 3840 in all. G722
  // expects the PCM size because audio_description() turns it into "pcm".
  const struct {
    const char *encode;
    size_t frameSize;
    bool adts;
  } cases[] = {{"AAC", 7 + 128000 / 8 * 1024 / 48000, true}, {"G722", 48000 / 50 * 2 * 2, false},
               {"pcm", 48000 / 50 * 2 * 2, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.encode);
    testing::internal::CaptureStdout();
    ASSERT_EQ(startAudio(c.encode), 0);
    std::string out = testing::internal::GetCapturedStdout();
    // The line shows the encoding as the caller spelled it, not the codec word used in the
    // description.
    EXPECT_NE(out.find(std::string("encode = ") + c.encode + ", bitrate = 128000"), std::string::npos) << out;
    // Once frame4 exists the earlier files are complete, so frame0 can be read whole.
    ASSERT_TRUE(eventually([&] { return exists(audioDir_ + "/frame4"); }));
    std::string frame = testkit::readFile(audioDir_ + "/frame0");
    EXPECT_EQ(frame.size(), c.frameSize);
    // An ADTS header begins with a sync word whose first byte is 0xFF.
    EXPECT_EQ(static_cast<uint8_t>(frame[0]) == 0xFF, c.adts);
    stream_app_stop();
    std::error_code ignored;
    // Without this, frame4 of one case would satisfy the wait of the next before its own frames
    // were written. The next start makes the directory again.
    std::filesystem::remove_all(audioDir_, ignored);
  }
}

TEST_F(StreamApp, VideoLinesAlwaysSayH264) {
  testing::internal::CaptureStdout();
  // "yuyv" passes validation but is described and printed as h264, "IIII" is printed in the
  // lower-case form from settings_gop_word(), and the ring size is printed as the 0 that was
  // passed.
  ASSERT_EQ(video_stream_app_restart("yuyv", 1000000, 60, 0, 320, 240, "IIII", 5, videoDir_.c_str()), 0);
  std::vector<std::string> lines = progressLines(testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "create capture instance finished!");
  EXPECT_EQ(lines[1], "video capture started, encode = h264, width = 320, height = 240, bitrate = 1000000, "
                      "frame rate = 60, GOP type = iiii, GOP = 5, frame total number = 0, frame path = " +
                          videoDir_ + ".");
  EXPECT_EQ(ctx().stream_video.load()->frame_total_, 60u) << "filetotal 0 keeps the ring size";
  // A frame's file is whole once the next one exists: the file shows as soon
  // as it is opened, before its bytes are written.
  ASSERT_TRUE(eventually([&] { return exists(videoDir_ + "/frame2"); }));
  std::string frame = testkit::readFile(videoDir_ + "/frame1");
  // The explicit length 5 keeps the zero bytes of the start code in the string. 0x67 is a sequence
  // parameter set (0x67 & 0x1F = 7), and finding one at the start of the second frame shows that
  // not just the first frame is intra.
  EXPECT_EQ(frame.substr(0, 5), std::string("\0\0\0\1\x67", 5)) << "H.264, every frame intra";
}

TEST_F(StreamApp, RestartingOneStreamBringsTheOtherBack) {
  ASSERT_EQ(startAudio(), 0);
  ASSERT_EQ(startVideo(), 0);
  testing::internal::CaptureStdout();
  // Audio already runs, so this stops both streams, starts audio with the new values and then
  // brings video back. The bring-back prints no settings line of its own, just the creation line
  // and an empty line.
  ASSERT_EQ(startAudio("aac", 16000, 20), 0);
  std::vector<std::string> lines = progressLines(testing::internal::GetCapturedStdout());
  std::vector<std::string> expected = {
      "create capture instance finished!",
      "audio capture restarted, encode = aac, bitrate = 128000, rate = 16000, channel = 2, frame total number = 20, "
      "frame path = " + audioDir_ + ".",
      // The video instance made anew. (Its address says nothing: the
      // allocator may hand the old one's out again, as musl's does.)
      "create capture instance finished!",
      "",
  };
  EXPECT_EQ(lines, expected);
  ASSERT_NE(ctx().stream_video.load(), nullptr);
  EXPECT_STREQ(ctx().stream_video.load()->frame_path_, uinfo_video.path);
  // Video was first started with a ring of 10, so 12 can only come from uinfo_video.
  EXPECT_EQ(ctx().stream_video.load()->frame_total_, 12u) << "brought back with the stored settings";
  EXPECT_EQ(ctx().stream_audio.load()->frame_total_, 20u);

  // The other way round.
  testing::internal::CaptureStdout();
  ASSERT_EQ(startVideo(), 0);
  lines = progressLines(testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1].rfind("video capture restarted, encode = h264", 0), 0u) << lines[1];
  EXPECT_EQ(lines[3], "");
  // The audio that ran with a ring of 20 was replaced by one from uinfo_audio, because a restart
  // passes no settings of the other stream along.
  EXPECT_EQ(ctx().stream_audio.load()->frame_total_, 11u);
}

// A direct video start always describes "h264"; bringing video back after an
// audio restart describes the stored encoding word as it is.
TEST_F(StreamApp, BroughtBackVideoUsesTheStoredEncodingWord) {
  snprintf(uinfo_video.encode, sizeof uinfo_video.encode, "YUYV");
  testing::internal::CaptureStdout();
  ASSERT_EQ(startVideo("YUYV"), 0);
  ASSERT_TRUE(eventually([&] { return exists(videoDir_ + "/frame4"); }));
  EXPECT_EQ(testkit::readFile(videoDir_ + "/frame0").substr(0, 4), std::string("\0\0\0\1", 4)) << "H.264";
  // A first audio start leaves the running video alone; it is needed so that the next audio start
  // is a restart, which stops video and brings it back.
  ASSERT_EQ(startAudio(), 0);
  std::error_code ignored;
  // Removes the H.264 files, so that the frame4 awaited below comes from the video instance
  // brought back.
  std::filesystem::remove_all(videoDir_, ignored);
  ASSERT_EQ(startAudio("pcm"), 0);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(eventually([&] { return exists(videoDir_ + "/frame4"); }));
  // YUYV takes 2 bytes a pixel, so a picture has 320 * 240 * 2 = 153600 bytes.
  EXPECT_EQ(testkit::readFile(videoDir_ + "/frame0").size(), 320u * 240u * 2u) << "YUYV pictures";
}

TEST_F(StreamApp, StartingOneStreamLeavesTheOtherAlone) {
  ASSERT_EQ(startVideo(), 0);
  RyxCapture *video = ctx().stream_video;
  testing::internal::CaptureStdout();
  ASSERT_EQ(startAudio(), 0);
  std::vector<std::string> lines = progressLines(testing::internal::GetCapturedStdout());
  // One creation line and one settings line. A video instance made anew would add another creation
  // line, which the address comparison below could miss if the allocator reused the address.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("audio capture started, ", 0), 0u) << lines[1];
  EXPECT_EQ(ctx().stream_video.load(), video);
}

TEST_F(StreamApp, StopAllMasks) {
  EXPECT_EQ(stream_app_stop(), 0);
  ASSERT_EQ(startVideo(), 0);
  EXPECT_EQ(stream_app_stop(), STREAM_STOP_HAD_VIDEO);
  EXPECT_EQ(ctx().stream_video.load(), nullptr);
  // The stop-all releases the framework as well, so the next start has to initialise it again.
  EXPECT_FALSE(ctx().ryx_inited);
  ASSERT_EQ(startAudio(), 0);
  ASSERT_EQ(startVideo(), 0);
  EXPECT_EQ(stream_app_stop(), STREAM_STOP_HAD_AUDIO | STREAM_STOP_HAD_VIDEO);
  EXPECT_EQ(ctx().stream_audio.load(), nullptr);
  EXPECT_EQ(ctx().stream_video.load(), nullptr);
  EXPECT_EQ(ryx::hostStats().pipelines, 0);
  EXPECT_EQ(ryx::hostStats().active, 0);
}

// The framework gets 500 ms between tearing one pipeline down and the next
// step, and no pause where nothing was torn down before.
TEST_F(StreamApp, PausesBetweenFrameworkSteps) {
  // The steps build on each other, so their order matters. A start pauses when init() returns 0,
  // meaning the framework was already up: that gives the 500 of the second step. In the third, the
  // stop-all pauses between its two stops and releases the framework, init() then returns 1 and
  // adds no pause, and start_stored_video(true) adds the second 500.
  const struct {
    const char *what;
    std::function<int()> step;
    int result;
    std::vector<int> pauses;
  } steps[] = {
      {"video started first: the framework is initialised, no pause", [&] { return startVideo(); }, 0, {}},
      {"audio started while video runs: the framework is already up", [&] { return startAudio(); }, 0, {500}},
      {"audio restarted while both run: between the two stops, and before video comes back",
       [&] { return startAudio("pcm"); }, 0, {500, 500}},
      {"stop-all with both: between the two stops", [] { return stream_app_stop(); },
       STREAM_STOP_HAD_AUDIO | STREAM_STOP_HAD_VIDEO, {500}},
      {"stop-all with nothing", [] { return stream_app_stop(); }, 0, {}},
      {"video alone, then stop-all with only video: no pause", [&] { return startVideo() + stream_app_stop(); },
       STREAM_STOP_HAD_VIDEO, {}},
  };
  for (const auto &s : steps) {
    SCOPED_TRACE(s.what);
    testing::internal::CaptureStdout();
    EXPECT_EQ(s.step(), s.result);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(takePauses(), s.pauses);
  }
}

TEST_F(StreamApp, FailedStopKeepsTheInstance) {
  ASSERT_EQ(startVideo(), 0);
  // stop() calls ryxStatusDown only for an instance that is streaming, so without this wait the
  // failure below might never be met.
  ASSERT_TRUE(eventually([&] { return ctx().stream_video.load()->streaming_.load(); }));
  failCalls("ryxStatusDown");
  testing::internal::CaptureStderr();
  EXPECT_EQ(stream_app_stop(), STREAM_STOP_FAILED | STREAM_STOP_HAD_VIDEO);
  EXPECT_EQ(startVideo(), -1) << "a restart whose stop fails";
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("change down capture instance failed!\nstop video stream capture failed!\n"), std::string::npos)
      << err;
  // A failed stop leaves the instance in its slot, which lets the stop below try again once the
  // call works.
  EXPECT_NE(ctx().stream_video.load(), nullptr);
  failCalls("");
  EXPECT_EQ(stream_app_stop(), STREAM_STOP_HAD_VIDEO);
}

TEST_F(StreamApp, FailedCreateOrStartLeavesNoInstance) {
  const struct {
    const char *fail;
    const char *err;
  } cases[] = {
      {"ryxCreateApp", "create capture instance failed!\ncapture app init error!\n"},
      {"ryxStatusUp", "start up capture instance failed!\n"},
      {"ryxRegisterSink", "register sink failed!\ncapture app init error!\n"},
      {"ryxInit", "ryx init failed!\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fail);
    // An earlier case can leave the framework initialised, and init() would then return 0 without
    // meeting the ryxInit failure. Releasing it first gives each case the same starting point.
    RyxBase::uninit();
    failCalls(c.fail);
    testing::internal::CaptureStderr();
    EXPECT_EQ(startVideo(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(ctx().stream_video.load(), nullptr);
    // The failed instance was destroyed, which also has to take back its count; otherwise the
    // stream could not be created again.
    EXPECT_EQ(ctx().quantity_video, 0);
    EXPECT_EQ(ryx::hostStats().pipelines, 0);
  }
}

// A bus set whose restart fails leaves the streams as they ran before: what
// it stopped comes back with the stored settings, and so does a stream that
// it restarted with the refused ones.
TEST_F(StreamApp, FailedSetBringsBackWhatRanBefore) {
  const struct {
    const char *what;
    const char *fail;
    const char *encode;
    std::string line;
  } cases[] = {
      {"the new audio instance is not created", "ryxCreateApp:1", "aac",
       "audio and video capture resumed with the previous settings."},
      {"the video does not come back beside the new audio", "ryxCreateApp:2", "aac",
       "audio and video capture resumed with the previous settings."},
      {"refused before anything is touched", "", "mp3", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(start_stored(), 0);
    RyxCapture *audio = ctx().stream_audio, *video = ctx().stream_video;
    // Set after both streams are up, so that ":1" is the creation of the new audio instance and
    // ":2" that of the video brought back beside it.
    failCalls(c.fail);
    audio_info_t want = uinfo_audio;
    // Differs from the stored 48000, so the rate in the description shows below whether the
    // refused settings are still running.
    want.rate = 16000;
    snprintf(want.encode, sizeof want.encode, "%s", c.encode);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // With ":1" both streams are missing afterwards and are started from the stored settings. With
    // ":2" the new audio runs at 16000, so it is stopped first and both are started again. With
    // "mp3" nothing was stopped and no line is printed.
    EXPECT_EQ(stream_ubus_set_audio_info(&want), -1);
    std::vector<std::string> lines = progressLines(testing::internal::GetCapturedStdout());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines.empty() ? "" : lines.back(), c.line);
    ASSERT_NE(ctx().stream_audio.load(), nullptr);
    ASSERT_NE(ctx().stream_video.load(), nullptr);
    // Addresses are compared only in the case where nothing was touched; in the others both
    // instances were made anew.
    if (c.line.empty()) {
      EXPECT_EQ(ctx().stream_audio.load(), audio);
      EXPECT_EQ(ctx().stream_video.load(), video);
    }
    EXPECT_NE(std::string(ctx().stream_audio.load()->param_.value()).find("rate=48000"), std::string::npos)
        << ctx().stream_audio.load()->param_.value();
    EXPECT_EQ(ctx().stream_audio.load()->frame_total_, 11u);
    EXPECT_EQ(ctx().stream_video.load()->frame_total_, 12u);
    // The refused rate was not kept in the stored settings, which a later bring-back would use.
    EXPECT_EQ(uinfo_audio.rate, 48000);
    failCalls("");
    // Failures are switched off first so that this stop succeeds and the next case begins with no
    // stream.
    stream_app_stop();
  }
}

TEST_F(StreamApp, NothingStartsOnceTheShutdownHasBegun) {
  ctx().shutting_down = true;
  EXPECT_EQ(startAudio(), -1);
  EXPECT_EQ(startVideo(), -1);
  EXPECT_EQ(ctx().stream_audio.load(), nullptr);
}

class Capture : public StreamApp {};

TEST_F(Capture, SecondInstanceOfAStreamIsRefused) {
  RyxCapture first(STREAM_SINK_VIDEO, kVideo.c_str());
  ASSERT_TRUE(first.created_);
  testing::internal::CaptureStderr();
  {
    // The inner block destroys the second instance while standard error is still captured, so what
    // its destruction prints is part of the expected text.
    RyxCapture second(STREAM_SINK_VIDEO, kVideo.c_str());
    EXPECT_FALSE(second.created_);
    EXPECT_EQ(second.type_, STREAM_SINK_NONE);
    EXPECT_EQ(ctx().quantity_video, 1);
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "capture app init error!\nshmdt failed\n");
  // The refused instance was never counted, so its destruction must not lower the count of the
  // first.
  EXPECT_EQ(ctx().quantity_video, 1);
  struct shmid_ds ds;
  // IPC_STAT succeeds only while the segment exists, so this would fail if the second instance had
  // removed it.
  EXPECT_EQ(shmctl(first.shm_id_, IPC_STAT, &ds), 0) << "the first instance's segment is untouched";
  EXPECT_EQ(first.shm_->index, 0xFFFFFFFFu);

  testing::internal::CaptureStderr();
  RyxCapture wrongType(static_cast<stream_sink_type_e>(7), kVideo.c_str());
  EXPECT_FALSE(wrongType.created_);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "type error!\ncapture app init error!\n");
}

TEST_F(Capture, RegisterFailureBalancesTheCounter) {
  failCalls("ryxRegisterSink");
  testing::internal::CaptureStderr();
  {
    RyxCapture c(STREAM_SINK_AUDIO, "whatever");
    EXPECT_FALSE(c.created_);
    // Unlike a refused second instance, one whose registration fails has already been counted, and
    // it stays counted until it is destroyed.
    EXPECT_EQ(ctx().quantity_audio, 1);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "register sink failed!\ncapture app init error!\n");
  EXPECT_EQ(ctx().quantity_audio, 0);
}

TEST_F(Capture, StartAndStopCallOnlyWhenNeeded) {
  RyxCapture c(STREAM_SINK_VIDEO, kVideo.c_str());
  ASSERT_TRUE(c.created_);
  snprintf(c.frame_path_, sizeof c.frame_path_, "%s", videoDir_.c_str());
  ctx().stream_video = &c;  // the frame store sets streaming_ on the first frame
  // Every ryxStatusDown and the second ryxStatusUp would fail, so a result of 0 from stop() or
  // start() below shows that the call was not made.
  failCalls("ryxStatusDown,ryxStatusUp:2");
  EXPECT_EQ(c.stop(), 0) << "never streamed: no ryxStatusDown";
  // 1 means the framework was called, 0 that nothing had to be done and -1 that the call failed.
  // This is why callers compare with -1 rather than test for non-zero.
  EXPECT_EQ(c.start(), 1);
  ASSERT_TRUE(eventually([&] { return c.streaming_.load(); }));
  EXPECT_EQ(c.start(), 0) << "already streaming: no ryxStatusUp";
  testing::internal::CaptureStderr();
  EXPECT_EQ(c.stop(), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "change down capture instance failed!\n");
  failCalls("");
  EXPECT_EQ(c.stop(), 1);
  EXPECT_FALSE(c.streaming_);
  // The instance is a local variable, and the stop-all in TearDown would delete whatever the slot
  // still held.
  ctx().stream_video = nullptr;
}

TEST(RyxBaseInit, InitAndUninitReportTheirTransitions) {
  // Brings the framework to a known state whatever ran before; the result is ignored because it
  // depends on that.
  RyxBase::uninit();
  EXPECT_EQ(RyxBase::uninit(), 0);
  // 1 reports a real change and 0 that the state was already reached. The restart functions rely
  // on the 0 to decide whether to pause.
  EXPECT_EQ(RyxBase::init(), 1);
  EXPECT_EQ(RyxBase::init(), 0);
  EXPECT_EQ(RyxBase::uninit(), 1);
  EXPECT_EQ(RyxBase::uninit(), 0);
}

TEST(RyxParamBuffer, Contract) {
  RyxParam empty(0, "x");
  EXPECT_EQ(empty.value(), nullptr);
  EXPECT_EQ(empty.length(), 0u);
  // A buffer made with size 0 gets its memory from the first value: 3 characters and the NUL make
  // a size of 4. The buffer of 8 below refuses a longer value instead of growing.
  EXPECT_EQ(empty.value("abc"), 3);
  EXPECT_EQ(empty.size(), 4u);
  RyxParam p(8, "hello");
  EXPECT_STREQ(p.value(), "hello");
  EXPECT_EQ(p.value(nullptr), -1);
  EXPECT_EQ(p.value(""), 0);
  EXPECT_EQ(p.value("12345678"), -1) << "no room for the NUL";
  // The calls above, the refused ones included, left the old text in place.
  EXPECT_STREQ(p.value(), "hello");
  // The longest value that fits: 7 characters and the NUL fill the 8 bytes exactly.
  EXPECT_EQ(p.value("1234567"), 7);
  EXPECT_EQ(p.length(), 7u);
}

// A real fault: the shutdown runs on its thread, and the process then ends
// with SIGSEGV instead of resuming the faulting instruction.
void faultAfterSetup() {
  signal_setup();
  shutdown_thread_create();
  // A page without access rights makes the write below fault for certain.
  void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int *>(page) = 1;
  // Reached only if the faulting write were resumed; the exit status 0 then fails the death test.
  fprintf(stderr, "fault resumed\n");
  _exit(0);
}

TEST(ServiceDeathTest, RealFaultShutsDownAndEndsWithTheSignal) {
  // This style runs the test program afresh for the child instead of only forking, which matters
  // because the child starts a thread of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Both have to hold: the process dies of SIGSEGV, and its standard error contains the line about
  // the fault.
  EXPECT_EXIT(faultAfterSetup(), testing::KilledBySignal(SIGSEGV), "segment fault\n");
}

}  // namespace
