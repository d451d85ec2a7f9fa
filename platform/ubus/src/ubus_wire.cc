/*
 * Turns a byte stream from a socket into bus messages and messages back into bytes.
 * FrameReader::next tries cut on what is buffered, and only when that needs more does it call
 * make_room, receive once and cut again. Unread bytes lie in in_ between start_ and end_: cut
 * advances start_, recv advances end_, and make_room may move both. Outgoing messages are built by
 * encode_into and pushed out by write_all, while parse_attrs and valid_signature check the
 * contents of a root already received.
 */
#include "ubus_wire.h"

#include <errno.h>
#include <libubox/blobmsg.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace ubus_wire {

namespace {
constexpr size_t kHeadBytes = sizeof(ubus_msghdr) + sizeof(blob_attr);
constexpr size_t kReadChunk = 64 * 1024;
// Less free space than this and the buffer is compacted or grown before a read.
constexpr size_t kMinRoom = 4096;

// The root attribute's raw length, from the kHeadBytes that start a message.
size_t root_raw_len(const uint8_t *msg) {
  uint32_t word;
  // Copied rather than cast, because start_ advances by unpadded lengths and a message can begin
  // at any alignment. The result includes the 4-byte attribute header itself.
  memcpy(&word, msg + sizeof(ubus_msghdr), sizeof(word));
  return be32toh(word) & BLOB_ATTR_LEN_MASK;
}
}  // namespace

// Indexed by attribute id, so the order of entries must follow the UBUS_ATTR_* values.
const blob_attr_info attr_policy[UBUS_ATTR_MAX] = {
    /* UNSPEC */ {BLOB_ATTR_UNSPEC, 0, 0, nullptr},
    /* STATUS */ {BLOB_ATTR_INT32, 0, 0, nullptr},
    /* OBJPATH */ {BLOB_ATTR_STRING, 0, 0, nullptr},
    /* OBJID */ {BLOB_ATTR_INT32, 0, 0, nullptr},
    /* METHOD */ {BLOB_ATTR_STRING, 0, 0, nullptr},
    /* OBJTYPE */ {BLOB_ATTR_INT32, 0, 0, nullptr},
    /* SIGNATURE */ {BLOB_ATTR_NESTED, 0, 0, nullptr},
    /* DATA */ {BLOB_ATTR_NESTED, 0, 0, nullptr},
    /* TARGET */ {BLOB_ATTR_INT32, 0, 0, nullptr},
    /* ACTIVE */ {BLOB_ATTR_INT8, 0, 0, nullptr},
    /* NO_REPLY */ {BLOB_ATTR_INT8, 0, 0, nullptr},
    /* SUBSCRIBERS */ {BLOB_ATTR_NESTED, 0, 0, nullptr},
    /* USER */ {BLOB_ATTR_STRING, 0, 0, nullptr},
    /* GROUP */ {BLOB_ATTR_STRING, 0, 0, nullptr},
};

void parse_attrs(blob_attr *root, blob_attr **tb) { blob_parse(root, tb, attr_policy, UBUS_ATTR_MAX); }

bool valid_signature(blob_attr *sig) {
  size_t rem = blob_len(sig);
  auto *pos = static_cast<blob_attr *>(blob_data(sig));
  while (rem > 0) {
    if (rem < sizeof(blob_attr)) return false;
    if (!blobmsg_check_attr_len(pos, true, rem)) return false;
    if (blobmsg_type(pos) != BLOBMSG_TYPE_TABLE) return false;
    if (blobmsg_check_array_len(pos, BLOBMSG_TYPE_INT32, rem) < 0) return false;
    size_t pad = blob_pad_len(pos);
    // The last table may end without its padding. With 30 bytes left and a 30-byte table, pad is
    // 32, and subtracting it would wrap rem.
    if (pad >= rem) break;
    rem -= pad;
    pos = blob_next(pos);
  }
  return true;
}

bool FrameReader::buffered() const {
  size_t avail = end_ - start_;
  if (avail < kHeadBytes) return false;
  size_t raw = root_raw_len(in_.data() + start_);
  return avail >= sizeof(ubus_msghdr) + raw || skip_ > 0;
}

FrameReader::Cut FrameReader::cut(Frame &out) {
  size_t avail = end_ - start_;
  // While skip_ is non-zero the bytes at start_ belong to a dropped message, so they must be
  // consumed before anything is read as a header.
  if (skip_) {
    size_t n = avail < skip_ ? avail : skip_;
    start_ += n;
    skip_ -= n;
    return skip_ ? Cut::kNeedMore : Cut::kSkipped;
  }
  if (avail < kHeadBytes) return Cut::kNeedMore;
  const uint8_t *p = in_.data() + start_;
  ubus_msghdr hdr;
  memcpy(&hdr, p, sizeof(hdr));
  if (hdr.version != UBUS_MSG_VERSION) return Cut::kMalformed;
  size_t raw = root_raw_len(p);
  if (raw < sizeof(blob_attr)) return Cut::kMalformed;
  // Rounds up to a multiple of 4: a raw length of 13 gives 16, and the resize below adds three
  // zero bytes.
  size_t padded = (raw + 3) & ~size_t(3);
  if (padded > UBUS_MAX_MSGLEN) {
    if (!skip_oversize_) return Cut::kMalformed;
    skip_ = sizeof(hdr) + raw;
    return cut(out);
  }
  if (avail < sizeof(hdr) + raw) return Cut::kNeedMore;
  out.type = hdr.type;
  out.seq = be16toh(hdr.seq);
  out.peer = be32toh(hdr.peer);
  out.data.assign(p + sizeof(hdr), p + sizeof(hdr) + raw);
  out.data.resize(padded, 0);
  // Advances by raw, not padded, since encode_into puts no padding between messages.
  start_ += sizeof(hdr) + raw;
  return Cut::kFrame;
}

void FrameReader::make_room() {
  if (start_ == end_) {
    start_ = end_ = 0;
    // A large message is gone: give its memory back rather than keep it for
    // the life of the connection.
    if (in_.capacity() > 2 * kReadChunk) std::vector<uint8_t>().swap(in_);
  } else if (start_ > 0 && in_.size() - end_ < kMinRoom) {
    memmove(in_.data(), in_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (in_.size() - end_ >= kMinRoom) return;
  size_t want = end_ + kReadChunk;
  if (want > in_.capacity()) {
    // Grow by half, but not past the message being received plus one read:
    // memory follows the bytes that arrived, not what a header announces.
    size_t grown = std::max(want, in_.capacity() + in_.capacity() / 2);
    // With start_ 0, end_ 262144, capacity 294912 and a 300000-byte root, growing by half would
    // give 442368; this caps it at 365544.
    if (end_ - start_ >= kHeadBytes)
      grown = std::min(grown, std::max(want, start_ + sizeof(ubus_msghdr) + root_raw_len(in_.data() + start_) + kReadChunk));
    in_.reserve(grown);
  }
  in_.resize(want);
}

ReadResult FrameReader::next(int fd, Frame &out) {
  bool did_read = false;
  bool wait = wait_;  // for this call's read only
  // Cleared up front, so a frame that is already buffered uses up the request to wait.
  wait_ = false;
  for (;;) {
    Cut c = cut(out);
    if (c == Cut::kFrame) return ReadResult::kFrame;
    if (c == Cut::kMalformed) return ReadResult::kMalformed;
    if (c == Cut::kSkipped) continue;
    // A short read leaves drained_ set across calls that return frames; the first call that finds
    // none clears it and returns without a recv.
    if (did_read || drained_) {
      drained_ = false;
      return ReadResult::kAgain;
    }
    make_room();
    // make_room leaves at least kMinRoom bytes here; a zero-length recv would return 0 and pass
    // for end of stream.
    size_t room = in_.size() - end_;
    ssize_t n = recv(fd, in_.data() + end_, room, wait ? 0 : MSG_DONTWAIT);
    if (n > 0) {
      end_ += size_t(n);
      received_ += uint64_t(n);
      did_read = true;
      drained_ = size_t(n) < room;
      continue;
    }
    if (n == 0) return ReadResult::kEof;
    if (errno == EINTR && wait) return ReadResult::kAgain;  // the waiter looks at its clock again
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadResult::kAgain;
    return ReadResult::kError;
  }
}

// root must not point into out, because the resize may move its storage.
void encode_into(std::vector<uint8_t> &out, uint8_t type, uint16_t seq, uint32_t peer, const blob_attr *root) {
  size_t raw = blob_raw_len(root);
  size_t at = out.size();
  out.resize(at + sizeof(ubus_msghdr) + raw);
  ubus_msghdr hdr;
  hdr.version = UBUS_MSG_VERSION;
  hdr.type = type;
  hdr.seq = htobe16(seq);
  hdr.peer = htobe32(peer);
  memcpy(out.data() + at, &hdr, sizeof(hdr));
  memcpy(out.data() + at + sizeof(hdr), root, raw);
}

std::vector<uint8_t> encode(uint8_t type, uint16_t seq, uint32_t peer, const blob_attr *root) {
  std::vector<uint8_t> out;
  encode_into(out, type, seq, peer, root);
  return out;
}

// Waits without a time limit when the socket is full. After false, part of data may already have
// been sent.
bool write_all(int fd, const uint8_t *data, size_t len) {
  while (len > 0) {
    ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      len -= size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p = {fd, POLLOUT, 0};
      if (poll(&p, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace ubus_wire
