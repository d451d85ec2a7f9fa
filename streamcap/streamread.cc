#include "streamread.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "frame_index.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

const uint32_t kNone = 0xFFFFFFFFu;

void usage_text(const char *program) {
  fprintf(stderr,
          "Usage: %s audio|video [-d dir] [-n total] [-o file] [-c count] [-t seconds] [-l] [-q]\n"
          "  -d dir      frame directory (default /tmp/media/ryx/<stream>)\n"
          "  -n total    ring size of the capture (default 60)\n"
          "  -o file     write the frames here instead of the standard output\n"
          "  -c count    stop after count frames\n"
          "  -t seconds  stop after this long\n"
          "  -l          hold the stream semaphore while a frame is copied\n"
          "  -q          no summary line on the standard error\n",
          program);
}

void sleep_ms(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// The longest wait for a semaphore: the reader never waits for ever on a
// holder that does not give it back, and stops at once when asked to.
const int kSemWaitMs = 500;

// One operation with SEM_UNDO; a P waits at most wait_ms (0: only when the
// semaphore is free now). 0 done, -1 not done (errno EAGAIN: not free in
// time; EINTR: the reader is to stop).
int sem_op(int id, short delta, int wait_ms = kSemWaitMs) {
  struct sembuf op = {0, delta, SEM_UNDO};
  if (delta < 0 && wait_ms == 0) op.sem_flg |= IPC_NOWAIT;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    if (g_stop && delta < 0) {
      errno = EINTR;
      return -1;
    }
    int r;
    if (delta > 0 || wait_ms == 0) {
      r = semop(id, &op, 1);
    } else {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) left = std::chrono::nanoseconds(0);
      struct timespec ts = {static_cast<time_t>(left.count() / 1000000000),
                            static_cast<long>(left.count() % 1000000000)};
      r = semtimedop(id, &op, 1, &ts);
    }
    if (r == 0 || errno != EINTR) return r;
  }
}

// Reports the start of a stall of one semaphore once; getting it ends it.
class Stall {
 public:
  explicit Stall(const char *text) : text_(text) {}
  bool stalled() const { return stalled_; }
  void note(bool got) {
    if (got) {
      stalled_ = false;
    } else if (!stalled_ && !g_stop) {
      stalled_ = true;
      fprintf(stderr, "%s", text_);
    }
  }

 private:
  const char *text_;
  bool stalled_ = false;
};

enum class ReadResult { kRead, kBusy, kGone };

// One attachment to a stream's frame index record.
class Record {
 public:
  Record(int shm_key_n, int sem_key_n, int sem2_key_n)
      : shm_key_(ftok(STREAM_KEY_PATH, shm_key_n)),
        sem_key_(ftok(STREAM_KEY_PATH, sem_key_n)),
        sem2_key_(ftok(STREAM_KEY_PATH, sem2_key_n)) {}
  ~Record() { detach(); }
  Record(const Record &) = delete;
  Record &operator=(const Record &) = delete;

  bool attached() const { return addr_ != nullptr; }

  bool attach() {
    int id = shmget(shm_key_, sizeof(frame_index_t), 0);
    if (id == -1) return false;
    int sem = semget(sem_key_, 1, 0);
    if (sem == -1) return false;
    void *addr = shmat(id, nullptr, SHM_RDONLY);
    if (addr == reinterpret_cast<void *>(-1)) return false;
    // The service creates the segment zero-filled and sets it to all ones
    // only once it has attached it: until then (0, 0) would read as a frame.
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) == -1 || ds.shm_nattch < 2) {
      shmdt(addr);
      return false;
    }
    addr_ = static_cast<const volatile uint32_t *>(addr);
    id_ = id;
    sem_ = sem;
    sem2_ = semget(sem2_key_, 1, 0);
    return true;
  }

  void detach() {
    if (addr_) shmdt(const_cast<uint32_t *>(addr_));
    addr_ = nullptr;
  }

  // True while the segment is the current one under the key.
  bool current() const {
    struct shmid_ds ds;
    if (shmctl(id_, IPC_STAT, &ds) == -1 || (ds.shm_perm.mode & SHM_DEST)) return false;
    return shmget(shm_key_, sizeof(frame_index_t), 0) == id_;
  }

  // Reads both words under the index semaphore. kBusy: somebody holds it
  // past the bound (or the reader is to stop); kGone: the semaphore is gone.
  ReadResult read(frame_index_t *out) const {
    if (sem_op(sem_, -1) == -1) return errno == EAGAIN || errno == EINTR ? ReadResult::kBusy : ReadResult::kGone;
    out->circle = addr_[0];
    out->index = addr_[1];
    sem_op(sem_, 1);
    return ReadResult::kRead;
  }

  int stream_sem() const { return sem2_; }

 private:
  key_t shm_key_, sem_key_, sem2_key_;
  const volatile uint32_t *addr_ = nullptr;
  int id_ = -1, sem_ = -1, sem2_ = -1;
};

bool read_file(const std::string &path, std::vector<uint8_t> *out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd == -1) return false;
  out->clear();
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return n == 0;
    }
    out->insert(out->end(), buf, buf + n);
  }
}

bool write_all(int fd, const uint8_t *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w == -1 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

bool streamread_parse(int argc, char **argv, StreamReadOptions *out) {
  if (argc < 2 || (strcmp(argv[1], "audio") != 0 && strcmp(argv[1], "video") != 0)) return false;
  StreamReadOptions o;
  o.stream = argv[1];
  o.directory = "/tmp/media/ryx/" + o.stream;
  optind = 0;
  int c;
  while ((c = getopt(argc - 1, argv + 1, "d:n:o:c:t:lq")) != -1) {
    char *end = nullptr;
    switch (c) {
      case 'd': o.directory = optarg; break;
      case 'n': {
        long v = strtol(optarg, &end, 0);
        if (*end || v <= 0) return false;
        o.total = static_cast<uint32_t>(v);
        break;
      }
      case 'o': o.output = optarg; break;
      case 'c':
        o.count = strtoll(optarg, &end, 0);
        if (*end || o.count < 0) return false;
        break;
      case 't':
        o.seconds = strtod(optarg, &end);
        if (*end || o.seconds < 0) return false;
        break;
      case 'l': o.lock = true; break;
      case 'q': o.quiet = true; break;
      default: return false;
    }
  }
  if (optind != argc - 1) return false;
  *out = o;
  return true;
}

StreamReadResult streamread_run(const StreamReadOptions &o) {
  StreamReadResult res;
  const bool video = o.stream == "video";
  Record rec(video ? VIDEO_SHM_KEY : AUDIO_SHM_KEY, video ? VIDEO_SEM_KEY : AUDIO_SEM_KEY,
             video ? VIDEO_SEM2_KEY : AUDIO_SEM2_KEY);
  int out = STDOUT_FILENO;
  if (!o.output.empty()) {
    out = open(o.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out == -1) {
      fprintf(stderr, "streamread: cannot open %s: %s\n", o.output.c_str(), strerror(errno));
      res.status = 2;
      return res;
    }
  }
  // With a ring of one file every frame is rewritten in place at once: only
  // the stream semaphore keeps it still.
  const bool lock = o.lock || o.total == 1;
  // Frame m stays unchanged until total - 1 further frames are stored; the
  // last of those may already be rewriting it unless the stream semaphore
  // holds the writer. So of the frames up to newest, those from
  // oldest_safe(newest) on can still be copied.
  const uint64_t keep = lock ? o.total - 1 : (o.total >= 2 ? o.total - 2 : 0);
  const auto oldest_safe = [keep](uint64_t newest) { return newest >= keep ? newest - keep : 0; };
  // The running number of the record's newest frame.
  const auto running = [&o](const frame_index_t &r) { return static_cast<uint64_t>(r.circle) * o.total + r.index; };
  const auto start = std::chrono::steady_clock::now();
  uint64_t next = 0;  // running number of the next frame to copy
  bool first_attach = true;
  bool position = false;  // the next record read places `next` in a ring that already runs
  int idle = 0;
  Stall index_stall("streamread: the index semaphore is held elsewhere; waiting for it\n");
  Stall stream_stall("streamread: the stream semaphore is held elsewhere; frames are copied without it\n");
  std::vector<uint8_t> frame;

  auto stop_now = [&] {
    if (g_stop) return true;
    if (o.count >= 0 && static_cast<int64_t>(res.frames) >= o.count) return true;
    if (o.seconds >= 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= o.seconds)
      return true;
    return false;
  };

  while (!stop_now()) {
    if (!rec.attached()) {
      if (!rec.attach()) {
        sleep_ms(2);
        continue;
      }
      // Joining a capture that already runs: begin with the oldest frame that
      // is still safe in the ring. A new instance after a restart is followed
      // from its first frame.
      next = 0;
      position = first_attach;
      first_attach = false;
    }
    frame_index_t r;
    ReadResult got = rec.read(&r);
    index_stall.note(got != ReadResult::kBusy);
    if (got == ReadResult::kBusy) continue;
    if (got == ReadResult::kGone) {
      rec.detach();
      continue;
    }
    const bool empty = r.circle == kNone && r.index == kNone;
    const uint64_t newest = running(r);
    if (position) {
      if (!empty) next = oldest_safe(newest);
      position = false;
    }
    if (empty || newest < next) {
      if (++idle % 50 == 0 && !rec.current()) rec.detach();
      sleep_ms(1);
      continue;
    }
    idle = 0;
    while (next <= newest && !stop_now()) {
      const uint64_t safe = oldest_safe(newest);
      if (next < safe) {
        fprintf(stderr, "streamread: ring overrun, %llu frames lost\n", static_cast<unsigned long long>(safe - next));
        res.lost += safe - next;
        next = safe;
      }
      std::string path = o.directory + "/frame" + std::to_string(next % o.total);
      bool held = false;
      if (lock && rec.stream_sem() != -1) {
        held = sem_op(rec.stream_sem(), -1, stream_stall.stalled() ? 0 : kSemWaitMs) == 0;
        stream_stall.note(held || errno != EAGAIN);
      }
      bool ok = read_file(path, &frame);
      frame_index_t after;
      bool still = rec.read(&after) == ReadResult::kRead;
      if (held) sem_op(rec.stream_sem(), 1);
      uint64_t newest_after = running(after);
      bool overwritten = !still || (held ? newest_after >= next + o.total : newest_after + 1 >= next + o.total);
      if (!ok || overwritten) {
        if (!ok) fprintf(stderr, "streamread: cannot read %s\n", path.c_str());
        else fprintf(stderr, "streamread: ring overrun, 1 frames lost\n");
        res.lost++;
        next++;
        continue;
      }
      if (!write_all(out, frame.data(), frame.size())) {
        fprintf(stderr, "streamread: write failed: %s\n", strerror(errno));
        res.status = 2;
        g_stop = 1;
        break;
      }
      res.frames++;
      next++;
    }
  }
  if (out != STDOUT_FILENO) close(out);
  if (!o.quiet)
    fprintf(stderr, "streamread: %llu frames, %llu lost\n", static_cast<unsigned long long>(res.frames),
            static_cast<unsigned long long>(res.lost));
  return res;
}

int streamread_main(int argc, char **argv) {
  StreamReadOptions o;
  if (!streamread_parse(argc, argv, &o)) {
    usage_text(argc > 0 ? argv[0] : "streamread");
    return 1;
  }
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  signal(SIGPIPE, SIG_IGN);
  return streamread_run(o).status;
}
