#include "bufsendtest.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

uint32_t bufSendParseCount(int argc, const char *const *argv) {
  if (argc < 2) return 1;
  // atoi's reading without its undefined behaviour on overflow: cut to 32 bits.
  return static_cast<uint32_t>(std::strtoll(argv[1], nullptr, 10));
}

void BufSendStats::add(uint32_t latency) {
  if (timed == 0 || latency < min) min = latency;
  if (latency > max) max = latency;
  sum += latency;
  ++timed;
}

uint32_t BufSendStats::average(uint32_t count) const { return count == 0 ? 0 : sum / count; }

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
  IpcBuffer buf;
  ipcAlloc(&buf, kBufSendFrameBytes);
  if (buf.size < kBufSendFrameBytes) {
    // A short grant is as unusable as none: the fill below needs the whole frame.
    if (buf.size != 0) ipcFree(&buf);
    std::printf("no mem\n");
    return;
  }
  std::memset(reinterpret_cast<void *>(static_cast<uintptr_t>(buf.localAddr)), kBufSendFill,
              kBufSendFrameBytes);

  Demo2Args args{};
  args.width = kBufSendWidth;
  args.height = kBufSendHeight;
  std::memcpy(&args.pixelFormat, "YUYV", sizeof args.pixelFormat);
  args.frameDuration = kBufSendDurationUs;
  args.bufAddr = buf.peerAddr;

  std::printf("test start. count:%d\n", static_cast<int>(count));
  BufSendStats stats;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t start = tmrTimeClockGet();
    l2vDemo2Api(handle, args);
    uint32_t latency = tmrTimeClockGet() - start;
    std::printf("%d\n", static_cast<int>(latency));
    stats.add(latency);
  }
  std::printf("test done\nmin:%d max:%d aver:%d\n", static_cast<int>(stats.min), static_cast<int>(stats.max),
              static_cast<int>(stats.average(count)));
  ipcFree(&buf);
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
