// Recycle lists of what VelmoOs holds open, and the directory handle table.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "tolvad.h"

void tolvadRecycleListAlloc() {
  TolvadContext &c = tolvadCtx();
  c.fdList = nullptr;
  c.dirList = nullptr;
  // A negative count, or one whose lists would not fit 32-bit sizes, leaves
  // both lists absent; so does a capacity of 0.
  if (c.listCapacity <= 0) return;
  uint64_t cap = static_cast<uint64_t>(c.listCapacity);
  if (cap * sizeof(uintptr_t) > UINT32_MAX) return;
  c.fdList = static_cast<int32_t *>(std::calloc(cap, sizeof(int32_t)));
  if (!c.fdList) return;
  c.dirList = static_cast<uintptr_t *>(std::calloc(cap, sizeof(uintptr_t)));
  if (!c.dirList) {
    std::free(c.fdList);
    c.fdList = nullptr;
  }
}

namespace {

// Both recycle lists: 0 marks an empty slot, and high is the last slot in use
// (-1 for none), so that walks stop there.

// Notes value in the lowest empty slot; false when the list is full.
template <typename T>
bool listAdd(T *list, int32_t capacity, int32_t &high, T value) {
  for (int32_t i = 0; i < capacity; ++i) {
    if (list[i] != 0) continue;
    list[i] = value;
    if (i > high) high = i;
    return true;
  }
  return false;
}

// Empties the lowest slot holding value; false when none holds it.
template <typename T>
bool listDel(T *list, int32_t &high, T value) {
  for (int32_t i = 0; i <= high; ++i) {
    if (list[i] != value) continue;
    list[i] = 0;
    if (i == high) {
      while (high >= 0 && list[high] == 0) --high;
    }
    return true;
  }
  return false;
}

}  // namespace

void tolvadFdAddToRecycleList(int fd) {
  TolvadContext &c = tolvadCtx();
  if (!c.fdList) return;
  if (listAdd(c.fdList, c.listCapacity, c.fdHigh, static_cast<int32_t>(fd)))
    TOLVAD_DEBUG("tolvadFdAddToRecycleList", "add fd %d\n", fd);
  else
    TOLVAD_ERROR("tolvadFdAddToRecycleList", "fd recycle list is full\n");
}

int tolvadFdDelFromRecycleList(int fd) {
  TolvadContext &c = tolvadCtx();
  if (c.fdList && listDel(c.fdList, c.fdHigh, static_cast<int32_t>(fd)))
    TOLVAD_DEBUG("tolvadFdDelFromRecycleList", "del fd %d\n", fd);
  return 0;
}

void tolvadDirAddRecycleList(uint32_t handle) {
  TolvadContext &c = tolvadCtx();
  if (!c.dirList) return;
  if (listAdd(c.dirList, c.listCapacity, c.dirHigh, static_cast<uintptr_t>(handle)))
    TOLVAD_DEBUG("tolvadDirAddRecycleList", "add dir %p\n", reinterpret_cast<void *>(static_cast<uintptr_t>(handle)));
  else
    TOLVAD_ERROR("tolvadDirAddRecycleList", "dir recycle list is full\n");
}

void tolvadDirDelFromRecycleList(uint32_t handle) {
  TolvadContext &c = tolvadCtx();
  if (c.dirList && listDel(c.dirList, c.dirHigh, static_cast<uintptr_t>(handle)))
    TOLVAD_DEBUG("tolvadDirDelFromRecycleList", "del dir %p\n", reinterpret_cast<void *>(static_cast<uintptr_t>(handle)));
}

namespace {

// One bit per number VelmoOs may name (below the directory-handle base).
void setBit(uint64_t *bits, int fd, bool on) {
  if (fd < 0 || static_cast<uint32_t>(fd) >= kDirHandleBase) return;
  uint64_t &word = bits[fd / 64];
  uint64_t bit = uint64_t{1} << (fd % 64);
  word = on ? word | bit : word & ~bit;
}

bool bitOf(const uint64_t *bits, uint32_t fd) { return fd < kDirHandleBase && (bits[fd / 64] >> (fd % 64) & 1); }

// The set of numbers VelmoOs may name.
void peerSetMark(int fd, bool on) { setBit(tolvadCtx().peerFds, fd, on); }

// The one place a descriptor of VelmoOs's is closed; it leaves the set of
// numbers VelmoOs may name. 0 or a negative errno.
int closePeerDescriptor(int fd) {
  int r = ::close(fd);
  int err = errno;
  peerSetMark(fd, false);
  return r == 0 ? 0 : -err;
}

}  // namespace

int tolvadPeerFdNote(UniqueFd fd) {
  if (!fd.valid()) return -EBADF;
  if (static_cast<uint32_t>(fd.get()) >= kDirHandleBase) return -EMFILE;
  int n = fd.release();
  peerSetMark(n, true);
  setBit(tolvadCtx().peerNonblock, n, false);
  tolvadFdAddToRecycleList(n);
  return n;
}

int tolvadPeerFdClose(int fd) {
  int r = closePeerDescriptor(fd);
  tolvadFdDelFromRecycleList(fd);
  return r;
}

int tolvadPeerFd(uint32_t word) { return bitOf(tolvadCtx().peerFds, word) ? static_cast<int>(word) : -EBADF; }

bool tolvadPeerFdNonblock(int fd) { return fd >= 0 && bitOf(tolvadCtx().peerNonblock, static_cast<uint32_t>(fd)); }

void tolvadPeerFdSetNonblock(int fd, bool on) { setBit(tolvadCtx().peerNonblock, fd, on); }

int tolvadRecycleListDeInit() {
  TolvadContext &c = tolvadCtx();
  if (c.fdList) {
    for (int32_t i = 0; i <= c.fdHigh; ++i) {
      if (c.fdList[i] == 0) continue;
      TOLVAD_DEBUG("tolvadRecycleListDeInit", "close [%d]=%d\n", i, c.fdList[i]);
      closePeerDescriptor(c.fdList[i]);
      c.fdList[i] = 0;
    }
    c.fdHigh = -1;
  }
  if (c.dirList) {
    for (int32_t i = 0; i <= c.dirHigh; ++i) {
      TOLVAD_DEBUG("tolvadRecycleListDeInit", "closedir [%d]=%#x\n", i, static_cast<unsigned>(c.dirList[i]));
      if (c.dirList[i] == 0) continue;
      tolvadDirHandleClose(static_cast<uint32_t>(c.dirList[i]));
      c.dirList[i] = 0;
    }
    c.dirHigh = -1;
  }
  return 0;
}

int tolvadRecycleListFree() {
  TolvadContext &c = tolvadCtx();
  std::free(c.fdList);
  c.fdList = nullptr;
  std::free(c.dirList);
  c.dirList = nullptr;
  return 0;
}

// Handles are 0x10000 and up: slot index in the low 12 bits, the slot's
// generation above, so a released handle stays dead when its slot is reused.
static_assert(kDirTableSlots == 4096, "handle layout assumes 12 index bits");
constexpr uint32_t kGenFirst = kDirHandleBase >> 12;
constexpr uint32_t kGenLimit = 1u << 20;

uint32_t tolvadDirHandleNew(UniqueDir dir) {
  TolvadContext &c = tolvadCtx();
  for (uint32_t i = 0; i < static_cast<uint32_t>(kDirTableSlots); ++i) {
    TolvadDirSlot &s = c.dirTable[i];
    if (s.handle != 0) continue;
    uint32_t gen = s.generation + 1;
    if (gen < kGenFirst || gen >= kGenLimit) gen = kGenFirst;
    s.generation = gen;
    s.dir = std::move(dir);
    s.position = 0;
    s.handle = (gen << 12) | i;
    return s.handle;
  }
  return 0;
}

TolvadDirSlot *tolvadDirSlotFind(uint32_t handle) {
  if (handle < kDirHandleBase) return nullptr;
  TolvadDirSlot &s = tolvadCtx().dirTable[handle & 0xfff];
  return s.handle == handle && s.dir.valid() ? &s : nullptr;
}

DIR *tolvadDirHandleFind(uint32_t handle) {
  TolvadDirSlot *s = tolvadDirSlotFind(handle);
  return s ? s->dir.get() : nullptr;
}

int tolvadDirSlotRead(TolvadDirSlot *slot, struct dirent **entry) {
  errno = 0;
  *entry = readdir(slot->dir.get());
  if (*entry) {
    ++slot->position;
    return 0;
  }
  if (errno != 0) return -errno;
  rewinddir(slot->dir.get());
  slot->position = 0;
  return 0;
}

void tolvadDirSlotSeek(TolvadDirSlot *slot, int32_t pos) {
  rewinddir(slot->dir.get());
  slot->position = 0;
  while (slot->position < pos) {
    if (!readdir(slot->dir.get())) break;
    ++slot->position;
  }
}

int tolvadDirHandleClose(uint32_t handle) {
  TolvadDirSlot *s = tolvadDirSlotFind(handle);
  if (!s) return -EBADF;
  // closedir frees the stream whatever it reports; the handle is dead.
  int r = s->dir.reset();
  int err = errno;
  s->handle = 0;
  return r == 0 ? 0 : -err;
}
