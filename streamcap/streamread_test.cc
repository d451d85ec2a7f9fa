#include "streamread.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

bool parse(std::vector<std::string> words, StreamReadOptions *o) {
  words.insert(words.begin(), "streamread");
  std::vector<char *> argv;
  for (auto &w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  return streamread_parse(static_cast<int>(words.size()), argv.data(), o);
}

TEST(StreamreadOptions, DefaultsAndOptions) {
  StreamReadOptions o;
  ASSERT_TRUE(parse({"video"}, &o));
  EXPECT_EQ(o.directory, "/tmp/media/ryx/video");
  EXPECT_EQ(o.total, 60u);
  EXPECT_EQ(o.count, -1);
  ASSERT_TRUE(parse({"audio", "-d", "/x", "-n", "0x10", "-c", "5", "-t", "1.5", "-o", "f", "-l", "-q"}, &o));
  EXPECT_EQ(o.stream, "audio");
  EXPECT_EQ(o.directory, "/x");
  EXPECT_EQ(o.total, 16u);
  EXPECT_EQ(o.count, 5);
  EXPECT_DOUBLE_EQ(o.seconds, 1.5);
  EXPECT_EQ(o.output, "f");
  EXPECT_TRUE(o.lock);
  EXPECT_TRUE(o.quiet);
}

TEST(StreamreadOptions, Refused) {
  const std::vector<std::vector<std::string>> bad = {
      {}, {"both"}, {"-n", "5", "video"}, {"video", "-n", "0"}, {"video", "-n", "x"},
      {"video", "-c", "-1"}, {"video", "-t", "soon"}, {"video", "extra"}, {"video", "-z"},
  };
  for (const auto &words : bad) {
    StreamReadOptions o;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(parse(words, &o)) << words.size();
    testing::internal::GetCapturedStderr();
  }
}

}  // namespace
