#include "streamread.h"

#include <dirent.h>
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
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "common/unique_fd.h"
#include "frame_index.h"
#include "sysv_object.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

const uint32_t kNone = 0xFFFFFFFFu;

void usage_text(const char *program) {
  fprintf(stderr,
          "Usage: %s audio|video [-d dir] [-n total] [-o file] [-c count] [-t seconds] [-w] [-k | -a] [-l] [-q]\n"
          "       %s audio|video --ring dir [-n total] [-o file] [-k | -a] [-q]\n"
          "  -d dir      frame directory of a running capture (default /tmp/media/ryx/<stream>)\n"
          "  -n total    ring size of the capture (default 60)\n"
          "  -o file     write the frames here instead of the standard output\n"
          "  -c count    stop after count frames\n"
          "  -t seconds  stop after this long\n"
          "  -w          wait for a capture to start (else: no capture is an error)\n"
          "  -k          begin with the first key frame (the default unless writing to a terminal)\n"
          "  -a          begin with the first frame, key frame or not\n"
          "  -l          hold the stream semaphore while a frame is copied\n"
          "  -q          no summary line on the standard error\n"
          "  --ring dir  copy the frame files of a ring at rest (a capture that has ended,\n"
          "              a ring copied home), oldest first, and end\n"
          "Exit status: 0 done, 1 usage, 2 output or ring not usable, 3 no capture of the stream.\n",
          program, program);
}

void sleep_ms(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// The longest wait for a semaphore: the reader never waits for ever on a
// holder that does not give it back, and stops at once when asked to.
const int kSemWaitMs = 500;

// How long a segment that no capture has attached (yet) is waited for before
// the reader says no capture runs: a starting capture attaches within
// microseconds of creating it.
const int kAttachGraceMs = 1000;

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

// Objects under the fixed keys are used only when one user both made and
// owns them, and that user is root (the service as the device runs it) or
// the reader's own: anybody else's could feed the reader any frame numbers
// or hold it at every read.
bool trusted(const struct ipc_perm &perm) {
  return sysv_made_and_owned_by(perm, 0) || sysv_made_and_owned_by(perm, geteuid());
}

// 1: a semaphore set to trust; 0: somebody else's; -1 with errno: no look.
int trusted_semaphore(int id) {
  struct semid_ds ds;
  SemArg arg;
  arg.buf = &ds;
  if (semctl(id, 0, IPC_STAT, arg) == -1) return -1;
  return trusted(ds.sem_perm) ? 1 : 0;
}

enum class Attach {
  kAttached,
  kMissing,   // no segment under the key
  kDenied,    // a segment the reader may not read
  kNotReady,  // a segment no capture has attached, or its semaphore missing
  kForeign,   // a segment or semaphore made or owned by someone else
};

// One attachment to a stream's frame index record.
class Record {
 public:
  Record(int shm_key_n, int sem_key_n, int sem2_key_n)
      : shm_key_n_(shm_key_n),
        shm_key_(ftok(STREAM_KEY_PATH, shm_key_n)),
        sem_key_(ftok(STREAM_KEY_PATH, sem_key_n)),
        sem2_key_(ftok(STREAM_KEY_PATH, sem2_key_n)) {}
  ~Record() { detach(); }
  Record(const Record &) = delete;
  Record &operator=(const Record &) = delete;

  bool attached() const { return addr_ != nullptr; }
  key_t key() const { return shm_key_; }
  int key_number() const { return shm_key_n_; }

  Attach attach() {
    int id = shmget(shm_key_, sizeof(frame_index_t), 0);
    if (id == -1) return errno == EACCES ? Attach::kDenied : Attach::kMissing;
    int sem = semget(sem_key_, 1, 0);
    if (sem == -1) return errno == EACCES ? Attach::kDenied : Attach::kNotReady;
    int sem_trust = trusted_semaphore(sem);
    if (sem_trust == -1) return errno == EACCES ? Attach::kDenied : Attach::kNotReady;
    if (sem_trust == 0) return Attach::kForeign;
    void *addr = shmat(id, nullptr, SHM_RDONLY);
    if (addr == reinterpret_cast<void *>(-1)) return errno == EACCES ? Attach::kDenied : Attach::kNotReady;
    // The service creates the segment zero-filled and sets it to all ones
    // only once it has attached it: until then (0, 0) would read as a frame.
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) == -1 || ds.shm_nattch < 2) {
      shmdt(addr);
      return Attach::kNotReady;
    }
    if (!trusted(ds.shm_perm)) {
      shmdt(addr);
      return Attach::kForeign;
    }
    addr_ = static_cast<const volatile uint32_t *>(addr);
    id_ = id;
    sem_ = sem;
    sem2_ = -1;
    stream_sem();
    return Attach::kAttached;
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

  // The stream semaphore, looked up again when it was missing or has been
  // made anew under its key since; somebody else's counts as missing.
  int stream_sem() {
    if (sem2_ == -1) {
      sem2_ = semget(sem2_key_, 1, 0);
      if (sem2_ != -1 && trusted_semaphore(sem2_) != 1) sem2_ = -1;
    }
    return sem2_;
  }
  void stream_sem_gone() { sem2_ = -1; }

 private:
  int shm_key_n_;
  key_t shm_key_, sem_key_, sem2_key_;
  const volatile uint32_t *addr_ = nullptr;
  int id_ = -1, sem_ = -1, sem2_ = -1;
};

bool read_file(int dirfd, const std::string &name, std::vector<uint8_t> *out) {
  // Never waits on a FIFO put in the ring's place, never follows a link.
  UniqueFd fd(openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return false;
  struct stat st;
  if (fstat(fd.get(), &st) == -1 || !S_ISREG(st.st_mode)) return false;
  out->clear();
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) return n == 0;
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

bool parse_long(const char *text, long min, long *out) {
  char *end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 0);
  if (end == text || *end || errno == ERANGE || v < min) return false;
  *out = v;
  return true;
}

// Where the frames go, and what the reader has copied so far.
class Sink {
 public:
  Sink(int fd, bool wait_for_key, bool video, int64_t count, StreamReadResult *res)
      : fd_(fd), waiting_(wait_for_key), video_(video), count_(count), res_(res) {}

  bool full() const { return count_ >= 0 && static_cast<int64_t>(res_->frames) >= count_; }

  // Passes a frame on, or over while no key frame has come. False when the
  // output failed (the status is set).
  bool put(const std::vector<uint8_t> &frame) {
    if (waiting_ && !streamread_key_frame(video_, frame.data(), frame.size())) {
      res_->skipped++;
      return true;
    }
    if (waiting_ && res_->skipped > 0)
      fprintf(stderr, "streamread: %llu frames before the first key frame passed over\n",
              static_cast<unsigned long long>(res_->skipped));
    waiting_ = false;
    if (!write_all(fd_, frame.data(), frame.size())) {
      fprintf(stderr, "streamread: write failed: %s\n", strerror(errno));
      res_->status = kStreamReadIoError;
      return false;
    }
    res_->frames++;
    return true;
  }

 private:
  int fd_;
  bool waiting_;
  bool video_;
  int64_t count_;
  StreamReadResult *res_;
};

// Follows a running capture's ring until a bound is reached or a signal
// comes.
void follow(const StreamReadOptions &o, Sink *sink, StreamReadResult *res) {
  const bool video = o.stream == "video";
  Record rec(video ? VIDEO_SHM_KEY : AUDIO_SHM_KEY, video ? VIDEO_SEM_KEY : AUDIO_SEM_KEY,
             video ? VIDEO_SEM2_KEY : AUDIO_SEM2_KEY);
  UniqueFd dir;
  // With a ring of one file every frame is rewritten in place at once: only
  // the stream semaphore keeps it still.
  const bool lock = o.lock || o.total == 1;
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

  // Joining a capture that already runs: begin with the oldest frame that
  // is still safe in the ring. A new instance after a restart is followed
  // from its first frame, in a directory it may have made anew.
  auto attached = [&] {
    next = 0;
    position = first_attach;
    first_attach = false;
    dir.reset(open(o.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  };
  auto stop_now = [&] {
    if (g_stop || sink->full()) return true;
    return o.seconds >= 0 &&
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= o.seconds;
  };

  // Without -w a capture must be there: a segment nobody attaches within
  // the grace is one left behind by a capture that has ended.
  if (!o.wait) {
    const auto grace = start + std::chrono::milliseconds(kAttachGraceMs);
    Attach a;
    while ((a = rec.attach()) == Attach::kNotReady && std::chrono::steady_clock::now() < grace && !g_stop)
      sleep_ms(2);
    if (a != Attach::kAttached && !g_stop) {
      const char *why = a == Attach::kMissing ? "no frame index under key"
                        : a == Attach::kDenied ? "no read access to the frame index under key"
                        : a == Attach::kForeign ? "another user made or owns the frame index under key"
                                               : "no capture attached to the frame index under key";
      fprintf(stderr, "streamread: no capture of %s found: %s 0x%08x (ftok(\"%s\", %d)); -w waits for one\n",
              o.stream.c_str(), why, static_cast<unsigned>(rec.key()), STREAM_KEY_PATH, rec.key_number());
      res->status = kStreamReadNoCapture;
      return;
    }
    if (a == Attach::kAttached) attached();
  }

  while (!stop_now()) {
    if (!rec.attached()) {
      if (rec.attach() != Attach::kAttached) {
        sleep_ms(2);
        continue;
      }
      attached();
    }
    if (!dir.valid()) dir.reset(open(o.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
      if (!empty) next = streamread_oldest_intact(newest, o.total, lock);
      position = false;
    }
    if (empty || newest < next || !dir.valid()) {
      if (++idle % 50 == 0 && !rec.current()) rec.detach();
      sleep_ms(1);
      continue;
    }
    idle = 0;
    while (next <= newest && !stop_now()) {
      const uint64_t safe = streamread_oldest_intact(newest, o.total, lock);
      if (next < safe) {
        fprintf(stderr, "streamread: ring overrun, %llu frames lost\n", static_cast<unsigned long long>(safe - next));
        res->lost += safe - next;
        next = safe;
      }
      const std::string name = "frame" + std::to_string(next % o.total);
      bool held = false;
      if (lock && rec.stream_sem() != -1) {
        held = sem_op(rec.stream_sem(), -1, stream_stall.stalled() ? 0 : kSemWaitMs) == 0;
        const int why = errno;
        if (!held && (why == EIDRM || why == EINVAL)) rec.stream_sem_gone();
        stream_stall.note(held || why != EAGAIN);
      }
      bool ok = read_file(dir.get(), name, &frame);
      frame_index_t after{};
      bool still = rec.read(&after) == ReadResult::kRead;
      if (held) sem_op(rec.stream_sem(), 1);
      if (!ok || streamread_copy_torn(next, running(after), still, o.total, held)) {
        if (!ok) fprintf(stderr, "streamread: cannot read %s/%s\n", o.directory.c_str(), name.c_str());
        else fprintf(stderr, "streamread: ring overrun, 1 frames lost\n");
        res->lost++;
        next++;
        continue;
      }
      if (!sink->put(frame)) return;
      next++;
    }
  }
}

// The number of a ring file's name ("frame" and decimal digits without a
// leading zero), or -1.
long ring_file_number(const char *name) {
  if (strncmp(name, "frame", 5) != 0) return -1;
  const char *d = name + 5;
  if (!*d || (d[0] == '0' && d[1])) return -1;
  long n = 0;
  for (; *d; ++d) {
    if (*d < '0' || *d > '9' || n > 100000000) return -1;
    n = n * 10 + (*d - '0');
  }
  return n;
}

// Copies a ring at rest, oldest first. The ring's files are written in turn,
// so their modification times give the order, also across a restart that
// began the ring anew; times are coarse, though (files written within one
// clock tick share one), and between equal times the ring's own order
// decides: counted from the file after the newest one.
void copy_ring(const StreamReadOptions &o, Sink *sink, StreamReadResult *res) {
  UniqueFd dir(open(o.ring.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::unique_ptr<DIR, int (*)(DIR *)> list(dir.valid() ? fdopendir(dup(dir.get())) : nullptr, closedir);
  if (!list) {
    fprintf(stderr, "streamread: cannot read the ring %s: %s\n", o.ring.c_str(), strerror(errno));
    res->status = kStreamReadIoError;
    return;
  }
  std::vector<RingFile> files;
  while (struct dirent *e = readdir(list.get())) {
    long n = ring_file_number(e->d_name);
    if (n < 0 || static_cast<uint64_t>(n) >= o.total) continue;
    struct stat st;
    if (fstatat(dir.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == -1 || !S_ISREG(st.st_mode)) continue;
    files.push_back({static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                     static_cast<uint32_t>(n)});
  }
  streamread_ring_order(&files);
  std::vector<uint8_t> frame;
  for (const RingFile &f : files) {
    if (g_stop || sink->full()) return;
    const std::string name = "frame" + std::to_string(f.number);
    if (!read_file(dir.get(), name, &frame)) {
      fprintf(stderr, "streamread: cannot read %s/%s\n", o.ring.c_str(), name.c_str());
      res->lost++;
      continue;
    }
    if (!sink->put(frame)) return;
  }
}

}  // namespace

uint64_t streamread_oldest_intact(uint64_t newest, uint32_t total, bool stream_held) {
  const uint64_t keep = stream_held ? total - 1 : (total >= 2 ? total - 2 : 0);
  return newest >= keep ? newest - keep : 0;
}

bool streamread_copy_torn(uint64_t frame, uint64_t newest_after, bool record_read, uint32_t total,
                          bool stream_held) {
  if (!record_read) return true;
  const uint64_t reuse = frame + total;  // the frame that rewrites this one's file
  return stream_held ? newest_after >= reuse : newest_after + 1 >= reuse;
}

bool streamread_key_frame(bool video, const uint8_t *p, size_t n) {
  if (!video) return true;
  const bool annex_b = (n >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) ||
                       (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1);
  if (!annex_b) return true;
  // Parameter sets and SEI come first; the first slice decides.
  for (size_t i = 0; i + 3 < n; ++i) {
    if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
    const unsigned type = p[i + 3] & 0x1f;
    if (type == 5) return true;
    if (type >= 1 && type <= 4) return false;
    i += 2;
  }
  return false;
}

void streamread_ring_order(std::vector<RingFile> *files) {
  if (files->empty()) return;
  uint32_t span = 0;
  int64_t latest = INT64_MIN;
  std::vector<bool> at_latest;
  for (const RingFile &f : *files) {
    span = std::max(span, f.number + 1);
    latest = std::max(latest, f.mtime_ns);
  }
  at_latest.assign(span, false);
  for (const RingFile &f : *files) at_latest[f.number] = f.mtime_ns == latest;
  // The newest file ends the run of files written at the latest time.
  uint32_t newest = span - 1;
  for (const RingFile &f : *files)
    if (at_latest[f.number] && !at_latest[(f.number + 1) % span]) newest = f.number;
  const auto rank = [&](uint32_t n) { return (n + span - (newest + 1) % span) % span; };
  std::sort(files->begin(), files->end(), [&](const RingFile &a, const RingFile &b) {
    return a.mtime_ns != b.mtime_ns ? a.mtime_ns < b.mtime_ns : rank(a.number) < rank(b.number);
  });
}

bool streamread_parse(int argc, char **argv, StreamReadOptions *out) {
  if (argc < 2) {
    fprintf(stderr, "streamread: which stream, audio or video?\n");
    return false;
  }
  if (strcmp(argv[1], "audio") != 0 && strcmp(argv[1], "video") != 0) {
    fprintf(stderr, "streamread: the first word names the stream, audio or video, not \"%s\"\n", argv[1]);
    return false;
  }
  StreamReadOptions o;
  o.stream = argv[1];
  o.directory = "/tmp/media/ryx/" + o.stream;
  static const struct option longs[] = {{"ring", required_argument, nullptr, 'R'}, {nullptr, 0, nullptr, 0}};
  bool follow_only = false;  // an option that only following a capture takes
  optind = 0;
  opterr = 0;
  int c;
  // The words after the stream, with the program's name before them.
  std::vector<char *> args(argv + 1, argv + argc);
  args[0] = argv[0];
  args.push_back(nullptr);
  while ((c = getopt_long(argc - 1, args.data(), ":d:n:o:c:t:wkalq", longs, nullptr)) != -1) {
    long v = 0;
    switch (c) {
      case 'd': o.directory = optarg; follow_only = true; break;
      case 'n':
        if (!parse_long(optarg, 1, &v) || v > 0x7fffffffL) {
          fprintf(stderr, "streamread: -n %s: the ring size is a number of files, 1 or more\n", optarg);
          return false;
        }
        o.total = static_cast<uint32_t>(v);
        break;
      case 'o': o.output = optarg; break;
      case 'c':
        if (!parse_long(optarg, 0, &v)) {
          fprintf(stderr, "streamread: -c %s: the count is a number of frames, 0 or more\n", optarg);
          return false;
        }
        o.count = v;
        break;
      case 't': {
        char *end = nullptr;
        o.seconds = strtod(optarg, &end);
        if (end == optarg || *end || !(o.seconds >= 0) || o.seconds > 1e9) {
          fprintf(stderr, "streamread: -t %s: the time is a number of seconds, 0 or more\n", optarg);
          return false;
        }
        follow_only = true;
        break;
      }
      case 'w': o.wait = true; follow_only = true; break;
      case 'k': o.key = KeyStart::kYes; break;
      case 'a': o.key = KeyStart::kNo; break;
      case 'l': o.lock = true; follow_only = true; break;
      case 'q': o.quiet = true; break;
      case 'R': o.ring = optarg; break;
      case ':':
        // Only the last word can lack its value. Where optind then points
        // differs between C libraries (musl's has moved past the end).
        fprintf(stderr, "streamread: option %s needs a value\n", args[argc - 2]);
        return false;
      default:
        if (optopt) fprintf(stderr, "streamread: unknown option -%c\n", optopt);
        else fprintf(stderr, "streamread: unknown option %s\n", args[optind - 1]);
        return false;
    }
  }
  if (optind != argc - 1) {
    fprintf(stderr, "streamread: unexpected word \"%s\"\n", args[optind]);
    return false;
  }
  if (!o.ring.empty() && follow_only) {
    fprintf(stderr, "streamread: --ring copies a ring at rest: -d, -t, -w and -l follow a running capture\n");
    return false;
  }
  *out = o;
  return true;
}

StreamReadResult streamread_run(const StreamReadOptions &o) {
  StreamReadResult res;
  UniqueFd file;
  int out = STDOUT_FILENO;
  if (!o.output.empty()) {
    file.reset(open(o.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file.valid()) {
      fprintf(stderr, "streamread: cannot open %s: %s\n", o.output.c_str(), strerror(errno));
      res.status = kStreamReadIoError;
      return res;
    }
    out = file.get();
  }
  // A decoder that is fed a file or a pipe from the middle of a group of
  // pictures shows garbage until the next key frame: begin there.
  const bool wait_for_key = o.key == KeyStart::kYes || (o.key == KeyStart::kAuto && !isatty(out));
  Sink sink(out, wait_for_key, o.stream == "video", o.count, &res);
  if (o.ring.empty()) follow(o, &sink, &res);
  else copy_ring(o, &sink, &res);
  if (!o.quiet && res.status != kStreamReadNoCapture)
    fprintf(stderr, "streamread: %llu frames, %llu lost\n", static_cast<unsigned long long>(res.frames),
            static_cast<unsigned long long>(res.lost));
  return res;
}

int streamread_main(int argc, char **argv) {
  StreamReadOptions o;
  if (!streamread_parse(argc, argv, &o)) {
    usage_text(argc > 0 ? argv[0] : "streamread");
    return kStreamReadUsage;
  }
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  signal(SIGPIPE, SIG_IGN);
  return streamread_run(o).status;
}
