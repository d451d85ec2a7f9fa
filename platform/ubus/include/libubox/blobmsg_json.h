// Conversion between blobmsg and JSON text (json-c). Same names and shapes as
// libubox's blobmsg_json.h.
#ifndef VELMO_LIBUBOX_BLOBMSG_JSON_H
#define VELMO_LIBUBOX_BLOBMSG_JSON_H

#include <json-c/json.h>
#include <stdbool.h>

#include "blobmsg.h"

#ifdef __cplusplus
extern "C" {
#endif

// Appends the members of a JSON object (object -> table, array -> array,
// string, true/false -> int8, integers -> int32 or int64, other numbers ->
// double, null -> unspec). False when obj is no object or the buffer is full.
bool blobmsg_add_object(struct blob_buf *b, json_object *obj);
bool blobmsg_add_json_element(struct blob_buf *b, const char *name, json_object *obj);
// The same from text; the top level must be an object.
bool blobmsg_add_json_from_string(struct blob_buf *b, const char *str);

// Returns a quoted-or-literal JSON text to print instead of attr's value, or
// NULL to print the value as usual.
typedef const char *(*blobmsg_json_format_t)(void *priv, struct blob_attr *attr);

// JSON text of attr, malloc'ed (the caller frees it), or NULL. list true: the
// children of attr as one container (an array only for an extended array
// element); false: attr itself, prefixed by its name when it has one. indent
// below 0 prints compactly; from 0 on, pretty with tabs starting at that depth.
char *blobmsg_format_json_with_cb(struct blob_attr *attr, bool list, blobmsg_json_format_t cb, void *priv,
                                  int indent);

static inline char *blobmsg_format_json(struct blob_attr *attr, bool list) {
  return blobmsg_format_json_with_cb(attr, list, NULL, NULL, -1);
}
static inline char *blobmsg_format_json_indent(struct blob_attr *attr, bool list, int indent) {
  return blobmsg_format_json_with_cb(attr, list, NULL, NULL, indent);
}

#ifdef __cplusplus
}
#endif

#endif
