// Bytes as the payload of a message (a handler's blobmsg members, or the
// attributes of a bus message's root): parsed, read and printed as the bus's
// users do.
#include <cstdlib>
#include <vector>

#include "fuzz_blob_walk.h"
#include "ubus_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) return 0;
  // The container a message arrives in: a header word that covers exactly
  // the bytes given, then the bytes, zero-padded.
  std::vector<uint8_t> buf((sizeof(blob_attr) + size + 3) & ~size_t(3), 0);
  uint32_t word = htobe32(uint32_t(sizeof(blob_attr) + size));
  memcpy(buf.data(), &word, sizeof word);
  if (size) memcpy(buf.data() + sizeof(blob_attr), data, size);
  auto *msg = reinterpret_cast<blob_attr *>(buf.data());

  fuzzblob::walkMessage(msg);
  fuzzblob::walkSignature(msg);

  blob_attr *tb[UBUS_ATTR_MAX];
  ubus_wire::parse_attrs(msg, tb);
  for (int id = 0; id < UBUS_ATTR_MAX; id++) {
    if (!tb[id]) continue;
    if (blob_pad_len(tb[id]) > buf.size()) abort();
    blob_attr *copy = blob_memdup(tb[id]);
    if (!copy || !blob_attr_equal(copy, tb[id])) abort();
    free(copy);
  }
  if (tb[UBUS_ATTR_DATA]) fuzzblob::walkMessage(tb[UBUS_ATTR_DATA]);

  // Members copied one by one into a new message (blobmsg_add_blob, as a
  // forwarder does) must come out valid again.
  blob_buf out = {};
  blob_buf_init(&out, 0);
  blob_attr *pos;
  size_t rem = size;
  __blob_for_each_attr(pos, buf.data() + sizeof(blob_attr), rem) {
    if (!blobmsg_check_attr_len(pos, false, rem)) break;
    if (blobmsg_add_blob(&out, pos) != 0) abort();
  }
  blob_attr *added;
  size_t arem;
  blob_for_each_attr(added, out.head, arem) {
    if (!blobmsg_check_attr(added, false)) abort();
  }
  fuzzblob::walkMessage(out.head);
  blob_buf_free(&out);
  return 0;
}
