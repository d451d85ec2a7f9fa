/*
 * Runs blobmsg bytes through the parsers and the JSON formatter and touches the values they
 * accept. walkMessage hands accepted members to readMember, while walkSignature reads method
 * arguments itself once the signature check has passed. Both add what they read to gSink. Input
 * that a parser rejects is skipped, but an accepted member that breaks the parser's promise ends
 * the process with abort.
 */
#include "fuzz_blob_walk.h"

#include <libubox/blobmsg_json.h>

#include <cstdlib>
#include <initializer_list>

#include "ubus_wire.h"

namespace fuzzblob {

namespace {

// Order matters as well as names: blobmsg_parse_array matches by position, so the first member is
// tested against ARRAY and the second against TABLE.
const blobmsg_policy kPolicy[] = {
    {"a", BLOBMSG_TYPE_ARRAY},   {"t", BLOBMSG_TYPE_TABLE},     {"s", BLOBMSG_TYPE_STRING},
    {"l", BLOBMSG_TYPE_INT64},   {"i", BLOBMSG_TYPE_INT32},     {"h", BLOBMSG_TYPE_INT16},
    {"b", BLOBMSG_TYPE_BOOL},    {"d", BLOBMSG_TYPE_DOUBLE},    {"u", BLOBMSG_TYPE_UNSPEC},
    {"n", BLOBMSG_CAST_INT64},   {"path", BLOBMSG_TYPE_STRING}, {"bitrate", BLOBMSG_TYPE_INT32},
    {"timestamp", BLOBMSG_TYPE_BOOL}, {"", BLOBMSG_TYPE_STRING}, {nullptr, BLOBMSG_TYPE_INT32},
};
constexpr int kPolicyLen = sizeof kPolicy / sizeof kPolicy[0];

// Volatile, so the compiler has to keep the reads whose results end up here.
volatile uint64_t gSink;

// Reads a member that a policy matched, the way handlers do.
void readMember(blob_attr *attr) {
  // A matched member passed blobmsg_check_attr_len: its value has its type's size.
  switch (blobmsg_type(attr)) {
    case BLOBMSG_TYPE_STRING: gSink = gSink + strlen(blobmsg_get_string(attr)); break;
    case BLOBMSG_TYPE_INT64:
    case BLOBMSG_TYPE_INT32:
    case BLOBMSG_TYPE_INT16:
    // BLOBMSG_TYPE_BOOL has the same value as INT8 in libubox, so booleans land here too.
    case BLOBMSG_TYPE_INT8: gSink = gSink + blobmsg_cast_u64(attr) + uint64_t(blobmsg_cast_s64(attr)); break;
    case BLOBMSG_TYPE_DOUBLE: gSink = gSink + uint64_t(blobmsg_get_double(attr) != 0); break;
    case BLOBMSG_TYPE_ARRAY:
    case BLOBMSG_TYPE_TABLE: {
      blob_attr *pos;
      size_t rem;
      int n = 0;
      blobmsg_for_each_attr(pos, attr, rem) n++;
      gSink = gSink + uint64_t(n);
      break;
    }
    default: break;
  }
}

void printJson(blob_attr *attr, bool list, int indent) {
  char *text = blobmsg_format_json_indent(attr, list, indent);
  if (text) {
    gSink = gSink + strlen(text);
    free(text);
  }
}

// The type is tested first because blobmsg_get_u32 reads four bytes; nullptr leaves other values
// to the formatter's own printing.
const char *typeName(void *, blob_attr *attr) {
  if (blobmsg_type(attr) != BLOBMSG_TYPE_INT32) return nullptr;
  return blobmsg_get_u32(attr) == BLOBMSG_TYPE_STRING ? "\"String\"" : "\"(unknown)\"";
}

}  // namespace

void walkMessage(blob_attr *msg) {
  void *data = blob_data(msg);
  unsigned len = unsigned(blob_len(msg));
  blob_attr *tb[kPolicyLen];
  // Slots filled before an invalid member stay filled, and handlers use them.
  blobmsg_parse(kPolicy, kPolicyLen, tb, data, len);
  for (int i = 0; i < kPolicyLen; i++) {
    if (!tb[i]) continue;
    if (!blobmsg_check_attr(tb[i], false)) abort();  // parse hands out only valid members
    readMember(tb[i]);
  }
  if (blobmsg_parse_array(kPolicy, kPolicyLen, tb, data, len) == 0) {
    for (int i = 0; i < kPolicyLen; i++)
      if (tb[i]) readMember(tb[i]);
  }
  // Containers among the members, looked into as a handler that wants a list does.
  blob_attr *pos;
  size_t rem = len;
  __blob_for_each_attr(pos, data, rem) {
    if (!blobmsg_check_attr_len(pos, false, rem)) break;
    int type = blobmsg_type(pos);
    if (type != BLOBMSG_TYPE_ARRAY && type != BLOBMSG_TYPE_TABLE) continue;
    for (int want : {BLOBMSG_TYPE_UNSPEC, BLOBMSG_TYPE_INT32, BLOBMSG_TYPE_STRING}) {
      // A negative result means some child is malformed or of another type. An array of two INT32
      // members passes for UNSPEC and for INT32, so it is read twice, and is skipped for STRING.
      if (blobmsg_check_array_len(pos, want, rem) < 0) continue;
      blob_attr *child;
      size_t crem;
      blobmsg_for_each_attr(child, pos, crem) {
        if (want != BLOBMSG_TYPE_UNSPEC && blobmsg_type(child) != want) abort();
        readMember(child);
      }
    }
  }
  // The command-line client prints a reply's DATA as it comes.
  printJson(msg, true, -1);
  printJson(msg, true, 0);
}

void walkSignature(blob_attr *sig) {
  bool valid = ubus_wire::valid_signature(sig);
  blob_attr *method;
  size_t rem;
  blob_for_each_attr(method, sig, rem) {
    // Arguments are read only after the check has passed, as blobmsg_get_u32 needs a four-byte
    // value; the formatting below runs for a rejected signature too.
    if (valid) {
      blob_attr *arg;
      size_t arem;
      blobmsg_for_each_attr(arg, method, arem) gSink = gSink + blobmsg_get_u32(arg) + strlen(blobmsg_name(arg));
    }
    char *text = blobmsg_format_json_with_cb(method, false, typeName, nullptr, -1);
    if (text) {
      gSink = gSink + strlen(text);
      free(text);
    }
  }
}

}  // namespace fuzzblob
