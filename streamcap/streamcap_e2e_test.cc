// The real streamcap and streamread as processes, on the media framework
// stand-in, each test in an IPC namespace of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "frame_index.h"
#include "ipc_namespace.h"
#include "pipeline_description.h"
#include "ryx_media.h"
#include "streamcap_test_support.h"
#include "testkit.h"
#include "ubusd.h"

namespace {

using testkit::Process;
using testkit::eventually;

std::string videoDescription(int w, int h, int br, int fr, const char *gopType, int gop) {
  return video_pipeline("h264", w, h, br, fr, gopType, gop);
}

std::string frameText(const ryx::StreamDesc &d, int index) {
  std::vector<uint8_t> f = ryx::synthFrame(d, index);
  return std::string(f.begin(), f.end());
}

bool segmentExists(int n) { return segmentId(n) != -1; }

bool waitRecord(int n, uint32_t circle, uint32_t index) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    frame_index_t r = readRecord(n);
    if (r.circle == circle && r.index == index) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Waits until the record has reached (circle, index) or gone past it: a
// running capture shows each place for one frame's time only, which a busy
// machine's look can miss.
bool waitReached(int n, uint32_t circle, uint32_t index) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    frame_index_t r = readRecord(n);
    if (r.circle > circle || (r.circle == circle && r.index >= index)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Stops process pid at a moment when it holds neither of the stream's
// semaphores: a reader stopped inside its critical section would hold the
// capture's publication back, which is a different test.
bool stopOutsideSemaphores(pid_t pid, int semKey, int sem2Key) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    kill(pid, SIGSTOP);
    std::string state;
    do {
      state = testkit::readFile("/proc/" + std::to_string(pid) + "/stat");
      size_t close = state.rfind(')');
      state = close == std::string::npos || close + 2 >= state.size() ? "" : state.substr(close + 2, 1);
    } while (state != "T" && std::chrono::steady_clock::now() < end);
    if (semctl(semaphoreId(semKey), 0, GETVAL) == 1 && semctl(semaphoreId(sem2Key), 0, GETVAL) == 1) return true;
    kill(pid, SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Runs f in a child process as user and group nobody; its exit status, or -1
// when the child cannot become nobody.
int asNobody(const std::function<int()> &f) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(255);
    _exit(f());
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) != 255 ? WEXITSTATUS(st) : -1;
}

class Streamcap : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_IPC_NAMESPACE();
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);  // the SIGSEGV case must not leave a core file
    bus_ = std::make_unique<testkit::Ubusd>(dir_);
    ASSERT_TRUE(bus_->ready());
  }
  std::unique_ptr<Process> start(std::vector<std::string> args, testkit::Env env = {}) {
    return startStreamcap(*bus_, dir_, std::move(args), env);
  }
  std::string v() const { return dir_ / "v"; }
  std::string a() const { return dir_ / "a"; }
  std::vector<std::string> smallVideo() { return {"-P", v(), "-W", "320", "-H", "240", "-B", "1000000", "-G", "5"}; }

  testkit::TempDir dir_;
  std::unique_ptr<testkit::Ubusd> bus_;
};

// The usage text with the program's name as it was started.
std::string usageFor(const std::string &p) {
  std::string text = testkit::readFile(STREAMCAP_TESTDATA "/usage.txt"), out;
  const std::string name = "streamcap";
  for (size_t at = 0;;) {
    size_t n = text.find(name, at);
    out += text.substr(at, n == std::string::npos ? std::string::npos : n - at);
    if (n == std::string::npos) return out;
    out += p;
    at = n + name.size();
  }
}

TEST_F(Streamcap, UsageErrorsStartNothing) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, ""},
      {{"-h"}, ""},
      {{"-B", "100", "video"}, ""},
      // getopt's own diagnostics, in the words of this C library.
#ifdef __GLIBC__
      {{"video", "-x"}, "video: invalid option -- 'x'\n"},
      {{"all", "--Bitrate"}, "all: option '--Bitrate' requires an argument\n"},
#else  // musl
      {{"video", "-x"}, "video: unrecognized option: x\n"},
      {{"all", "--Bitrate"}, "all: option requires an argument: Bitrate\n"},
#endif
  };
  for (const auto &c : cases) {
    std::vector<std::string> argv = {testkit::bin("streamcap")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testkit::RunResult r = testkit::run(argv);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, usageFor(testkit::bin("streamcap")));
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(segmentExists(VIDEO_SHM_KEY));
    EXPECT_FALSE(segmentExists(AUDIO_SHM_KEY));
  }
}

TEST_F(Streamcap, EveryFrameIsStoredOnceAndPublished) {
  std::vector<std::string> args = {"all", "-N", "50", "-p", a()};
  for (auto &s : smallVideo()) args.push_back(s);
  auto p = start(args, {{"RYX_HOST_FAST", "40"}});
  ASSERT_TRUE(p->waitOut("video capture started"));
  ASSERT_TRUE(waitRecord(VIDEO_SHM_KEY, 0, 39));
  ASSERT_TRUE(waitRecord(AUDIO_SHM_KEY, 0, 39));

  ryx::StreamDesc video, audio;
  ASSERT_TRUE(ryx::parseDescription(videoDescription(320, 240, 1000000, 30, "ippp", 5).c_str(), &video));
  ASSERT_TRUE(ryx::parseDescription(audio_pipeline("aac", 128000, 48000, 2).c_str(), &audio));
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(testkit::readFile(v() + "/frame" + std::to_string(i)), frameText(video, i)) << i;
    EXPECT_EQ(testkit::readFile(a() + "/frame" + std::to_string(i)), frameText(audio, i)) << i;
  }
  EXPECT_NE(access((v() + "/frame40").c_str(), F_OK), 0);
  EXPECT_EQ(p->err(), "");

  p->signal(SIGINT);
  EXPECT_EQ(p->wait(), 0);
  EXPECT_FALSE(segmentExists(VIDEO_SHM_KEY)) << "the records go with their instances";
  EXPECT_FALSE(segmentExists(AUDIO_SHM_KEY));
}

TEST_F(Streamcap, StreamreadFollowsTheRingInOrder) {
  // 150 frames at 60 per second through a ring of 20 files.
  ryx::StreamDesc video;
  ASSERT_TRUE(ryx::parseDescription(videoDescription(320, 240, 1000000, 60, "ippp", 5).c_str(), &video));
  std::string expected;
  std::vector<size_t> ends;  // where each frame ends in the copy
  for (int i = 0; i < 150; ++i) ends.push_back((expected += frameText(video, i)).size());
  // The source runs at most ten frames ahead of what the reader has copied:
  // past 18 the reader loses frames (another test), and at this pace a busy
  // machine that held the reader back for a third of a second would get it
  // there.
  const std::string gate = dir_ / "gate", copy = dir_ / "out.h264";
  const auto letThrough = [&](size_t n) {
    testkit::writeFile(gate + ".new", std::to_string(n));
    return rename((gate + ".new").c_str(), gate.c_str()) == 0;
  };
  ASSERT_TRUE(letThrough(10));
  std::atomic<bool> done{false};
  std::thread governor([&] {
    size_t let = 10;
    while (!done) {
      std::error_code ec;
      size_t size = std::filesystem::file_size(copy, ec);
      size_t copied = ec ? 0 : static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), size) - ends.begin());
      if (copied + 10 > let && letThrough(copied + 10)) let = copied + 10;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  Process reader({testkit::bin("streamread"), "video", "-w", "-d", v(), "-n", "20", "-c", "150", "-o", copy});
  std::vector<std::string> args = {"video", "-N", "20", "-F", "60"};
  for (auto &s : smallVideo()) args.push_back(s);
  auto p = start(args, {{"RYX_HOST_FRAMES", "150"}, {"RYX_HOST_GATE", gate}});
  int status = reader.wait(std::chrono::seconds(20));
  done = true;
  governor.join();
  ASSERT_EQ(status, 0);
  EXPECT_EQ(reader.err(), "streamread: 150 frames, 0 lost\n");
  std::string got = testkit::readFile(copy);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  EXPECT_EQ(readRecord(VIDEO_SHM_KEY).circle, 7u);
  EXPECT_EQ(readRecord(VIDEO_SHM_KEY).index, 9u);
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
}

TEST_F(Streamcap, StreamreadNoticesRingOverruns) {
  Process reader({testkit::bin("streamread"), "video", "-w", "-d", v(), "-n", "20", "-o", dir_ / "out.h264"});
  std::vector<std::string> args = {"video", "-N", "20", "-F", "60"};
  for (auto &s : smallVideo()) args.push_back(s);
  ryx::StreamDesc video;
  ASSERT_TRUE(ryx::parseDescription(videoDescription(320, 240, 1000000, 60, "ippp", 5).c_str(), &video));
  auto p = start(args, {{"RYX_HOST_FRAMES", "120"}});
  ASSERT_TRUE(waitReached(VIDEO_SHM_KEY, 0, 5));
  // The reader must be following before it is held back, however slowly it
  // started on a busy machine.
  auto following = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (testkit::readFile(dir_ / "out.h264").size() < frameText(video, 0).size() &&
         std::chrono::steady_clock::now() < following)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The reader falls behind by more than the ring.
  ASSERT_TRUE(stopOutsideSemaphores(reader.pid(), VIDEO_SEM_KEY, VIDEO_SEM2_KEY));
  ASSERT_TRUE(waitReached(VIDEO_SHM_KEY, 3, 0));
  reader.signal(SIGCONT);
  ASSERT_TRUE(waitRecord(VIDEO_SHM_KEY, 5, 19)) << "all 120 frames stored";

  const std::string last = frameText(video, 119);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string got;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    got = testkit::readFile(dir_ / "out.h264");
  } while ((got.size() < last.size() || got.compare(got.size() - last.size(), last.size(), last) != 0) &&
           std::chrono::steady_clock::now() < end);
  reader.signal(SIGINT);
  ASSERT_EQ(reader.wait(), 0);
  EXPECT_NE(reader.err().find("streamread: ring overrun, "), std::string::npos) << reader.err();
  unsigned long long frames = 0, lost = 0;
  size_t at = reader.err().rfind("streamread: ");
  ASSERT_EQ(sscanf(reader.err().c_str() + at, "streamread: %llu frames, %llu lost", &frames, &lost), 2)
      << reader.err();
  EXPECT_EQ(frames + lost, 120u);
  EXPECT_GT(lost, 0u);
  EXPECT_EQ(got.compare(0, frameText(video, 0).size(), frameText(video, 0)), 0) << "begins with the first frame";
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(), 0);
}

TEST_F(Streamcap, GapsInTheSequenceAreReported) {
  std::vector<std::string> args = {"v"};
  for (auto &s : smallVideo()) args.push_back(s);
  auto p = start(args, {{"RYX_HOST_FAST_VIDEO", "12"}, {"RYX_HOST_SKIP", "5,8"}});
  ASSERT_TRUE(waitRecord(VIDEO_SHM_KEY, 0, 9)) << "ten frames delivered";
  EXPECT_TRUE(p->waitErr("6v_ 9v_ "));
  ryx::StreamDesc video;
  ASSERT_TRUE(ryx::parseDescription(videoDescription(320, 240, 1000000, 30, "ippp", 5).c_str(), &video));
  EXPECT_EQ(testkit::readFile(v() + "/frame5"), frameText(video, 6));
  EXPECT_EQ(testkit::readFile(v() + "/frame9"), frameText(video, 11));
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(), 0);
}

// SIGINT and SIGTERM are rows of the restart matrix (lifecycle/); the other
// signals the service catches end it the same way.
TEST_F(Streamcap, SignalsShutTheServiceDown) {
  const struct {
    int sig;
    int status;
  } cases[] = {{SIGHUP, 0}, {SIGQUIT, 0}, {SIGSEGV, 128 + SIGSEGV}};
  for (const auto &c : cases) {
    SCOPED_TRACE(strsignal(c.sig));
    std::vector<std::string> args = {"all", "-p", a()};
    for (auto &s : smallVideo()) args.push_back(s);
    auto p = start(args, {{"RYX_HOST_FAST", "3"}});
    ASSERT_TRUE(p->waitOut("video capture started"));
    ASSERT_TRUE(segmentExists(VIDEO_SHM_KEY));
    p->signal(c.sig);
    EXPECT_EQ(p->wait(), c.status);
    EXPECT_NE(p->out().find("stream caputure terminated.\nubus server of stream terminated.\n"), std::string::npos)
        << p->out();
    EXPECT_EQ(p->err().find("segment fault\n") != std::string::npos, c.sig == SIGSEGV) << p->err();
    EXPECT_FALSE(segmentExists(VIDEO_SHM_KEY));
    EXPECT_FALSE(segmentExists(AUDIO_SHM_KEY));
  }
}

TEST_F(Streamcap, FailedStartKeepsTheServiceUp) {
  auto p = start({"video", "-P", v()}, {{"RYX_HOST_FAIL", "ryxCreateApp"}});
  ASSERT_TRUE(p->waitErr("create capture instance failed!\ncapture app init error!\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(p->running());
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(), 0);
  EXPECT_TRUE(p->waitOut("ubus server of stream terminated.\n"));
}

TEST_F(Streamcap, UnselectedStreamIsNeverStarted) {
  auto p = start({"audio", "-P", v(), "-p", a(), "-n", "5"}, {{"RYX_HOST_FAST", "7"}});
  ASSERT_TRUE(p->waitOut("audio capture started, encode = aac, bitrate = 128000, rate = 48000, channel = 2, "
                         "frame total number = 5, frame path = " + a() + ".\n"));
  ASSERT_TRUE(waitRecord(AUDIO_SHM_KEY, 1, 1));
  EXPECT_FALSE(segmentExists(VIDEO_SHM_KEY));
  EXPECT_NE(access(v().c_str(), F_OK), 0);
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(), 0);
}

TEST_F(Streamcap, BadInitialSettingsEndOnlyTheStreamThread) {
  auto p = start({"all", "-p", a(), "-e", "mp3", "-P", v()}, {{"RYX_HOST_FAST", "2"}});
  ASSERT_TRUE(p->waitErr("audio encode parameter error!\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(p->running());
  EXPECT_FALSE(segmentExists(VIDEO_SHM_KEY)) << "the stream thread ended before the video";
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(), 0);
  // The ended (and joined) stream thread is reported, not cancelled again.
  EXPECT_NE(p->out().find("stream caputure terminated.\nubus server of stream terminated.\n"), std::string::npos)
      << p->out();
}

TEST_F(Streamcap, BusRestartStopsBothAndBringsTheOtherBack) {
  std::vector<std::string> args = {"all", "-p", a(), "-N", "30"};
  for (auto &s : smallVideo()) args.push_back(s);
  // The reader follows the old instance's 25 frames, then the new one's.
  Process reader({testkit::bin("streamread"), "video", "-w", "-d", v(), "-n", "30", "-c", "50", "-o", dir_ / "out.h264"});
  auto p = start(args, {{"RYX_HOST_FAST", "25"}});
  ASSERT_TRUE(p->waitOut("video capture started"));
  ASSERT_TRUE(waitRecord(VIDEO_SHM_KEY, 0, 24));
  size_t before = p->out().size();

  testkit::RunResult r = bus_->client({"call", "stream.video", "param", "{\"bitrate\": 2000000}"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(p->waitOut("video capture restarted, encode = h264, width = 320, height = 240, bitrate = 2000000, "
                         "frame rate = 30, GOP type = ippp, GOP = 5, frame total number = 30, frame path = " +
                         v() + ".\n"));
  std::string after = p->out().substr(before);
  size_t restarted = after.find("video capture restarted");
  size_t audioBack = after.find("create capture instance finished!", restarted);
  EXPECT_NE(audioBack, std::string::npos) << after;
  EXPECT_NE(after.find("\n\n", audioBack), std::string::npos) << "an empty line once audio is back: " << after;

  // The new instance starts a new ring and a new record.
  ryx::StreamDesc video;
  ASSERT_TRUE(ryx::parseDescription(videoDescription(320, 240, 2000000, 30, "ippp", 5).c_str(), &video));
  ASSERT_TRUE(waitRecord(VIDEO_SHM_KEY, 0, 24));
  EXPECT_EQ(testkit::readFile(v() + "/frame3"), frameText(video, 3));
  ASSERT_TRUE(waitRecord(AUDIO_SHM_KEY, 0, 24));

  r = bus_->client({"call", "stream.video", "param"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("2000000"), std::string::npos) << r.out;

  ASSERT_EQ(reader.wait(std::chrono::seconds(10)), 0);
  EXPECT_EQ(reader.err(), "streamread: 50 frames, 0 lost\n");
  ryx::StreamDesc oldVideo;
  ASSERT_TRUE(ryx::parseDescription(videoDescription(320, 240, 1000000, 30, "ippp", 5).c_str(), &oldVideo));
  std::string expected;
  for (int i = 0; i < 25; ++i) expected += frameText(oldVideo, i);
  for (int i = 0; i < 25; ++i) expected += frameText(video, i);
  EXPECT_TRUE(testkit::readFile(dir_ / "out.h264") == expected);

  p->signal(SIGINT);
  EXPECT_EQ(p->wait(), 0);
}

// What a local user can prepare before streamcap starts: a frame directory
// (or the capture root) that is a link to somewhere else, or that others may
// change. The stream does not start, one line says why, nothing is written
// anywhere, the service stays up and ends on SIGTERM at once.
TEST_F(Streamcap, PreparedFrameDirectoriesKeepTheStreamFromStarting) {
  const std::string media = dir_ / "media", elsewhere = dir_ / "elsewhere";
  const std::string ring = media + "/ryx/video";
  const struct {
    const char *what;
    std::function<bool()> prepare;  // false: cannot be prepared here
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {"the ring is a link", [&] {
         return mkdir(media.c_str(), 0755) == 0 && mkdir((media + "/ryx").c_str(), 0755) == 0 &&
                symlink(elsewhere.c_str(), ring.c_str()) == 0;
       },
       {"video", "-P", ring}, "video frame directory " + ring + " refused: " + ring + " is a symbolic link\n"},
      {"the capture root is a link", [&] { return symlink(elsewhere.c_str(), media.c_str()) == 0; },
       {"all", "-P", ring, "-p", media + "/ryx/audio"},
       "audio frame directory " + media + "/ryx/audio refused: " + media + " is a symbolic link\n"},
      {"a directory anybody may change", [&] {
         return mkdir(media.c_str(), 0755) == 0 && mkdir((media + "/ryx").c_str(), 0777) == 0 &&
                chmod((media + "/ryx").c_str(), 0777) == 0;
       },
       {"video", "-P", ring}, "video frame directory " + ring + " refused: " + media + "/ryx is writable by other users\n"},
      {"another user's directory", [&] {
         return testkit::isRoot() && mkdir(media.c_str(), 0755) == 0 && mkdir((media + "/ryx").c_str(), 0755) == 0 &&
                chown((media + "/ryx").c_str(), 65534, 65534) == 0;
       },
       {"video", "-P", ring}, "video frame directory " + ring + " refused: " + media + "/ryx is owned by another user\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(system(("rm -rf '" + media + "' '" + elsewhere + "'").c_str()), 0);
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    if (!c.prepare()) {
      fprintf(stderr, "not checked here (%s): needs another user (root outside a user namespace)\n", c.what);
      continue;
    }
    std::vector<std::string> args = c.args;
    for (const char *s : {"-W", "320", "-H", "240"}) args.push_back(s);
    auto p = start(args, {{"RYX_HOST_FAST", "3"}, {"STREAMCAP_CAPTURE_ROOT", media}});
    EXPECT_TRUE(p->waitErr(c.line)) << p->err();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(p->running());
    EXPECT_FALSE(segmentExists(VIDEO_SHM_KEY)) << "the video did not start";
    EXPECT_EQ(rmdir(elsewhere.c_str()), 0) << "nothing was written where the link points";
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(std::chrono::seconds(3)), 0);
  }
}

// FIFOs under the frame names (a reader on one of them) hold nothing back:
// they are replaced by the frames, and SIGTERM ends the capture at once.
TEST_F(Streamcap, FifosInTheRingNeitherFreezeCaptureNorSigterm) {
  ASSERT_EQ(mkdir(v().c_str(), 0755), 0);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(mkfifo((v() + "/frame" + std::to_string(i)).c_str(), 0644), 0);
  int reader = open((v() + "/frame0").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_NE(reader, -1);
  std::vector<std::string> args = {"video", "-N", "20"};
  for (auto &s : smallVideo()) args.push_back(s);
  auto p = start(args, {{"RYX_HOST_FAST", "30"}});
  EXPECT_TRUE(waitRecord(VIDEO_SHM_KEY, 1, 9)) << p->err();
  for (int i = 0; i < 20; ++i) {
    struct stat st;
    ASSERT_EQ(lstat((v() + "/frame" + std::to_string(i)).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << i;
  }
  close(reader);
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(std::chrono::seconds(3)), 0);
}

// The frame index and the semaphores belong to the service's user and group
// and are 0660 unless STREAMCAP_IPC_MODE widens them; sets left by an older
// run (0666, another owner) are taken over, a segment left under the key is
// replaced. Another user can then neither hold a semaphore nor write the
// record.
TEST_F(Streamcap, SystemVObjectsAreForTheOwnerAndGroup) {
  int oldSem = semget(ftok(STREAM_KEY_PATH, VIDEO_SEM2_KEY), 1, IPC_CREAT | 0666);
  int oldShm = shmget(ftok(STREAM_KEY_PATH, VIDEO_SHM_KEY), sizeof(frame_index_t), IPC_CREAT | 0666);
  ASSERT_NE(oldSem, -1);
  ASSERT_NE(oldShm, -1);
  struct shmid_ds sd;
  ASSERT_EQ(shmctl(oldShm, IPC_STAT, &sd), 0);
  // Another owner, where this user namespace maps one (a namespace that maps
  // only the test's own user has none: then just the mode is left over).
  sd.shm_perm.uid = 65534;
  if (shmctl(oldShm, IPC_SET, &sd) != 0) {
    ASSERT_EQ(errno, EINVAL) << std::strerror(errno);
  }

  const struct {
    const char *mode;  // STREAMCAP_IPC_MODE, null: unset
    unsigned semMode, shmMode;
    std::string err;
  } cases[] = {
      {nullptr, 0660, 0660, ""},
      {"0666", 0666, 0664, ""},
      {"0777", 0660, 0660, "STREAMCAP_IPC_MODE=0777 ignored: an octal mode from 0660 to 0666 is expected\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode ? c.mode : "default");
    testkit::Env env = {{"RYX_HOST_FAST", "3"}};
    if (c.mode) env["STREAMCAP_IPC_MODE"] = c.mode;
    std::vector<std::string> args = {"video"};
    for (auto &a : smallVideo()) args.push_back(a);
    auto p = start(args, env);
    ASSERT_TRUE(p->waitOut("video capture started"));
    for (int n : {VIDEO_SEM_KEY, VIDEO_SEM2_KEY}) {
      struct semid_ds ds;
      ASSERT_EQ(semctl(semaphoreId(n), 0, IPC_STAT, &ds), 0);
      EXPECT_EQ(ds.sem_perm.mode & 0777, c.semMode) << n;
      EXPECT_EQ(ds.sem_perm.uid, geteuid()) << n;
      EXPECT_EQ(ds.sem_perm.gid, getegid()) << n;
    }
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(segmentId(VIDEO_SHM_KEY), IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.mode & 0777, c.shmMode);
    EXPECT_EQ(ds.shm_perm.uid, geteuid());
    EXPECT_EQ(ds.shm_perm.gid, getegid());
    EXPECT_NE(segmentId(VIDEO_SHM_KEY), oldShm) << "the segment left under the key is not used";
    EXPECT_NE(shmctl(oldShm, IPC_STAT, &sd), 0) << "and is gone";
    EXPECT_EQ(semaphoreId(VIDEO_SEM2_KEY), oldSem) << "a semaphore set stays, readers know it";

    if (!c.mode) {
      int sem2 = semaphoreId(VIDEO_SEM2_KEY), shm = segmentId(VIDEO_SHM_KEY);
      int r = asNobody([&] {
        struct sembuf take = {0, -1, IPC_NOWAIT};
        bool held = semop(sem2, &take, 1) == 0;
        bool wrote = shmat(shm, nullptr, 0) != reinterpret_cast<void *>(-1);
        return held || wrote ? 1 : 0;
      });
      if (r == -1)  // no other user to be here (an unprivileged namespace)
        fprintf(stderr, "not checked here: a child cannot become user nobody\n");
      else
        EXPECT_EQ(r, 0) << "another user held the stream semaphore or attached the record for writing";
    }
    p->signal(SIGINT);
    EXPECT_EQ(p->wait(), 0);
    EXPECT_EQ(p->err(), c.err);
  }
}

// Semaphore sets that another user made under the keys before streamcap
// started are not taken over: they are replaced by sets that are wholly
// streamcap's, so that user can neither hold nor remove them, and capture
// and readers work with the new ones.
TEST_F(Streamcap, AnotherUsersSemaphoreSetsAreReplaced) {
  int made = asNobody([] {
    for (int n : {VIDEO_SEM_KEY, VIDEO_SEM2_KEY})
      if (semget(ftok(STREAM_KEY_PATH, n), 1, IPC_CREAT | 0666) == -1) return 1;
    return 0;
  });
  if (made == -1) {
    fprintf(stderr, "not checked here: a child cannot become user nobody\n");
    return;
  }
  ASSERT_EQ(made, 0);
  const int squatted[] = {semaphoreId(VIDEO_SEM_KEY), semaphoreId(VIDEO_SEM2_KEY)};
  std::vector<std::string> args = {"video", "-N", "20"};
  for (auto &s : smallVideo()) args.push_back(s);
  auto p = start(args, {{"RYX_HOST_FAST", "30"}});
  ASSERT_TRUE(p->waitOut("video capture started")) << p->err();
  ASSERT_TRUE(waitRecord(VIDEO_SHM_KEY, 1, 9)) << "frames published";
  int i = 0;
  for (int n : {VIDEO_SEM_KEY, VIDEO_SEM2_KEY}) {
    SCOPED_TRACE(n);
    int id = semaphoreId(n);
    EXPECT_NE(id, squatted[i++]);
    struct semid_ds ds;
    ASSERT_EQ(semctl(id, 0, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.sem_perm.cuid, geteuid());
    EXPECT_EQ(ds.sem_perm.uid, geteuid());
    EXPECT_EQ(asNobody([id] {
      struct sembuf take = {0, -1, IPC_NOWAIT};
      return semop(id, &take, 1) == 0 || semctl(id, 0, IPC_RMID) == 0 ? 1 : 0;
    }),
              0)
        << "the other user held or removed the new set";
  }
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
}

// Somebody who makes a segment under the frame index key again each time it
// is removed: streamcap either gets a segment of its own, which readers
// find and which fills, or it ends loudly with status 1; never does it stay
// up with nothing published. (The squatter here is the same user, where no
// other is to be had; another user's segment is removed the same way.)
TEST_F(Streamcap, ASquatterWhoKeepsWinningEndsTheServiceLoudly) {
  pid_t squatter = fork();
  if (squatter == 0) {
    // Another user where there is one to become; else this one.
    if (setgroups(0, nullptr) == 0 && setgid(65534) == 0) {
      int ignored = setuid(65534);
      (void)ignored;
    }
    const key_t key = ftok(STREAM_KEY_PATH, VIDEO_SHM_KEY);
    for (;;) shmget(key, sizeof(frame_index_t), IPC_CREAT | 0666);
  }
  ASSERT_GT(squatter, 0);
  std::vector<std::string> args = {"video"};
  for (auto &s : smallVideo()) args.push_back(s);
  auto p = start(args, {{"RYX_HOST_FAST", "200"}});
  bool published = false, ended = false;
  ASSERT_TRUE(eventually([&] {
    ended = !p->running();
    struct shmid_ds ds;
    int id = segmentId(VIDEO_SHM_KEY);
    published = id != -1 && shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_cpid == p->pid() &&
                readRecord(VIDEO_SHM_KEY).index != 0xFFFFFFFFu;
    return ended || published;
  }));
  kill(squatter, SIGKILL);
  waitpid(squatter, nullptr, 0);
  if (ended) {
    EXPECT_EQ(p->wait(), 1);
    EXPECT_NE(p->err().find("stream.video: the frame index segment key 0x"), std::string::npos) << p->err();
    EXPECT_NE(p->err().find("is taken: another user makes an object under it again each time it is removed; "
                            "capture ends\n"),
              std::string::npos)
        << p->err();
  } else {
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0);
  }
}

// Objects removed while capture runs (here by their own user, who may) are
// made again, and readers find them under the keys once more.
TEST_F(Streamcap, ObjectsRemovedWhileRunningAreMadeAgain) {
  std::vector<std::string> args = {"video", "-N", "4", "-F", "60"};
  for (auto &s : smallVideo()) args.push_back(s);
  auto p = start(args);
  // The running number of the newest frame, wherever the reads fall.
  const auto running = [] {
    frame_index_t r = readRecord(VIDEO_SHM_KEY);
    return r.circle == 0xFFFFFFFFu ? 0ull : uint64_t(r.circle) * 4 + r.index;
  };
  ASSERT_TRUE(eventually([&] { return running() >= 4; })) << p->err();
  const int before[] = {semaphoreId(VIDEO_SEM_KEY), semaphoreId(VIDEO_SEM2_KEY), segmentId(VIDEO_SHM_KEY)};
  ASSERT_EQ(semctl(before[0], 0, IPC_RMID), 0);
  ASSERT_EQ(semctl(before[1], 0, IPC_RMID), 0);
  ASSERT_EQ(shmctl(before[2], IPC_RMID, nullptr), 0);
  for (const char *what : {"index semaphore", "stream semaphore", "frame index"})
    EXPECT_TRUE(p->waitErr(std::string("stream.video: the ") + what + " was removed; made again\n")) << p->err();
  EXPECT_TRUE(eventually([&] {
    int sem = semaphoreId(VIDEO_SEM_KEY), sem2 = semaphoreId(VIDEO_SEM2_KEY), shm = segmentId(VIDEO_SHM_KEY);
    return sem != -1 && sem != before[0] && sem2 != -1 && sem2 != before[1] && shm != -1 && shm != before[2];
  }));
  const uint64_t now = running();
  EXPECT_TRUE(eventually([&] { return running() >= now + 4; })) << "the record under the key fills again";
  EXPECT_TRUE(p->running());
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
}

// A second streamcap for a stream that one captures already is a row of the
// restart matrix (lifecycle/).

// A semaphore that somebody takes without SEM_UNDO and never gives back (the
// holder here exits at once) holds neither capture nor a reader: frames go
// on into the ring, the stall is reported once, and both programs still end
// on SIGTERM. An index semaphore held elsewhere keeps the frames from being
// published; a stream semaphore held elsewhere does not.
TEST_F(Streamcap, HeldSemaphoresFreezeNeitherCaptureNorTheReader) {
  const struct {
    int key;
    bool published;
    std::string capture, reader;
  } cases[] = {
      {VIDEO_SEM_KEY, false,
       "stream.video: index semaphore held elsewhere for over 500 ms, frames are stored but not published\n",
       "streamread: the index semaphore is held elsewhere; waiting for it\n"},
      {VIDEO_SEM2_KEY, true,
       "stream.video: stream semaphore held elsewhere for over 500 ms, frames are stored without it\n",
       "streamread: the stream semaphore is held elsewhere; frames are copied without it\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.capture);
    std::vector<std::string> args = {"video", "-N", "20", "-F", "60"};
    for (auto &a : smallVideo()) args.push_back(a);
    auto p = start(args);
    ASSERT_TRUE(p->waitOut("video capture started"));
    ASSERT_TRUE(eventually([] { return readRecord(VIDEO_SHM_KEY).index != 0xFFFFFFFFu; }));
    int sem = semaphoreId(c.key);
    ASSERT_NE(sem, -1);
    pid_t holder = fork();
    if (holder == 0) {
      struct sembuf take = {0, -1, 0};
      _exit(semop(sem, &take, 1) == 0 ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(holder, &st, 0), holder);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

    const frame_index_t before = readRecord(VIDEO_SHM_KEY);
    for (int i = 0; i < 20; ++i) unlink((v() + "/frame" + std::to_string(i)).c_str());
    EXPECT_TRUE(eventually([&] {
      int n = 0;
      for (int i = 0; i < 20; ++i) n += access((v() + "/frame" + std::to_string(i)).c_str(), F_OK) == 0;
      return n >= 10;
    })) << "frames go on into the ring";
    const frame_index_t after = readRecord(VIDEO_SHM_KEY);
    EXPECT_EQ(after.circle != before.circle || after.index != before.index, c.published);
    EXPECT_EQ(count(p->err(), c.capture), 1u) << "one line per stall: " << p->err();

    Process reader({testkit::bin("streamread"), "video", "-d", v(), "-n", "20", "-l", "-o", dir_ / "out.h264"});
    EXPECT_TRUE(reader.waitErr(c.reader));
    reader.signal(SIGTERM);
    EXPECT_EQ(reader.wait(), 0) << "the reader ends while it waits";
    EXPECT_EQ(count(reader.err(), c.reader), 1u) << reader.err();

    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0) << "the capture ends while a frame waits";
  }
}

// A bus set that the policy lets through but the restart cannot carry out
// stops both streams on its way; they are brought back with the settings
// they had, and the call still fails.
TEST_F(Streamcap, FailedBusRestartBringsBothStreamsBack) {
  const struct {
    const char *object;
    const char *json;
    const char *failure;
  } cases[] = {
      {"stream.audio", R"({"bitrate":2147483647})", "set audio parameter failed!\n"},
      {"stream.video", R"({"width":-1})", "set video parameter failed!\n"},
  };
  std::vector<std::string> args = {"all", "-p", a()};
  for (auto &s : smallVideo()) args.push_back(s);
  auto p = start(args, {{"RYX_HOST_FAST", "3"}});
  ASSERT_TRUE(p->waitOut("video capture started"));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.json);
    ASSERT_TRUE(waitRecord(AUDIO_SHM_KEY, 0, 2));
    ASSERT_TRUE(waitRecord(VIDEO_SHM_KEY, 0, 2));
    const int audioBefore = segmentId(AUDIO_SHM_KEY), videoBefore = segmentId(VIDEO_SHM_KEY);
    const size_t outBefore = p->out().size(), errBefore = p->err().size();
    testkit::RunResult r = bus_->client({"-S", "call", c.object, "param", c.json});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(eventually([&] {
      return p->out().find("audio and video capture resumed with the previous settings.\n", outBefore) !=
             std::string::npos;
    })) << p->out().substr(outBefore);
    EXPECT_NE(p->err().find(c.failure, errBefore), std::string::npos) << p->err().substr(errBefore);
    // New instances, each with a new record that fills again.
    EXPECT_NE(segmentId(AUDIO_SHM_KEY), audioBefore);
    EXPECT_NE(segmentId(VIDEO_SHM_KEY), videoBefore);
    EXPECT_TRUE(waitRecord(AUDIO_SHM_KEY, 0, 2));
    EXPECT_TRUE(waitRecord(VIDEO_SHM_KEY, 0, 2));
    testkit::RunResult audio = bus_->client({"-S", "call", "stream.audio", "param"});
    EXPECT_NE(audio.out.find("\"bitrate\":128000"), std::string::npos) << audio.out;
    testkit::RunResult video = bus_->client({"-S", "call", "stream.video", "param"});
    EXPECT_NE(video.out.find("\"width\":320"), std::string::npos) << video.out;
  }
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(), 0);
}

}  // namespace
