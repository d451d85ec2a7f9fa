// The recorder's machinery, below the interposed calls: one ring of records
// per calling thread, filled without locks or system calls, and a writer
// thread that drains the rings into pcapng files (trace_format.h), rotating
// them by size. When a ring is full, or a write fails (a full disk), records
// are dropped and counted, never waited for: the program's calls go on at
// their own pace, and a Drops record says how many went missing.
//
// Producers: any thread, through RecordWriter; a thread owns its ring until
// it ends (the ring then waits for the next new thread). The writer thread
// is the rings' only consumer. start() and stop() are called by one thread
// at a time (the recorder's start-up and exit); start() may be called again
// after stop(), and forget() drops all state in a forked child.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace linktrace {

struct RecorderConfig {
  std::string dir;        // where the files go, held by descriptor once opened
  std::string name;       // files are NAME-PID-N.pcapng, N from 0
  std::string session;    // the session record's text (key=value words)
  uint32_t cap = 4096;    // bytes of blocks in one record
  uint64_t fileSize = 16u << 20;  // a file is rotated once it would grow past this
  uint32_t files = 8;     // files kept; older ones are removed
  uint32_t bufferBytes = 1u << 20;  // each thread's ring, rounded up to a power of two
  int outFd = -1;         // instead of dir: one stream on this descriptor, no rotation (tests)
};

struct RecorderFigures {
  uint64_t recorded = 0;  // records committed to a ring
  uint64_t written = 0;   // records written out
  uint64_t dropped = 0;   // records lost: no room in a ring, or a write that failed
  uint32_t files = 0;     // files begun
};

class Recorder;

// One record being made in the calling thread's ring, written in place. The
// record's room is taken in open() and is the record's until commit()
// (which publishes it to the writer) or the destructor (which gives it back).
class RecordWriter {
 public:
  // False when the record cannot be made (no ring for this thread, no room
  // for maxBytes, recording stopped): the drop is counted.
  bool open(Recorder &rec, uint32_t maxBytes);
  ~RecordWriter();
  void put(const void *data, uint32_t n);  // appends; stays within maxBytes
  void zeros(uint32_t n);
  void patch(uint32_t at, const void *data, uint32_t n);  // over bytes already put
  uint32_t size() const { return used_; }
  uint32_t room() const { return room_ - used_; }
  void commit(uint64_t timeNs);

 private:
  struct Ring *ring_ = nullptr;
  Recorder *rec_ = nullptr;
  uint64_t start_ = 0;  // ring position of the entry's prefix
  uint32_t used_ = 0;   // record bytes put so far
  uint32_t room_ = 0;
};

class Recorder {
 public:
  constexpr Recorder() = default;
  ~Recorder();  // after stop(), with no thread recording any more
  Recorder(const Recorder &) = delete;
  Recorder &operator=(const Recorder &) = delete;

  // Opens the directory (made 0700 when missing; one that is not this user's
  // or that others may write is refused) and starts the writer. False with
  // *why when nothing can be recorded.
  bool start(const RecorderConfig &config, std::string *why);
  // Drains what the rings hold and ends the writer, waiting at most
  // waitMs for a writer held up by a slow disk (it is then left to the
  // process's exit).
  void stop(int waitMs = 2000);
  // In a forked child: the parent's rings, writer and files are not this
  // process's. Recording starts afresh on the next start().
  void forget();
  bool running() const { return running_.load(std::memory_order_acquire); }
  uint32_t cap() const { return cap_; }
  uint32_t nextSeq() { return seq_.fetch_add(1, std::memory_order_relaxed) + 1; }
  RecorderFigures figures() const;

 private:
  friend class RecordWriter;
  friend struct WriterThread;
  struct Ring *threadRing();
  void countDrop() { dropped_.fetch_add(1, std::memory_order_relaxed); }

  std::atomic<bool> running_{false};
  std::atomic<uint32_t> seq_{0};
  std::atomic<uint64_t> recorded_{0};
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint32_t> files_{0};
  // Which recorder (and which start of it) a thread's cached ring belongs
  // to; a new one at start() and after a fork, so threads claim rings anew.
  uint32_t epoch_ = 0;
  uint32_t cap_ = 4096;
  uint32_t bufferBytes_ = 1u << 20;
  static constexpr int kMaxRings = 64;
  std::atomic<struct Ring *> rings_[kMaxRings] = {};
  std::atomic<int> ringCount_{0};
  struct WriterThread *writer_ = nullptr;
};

}  // namespace linktrace
