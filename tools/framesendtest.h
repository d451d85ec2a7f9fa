// framesendtest: times how long VelmoOs takes to accept the descriptor of a
// 1280 x 720 YUYV frame on the service "frame_send", sent as a message, an
// event or a notification. Each iteration allocates, fills and frees its own
// shared block; only the send lies between the two timer readings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ipc_core.h"
#include "link_tool.h"

// The argument block of every send. Words after bufSize carry nothing.
struct FrameSendArgs {
  uint32_t width;
  uint32_t height;
  uint32_t pixelFormat;    // fourcc, the characters in memory order
  uint32_t frameDuration;  // microseconds
  uint32_t frameNumber;    // index of the iteration, from 0
  uint32_t bufAddr;        // the block as VelmoOs sees it (IpcBuffer word 0)
  uint32_t bufSize;
  uint32_t unused[IPC_MSG_WORDS - 7];
};
static_assert(sizeof(FrameSendArgs) == IPC_MSG_BYTES, "FrameSendArgs is one argument block");
static_assert(offsetof(FrameSendArgs, width) == 0, "word 0");
static_assert(offsetof(FrameSendArgs, height) == 4, "word 1");
static_assert(offsetof(FrameSendArgs, pixelFormat) == 8, "word 2");
static_assert(offsetof(FrameSendArgs, frameDuration) == 12, "word 3");
static_assert(offsetof(FrameSendArgs, frameNumber) == 16, "word 4");
static_assert(offsetof(FrameSendArgs, bufAddr) == 20, "word 5");
static_assert(offsetof(FrameSendArgs, bufSize) == 24, "word 6");

constexpr uint32_t kFrameSendWidth = 1280;
constexpr uint32_t kFrameSendHeight = 720;
constexpr uint32_t kFrameSendDurationUs = 33333;
constexpr uint32_t kFrameSendBlockSize = 102400;
constexpr uint32_t kFrameSendTimeoutMs = 10000;

// How a descriptor goes out. kFrameSendModeLast is accepted on the command
// line but has no way of sending: its sends fail with IPC_ERR_INVALID.
enum FrameSendMode : uint32_t {
  kFrameSendMessage = 0,
  kFrameSendEvent = 1,
  kFrameSendNotify = 2,
  kFrameSendModeLast = 3,
};

struct FrameSendOptions {
  uint32_t count = 1;
  uint32_t mode = kFrameSendMessage;
  uint32_t prio = 255;
};

// [count [mode [prio]]], each read as a decimal integer the way atoi does;
// later arguments are ignored. argv[0] is the program name.
FrameSendOptions frameSendParseArgs(int argc, const char *const *argv);

// The four fourcc characters "YUYV" as one word in memory order.
uint32_t frameSendFourccYuyv();

// Sends args on handle as mode says (prio is the class of a message). Returns 0
// with *status set to the iteration's status (answer word 0 for messages and
// events, 0 for a notification), or the library's error after printing it.
int32_t l2vFrameSendApi(int32_t handle, uint32_t mode, uint32_t prio, const FrameSendArgs &args,
                        uint32_t *status);

// Runs the timed iterations on handle and prints each latency and the summary
// (LatencyStats of the measured iterations).
void ampIPCStream(int32_t handle, const FrameSendOptions &opts);

// The whole program: parse, look up "frame_send", run. Returns the exit status.
int framesendtestMain(int argc, const char *const *argv);
