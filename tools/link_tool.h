// What the link's timing tools share: the statistics of a run and the shared
// block they hand VelmoOs, filled with one byte value.
#pragma once

#include <cstdint>

#include "ipc_core.h"

// Minimum, maximum and sum of a run's latencies, all wrapping unsigned 32-bit
// like the timer they come from, and how many were taken in.
struct LatencyStats {
  uint32_t min = 0;
  uint32_t max = 0;
  uint32_t sum = 0;
  uint32_t count = 0;

  void add(uint32_t latency);
  uint32_t average() const;  // sum / count, 0 when nothing was taken in
};

// A shared block of the link, every byte one value; given back when dropped.
class FilledBlock {
 public:
  FilledBlock() = default;
  ~FilledBlock() { reset(); }
  FilledBlock(const FilledBlock &) = delete;
  FilledBlock &operator=(const FilledBlock &) = delete;

  // Takes a block of size bytes and fills it with fill. A block held before
  // is given back once the new one is there, so that a VelmoOs that started
  // anew (and knows nothing of the old one) gets a block of its own. False
  // when the library grants less than size: the block held before, if any,
  // stays.
  bool take(uint32_t size, unsigned char fill);
  void reset();
  const IpcBuffer &buffer() const { return buf_; }

 private:
  IpcBuffer buf_{};
};
