// The framework's tests' sink: records what the framework hands it, frame by
// frame, and releases each frame as the service does.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "ryx_host.h"
#include "ryxapi.h"

namespace ryx {

struct Seen {
  std::mutex m;
  std::condition_variable cv;
  std::vector<int32_t> indexes;
  std::vector<std::vector<uint8_t>> frames;
  int opens = 0, closes = 0;
  std::atomic<int> inside{0};   // send-packet calls running
  std::atomic<int> delayMs{0};  // how long each send-packet takes
};

// The callbacks are plain functions, so what they record is global.
inline Seen *&seenNow() {
  static Seen *seen = nullptr;
  return seen;
}

inline int32_t testOpen(const char *, void *) {
  std::lock_guard<std::mutex> l(seenNow()->m);
  ++seenNow()->opens;
  return 0xAAA1;
}

inline void testClose(int32_t) {
  std::lock_guard<std::mutex> l(seenNow()->m);
  ++seenNow()->closes;
}

inline int32_t testPacket(int32_t, const uint8_t *data, int32_t len, int64_t, uint32_t, int32_t index,
                          ryx_release_fn release, void *arg) {
  Seen *s = seenNow();
  s->inside++;
  if (s->delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(s->delayMs.load()));
  {
    std::lock_guard<std::mutex> l(s->m);
    s->indexes.push_back(index);
    s->frames.emplace_back(data, data + len);
  }
  s->cv.notify_all();
  s->inside--;
  release(arg);
  return 1;
}

// Initialises the framework with the sink "test-sink" registered; the host
// controls are cleared afterwards.
class SinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seenNow() = &seen;
    ASSERT_NE(ryxInit(0), 0);
    ASSERT_NE(ryxRegisterSink("test-sink", testOpen, testClose, testPacket), 0);
  }
  void TearDown() override {
    ryxUninit(0);
    hostClearConfig();
    seenNow() = nullptr;
  }
  bool waitFrames(size_t n, std::chrono::seconds deadline = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> l(seen.m);
    return seen.cv.wait_for(l, deadline, [&] { return seen.indexes.size() >= n; });
  }
  std::vector<int32_t> indexes() {
    std::lock_guard<std::mutex> l(seen.m);
    return seen.indexes;
  }
  Seen seen;
};

}  // namespace ryx
