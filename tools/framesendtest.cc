/*
 * Turns the arguments into a FrameSendOptions and the service name into a handle, then loops in
 * ampIPCStream: take and fill a block, describe it in a FrameSendArgs, send it through
 * l2vFrameSendApi. A send has two results: the return value tells whether the library call went
 * through, and status holds what the peer answered. A latency enters the statistics only when both
 * are 0. A failed send is printed and the loop goes on, while a failed allocation ends the run.
 */
#include "framesendtest.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// atoi's reading (leading blanks, sign, digits) without its undefined
// behaviour on overflow: the value is cut to 32 bits.
uint32_t parseDecimal(const char *text) {
  // "-1" becomes 0xffffffff, "2x" gives 2 and text without digits gives 0.
  return static_cast<uint32_t>(std::strtoll(text, nullptr, 10));
}

}  // namespace

FrameSendOptions frameSendParseArgs(int argc, const char *const *argv) {
  FrameSendOptions opts;
  if (argc > 1) opts.count = parseDecimal(argv[1]);
  if (argc > 2) opts.mode = parseDecimal(argv[2]);
  if (argc > 3) opts.prio = parseDecimal(argv[3]);
  return opts;
}

uint32_t frameSendFourccYuyv() {
  uint32_t word;
  std::memcpy(&word, "YUYV", sizeof word);
  return word;
}

int32_t l2vFrameSendApi(int32_t handle, uint32_t mode, uint32_t prio, const FrameSendArgs &args,
                        uint32_t *status) {
  uint32_t words[IPC_MSG_WORDS];
  // The copy fills words exactly, because FrameSendArgs is asserted to be IPC_MSG_BYTES long.
  std::memcpy(words, &args, sizeof words);
  uint32_t answer[IPC_MSG_WORDS] = {};
  int32_t r;
  int line;  // the number the failure line carries for this call
  switch (mode) {
    case kFrameSendMessage:
      r = ipcMsgSend(handle, prio, words, answer, kFrameSendTimeoutMs);
      // These numbers are fixed output that the end-to-end test compares, so they do not follow
      // the source when it moves.
      line = 31;
      break;
    case kFrameSendEvent:
      r = ipcEvtSend(handle, words, answer, kFrameSendTimeoutMs);
      line = 40;
      break;
    case kFrameSendNotify:
      r = ipcNotify(handle, words, kFrameSendTimeoutMs);
      line = 48;
      break;
    default:
      // No send call exists for this mode; the caller reports it as a failed send.
      return IPC_ERR_INVALID;
  }
  if (r != 0) {
    std::printf("[error]%s %d:%d\n", "l2vFrameSendApi", line, r);
    return r;
  }
  // A notification has no answer.
  *status = mode == kFrameSendNotify ? 0 : answer[0];
  return 0;
}

void ampIPCStream(int32_t handle, const FrameSendOptions &opts) {
  std::printf("test start. count:%d mode:%d prio:%d\n", static_cast<int>(opts.count),
              static_cast<int>(opts.mode), static_cast<int>(opts.prio));
  LatencyStats stats;
  for (uint32_t i = 0; i < opts.count; ++i) {
    // Declared inside the loop so that its destructor gives the block back before the next
    // iteration takes one.
    FilledBlock block;
    if (!block.take(kFrameSendBlockSize, static_cast<unsigned char>(i & 0xff))) {
      std::printf("no mem\n");
      return;
    }
    const IpcBuffer &buf = block.buffer();

    FrameSendArgs args{};
    args.width = kFrameSendWidth;
    args.height = kFrameSendHeight;
    args.pixelFormat = frameSendFourccYuyv();
    args.frameDuration = kFrameSendDurationUs;
    args.frameNumber = i;
    // The receiver gets its own view of the block; FilledBlock wrote through localAddr.
    args.bufAddr = buf.peerAddr;
    args.bufSize = kFrameSendBlockSize;

    uint32_t status = 0;
    // Read after the fill, which keeps allocation and memset out of the latency.
    uint32_t start = tmrTimeClockGet();
    int32_t r = l2vFrameSendApi(handle, opts.mode, opts.prio, args, &status);
    if (r != 0) {
      std::printf("[error]%s %d fail:%d\n", "ampIPCStream", 98, r);
    } else if (status != 0) {
      std::printf("[ERROR]%s %d fail:%d\n", "ampIPCStream", 102, static_cast<int>(status));
    } else {
      // Unsigned subtraction survives one wrap of the timer: from 0xfffffff0 to 0x10 gives 0x20.
      uint32_t latency = tmrTimeClockGet() - start;
      std::printf("%d\n", static_cast<int>(latency));
      stats.add(latency);
    }
  }
  std::printf("test done\nmin:%d max:%d aver:%d\n", static_cast<int>(stats.min), static_cast<int>(stats.max),
              static_cast<int>(stats.average()));
}

int framesendtestMain(int argc, const char *const *argv) {
  FrameSendOptions opts = frameSendParseArgs(argc, argv);
  int32_t handle = ipcInquiryReq("frame_send");
  if (handle == -1) return -1;
  // Checked after the lookup, so a missing service returns -1 even for count 0. Mode 3 passes here
  // and fails at each send.
  if (opts.count == 0 || opts.mode > kFrameSendModeLast) return 0;
  ampIPCStream(handle, opts);
  return 0;
}
