// bufsendtest: times messages on the service "demo2" that hand VelmoOs one full
// 1280 x 720 YUYV frame in shared memory. One block is allocated and filled
// before the first iteration, sent unchanged by every iteration and freed after
// the summary; only when the link was lost (and the block with it) is a new
// one taken, between two iterations. The outcome of a send is not judged:
// every iteration is timed and counted, failed ones included.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ipc_core.h"
#include "link_tool.h"

// The argument block of every message. Words after bufAddr carry nothing.
struct Demo2Args {
  uint32_t width;
  uint32_t height;
  uint32_t pixelFormat;    // fourcc, the characters in memory order
  uint32_t frameDuration;  // microseconds
  uint32_t bufAddr;        // the block as VelmoOs sees it (IpcBuffer word 0)
  uint32_t unused[IPC_MSG_WORDS - 5];
};
static_assert(sizeof(Demo2Args) == IPC_MSG_BYTES, "Demo2Args is one argument block");
static_assert(offsetof(Demo2Args, width) == 0, "word 0");
static_assert(offsetof(Demo2Args, height) == 4, "word 1");
static_assert(offsetof(Demo2Args, pixelFormat) == 8, "word 2");
static_assert(offsetof(Demo2Args, frameDuration) == 12, "word 3");
static_assert(offsetof(Demo2Args, bufAddr) == 16, "word 4");

constexpr uint32_t kBufSendWidth = 1280;
constexpr uint32_t kBufSendHeight = 720;
constexpr uint32_t kBufSendDurationUs = 33333;
constexpr uint32_t kBufSendFrameBytes = kBufSendWidth * kBufSendHeight * 2;
constexpr unsigned char kBufSendFill = 2;
constexpr uint32_t kBufSendClass = 11;
constexpr uint32_t kBufSendTimeoutMs = 10000;

// [count], read as a decimal integer the way atoi does; 1 when missing, later
// arguments ignored. argv[0] is the program name.
uint32_t bufSendParseCount(int argc, const char *const *argv);

// Sends args on handle as a message of class 11 and returns the library's
// result (0 for success), printing it on failure. The answer is not used.
int32_t l2vDemo2Api(int32_t handle, const Demo2Args &args);

// Maps the window, allocates and fills the frame block, runs count timed
// iterations on handle and prints each latency and the summary.
void bufSendRunTest(int32_t handle, uint32_t count);

// The whole program: parse, look up "demo2", run. Returns the exit status.
int bufsendtestMain(int argc, const char *const *argv);
