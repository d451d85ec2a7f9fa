// Frames stored per second by the frame store, against the floor of its
// work: for every frame, the stream semaphore taken, the frame file opened
// (created or truncated), written and closed, the index semaphore taken
// around the two words of the record, both given back; nothing else. The
// plain baseline is open, write and close alone. Measured on tmpfs (where a
// device's frame ring lives) and on the disk of $TMPDIR.
//
// The store is a library call of streamcap's, timed in this process. To
// count its work (count mode), this binary runs again as a process of its
// own that stores a number of frames (--store) or does the floor's work for
// them (--floor).
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_harness.h"
#include "frame_store.h"
#include "private_ns.h"
#include "ryx_capture.h"
#include "settings.h"

namespace {

using bench::fail;

const char kVideo[] =
    "type=pipeline,serialize={shm-source:connect={pv:h264-0,w=1920,h=1080,br=8000000,fr=30,gop_type=ippp,gop=15,"
    "plenckeys=vfrc-ring}+video-sink:live=false}";
const uint32_t kRing = 60;
const int kCountedFrames = 120;  // the difference of two counted runs

void semop1(int id, short delta) {
  struct sembuf op = {0, delta, SEM_UNDO};
  if (semop(id, &op, 1) != 0) fail("semop");
}

int privateSemaphore() {
  int id = semget(IPC_PRIVATE, 1, 0600);
  if (id < 0 || semctl(id, 0, SETVAL, 1) != 0) fail("semaphore");
  return id;
}

std::vector<uint8_t> frameOf(size_t size) {
  std::vector<uint8_t> frame(size);
  for (size_t i = 0; i < size; ++i) frame[i] = static_cast<uint8_t>(i * 131 + 7);
  return frame;
}

void writeFile(const std::string &dir, uint32_t n, const std::vector<uint8_t> &frame) {
  std::string name = dir + "/frame" + std::to_string(n % kRing);
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd == -1 || write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size()))
    fail("write " + name);
  if (close(fd) != 0) fail("close " + name);
}

// The floor's semaphores and record, and its work for one frame.
class FloorStore {
 public:
  FloorStore() : sem2_(privateSemaphore()), semIndex_(privateSemaphore()) {
    int shmId = shmget(IPC_PRIVATE, 8, 0600);
    if (shmId < 0) fail("shmget");
    record_ = static_cast<int32_t *>(shmat(shmId, nullptr, 0));
    shmctl(shmId, IPC_RMID, nullptr);
  }
  ~FloorStore() {
    shmdt(const_cast<int32_t *>(record_));
    semctl(sem2_, 0, IPC_RMID);
    semctl(semIndex_, 0, IPC_RMID);
  }
  FloorStore(const FloorStore &) = delete;
  FloorStore &operator=(const FloorStore &) = delete;

  void frame(const std::string &dir, uint32_t n, const std::vector<uint8_t> &data) {
    semop1(sem2_, -1);
    writeFile(dir, n, data);
    semop1(semIndex_, -1);
    record_[0] = static_cast<int32_t>(n / kRing);
    record_[1] = static_cast<int32_t>(n % kRing);
    semop1(semIndex_, 1);
    semop1(sem2_, 1);
  }

 private:
  int sem2_, semIndex_;
  volatile int32_t *record_;
};

RyxCapture *captureInstance() {
  RyxCapture *cap = new RyxCapture(STREAM_SINK_VIDEO, kVideo);
  if (!cap->created_) {
    delete cap;
    fail("no capture instance");
  }
  cap->frame_total_ = kRing;
  return cap;
}

void storeFrames(RyxCapture *cap, const std::vector<uint8_t> &frame, int frames, int32_t *index) {
  for (int i = 0; i < frames; ++i)
    if (sink_sendpkt("video", cap, frame.data(), static_cast<int32_t>(frame.size()), (*index)++) != 0)
      fail("store");
}

// Count mode: the work of n frames in a process of its own, less that of
// fewer, per frame.
double countedFrames(const std::string &mode, const std::string &dir, size_t size) {
  char self[4096];
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return -1;
  std::string exe(self, static_cast<size_t>(len));
  auto run = [&](int frames) {
    return bench::countRun({exe, mode, dir, std::to_string(size), std::to_string(frames)});
  };
  run(1);  // the first run makes the ring's directories
  double one = run(kCountedFrames), two = run(2 * kCountedFrames);
  return one < 0 || two < 0 ? -1 : (two - one) / kCountedFrames;
}

void figures(bench::Run &run, RyxCapture *cap, const std::string &where, const std::string &dir) {
  settings_set_capture_root(dir.c_str());  // the ring's directories are checked from there down
  if (cap) snprintf(cap->frame_path_, sizeof cap->frame_path_, "%s/store", dir.c_str());
  const std::string floorDir = dir + "/floor", plainDir = dir + "/plain";
  mkdir(floorDir.c_str(), 0755);
  mkdir(plainDir.c_str(), 0755);
  FloorStore floorStore;

  for (size_t size : {size_t(4) << 10, size_t(64) << 10, size_t(512) << 10}) {
    const std::vector<uint8_t> frame = frameOf(size);
    const int frames = static_cast<int>(std::min<size_t>(300, std::max<size_t>(30, (8u << 20) / size)));
    int32_t index = 0;
    uint32_t floorN = 0, plainN = 0;
    bench::Figure f;
    f.name = std::to_string(size >> 10) + " KiB frames, " + where;
    f.unit = "fr/s";
    f.work = frames;
    f.subjectName = "store";
    f.opName = "frame";
    f.subject = [&] {
      storeFrames(cap, frame, frames, &index);
      return 0.0;
    };
    f.floor = [&] {
      for (int i = 0; i < frames; ++i) floorStore.frame(floorDir, floorN++, frame);
      return 0.0;
    };
    f.baselineName = "open/write/close";
    f.baseline = [&] {
      for (int i = 0; i < frames; ++i) writeFile(plainDir, plainN++, frame);
      return 0.0;
    };
    f.subjectCount = [&] { return countedFrames("--store", dir, size); };
    f.floorCount = [&] { return countedFrames("--floor", dir, size); };
    run.measure(f);
  }
}

int body() {
  bench::Run run("bench_streamcap");
  // The System V keys are global: use an IPC namespace of our own (inside a
  // user namespace when not root) where the machine allows one.
  std::string why;
  if (!enterPrivateNamespaces(CLONE_NEWIPC, &why))
    printf("bench_streamcap: no IPC namespace (%s); using the host's keys\n", why.c_str());
  bench::TempDir tmpfs("bench_streamcap", "/dev/shm"), disk("bench_streamcap");
  struct Place {
    std::string where, dir;
  } places[] = {{"tmpfs", tmpfs.path()}, {"disk", disk.path()}};

  // Counted, the store runs in processes of its own, which make their own
  // capture instance under the same keys.
  RyxCapture *cap = run.counting() ? nullptr : captureInstance();
  for (const Place &p : places) figures(run, cap, p.where, p.dir);
  delete cap;
  RyxBase::uninit();
  return run.finish();
}

// --store DIR SIZE N: n frames into the ring under DIR; --floor DIR SIZE N:
// the floor's work for as many.
int countedMain(const std::string &mode, const std::string &dir, size_t size, int frames) {
  const std::vector<uint8_t> frame = frameOf(size);
  if (mode == "--floor") {
    const std::string floorDir = dir + "/floor";
    mkdir(floorDir.c_str(), 0755);
    FloorStore floorStore;
    for (int i = 0; i < frames; ++i) floorStore.frame(floorDir, static_cast<uint32_t>(i), frame);
    return 0;
  }
  settings_set_capture_root(dir.c_str());
  RyxCapture *cap = captureInstance();
  snprintf(cap->frame_path_, sizeof cap->frame_path_, "%s/store", dir.c_str());
  int32_t index = 0;
  storeFrames(cap, frame, frames, &index);
  delete cap;
  RyxBase::uninit();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 5 && (strcmp(argv[1], "--store") == 0 || strcmp(argv[1], "--floor") == 0))
    return bench::guarded("bench_streamcap", [&] {
      return countedMain(argv[1], argv[2], strtoul(argv[3], nullptr, 10), atoi(argv[4]));
    });
  return bench::guarded("bench_streamcap", body);
}
