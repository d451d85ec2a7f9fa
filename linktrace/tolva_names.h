// Names of the "tolva" file service's opcodes and of the Linux error numbers
// its replies carry, for people reading and writing its conversations: the
// simulated VelmoOs's scripts and the link trace tools. Lookups are pure and
// may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolva {

// The opcodes of the file service's requests (word 0, low 16 bits), and the
// commands the daemon sends to VelmoOs on the same service (word 0 of a
// message).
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
  kCmdInit = 35,
  kFreeIbuf = 38,
  kVersion = 40,
  kSync = 41,
};

// The request's name ("open", "freeIbuf"), or "" for a number without one.
// 20 is "fcntl", after its handler: the daemon's own table leaves it unnamed.
const char *opcodeName(uint32_t opcode);
// The opcode of a name, exactly as opcodeName spells it.
std::optional<uint32_t> opcodeByName(std::string_view name);

// Name of a command the daemon sends in a message ("version", "init"), or "".
const char *commandName(uint32_t code);

// The Linux name of an error number ("EINVAL"), or "" for one without a name.
const char *errorName(int32_t error);
// The number of an error name, including the usual aliases (EWOULDBLOCK).
std::optional<int32_t> errorByName(std::string_view name);

}  // namespace tolva
