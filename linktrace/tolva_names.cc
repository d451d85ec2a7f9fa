/*
 * Translates between numbers and names for the tolva service's opcodes, its daemon's commands and
 * Linux error numbers. Both directions of the opcode lookup read one table indexed by number.
 * Error lookups go through errnoName, which has one body for glibc and another for other C
 * libraries; errorByName asks errorName about each candidate number, so both directions use the
 * same spelling. A number without a name gives an empty string, not null, and an unknown name
 * gives nullopt.
 */
#include "tolva_names.h"

#include <errno.h>
#include <string.h>

namespace tolva {

namespace {

// Slot n names opcode n; the slots without a request stay null.
constexpr const char *kOpcodeNames[kOpcodeSlots] = {
    "getcwd", "getattr", "setattr", "mkdir",    "opendir",   "readdir", "releasedir", "seekdir", "chdir",
    "rmdir",  "open",    "read",    "write",    "lseek",     "unlink",  "release",    "rename",  "flush",
    "truncate", "tell",  "fcntl",   "diskinfo", "mount",     "umount",  "diskread",   "diskwrite", "format",
    "del",    nullptr,   nullptr,   nullptr,    nullptr,     nullptr,   nullptr,      nullptr,   nullptr,
    nullptr,  nullptr,   "freeIbuf", nullptr,   "version",   "sync",
};
// The table is positional, so an entry added or left out moves the names after it to other
// numbers. This checks at compile time whether three slots are filled or empty, not how they are
// spelled. A constant past the table's end fails to compile here too.
static_assert(kOpcodeNames[kFreeIbuf] && kOpcodeNames[kSync] && !kOpcodeNames[kCmdInit]);

// Names glibc does not give back for a number because another name has it.
struct Alias {
  const char *name;
  int32_t error;
};
// errorByName tries these before its scan. EWOULDBLOCK and EAGAIN are one number on Linux, and
// errorName gives back only EAGAIN for it.
constexpr Alias kErrorAliases[] = {{"EWOULDBLOCK", EAGAIN}, {"EDEADLOCK", EDEADLK}, {"ENOTSUP", EOPNOTSUPP}};

// Linux's error numbers end below this.
constexpr int32_t kErrorLimit = 200;

#ifdef __GLIBC__
const char *errnoName(int32_t error) { return strerrorname_np(error); }
#else
// C libraries without strerrorname_np (musl): the names of Linux's error
// constants, each number under the name glibc gives it.
struct ErrnoName {
  int32_t error;
  const char *name;
};
// The number comes from the expanded argument and the text from its unexpanded spelling, so
// E(EPERM) gives {1, "EPERM"}.
#define E(name) {name, #name}
constexpr ErrnoName kErrnoNames[] = {
    E(EPERM), E(ENOENT), E(ESRCH), E(EINTR), E(EIO), E(ENXIO), E(E2BIG), E(ENOEXEC), E(EBADF), E(ECHILD), E(EAGAIN),
    E(ENOMEM), E(EACCES), E(EFAULT), E(ENOTBLK), E(EBUSY), E(EEXIST), E(EXDEV), E(ENODEV), E(ENOTDIR), E(EISDIR),
    E(EINVAL), E(ENFILE), E(EMFILE), E(ENOTTY), E(ETXTBSY), E(EFBIG), E(ENOSPC), E(ESPIPE), E(EROFS), E(EMLINK),
    E(EPIPE), E(EDOM), E(ERANGE), E(EDEADLK), E(ENAMETOOLONG), E(ENOLCK), E(ENOSYS), E(ENOTEMPTY), E(ELOOP),
    E(ENOMSG), E(EIDRM), E(ECHRNG), E(EL2NSYNC), E(EL3HLT), E(EL3RST), E(ELNRNG), E(EUNATCH), E(ENOCSI), E(EL2HLT),
    E(EBADE), E(EBADR), E(EXFULL), E(ENOANO), E(EBADRQC), E(EBADSLT), E(EBFONT), E(ENOSTR), E(ENODATA), E(ETIME),
    E(ENOSR), E(ENONET), E(ENOPKG), E(EREMOTE), E(ENOLINK), E(EADV), E(ESRMNT), E(ECOMM), E(EPROTO), E(EMULTIHOP),
    E(EDOTDOT), E(EBADMSG), E(EOVERFLOW), E(ENOTUNIQ), E(EBADFD), E(EREMCHG), E(ELIBACC), E(ELIBBAD), E(ELIBSCN),
    E(ELIBMAX), E(ELIBEXEC), E(EILSEQ), E(ERESTART), E(ESTRPIPE), E(EUSERS), E(ENOTSOCK), E(EDESTADDRREQ),
    E(EMSGSIZE), E(EPROTOTYPE), E(ENOPROTOOPT), E(EPROTONOSUPPORT), E(ESOCKTNOSUPPORT), E(EOPNOTSUPP),
    E(EPFNOSUPPORT), E(EAFNOSUPPORT), E(EADDRINUSE), E(EADDRNOTAVAIL), E(ENETDOWN), E(ENETUNREACH), E(ENETRESET),
    E(ECONNABORTED), E(ECONNRESET), E(ENOBUFS), E(EISCONN), E(ENOTCONN), E(ESHUTDOWN), E(ETOOMANYREFS), E(ETIMEDOUT),
    E(ECONNREFUSED), E(EHOSTDOWN), E(EHOSTUNREACH), E(EALREADY), E(EINPROGRESS), E(ESTALE), E(EUCLEAN), E(ENOTNAM),
    E(ENAVAIL), E(EISNAM), E(EREMOTEIO), E(EDQUOT), E(ENOMEDIUM), E(EMEDIUMTYPE), E(ECANCELED), E(ENOKEY),
    E(EKEYEXPIRED), E(EKEYREVOKED), E(EKEYREJECTED), E(EOWNERDEAD), E(ENOTRECOVERABLE), E(ERFKILL), E(EHWPOISON),
};
#undef E
const char *errnoName(int32_t error) {
  for (const ErrnoName &n : kErrnoNames)
    if (n.error == error) return n.name;
  // Null for an unknown number, as strerrorname_np does, so errorName can treat both bodies alike.
  return nullptr;
}
#endif

}  // namespace

const char *opcodeName(uint32_t opcode) {
  if (opcode >= kOpcodeSlots || !kOpcodeNames[opcode]) return "";
  return kOpcodeNames[opcode];
}

std::optional<uint32_t> opcodeByName(std::string_view name) {
  // Empty slots must be skipped, because a string_view cannot be compared with a null pointer.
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
  const char *name = errnoName(error);
  return name ? name : "";
}

std::optional<int32_t> errorByName(std::string_view name) {
  // Without the length test an empty name would equal the "" that errorName gives for an
  // unassigned number and come back as an error.
  if (name.size() < 2 || name[0] != 'E') return std::nullopt;
  for (const Alias &a : kErrorAliases)
    if (name == a.name) return a.error;
  for (int32_t e = 1; e < kErrorLimit; ++e)
    if (name == errorName(e)) return e;
  return std::nullopt;
}

}  // namespace tolva
