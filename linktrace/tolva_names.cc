#include "tolva_names.h"

#include <errno.h>
#include <string.h>

namespace tolva {

namespace {

// Slot n names opcode n; the slots without a request stay null.
constexpr int kOpcodeSlots = 42;
constexpr const char *kOpcodeNames[kOpcodeSlots] = {
    "getcwd", "getattr", "setattr", "mkdir",    "opendir",   "readdir", "releasedir", "seekdir", "chdir",
    "rmdir",  "open",    "read",    "write",    "lseek",     "unlink",  "release",    "rename",  "flush",
    "truncate", "tell",  "fcntl",   "diskinfo", "mount",     "umount",  "diskread",   "diskwrite", "format",
    "del",    nullptr,   nullptr,   nullptr,    nullptr,     nullptr,   nullptr,      nullptr,   nullptr,
    nullptr,  nullptr,   "freeIbuf", nullptr,   "version",   "sync",
};
static_assert(kOpcodeNames[kFreeIbuf] && kOpcodeNames[kSync] && !kOpcodeNames[kCmdInit]);

// Names glibc does not give back for a number because another name has it.
struct Alias {
  const char *name;
  int32_t error;
};
constexpr Alias kErrorAliases[] = {{"EWOULDBLOCK", EAGAIN}, {"EDEADLOCK", EDEADLK}, {"ENOTSUP", EOPNOTSUPP}};

// Linux's error numbers end below this.
constexpr int32_t kErrorLimit = 200;

}  // namespace

const char *opcodeName(uint32_t opcode) {
  if (opcode >= kOpcodeSlots || !kOpcodeNames[opcode]) return "";
  return kOpcodeNames[opcode];
}

std::optional<uint32_t> opcodeByName(std::string_view name) {
  for (uint32_t op = 0; op < kOpcodeSlots; ++op)
    if (kOpcodeNames[op] && name == kOpcodeNames[op]) return op;
  return std::nullopt;
}

const char *commandName(uint32_t code) {
  if (code == kVersion) return "version";
  if (code == kCmdInit) return "init";
  return "";
}

const char *errorName(int32_t error) {
  if (error <= 0 || error >= kErrorLimit) return "";
  const char *name = strerrorname_np(error);
  return name ? name : "";
}

std::optional<int32_t> errorByName(std::string_view name) {
  if (name.size() < 2 || name[0] != 'E') return std::nullopt;
  for (const Alias &a : kErrorAliases)
    if (name == a.name) return a.error;
  for (int32_t e = 1; e < kErrorLimit; ++e)
    if (name == errorName(e)) return e;
  return std::nullopt;
}

}  // namespace tolva
