/*
 * Builds and reads trees of length-prefixed binary attributes in one growable buffer. After
 * initialisation, head marks the container that new attributes join, and an append lengthens that
 * container alone. Opening a nest moves head down to the child; closing it moves head back and
 * adds the child's payload to the parent, so nests must be closed innermost first. Growth may move
 * the memory, so an attribute pointer may dangle after a later append.
 */
#include <libubox/blob.h>

#include <errno.h>
#include <stdlib.h>

namespace {

void put_word(blob_attr *attr, uint32_t word) {
  word = htobe32(word);
  memcpy(&attr->id_len, &word, sizeof(word));
}

// Id and length share one word: id 7 with length 12 becomes 07 00 00 0c. Bits outside either field
// are cut off, so the extended flag starts out clear.
void init_attr(blob_attr *attr, int id, unsigned int len) {
  put_word(attr, ((uint32_t(id) << BLOB_ATTR_ID_SHIFT) & BLOB_ATTR_ID_MASK) | (len & BLOB_ATTR_LEN_MASK));
}

// The default grow function: whole 256-byte steps, new bytes zeroed, never
// past what a blob length can describe.
bool default_grow(blob_buf *buf, int minlen) {
  if (minlen <= 0) return true;
  // A step is added even for exact multiples: minlen 1 gives 256 bytes, minlen 256 gives 512.
  long delta = (long(minlen) / 256 + 1) * 256;
  long total = long(buf->buflen) + delta;
  if (total > BLOB_ATTR_LEN_MASK) return false;
  void *mem = realloc(buf->buf, size_t(total));
  if (!mem) return false;
  memset(static_cast<char *>(mem) + buf->buflen, 0, size_t(delta));
  buf->buf = mem;
  buf->buflen = int(total);
  return true;
}

// Appends an attribute at pos (which lies inside or right at the end of the
// buffer), growing the buffer as needed.
blob_attr *add_at(blob_buf *buf, char *pos, int id, int payload) {
  if (payload < 0) return nullptr;
  // Kept as an offset because growing may move the buffer and leave pos dangling.
  long offset = buf->buf ? pos - static_cast<char *>(buf->buf) : 0;
  // Padding is not counted here. With default_grow the buffer size is a multiple of 256 and
  // attributes start at multiples of 4, so the zeros up to the next multiple of 4 still fit.
  long required = offset + long(sizeof(blob_attr)) + payload - buf->buflen;
  if (required > 0) {
    if (!blob_buf_grow(buf, int(required))) return nullptr;
  }
  auto *attr = reinterpret_cast<blob_attr *>(static_cast<char *>(buf->buf) + offset);
  init_attr(attr, id, unsigned(payload) + sizeof(blob_attr));
  blob_fill_pad(attr);
  return attr;
}

long head_offset(const blob_buf *buf) {
  return reinterpret_cast<char *>(buf->head) - static_cast<char *>(buf->buf);
}

}  // namespace

extern "C" {

void blob_fill_pad(blob_attr *attr) {
  size_t raw = blob_raw_len(attr);
  size_t pad = blob_pad_len(attr);
  if (pad > raw) memset(reinterpret_cast<char *>(attr) + raw, 0, pad - raw);
}

void blob_set_raw_len(blob_attr *attr, unsigned int len) {
  uint32_t word = blob__word(attr) & ~uint32_t(BLOB_ATTR_LEN_MASK);
  put_word(attr, word | (len & BLOB_ATTR_LEN_MASK));
}

// Compares header, payload and padding bytes, which works because blob_fill_pad zeroes the
// padding. Two null pointers count as equal.
bool blob_attr_equal(const blob_attr *a1, const blob_attr *a2) {
  if (!a1 && !a2) return true;
  if (!a1 || !a2) return false;
  if (blob_pad_len(a1) != blob_pad_len(a2)) return false;
  return memcmp(a1, a2, blob_pad_len(a1)) == 0;
}

bool blob_buf_grow(blob_buf *buf, int required) {
  long offset = buf->head ? head_offset(buf) : 0;
  if (!buf->grow || !buf->grow(buf, required)) return false;
  buf->head = reinterpret_cast<blob_attr *>(static_cast<char *>(buf->buf) + offset);
  return true;
}

int blob_buf_init(blob_buf *buf, int id) {
  if (!buf->grow) buf->grow = default_grow;
  buf->head = static_cast<blob_attr *>(buf->buf);
  blob_attr *root = add_at(buf, static_cast<char *>(buf->buf), id, 0);
  if (!root) return -ENOMEM;
  buf->head = root;
  return 0;
}

void blob_buf_free(blob_buf *buf) {
  free(buf->buf);
  buf->buf = nullptr;
  buf->head = nullptr;
  // Must be cleared along with buf, or the next add_at would see room in a block that is gone.
  // grow is kept, so the buffer can be initialised again.
  buf->buflen = 0;
}

blob_attr *blob_new(blob_buf *buf, int id, int payload) {
  if (!buf->head) return nullptr;
  char *end = reinterpret_cast<char *>(buf->head) + blob_pad_len(buf->head);
  blob_attr *attr = add_at(buf, end, id, payload);
  if (!attr) return nullptr;
  // Reads head again since add_at may have moved it. An empty root of 4 bytes taking a 1-byte
  // payload (raw 5, padded 8) becomes 12 long.
  blob_set_raw_len(buf->head, unsigned(blob_pad_len(buf->head) + blob_pad_len(attr)));
  return attr;
}

blob_attr *blob_put(blob_buf *buf, int id, const void *ptr, unsigned int len) {
  if (len > BLOB_ATTR_LEN_MASK) return nullptr;
  blob_attr *attr = blob_new(buf, id, int(len));
  if (!attr) return nullptr;
  if (len) memcpy(blob_data(attr), ptr, len);
  return attr;
}

void *blob_nest_start(blob_buf *buf, int id) {
  if (!buf->head) return nullptr;
  long parent = head_offset(buf);
  blob_attr *nested = blob_new(buf, id, 0);
  if (!nested) return nullptr;
  buf->head = nested;
  // The cookie is an offset, so it survives growth; the added constant keeps the root's offset 0
  // from looking like the null that means failure.
  return reinterpret_cast<void *>(uintptr_t(parent) + BLOB_COOKIE);
}

void blob_nest_end(blob_buf *buf, void *cookie) {
  if (!cookie || !buf->head) return;
  blob_attr *nested = buf->head;
  auto *parent = reinterpret_cast<blob_attr *>(static_cast<char *>(buf->buf) +
                                               (reinterpret_cast<uintptr_t>(cookie) - BLOB_COOKIE));
  // blob_new already counted the nested header, so just the payload is added: a root at 8 with a
  // nested attribute of 12 becomes 8 + 8 = 16.
  blob_set_raw_len(parent, unsigned(blob_pad_len(parent) + blob_len(nested)));
  buf->head = parent;
}

bool blob_check_type(const void *ptr, unsigned int len, int type) {
  const char *data = static_cast<const char *>(ptr);
  switch (type) {
    case BLOB_ATTR_INT8: return len == 1;
    case BLOB_ATTR_INT16: return len == 2;
    case BLOB_ATTR_INT32: return len == 4;
    case BLOB_ATTR_INT64: return len == 8;
    case BLOB_ATTR_DOUBLE: return len >= 8;
    case BLOB_ATTR_STRING: return len >= 1 && data[len - 1] == '\0';
    default: return true;
  }
}

int blob_parse(blob_attr *attr, blob_attr **data, const blob_attr_info *info, int max) {
  memset(data, 0, sizeof(blob_attr *) * size_t(max));
  int found = 0;
  blob_attr *pos;
  size_t rem;
  blob_for_each_attr(pos, attr, rem) {
    int id = int(blob_id(pos));
    if (id >= max) continue;
    unsigned len = unsigned(blob_len(pos));
    if (info) {
      const blob_attr_info &rule = info[id];
      if (rule.type < BLOB_ATTR_LAST && !blob_check_type(blob_data(pos), len, int(rule.type))) continue;
      if (rule.minlen && len < rule.minlen) continue;
      if (rule.maxlen && len > rule.maxlen) continue;
      if (rule.validate && !rule.validate(&rule, pos)) continue;
    }
    // With a repeated id the last accepted attribute wins, and found counts the slot once. Slots
    // point into attr's memory.
    if (!data[id]) found++;
    data[id] = pos;
  }
  return found;
}

blob_attr *blob_memdup(blob_attr *attr) {
  size_t len = blob_pad_len(attr);
  void *copy = malloc(len);
  if (!copy) return nullptr;
  memcpy(copy, attr, len);
  return static_cast<blob_attr *>(copy);
}

}  // extern "C"
