/*
 * Converts between JSON and blob messages. Towards the message, a parsed object is walked
 * recursively and each value is appended under its key, with containers opened and closed around
 * their members; a failure stops the walk but leaves what was already added. Towards text,
 * JsonWriter recurses over the attributes and collects the output in one string, which is returned
 * as a malloc'd copy. Members are checked just before they are printed, and unsound ones are
 * dropped without failing the whole.
 */
#include <libubox/blobmsg_json.h>

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace {

bool add_array(blob_buf *b, json_object *array) {
  size_t n = json_object_array_length(array);
  for (size_t i = 0; i < n; i++) {
    if (!blobmsg_add_json_element(b, nullptr, json_object_array_get_idx(array, i))) return false;
  }
  return true;
}

class JsonWriter {
 public:
  // A negative indent turns off line breaks, tabs and the space after the colon.
  JsonWriter(blobmsg_json_format_t cb, void *priv, int indent) : cb_(cb), priv_(priv), pretty_(indent >= 0) {}

  std::string take() { return std::move(out_); }

  void element(blob_attr *attr, bool with_name, int depth) {
    if (with_name && blob_is_extended(attr) && blobmsg_name(attr)[0]) {
      string(blobmsg_name(attr));
      out_ += pretty_ ? ": " : ":";
    }
    value(attr, depth);
  }

  // The children of the len bytes at data as an object or an array.
  void container(void *data, size_t len, bool array, int depth) {
    out_ += array ? '[' : '{';
    newline(depth + 1);
    bool first = true;
    blob_attr *pos;
    size_t rem = len;
    __blob_for_each_attr(pos, data, rem) {
      // Members come off the bus as they were sent: an unsound one is left out.
      if (!blobmsg_check_attr_len(pos, false, rem)) continue;
      // The comma goes before each member but the first one written, so a skipped member leaves no
      // stray comma.
      if (!first) {
        out_ += ',';
        newline(depth + 1);
      }
      first = false;
      element(pos, !array, depth + 1);
    }
    newline(depth);
    out_ += array ? ']' : '}';
  }

 private:
  void newline(int depth) {
    if (!pretty_) return;
    out_ += '\n';
    // Caps the tabs, so that deep nesting does not keep widening the lines.
    if (depth > 16) depth = 16;
    out_.append(size_t(depth), '\t');
  }

  void string(const char *s) {
    out_ += '"';
    // Read as unsigned so that UTF-8 bytes from 0x80 up are not taken for control characters below
    // 0x20, and pass through unchanged.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++) {
      switch (*p) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\n': out_ += "\\n"; break;
        case '\t': out_ += "\\t"; break;
        case '\r': out_ += "\\r"; break;
        default:
          if (*p < 0x20) {
            char esc[8];
            snprintf(esc, sizeof(esc), "\\u%04x", *p);
            out_ += esc;
          } else {
            out_ += char(*p);
          }
      }
    }
    out_ += '"';
  }

  void value(blob_attr *attr, int depth) {
    // The callback sees each value first, containers included. Text it returns replaces the whole
    // value, subtree and all; null falls back to the built-in form. The text is copied and not
    // freed.
    if (cb_) {
      const char *text = cb_(priv_, attr);
      if (text) {
        out_ += text;
        return;
      }
    }
    char num[320];  // "%lf" of the largest double: 309 digits, the sign, the point and six decimals
    switch (blobmsg_type(attr)) {
      case BLOBMSG_TYPE_UNSPEC: out_ += "null"; break;
      case BLOBMSG_TYPE_INT8: out_ += blobmsg_get_u8(attr) ? "true" : "false"; break;
      case BLOBMSG_TYPE_INT16:
      case BLOBMSG_TYPE_INT32:
      case BLOBMSG_TYPE_INT64:
        // The cast widens with the sign, so a 16-bit 0xffff prints as -1.
        snprintf(num, sizeof(num), "%" PRId64, blobmsg_cast_s64(attr));
        out_ += num;
        break;
      case BLOBMSG_TYPE_DOUBLE:
        snprintf(num, sizeof(num), "%lf", blobmsg_get_double(attr));
        out_ += num;
        break;
      case BLOBMSG_TYPE_STRING: string(blobmsg_get_string(attr)); break;
      case BLOBMSG_TYPE_ARRAY:
        container(blobmsg_data(attr), blobmsg_data_len(attr), true, depth);
        break;
      case BLOBMSG_TYPE_TABLE:
        container(blobmsg_data(attr), blobmsg_data_len(attr), false, depth);
        break;
      default: out_ += "null"; break;
    }
  }

  blobmsg_json_format_t cb_;
  void *priv_;
  bool pretty_;
  std::string out_;
};

}  // namespace

extern "C" {

bool blobmsg_add_json_element(blob_buf *b, const char *name, json_object *obj) {
  switch (json_object_get_type(obj)) {
    case json_type_object: {
      void *cookie = blobmsg_open_table(b, name);
      if (!cookie) return false;
      // The result is held until the table is closed, since returning early would leave head
      // inside the nest and put later values there.
      bool ok = blobmsg_add_object(b, obj);
      blobmsg_close_table(b, cookie);
      return ok;
    }
    case json_type_array: {
      void *cookie = blobmsg_open_array(b, name);
      if (!cookie) return false;
      bool ok = add_array(b, obj);
      blobmsg_close_array(b, cookie);
      return ok;
    }
    case json_type_string: return blobmsg_add_string(b, name, json_object_get_string(obj)) == 0;
    case json_type_boolean: return blobmsg_add_u8(b, name, json_object_get_boolean(obj) ? 1 : 0) == 0;
    case json_type_int: {
      int64_t v = json_object_get_int64(obj);
      // Takes the narrower width when it fits: 2147483647 stays INT32, 2147483648 becomes INT64.
      if (v >= INT32_MIN && v <= INT32_MAX) return blobmsg_add_u32(b, name, uint32_t(int32_t(v))) == 0;
      return blobmsg_add_u64(b, name, uint64_t(v)) == 0;
    }
    case json_type_double: return blobmsg_add_double(b, name, json_object_get_double(obj)) == 0;
    case json_type_null: return blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, name, nullptr, 0) == 0;
  }
  return false;
}

bool blobmsg_add_object(blob_buf *b, json_object *obj) {
  if (json_object_get_type(obj) != json_type_object) return false;
  json_object_object_foreach(obj, key, val) {
    if (!blobmsg_add_json_element(b, key, val)) return false;
  }
  return true;
}

bool blobmsg_add_json_from_string(blob_buf *b, const char *str) {
  if (!str) return false;
  json_object *obj = json_tokener_parse(str);
  if (!obj) return false;
  bool ok = json_object_get_type(obj) == json_type_object && blobmsg_add_object(b, obj);
  // Releases the reference json_tokener_parse returned, on success and failure alike.
  json_object_put(obj);
  return ok;
}

// With list, attr's payload is printed as the children of one container; without it, attr itself
// is printed as name and value. The caller frees the result, and null means a missing or unsound
// attribute or a failed strdup.
char *blobmsg_format_json_with_cb(blob_attr *attr, bool list, blobmsg_json_format_t cb, void *priv, int indent) {
  if (!attr) return nullptr;
  if (blob_raw_len(attr) < sizeof(blob_attr)) return nullptr;
  // Its name header (when it has one) and value must be sound to be read.
  if ((!list || blob_is_extended(attr)) && !blobmsg_check_attr(attr, false)) return nullptr;
  JsonWriter writer(cb, priv, indent);
  int depth = indent >= 0 ? indent : 0;
  if (list) {
    // An attribute without the extended flag is written as an object, whatever its id.
    bool array = blob_is_extended(attr) && blobmsg_type(attr) == BLOBMSG_TYPE_ARRAY;
    writer.container(blobmsg_data(attr), blobmsg_data_len(attr), array, depth);
  } else {
    writer.element(attr, true, depth);
  }
  std::string text = writer.take();
  return strdup(text.c_str());
}

}  // extern "C"
