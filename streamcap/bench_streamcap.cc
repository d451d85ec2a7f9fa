// Frames stored per second by the frame store, against a plain
// open/write/close loop over the same ring of files on the same file system.
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "frame_store.h"
#include "ryx_capture.h"

namespace {

const char kVideo[] =
    "type=pipeline,serialize={shm-source:connect={pv:h264-0,w=1920,h=1080,br=8000000,fr=30,gop_type=ippp,gop=15,"
    "plenckeys=vfrc-ring}+video-sink:live=false}";
const uint32_t kRing = 60;
const double kSliceSeconds = 0.4;

using Clock = std::chrono::steady_clock;

template <typename F>
double framesPerSecond(F storeOne) {
  for (uint32_t i = 0; i < kRing; ++i) storeOne(i);  // every file exists before timing
  uint64_t n = 0;
  auto start = Clock::now();
  double elapsed = 0;
  do {
    for (int k = 0; k < 16; ++k, ++n) storeOne(static_cast<uint32_t>(n));
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < kSliceSeconds);
  return n / elapsed;
}

}  // namespace

int main() {
  // The System V keys are global: use an IPC namespace of our own when we may.
  if (unshare(CLONE_NEWIPC) != 0) fprintf(stderr, "bench_streamcap: no IPC namespace (not root); using the host's keys\n");
  const char *tmp = getenv("TMPDIR");
  std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_streamcap.XXXXXX";
  std::vector<char> dirbuf(base.begin(), base.end());
  dirbuf.push_back('\0');
  if (!mkdtemp(dirbuf.data())) {
    perror("mkdtemp");
    return 1;
  }
  const std::string dir = dirbuf.data();
  const std::string plainDir = dir + "/plain";
  mkdir(plainDir.c_str(), 0755);

  RyxCapture *cap = new RyxCapture(STREAM_SINK_VIDEO, kVideo);
  if (!cap->created_) {
    fprintf(stderr, "bench_streamcap: no capture instance\n");
    delete cap;
    return 1;
  }
  snprintf(cap->frame_path_, sizeof cap->frame_path_, "%s/store", dir.c_str());
  cap->frame_total_ = kRing;

  printf("%-8s %14s %14s %8s\n", "frame", "store fr/s", "plain fr/s", "ratio");
  bool ok = true;
  for (size_t size : {size_t(4) << 10, size_t(64) << 10, size_t(512) << 10}) {
    std::vector<uint8_t> frame(size);
    for (size_t i = 0; i < size; ++i) frame[i] = static_cast<uint8_t>(i * 131 + 7);
    std::vector<double> store, plain;
    int32_t index = 0;
    // Interleaved rounds, best of each, so that drift of the machine hits both.
    for (int round = 0; round < 3; ++round) {
      store.push_back(framesPerSecond([&](uint32_t) {
        sink_sendpkt("video", cap, frame.data(), static_cast<int32_t>(size), index++);
      }));
      plain.push_back(framesPerSecond([&](uint32_t n) {
        std::string name = plainDir + "/frame" + std::to_string(n % kRing);
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd == -1 || write(fd, frame.data(), size) != static_cast<ssize_t>(size)) ok = false;
        if (fd != -1) close(fd);
      }));
    }
    double s = *std::max_element(store.begin(), store.end());
    double p = *std::max_element(plain.begin(), plain.end());
    printf("%4zu KiB %14.0f %14.0f %8.3f\n", size >> 10, s, p, s / p);
  }
  printf("target: ratio >= 0.800\n");
  delete cap;
  RyxBase::uninit();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) fprintf(stderr, "bench_streamcap: could not remove %s\n", dir.c_str());
  return ok ? 0 : 1;
}
