// Wire records of the "tolva" file service. All little-endian, the byte order
// of both cores. Requests arrive as 112 raw bytes and are decoded by copy;
// replies and directory entries are built here and copied out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ipc_core.h"
#include "tolva_opcodes.h"

// The request VelmoOs sends. Format (26) carries a NUL-terminated text from
// offset 4 on instead of the four argument words.
struct TolvaRequest {
  uint16_t opcode;
  uint16_t unused;
  uint32_t a1;
  uint32_t a2;
  uint32_t a3;
  uint32_t a4;
  uint8_t rest[92];
};
static_assert(sizeof(TolvaRequest) == IPC_MSG_BYTES, "request is 112 bytes");
static_assert(offsetof(TolvaRequest, opcode) == 0, "opcode at 0");
static_assert(offsetof(TolvaRequest, a1) == 4, "A1 at 4");
static_assert(offsetof(TolvaRequest, a2) == 8, "A2 at 8");
static_assert(offsetof(TolvaRequest, a3) == 12, "A3 at 12");
static_assert(offsetof(TolvaRequest, a4) == 16, "A4 at 16");
static_assert(offsetof(TolvaRequest, rest) == 20, "unused tail at 20");

// A 64-bit value a request carries in two words, low word first.
inline uint64_t tolvaWords64(uint32_t low, uint32_t high) { return static_cast<uint64_t>(high) << 32 | low; }

// Decodes 112 received bytes.
inline TolvaRequest tolvaDecodeRequest(const void *raw) {
  TolvaRequest r;
  std::memcpy(&r, raw, sizeof r);
  return r;
}

// The reply: word 0 the opcode answered, word 1 the status, words 2.. results
// or the error number. Every reply starts as 28 zero words.
struct TolvaReply {
  int32_t w[IPC_MSG_WORDS];
};
static_assert(sizeof(TolvaReply) == IPC_MSG_BYTES, "reply is 112 bytes");

// Status words (reply word 1). Most replies say kStatusOk or kStatusFailed,
// with the error number in word 2; unlink, umount and mount have their own.
constexpr int32_t kStatusOk = 0;
constexpr int32_t kStatusFailed = -1;
constexpr int32_t kUnlinkNotRemoved = 1;     // unlink: the file is still there
constexpr int32_t kUnlinkScriptFailed = 2;   // unlink -R: the removal script failed
constexpr int32_t kUmountFailed = 1;         // umount: the script failed
constexpr int32_t kMountNoMountPoint = -19;  // mount: no mount point could be read

// Error numbers of the service's own (reply word 2), beside Linux's errno values.
constexpr int32_t kErrNoBlock = 4;         // a shared block could not be had or freed
constexpr int32_t kErrPathTooLong = 5;     // a peer path (or what it makes) does not fit
constexpr int32_t kErrInvalidOpcode = 133; // an opcode without a handler

// Fixed words of two replies.
constexpr int32_t kMountWord2 = 1000;    // mount: word 2
constexpr int32_t kDiskinfoWord5 = 5;    // diskinfo of the root's file system: word 5

// What diskinfo's A1 asks for.
constexpr uint32_t kDiskinfoRootSpace = 1;
constexpr uint32_t kDiskinfoDiskSize = 2;

// Open flags as VelmoOs gives them (open's A2); every other bit is ignored.
constexpr uint32_t kPeerOpenRead = 0x01;
constexpr uint32_t kPeerOpenWrite = 0x02;
constexpr uint32_t kPeerOpenCreate = 0x08;
constexpr uint32_t kPeerOpenExclusive = 0x10;
constexpr uint32_t kPeerOpenTruncate = 0x40;
constexpr uint32_t kPeerOpenAppend = 0x80;

inline void tolvaReplyInit(TolvaReply *r, uint32_t opcode) {
  std::memset(r, 0, sizeof *r);
  r->w[0] = static_cast<int32_t>(opcode);
}

// Puts a 64-bit value at words first (low half) and first + 1 (high half).
inline void tolvaReplyPut64(TolvaReply *r, int first, uint64_t v) {
  r->w[first] = static_cast<int32_t>(v & 0xffffffffu);
  r->w[first + 1] = static_cast<int32_t>(v >> 32);
}

// Puts a shared block's four descriptor words at words first..first+3.
inline void tolvaReplyPutBuffer(TolvaReply *r, int first, const IpcBuffer &b) {
  r->w[first] = static_cast<int32_t>(b.peerAddr);
  r->w[first + 1] = static_cast<int32_t>(b.carried);
  r->w[first + 2] = static_cast<int32_t>(b.localAddr);
  r->w[first + 3] = static_cast<int32_t>(b.size);
}

// File attributes as getattr's reply (words 2..8) and a directory entry (its
// first 28 bytes) carry them.
struct TolvaAttr {
  uint32_t attr;   // 1 not a regular file, 2 regular file, +4 owner read, +8 owner write
  uint32_t inode;  // low 32 bits
  int64_t size;
  uint32_t atime;  // packed FAT times
  uint32_t mtime;
  uint32_t ctime;
};
// Internal (copied word by word into replies and entries), so what matters is
// where each field lies; the padding at the end differs between ABIs.
static_assert(offsetof(TolvaAttr, attr) == 0, "attribute word at 0");
static_assert(offsetof(TolvaAttr, inode) == 4, "inode at 4");
static_assert(offsetof(TolvaAttr, size) == 8, "size at 8");
static_assert(offsetof(TolvaAttr, atime) == 16, "atime at 16");
static_assert(offsetof(TolvaAttr, mtime) == 20, "mtime at 20");
static_assert(offsetof(TolvaAttr, ctime) == 24, "ctime at 24");

// The record readdir hands out, one per 544-byte shared block.
struct TolvaDirEntry {
  uint32_t attr;
  uint32_t inode;
  int64_t size;
  uint32_t atime;
  uint32_t mtime;
  uint32_t ctime;
  uint32_t zero;
  char name[512];
};
static_assert(sizeof(TolvaDirEntry) == 544, "directory entry is 544 bytes");
static_assert(offsetof(TolvaDirEntry, inode) == 4, "inode at 4");
static_assert(offsetof(TolvaDirEntry, size) == 8, "size at 8");
static_assert(offsetof(TolvaDirEntry, atime) == 16, "atime at 16");
static_assert(offsetof(TolvaDirEntry, mtime) == 20, "mtime at 20");
static_assert(offsetof(TolvaDirEntry, ctime) == 24, "ctime at 24");
static_assert(offsetof(TolvaDirEntry, zero) == 28, "zero word at 28");
static_assert(offsetof(TolvaDirEntry, name) == 32, "name at 32");

// The commands the daemon sends to VelmoOs (tolva::kVersion, tolva::kCmdInit)
// go in this message class; the daemon waits this long for the answer.
constexpr uint32_t kCmdClass = 10;
constexpr uint32_t kCmdTimeoutMs = 1000;

// Version 1.1.4, packed major<<16 | minor<<8 | patch.
constexpr uint32_t kTolvaVersion = 0x010104;
