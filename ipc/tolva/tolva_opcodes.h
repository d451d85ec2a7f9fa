// The numbers of the "tolva" file service: the opcodes of VelmoOs's requests
// (word 0, low 16 bits) and the commands the daemon sends to VelmoOs on the
// same service (word 0 of a message). Both ends and the tools that read their
// conversations take them from here.
#pragma once

#include <cstdint>

namespace tolva {

enum Opcode : uint16_t {
  kGetcwd = 0,
  kGetattr = 1,
  kSetattr = 2,
  kMkdir = 3,
  kOpendir = 4,
  kReaddir = 5,
  kReleasedir = 6,
  kSeekdir = 7,
  kChdir = 8,
  kRmdir = 9,
  kOpen = 10,
  kRead = 11,
  kWrite = 12,
  kLseek = 13,
  kUnlink = 14,
  kRelease = 15,
  kRename = 16,
  kFlush = 17,
  kTruncate = 18,
  kTell = 19,
  kFcntl = 20,
  kDiskinfo = 21,
  kMount = 22,
  kUmount = 23,
  kDiskread = 24,
  kDiskwrite = 25,
  kFormat = 26,
  kDel = 27,
  kCmdInit = 35,  // a command only
  kFreeIbuf = 38,
  kVersion = 40,  // a request, and the command that asks VelmoOs's version
  kSync = 41,
};

// One past the highest opcode: the size of a table indexed by opcode.
constexpr uint32_t kOpcodeSlots = 42;

}  // namespace tolva
