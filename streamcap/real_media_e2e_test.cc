// streamcap on the real encoders of the media framework stand-in: what it
// stores decodes as the settings say, a bus change shows in the stream, and
// the fault controls act as they do on the synthetic frames. Each test in an
// IPC namespace of its own; GStreamer's own tools read the results.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame_index.h"
#include "ipc_namespace.h"
#include "media_check.h"
#include "ryx_gst.h"
#include "streamcap_test_support.h"
#include "testkit.h"
#include "ubusd.h"

namespace {

using testkit::Process;

// GStreamer's first start on a machine scans its plugins, and the sanitizer
// build encodes slowly: starts get more time than the usual 10 s.
const std::chrono::seconds kStartDeadline(30);

// Waits until the record has published at least frame `index` of the first
// pass through the ring.
bool waitStored(int n, uint32_t index, std::chrono::seconds deadline = kStartDeadline) {
  // The steady clock keeps a change of the wall clock from shortening or stretching the wait.
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    frame_index_t r = readRecord(n);
    // A circle of 0xFFFFFFFF counts as nothing published yet. Once circle is above 0 the ring has
    // wrapped, so the wanted file was written even if the current index is lower: waiting for 149,
    // {circle 0, index 148} keeps waiting, while {0, 149} and {1, 0} both end the wait.
    if (r.circle != 0xFFFFFFFFu && (r.circle > 0 || r.index >= index)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Frame files first..last (inclusive) of a ring directory, one string each.
std::vector<std::string> frames(const std::string &dir, int first, int last) {
  std::vector<std::string> out;
  for (int i = first; i <= last; ++i) out.push_back(testkit::readFile(dir + "/frame" + std::to_string(i)));
  return out;
}

std::string joined(const std::vector<std::string> &parts) {
  std::string all;
  for (const auto &p : parts) all += p;
  return all;
}

// Bits per second of frames that span the given seconds.
double bitRate(const std::vector<std::string> &parts, double seconds) {
  // Example: 150 frames of together 625,000 bytes over 5 s give 625,000 * 8 / 5 = 1,000,000 bits
  // per second.
  return static_cast<double>(joined(parts).size()) * 8 / seconds;
}

class RealMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first because only children started afterwards share the namespace, and both the bus
    // daemon and streamcap must be in it. A skip returns from SetUp at once and keeps the test
    // body from running.
    SKIP_WITHOUT_IPC_NAMESPACE();
    if (!ryx::gstBuilt()) GTEST_SKIP() << "built without GStreamer's development packages";
    // Covers the elements that the decoding pipelines below need as well, so a machine without
    // them skips the tests instead of failing them.
    std::string missing = ryx::gstMissingElements(
        "videotestsrc audiotestsrc x264enc h264parse avdec_h264 avenc_aac aacparse avdec_aac videoconvert "
        "audioconvert appsink filesrc filesink");
    if (!missing.empty()) GTEST_SKIP() << "GStreamer elements not installed: " << missing;
    launch_ = mediacheck::programOnPath("gst-launch-1.0");
    if (launch_.empty()) GTEST_SKIP() << "gst-launch-1.0 not installed (gstreamer1.0-tools)";
    // The daemon must be up before a test starts streamcap, which ends with status 1 when it
    // cannot connect to the bus.
    bus_ = std::make_unique<testkit::Ubusd>(dir_);
    ASSERT_TRUE(bus_->ready());
  }

  // streamcap on the test pattern unless env names another source.
  std::unique_ptr<Process> start(std::vector<std::string> args, testkit::Env env = {}) {
    // emplace leaves a key that is already there alone, so a test that passes
    // RYX_HOST_SOURCE=device keeps it.
    env.emplace("RYX_HOST_SOURCE", "pattern");
    return startStreamcap(*bus_, dir_, std::move(args), env);
  }

  // Runs a gst-launch-1.0 pipeline that ends in `into`; with the decoders'
  // and parsers' warnings on, so that a picture decoded with errors shows.
  testkit::RunResult gst(const std::string &pipeline) {
    // Level 2 lets warnings and errors through and nothing chattier. They go to standard error,
    // which is why the callers can demand that r.err is empty.
    Process::Options o;
    o.env = {{"GST_DEBUG", "libav:2,h264parse:2,aacparse:2"}, {"GST_DEBUG_NO_COLOR", "1"}};
    std::vector<std::string> argv = {launch_, "-q"};  // one word an argument, as from a shell
    std::istringstream words(pipeline);
    // Splits at white space and knows no quotes, so each "!" must stand between blanks and a file
    // name in the pipeline must not contain one.
    for (std::string w; words >> w;) argv.push_back(w);
    return testkit::run(argv, o, std::chrono::seconds(60));
  }

  // Decodes an H.264 byte stream to I420 pictures of exactly w x h; checks
  // that it decoded cleanly and gave the expected number of pictures.
  void expectDecodes(const std::string &h264, int w, int h, size_t pictures) {
    const std::string in = dir_ / "decode.h264", out = dir_ / "decoded.yuv";
    testkit::writeFile(in, h264);
    // videoconvert changes the pixel format but does not scale, so the width and height in the
    // caps make a stream of another size fail instead of being fitted.
    testkit::RunResult r = gst("filesrc location=" + in + " ! h264parse ! avdec_h264 ! videoconvert ! "
                               "video/x-raw,format=I420,width=" + std::to_string(w) + ",height=" +
                               std::to_string(h) + " ! filesink location=" + out);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "") << "decoder warnings";
    // I420 takes one and a half bytes a pixel: a 320x240 picture is 115,200 bytes, so 150 pictures
    // make 17,280,000. A lost or extra picture shows as a wrong file size.
    EXPECT_EQ(testkit::readFile(out).size(), pictures * w * h * 3 / 2) << "pictures of " << w << "x" << h;
  }

  std::string v() const { return dir_ / "v"; }
  std::string a() const { return dir_ / "a"; }

  // Declared before bus_ and therefore destroyed after it, so the directory handed to the daemon
  // outlives the daemon object.
  testkit::TempDir dir_;
  std::unique_ptr<testkit::Ubusd> bus_;
  std::string launch_;
};

TEST_F(RealMedia, CapturedH264RingDecodesWithAKeyFrameEveryGop) {
  const struct {
    int w, h, bitrate;
    const char *gopType;
    int gop;
  } cases[] = {{320, 240, 1000000, "ippp", 10}, {176, 144, 400000, "iiii", 15}};
  // Also the value given to -N, so frame i of the first pass lies in file i and the whole clip can
  // be read back in order.
  const int kFrames = 150;  // 5 s at 30 frames per second
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " " + c.gopType);
    auto p = start({"video", "-P", v(), "-N", std::to_string(kFrames), "-W", std::to_string(c.w), "-H",
                    std::to_string(c.h), "-B", std::to_string(c.bitrate), "-O", c.gopType, "-G",
                    std::to_string(c.gop)},
                   {{"RYX_HOST_FAST", std::to_string(kFrames)}});
    // Waits for the last file of the clip, so that the files are read only after all of them have
    // been published.
    ASSERT_TRUE(waitStored(VIDEO_SHM_KEY, kFrames - 1)) << p->err();
    EXPECT_NE(p->out().find("open, media = [video/x-h264]\n"), std::string::npos) << p->out();
    std::vector<std::string> got = frames(v(), 0, kFrames - 1);
    for (int i = 0; i < kFrames; ++i) {
      // The second letter tells the two words apart. "iiii" expects a key frame everywhere,
      // whatever the gop of 15 says; "ippp" with a gop of 10 expects them at 0, 10, 20 and so on
      // up to 140.
      const bool key = c.gopType[1] == 'i' || i % c.gop == 0;
      EXPECT_EQ(mediacheck::isKeyFrame(got[i]), key) << "frame " << i;
      if (!key) {
        // Not being a key frame does not yet prove a predicted picture, so that is checked on its
        // own.
        EXPECT_TRUE(mediacheck::isPredicted(got[i])) << "frame " << i;
      }
    }
    // The encoder only approximates its target, hence a quarter of leeway either way: for
    // 1,000,000 bits per second over 5 s, the 150 files must total between 468,750 and 781,250
    // bytes.
    const double rate = bitRate(got, kFrames / 30.0);
    EXPECT_GT(rate, 0.75 * c.bitrate);
    EXPECT_LT(rate, 1.25 * c.bitrate);
    expectDecodes(joined(got), c.w, c.h, kFrames);
    // The process has to be gone before the next case, which uses the same shared-memory key and
    // the same directory.
    p->signal(SIGINT);
    EXPECT_EQ(p->wait(), 0);
    // File names repeat from case to case, so leftovers could otherwise pass for frames of the
    // next one.
    std::filesystem::remove_all(v());
  }
}

TEST_F(RealMedia, CapturedAudioIsAdtsOrSamplesAsSet) {
  const struct {
    const char *encode;
    // The PCM bit rate matches its format: 8000 samples * 16 bits * 1 channel = 128,000.
    int rate, channels, bitrate;
  } cases[] = {{"aac", 48000, 2, 128000}, {"aac", 16000, 1, 32000}, {"pcm", 8000, 1, 128000}};
  const int kFrames = 60;
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.encode) + " " + std::to_string(c.rate) + "/" + std::to_string(c.channels));
    auto p = start({"audio", "-p", a(), "-n", std::to_string(kFrames), "-e", c.encode, "-r", std::to_string(c.rate),
                    "-c", std::to_string(c.channels), "-b", std::to_string(c.bitrate)},
                   {{"RYX_HOST_FAST", std::to_string(kFrames)}});
    ASSERT_TRUE(waitStored(AUDIO_SHM_KEY, kFrames - 1)) << p->err();
    std::vector<std::string> got = frames(a(), 0, kFrames - 1);
    const std::string raw = dir_ / "decoded.raw";
    const std::string caps = "audio/x-raw,format=S16LE,rate=" + std::to_string(c.rate) +
                             ",channels=" + std::to_string(c.channels);
    if (std::string(c.encode) == "aac") {
      for (int i = 0; i < kFrames; ++i) {
        mediacheck::Adts h = mediacheck::parseAdts(got[i]);
        // Stops here on a bad header, since the fields compared next would mean nothing.
        ASSERT_TRUE(h.valid) << "frame " << i;
        // ADTS stores the audio object type minus one, so LC, which is type 2, reads as 1.
        EXPECT_EQ(h.profile, 1) << "AAC LC, frame " << i;
        EXPECT_EQ(h.rate, c.rate) << "frame " << i;
        EXPECT_EQ(h.channels, c.channels) << "frame " << i;
        // The ADTS length counts the header too, so equality with the file size rules out both a
        // cut frame and trailing bytes.
        EXPECT_EQ(h.length, got[i].size()) << "one ADTS frame per file, frame " << i;
      }
      const std::string in = dir_ / "audio.aac";
      testkit::writeFile(in, joined(got));
      testkit::RunResult r = gst("filesrc location=" + in + " ! aacparse ! avdec_aac ! audioconvert ! " + caps +
                                 " ! filesink location=" + raw);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(r.err, "");
      // An AAC LC frame decodes to 1024 samples per channel of 2 bytes each: 60 frames in stereo
      // give 245,760 bytes, in mono 122,880.
      EXPECT_EQ(testkit::readFile(raw).size(), static_cast<size_t>(kFrames) * 1024 * c.channels * 2);
    } else {
      // A fiftieth of a second at 8000 Hz is 160 samples, so each mono file must hold 320 bytes.
      for (int i = 0; i < kFrames; ++i)
        ASSERT_EQ(got[i].size(), static_cast<size_t>(c.rate / 50 * c.channels * 2)) << "20 ms, frame " << i;
      // Silence in signed 16-bit samples is all zero bytes, which is what the comparison string
      // holds.
      EXPECT_NE(got[1], std::string(got[1].size(), '\0')) << "a tone, not silence";
    }
    p->signal(SIGINT);
    EXPECT_EQ(p->wait(), 0);
    std::filesystem::remove_all(a());
  }
}

TEST_F(RealMedia, BitRateChangeOverTheBusShowsInTheStream) {
  const int kWindow = 60;  // 2 s of frames from each instance, captured live
  // RYX_HOST_FAST is not set, so the frames come at live speed. At 30 frames per second the 300
  // files take 10 s to wrap, which leaves time to read the first 60 before they are overwritten.
  auto p = start({"video", "-P", v(), "-N", "300", "-W", "320", "-H", "240", "-B", "1600000", "-G", "15"});
  ASSERT_TRUE(p->waitOut("video capture started", kStartDeadline)) << p->err();
  ASSERT_TRUE(waitStored(VIDEO_SHM_KEY, kWindow - 1));
  const std::vector<std::string> before = frames(v(), 0, kWindow - 1);

  // Only the bit rate is sent; the members left out keep their current values, which the restart
  // line awaited next confirms for the codec and the size.
  testkit::RunResult r = bus_->client({"call", "stream.video", "param", "{\"bitrate\": 400000}"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(p->waitOut("video capture restarted, encode = h264, width = 320, height = 240, bitrate = 400000,",
                         kStartDeadline))
      << p->out() << p->err();
  // Must follow the wait for the restart line: the old instance's record is already past index 59
  // and would satisfy this wait at once.
  ASSERT_TRUE(waitStored(VIDEO_SHM_KEY, kWindow - 1)) << "the new instance's ring";
  const std::vector<std::string> after = frames(v(), 0, kWindow - 1);

  const double seconds = kWindow / 30.0;
  // The accepted ranges, 1,200,000 to 2,000,000 before and 300,000 to 500,000 after, do not
  // overlap, so a change without effect fails.
  EXPECT_GT(bitRate(before, seconds), 0.75 * 1600000);
  EXPECT_LT(bitRate(before, seconds), 1.25 * 1600000);
  EXPECT_GT(bitRate(after, seconds), 0.75 * 400000);
  EXPECT_LT(bitRate(after, seconds), 1.25 * 400000);
  EXPECT_TRUE(mediacheck::isKeyFrame(after[0])) << "the new stream begins with a key frame";
  // Decoding the second window alone shows that it refers to no picture from before the restart.
  expectDecodes(joined(after), 320, 240, kWindow);
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(), 0);
}

TEST_F(RealMedia, SkippedIndexesAreReportedAsLosses) {
  // Of the 12 indexes 0 to 11, 5 and 8 are skipped, which leaves ten frames. Files are numbered
  // without gaps, so files 5 to 9 hold indexes 6, 7, 9, 10 and 11. With a gop of 5 the key frames
  // are 0, 5 and 10, and the one at 5 is lost.
  auto p = start({"video", "-P", v(), "-W", "320", "-H", "240", "-G", "5"},
                 {{"RYX_HOST_FAST_VIDEO", "12"}, {"RYX_HOST_SKIP", "5,8"}});
  ASSERT_TRUE(waitStored(VIDEO_SHM_KEY, 9)) << "ten frames stored";
  // Each loss is reported with the first index that arrives after the gap: 6 for the missing 5, 9
  // for the missing 8.
  EXPECT_TRUE(p->waitErr("6v_ 9v_ ", kStartDeadline)) << p->err();
  std::vector<std::string> got = frames(v(), 0, 9);
  EXPECT_TRUE(mediacheck::isPredicted(got[5])) << "file 5 holds index 6";
  EXPECT_TRUE(mediacheck::isKeyFrame(got[8])) << "file 8 holds index 10, a key frame";
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(), 0);
}

TEST_F(RealMedia, StreamsThatCannotStartSayWhyAndTheServiceStaysUp) {
  const bool alsa = ryx::gstMissingElements("alsasrc").empty();
  const struct {
    const char *name;
    std::vector<std::string> args;
    testkit::Env env;
    // Text that must appear on standard error. In the last two cases it ends with the lines the
    // RyxCapture constructor prints when the pipeline cannot be created; in the first the pipeline
    // exists and start() fails.
    std::string err;
  } cases[] = {
      {"failed start", {"video", "-P", v()}, {{"RYX_HOST_FAIL", "ryxStatusUp"}}, "start up capture instance failed!\n"},
      {"no camera",
       {"video", "-P", v()},
       {{"RYX_HOST_SOURCE", "device"}, {"RYX_HOST_CAMERA", dir_ / "video9"}},
       "ryx: video source: no camera at " + dir_ / "video9" +
           " (No such file or directory)\ncreate capture instance failed!\ncapture app init error!\n"},
      {"no microphone",
       {"audio", "-p", a()},
       {{"RYX_HOST_SOURCE", "device"}, {"RYX_HOST_MICROPHONE", "alsa:hw:97"}},
       "create capture instance failed!\ncapture app init error!\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves out this one case only; GTEST_SKIP would end the test for the other cases as well.
    if (std::string(c.name) == "no microphone" && !alsa) continue;  // GStreamer's ALSA elements are not here
    auto p = start(c.args, c.env);
    ASSERT_TRUE(p->waitErr(c.err, kStartDeadline)) << p->err();
    if (std::string(c.name) == "no microphone") {
      // rfind with position 0 tests for a prefix. The reason after the device name is left
      // unchecked.
      EXPECT_EQ(p->err().rfind("ryx: audio source: microphone alsa:hw:97: ", 0), 0u) << p->err();
    }
    // A stream that fails to start must not take the process down, as the bus service goes on.
    EXPECT_TRUE(p->running());
    EXPECT_NE(access((dir_ / "v/frame0").c_str(), F_OK), 0) << "no frame stored";
    EXPECT_NE(access((dir_ / "a/frame0").c_str(), F_OK), 0) << "no frame stored";
    p->signal(SIGINT);
    EXPECT_EQ(p->wait(), 0);
    EXPECT_TRUE(p->waitOut("ubus server of stream terminated.\n"));
  }
}

}  // namespace
