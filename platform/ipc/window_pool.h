// The pool of shared blocks of VelmoOs's memory window, kept in shared memory
// so that every program allocates and frees locally, without a round trip to
// VelmoOs.
//
// The window's memfd holds two parts: first the pool's bookkeeping (a
// PoolHeader and a table of PoolSlots, poolBookBytes() of them, whole pages),
// then the window itself, the bytes VelmoOs addresses reach
// (IPC_VELMO_WINDOW_BASE onward), all of them blocks. Everyone maps the two
// parts apart; no VelmoOs address, and nothing VelmoOs makes a program write,
// can reach the bookkeeping. Even so every field read from it is checked
// before use, so that a table gone wrong can never take a loop or a pointer
// out of its mapping.
//
// Who calls: VelmoOs (velmo_peer) formats the pool when it makes the window,
// takes blocks of its own (owner 0) and gives back the blocks of a program
// whose last connection closed; every program's libipc_core allocates and
// frees its own blocks (owner: its process token). All of them map the same
// memfd, at different addresses, so the pool holds offsets only.
//
// A process-shared robust mutex guards the table. Each change is committed by
// one store (a slot's serial), so that a process that dies holding the lock
// leaves a table whose live slots are all whole: the next locker recounts the
// figures from the slots and goes on. A locker waits kPoolLockTimeoutMs at
// most: a holder that hangs costs a time-out, never a frozen caller.
//
// A second robust mutex tells whether VelmoOs is there: its event thread
// holds it for as long as it runs, and when it ends, however it ends, the
// kernel marks the mutex's owner dead. A program can so learn, without a
// system call, that the window it uses belongs to a VelmoOs that is gone.
//
// Every process that shares a window is of one ABI (the mutex's layout is the
// C library's); a program of another ABI finds the pool unusable and says so.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace velmolink {

constexpr uint32_t kPoolMagic = 0x4c4f5056;  // "VPOL"
constexpr uint32_t kPoolVersion = 3;  // bookkeeping outside the window
constexpr uint32_t kPoolAlign = 64;       // blocks start on, and take up, whole 64-byte units
constexpr uint32_t kPoolLockBytes = 64;   // room for the C library's mutex on every ABI we build for
constexpr int kPoolLockTimeoutMs = 5000;  // longest wait for the pool's lock

struct PoolSlot {
  uint32_t offset;  // of the block from the window's first byte (its VelmoOs address less the base)
  uint32_t size;    // bytes asked for and granted
  uint64_t owner;   // process token; 0 for VelmoOs's own blocks
  uint32_t serial;  // 0: the slot is free; written last when a block is taken
  uint32_t reserved;
};
static_assert(sizeof(PoolSlot) == 24);
static_assert(offsetof(PoolSlot, owner) == 8);
static_assert(offsetof(PoolSlot, serial) == 16);

struct PoolHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t windowSize;
  uint32_t bookBytes;  // of the bookkeeping; the window follows it in the memfd
  uint32_t capacity;   // slots in the table
  uint32_t used;       // slots below this index may be live
  uint32_t blocks;     // live slots
  uint32_t bytesInUse;
  uint32_t nextSerial;
  uint32_t lockSize;   // sizeof(pthread_mutex_t) of the process that formatted the pool
  uint32_t recoveries; // times a locker found the holder dead
  uint32_t reserved;
  alignas(8) unsigned char lock[kPoolLockBytes];
  alignas(8) unsigned char alive[kPoolLockBytes];  // held by VelmoOs while it runs
  // PoolSlot slots[capacity] follow.
};
static_assert(sizeof(PoolHeader) == 48 + 2 * kPoolLockBytes);
static_assert(offsetof(PoolHeader, lock) == 48);
static_assert(offsetof(PoolHeader, alive) == 48 + kPoolLockBytes);
static_assert(sizeof(pthread_mutex_t) <= kPoolLockBytes);
static_assert(alignof(pthread_mutex_t) <= 8);

// Figures of the pool, as ipcInfoDisplay and VelmoOs show them.
struct PoolFigures {
  uint32_t blocks = 0;
  uint32_t bytesInUse = 0;
  uint32_t bytesFree = 0;  // of the block area, in whole units
};

// Results: 0, or a negative errno; -ETIMEDOUT when the lock stayed taken.
class WindowPool {
 public:
  // A view of the pool whose bookkeeping (poolBookBytes(size) bytes) is
  // mapped at book and whose window of size bytes is mapped at window.
  WindowPool(void *book, void *window, uint32_t size)
      : book_(static_cast<unsigned char *>(book)), window_(static_cast<unsigned char *>(window)), size_(size) {}

  // Lays out an empty pool in bookkeeping of zeros. -EINVAL when the window
  // cannot hold a block.
  int format();
  // True when the window holds a pool this process can use.
  bool usable() const;

  // A block of size bytes for owner (0: VelmoOs). *offset and *serial
  // identify it. -ENOMEM when no slot or no gap is left.
  int alloc(uint32_t size, uint64_t owner, uint32_t *offset, uint32_t *serial);
  // Frees the block at offset when serial and size are its own. With
  // programOnly, VelmoOs's own blocks are refused. -ENOENT for an unknown
  // block (also one freed already), -EPERM for one of VelmoOs's.
  int free(uint32_t offset, uint32_t serial, uint32_t size, bool programOnly);
  // Frees every block of owner; the count freed, or a negative errno.
  int freeOwner(uint64_t owner);
  // The live block that starts at offset: 0 with *slot filled, or -ENOENT.
  int find(uint32_t offset, PoolSlot *slot);
  int figures(PoolFigures *out);

  PoolHeader *header() const { return reinterpret_cast<PoolHeader *>(book_); }
  unsigned char *window() const { return window_; }
  pthread_mutex_t *mutex() const { return reinterpret_cast<pthread_mutex_t *>(header()->lock); }
  pthread_mutex_t *aliveMutex() const { return reinterpret_cast<pthread_mutex_t *>(header()->alive); }

  // VelmoOs's event thread takes the liveness mutex, for good: 0 or -errno.
  int holdAlive();
  // False once the thread that holds the liveness mutex has ended (or when
  // nobody ever took it). No system call. Two threads of one program that
  // ask at the very moment it is found dead may see it alive once more.
  bool velmoAlive();

  // Takes the pool's lock within kPoolLockTimeoutMs, mending the table when
  // its last holder died. Public for tests that play a process dying inside
  // the pool.
  int lock();
  void unlock();

 private:
  PoolSlot *slots() const { return reinterpret_cast<PoolSlot *>(book_ + sizeof(PoolHeader)); }
  // The slots that may be live: the table's own count, never past its end.
  uint32_t inUse() const;
  void shrink();
  void recount();

  unsigned char *book_;
  unsigned char *window_;
  uint32_t size_;
};

// Bytes of the bookkeeping of a window of size bytes, in whole pages (the
// window's part of the memfd starts there), or 0 when the window cannot hold
// a block.
uint32_t poolBookBytes(uint32_t windowSize);

}  // namespace velmolink
