/*
 * Takes the tool from its argument to the summary. The count is printed before the service is
 * looked up, so it appears even when the lookup fails, and a count of 0 ends before any memory is
 * mapped. The run then sends one prepared argument block repeatedly and times each send; beside
 * the statistics, only the lost-link flag and the block's address carry over between iterations.
 */
#include "bufsendtest.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

uint32_t bufSendParseCount(int argc, const char *const *argv) {
  if (argc < 2) return 1;
  // atoi's reading without its undefined behaviour on overflow: cut to 32 bits.
  return static_cast<uint32_t>(std::strtoll(argv[1], nullptr, 10));
}

int32_t l2vDemo2Api(int32_t handle, const Demo2Args &args) {
  uint32_t words[IPC_MSG_WORDS];
  std::memcpy(words, &args, sizeof words);
  uint32_t answer[IPC_MSG_WORDS] = {};
  int32_t r = ipcMsgSend(handle, kBufSendClass, words, answer, kBufSendTimeoutMs);
  if (r != 0) std::printf("[error]%s %d:%d\n", "l2vDemo2Api", 27, r);
  return r;
}

void bufSendRunTest(int32_t handle, uint32_t count) {
  ipcVelmomemMap();
  FilledBlock frame;
  if (!frame.take(kBufSendFrameBytes, kBufSendFill)) {
    std::printf("no mem\n");
    return;
  }
  Demo2Args args{};
  args.width = kBufSendWidth;
  args.height = kBufSendHeight;
  std::memcpy(&args.pixelFormat, "YUYV", sizeof args.pixelFormat);
  args.frameDuration = kBufSendDurationUs;
  args.bufAddr = frame.buffer().peerAddr;

  std::printf("test start. count:%d\n", static_cast<int>(count));
  LatencyStats stats;
  bool lost = false;
  for (uint32_t i = 0; i < count; ++i) {
    // A lost link took the frame's block with it: the VelmoOs that answers
    // now gets a block of its own, as soon as it can give one.
    if (lost && frame.take(kBufSendFrameBytes, kBufSendFill)) {
      lost = false;
      args.bufAddr = frame.buffer().peerAddr;
    }
    uint32_t start = tmrTimeClockGet();
    int32_t r = l2vDemo2Api(handle, args);
    // Unsigned subtraction stays right when the clock wraps once: from 0xfffffff0 to 0x10 gives
    // 0x20.
    uint32_t latency = tmrTimeClockGet() - start;
    std::printf("%d\n", static_cast<int>(latency));
    stats.add(latency);
    if (r == IPC_ERR_LINK) lost = true;
  }
  std::printf("test done\nmin:%d max:%d aver:%d\n", static_cast<int>(stats.min), static_cast<int>(stats.max),
              static_cast<int>(stats.average()));
}

int bufsendtestMain(int argc, const char *const *argv) {
  uint32_t count = bufSendParseCount(argc, argv);
  std::printf("count:%d\n", static_cast<int>(count));
  int32_t handle = ipcInquiryReq("demo2");
  if (handle == -1) return -1;
  if (count == 0) return 0;
  bufSendRunTest(handle, count);
  return 0;
}
