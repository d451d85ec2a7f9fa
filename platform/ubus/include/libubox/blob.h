// Blob attributes: one 32-bit big-endian header word (extended flag, 7-bit id,
// 24-bit length counting the header but not the padding) followed by the
// payload; every attribute occupies its length rounded up to 4 bytes. A
// blob_buf builds a tree of them in one growing buffer.
//
// Same names and shapes as libubox's blob.h, so code written against this
// header also builds against the real one.
#ifndef VELMO_LIBUBOX_BLOB_H
#define VELMO_LIBUBOX_BLOB_H

#include <endian.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BLOB_COOKIE 0x01234567

enum {
  BLOB_ATTR_UNSPEC,
  BLOB_ATTR_NESTED,
  BLOB_ATTR_BINARY,
  BLOB_ATTR_STRING,
  BLOB_ATTR_INT8,
  BLOB_ATTR_INT16,
  BLOB_ATTR_INT32,
  BLOB_ATTR_INT64,
  BLOB_ATTR_DOUBLE,
  BLOB_ATTR_LAST
};

#define BLOB_ATTR_ID_MASK 0x7f000000
#define BLOB_ATTR_ID_SHIFT 24
#define BLOB_ATTR_LEN_MASK 0x00ffffff
#define BLOB_ATTR_ALIGN 4
#define BLOB_ATTR_EXTENDED 0x80000000

struct blob_attr {
  uint32_t id_len;  // big-endian
  char data[];
} __attribute__((packed));

// Policy entry for blob_parse(): type is a BLOB_ATTR_* code (checked when
// below BLOB_ATTR_LAST); minlen/maxlen bound the payload when non-zero.
struct blob_attr_info {
  unsigned int type;
  unsigned int minlen;
  unsigned int maxlen;
  bool (*validate)(const struct blob_attr_info *, struct blob_attr *);
};

// head: the attribute appended to (the root, or the open nested one).
// grow: enlarges buf by at least minlen bytes; installed by blob_buf_init when
// null. Growing can move buf, so pointers into it go stale after any append.
struct blob_buf {
  struct blob_attr *head;
  bool (*grow)(struct blob_buf *buf, int minlen);
  int buflen;
  void *buf;
};

static inline void *blob_data(const struct blob_attr *attr) { return (void *)attr->data; }

static inline uint32_t blob__word(const struct blob_attr *attr) {
  uint32_t w;
  memcpy(&w, &attr->id_len, sizeof(w));
  return be32toh(w);
}

static inline unsigned int blob_id(const struct blob_attr *attr) {
  return (blob__word(attr) & BLOB_ATTR_ID_MASK) >> BLOB_ATTR_ID_SHIFT;
}

static inline bool blob_is_extended(const struct blob_attr *attr) {
  return (blob__word(attr) & BLOB_ATTR_EXTENDED) != 0;
}

// Header plus payload, without padding.
static inline size_t blob_raw_len(const struct blob_attr *attr) { return blob__word(attr) & BLOB_ATTR_LEN_MASK; }

// Payload length. Only meaningful once blob_raw_len() >= 4 has been checked.
static inline size_t blob_len(const struct blob_attr *attr) { return blob_raw_len(attr) - sizeof(struct blob_attr); }

static inline size_t blob_pad_len(const struct blob_attr *attr) {
  return (blob_raw_len(attr) + BLOB_ATTR_ALIGN - 1) & ~(size_t)(BLOB_ATTR_ALIGN - 1);
}

static inline uint8_t blob_get_u8(const struct blob_attr *attr) { return *(const uint8_t *)attr->data; }

static inline uint16_t blob_get_u16(const struct blob_attr *attr) {
  uint16_t v;
  memcpy(&v, attr->data, sizeof(v));
  return be16toh(v);
}

static inline uint32_t blob_get_u32(const struct blob_attr *attr) {
  uint32_t v;
  memcpy(&v, attr->data, sizeof(v));
  return be32toh(v);
}

static inline uint64_t blob_get_u64(const struct blob_attr *attr) {
  uint64_t v;
  memcpy(&v, attr->data, sizeof(v));
  return be64toh(v);
}

static inline int8_t blob_get_int8(const struct blob_attr *attr) { return (int8_t)blob_get_u8(attr); }
static inline int16_t blob_get_int16(const struct blob_attr *attr) { return (int16_t)blob_get_u16(attr); }
static inline int32_t blob_get_int32(const struct blob_attr *attr) { return (int32_t)blob_get_u32(attr); }
static inline int64_t blob_get_int64(const struct blob_attr *attr) { return (int64_t)blob_get_u64(attr); }
static inline const char *blob_get_string(const struct blob_attr *attr) { return attr->data; }

static inline struct blob_attr *blob_next(const struct blob_attr *attr) {
  return (struct blob_attr *)((char *)attr + blob_pad_len(attr));
}

void blob_fill_pad(struct blob_attr *attr);
void blob_set_raw_len(struct blob_attr *attr, unsigned int len);
bool blob_attr_equal(const struct blob_attr *a1, const struct blob_attr *a2);

// Starts the buffer afresh with an empty root attribute of this id, keeping
// any memory it has. 0, or -ENOMEM.
int blob_buf_init(struct blob_buf *buf, int id);
void blob_buf_free(struct blob_buf *buf);
bool blob_buf_grow(struct blob_buf *buf, int required);

// Appends an attribute with room for payload bytes to buf->head. NULL when the
// buffer cannot grow.
struct blob_attr *blob_new(struct blob_buf *buf, int id, int payload);
struct blob_attr *blob_put(struct blob_buf *buf, int id, const void *ptr, unsigned int len);

// Opens a nested attribute as the new head; the cookie (never NULL on success)
// goes back to blob_nest_end, which makes the parent the head again.
void *blob_nest_start(struct blob_buf *buf, int id);
void blob_nest_end(struct blob_buf *buf, void *cookie);

// Whether len payload bytes are a valid value of the BLOB_ATTR_* type.
bool blob_check_type(const void *ptr, unsigned int len, int type);

// Fills data[id] with the children of attr whose id is below max and that pass
// info[id] (info may be NULL); the last of a repeated id wins. Returns the
// number of ids filled.
int blob_parse(struct blob_attr *attr, struct blob_attr **data, const struct blob_attr_info *info, int max);

// A malloc'ed copy of attr (its padded length), or NULL.
struct blob_attr *blob_memdup(struct blob_attr *attr);

static inline struct blob_attr *blob_put_string(struct blob_buf *buf, int id, const char *str) {
  return blob_put(buf, id, str, (unsigned int)strlen(str) + 1);
}

static inline struct blob_attr *blob_put_u8(struct blob_buf *buf, int id, uint8_t val) {
  return blob_put(buf, id, &val, sizeof(val));
}

static inline struct blob_attr *blob_put_u16(struct blob_buf *buf, int id, uint16_t val) {
  val = htobe16(val);
  return blob_put(buf, id, &val, sizeof(val));
}

static inline struct blob_attr *blob_put_u32(struct blob_buf *buf, int id, uint32_t val) {
  val = htobe32(val);
  return blob_put(buf, id, &val, sizeof(val));
}

static inline struct blob_attr *blob_put_u64(struct blob_buf *buf, int id, uint64_t val) {
  val = htobe64(val);
  return blob_put(buf, id, &val, sizeof(val));
}

#define blob_put_int8 blob_put_u8
#define blob_put_int16 blob_put_u16
#define blob_put_int32 blob_put_u32
#define blob_put_int64 blob_put_u64

// Test and step of the attribute walks: pos is a child while rem holds a whole
// header (checked before pos is read) and pos's padded length; stepping moves
// past it.
#define blob__attr_fits(pos, rem)                                                            \
  ((rem) >= sizeof(struct blob_attr) && blob_raw_len(pos) >= sizeof(struct blob_attr) &&   \
   blob_pad_len(pos) <= (rem))
#define blob__attr_step(pos, rem) ((rem) -= blob_pad_len(pos), (pos) = blob_next(pos))

// Walks the children of a run of rem bytes starting at attr; stops before a
// child that is shorter than a header or does not fit in what remains.
#define __blob_for_each_attr(pos, attr, rem) \
  for (pos = (struct blob_attr *)(attr); blob__attr_fits(pos, rem); blob__attr_step(pos, rem))

// Walks the children of the container attr (which may be NULL).
#define blob_for_each_attr(pos, attr, rem)                                                              \
  for (rem = (attr) ? blob_len(attr) : 0, pos = (struct blob_attr *)((attr) ? blob_data(attr) : NULL); \
       blob__attr_fits(pos, rem); blob__attr_step(pos, rem))

#ifdef __cplusplus
}
#endif

#endif
