#include "recorder_core.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "trace_format.h"

namespace linktrace {

// A single-producer, single-consumer ring of entries: a 16-byte prefix
// (entry bytes, record bytes, time stamp) and the record, padded to 4.
// Positions only grow; the byte of position p is bytes[p & mask].
struct Ring {
  std::atomic<uint64_t> head{0};  // published by the owning thread
  std::atomic<uint64_t> tail{0};  // given back by the writer
  std::atomic<int> owned{0};
  uint32_t mask = 0;
  unsigned char *bytes = nullptr;

  uint32_t size() const { return mask + 1; }
  void copyIn(uint64_t pos, const void *data, uint32_t n) {
    uint32_t at = static_cast<uint32_t>(pos & mask), first = n < size() - at ? n : size() - at;
    std::memcpy(bytes + at, data, first);
    if (first < n) std::memcpy(bytes, static_cast<const unsigned char *>(data) + first, n - first);
  }
  void zeroIn(uint64_t pos, uint32_t n) {
    uint32_t at = static_cast<uint32_t>(pos & mask), first = n < size() - at ? n : size() - at;
    std::memset(bytes + at, 0, first);
    if (first < n) std::memset(bytes, 0, n - first);
  }
  void copyOut(uint64_t pos, void *out, uint32_t n) const {
    uint32_t at = static_cast<uint32_t>(pos & mask), first = n < size() - at ? n : size() - at;
    std::memcpy(out, bytes + at, first);
    if (first < n) std::memcpy(static_cast<unsigned char *>(out) + first, bytes, n - first);
  }
};

namespace {

constexpr uint32_t kPrefixBytes = 16;

struct Prefix {
  uint32_t entryBytes;
  uint32_t recordBytes;
  uint64_t timeNs;
};
static_assert(sizeof(Prefix) == kPrefixBytes);

// The thread's ring, for the recorder's epoch it was claimed in.
struct ThreadSlot {
  uint32_t epoch;
  Ring *ring;
};
thread_local ThreadSlot tSlot = {0, nullptr};
std::atomic<uint32_t> gEpochs{0};

pthread_key_t gRingKey;
pthread_once_t gRingKeyOnce = PTHREAD_ONCE_INIT;

void releaseRing(void *p) { static_cast<Ring *>(p)->owned.store(0, std::memory_order_release); }
void makeRingKey() { pthread_key_create(&gRingKey, releaseRing); }

uint64_t monotonicNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// The recorder's descriptors go high, out of the way of the numbers the
// program's own calls hand out (and that a replay compares).
int moveHigh(int fd) {
  if (fd < 0) return fd;
  struct rlimit rl;
  long top = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? static_cast<long>(rl.rlim_cur) : 1024;
  if (top > 1024) top = 1024;
  long want = top - 24;
  if (want <= 10) return fd;
  int high = fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(want));
  if (high < 0) return fd;
  close(fd);
  return high;
}

bool writevAll(int fd, struct iovec *v, size_t n) {
  while (n > 0) {
    ssize_t w = ::writev(fd, v, static_cast<int>(n));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    size_t done = static_cast<size_t>(w);
    while (n > 0 && done >= v->iov_len) {
      done -= v->iov_len;
      ++v;
      --n;
    }
    if (n > 0) {
      v->iov_base = static_cast<unsigned char *>(v->iov_base) + done;
      v->iov_len -= done;
    }
  }
  return true;
}

bool writeAll(int fd, const unsigned char *p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void put32(std::vector<unsigned char> &v, uint32_t x) {
  unsigned char b[4] = {static_cast<unsigned char>(x), static_cast<unsigned char>(x >> 8),
                        static_cast<unsigned char>(x >> 16), static_cast<unsigned char>(x >> 24)};
  v.insert(v.end(), b, b + 4);
}
void put16(std::vector<unsigned char> &v, uint16_t x) {
  v.push_back(static_cast<unsigned char>(x));
  v.push_back(static_cast<unsigned char>(x >> 8));
}
void putOption(std::vector<unsigned char> &v, uint16_t code, const void *data, uint16_t n) {
  put16(v, code);
  put16(v, n);
  const unsigned char *p = static_cast<const unsigned char *>(data);
  v.insert(v.end(), p, p + n);
  while (v.size() % 4) v.push_back(0);
}
// Closes a block begun at start: its length at start+4 and at its end.
void endBlock(std::vector<unsigned char> &v, size_t start) {
  uint32_t len = static_cast<uint32_t>(v.size() - start + 4);
  std::memcpy(&v[start + 4], &len, 4);
  put32(v, len);
}

}  // namespace

struct WriterThread {
  RecorderConfig config;
  Recorder *rec = nullptr;
  int dirFd = -1;
  int fd = -1;
  uint32_t index = 0;       // of the file being written
  uint64_t fileBytes = 0;   // in the file now, all of them whole blocks
  uint64_t headerBytes = 0; // of its header blocks and session record
  std::vector<unsigned char> out;
  uint64_t outRecords = 0;  // records in out
  uint64_t dropsWritten = 0;  // drops a Drops record has told already
  uint64_t startNs = 0;       // when recording began: the first session record's time
  pthread_t thread{};
  std::atomic<bool> stop{false};
  pthread_mutex_t doneMu = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t doneCv = PTHREAD_COND_INITIALIZER;
  bool done = false;

  std::string fileName(uint32_t n) const {
    return config.name + "-" + std::to_string(getpid()) + "-" + std::to_string(n) + ".pcapng";
  }

  // The blocks every file starts with: section, interface, session record.
  void header(std::vector<unsigned char> &v) {
    size_t shb = v.size();
    put32(v, kBlockSectionHeader);
    put32(v, 0);
    put32(v, kByteOrderMagic);
    put16(v, 1);
    put16(v, 0);
    put32(v, 0xffffffffu);  // section length: not given
    put32(v, 0xffffffffu);
    static const char appl[] = "velmo link recorder";
    putOption(v, kOptionUserAppl, appl, sizeof appl - 1);
    putOption(v, kOptionEnd, nullptr, 0);
    endBlock(v, shb);
    size_t idb = v.size();
    put32(v, kBlockInterface);
    put32(v, 0);
    put16(v, kLinkType);
    put16(v, 0);
    put32(v, 0);  // no snap length
    static const char ifname[] = "velmolink";
    putOption(v, kOptionIfName, ifname, sizeof ifname - 1);
    unsigned char nanoseconds = 9;
    putOption(v, kOptionTsResol, &nanoseconds, 1);
    putOption(v, kOptionEnd, nullptr, 0);
    endBlock(v, idb);
    std::string text = config.session + " file=" + std::to_string(index);
    RecordHeader h{};
    h.kind = static_cast<uint8_t>(Kind::Session);
    h.headerBytes = sizeof h;
    h.blockCount = 1;
    BlockHeader b{};
    b.length = static_cast<uint32_t>(text.size());
    b.source = static_cast<uint8_t>(BlockSource::Text);
    std::vector<unsigned char> rec(sizeof h + sizeof b + pad4(b.length), 0);
    std::memcpy(rec.data(), &h, sizeof h);
    std::memcpy(rec.data() + sizeof h, &b, sizeof b);
    std::memcpy(rec.data() + sizeof h + sizeof b, text.data(), text.size());
    packet(v, index == 0 ? startNs : monotonicNs(), rec.data(), static_cast<uint32_t>(sizeof h + sizeof b + text.size()));
  }

  static void packet(std::vector<unsigned char> &v, uint64_t timeNs, const unsigned char *data, uint32_t n) {
    size_t start = v.size();
    put32(v, kBlockEnhancedPacket);
    put32(v, 0);
    put32(v, 0);  // interface 0
    put32(v, static_cast<uint32_t>(timeNs >> 32));
    put32(v, static_cast<uint32_t>(timeNs));
    put32(v, n);
    put32(v, n);
    v.insert(v.end(), data, data + n);
    while (v.size() % 4) v.push_back(0);
    endBlock(v, start);
  }

  // Begins the next file and removes the one that falls out of the count kept.
  bool openNext() {
    if (config.outFd >= 0) {
      if (fd < 0) {
        fd = config.outFd;
        index = 0;
      } else {
        return true;
      }
    } else {
      if (fd >= 0) {
        close(fd);
        fd = -1;
        ++index;
      }
      if (config.files > 0 && index >= config.files)
        unlinkat(dirFd, fileName(index - config.files).c_str(), 0);
      fd = moveHigh(openat(dirFd, fileName(index).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (fd < 0) return false;
    }
    std::vector<unsigned char> h;
    header(h);
    fileBytes = 0;
    headerBytes = h.size();
    if (!writeAll(fd, h.data(), h.size())) {
      if (config.outFd < 0) {  // tried again under the same name
        close(fd);
        fd = -1;
        unlinkat(dirFd, fileName(index).c_str(), 0);
      }
      return false;
    }
    rec->files_.fetch_add(1, std::memory_order_relaxed);
    fileBytes = h.size();
    return true;
  }

  // Writes out what was gathered. A failed write loses its records (counted)
  // and leaves the file ending in whole blocks.
  void flush() {
    if (out.empty()) return;
    bool ok = fd >= 0 || openNext();
    if (ok && config.outFd < 0 && fileBytes > headerBytes && fileBytes + out.size() > config.fileSize) ok = openNext();
    if (ok && writeAll(fd, out.data(), out.size())) {
      fileBytes += out.size();
      rec->written_.fetch_add(outRecords, std::memory_order_relaxed);
    } else {
      rec->dropped_.fetch_add(outRecords, std::memory_order_relaxed);
      keepWholeBlocks();
    }
    out.clear();
    outRecords = 0;
  }

  void dropsRecord() {
    uint64_t d = rec->dropped_.load(std::memory_order_relaxed);
    if (d == dropsWritten) return;
    RecordHeader h{};
    h.kind = static_cast<uint8_t>(Kind::Drops);
    h.headerBytes = sizeof h;
    uint64_t delta = d - dropsWritten;
    h.result = static_cast<int32_t>(delta > 0x7fffffff ? 0x7fffffff : delta);
    dropsWritten += static_cast<uint64_t>(h.result);
    packet(out, monotonicNs(), reinterpret_cast<const unsigned char *>(&h), sizeof h);
  }

  static constexpr size_t kBatch = 240;  // records; 4 pieces each stay below IOV_MAX
  struct Frame {
    uint32_t head[7];
    uint32_t tail[2];  // up to 3 bytes of padding, then the block's length
  };
  Frame frames_[kBatch];
  struct iovec iov_[4 * kBatch];

  // Writes the records of r from tail up to head straight from the ring,
  // each framed as a packet block: a batch is one writev, and the ring's
  // room comes back once it is written.
  void drainRing(Ring *r) {
    Frame *frames = frames_;
    struct iovec *iov = iov_;
    uint64_t head = r->head.load(std::memory_order_acquire), tail = r->tail.load(std::memory_order_relaxed);
    while (tail < head) {
      size_t k = 0, n = 0, bytes = 0;
      uint64_t at = tail;
      while (at < head && k < kBatch && bytes < (64u << 10)) {
        Prefix p;
        r->copyOut(at, &p, sizeof p);
        uint32_t padded = pad4(p.recordBytes), total = 32 + padded;
        Frame &f = frames[k++];
        f.head[0] = kBlockEnhancedPacket;
        f.head[1] = total;
        f.head[2] = 0;
        f.head[3] = static_cast<uint32_t>(p.timeNs >> 32);
        f.head[4] = static_cast<uint32_t>(p.timeNs);
        f.head[5] = p.recordBytes;
        f.head[6] = p.recordBytes;
        f.tail[0] = 0;
        f.tail[1] = total;
        iov[n++] = {f.head, sizeof f.head};
        uint32_t pos = static_cast<uint32_t>((at + kPrefixBytes) & r->mask);
        uint32_t first = std::min(p.recordBytes, r->size() - pos);
        iov[n++] = {r->bytes + pos, first};
        if (first < p.recordBytes) iov[n++] = {r->bytes, p.recordBytes - first};
        iov[n++] = {reinterpret_cast<unsigned char *>(f.tail) + (4 - (padded - p.recordBytes)), 4 + padded - p.recordBytes};
        bytes += total;
        at += p.entryBytes;
      }
      writeBatch(iov, n, bytes, k);
      tail = at;
      r->tail.store(tail, std::memory_order_release);
    }
  }

  // Writes one batch of records to the file (rotating first when it would
  // grow past its size); a failure loses them, counted.
  void writeBatch(struct iovec *v, size_t n, size_t bytes, size_t records) {
    bool ok = fd >= 0 || openNext();
    if (ok && config.outFd < 0 && fileBytes > headerBytes && fileBytes + bytes > config.fileSize) ok = openNext();
    if (ok && writevAll(fd, v, n)) {
      fileBytes += bytes;
      rec->written_.fetch_add(records, std::memory_order_relaxed);
      return;
    }
    rec->dropped_.fetch_add(records, std::memory_order_relaxed);
    keepWholeBlocks();
  }

  // After a failed write the file ends where its last whole block did.
  void keepWholeBlocks() {
    if (fd < 0 || config.outFd >= 0) return;
    if (ftruncate(fd, static_cast<off_t>(fileBytes)) != 0) {
      close(fd);  // the next write begins a new file
      fd = -1;
      ++index;
      return;
    }
    lseek(fd, static_cast<off_t>(fileBytes), SEEK_SET);
  }

  // One pass over the rings; true when it found records.
  bool drain() {
    bool any = false;
    int n = rec->ringCount_.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
      Ring *r = rec->rings_[i].load(std::memory_order_acquire);
      if (!r || r->tail.load(std::memory_order_relaxed) == r->head.load(std::memory_order_acquire)) continue;
      any = true;
      drainRing(r);
    }
    dropsRecord();
    flush();
    return any;
  }

  // The fullest ring's share in use, in sixteenths.
  uint32_t fullest() const {
    uint32_t most = 0;
    int n = rec->ringCount_.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
      Ring *r = rec->rings_[i].load(std::memory_order_acquire);
      if (!r) continue;
      uint64_t used = r->head.load(std::memory_order_acquire) - r->tail.load(std::memory_order_relaxed);
      most = std::max(most, static_cast<uint32_t>(used * 16 / r->size()));
    }
    return most;
  }

  // Passes a millisecond apart while records come, so that each writes many
  // at once and the writer takes little of the program's CPU; sooner while a
  // ring is a quarter full; further apart while nothing comes. (A writer of
  // lower priority was tried: on one CPU it costs a program that sends more
  // than it saves one that serves.)
  void run() {
    long idleNs = 1000000;
    while (!stop.load(std::memory_order_acquire)) {
      if (drain()) idleNs = 1000000;
      else if (idleNs < 16000000) idleNs *= 2;
      struct timespec ts = {0, fullest() >= 4 ? 200000 : idleNs};
      nanosleep(&ts, nullptr);
    }
    drain();
    pthread_mutex_lock(&doneMu);
    done = true;
    pthread_cond_broadcast(&doneCv);
    pthread_mutex_unlock(&doneMu);
  }

  static void *main(void *self) {
    static_cast<WriterThread *>(self)->run();
    return nullptr;
  }
};

bool RecordWriter::open(Recorder &rec, uint32_t maxBytes) {
  if (!rec.running()) return false;
  Ring *r = rec.threadRing();
  uint32_t need = kPrefixBytes + pad4(maxBytes);
  if (!r || need > r->size() ||
      r->size() - (r->head.load(std::memory_order_relaxed) - r->tail.load(std::memory_order_acquire)) < need) {
    rec.countDrop();
    return false;
  }
  ring_ = r;
  rec_ = &rec;
  start_ = r->head.load(std::memory_order_relaxed);
  used_ = 0;
  room_ = maxBytes;
  return true;
}

RecordWriter::~RecordWriter() = default;  // an uncommitted record was never published

void RecordWriter::put(const void *data, uint32_t n) {
  if (n > room_ - used_) n = room_ - used_;
  ring_->copyIn(start_ + kPrefixBytes + used_, data, n);
  used_ += n;
}

void RecordWriter::zeros(uint32_t n) {
  if (n > room_ - used_) n = room_ - used_;
  ring_->zeroIn(start_ + kPrefixBytes + used_, n);
  used_ += n;
}

void RecordWriter::patch(uint32_t at, const void *data, uint32_t n) {
  if (at > used_ || n > used_ - at) return;
  ring_->copyIn(start_ + kPrefixBytes + at, data, n);
}

void RecordWriter::commit(uint64_t timeNs) {
  Prefix p{kPrefixBytes + pad4(used_), used_, timeNs};
  ring_->copyIn(start_, &p, sizeof p);
  ring_->head.store(start_ + p.entryBytes, std::memory_order_release);
  rec_->recorded_.fetch_add(1, std::memory_order_relaxed);
  ring_ = nullptr;
}

Ring *Recorder::threadRing() {
  if (tSlot.epoch == epoch_ && tSlot.ring) return tSlot.ring;
  pthread_once(&gRingKeyOnce, makeRingKey);
  Ring *mine = nullptr;
  int n = ringCount_.load(std::memory_order_acquire);
  for (int i = 0; i < n && !mine; ++i) {
    Ring *r = rings_[i].load(std::memory_order_acquire);
    int free = 0;
    if (r && r->owned.compare_exchange_strong(free, 1, std::memory_order_acq_rel)) mine = r;
  }
  if (!mine) {
    int i = ringCount_.load(std::memory_order_relaxed);
    while (i < kMaxRings && !ringCount_.compare_exchange_weak(i, i + 1, std::memory_order_acq_rel)) {
    }
    if (i >= kMaxRings) return nullptr;
    uint32_t size = 4096;
    while (size < bufferBytes_ && size < (1u << 30)) size <<= 1;
    void *mem = std::malloc(size);
    Ring *r = mem ? new (std::nothrow) Ring : nullptr;
    if (!r) {
      std::free(mem);
      return nullptr;  // slot i stays empty: the writer skips it
    }
    // Touched now, once, rather than a page at a time on later calls.
    std::memset(mem, 0, size);
    r->mask = size - 1;
    r->bytes = static_cast<unsigned char *>(mem);
    r->owned.store(1, std::memory_order_relaxed);
    rings_[i].store(r, std::memory_order_release);
    mine = r;
  }
  pthread_setspecific(gRingKey, mine);
  tSlot = {epoch_, mine};
  return mine;
}

bool Recorder::start(const RecorderConfig &config, std::string *why) {
  if (running()) return true;
  auto *w = new (std::nothrow) WriterThread;
  if (!w) {
    *why = "no memory";
    return false;
  }
  w->config = config;
  w->rec = this;
  w->out.reserve(300u << 10);
  w->startNs = monotonicNs();
  if (config.outFd < 0) {
    int fd = open(config.dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && mkdir(config.dir.c_str(), 0700) == 0)
      fd = open(config.dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
      *why = config.dir + ": " + std::strerror(errno);
      if (fd >= 0) close(fd);
      delete w;
      return false;
    }
    // Files of this user's program go only where nobody else can change them.
    if (st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
      *why = config.dir + ": not this user's alone";
      close(fd);
      delete w;
      return false;
    }
    w->dirFd = moveHigh(fd);
  }
  cap_ = config.cap;
  bufferBytes_ = config.bufferBytes;
  epoch_ = gEpochs.fetch_add(1, std::memory_order_relaxed) + 1;
  writer_ = w;
  running_.store(true, std::memory_order_release);
  // The writer takes none of the program's signals.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  int r = pthread_create(&w->thread, nullptr, WriterThread::main, w);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (r != 0) {
    running_.store(false, std::memory_order_release);
    writer_ = nullptr;
    if (w->dirFd >= 0) close(w->dirFd);
    delete w;
    *why = std::string("writer thread: ") + std::strerror(r);
    return false;
  }
  pthread_setname_np(w->thread, "velmotrace");
  return true;
}

void Recorder::stop(int waitMs) {
  WriterThread *w = writer_;
  if (!w) return;
  running_.store(false, std::memory_order_release);
  w->stop.store(true, std::memory_order_release);
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += waitMs / 1000;
  until.tv_nsec += (waitMs % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec++;
    until.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&w->doneMu);
  while (!w->done && pthread_cond_timedwait(&w->doneCv, &w->doneMu, &until) == 0) {
  }
  bool done = w->done;
  pthread_mutex_unlock(&w->doneMu);
  if (!done) return;  // held up by its disk: left running, and to the exit
  pthread_join(w->thread, nullptr);
  if (w->fd >= 0 && w->fd != w->config.outFd) close(w->fd);
  if (w->dirFd >= 0) close(w->dirFd);
  delete w;
  writer_ = nullptr;
}

void Recorder::forget() {
  if (writer_) {
    if (writer_->fd >= 0 && writer_->fd != writer_->config.outFd) close(writer_->fd);
    if (writer_->dirFd >= 0) close(writer_->dirFd);
    writer_ = nullptr;  // the parent's thread is not here; its memory stays
  }
  running_.store(false, std::memory_order_relaxed);
  int n = ringCount_.load(std::memory_order_relaxed);
  for (int i = 0; i < n; ++i) {
    Ring *r = rings_[i].load(std::memory_order_relaxed);
    if (!r) continue;
    r->head.store(0, std::memory_order_relaxed);
    r->tail.store(0, std::memory_order_relaxed);
    r->owned.store(0, std::memory_order_relaxed);
  }
  seq_.store(0, std::memory_order_relaxed);
  recorded_.store(0);
  written_.store(0);
  dropped_.store(0);
  files_.store(0);
  epoch_ = gEpochs.fetch_add(1, std::memory_order_relaxed) + 1;
}

Recorder::~Recorder() {
  int n = ringCount_.load(std::memory_order_relaxed);
  for (int i = 0; i < n; ++i) {
    Ring *r = rings_[i].load(std::memory_order_relaxed);
    if (!r) continue;
    std::free(r->bytes);
    delete r;
  }
}

RecorderFigures Recorder::figures() const {
  RecorderFigures f;
  f.recorded = recorded_.load(std::memory_order_relaxed);
  f.written = written_.load(std::memory_order_relaxed);
  f.dropped = dropped_.load(std::memory_order_relaxed);
  f.files = files_.load(std::memory_order_relaxed);
  return f;
}

}  // namespace linktrace
