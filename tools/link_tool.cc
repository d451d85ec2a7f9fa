#include "link_tool.h"

#include <cstring>

void LatencyStats::add(uint32_t latency) {
  if (count == 0 || latency < min) min = latency;
  if (latency > max) max = latency;
  sum += latency;
  ++count;
}

uint32_t LatencyStats::average() const { return count == 0 ? 0 : sum / count; }

bool FilledBlock::take(uint32_t size, unsigned char fill) {
  IpcBuffer fresh;
  ipcAlloc(&fresh, size);
  if (fresh.size < size) {
    // A short grant is as unusable as none: the fill needs the whole block.
    if (fresh.size != 0) ipcFree(&fresh);
    return false;
  }
  std::memset(reinterpret_cast<void *>(static_cast<uintptr_t>(fresh.localAddr)), fill, size);
  reset();
  buf_ = fresh;
  return true;
}

void FilledBlock::reset() {
  if (buf_.size != 0) ipcFree(&buf_);
  buf_ = IpcBuffer{};
}
