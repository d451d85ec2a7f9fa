// Framing of bus messages shared by the client library and the daemon: the
// 8-byte header, an incremental reader that cuts frames out of a stream
// socket, and the attribute policy of a message's root.
#pragma once

#include <libubox/blob.h>
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "ubusmsg.h"

namespace ubus_wire {

static_assert(sizeof(ubus_msghdr) == 8, "bus header is 8 bytes");
static_assert(offsetof(ubus_msghdr, version) == 0 && offsetof(ubus_msghdr, type) == 1 &&
                  offsetof(ubus_msghdr, seq) == 2 && offsetof(ubus_msghdr, peer) == 4,
              "bus header layout");
static_assert(sizeof(blob_attr) == 4, "blob header is one word");

// A received message with its header fields in host order. data holds the
// root attribute, zero-padded to a multiple of 4 bytes; its length was checked
// against the bytes received.
struct Frame {
  uint8_t type = 0;
  uint16_t seq = 0;
  uint32_t peer = 0;
  std::vector<uint8_t> data;
  blob_attr *root() { return reinterpret_cast<blob_attr *>(data.data()); }
};

enum class ReadResult {
  kFrame,      // out holds one message
  kAgain,      // nothing complete yet: wait until fd is readable, then call again
  kEof,        // the peer closed the connection
  kError,      // read failed
  kMalformed,  // bad version or length: the stream cannot be followed
};

class FrameReader {
 public:
  // skip_oversize: a message larger than UBUS_MAX_MSGLEN is read and dropped
  // instead of being reported as malformed.
  explicit FrameReader(bool skip_oversize) : skip_oversize_(skip_oversize) {}

  // Returns the next complete message. It reads from fd (non-blocking) only
  // when the bytes already buffered do not hold one, at most once per call,
  // and not at all when the previous read came back short: the socket held no
  // more then, so kAgain tells the caller to wait for readability instead of
  // spending a read on EAGAIN. The buffer grows with the bytes received, not
  // with the length a header announces.
  ReadResult next(int fd, Frame &out);
  // The caller has seen fd readable: the next call reads even though the
  // last read came back short.
  void readable() { drained_ = false; }
  // The next call's read waits for bytes, within the socket's receive
  // time-out, on a socket that is itself blocking (every other read of the
  // reader passes MSG_DONTWAIT): one receive instead of a poll and a read.
  void wait_once() {
    drained_ = false;
    wait_ = true;
  }
  // Whether a complete message is already buffered.
  bool buffered() const;
  // Bytes of memory the buffer holds now (for per-client accounting).
  size_t held() const { return in_.capacity(); }
  // Bytes received from the socket so far: a caller learns from it whether a
  // call read anything.
  uint64_t received() const { return received_; }

 private:
  enum class Cut { kFrame, kNeedMore, kMalformed, kSkipped };
  Cut cut(Frame &out);
  // Makes room for one read, compacting and growing the buffer as needed.
  void make_room();

  bool skip_oversize_;
  bool drained_ = false;  // the last read returned less than it asked for
  bool wait_ = false;     // the next read may block
  std::vector<uint8_t> in_;
  size_t start_ = 0;
  size_t end_ = 0;
  size_t skip_ = 0;
  uint64_t received_ = 0;
};

// Header plus the root's raw bytes, ready for the socket.
std::vector<uint8_t> encode(uint8_t type, uint16_t seq, uint32_t peer, const blob_attr *root);
// The same bytes appended to out, so that several messages go out in one
// write.
void encode_into(std::vector<uint8_t> &out, uint8_t type, uint16_t seq, uint32_t peer, const blob_attr *root);

// Writes all of data to a socket, blocking or not (a non-blocking one is
// waited on for room; MSG_NOSIGNAL: a vanished peer gives an error, not
// SIGPIPE). false on error.
bool write_all(int fd, const uint8_t *data, size_t len);

// Type checks of the UBUS_ATTR_* children of a root, for blob_parse.
extern const blob_attr_info attr_policy[UBUS_ATTR_MAX];

// blob_parse of root with attr_policy into tb[UBUS_ATTR_MAX].
void parse_attrs(blob_attr *root, blob_attr **tb);

// Whether a SIGNATURE attribute's payload is a run of method tables: each a
// named blobmsg table of named INT32 entries (argument name -> blobmsg type).
bool valid_signature(blob_attr *sig);

}  // namespace ubus_wire
