// The request loop, the opcode table, replies and commands to VelmoOs.
#include <cerrno>
#include <cstring>

#include "tolvad.h"

namespace {

// The two pointers are null independently: "setattr" and "version" have a name but no handler, and
// slot 20 has a handler but no name.
struct OpcodeSlot {
  const char *name;
  TolvadHandler handler;
};

// A row's position is its opcode, so gaps are kept as null pairs; dropping one would shift each
// opcode after it.
const OpcodeSlot kOpcodes[tolva::kOpcodeSlots] = {
    {"getcwd", tolvadGetcwd},         // 0
    {"getattr", tolvadGetattr},       // 1
    {"setattr", nullptr},             // 2
    {"mkdir", tolvadMkdir},           // 3
    {"opendir", tolvadOpenDir},       // 4
    {"readdir", tolvadReaddir},       // 5
    {"releasedir", tolvadReleaseDir}, // 6
    {"seekdir", tolvadSeekDir},       // 7
    {"chdir", tolvadChdir},           // 8
    {"rmdir", tolvadRmdir},           // 9
    {"open", tolvadOpen},             // 10
    {"read", tolvadRead},             // 11
    {"write", tolvadWrite},           // 12
    {"lseek", tolvadLseek},           // 13
    {"unlink", tolvadUnlink},         // 14
    {"release", tolvadRelease},       // 15
    {"rename", tolvadRename},         // 16
    {"flush", tolvadFlush},           // 17
    {"truncate", tolvadTruncate},     // 18
    {"tell", tolvadTell},             // 19
    {nullptr, tolvadFcntl},           // 20
    {"diskinfo", tolvadDiskInfo},     // 21
    {"mount", tolvadDiskMount},       // 22
    {"umount", tolvadDiskUmount},     // 23
    {"diskread", tolvadDiskRead},     // 24
    {"diskwrite", tolvadDiskWrite},   // 25
    {"format", tolvadDiskFormat},     // 26
    {"del", tolvadDel},               // 27
    {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr},  // 28-32
    {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr},  // 33-37
    {"freeIbuf", tolvadFreeIBuf},     // 38
    {nullptr, nullptr},               // 39
    {"version", nullptr},             // 40
    {"sync", tolvadCmdSync},          // 41
};

// Work that the signal handlers asked for, done between requests.
void runPendingSignals() {
  TolvadContext &c = tolvadCtx();
  if (c.pendingExit) tolvadExit(c.pendingExit);
  if (c.pendingScan) {
    // Cleared before the scan, not after: a signal that lands while tolvadDiskScan runs sets the
    // flag again and so gets a scan of its own.
    c.pendingScan = 0;
    TOLVAD_DEBUG("tolvadSignalUser", "rcv sig: %d\n", SIGUSR1);
    tolvadDiskScan();
  }
}

}  // namespace

const char *tolvadOpcodeName(uint32_t opcode) {
  // The range test must come first, as it guards the index. Slots without a name give "" because
  // the result is printed with %s.
  if (opcode >= tolva::kOpcodeSlots || !kOpcodes[opcode].name) return "";
  return kOpcodes[opcode].name;
}

// Null covers both an opcode past the table and a slot without a handler, such as 2, so the caller
// needs one test only.
TolvadHandler tolvadOpcodeHandler(uint32_t opcode) {
  return opcode < tolva::kOpcodeSlots ? kOpcodes[opcode].handler : nullptr;
}

int tolvadFuncRet(uint32_t channel, const TolvaReply *reply) {
  TOLVAD_DEBUG("tolvadFuncRet",
               "snd: buf[0]=%#x, buf[1]=%#x, buf[2]=%#x, buf[3]=%#x, buf[4]=%#x, buf[5]=%#x, buf[6]=%#x\n",
               static_cast<unsigned>(reply->w[0]), static_cast<unsigned>(reply->w[1]),
               static_cast<unsigned>(reply->w[2]), static_cast<unsigned>(reply->w[3]),
               static_cast<unsigned>(reply->w[4]), static_cast<unsigned>(reply->w[5]),
               static_cast<unsigned>(reply->w[6]));
  return ipcResSend(channel, reply);
}

// Gives word 1 of the peer's answer, read as signed. A failed send gives -1, whatever error
// ipcMsgSend returned; that number appears only in the log.
int tolvadCmdSend(uint32_t command) {
  uint32_t args[IPC_MSG_WORDS] = {0};
  uint32_t answer[IPC_MSG_WORDS] = {0};
  args[0] = command;
  int r = ipcMsgSend(tolvadCtx().serviceHandle, kCmdClass, args, answer, kCmdTimeoutMs);
  if (r == 0) return static_cast<int32_t>(answer[1]);
  TOLVAD_ERROR("tolvadCmdSend", "reply error(%d)!\n", r);
  return -1;
}

// Runs in signal context, where a disk scan could interrupt code holding locks or half-changed
// data, so it only sets the flag for runPendingSignals.
void tolvadSignalUser(int) { tolvadCtx().pendingScan = 1; }

int tolvadMain() {
  TolvadContext &c = tolvadCtx();
  tolvadRecycleListAlloc();
  if (c.optUdisk) {
    tolvadDiskScan();
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = tolvadSignalUser;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);  // no SA_RESTART: the receive returns -2
  }
  tolvadStateToHost("start");

  alignas(8) unsigned char raw[IPC_MSG_BYTES];
  uint32_t channel = 0;
  TolvaReply invalid;
  for (;;) {
    runPendingSignals();
    // Keeps words of the previous request from showing through when the next one is decoded.
    std::memset(raw, 0, sizeof raw);
    int r = ipcResRecv("tolva", &channel, raw);
    // A signal interrupting the receive ends up here; going back to the top lets runPendingSignals
    // act on the flag before waiting again.
    if (r == IPC_ERR_AGAIN) continue;
    if (r != 0) {
      TOLVAD_ERROR("tolvadMain", "recv request error(%d)!\n", r);
      tolvadRecycleListDeInit();
      tolvadRecycleListFree();
      return -1;
    }
    TolvaRequest req = tolvaDecodeRequest(raw);
    uint32_t op = req.opcode;
    TolvadHandler h = tolvadOpcodeHandler(op);
    if (!h) {
      // No handler will answer this request, so the loop does. Opcode 40, for example, is answered
      // with the words 40, -1, 133 and then zeros.
      tolvaReplyInit(&invalid, op);
      invalid.w[1] = kStatusFailed;
      invalid.w[2] = kErrInvalidOpcode;
      tolvadFuncRet(channel, &invalid);
      TOLVAD_ERROR("tolvadMain", "Invalid opcode %d\n", static_cast<int>(op));
      continue;
    }
    TOLVAD_DEBUG("tolvadMain", "rcv: chnl %u, opcode=%d(%s), A1=%#x, A2=%#x, A3=%#x, A4=%#x\n", channel,
                 static_cast<int>(op), tolvadOpcodeName(op), req.a1, req.a2, req.a3, req.a4);
    // The loop sends nothing for a handled opcode; the handler gets the channel for that. req
    // lives for this pass only, so its address must not be kept.
    h(channel, &req);
  }
}
