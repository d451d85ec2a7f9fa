// blobmsg: named, typed blob attributes (JSON-like messages). Every element is
// an extended blob attribute whose id is its type, followed by a name header
// (16-bit big-endian name length, the name, a NUL, zero padding to 4 bytes)
// and the value.
//
// Same names and shapes as libubox's blobmsg.h.
#ifndef VELMO_LIBUBOX_BLOBMSG_H
#define VELMO_LIBUBOX_BLOBMSG_H

#include <stdarg.h>

#include "blob.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BLOBMSG_ALIGN 2
#define BLOBMSG_PADDING(len) (((len) + (1 << BLOBMSG_ALIGN) - 1) & ~((1 << BLOBMSG_ALIGN) - 1))

enum blobmsg_type {
  BLOBMSG_TYPE_UNSPEC,
  BLOBMSG_TYPE_ARRAY,
  BLOBMSG_TYPE_TABLE,
  BLOBMSG_TYPE_STRING,
  BLOBMSG_TYPE_INT64,
  BLOBMSG_TYPE_INT32,
  BLOBMSG_TYPE_INT16,
  BLOBMSG_TYPE_INT8,
  BLOBMSG_TYPE_DOUBLE,
  __BLOBMSG_TYPE_LAST,
  BLOBMSG_TYPE_LAST = __BLOBMSG_TYPE_LAST - 1,
  BLOBMSG_TYPE_BOOL = BLOBMSG_TYPE_INT8,
  BLOBMSG_CAST_INT64 = __BLOBMSG_TYPE_LAST,  // policies only: any integer type
};

struct blobmsg_hdr {
  uint16_t namelen;  // big-endian, without the NUL
  uint8_t name[];
} __attribute__((packed));

struct blobmsg_policy {
  const char *name;
  enum blobmsg_type type;
};

static inline int blobmsg_hdrlen(unsigned int namelen) {
  return BLOBMSG_PADDING((int)sizeof(struct blobmsg_hdr) + (int)namelen + 1);
}

static inline uint16_t blobmsg_namelen(const struct blobmsg_hdr *hdr) {
  uint16_t v;
  memcpy(&v, &hdr->namelen, sizeof(v));
  return be16toh(v);
}

static inline const char *blobmsg_name(const struct blob_attr *attr) {
  if (!blob_is_extended(attr)) return "";
  return (const char *)((const struct blobmsg_hdr *)blob_data(attr))->name;
}

static inline int blobmsg_type(const struct blob_attr *attr) { return (int)blob_id(attr); }

static inline void *blobmsg_data(const struct blob_attr *attr) {
  char *data = (char *)blob_data(attr);
  if (blob_is_extended(attr)) data += blobmsg_hdrlen(blobmsg_namelen((const struct blobmsg_hdr *)data));
  return data;
}

static inline size_t blobmsg_data_len(const struct blob_attr *attr) {
  if (!blob_is_extended(attr)) return blob_len(attr);
  return blob_len(attr) - (size_t)((char *)blobmsg_data(attr) - (char *)blob_data(attr));
}

static inline size_t blobmsg_len(const struct blob_attr *attr) { return blobmsg_data_len(attr); }

// Validity of one element: its length fits in len bytes, the name header is
// sound (a non-empty name when name is true), the type is known and a scalar
// value has the size of its type. Containers are not looked into.
bool blobmsg_check_attr(const struct blob_attr *attr, bool name);
bool blobmsg_check_attr_len(const struct blob_attr *attr, bool name, size_t len);

// Validates a container and each of its children (names required in a
// table); with type other than UNSPEC every child must have that type.
// The number of children, or -1.
int blobmsg_check_array(const struct blob_attr *attr, int type);
int blobmsg_check_array_len(const struct blob_attr *attr, int type, size_t len);

// Fills tb[i] with the first child of the len bytes at data whose name and
// type match policy[i]. Wrong types and unknown names are skipped; an invalid
// child stops the walk with -1 (slots filled so far stay). -EINVAL for no
// data, else 0.
int blobmsg_parse(const struct blobmsg_policy *policy, int policy_len, struct blob_attr **tb, void *data,
                  unsigned int len);
// The same by position: tb[i] is the i-th child that has policy[i]'s type.
int blobmsg_parse_array(const struct blobmsg_policy *policy, int policy_len, struct blob_attr **tb, void *data,
                        unsigned int len);

// Appends one element (a NULL name is empty) with len bytes of value; type and
// length are not checked against each other. 0, or -1.
int blobmsg_add_field(struct blob_buf *buf, int type, const char *name, const void *data, unsigned int len);

// Appends an element with room for payload_len value bytes; *data points at
// the value. NULL when the buffer cannot grow.
struct blob_attr *blobmsg_new(struct blob_buf *buf, int type, const char *name, int payload_len, void **data);

void *blobmsg_open_nested(struct blob_buf *buf, const char *name, bool array);

static inline int blobmsg_buf_init(struct blob_buf *buf) { return blob_buf_init(buf, BLOBMSG_TYPE_TABLE); }

static inline void *blobmsg_open_array(struct blob_buf *buf, const char *name) {
  return blobmsg_open_nested(buf, name, true);
}
static inline void *blobmsg_open_table(struct blob_buf *buf, const char *name) {
  return blobmsg_open_nested(buf, name, false);
}
static inline void blobmsg_close_array(struct blob_buf *buf, void *cookie) { blob_nest_end(buf, cookie); }
static inline void blobmsg_close_table(struct blob_buf *buf, void *cookie) { blob_nest_end(buf, cookie); }

static inline int blobmsg_add_u8(struct blob_buf *buf, const char *name, uint8_t val) {
  return blobmsg_add_field(buf, BLOBMSG_TYPE_INT8, name, &val, 1);
}
static inline int blobmsg_add_u16(struct blob_buf *buf, const char *name, uint16_t val) {
  val = htobe16(val);
  return blobmsg_add_field(buf, BLOBMSG_TYPE_INT16, name, &val, 2);
}
static inline int blobmsg_add_u32(struct blob_buf *buf, const char *name, uint32_t val) {
  val = htobe32(val);
  return blobmsg_add_field(buf, BLOBMSG_TYPE_INT32, name, &val, 4);
}
static inline int blobmsg_add_u64(struct blob_buf *buf, const char *name, uint64_t val) {
  val = htobe64(val);
  return blobmsg_add_field(buf, BLOBMSG_TYPE_INT64, name, &val, 8);
}
static inline int blobmsg_add_double(struct blob_buf *buf, const char *name, double val) {
  uint64_t bits;
  memcpy(&bits, &val, sizeof(bits));
  bits = htobe64(bits);
  return blobmsg_add_field(buf, BLOBMSG_TYPE_DOUBLE, name, &bits, 8);
}
static inline int blobmsg_add_string(struct blob_buf *buf, const char *name, const char *string) {
  return blobmsg_add_field(buf, BLOBMSG_TYPE_STRING, name, string, (unsigned int)strlen(string) + 1);
}
static inline int blobmsg_add_blob(struct blob_buf *buf, struct blob_attr *attr) {
  return blobmsg_add_field(buf, blobmsg_type(attr), blobmsg_name(attr), blobmsg_data(attr),
                           (unsigned int)blobmsg_data_len(attr));
}

static inline uint8_t blobmsg_get_u8(const struct blob_attr *attr) { return *(const uint8_t *)blobmsg_data(attr); }
static inline bool blobmsg_get_bool(const struct blob_attr *attr) { return blobmsg_get_u8(attr) != 0; }
static inline uint16_t blobmsg_get_u16(const struct blob_attr *attr) {
  uint16_t v;
  memcpy(&v, blobmsg_data(attr), sizeof(v));
  return be16toh(v);
}
static inline uint32_t blobmsg_get_u32(const struct blob_attr *attr) {
  uint32_t v;
  memcpy(&v, blobmsg_data(attr), sizeof(v));
  return be32toh(v);
}
static inline uint64_t blobmsg_get_u64(const struct blob_attr *attr) {
  uint64_t v;
  memcpy(&v, blobmsg_data(attr), sizeof(v));
  return be64toh(v);
}
static inline double blobmsg_get_double(const struct blob_attr *attr) {
  uint64_t bits = blobmsg_get_u64(attr);
  double v;
  memcpy(&v, &bits, sizeof(v));
  return v;
}
static inline char *blobmsg_get_string(const struct blob_attr *attr) {
  return attr ? (char *)blobmsg_data(attr) : NULL;
}

// Any integer element widened to 64 bits; 0 for other types.
static inline uint64_t blobmsg_cast_u64(const struct blob_attr *attr) {
  switch (blobmsg_type(attr)) {
    case BLOBMSG_TYPE_INT64: return blobmsg_get_u64(attr);
    case BLOBMSG_TYPE_INT32: return blobmsg_get_u32(attr);
    case BLOBMSG_TYPE_INT16: return blobmsg_get_u16(attr);
    case BLOBMSG_TYPE_INT8: return blobmsg_get_u8(attr);
    default: return 0;
  }
}
static inline int64_t blobmsg_cast_s64(const struct blob_attr *attr) {
  switch (blobmsg_type(attr)) {
    case BLOBMSG_TYPE_INT64: return (int64_t)blobmsg_get_u64(attr);
    case BLOBMSG_TYPE_INT32: return (int32_t)blobmsg_get_u32(attr);
    case BLOBMSG_TYPE_INT16: return (int16_t)blobmsg_get_u16(attr);
    case BLOBMSG_TYPE_INT8: return (int8_t)blobmsg_get_u8(attr);
    default: return 0;
  }
}

#define blobmsg_for_each_attr(pos, attr, rem)                                                                \
  for (rem = (attr) ? blobmsg_data_len(attr) : 0, pos = (struct blob_attr *)((attr) ? blobmsg_data(attr) : NULL); \
       blob__attr_fits(pos, rem); blob__attr_step(pos, rem))

#ifdef __cplusplus
}
#endif

#endif
