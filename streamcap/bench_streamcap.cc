// Frames stored per second by the frame store, against the floor of its
// work: for every frame, the stream semaphore taken, the frame file opened
// (created or truncated), written and closed, the index semaphore taken
// around the two words of the record, both given back; nothing else. The
// plain baseline is open, write and close alone. Measured on tmpfs (where a
// device's frame ring lives) and on the disk of $TMPDIR.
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

void semop1(int id, short delta) {
  struct sembuf op = {0, delta, SEM_UNDO};
  if (semop(id, &op, 1) != 0) fail("semop");
}

int privateSemaphore() {
  int id = semget(IPC_PRIVATE, 1, 0600);
  if (id < 0 || semctl(id, 0, SETVAL, 1) != 0) fail("semaphore");
  return id;
}

void figures(bench::Run &run, RyxCapture *cap, const std::string &where, const std::string &dir) {
  settings_set_capture_root(dir.c_str());  // the ring's directories are checked from there down
  snprintf(cap->frame_path_, sizeof cap->frame_path_, "%s/store", dir.c_str());
  const std::string floorDir = dir + "/floor", plainDir = dir + "/plain";
  mkdir(floorDir.c_str(), 0755);
  mkdir(plainDir.c_str(), 0755);
  int sem2 = privateSemaphore(), semIndex = privateSemaphore();
  int shmId = shmget(IPC_PRIVATE, 8, 0600);
  if (shmId < 0) fail("shmget");
  volatile int32_t *record = static_cast<int32_t *>(shmat(shmId, nullptr, 0));
  shmctl(shmId, IPC_RMID, nullptr);

  for (size_t size : {size_t(4) << 10, size_t(64) << 10, size_t(512) << 10}) {
    std::vector<uint8_t> frame(size);
    for (size_t i = 0; i < size; ++i) frame[i] = static_cast<uint8_t>(i * 131 + 7);
    const int frames = static_cast<int>(std::min<size_t>(300, std::max<size_t>(30, (8u << 20) / size)));
    int32_t index = 0;
    uint32_t floorN = 0, plainN = 0;
    auto writeFile = [&](const std::string &d, uint32_t n) {
      std::string name = d + "/frame" + std::to_string(n % kRing);
      int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd == -1 || write(fd, frame.data(), size) != static_cast<ssize_t>(size)) fail("write " + name);
      if (close(fd) != 0) fail("close " + name);
    };
    bench::Figure f;
    f.name = std::to_string(size >> 10) + " KiB frames, " + where;
    f.unit = "fr/s";
    f.work = frames;
    f.subjectName = "store";
    f.subject = [&] {
      for (int i = 0; i < frames; ++i)
        if (sink_sendpkt("video", cap, frame.data(), static_cast<int32_t>(size), index++) != 0) fail("store");
      return 0.0;
    };
    f.floor = [&] {
      for (int i = 0; i < frames; ++i, ++floorN) {
        semop1(sem2, -1);
        writeFile(floorDir, floorN);
        semop1(semIndex, -1);
        record[0] = static_cast<int32_t>(floorN / kRing);
        record[1] = static_cast<int32_t>(floorN % kRing);
        semop1(semIndex, 1);
        semop1(sem2, 1);
      }
      return 0.0;
    };
    f.baselineName = "open/write/close";
    f.baseline = [&] {
      for (int i = 0; i < frames; ++i) writeFile(plainDir, plainN++);
      return 0.0;
    };
    run.measure(f);
  }
  shmdt(const_cast<int32_t *>(record));
  semctl(sem2, 0, IPC_RMID);
  semctl(semIndex, 0, IPC_RMID);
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

  RyxCapture *cap = new RyxCapture(STREAM_SINK_VIDEO, kVideo);
  if (!cap->created_) {
    delete cap;
    fail("no capture instance");
  }
  cap->frame_total_ = kRing;
  for (const Place &p : places) figures(run, cap, p.where, p.dir);
  delete cap;
  RyxBase::uninit();
  return run.finish();
}

}  // namespace

int main() { return bench::guarded("bench_streamcap", body); }
