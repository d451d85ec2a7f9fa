// The link trace's records: what the recorder (recorder.cc) writes for each
// libipc_core call and what velmotrace, velmosim --replay and the Wireshark
// dissector read. A trace file is pcapng (little-endian sections only): one
// section header, one interface of link type kLinkType with nanosecond
// time stamps of CLOCK_MONOTONIC, then one enhanced packet block per record.
// A record's bytes are a RecordHeader, wordCount words, answerCount words
// and blockCount blocks (a BlockHeader and its bytes, padded to 4), all
// little-endian. FORMAT.md describes the same layout for other readers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace linktrace {

// pcapng's user range (LINKTYPE_USER12); Wireshark's dissector registers on it.
constexpr uint16_t kLinkType = 159;
constexpr uint16_t kFormatVersion = 1;  // in the session record's text

constexpr uint32_t kBlockSectionHeader = 0x0a0d0d0a;
constexpr uint32_t kBlockInterface = 1;
constexpr uint32_t kBlockEnhancedPacket = 6;
constexpr uint32_t kByteOrderMagic = 0x1a2b3c4d;
constexpr uint16_t kOptionEnd = 0, kOptionIfName = 2, kOptionUserAppl = 4, kOptionTsResol = 9;

enum class Kind : uint8_t {
  Session = 1,  // first record of every file: one text block, "key=value" words
  Inquiry = 2,  // ipcInquiryReq: service; result the handle
  Alloc = 3,    // ipcAlloc: arg the size asked; words the IpcBuffer filled in
  Free = 4,     // ipcFree: words the IpcBuffer given back
  Message = 5,  // ipcMsgSend: handle, service, arg the class, words, answer
  Event = 6,    // ipcEvtSend
  Notify = 7,   // ipcNotify: no answer
  Request = 8,  // ipcResRecv that delivered a request: service, handle the channel, words
  Reply = 9,    // ipcResSend: handle the channel, service of its request, words
  Map = 10,     // ipcVelmomemMap: words 0 and 1 the local base, low and high half
  Info = 11,    // ipcInfoDisplay
  Drops = 12,   // result: records lost since the last Drops record (full buffer, failed write)
};
constexpr uint8_t kKindLast = 12;

constexpr uint8_t kFlagCapped = 1;  // a block was cut by the per-record cap

constexpr size_t kServiceBytes = 32;

struct RecordHeader {
  uint8_t kind;
  uint8_t flags;
  uint16_t headerBytes;  // sizeof(RecordHeader); a reader skips what it does not know
  uint32_t seq;          // per process, from 1, in the order the calls ended
  uint32_t tid;          // the calling thread
  int32_t result;        // what the call returned
  int32_t handle;        // service handle; the channel of a request or reply
  uint32_t arg;          // a message's class, an allocation's size
  uint32_t timeoutMs;
  uint32_t durationUs;   // time spent in the call, saturating; the time stamp is its end
  uint8_t wordCount;     // words the program passed (or got, for a request)
  uint8_t answerCount;   // words VelmoOs answered
  uint16_t blockCount;
  uint32_t reserved;
  char service[kServiceBytes];  // NUL-padded; empty when the handle was never looked up
};
static_assert(sizeof(RecordHeader) == 72);
static_assert(offsetof(RecordHeader, seq) == 4);
static_assert(offsetof(RecordHeader, result) == 12);
static_assert(offsetof(RecordHeader, durationUs) == 28);
static_assert(offsetof(RecordHeader, wordCount) == 32);
static_assert(offsetof(RecordHeader, blockCount) == 34);
static_assert(offsetof(RecordHeader, service) == 40);

enum class BlockSource : uint8_t { Words = 0, Answer = 1, Text = 2 };

// Bytes that a word addressed when the call was made (words) or ended
// (answers, requests): VelmoOs memory or a shared block.
struct BlockHeader {
  uint32_t addr;    // VelmoOs address of the first byte; 0 for a text
  uint32_t length;  // bytes that follow, before the padding
  uint8_t source;   // BlockSource
  uint8_t word;     // index of the word that held addr
  uint16_t flags;   // kFlagCapped
};
static_assert(sizeof(BlockHeader) == 12);
static_assert(offsetof(BlockHeader, source) == 8);

constexpr uint32_t pad4(uint32_t n) { return (n + 3u) & ~3u; }

// Environment of the recorder (README "Recording a device's link").
constexpr const char *kEnvDir = "VELMO_TRACE_DIR";            // default kDefaultDir
constexpr const char *kEnvCap = "VELMO_TRACE_CAP";            // bytes of blocks per record
constexpr const char *kEnvFileSize = "VELMO_TRACE_FILE_SIZE";  // rotate past this
constexpr const char *kEnvFiles = "VELMO_TRACE_FILES";        // files kept per process
constexpr const char *kEnvBuffer = "VELMO_TRACE_BUFFER";      // bytes per thread
constexpr const char *kEnvWindow = "VELMO_TRACE_WINDOW";      // window bytes when the library can't tell
constexpr const char *kDefaultDir = "/tmp/velmotrace";

}  // namespace linktrace
