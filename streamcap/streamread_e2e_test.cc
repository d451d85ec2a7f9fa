// The real streamread as a process, beside a real streamcap on the media
// framework stand-in, each test in an IPC namespace of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "frame_index.h"
#include "ipc_namespace.h"
#include "streamcap_test_support.h"
#include "testkit.h"
#include "ubusd.h"

namespace {

using testkit::Process;

class Streamread : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_WITHOUT_IPC_NAMESPACE(); }

  testkit::RunResult read(std::vector<std::string> args) {
    args.insert(args.begin(), testkit::bin("streamread"));
    return testkit::run(args);
  }

  testkit::TempDir dir_;
};

// Without a capture there is nothing to follow, and streamread says so
// instead of reporting an empty run; -w waits for one.
TEST_F(Streamread, AMissingCaptureIsNamed) {
  const std::string key = R"(0x[0-9a-f]{8} \(ftok\("/dev/null", 554\)\))";
  testkit::RunResult r = read({"video", "-t", "2"});
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex("streamread: no capture of video found: no frame index under key " + key +
                        "; -w waits for one\n")))
      << r.err;

  r = read({"video", "-w", "-t", "0.2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "streamread: 0 frames, 0 lost\n");

  // A segment that no capture holds is what a capture killed outright left.
  int id = shmget(ftok(STREAM_KEY_PATH, VIDEO_SHM_KEY), sizeof(frame_index_t), IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_NE(id, -1);
  r = read({"video"});
  shmctl(id, IPC_RMID, nullptr);
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex("streamread: no capture of video found: no capture attached to the frame index under key " +
                        key + "; -w waits for one\n")))
      << r.err;
}

// An index under the key that another user owns is not followed: it could
// feed the reader any frame numbers or hold it at every read.
TEST_F(Streamread, SomebodyElsesIndexIsNotFollowed) {
  const int sem = semget(ftok(STREAM_KEY_PATH, VIDEO_SEM_KEY), 1, IPC_CREAT | IPC_EXCL | 0666);
  ASSERT_NE(sem, -1);
  const int id = shmget(ftok(STREAM_KEY_PATH, VIDEO_SHM_KEY), sizeof(frame_index_t), IPC_CREAT | IPC_EXCL | 0644);
  ASSERT_NE(id, -1);
  auto removeBoth = [&] {
    semctl(sem, 0, IPC_RMID);
    shmctl(id, IPC_RMID, nullptr);
  };
  struct semid_ds ds;
  union {
    int val;
    struct semid_ds *buf;
  } arg;
  arg.buf = &ds;
  ASSERT_EQ(semctl(sem, 0, IPC_STAT, arg), 0);
  ds.sem_perm.uid = 65534;  // nobody
  if (semctl(sem, 0, IPC_SET, arg) == -1) {
    removeBoth();
    GTEST_SKIP() << "needs root to give an object to another user (a user namespace maps only its own)";
  }
  testkit::RunResult r = read({"video"});
  removeBoth();
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("streamread: no capture of video found: another user made or owns the frame index under key "),
            std::string::npos)
      << r.err;
}

// A reader that joins a ring mid-way begins with its next key frame; a ring
// at rest is copied oldest first, across its wrap.
TEST_F(Streamread, JoiningARingBeginsAtAKeyFrame) {
  testkit::Ubusd bus(dir_);
  ASSERT_TRUE(bus.ready());
  const std::string v = dir_ / "v";
  // 33 frames at 60 per second through a ring of 20 files, a key frame
  // every 5: frames 13 to 19 stay in files 13 to 19, frames 20 to 32 are in
  // files 0 to 12.
  auto capture = startStreamcap(bus, dir_,
                                {"video", "-N", "20", "-F", "60", "-G", "5", "-P", v, "-W", "320", "-H", "240"},
                                {{"RYX_HOST_FRAMES", "33"}});
  ASSERT_TRUE(testkit::eventually([] {
    frame_index_t r = readRecord(VIDEO_SHM_KEY);
    return r.circle == 1 && r.index == 12;
  })) << capture->err();
  const auto frames = [&](int from, int to) {
    std::string s;
    for (int m = from; m <= to; ++m) s += testkit::readFile(v + "/frame" + std::to_string(m % 20));
    return s;
  };

  // Newest 32: without the stream semaphore frame 14 is the oldest safe
  // one, and 15 the first key frame.
  const struct {
    std::vector<std::string> args;
    std::string expected, err;
  } cases[] = {
      {{"video", "-d", v, "-n", "20", "-c", "18", "-o", dir_ / "out"}, frames(15, 32),
       "streamread: 1 frames before the first key frame passed over\nstreamread: 18 frames, 0 lost\n"},
      {{"video", "-d", v, "-n", "20", "-c", "19", "-a", "-o", dir_ / "out"}, frames(14, 32),
       "streamread: 19 frames, 0 lost\n"},
      {{"video", "-d", v, "-n", "20", "-c", "18", "-l", "-o", dir_ / "out"}, frames(15, 32),
       "streamread: 2 frames before the first key frame passed over\nstreamread: 18 frames, 0 lost\n"},
  };
  for (const auto &c : cases) {
    testkit::RunResult r = read(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(testkit::readFile(dir_ / "out") == c.expected) << c.args.back();
  }

  capture->signal(SIGTERM);
  ASSERT_EQ(capture->wait(), 0);
  testkit::RunResult r = read({"video", "--ring", v, "-n", "20", "-o", dir_ / "ring"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "streamread: 2 frames before the first key frame passed over\nstreamread: 18 frames, 0 lost\n");
  EXPECT_TRUE(testkit::readFile(dir_ / "ring") == frames(15, 32));
}

}  // namespace
