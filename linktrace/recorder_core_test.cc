// The recorder's rings and writer: records from several threads arrive
// whole and in each thread's order, a disk that refuses or stalls costs
// records (counted) and never the callers' progress, and files rotate.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "recorder_core.h"
#include "testkit.h"
#include "trace_reader.h"
#include "trace_text.h"
#include "tolva_opcodes.h"

namespace {

using linktrace::Recorder;
using linktrace::RecorderConfig;
using linktrace::RecordWriter;

// One record of kind Message whose word 0 is the producing thread and word 1
// its own count; false when it was dropped.
bool record(Recorder &rec, uint32_t thread, uint32_t count, uint64_t timeNs = 0) {
  RecordWriter w;
  if (!w.open(rec, 200)) return false;
  linktrace::RecordHeader h{};
  h.kind = static_cast<uint8_t>(linktrace::Kind::Message);
  h.headerBytes = sizeof h;
  h.wordCount = 2;
  h.seq = rec.nextSeq();
  w.put(&h, sizeof h);
  uint32_t words[2] = {thread, count};
  w.put(words, sizeof words);
  w.commit(timeNs ? timeNs : count);
  return true;
}

// Runs two producers of n records each to their end; the records dropped.
uint64_t produce(Recorder &rec, uint32_t n) {
  std::atomic<uint64_t> dropped{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 1; t <= 2; ++t)
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < n; ++i)
        if (!record(rec, t, i)) dropped++;
    });
  for (auto &t : threads) t.join();
  return dropped;
}

linktrace::Trace readBack(const std::string &path) {
  linktrace::Trace t;
  std::string why;
  EXPECT_TRUE(linktrace::readTrace({path}, &t, &why)) << why;
  return t;
}

TEST(Recorder, TwoThreadsUnderLoadLoseAndReorderNothing) {
  testkit::TempDir dir;
  int fd = open((dir / "out.pcapng").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  Recorder rec;
  RecorderConfig c;
  c.outFd = fd;
  c.bufferBytes = 8u << 20;  // room for all: nothing may go missing
  c.session = "test";
  std::string why;
  ASSERT_TRUE(rec.start(c, &why)) << why;
  constexpr uint32_t kEach = 20000;
  EXPECT_EQ(produce(rec, kEach), 0u);
  rec.stop();
  close(fd);
  EXPECT_EQ(rec.figures().dropped, 0u);
  EXPECT_EQ(rec.figures().written, 2u * kEach);

  linktrace::Trace t = readBack(dir / "out.pcapng");
  ASSERT_EQ(t.records.size(), 2u * kEach);
  EXPECT_EQ(t.session, "test file=0");
  // In seq order, each thread's records come in the order it made them, and
  // every seq is there once.
  std::map<uint32_t, uint32_t> next = {{1, 0}, {2, 0}};
  for (size_t i = 0; i < t.records.size(); ++i) {
    const linktrace::Record &r = t.records[i];
    ASSERT_EQ(r.h.seq, i + 1);
    ASSERT_EQ(r.words.size(), 2u);
    ASSERT_EQ(r.words[1], next[r.words[0]]++) << "thread " << r.words[0] << " at seq " << r.h.seq;
  }
  EXPECT_EQ(next[1], kEach);
  EXPECT_EQ(next[2], kEach);
}

TEST(Recorder, AFullDiskCostsRecordsNotTime) {
  int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full here";
  Recorder rec;
  RecorderConfig c;
  c.outFd = fd;
  c.bufferBytes = 64u << 10;
  std::string why;
  ASSERT_TRUE(rec.start(c, &why)) << why;
  uint64_t notRinged = produce(rec, 5000);
  rec.stop();
  close(fd);
  // Every record is accounted for: dropped at the ring, or lost with the
  // writes that the full device refused.
  linktrace::RecorderFigures f = rec.figures();
  EXPECT_EQ(f.written, 0u);
  EXPECT_EQ(f.recorded + notRinged, 10000u);
  EXPECT_EQ(f.dropped, 10000u);
}

TEST(Recorder, AStalledDiskCostsRecordsAndSaysHowMany) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  Recorder rec;
  RecorderConfig c;
  c.outFd = p[1];
  c.bufferBytes = 64u << 10;
  std::string why;
  ASSERT_TRUE(rec.start(c, &why)) << why;
  // Nobody reads the pipe: the writer blocks once it is full, and the
  // producers must still get through.
  constexpr uint32_t kEach = 20000;
  uint64_t dropped = produce(rec, kEach);
  EXPECT_GT(dropped, 0u);
  std::string stream;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) stream.append(buf, static_cast<size_t>(n));
  });
  rec.stop();
  close(p[1]);
  reader.join();
  close(p[0]);
  testkit::TempDir dir;
  testkit::writeFile(dir / "out.pcapng", stream);
  linktrace::Trace t = readBack(dir / "out.pcapng");
  EXPECT_EQ(t.records.size() + t.dropped, 2u * kEach);
  EXPECT_EQ(t.dropped, rec.figures().dropped);
  EXPECT_FALSE(t.drops.empty());
}

std::vector<std::string> filesIn(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  while (struct dirent *e = d ? readdir(d) : nullptr)
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  if (d) closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Recorder, RotatesBySizeAndKeepsTheNewestFiles) {
  testkit::TempDir dir;
  Recorder rec;
  RecorderConfig c;
  c.dir = dir / "trace";
  c.name = "prog";
  c.fileSize = 16u << 10;
  c.files = 3;
  c.session = "s";
  std::string why;
  ASSERT_TRUE(rec.start(c, &why)) << why;
  for (uint32_t i = 0; i < 3000; ++i) {
    ASSERT_TRUE(record(rec, 1, i));
    if (i % 100 == 99) usleep(3000);  // several passes of the writer, so several files
  }
  rec.stop();
  struct stat st;
  ASSERT_EQ(stat(c.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::vector<std::string> names = filesIn(c.dir);
  ASSERT_EQ(names.size(), 3u);
  uint32_t files = rec.figures().files;
  ASSERT_GT(files, 3u);
  // The kept files are the last three, each a trace of its own, and between
  // them no record is missing up to the last one made.
  std::vector<std::string> paths;
  std::string pid = std::to_string(getpid());
  for (uint32_t n = files - 3; n < files; ++n) {
    std::string name = "prog-" + pid + "-" + std::to_string(n) + ".pcapng";
    ASSERT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    linktrace::Trace one = readBack(c.dir + "/" + name);
    EXPECT_EQ(one.session, "s file=" + std::to_string(n));
    EXPECT_FALSE(one.records.empty());
    paths.push_back(c.dir + "/" + name);
  }
  linktrace::Trace all;
  ASSERT_TRUE(linktrace::readTrace(paths, &all, &why)) << why;
  for (size_t i = 1; i < all.records.size(); ++i) ASSERT_EQ(all.records[i].h.seq, all.records[i - 1].h.seq + 1);
  EXPECT_EQ(all.records.back().h.seq, 3000u);
}

TEST(Recorder, RefusesADirectoryOthersCanWrite) {
  testkit::TempDir dir;
  std::string open = dir / "open";
  ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  Recorder rec;
  RecorderConfig c;
  c.dir = open;
  c.name = "prog";
  std::string why;
  EXPECT_FALSE(rec.start(c, &why));
  EXPECT_NE(why.find("not this user's alone"), std::string::npos) << why;
  EXPECT_TRUE(filesIn(open).empty());
}

// Time stamps in other units than the recorder's nanoseconds convert exactly,
// and one too large for nanoseconds is refused rather than wrapped.
TEST(TraceReader, ConvertsTheInterfacesTimeUnits) {
  testkit::TempDir dir;
  std::string path = dir / "out.pcapng";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  Recorder rec;
  RecorderConfig c;
  c.outFd = fd;
  std::string why;
  ASSERT_TRUE(rec.start(c, &why)) << why;
  constexpr uint64_t kTime = 1797000000123456789u;  // in 2026, as nanoseconds since 1970
  ASSERT_TRUE(record(rec, 1, 0, kTime));
  rec.stop();
  close(fd);
  const std::string original = testkit::readFile(path);
  const linktrace::Trace ns = readBack(path);
  ASSERT_EQ(ns.records.size(), 1u);
  ASSERT_EQ(ns.records[0].timeNs, kTime);

  // if_tsresol: option 9, length 1, the power of ten
  const std::string option("\x09\x00\x01\x00\x09", 5);
  size_t at = original.find(option);
  ASSERT_NE(at, std::string::npos);
  struct Case {
    char power;
    bool readable;
    uint64_t expected;
  } cases[] = {
      {10, true, kTime / 10},
      {19, true, kTime / 10000000000u},
      {6, false, 0},  // the same count as microseconds is past 2^64 ns
      {0, false, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(int(k.power));
    std::string edited = original;
    edited[at + 4] = k.power;
    testkit::writeFile(path, edited);
    linktrace::Trace t;
    why.clear();
    ASSERT_EQ(linktrace::readTrace({path}, &t, &why), k.readable) << why;
    if (k.readable)
      EXPECT_EQ(t.records.at(0).timeNs, k.expected);
    else
      EXPECT_NE(why.find("has a time out of range"), std::string::npos) << why;
  }
}

// A record's words are as many as the file says: every request and reply of
// the file service prints with fewer words than it should have.
TEST(TraceText, RecordsWithTooFewWordsPrint) {
  for (linktrace::Kind kind : {linktrace::Kind::Request, linktrace::Kind::Reply})
    for (uint32_t op = 0; op < tolva::kOpcodeSlots; ++op)
      for (size_t words = 0; words < 4; ++words) {
        linktrace::Record r;
        r.h.kind = static_cast<uint8_t>(kind);
        std::strcpy(r.h.service, "tolva");
        r.words.assign(words, 0);
        if (words) r.words[0] = op;
        EXPECT_NE(linktrace::recordLine(r, 0).find("tolva"), std::string::npos);
      }
}

}  // namespace
