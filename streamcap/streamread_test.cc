#include "streamread.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "testkit.h"

namespace {

struct Parsed {
  bool ok;
  std::string err;  // what the parser printed
};

Parsed parse(std::vector<std::string> words, StreamReadOptions *o) {
  words.insert(words.begin(), "streamread");
  std::vector<char *> argv;
  for (auto &w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  testing::internal::CaptureStderr();
  bool ok = streamread_parse(static_cast<int>(words.size()), argv.data(), o);
  return {ok, testing::internal::GetCapturedStderr()};
}

TEST(StreamreadOptions, DefaultsAndOptions) {
  StreamReadOptions o;
  ASSERT_TRUE(parse({"video"}, &o).ok);
  EXPECT_EQ(o.directory, "/tmp/media/ryx/video");
  EXPECT_EQ(o.total, 60u);
  EXPECT_EQ(o.count, -1);
  EXPECT_FALSE(o.wait);
  EXPECT_EQ(o.key, KeyStart::kAuto);
  ASSERT_TRUE(parse({"audio", "-d", "/x", "-n", "0x10", "-c", "5", "-t", "1.5", "-o", "f", "-l", "-q", "-w", "-a"}, &o)
                  .ok);
  EXPECT_EQ(o.stream, "audio");
  EXPECT_EQ(o.directory, "/x");
  EXPECT_EQ(o.total, 16u);
  EXPECT_EQ(o.count, 5);
  EXPECT_DOUBLE_EQ(o.seconds, 1.5);
  EXPECT_EQ(o.output, "f");
  EXPECT_TRUE(o.lock);
  EXPECT_TRUE(o.quiet);
  EXPECT_TRUE(o.wait);
  EXPECT_EQ(o.key, KeyStart::kNo);
  ASSERT_TRUE(parse({"video", "--ring", "/r", "-k"}, &o).ok);
  EXPECT_EQ(o.ring, "/r");
  EXPECT_EQ(o.key, KeyStart::kYes);
}

// Each refusal names what is wrong, in the program's own name (the stream
// word stands where getopt would put the program's name).
TEST(StreamreadOptions, RefusalsSayWhy) {
  const struct {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{}, "streamread: which stream, audio or video?\n"},
      {{"both"}, "streamread: the first word names the stream, audio or video, not \"both\"\n"},
      {{"-n", "5", "video"}, "streamread: the first word names the stream, audio or video, not \"-n\"\n"},
      {{"video", "-n", "0"}, "streamread: -n 0: the ring size is a number of files, 1 or more\n"},
      {{"video", "-n", "x"}, "streamread: -n x: the ring size is a number of files, 1 or more\n"},
      {{"video", "-c", "-1"}, "streamread: -c -1: the count is a number of frames, 0 or more\n"},
      {{"video", "-t", "abc"}, "streamread: -t abc: the time is a number of seconds, 0 or more\n"},
      {{"video", "-t"}, "streamread: option -t needs a value\n"},
      {{"video", "--ring"}, "streamread: option --ring needs a value\n"},
      {{"video", "extra"}, "streamread: unexpected word \"extra\"\n"},
      {{"video", "-z"}, "streamread: unknown option -z\n"},
      {{"video", "--fast"}, "streamread: unknown option --fast\n"},
      {{"video", "--ring", "/r", "-t", "1"},
       "streamread: --ring copies a ring at rest: -d, -t, -w and -l follow a running capture\n"},
  };
  for (const auto &c : cases) {
    StreamReadOptions o;
    Parsed p = parse(c.words, &o);
    EXPECT_FALSE(p.ok) << c.err;
    EXPECT_EQ(p.err, c.err);
  }
}

// Frame m lives in file m % total and is rewritten by frame m + total; the
// writer publishes a frame once it is complete, and holds the stream
// semaphore while it stores one.
TEST(StreamreadRing, ACopyIsTornOnceTheWriterMayHaveReachedItsFile) {
  const uint32_t total = 20;
  const struct {
    const char *what;
    uint64_t frame, newest_after;
    bool record_read, held, torn;
  } cases[] = {
      {"nothing new during the copy", 100, 100, true, false, false},
      {"the writer two frames short of the file", 100, 118, true, false, false},
      // The newest is the frame before the one that reuses the file: the
      // writer may be writing it right now.
      {"the file is the next one the writer takes", 100, 119, true, false, true},
      {"the same, with the stream semaphore held", 100, 119, true, true, false},
      {"the file rewritten before the hold", 100, 120, true, true, true},
      {"the file rewritten, unheld", 100, 120, true, false, true},
      {"a whole ring and more during the copy", 100, 150, true, false, true},
      {"the record could not be read after the copy", 100, 100, false, true, true},
      {"the first frames of a ring", 0, 18, true, false, false},
      {"the first frame, its file next", 0, 19, true, false, true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(streamread_copy_torn(c.frame, c.newest_after, c.record_read, total, c.held), c.torn) << c.what;

  // A ring of one file is rewritten by the very next frame.
  EXPECT_TRUE(streamread_copy_torn(7, 7, true, 1, false));
  EXPECT_FALSE(streamread_copy_torn(7, 7, true, 1, true));
  EXPECT_TRUE(streamread_copy_torn(7, 8, true, 1, true));
}

TEST(StreamreadRing, TheOldestIntactFrameKeepsClearOfTheWriter) {
  const struct {
    uint64_t newest;
    uint32_t total;
    bool held;
    uint64_t oldest;
  } cases[] = {
      {100, 20, false, 82},  // 101 may be rewriting 81's file
      {100, 20, true, 81},
      {5, 20, false, 0},  // the ring has not wrapped yet
      {18, 20, false, 0},
      {19, 20, false, 1},
      {7, 1, true, 7},
      {7, 2, false, 7},
  };
  for (const auto &c : cases)
    EXPECT_EQ(streamread_oldest_intact(c.newest, c.total, c.held), c.oldest) << c.newest << "/" << c.total;
  // The two rules agree: the oldest intact frame, copied while nothing new
  // comes, is never torn; the one before it is.
  for (bool held : {false, true}) {
    uint64_t oldest = streamread_oldest_intact(100, 20, held);
    EXPECT_FALSE(streamread_copy_torn(oldest, 100, true, 20, held));
    EXPECT_TRUE(streamread_copy_torn(oldest - 1, 100, true, 20, held));
  }
}

TEST(StreamreadKeyFrames, TheFirstSliceDecides) {
  using Bytes = std::vector<uint8_t>;
  const struct {
    const char *what;
    bool video;
    Bytes frame;
    bool key;
  } cases[] = {
      {"IDR slice", true, {0, 0, 0, 1, 0x65, 0x88}, true},
      {"SPS, PPS, then IDR", true, {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x65, 0x88}, true},
      {"SEI then IDR, three-byte start codes", true, {0, 0, 1, 0x06, 5, 0, 0, 1, 0x25, 0x88}, true},
      {"P slice", true, {0, 0, 0, 1, 0x41, 0x9a}, false},
      {"SEI then P slice", true, {0, 0, 0, 1, 0x06, 1, 0, 0, 1, 0x41}, false},
      {"parameter sets alone", true, {0, 0, 0, 1, 0x67, 0x42}, false},
      {"raw picture bytes", true, {0x10, 0x80, 0x10, 0x80}, true},
      {"empty frame", true, {}, true},
      {"an audio frame that looks like a P slice", false, {0, 0, 0, 1, 0x41}, true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(streamread_key_frame(c.video, c.frame.data(), c.frame.size()), c.key) << c.what;
}

TEST(StreamreadRing, OrderOfARingAtRest) {
  using Files = std::vector<RingFile>;
  const auto numbers = [](Files f) {
    streamread_ring_order(&f);
    std::vector<uint32_t> n;
    for (const auto &x : f) n.push_back(x.number);
    return n;
  };
  // Distinct times: the times alone.
  EXPECT_EQ(numbers({{30, 0}, {10, 1}, {20, 2}}), (std::vector<uint32_t>{1, 2, 0}));
  // Frames 5..9 then 10, 11 in files 0, 1: one tick holds files 4, 0 and 1.
  EXPECT_EQ(numbers({{9, 0}, {9, 1}, {5, 2}, {5, 3}, {9, 4}}), (std::vector<uint32_t>{2, 3, 4, 0, 1}));
  // One tick across the wrap, and the latest tick too.
  EXPECT_EQ(numbers({{7, 0}, {9, 1}, {9, 2}, {3, 3}, {7, 4}}), (std::vector<uint32_t>{3, 4, 0, 1, 2}));
  // All at one time: the ring's order from file 0.
  EXPECT_EQ(numbers({{1, 2}, {1, 0}, {1, 1}}), (std::vector<uint32_t>{0, 1, 2}));
  // A restart began the ring anew at file 0: the older pass's files come
  // first, by their times.
  EXPECT_EQ(numbers({{50, 0}, {51, 1}, {30, 2}, {10, 3}, {31, 4}}), (std::vector<uint32_t>{3, 2, 4, 0, 1}));
}

// A ring copied home: its files come out oldest first, from the first key
// frame, and the files that are no frames of the ring stay out.
TEST(StreamreadRing, CopiesARingAtRestOldestFirstFromAKeyFrame) {
  testkit::TempDir dir;
  const std::string ring = dir / "ring";
  ASSERT_EQ(mkdir(ring.c_str(), 0755), 0);
  // A ring of five files that wrapped: frames 3 to 7 in files 3, 4, 0, 1, 2,
  // a key frame at frame 5 (file 0), files 0 and 1 written in one tick.
  const struct {
    int file;
    int64_t second;
    std::string bytes;
  } frames[] = {
      {3, 100, std::string("\0\0\0\1\x41P3", 7)}, {4, 101, std::string("\0\0\0\1\x41P4", 7)},
      {0, 102, std::string("\0\0\0\1\x65I5", 7)}, {1, 102, std::string("\0\0\0\1\x41P6", 7)},
      {2, 103, std::string("\0\0\0\1\x41P7", 7)},
  };
  for (const auto &f : frames) {
    const std::string path = ring + "/frame" + std::to_string(f.file);
    testkit::writeFile(path, f.bytes);
    struct timespec t[2] = {{f.second, 0}, {f.second, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
  }
  testkit::writeFile(ring + "/frame07", "not a ring file");
  testkit::writeFile(ring + "/notes", "nor this");
  ASSERT_EQ(mkdir((ring + "/frame8").c_str(), 0755), 0);

  const struct {
    KeyStart key;
    std::string expected;
    uint64_t frames, skipped;
  } cases[] = {
      {KeyStart::kYes, frames[2].bytes + frames[3].bytes + frames[4].bytes, 3, 2},
      {KeyStart::kNo, frames[0].bytes + frames[1].bytes + frames[2].bytes + frames[3].bytes + frames[4].bytes, 5, 0},
      // Not a terminal: a file begins at a key frame.
      {KeyStart::kAuto, frames[2].bytes + frames[3].bytes + frames[4].bytes, 3, 2},
  };
  for (const auto &c : cases) {
    StreamReadOptions o;
    o.stream = "video";
    o.ring = ring;
    o.total = 10;
    o.output = dir / "out.h264";
    o.key = c.key;
    testing::internal::CaptureStderr();
    StreamReadResult r = streamread_run(o);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, kStreamReadOk) << err;
    EXPECT_EQ(r.frames, c.frames);
    EXPECT_EQ(r.skipped, c.skipped);
    EXPECT_EQ(testkit::readFile(dir / "out.h264"), c.expected);
  }

  StreamReadOptions o;
  o.stream = "video";
  o.ring = dir / "missing";
  o.quiet = true;
  testing::internal::CaptureStderr();
  EXPECT_EQ(streamread_run(o).status, kStreamReadIoError);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "streamread: cannot read the ring " + (dir / "missing") + ": No such file or directory\n");
}

}  // namespace
