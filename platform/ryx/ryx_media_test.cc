/*
 * Checks the description parser and the synthetic frames directly, without a running pipeline. The
 * parser tests compare the parsed fields and go through a list of texts that must be refused. The
 * frame tests fill a StreamDesc by hand, bypassing the parser's limits, and compare sizes, header
 * bits and pacing with values worked out from bit rate and sample rate.
 */
#include "ryx_media.h"

#include <gtest/gtest.h>

namespace ryx {
namespace {

// The sink names in these texts are only words to the parser; nothing has to be registered under
// them.
const char *kVideo =
    "type=pipeline,serialize={shm-source:connect={pv:h264-0,w=1920,h=1080,br=8000000,fr=30,gop_type=ippp,gop=15,"
    "plenckeys=vfrc-ring}+video-sink:live=false}";
const char *kAudio =
    "type=pipeline,serialize={shm-source:connect={pv:aac-1,br=128000,rate=48000,channel=2}+audio-sink:live=false}";

TEST(RyxDescription, ParsesBothFormats) {
  StreamDesc v;
  ASSERT_TRUE(parseDescription(kVideo, &v));
  EXPECT_TRUE(v.video);
  EXPECT_EQ(v.codec, Codec::H264);
  EXPECT_EQ(v.width, 1920);
  EXPECT_EQ(v.height, 1080);
  EXPECT_EQ(v.bitrate, 8000000);
  EXPECT_EQ(v.framerate, 30);
  EXPECT_FALSE(v.allIntra);
  EXPECT_EQ(v.gop, 15);
  EXPECT_EQ(v.sink, "video-sink");

  StreamDesc a;
  ASSERT_TRUE(parseDescription(kAudio, &a));
  EXPECT_FALSE(a.video);
  EXPECT_EQ(a.codec, Codec::AAC);
  EXPECT_EQ(a.bitrate, 128000);
  EXPECT_EQ(a.rate, 48000);
  EXPECT_EQ(a.channels, 2);
  EXPECT_EQ(a.sink, "audio-sink");
}

TEST(RyxDescription, RefusesEverythingElse) {
  // After the first two, each text has a single flaw, so each refusal exercises one check. The
  // rate 12345 lies within the PCM range but is missing from the ADTS table, and 99999999999
  // already fails while its digits are read, before validVideo() runs.
  const char *bad[] = {
      "",
      "type=pipeline",
      // unknown codecs
      "type=pipeline,serialize={shm-source:connect={pv:mp3-1,br=128000,rate=48000,channel=2}+audio-sink:live=false}",
      "type=pipeline,serialize={shm-source:connect={pv:vp8-0,w=64,h=64,br=800000,fr=30,gop_type=ippp,gop=15,"
      "plenckeys=vfrc-ring}+video-sink:live=false}",
      // audio codec in the video format and the other way round
      "type=pipeline,serialize={shm-source:connect={pv:aac-0,w=64,h=64,br=800000,fr=30,gop_type=ippp,gop=15,"
      "plenckeys=vfrc-ring}+video-sink:live=false}",
      "type=pipeline,serialize={shm-source:connect={pv:h264-1,br=128000,rate=48000,channel=2}+audio-sink:live=false}",
      // extra text, missing pieces, trailing bytes
      "type=pipeline,serialize={shm-source:connect={pv:aac-1,br=128000,rate=48000,channel=2}x+audio-sink:live=false}",
      "type=pipeline,serialize={shm-source:connect={pv:aac-1,br=128000,rate=48000}+audio-sink:live=false}",
      "type=pipeline,serialize={shm-source:connect={pv:aac-1,br=128000,rate=48000,channel=2}+audio-sink:live=false}x",
      "type=pipeline,serialize={shm-source:connect={pv:aac-1,br=128000,rate=48000,channel=2}+:live=false}",
      // values the stand-in cannot produce
      "type=pipeline,serialize={shm-source:connect={pv:aac-1,br=0,rate=48000,channel=2}+audio-sink:live=false}",
      "type=pipeline,serialize={shm-source:connect={pv:aac-1,br=128000,rate=12345,channel=2}+audio-sink:live=false}",
      "type=pipeline,serialize={shm-source:connect={pv:pcm-1,br=128000,rate=48000,channel=0}+audio-sink:live=false}",
      "type=pipeline,serialize={shm-source:connect={pv:h264-0,w=64,h=64,br=800000,fr=30,gop_type=ibbp,gop=15,"
      "plenckeys=vfrc-ring}+video-sink:live=false}",
      "type=pipeline,serialize={shm-source:connect={pv:h264-0,w=0,h=64,br=800000,fr=30,gop_type=ippp,gop=15,"
      "plenckeys=vfrc-ring}+video-sink:live=false}",
      "type=pipeline,serialize={shm-source:connect={pv:h264-0,w=64,h=64,br=800000,fr=30,gop_type=ippp,gop=0,"
      "plenckeys=vfrc-ring}+video-sink:live=false}",
      "type=pipeline,serialize={shm-source:connect={pv:h264-0,w=64,h=64,br=99999999999,fr=30,gop_type=ippp,gop=15,"
      "plenckeys=vfrc-ring}+video-sink:live=false}",
  };
  for (const char *text : bad) {
    StreamDesc d;
    EXPECT_FALSE(parseDescription(text, &d)) << text;
  }
  StreamDesc d;
  EXPECT_FALSE(parseDescription(nullptr, &d));
}

StreamDesc video(int bitrate, int fps, int gop, bool allIntra) {
  StreamDesc d;
  d.video = true;
  d.codec = Codec::H264;
  // Width and height play no part in the size or bytes of a synthetic H.264 frame.
  d.width = 640;
  d.height = 480;
  d.bitrate = bitrate;
  d.framerate = fps;
  d.gop = gop;
  d.allIntra = allIntra;
  return d;
}

bool startsWith(const std::vector<uint8_t> &f, std::vector<uint8_t> head) {
  // The size comparison comes first because std::equal would otherwise read past the end of a
  // short frame.
  return f.size() >= head.size() && std::equal(head.begin(), head.end(), f.begin());
}

TEST(RyxFrames, H264GroupsFollowGopAndBitrate) {
  // The average is 2400000 / 8 / 30 = 10000 bytes. A group of five is then an IDR of 25000 and
  // four P frames of 6250, 50000 in all, and the loop covers two groups.
  StreamDesc d = video(2400000, 30, 5, false);
  int64_t total = 0;
  for (int i = 0; i < 10; ++i) {
    std::vector<uint8_t> f = synthFrame(d, i);
    total += f.size();
    ASSERT_TRUE(startsWith(f, {0, 0, 0, 1}));
    if (i % 5 == 0) {
      EXPECT_EQ(f[4], 0x67) << "IDR access unit starts with the SPS";
      // The frame after an IDR is a P frame here, because the group is longer than one.
      EXPECT_GT(f.size(), synthFrame(d, i + 1).size());
    } else {
      EXPECT_EQ(f[4], 0x41);
    }
    // no start code inside the slice payload
    for (size_t k = 30; k + 2 < f.size(); ++k) ASSERT_FALSE(f[k] == 0 && f[k + 1] == 0) << i << " at " << k;
  }
  // 10 frames = 1/3 s at 2.4 Mbit/s = 100000 bytes, within rounding
  EXPECT_NEAR(total, 100000, 200);
  // Frames 3 and 4 are both P frames of 6250 bytes, so the difference checked next can only come
  // from the payload, which is seeded with the index.
  EXPECT_EQ(synthFrame(d, 3), synthFrame(d, 3));
  EXPECT_NE(synthFrame(d, 3), synthFrame(d, 4));

  StreamDesc intra = video(2400000, 30, 5, true);
  // With allIntra set, gop 5 no longer matters: indexes 1 and 2 start with an SPS as well.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(synthFrame(intra, i)[4], 0x67);
}

TEST(RyxFrames, AacFramesCarryAdtsHeaders) {
  // The video flag stays false, which framePeriod() looks at before the codec.
  StreamDesc d;
  d.codec = Codec::AAC;
  d.bitrate = 128000;
  d.rate = 48000;
  d.channels = 2;
  std::vector<uint8_t> f = synthFrame(d, 7);
  ASSERT_GE(f.size(), 7u);
  EXPECT_EQ(f[0], 0xFF);
  // The mask keeps the last four sync bits and the two layer bits; the MPEG version and CRC bits
  // are left out of the comparison.
  EXPECT_EQ(f[1] & 0xF6, 0xF0);
  EXPECT_EQ((f[2] >> 2) & 0xF, 3) << "48000 Hz";
  EXPECT_EQ(((f[2] & 1) << 2) | (f[3] >> 6), 2) << "two channels";
  // Puts the 13-bit length together again from its 2, 8 and 3 bits: 0, 43 * 8 = 344 and 4 make
  // 348.
  size_t len = ((f[3] & 3u) << 11) | (f[4] << 3u) | (f[5] >> 5);
  EXPECT_EQ(len, f.size());
  // Evaluated from left to right in whole numbers, as aacSize() does: 16000 * 1024 / 48000 = 341,
  // plus the 7 header bytes.
  EXPECT_EQ(f.size(), 7u + 128000 / 8 * 1024 / 48000);
  EXPECT_EQ(makeSyntheticSource(d)->period(), std::chrono::nanoseconds(1024LL * 1000000000 / 48000));
}

TEST(RyxFrames, PcmFramesHoldTwentyMilliseconds) {
  StreamDesc d;
  d.codec = Codec::PCM;
  d.bitrate = 768000;
  d.rate = 16000;
  d.channels = 1;
  // 320 samples of two bytes in one channel make 640 bytes; the bit rate has no influence on a PCM
  // frame.
  EXPECT_EQ(synthFrame(d, 0).size(), 16000u / 50 * 2);
  EXPECT_EQ(makeSyntheticSource(d)->period(), std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace ryx
