#include "frame_store.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdarg.h>
#include <sys/sem.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

#include "ipc_namespace.h"
#include "pipeline_description.h"
#include "ryx_capture.h"
#include "ryx_host.h"
#include "settings.h"
#include "stream_app.h"
#include "sysv.h"
#include "testkit.h"

// The store's system-log lines, caught here instead of going to the system
// log: this binary's own syslog (and its fortified form) takes the place of
// the C library's for the code linked into it.
namespace {
std::mutex g_logMutex;
std::vector<std::string> g_log;

void logLine(int priority, const char *format, va_list ap) {
  char text[512];
  vsnprintf(text, sizeof text, format, ap);
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_log.push_back(std::to_string(priority) + " " + text);
}

std::vector<std::string> takeLog() {
  std::lock_guard<std::mutex> lock(g_logMutex);
  std::vector<std::string> lines;
  lines.swap(g_log);
  return lines;
}
}  // namespace

extern "C" void syslog(int priority, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  logLine(priority, format, ap);
  va_end(ap);
}

extern "C" void __syslog_chk(int priority, int, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  logLine(priority, format, ap);
  va_end(ap);
}

namespace {

StreamcapContext &ctx() { return streamcap_ctx(); }

int semval(int id) { return semctl(id, 0, GETVAL); }

// A video capture instance that is created but never played: the test hands
// it frames itself.
class FrameStore : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_IPC_NAMESPACE();
    settings_set_capture_root(dir_.path().c_str());
    cap_.reset(new RyxCapture(STREAM_SINK_VIDEO, video_pipeline("h264", 320, 240, 1000000, 30, "ippp", 15).c_str()));
    ASSERT_TRUE(cap_->created_);
    setPath(dir_ / "v");
  }
  void TearDown() override {
    ctx().stream_video = nullptr;
    cap_.reset();
    RyxBase::uninit();
  }
  void setPath(const std::string &p) { snprintf(cap_->frame_path_, sizeof cap_->frame_path_, "%s", p.c_str()); }
  int store(const std::string &bytes, int32_t index) {
    return sink_sendpkt("video", cap_.get(), reinterpret_cast<const uint8_t *>(bytes.data()),
                        static_cast<int32_t>(bytes.size()), index);
  }
  std::string file(int n) { return testkit::readFile(dir_ / ("v/frame" + std::to_string(n))); }
  std::pair<uint32_t, uint32_t> record() { return {cap_->shm_->circle, cap_->shm_->index}; }

  testkit::TempDir dir_;
  std::unique_ptr<RyxCapture> cap_;
};

TEST_F(FrameStore, RingAndRecordFollowEachFrame) {
  EXPECT_EQ(record(), std::make_pair(0xFFFFFFFFu, 0xFFFFFFFFu)) << "fresh record: no frame yet";
  for (uint32_t total : {1u, 3u, 60u}) {
    SCOPED_TRACE(total);
    cap_->frame_total_ = total;
    cap_->file_index_ = 0;
    cap_->circle_count_ = 0;
    for (uint32_t i = 0; i <= total * 2; ++i) {
      ASSERT_EQ(store("frame-" + std::to_string(i), static_cast<int32_t>(i)), 0);
      EXPECT_EQ(record(), std::make_pair(i / total, i % total)) << i;
      EXPECT_EQ(file(i % total), "frame-" + std::to_string(i));
    }
    EXPECT_EQ(semval(cap_->sem2_id_), 1);
    EXPECT_EQ(semval(cap_->sem_id_), 1);
  }
}

TEST_F(FrameStore, CircleCountWrapsWithANotice) {
  cap_->frame_total_ = 2;
  cap_->circle_count_ = 0xFFFFFFFFu;
  takeLog();
  ASSERT_EQ(store("a", 0), 0);
  EXPECT_TRUE(takeLog().empty());
  EXPECT_EQ(record(), std::make_pair(0xFFFFFFFFu, 0u));
  ASSERT_EQ(store("b", 1), 0);
  EXPECT_EQ(record(), std::make_pair(0xFFFFFFFFu, 1u));
  EXPECT_EQ(takeLog(), std::vector<std::string>{std::to_string(LOG_NOTICE) +
                                                " stream.video: frame circle overflowed(ignored)."});
  EXPECT_EQ(cap_->circle_count_, 0u);
  EXPECT_EQ(cap_->file_index_, 0u);
  ASSERT_EQ(store("c", 2), 0);
  EXPECT_EQ(record(), std::make_pair(0u, 0u));
  EXPECT_EQ(file(0), "c");
}

TEST_F(FrameStore, EmptyFrameIsStoredAndPublished) {
  ASSERT_EQ(store("", 0), 0);
  struct stat st;
  ASSERT_EQ(stat((dir_ / "v/frame0").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(record(), std::make_pair(0u, 0u));
}

TEST_F(FrameStore, FrameLossIsReportedButTheFrameStored) {
  const std::string lossLine = std::to_string(LOG_ERR) + " stream.video, frame loss, current index = ";
  const struct {
    std::vector<int32_t> indexes;
    std::string report;
    std::vector<std::string> log;
  } cases[] = {
      {{1234}, "", {}},  // first frame of an instance: never checked
      {{5, 8}, "8v_ ", {lossLine + "8, former index = 5"}},
      {{5, 5}, "5v_ ", {lossLine + "5, former index = 5"}},  // a repeated index is a loss too
      {{5, 6, 0}, "", {}},                                    // index 0 never is
      {{0, 1, 2, 4, 5, 9}, "4v_ 9v_ ", {lossLine + "4, former index = 2", lossLine + "9, former index = 5"}},
      {{INT_MAX - 1, INT_MAX, INT_MIN}, "", {}},  // the sequence wraps with the 32-bit counter
  };
  for (const auto &c : cases) {
    cap_->streaming_ = false;
    takeLog();
    testing::internal::CaptureStderr();
    for (int32_t i : c.indexes) ASSERT_EQ(store("x" + std::to_string(i), i), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.report) << c.indexes.size();
    EXPECT_EQ(takeLog(), c.log) << c.indexes.size();
    EXPECT_EQ(cap_->former_index_, c.indexes.back());
    EXPECT_EQ(file(static_cast<int>(cap_->file_index_ + cap_->frame_total_ - 1) % cap_->frame_total_),
              "x" + std::to_string(c.indexes.back()))
        << "the last frame is stored as usual";
  }
  // After a stop (streaming_ cleared) the next frame is a first frame again.
  cap_->streaming_ = false;
  testing::internal::CaptureStderr();
  ASSERT_EQ(store("y", 100), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(cap_->streaming_);
}

TEST_F(FrameStore, MissingDirectoriesAreMadeLevelByLevel) {
  setPath(dir_ / "a/b/c");
  ASSERT_EQ(store("deep", 0), 0);
  EXPECT_EQ(testkit::readFile(dir_ / "a/b/c/frame0"), "deep");
  struct stat st;
  ASSERT_EQ(stat((dir_ / "a/b").c_str(), &st), 0);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);

  // An existing directory is left alone; a trailing '/' is accepted.
  testkit::writeFile(dir_ / "a/keep", "k");
  EXPECT_EQ(create_directory((dir_ / "a/").c_str()), 1);
  EXPECT_EQ(create_directory((dir_ / "a/b/x/").c_str()), 1);
  EXPECT_EQ(testkit::readFile(dir_ / "a/keep"), "k");
  testing::internal::CaptureStderr();
  EXPECT_EQ(create_directory(""), create_directory("/")) << "an empty path is the root of the file system";
  testing::internal::GetCapturedStderr();

  testing::internal::CaptureStderr();
  EXPECT_EQ(create_directory((dir_ / "a/keep/sub").c_str()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Create directory " + (dir_ / "a/keep/sub") + " refused: " + (dir_ / "a/keep") + " is not a directory\n");
}

TEST_F(FrameStore, FileErrorLosesTheFrameAndGivesTheSemaphoreBack) {
  ASSERT_EQ(store("first", 0), 0);
  ASSERT_EQ(mkdir((dir_ / "v/frame1").c_str(), 0755), 0);  // frame1 cannot be opened for writing
  testing::internal::CaptureStderr();
  EXPECT_EQ(store("second", 1), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "open " + (dir_ / "v/frame1") + " failed!\n");
  EXPECT_EQ(record(), std::make_pair(0u, 0u)) << "nothing published";
  EXPECT_EQ(cap_->file_index_, 1u) << "the next frame goes to the same file";
  EXPECT_EQ(semval(cap_->sem2_id_), 1);

  rmdir((dir_ / "v/frame1").c_str());
  ASSERT_EQ(store("third", 2), 0);
  EXPECT_EQ(file(1), "third");
  EXPECT_EQ(record(), std::make_pair(0u, 1u));
}

// Whatever stands under a frame file's name that is not a regular file is
// replaced by one: a link is never followed, a FIFO never waited for (with a
// reader or without), and the ring does not stall on either.
TEST_F(FrameStore, OddEntriesUnderFrameNamesAreReplaced) {
  ASSERT_EQ(store("first", 0), 0);
  testkit::writeFile(dir_ / "target", "precious");
  ASSERT_EQ(symlink((dir_ / "target").c_str(), (dir_ / "v/frame1").c_str()), 0);
  ASSERT_EQ(mkfifo((dir_ / "v/frame2").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo((dir_ / "v/frame3").c_str(), 0644), 0);
  UniqueFd reader(open((dir_ / "v/frame3").c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader.valid());
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(store("frame" + std::to_string(i), i), 0) << i;
  EXPECT_EQ(testkit::readFile(dir_ / "target"), "precious");
  for (int i = 1; i <= 3; ++i) {
    struct stat st;
    ASSERT_EQ(lstat((dir_ / ("v/frame" + std::to_string(i))).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << i;
    EXPECT_EQ(file(i), "frame" + std::to_string(i));
  }
  char b;
  EXPECT_EQ(read(reader.get(), &b, 1), 0) << "nothing written into the FIFO";
  EXPECT_EQ(record(), std::make_pair(0u, 3u));
  EXPECT_EQ(semval(cap_->sem2_id_), 1);
}

TEST_F(FrameStore, OverlongFileNameLosesTheFrame) {
  std::string longDir = dir_.path() + "/" + std::string(95 - dir_.path().size() - 1, 'd');
  ASSERT_EQ(longDir.size(), 95u);
  setPath(longDir);  // "<95 chars>/frame0" is 102 characters
  testing::internal::CaptureStderr();
  EXPECT_EQ(store("x", 0), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("is longer than 99 characters, frame lost!"), std::string::npos) << err;
  EXPECT_EQ(semval(cap_->sem2_id_), 1);
  EXPECT_EQ(record(), std::make_pair(0xFFFFFFFFu, 0xFFFFFFFFu));
}

TEST_F(FrameStore, FileNamesUpToTheirLimit) {
  struct Case {
    size_t dirLength;  // "<dir>/frame0" is dirLength + 7 characters
    int result;
  } cases[] = {{92, 0}, {93, -1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dirLength);
    std::string dir = dir_.path() + "/" + std::string(c.dirLength - dir_.path().size() - 1, 'n');
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    setPath(dir);
    cap_->file_index_ = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(store("x", 0), c.result);
    testing::internal::GetCapturedStderr();
    if (c.result == 0) {
      EXPECT_EQ(testkit::readFile(dir + "/frame0"), "x");
    }
  }
  // Every digit of the index, and the suffix after it.
  setPath(dir_.path() + "/v");
  snprintf(cap_->file_suffix_, sizeof cap_->file_suffix_, ".raw");
  cap_->frame_total_ = 0xFFFFFFFFu;
  cap_->file_index_ = 4294967294u;
  ASSERT_EQ(store("last", 1), 0);
  EXPECT_EQ(testkit::readFile(dir_ / "v/frame4294967294.raw"), "last");
}

int g_released = 0;
void countRelease(void *arg) {
  ++g_released;
  EXPECT_EQ(arg, &g_released);
}

TEST_F(FrameStore, CallbackCatchesStoreErrorsAndAlwaysReleases) {
  const uint8_t bytes[] = {1, 2, 3};
  g_released = 0;
  ctx().stream_video = cap_.get();
  testkit::writeFile(dir_ / "file", "");
  setPath(dir_ / "file/v");  // its directory cannot be made
  testing::internal::CaptureStderr();
  EXPECT_EQ(sink_sendpkt_video(0xAAA1, bytes, 3, 0, 0, 0, countRelease, &g_released), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Create directory " + (dir_ / "file/v") + " failed!\n"), std::string::npos) << err;
  EXPECT_NE(err.find("create frame store directory failed!"), std::string::npos) << err;
  EXPECT_EQ(g_released, 1);
  EXPECT_EQ(semval(cap_->sem2_id_), 1);
  EXPECT_THROW(store("y", 1), std::runtime_error);
  EXPECT_EQ(semval(cap_->sem2_id_), 1);

  // A frame for a stream without an instance is dropped, and released.
  ctx().stream_video = nullptr;
  EXPECT_EQ(sink_sendpkt_video(0xAAA1, bytes, 3, 0, 0, 1, countRelease, &g_released), 1);
  EXPECT_EQ(g_released, 2);
}

// Takes or gives back a semaphore as a careless reader would: without
// SEM_UNDO, so that nothing gives it back for the holder.
bool holdWithoutUndo(int id, short delta) {
  struct sembuf op = {0, delta, 0};
  return semop(id, &op, 1) == 0;
}

TEST_F(FrameStore, BriefHolderHoldsTheFrameBack) {
  ASSERT_TRUE(holdWithoutUndo(cap_->sem2_id_, -1));
  takeLog();
  std::thread t([&] { store("late", 0); });
  // The frame waits for the semaphore; given back in time, it is taken.
  EXPECT_TRUE(testkit::eventually([&] { return semctl(cap_->sem2_id_, 0, GETNCNT) == 1; }));
  ASSERT_TRUE(holdWithoutUndo(cap_->sem2_id_, 1));
  t.join();
  EXPECT_EQ(file(0), "late");
  EXPECT_EQ(record(), std::make_pair(0u, 0u));
  EXPECT_TRUE(takeLog().empty());
  EXPECT_EQ(semval(cap_->sem2_id_), 1);
}

// A holder that keeps a semaphore past the bound: each frame is still stored,
// the stall is reported once (not per frame), and frames stop waiting for it
// until it is free again. Without the index semaphore nothing is published;
// without the stream semaphore frames are published as usual.
TEST_F(FrameStore, SemaphoreHeldPastTheBoundStallsOnce) {
  const struct {
    const char *which;
    bool index;
    std::string line;
  } cases[] = {
      {"index", true, "stream.video: index semaphore held elsewhere for over 500 ms, frames are stored but not published"},
      {"stream", false, "stream.video: stream semaphore held elsewhere for over 500 ms, frames are stored without it"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.which);
    const int sem = c.index ? cap_->sem_id_ : cap_->sem2_id_;
    for (int stall = 0; stall < 2; ++stall) {  // a second stall is reported again
      SCOPED_TRACE(stall);
      cap_->frame_total_ = 4;
      cap_->file_index_ = 0;
      cap_->circle_count_ = 0;
      ASSERT_EQ(store("before", 0), 0);
      takeLog();
      ASSERT_TRUE(holdWithoutUndo(sem, -1));
      testing::internal::CaptureStderr();
      for (int i = 1; i <= 3; ++i) ASSERT_EQ(store("held" + std::to_string(i), i), 0) << i;
      EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line + "\n");
      EXPECT_EQ(takeLog(), std::vector<std::string>{std::to_string(LOG_ERR) + " " + c.line});
      for (int i = 1; i <= 3; ++i) EXPECT_EQ(file(i), "held" + std::to_string(i)) << "stored all the same";
      EXPECT_EQ(record(), c.index ? std::make_pair(0u, 0u) : std::make_pair(0u, 3u));

      // Free again: the next frame is published where the ring is.
      ASSERT_TRUE(holdWithoutUndo(sem, 1));
      ASSERT_EQ(store("free", 4), 0);
      EXPECT_EQ(record(), std::make_pair(1u, 0u));
      EXPECT_EQ(semval(cap_->sem_id_), 1);
      EXPECT_EQ(semval(cap_->sem2_id_), 1);
    }
  }
}

TEST_F(FrameStore, DirectoryThatGoesAwayIsMadeAgain) {
  ASSERT_EQ(store("first", 0), 0);
  std::error_code ignored;
  std::filesystem::remove_all(dir_ / "v", ignored);
  ASSERT_EQ(store("second", 1), 0);
  EXPECT_EQ(file(1), "second");
  EXPECT_EQ(record(), std::make_pair(0u, 1u));
}

}  // namespace
