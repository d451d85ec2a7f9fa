#include "window_pool.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace velmolink {

namespace {

// One slot for every KiB of window, within bounds: a 64 MiB window keeps
// 1.5 MiB for its table, a 4 KiB one 16 slots.
constexpr uint32_t kBytesPerSlot = 1024;
constexpr uint32_t kMinSlots = 16;
constexpr uint32_t kMaxSlots = 65536;

// Serials of a new pool begin where those of the pool before most likely do
// not: a descriptor a program kept from a VelmoOs that has gone (offset,
// serial and size) then names no block of the new one, and freeing it
// frees nothing.
uint32_t firstSerial() {
  uint32_t v = 0;
  if (getrandom(&v, sizeof v, 0) != sizeof v) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    v = static_cast<uint32_t>(ts.tv_nsec) ^ static_cast<uint32_t>(getpid()) << 16;
  }
  return v == 0 ? 1 : v;
}

uint64_t footprint(uint32_t size) { return (uint64_t{size} + kPoolAlign - 1) / kPoolAlign * kPoolAlign; }

uint32_t slotsFor(uint32_t windowSize) {
  return std::clamp<uint32_t>(windowSize / kBytesPerSlot, kMinSlots, kMaxSlots);
}

// The lock guards the table only; a guard keeps every way out unlocked.
class Locked {
 public:
  explicit Locked(WindowPool &p) : pool_(p), status_(p.lock()) {}
  ~Locked() {
    if (status_ == 0) pool_.unlock();
  }
  int status() const { return status_; }

 private:
  WindowPool &pool_;
  int status_;
};

}  // namespace

uint32_t poolBookBytes(uint32_t windowSize) {
  if (windowSize < kPoolAlign) return 0;
  static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  uint64_t table = sizeof(PoolHeader) + uint64_t{slotsFor(windowSize)} * sizeof(PoolSlot);
  return static_cast<uint32_t>((table + page - 1) / page * page);
}

int WindowPool::format() {
  uint32_t book = poolBookBytes(size_);
  if (!book_ || !window_ || book == 0) return -EINVAL;
  PoolHeader *h = header();
  std::memset(h, 0, book);
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  int r = pthread_mutex_init(mutex(), &a);
  if (r == 0) r = pthread_mutex_init(aliveMutex(), &a);
  pthread_mutexattr_destroy(&a);
  if (r != 0) return -r;
  h->windowSize = size_;
  h->bookBytes = book;
  h->capacity = slotsFor(size_);
  h->nextSerial = firstSerial();
  h->lockSize = sizeof(pthread_mutex_t);
  h->version = kPoolVersion;
  __atomic_store_n(&h->magic, kPoolMagic, __ATOMIC_RELEASE);
  return 0;
}

bool WindowPool::usable() const {
  if (!book_ || !window_ || poolBookBytes(size_) == 0) return false;
  const PoolHeader *h = header();
  return __atomic_load_n(&h->magic, __ATOMIC_ACQUIRE) == kPoolMagic && h->version == kPoolVersion &&
         h->windowSize == size_ && h->lockSize == sizeof(pthread_mutex_t) && h->bookBytes == poolBookBytes(size_) &&
         h->capacity == slotsFor(size_);
}

uint32_t WindowPool::inUse() const { return std::min(header()->used, slotsFor(size_)); }

int WindowPool::lock() {
  if (!usable()) return -EPROTO;
  int r = pthread_mutex_trylock(mutex());
  if (r == EBUSY) {
    // Bounded on the wall clock, the one clock the timed lock of a robust
    // mutex takes on every C library we build for.
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    long ns = deadline.tv_nsec + (kPoolLockTimeoutMs % 1000) * 1000000L;
    deadline.tv_sec += kPoolLockTimeoutMs / 1000 + ns / 1000000000L;
    deadline.tv_nsec = ns % 1000000000L;
    do r = pthread_mutex_timedlock(mutex(), &deadline);
    while (r == EINTR);
  }
  if (r == EOWNERDEAD) {
    // The holder died between two commits at most: the slots are whole, the
    // figures beside them may not be.
    recount();
    header()->recoveries++;
    r = pthread_mutex_consistent(mutex());
  }
  return -r;
}

void WindowPool::unlock() { pthread_mutex_unlock(mutex()); }

int WindowPool::holdAlive() {
  if (!usable()) return -EPROTO;
  return -pthread_mutex_lock(aliveMutex());
}

bool WindowPool::velmoAlive() {
  if (!usable()) return false;
  int r = pthread_mutex_trylock(aliveMutex());
  if (r == EBUSY) return true;
  // Ours now, from a holder that died (or from nobody): let it go. Given
  // back unmended, it stays unusable, and every later try says so at once.
  if (r == 0 || r == EOWNERDEAD) pthread_mutex_unlock(aliveMutex());
  return false;
}

void WindowPool::recount() {
  PoolHeader *h = header();
  PoolSlot *s = slots();
  uint32_t blocks = 0, bytes = 0, used = 0, n = inUse();
  for (uint32_t i = 0; i < n; ++i) {
    if (s[i].serial == 0) continue;
    blocks++;
    bytes += s[i].size;
    used = i + 1;
  }
  h->blocks = blocks;
  h->bytesInUse = bytes;
  h->used = used;
}

int WindowPool::alloc(uint32_t size, uint64_t owner, uint32_t *offset, uint32_t *serial) {
  if (size == 0 || size > size_) return -EINVAL;
  Locked g(*this);
  if (g.status() != 0) return g.status();
  PoolHeader *h = header();
  PoolSlot *s = slots();
  uint32_t used = inUse();

  // [start, end) of every block, in window order: on the stack while they
  // are few, as they mostly are. Taken as they stand (the arithmetic is
  // wide), so that a slot gone wrong can only make the search end early.
  struct Span {
    uint64_t first, second;  // left uninitialised until written
    bool operator<(const Span &o) const { return first < o.first || (first == o.first && second < o.second); }
  };
  constexpr size_t kFew = 64;
  Span few[kFew];
  std::vector<Span> many;
  size_t count = 0;
  uint32_t freeSlot = used;
  for (uint32_t i = 0; i < used; ++i) {
    if (s[i].serial == 0) {
      freeSlot = std::min(freeSlot, i);
      continue;
    }
    Span b{s[i].offset, s[i].offset + footprint(s[i].size)};
    if (count < kFew) {
      few[count] = b;
    } else {
      if (many.empty()) many.assign(few, few + kFew);
      many.push_back(b);
    }
    ++count;
  }
  if (freeSlot >= slotsFor(size_)) return -ENOMEM;
  Span *live = many.empty() ? few : many.data();
  std::sort(live, live + count);
  uint64_t want = footprint(size), at = 0;
  for (size_t i = 0; i < count; ++i) {
    if (live[i].first >= at + want) break;
    at = std::max(at, live[i].second);
  }
  if (at + want > size_) return -ENOMEM;

  // Widen the table before the slot is written, and write its serial last:
  // whenever the holder dies, a slot is either whole or free.
  if (freeSlot == used) h->used = freeSlot + 1;
  PoolSlot &slot = s[freeSlot];
  slot.offset = static_cast<uint32_t>(at);
  slot.size = size;
  slot.owner = owner;
  slot.reserved = 0;
  uint32_t serialNow = std::max<uint32_t>(h->nextSerial, 1);
  h->nextSerial = serialNow + 1 == 0 ? 1 : serialNow + 1;
  __atomic_store_n(&slot.serial, serialNow, __ATOMIC_RELEASE);
  h->blocks++;
  h->bytesInUse += size;
  *offset = static_cast<uint32_t>(at);
  *serial = serialNow;
  return 0;
}

// After a slot was freed: the table ends at its last live slot.
void WindowPool::shrink() {
  PoolSlot *s = slots();
  uint32_t used = inUse();
  while (used > 0 && s[used - 1].serial == 0) used--;
  header()->used = used;
}

int WindowPool::free(uint32_t offset, uint32_t serial, uint32_t size, bool programOnly) {
  if (serial == 0) return -ENOENT;
  Locked g(*this);
  if (g.status() != 0) return g.status();
  PoolHeader *h = header();
  PoolSlot *s = slots();
  for (uint32_t i = 0, used = inUse(); i < used; ++i) {
    PoolSlot &slot = s[i];
    if (slot.serial != serial || slot.offset != offset || slot.size != size) continue;
    if (programOnly && slot.owner == 0) return -EPERM;
    __atomic_store_n(&slot.serial, 0u, __ATOMIC_RELEASE);
    h->blocks--;
    h->bytesInUse -= size;
    shrink();
    return 0;
  }
  return -ENOENT;
}

int WindowPool::freeOwner(uint64_t owner) {
  Locked g(*this);
  if (g.status() != 0) return g.status();
  PoolHeader *h = header();
  PoolSlot *s = slots();
  int freed = 0;
  for (uint32_t i = 0, used = inUse(); i < used; ++i) {
    if (s[i].serial == 0 || s[i].owner != owner) continue;
    __atomic_store_n(&s[i].serial, 0u, __ATOMIC_RELEASE);
    h->blocks--;
    h->bytesInUse -= s[i].size;
    freed++;
  }
  shrink();
  return freed;
}

int WindowPool::find(uint32_t offset, PoolSlot *out) {
  Locked g(*this);
  if (g.status() != 0) return g.status();
  const PoolSlot *s = slots();
  for (uint32_t i = 0, used = inUse(); i < used; ++i) {
    if (s[i].serial == 0 || s[i].offset != offset) continue;
    // Only a block that lies in the window is one.
    if (uint64_t{s[i].offset} + s[i].size > size_) return -ENOENT;
    *out = s[i];
    return 0;
  }
  return -ENOENT;
}

int WindowPool::figures(PoolFigures *out) {
  Locked g(*this);
  if (g.status() != 0) return g.status();
  const PoolHeader *h = header();
  const PoolSlot *s = slots();
  uint64_t taken = 0;
  for (uint32_t i = 0, used = inUse(); i < used; ++i)
    if (s[i].serial != 0) taken += footprint(s[i].size);
  out->blocks = h->blocks;
  out->bytesInUse = h->bytesInUse;
  out->bytesFree = static_cast<uint32_t>(taken < size_ ? size_ - taken : 0);
  return 0;
}

}  // namespace velmolink
