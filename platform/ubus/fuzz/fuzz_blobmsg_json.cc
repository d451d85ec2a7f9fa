// JSON text to blobmsg and back, as `ubus call` turns its argument into a
// message and prints replies. What our printer writes must read back as the
// same message, and print the same again.
#include <libubox/blobmsg_json.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_blob_walk.h"

namespace {

// Whether the printer's text of a message is JSON that reads back: not when
// a double is not finite (printed "nan" or "inf") or a table member has an
// empty name (printed without "name":, as libubox prints it).
bool printsAsJson(blob_attr *container, bool table) {
  blob_attr *pos;
  size_t rem;
  blobmsg_for_each_attr(pos, container, rem) {
    int type = blobmsg_type(pos);
    if (table && blobmsg_name(pos)[0] == '\0') return false;
    if (type == BLOBMSG_TYPE_DOUBLE && !std::isfinite(blobmsg_get_double(pos))) return false;
    if ((type == BLOBMSG_TYPE_ARRAY || type == BLOBMSG_TYPE_TABLE) && !printsAsJson(pos, type == BLOBMSG_TYPE_TABLE))
      return false;
  }
  return true;
}

std::string print(blob_buf &b, int indent) {
  char *text = blobmsg_format_json_indent(b.head, true, indent);
  if (!text) abort();
  std::string s = text;
  free(text);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  blob_buf first = {};
  blob_buf_init(&first, 0);
  if (blobmsg_add_json_from_string(&first, text.c_str())) {
    fuzzblob::walkMessage(first.head);
    std::string compact = print(first, -1);
    std::string pretty = print(first, 0);
    if (printsAsJson(first.head, true)) {
      for (const std::string &printed : {compact, pretty}) {
        blob_buf again = {};
        blob_buf_init(&again, 0);
        if (!blobmsg_add_json_from_string(&again, printed.c_str())) {
          fprintf(stderr, "printed JSON does not read back: %s\n", printed.c_str());
          abort();
        }
        if (print(again, -1) != compact) {
          fprintf(stderr, "read back differently:\n%s\n%s\n", compact.c_str(), print(again, -1).c_str());
          abort();
        }
        blob_buf_free(&again);
      }
    }
  }
  blob_buf_free(&first);
  return 0;
}
