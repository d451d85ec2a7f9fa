// Names of the "tolva" file service's opcodes and of the Linux error numbers
// its replies carry, for people reading and writing its conversations: the
// simulated VelmoOs's scripts and the link trace tools. Lookups are pure and
// may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tolva_opcodes.h"

namespace tolva {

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
