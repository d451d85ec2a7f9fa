// Bytes from a bus socket: the frame reader cuts them into messages, in
// chunks of a size the input picks, and every message is taken apart as the
// daemon and the client library do (root attributes, the DATA members, a
// SIGNATURE's method tables, the client's JSON printing of DATA).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>

#include "fuzz_blob_walk.h"
#include "ubus_wire.h"

namespace {

void examine(ubus_wire::Frame &f) {
  // The reader promises a root whose length lies inside the padded data.
  if (f.data.size() < sizeof(blob_attr) || f.data.size() % 4 != 0) abort();
  blob_attr *root = f.root();
  if (blob_raw_len(root) < sizeof(blob_attr) || blob_pad_len(root) != f.data.size()) abort();

  blob_attr *tb[UBUS_ATTR_MAX];
  ubus_wire::parse_attrs(root, tb);
  volatile uint32_t sink = 0;
  for (int id : {UBUS_ATTR_STATUS, UBUS_ATTR_OBJID, UBUS_ATTR_OBJTYPE, UBUS_ATTR_TARGET})
    if (tb[id]) sink = sink + blob_get_u32(tb[id]);
  for (int id : {UBUS_ATTR_ACTIVE, UBUS_ATTR_NO_REPLY})
    if (tb[id]) sink = sink + blob_get_u8(tb[id]);
  for (int id : {UBUS_ATTR_OBJPATH, UBUS_ATTR_METHOD, UBUS_ATTR_USER, UBUS_ATTR_GROUP})
    if (tb[id]) sink = sink + uint32_t(strlen(blob_get_string(tb[id])));
  if (tb[UBUS_ATTR_DATA]) fuzzblob::walkMessage(tb[UBUS_ATTR_DATA]);
  if (tb[UBUS_ATTR_SIGNATURE]) fuzzblob::walkSignature(tb[UBUS_ATTR_SIGNATURE]);
  if (tb[UBUS_ATTR_SUBSCRIBERS]) {
    blob_attr *pos;
    size_t rem;
    blob_for_each_attr(pos, tb[UBUS_ATTR_SUBSCRIBERS], rem) {
      if (blob_id(pos) == 0 && blob_len(pos) == 4) sink = sink + blob_get_u32(pos);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  // First byte: bit 0 skips oversized messages (the client's way) instead of
  // giving up on the stream (the daemon's); the rest is the write size.
  bool skipOversize = data[0] & 1;
  size_t chunk = size_t(data[0] >> 1) + 1;
  ++data;
  --size;

  int p[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, p) != 0) abort();
  ubus_wire::FrameReader reader(skipOversize);
  ubus_wire::Frame frame;
  size_t off = 0;
  bool open = true;
  for (;;) {
    if (off < size) {
      size_t n = size - off < chunk ? size - off : chunk;
      if (write(p[1], data + off, n) != ssize_t(n)) abort();
      off += n;
    } else if (open) {
      close(p[1]);
      open = false;
    }
    // The socket holds what was just written (or its end): what the daemon's
    // loop learns from poll before it reads.
    reader.readable();
    ubus_wire::ReadResult r;
    while ((r = reader.next(p[0], frame)) == ubus_wire::ReadResult::kFrame) examine(frame);
    if (r != ubus_wire::ReadResult::kAgain) break;
    if (!open) abort();  // all bytes written and the write end closed: kAgain is impossible
  }
  if (open) close(p[1]);
  close(p[0]);
  return 0;
}
