/*
 * Adds names, types and validation on top of plain blob attributes. A message element is an
 * attribute with the extended flag whose payload starts with a 2-byte name length, the name and a
 * NUL, padded to a multiple of 4, followed by the value. Writers reserve header and value in one
 * append, then fill them in. Readers check an element against the bytes left before touching its
 * name or value, and hand back pointers into the message rather than copies. Containers are
 * checked one level at a time, so nested children need their own check.
 */
#include <libubox/blobmsg.h>

#include <errno.h>

namespace {

// blobmsg type -> raw blob type used for the value check.
int value_check_type(int type) {
  switch (type) {
    case BLOBMSG_TYPE_STRING: return BLOB_ATTR_STRING;
    case BLOBMSG_TYPE_INT64: return BLOB_ATTR_INT64;
    case BLOBMSG_TYPE_INT32: return BLOB_ATTR_INT32;
    case BLOBMSG_TYPE_INT16: return BLOB_ATTR_INT16;
    case BLOBMSG_TYPE_INT8: return BLOB_ATTR_INT8;
    case BLOBMSG_TYPE_DOUBLE: return BLOB_ATTR_DOUBLE;
    default: return BLOB_ATTR_BINARY;
  }
}

bool type_matches(enum blobmsg_type want, int have) {
  // UNSPEC in a policy accepts a value of whatever type; CAST_INT64 accepts the integer types of
  // each width.
  if (want == BLOBMSG_TYPE_UNSPEC) return true;
  if (want == BLOBMSG_CAST_INT64)
    return have == BLOBMSG_TYPE_INT64 || have == BLOBMSG_TYPE_INT32 || have == BLOBMSG_TYPE_INT16 ||
           have == BLOBMSG_TYPE_INT8;
  return int(want) == have;
}

}  // namespace

extern "C" {

// len is the number of bytes available at attr. The tests are ordered so that each read lies
// within what earlier ones proved: header, declared length, name length, whole name header, then
// the value.
bool blobmsg_check_attr_len(const blob_attr *attr, bool name, size_t len) {
  if (len < sizeof(blob_attr)) return false;
  size_t raw = blob_raw_len(attr);
  if (raw < sizeof(blob_attr) || raw > len) return false;
  size_t payload = blob_len(attr);
  if (!blob_is_extended(attr)) {
    if (name) return false;
  } else {
    if (payload < sizeof(blobmsg_hdr)) return false;
    const auto *hdr = static_cast<const blobmsg_hdr *>(blob_data(attr));
    uint16_t namelen = blobmsg_namelen(hdr);
    if (name && !namelen) return false;
    if (payload < size_t(blobmsg_hdrlen(namelen))) return false;
    // In range because blobmsg_hdrlen counts the NUL along with the name.
    if (hdr->name[namelen] != 0) return false;
  }
  int type = blobmsg_type(attr);
  if (type > BLOBMSG_TYPE_LAST) return false;
  if (type == BLOBMSG_TYPE_ARRAY || type == BLOBMSG_TYPE_TABLE) return true;
  return blob_check_type(blobmsg_data(attr), unsigned(blobmsg_data_len(attr)), value_check_type(type));
}

bool blobmsg_check_attr(const blob_attr *attr, bool name) {
  // The attribute's own length serves as the limit, so the caller must already know that the
  // memory holds it.
  return blobmsg_check_attr_len(attr, name, blob_raw_len(attr));
}

int blobmsg_check_array_len(const blob_attr *attr, int type, size_t len) {
  if (!blobmsg_check_attr_len(attr, false, len)) return -1;
  int kind = blobmsg_type(attr);
  if (kind != BLOBMSG_TYPE_ARRAY && kind != BLOBMSG_TYPE_TABLE) return -1;
  bool named = kind == BLOBMSG_TYPE_TABLE;
  int count = 0;
  size_t rem = blobmsg_data_len(attr);
  auto *pos = static_cast<blob_attr *>(blobmsg_data(attr));
  while (rem > 0) {
    if (rem < sizeof(blob_attr)) return -1;
    if (type != BLOBMSG_TYPE_UNSPEC && blobmsg_type(pos) != type) return -1;
    if (!blobmsg_check_attr_len(pos, named, rem)) return -1;
    size_t pad = blob_pad_len(pos);
    count++;
    // The last element may lack its padding: with rem 11 and a padded size of 12 the subtraction
    // would wrap, so the walk ends here.
    if (pad >= rem) break;
    rem -= pad;
    pos = blob_next(pos);
  }
  return count;
}

int blobmsg_check_array(const blob_attr *attr, int type) {
  return blobmsg_check_array_len(attr, type, blob_raw_len(attr));
}

int blobmsg_parse(const blobmsg_policy *policy, int policy_len, blob_attr **tb, void *data, unsigned int len) {
  // Cleared before the argument check, so the slots can be read even after an error.
  if (policy_len > 0) memset(tb, 0, sizeof(*tb) * size_t(policy_len));
  if (!data || !len) return -EINVAL;
  blob_attr *pos;
  size_t rem = len;
  __blob_for_each_attr(pos, data, rem) {
    if (!blobmsg_check_attr_len(pos, false, rem)) return -1;
    if (!blob_is_extended(pos)) continue;
    const auto *hdr = static_cast<const blobmsg_hdr *>(blob_data(pos));
    size_t namelen = blobmsg_namelen(hdr);
    if (!namelen) continue;
    // There is no break: with two policy entries of the same name, one element can fill both slots
    // when its type fits both. A filled slot is skipped, so the first match wins.
    for (int i = 0; i < policy_len; i++) {
      if (tb[i] || !policy[i].name) continue;
      if (!type_matches(policy[i].type, blobmsg_type(pos))) continue;
      if (strlen(policy[i].name) != namelen || memcmp(policy[i].name, hdr->name, namelen) != 0) continue;
      tb[i] = pos;
    }
  }
  return 0;
}

int blobmsg_parse_array(const blobmsg_policy *policy, int policy_len, blob_attr **tb, void *data,
                        unsigned int len) {
  if (policy_len > 0) memset(tb, 0, sizeof(*tb) * size_t(policy_len));
  if (!data || !len) return -EINVAL;
  int i = 0;
  blob_attr *pos;
  size_t rem = len;
  __blob_for_each_attr(pos, data, rem) {
    if (i >= policy_len) break;
    if (!blobmsg_check_attr_len(pos, false, rem)) return -1;
    // A mismatch skips the element but keeps the slot: with a policy of string, int32 the values
    // 5, "a", 7 leave "a" in slot 0 and 7 in slot 1.
    if (!type_matches(policy[i].type, blobmsg_type(pos))) continue;
    tb[i++] = pos;
  }
  return 0;
}

blob_attr *blobmsg_new(blob_buf *buf, int type, const char *name, int payload_len, void **data) {
  size_t namelen = name ? strlen(name) : 0;
  if (namelen > 0xffff || payload_len < 0) return nullptr;
  int hdrlen = blobmsg_hdrlen(unsigned(namelen));
  blob_attr *attr = blob_new(buf, type, hdrlen + payload_len);
  if (!attr) return nullptr;
  // The flag is set afterwards because blob_new writes the id masked to its own bits and would
  // drop it.
  uint32_t word = htobe32(blob__word(attr) | BLOB_ATTR_EXTENDED);
  memcpy(&attr->id_len, &word, sizeof(word));
  auto *hdr = static_cast<blobmsg_hdr *>(blob_data(attr));
  uint16_t be_namelen = htobe16(uint16_t(namelen));
  memcpy(&hdr->namelen, &be_namelen, sizeof(be_namelen));
  if (namelen) memcpy(hdr->name, name, namelen);
  // The buffer may hold bytes of an earlier message: the name's NUL and the
  // header padding are written explicitly.
  memset(hdr->name + namelen, 0, size_t(hdrlen) - sizeof(blobmsg_hdr) - namelen);
  if (data) *data = reinterpret_cast<char *>(hdr) + hdrlen;
  return attr;
}

int blobmsg_add_field(blob_buf *buf, int type, const char *name, const void *data, unsigned int len) {
  if (len > BLOB_ATTR_LEN_MASK) return -1;
  void *dest = nullptr;
  blob_attr *attr = blobmsg_new(buf, type, name, int(len), &dest);
  if (!attr) return -1;
  if (len) memcpy(dest, data, len);
  return 0;
}

void *blobmsg_open_nested(blob_buf *buf, const char *name, bool array) {
  if (!buf->head) return nullptr;
  long parent = reinterpret_cast<char *>(buf->head) - static_cast<char *>(buf->buf);
  size_t namelen = name ? strlen(name) : 0;
  blob_attr *nested = blobmsg_new(buf, array ? BLOBMSG_TYPE_ARRAY : BLOBMSG_TYPE_TABLE, name, 0, nullptr);
  if (!nested) return nullptr;
  // blob_nest_end adds the nested payload (name header included) to the
  // parent, which blobmsg_new already counted: take the header back out.
  blob_set_raw_len(buf->head, unsigned(blob_pad_len(buf->head) - size_t(blobmsg_hdrlen(unsigned(namelen)))));
  // From here appends go into the nest. With name "arr" an empty root goes from 4 to 16, then back
  // to 8; closing after two 12-byte elements adds the payload of 8 + 24 and gives 40, which is 4 +
  // 36.
  buf->head = nested;
  return reinterpret_cast<void *>(uintptr_t(parent) + BLOB_COOKIE);
}

}  // extern "C"
