/*
 * Tests the settings module from outside: command lines go in through a small helper, and the
 * global records, the stream word and the captured output are checked. Because the parser writes
 * to globals, the tests that parse share a fixture that resets them on both sides. The text copy,
 * the usage text and the path rules need no records and are tested without it, mostly on either
 * side of a limit.
 */
#include "settings.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <tuple>
#include <vector>

#include "pipeline_description.h"
#include "testkit.h"

namespace {

// Runs the parser over a command line given as words.
struct Parsed {
  bool ok;
  // Stays empty when the parse fails.
  std::string word;
};

// Takes the words by value because getopt_long wants writable pointers and may reorder them. The
// strings live until the parser returns, which is long enough since it copies what it keeps.
Parsed parse(std::vector<std::string> words) {
  std::vector<char *> argv;
  for (auto &w : words) argv.push_back(&w[0]);
  // The closing null that argv has by convention; it is not counted in argc.
  argv.push_back(nullptr);
  Parsed p;
  p.ok = settings_parse(static_cast<int>(words.size()), argv.data(), &p.word);
  return p;
}

// Without the reset, an option set by one test would be the starting value of the next, and
// results would depend on the order of the tests.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override { settings_reset(); }
  void TearDown() override { settings_reset(); }
};

// The defaults are a contract: the README lists them beside the bus examples,
// a bus reply reports them, and with them the framework gets exactly the
// pipelines its users know. Tests that parse command lines rely on the reset
// bringing every field back.
TEST_F(Settings, DefaultsDescribeTheKnownPipelinesAndComeBackOnReset) {
  // The first round ends with a full command line and a reset, so the second repeats the same
  // checks on records that had been changed.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "as built" : "after a command line that set every field, and a reset");
    EXPECT_EQ(audio_pipeline(uinfo_audio.encode, uinfo_audio.bitrate, uinfo_audio.rate, uinfo_audio.channel),
              "type=pipeline,serialize={shm-source:connect={pv:aac-1,br=128000,rate=48000,channel=2}"
              "+audio-sink:live=false}");
    EXPECT_EQ(video_pipeline(uinfo_video.encode, uinfo_video.width, uinfo_video.height, uinfo_video.bitrate,
                             uinfo_video.framerate, uinfo_video.gop_type, uinfo_video.gop),
              "type=pipeline,serialize={shm-source:connect={pv:h264-0,w=1920,h=1080,br=8000000,fr=30,"
              "gop_type=ippp,gop=15,plenckeys=vfrc-ring}+video-sink:live=false}");
    // The timestamp is widened to int so that a failure prints a number and not a character.
    EXPECT_EQ(std::make_tuple(std::string(uinfo_audio.path), uinfo_audio.filetotal, int(uinfo_audio.timestamp)),
              std::make_tuple(std::string("/tmp/media/ryx/audio"), 60, 0));
    EXPECT_EQ(std::make_tuple(std::string(uinfo_video.path), uinfo_video.filetotal, int(uinfo_video.timestamp)),
              std::make_tuple(std::string("/tmp/media/ryx/video"), 60, 0));
    // Each value differs from its default, so a field that the reset missed would show up in the
    // second round.
    ASSERT_TRUE(parse({"streamcap", "all", "-B", "1", "-E", "yuyv", "-F", "60", "-N", "2", "-P", "/v", "-O", "iiii",
                       "-G", "3", "-H", "4", "-W", "5", "-T", "-b", "6", "-c", "7", "-e", "pcm", "-n", "8", "-p", "/a",
                       "-r", "9", "-t"})
                    .ok);
    settings_reset();
  }
}

// Covers the short and long words in mixed case, and the fallback: "x" and "both" are not errors
// but mean both streams.
TEST_F(Settings, TypeWords) {
  const struct {
    const char *type;
    const char *word;
  } cases[] = {
      {"audio", "audio"}, {"A", "audio"},        {"AUDIO", "audio"},       {"a", "audio"},
      {"v", "video"},     {"Video", "video"},    {"VIDEO", "video"},       {"all", "audio_video"},
      {"x", "audio_video"}, {"both", "audio_video"}, {"audio_video", "audio_video"},
  };
  for (const auto &c : cases) {
    Parsed p = parse({"streamcap", c.type});
    EXPECT_TRUE(p.ok) << c.type;
    EXPECT_EQ(p.word, c.word) << c.type;
  }
}

// The first three lines fail on the check of the first argument, before getopt runs. The other
// three get past it and fail inside the scan.
TEST_F(Settings, UsageErrors) {
  EXPECT_FALSE(parse({"streamcap"}).ok);
  EXPECT_FALSE(parse({"streamcap", "-h"}).ok);
  EXPECT_FALSE(parse({"streamcap", "-B", "100", "video"}).ok) << "option before the type word";
  // Capturing starts here because only the following cases make getopt write to the standard
  // error.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(parse({"streamcap", "video", "-x"}).ok);
  EXPECT_FALSE(parse({"streamcap", "video", "--bogus"}).ok);
  EXPECT_FALSE(parse({"streamcap", "video", "-B"}).ok) << "missing argument";
  std::string err = testing::internal::GetCapturedStderr();
  // getopt's own diagnostics, in the words of this C library.
#ifdef __GLIBC__
  EXPECT_NE(err.find("video: invalid option -- 'x'"), std::string::npos) << err;
  EXPECT_NE(err.find("video: unrecognized option '--bogus'"), std::string::npos) << err;
#else  // musl
  // musl words both errors alike and leaves out the dashes, so the two C libraries need separate
  // expectations.
  EXPECT_NE(err.find("video: unrecognized option: x"), std::string::npos) << err;
  EXPECT_NE(err.find("video: unrecognized option: bogus"), std::string::npos) << err;
#endif
  // The parser hands getopt the arguments from the type word on, so messages start with "video:"
  // and not with the program's name.
  EXPECT_EQ(err.find("streamcap:"), std::string::npos) << "the type word names the diagnostics: " << err;
}

// The values are distinct within each record, so an option stored in the wrong field is noticed.
// The trailing operands show that extra words do not fail the parse.
TEST_F(Settings, EveryOptionReachesItsField) {
  Parsed p = parse({"streamcap", "all", "-B", "100", "-E", "YUYV", "-F", "60", "-N", "7", "-P", "/v", "-O", "IIII",
                    "-G", "3", "-H", "480", "-W", "640", "-T", "-b", "64000", "-c", "1", "-e", "G722", "-n", "9",
                    "-p", "/a", "-r", "16000", "-t", "extra", "operands"});
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(uinfo_video.bitrate, 100);
  EXPECT_STREQ(uinfo_video.encode, "YUYV");
  EXPECT_EQ(uinfo_video.framerate, 60);
  EXPECT_EQ(uinfo_video.filetotal, 7);
  EXPECT_STREQ(uinfo_video.path, "/v");
  // The GOP type is stored as a canonical lower-case word, while the encode names keep the case
  // they were given in.
  EXPECT_STREQ(uinfo_video.gop_type, "iiii");
  EXPECT_EQ(uinfo_video.gop, 3);
  EXPECT_EQ(uinfo_video.height, 480);
  EXPECT_EQ(uinfo_video.width, 640);
  EXPECT_EQ(uinfo_video.timestamp, 1);
  EXPECT_EQ(uinfo_audio.bitrate, 64000);
  EXPECT_EQ(uinfo_audio.channel, 1);
  EXPECT_STREQ(uinfo_audio.encode, "G722");
  EXPECT_EQ(uinfo_audio.filetotal, 9);
  EXPECT_STREQ(uinfo_audio.path, "/a");
  EXPECT_EQ(uinfo_audio.rate, 16000);
  EXPECT_EQ(uinfo_audio.timestamp, 1);
}

// Pairs that differ only in their first letter go to different records. "--Path=/pv" also covers
// the form with an equals sign.
TEST_F(Settings, LongNamesAreCaseSensitive) {
  ASSERT_TRUE(parse({"streamcap", "all", "--Bitrate", "5", "--bitrate", "6", "--GOP-type", "iiii", "--Path=/pv",
                     "--path", "/pa", "--Timestamp"})
                  .ok);
  EXPECT_EQ(uinfo_video.bitrate, 5);
  EXPECT_EQ(uinfo_audio.bitrate, 6);
  EXPECT_STREQ(uinfo_video.gop_type, "iiii");
  EXPECT_STREQ(uinfo_video.path, "/pv");
  EXPECT_STREQ(uinfo_audio.path, "/pa");
  EXPECT_EQ(uinfo_video.timestamp, 1);
  // Only the capitalised option was given, so the audio flag must still be 0.
  EXPECT_EQ(uinfo_audio.timestamp, 0);
}

// Checks how arguments are converted before they are stored. The rows share one record without a
// reset between them, and each parse overwrites the value of the row before.
TEST_F(Settings, NumbersAndGopWords) {
  const struct {
    const char *arg;
    int32_t value;
  } numbers[] = {{"0x10", 16}, {"010", 8}, {"fast", 0}, {"42", 42}, {"-3", -3}, {"12abc", 12}};
  // "fast" stores 0 and does not keep the default. "-3" is taken as the argument of -B although it
  // starts with a dash.
  for (const auto &n : numbers) {
    ASSERT_TRUE(parse({"streamcap", "v", "-B", n.arg}).ok);
    EXPECT_EQ(uinfo_video.bitrate, n.value) << n.arg;
  }
  const struct {
    const char *arg;
    const char *stored;
  } gops[] = {{"IIII", "iiii"}, {"iiii", "iiii"}, {"ibbp", "ippp"}, {"", "ippp"}, {"iiiii", "ippp"}};
  // Only the exact word in any letter case counts: "iiiii" is one letter too long and, like the
  // empty text, becomes "ippp".
  for (const auto &g : gops) {
    ASSERT_TRUE(parse({"streamcap", "v", "-O", g.arg}).ok);
    EXPECT_STREQ(uinfo_video.gop_type, g.stored) << g.arg;
  }
}

// Each refused text is one character over its limit: 12 for the encode name and 200 for the path.
// The parse still succeeds, and the accepted -e and -p after the refused -E show that it goes on.
TEST_F(Settings, TooLongTextIsRefusedAndTheSettingKept) {
  std::string path199(199, 'p'), path200(200, 'q');
  testing::internal::CaptureStderr();
  ASSERT_TRUE(parse({"streamcap", "all", "-E", "H264H264H264", "-e", "aac", "-P", path200, "-p", path199}).ok);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_STREQ(uinfo_video.encode, "h264");
  EXPECT_STREQ(uinfo_audio.encode, "aac");
  EXPECT_STREQ(uinfo_video.path, "/tmp/media/ryx/video");
  // A path of 199 characters is the longest that the field holds, and must arrive uncut.
  EXPECT_EQ(std::string(uinfo_audio.path), path199);
  EXPECT_NE(err.find("all: argument of -E is longer than 11 characters, ignored"), std::string::npos) << err;
  EXPECT_NE(err.find("all: argument of -P is longer than 199 characters, ignored"), std::string::npos) << err;
}

// A field of four bytes takes three characters and the NUL. "wxyz" would need a fifth byte, so it
// is refused and the earlier "xyz" must survive whole.
TEST(SettingsText, CopyRefusesWhatDoesNotFit) {
  char field[4] = "ab";
  EXPECT_EQ(settings_copy_text(field, sizeof field, "xyz"), 0);
  EXPECT_STREQ(field, "xyz");
  EXPECT_EQ(settings_copy_text(field, sizeof field, "wxyz"), -1);
  EXPECT_STREQ(field, "xyz");
  EXPECT_EQ(settings_copy_text(field, sizeof field, nullptr), -1);
}

TEST(Usage, TextIsExact) {
  char prog[] = "streamcap";
  char *argv[] = {prog, nullptr};
  testing::internal::CaptureStdout();
  EXPECT_EQ(usage(argv), 0);
  std::string out = testing::internal::GetCapturedStdout();
  // The text as the service's users know it, kept as a file.
  EXPECT_EQ(out, testkit::readFile(STREAMCAP_TESTDATA "/usage.txt"));
  // Every list line pads its left part with dots to 35 characters.
  size_t pos = 0;
  int lines = 0;
  while ((pos = out.find('\n', pos)) != std::string::npos) {
    // For the first line rfind finds nothing and returns npos; adding 1 wraps that to 0, the start
    // of the text.
    size_t start = out.rfind('\n', pos - 1) + 1;
    std::string line = out.substr(start, pos - start);
    ++pos;
    // Headings, blank lines and examples have no run of three dots and are skipped.
    if (line.find("...") == std::string::npos) continue;
    ++lines;
    // The first character after the dots starts the description; its index is the width of the
    // left part.
    size_t text = line.find_first_not_of('.', line.find("..."));
    EXPECT_EQ(text, 35u) << line;
  }
  // Three stream types, ten video options and seven audio options. A new option needs this count
  // and the usage file changed as well.
  EXPECT_EQ(lines, 20);
}

}  // namespace

namespace {

// Both sides are reduced to components before they are compared. "/tmp/media/" becomes tmp, media
// and "//tmp/./media//x/" becomes tmp, media, x, so the second lies beneath the first.
TEST(FramePaths, BeneathTheCaptureRoot) {
  const struct {
    const char *root, *path;
    bool beneath;
  } cases[] = {
      {"/tmp/media", "/tmp/media/ryx/video", true},
      {"/tmp/media/", "//tmp/./media//x/", true},
      {"/", "/anywhere", true},
      {"/tmp/media", "/tmp/media", false},
      {"/tmp/media", "/tmp/media/.", false},
      {"/tmp/media", "/tmp/mediafoo/x", false},
      {"/tmp/media", "/tmp/media/../etc", false},
      {"/tmp/media", "/tmp/media/a/../b", false},
      {"/tmp/media", "/tmp/media/..", false},
      {"/tmp/media", "tmp/media/x", false},
      {"/tmp/media", "", false},
      {"/tmp/media", nullptr, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(settings_path_beneath(c.root, c.path), c.beneath) << c.root << " " << (c.path ? c.path : "(null)");
  // Holds only if STREAMCAP_CAPTURE_ROOT does not name another root and nothing in this process
  // has set one before.
  EXPECT_STREQ(settings_capture_root(), "/tmp/media") << "the parent of the default frame paths";
}

// Walks the limit of 99 characters from both sides. With 90 characters of path, a ring of 1000
// ends in "/frame999" and makes 99, while 1001 ends in "/frame1000" and makes 100. A path of 199
// fits its settings field but is too long for a frame name.
TEST(FramePaths, LongestFrameNameMustFit) {
  const std::string p91(91, 'p');  // with "/frame59": 99 characters
  const struct {
    std::string path;
    int32_t filetotal;
    bool fits;
  } cases[] = {
      {p91, 60, true},
      {p91, 0, true},  // 0: the ring of 60
      {p91, 100, true},
      {p91, 101, false},  // "frame100"
      {p91.substr(1), 1000, true},
      {p91.substr(1), 1001, false},
      {std::string(199, 'p'), 1, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(settings_frame_names_fit(c.path.c_str(), c.filetotal), c.fits) << c.path.size() << " " << c.filetotal;
  // A null path stands for the default video directory, which is far below the limit.
  EXPECT_TRUE(settings_frame_names_fit(nullptr, 60));
}

}  // namespace
