// Frames of the host link between a program (our libipc_core stand-in) and the
// simulated VelmoOs. One frame per datagram on a SOCK_SEQPACKET Unix socket,
// native byte order (both ends run on the same host). Every frame starts with a
// FrameHeader whose length is the whole frame's size; a receiver checks magic,
// type and length before it copies a frame into its struct.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ipc_core.h"

namespace velmolink {

constexpr uint32_t kMagic = 0x4b4e4c56;  // "VLNK"
constexpr uint32_t kVersion = 2;  // the window holds the pool of blocks (window_pool.h)
constexpr size_t kNameBytes = 32;          // service names, NUL-terminated
constexpr size_t kMaxFrameBytes = 4096;
constexpr const char *kSocketEnv = "VELMO_LINK_SOCKET";
constexpr const char *kDefaultSocket = "/tmp/velmo-link.sock";

// Where the link's socket is: the environment's choice, else the default.
const char *socketPath();

enum class FrameType : uint32_t {
  Hello = 1,      // program -> VelmoOs, first frame of a connection
  Welcome,        // VelmoOs -> program, carries the window's memfd
  Inquiry,        // service lookup
  Serve,          // the program serves a named service
  Info,           // link state for ipcInfoDisplay
  Answer,         // VelmoOs -> program: result of Inquiry/Serve
  Send,           // program -> VelmoOs: message, event or notify
  SendAnswer,     // VelmoOs -> program: outcome of a Send
  Request,        // VelmoOs -> program: a request on a served service
  Reply,          // program -> VelmoOs: the reply to a Request
  InfoAnswer,     // VelmoOs -> program: link state
};

enum class SendKind : uint32_t { Message = 0, Event = 1, Notify = 2 };

struct FrameHeader {
  uint32_t magic;
  uint32_t type;
  uint32_t seq;     // matches an answer to its question
  uint32_t length;  // bytes of the whole frame
};
static_assert(sizeof(FrameHeader) == 16);

struct HelloFrame {
  FrameHeader h;
  uint32_t version;
  uint32_t pid;
  uint64_t token;  // one value per process: blocks belong to it
};
static_assert(sizeof(HelloFrame) == 32);
static_assert(offsetof(HelloFrame, token) == 24);

struct WelcomeFrame {
  FrameHeader h;
  int32_t status;
  uint32_t windowBase;  // VelmoOs address of the window's first byte
  uint32_t windowSize;
  uint32_t reserved;
};
static_assert(sizeof(WelcomeFrame) == 32);

struct NameFrame {  // Inquiry, Serve
  FrameHeader h;
  char name[kNameBytes];
};
static_assert(sizeof(NameFrame) == 48);

struct AnswerFrame {
  FrameHeader h;
  int32_t result;
  uint32_t reserved;
};
static_assert(sizeof(AnswerFrame) == 24);

struct SendFrame {
  FrameHeader h;
  uint32_t kind;  // SendKind
  int32_t handle;
  uint32_t prio;
  uint32_t timeoutMs;
  uint32_t words[IPC_MSG_WORDS];
};
static_assert(sizeof(SendFrame) == 32 + IPC_MSG_BYTES);
static_assert(offsetof(SendFrame, words) == 32);

struct SendAnswerFrame {
  FrameHeader h;
  int32_t result;
  uint32_t reserved;
  uint32_t words[IPC_MSG_WORDS];
};
static_assert(sizeof(SendAnswerFrame) == 24 + IPC_MSG_BYTES);

struct RequestFrame {  // Request and Reply
  FrameHeader h;
  uint32_t channel;
  uint32_t reserved;
  char service[kNameBytes];
  uint32_t words[IPC_MSG_WORDS];
};
static_assert(sizeof(RequestFrame) == 56 + IPC_MSG_BYTES);
static_assert(offsetof(RequestFrame, words) == 56);

struct InfoAnswerFrame {
  FrameHeader h;
  uint32_t windowBase;
  uint32_t windowSize;
  uint32_t blocksInUse;
  uint32_t bytesInUse;
  uint32_t connections;
  uint32_t reserved;
  uint64_t messages;
  uint64_t events;
  uint64_t notifies;
  uint64_t requests;
  uint64_t replies;
  char services[1024];  // " tolva(handle 0) ... demo(served by pid 42)", NUL-terminated, for display
};
static_assert(offsetof(InfoAnswerFrame, messages) == 40);
static_assert(sizeof(InfoAnswerFrame) == 80 + 1024);
static_assert(sizeof(InfoAnswerFrame) <= kMaxFrameBytes);

template <typename F>
inline void initFrame(F &f, FrameType type, uint32_t seq) {
  std::memset(&f, 0, sizeof f);
  f.h.magic = kMagic;
  f.h.type = static_cast<uint32_t>(type);
  f.h.seq = seq;
  f.h.length = sizeof f;
}

// Copies a received datagram into a frame struct when its header says it is a
// frame of that type and size.
template <typename F>
inline bool decodeFrame(const void *data, size_t len, FrameType type, F *out) {
  if (len != sizeof(F)) return false;
  FrameHeader h;
  std::memcpy(&h, data, sizeof h);
  if (h.magic != kMagic || h.type != static_cast<uint32_t>(type) || h.length != sizeof(F)) return false;
  std::memcpy(out, data, sizeof(F));
  return true;
}

// Header of a datagram, when it is long enough to have one with our magic.
inline bool peekHeader(const void *data, size_t len, FrameHeader *out) {
  if (len < sizeof(FrameHeader)) return false;
  std::memcpy(out, data, sizeof *out);
  return out->magic == kMagic && out->length == len;
}

// Copies a name into a fixed field; false when it does not fit.
inline bool putName(char (&field)[kNameBytes], const char *name) {
  size_t n = std::strlen(name);
  if (n == 0 || n >= kNameBytes) return false;
  std::memcpy(field, name, n + 1);
  return true;
}

// The name in a fixed field, or "" when it is not NUL-terminated.
inline std::size_t nameLength(const char (&field)[kNameBytes]) {
  const void *nul = std::memchr(field, '\0', kNameBytes);
  return nul ? static_cast<const char *>(nul) - field : 0;
}

}  // namespace velmolink
