// blob, blobmsg and JSON conversion against byte layouts of the wire format.
#include <libubox/blobmsg_json.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Owns a buffer for one test. The initialiser of b zeroes it before the constructor body runs,
// which blob_buf_init needs to pick the default grow function and start without a block.
class Buf {
 public:
  Buf() { blob_buf_init(&b, 0); }
  ~Buf() { blob_buf_free(&b); }
  // The root's payload: the bytes the bus sends for a message body.
  Bytes payload() const {
    auto *p = static_cast<const uint8_t *>(blob_data(b.head));
    return Bytes(p, p + blob_len(b.head));
  }
  blob_buf b = {};
};

// Turns a failed format into visible text, since a std::string cannot be built from null, and
// frees the malloc'd result after copying it.
std::string json(blob_attr *attr, bool list, int indent) {
  char *text = blobmsg_format_json_indent(attr, list, indent);
  if (!text) return "<null>";
  std::string s = text;
  free(text);
  return s;
}

struct LayoutCase {
  const char *name;
  void (*build)(blob_buf *b);
  Bytes expected;
};

// In the first case 0x85 is the extended flag 0x80 with type 5. The name header takes 2 length
// bytes, 2 letters and a NUL, padded from 5 to 8; with the 4-byte attribute header and the 4-byte
// value that is 16, or 0x10. Trailing padding is not counted: "hi" gives 4 + 4 + 3 = 0x0b,
// followed by one zero.
const LayoutCase kLayouts[] = {
    {"u32_two_letter_name", [](blob_buf *b) { blobmsg_add_u32(b, "id", 5); },
     {0x85, 0x00, 0x00, 0x10, 0x00, 0x02, 'i', 'd', 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05}},
    {"u32_one_letter_name", [](blob_buf *b) { blobmsg_add_u32(b, "n", 5); },
     {0x85, 0x00, 0x00, 0x0c, 0x00, 0x01, 'n', 0x00, 0x00, 0x00, 0x00, 0x05}},
    {"string_padded", [](blob_buf *b) { blobmsg_add_string(b, "s", "hi"); },
     {0x83, 0x00, 0x00, 0x0b, 0x00, 0x01, 's', 0x00, 'h', 'i', 0x00, 0x00}},
    {"bool_true", [](blob_buf *b) { blobmsg_add_u8(b, "b", 1); },
     {0x87, 0x00, 0x00, 0x09, 0x00, 0x01, 'b', 0x00, 0x01, 0x00, 0x00, 0x00}},
    {"array_of_two",
     [](blob_buf *b) {
       // Elements have no name but still carry a 4-byte name header, so each takes 12 bytes. The
       // array is 4 + 8 + 2 * 12 = 36, or 0x24.
       void *c = blobmsg_open_array(b, "arr");
       blobmsg_add_u32(b, nullptr, 1);
       blobmsg_add_u32(b, nullptr, 2);
       blobmsg_close_array(b, c);
     },
     {0x81, 0x00, 0x00, 0x24, 0x00, 0x03, 'a',  'r',  'r',  0x00, 0x00, 0x00, 0x85, 0x00, 0x00, 0x0c, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x85, 0x00, 0x00, 0x0c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}},
    {"raw_int32_and_string",
     [](blob_buf *b) {
       // Plain attributes lack the flag and the name header. They stay in the order of appending,
       // not of id, and "probe" with its NUL gives 4 + 6 = 0x0a before padding.
       blob_put_u32(b, 3, 0x01020304);
       blob_put_string(b, 2, "probe");
     },
     {0x03, 0x00, 0x00, 0x08, 0x01, 0x02, 0x03, 0x04, 0x02, 0x00, 0x00, 0x0a, 'p', 'r', 'o', 'b', 'e', 0x00, 0x00,
      0x00}},
    {"nested_raw",
     [](blob_buf *b) {
       void *c = blob_nest_start(b, 7);
       blob_put_u8(b, 4, 0xab);
       blob_nest_end(b, c);
     },
     {0x07, 0x00, 0x00, 0x0c, 0x04, 0x00, 0x00, 0x05, 0xab, 0x00, 0x00, 0x00}},
    // Name lengths 0..9 across the 4/8/12-byte header steps.
    {"name_header_sizes",
     [](blob_buf *b) {
       // Length bytes, name and NUL make 3, 8 and 9 bytes here, rounded up to 4, 8 and 12. With
       // the attribute header and one value byte the lengths are 9, 13 and 17.
       blobmsg_add_u8(b, "", 1);
       blobmsg_add_u8(b, "abcde", 1);
       blobmsg_add_u8(b, "abcdef", 1);
     },
     {0x87, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
      0x87, 0x00, 0x00, 0x0d, 0x00, 0x05, 'a',  'b',  'c',  'd',  'e',  0x00, 0x01, 0x00, 0x00, 0x00,
      0x87, 0x00, 0x00, 0x11, 0x00, 0x06, 'a',  'b',  'c',  'd',  'e',  'f',  0x00, 0x00, 0x00, 0x00,
      0x01, 0x00, 0x00, 0x00}},
};

// Test listings name a case by its name, not by its bytes.
void PrintTo(const LayoutCase &c, std::ostream *os) { *os << c.name; }

class Layout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(Layout, EncodesToTheWireBytes) {
  Buf buf;
  GetParam().build(&buf.b);
  EXPECT_EQ(buf.payload(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Blob, Layout, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<LayoutCase> &info) { return info.param.name; });

// The second message is written over the first in the same block. Its padding falls on bytes 13 to
// 15 of the buffer, where "g_n" from the old name still lies, so the expected zeros show that
// padding is written and not assumed.
TEST(BlobBuf, ReinitDropsEarlierContentAndStaleBytes) {
  Buf buf;
  blobmsg_add_string(&buf.b, "long_name_here", "some value text");
  blob_buf_init(&buf.b, 0);
  EXPECT_EQ(blob_raw_len(buf.b.head), 4u);
  blobmsg_add_u8(&buf.b, "b", 1);
  EXPECT_EQ(buf.payload(), (Bytes{0x87, 0x00, 0x00, 0x09, 0x00, 0x01, 'b', 0x00, 0x01, 0x00, 0x00, 0x00}));
}

// Each element takes 12 bytes, so the root ends at 4 + 4 + 4 + 6000 = 6012 and the block grows
// many times while the table is open. The cookie and head must survive each move.
TEST(BlobBuf, GrowsAcrossManyAppendsAndKeepsNesting) {
  Buf buf;
  void *outer = blobmsg_open_table(&buf.b, "t");
  for (int i = 0; i < 500; i++) blobmsg_add_u32(&buf.b, "k", uint32_t(i));
  blobmsg_close_table(&buf.b, outer);
  EXPECT_GT(buf.b.buflen, 256);
  blob_attr *table = static_cast<blob_attr *>(blob_data(buf.b.head));
  EXPECT_EQ(blob_pad_len(table), blob_len(buf.b.head));
  EXPECT_EQ(blobmsg_check_array(table, BLOBMSG_TYPE_INT32), 500);
}

TEST(BlobBuf, RefusesToGrowPastTheLengthField) {
  Buf buf;
  // This size passes the limit in blob_put, but the headers push the total past what default_grow
  // allows. The root's length is unchanged because blob_new updates it after the space is secured.
  std::vector<char> big(BLOB_ATTR_LEN_MASK, 'x');
  EXPECT_EQ(blob_put(&buf.b, 2, big.data(), unsigned(big.size())), nullptr);
  EXPECT_EQ(blob_raw_len(buf.b.head), 4u);
}

// Parsing with the policy shape the bus handlers use.
class Parse : public ::testing::Test {
 protected:
  // These index both kPolicy and tb, so their order must match the entries of kPolicy.
  enum { kRate, kEncode, kFlag, kCount };
  static constexpr blobmsg_policy kPolicy[kCount] = {
      {"rate", BLOBMSG_TYPE_INT32}, {"encode", BLOBMSG_TYPE_STRING}, {"flag", BLOBMSG_TYPE_BOOL}};

  int parse() { return blobmsg_parse(kPolicy, kCount, tb, blob_data(buf.b.head), unsigned(blob_len(buf.b.head))); }

  Buf buf;
  // Left uninitialised: blobmsg_parse clears the slots before it does anything else.
  blob_attr *tb[kCount];
};
// Before C++17 a static constexpr member that is used by address needs this definition outside the
// class.
constexpr blobmsg_policy Parse::kPolicy[];

TEST_F(Parse, MatchesByNameAndTypeFirstOneWins) {
  blobmsg_add_u32(&buf.b, "rate", 44100);
  blobmsg_add_u32(&buf.b, "rate", 8000);
  blobmsg_add_string(&buf.b, "encode", "aac");
  blobmsg_add_u32(&buf.b, "unknown", 1);
  ASSERT_EQ(parse(), 0);
  ASSERT_NE(tb[kRate], nullptr);
  EXPECT_EQ(blobmsg_get_u32(tb[kRate]), 44100u);
  EXPECT_STREQ(blobmsg_get_string(tb[kEncode]), "aac");
  EXPECT_EQ(tb[kFlag], nullptr);
}

TEST_F(Parse, WrongTypeIsSkippedNotFatal) {
  blobmsg_add_string(&buf.b, "rate", "44100");
  blobmsg_add_u32(&buf.b, "encode", 5);
  blobmsg_add_u8(&buf.b, "flag", 1);
  ASSERT_EQ(parse(), 0);
  EXPECT_EQ(tb[kRate], nullptr);
  EXPECT_EQ(tb[kEncode], nullptr);
  ASSERT_NE(tb[kFlag], nullptr);
  EXPECT_TRUE(blobmsg_get_bool(tb[kFlag]));
}

// An empty root has payload length 0, which blobmsg_parse refuses before walking.
TEST_F(Parse, EmptyMessageIsEinval) { EXPECT_EQ(parse(), -EINVAL); }

TEST_F(Parse, InvalidChildStopsTheWalkKeepingEarlierSlots) {
  blobmsg_add_u32(&buf.b, "rate", 1);
  // An int32 element whose value is 2 bytes long: fails the value check.
  blobmsg_add_field(&buf.b, BLOBMSG_TYPE_INT32, "encode", "ab", 2);
  // Well formed, yet not reached, since the walk ends at the element before it.
  blobmsg_add_u8(&buf.b, "flag", 1);
  EXPECT_EQ(parse(), -1);
  EXPECT_NE(tb[kRate], nullptr);
  EXPECT_EQ(tb[kFlag], nullptr);
}

// The buffer's real size is the limit, so a declared length of 0x40 in 12 bytes fails. A name
// length of 9 needs a header of 2 + 9 + 1 = 12 bytes, more than the 8 of payload. The last two
// cases fail on the name requirement alone.
TEST(CheckAttr, RejectsBrokenElements) {
  struct Case {
    const char *what;
    Bytes bytes;
    bool name_required;
    bool valid;
  } cases[] = {
      {"good int32", {0x85, 0, 0, 0x0c, 0, 1, 'n', 0, 0, 0, 0, 5}, true, true},
      {"length beyond buffer", {0x85, 0, 0, 0x40, 0, 1, 'n', 0, 0, 0, 0, 5}, false, false},
      {"length below header", {0x85, 0, 0, 0x02, 0, 1, 'n', 0, 0, 0, 0, 5}, false, false},
      {"name longer than payload", {0x85, 0, 0, 0x0c, 0, 9, 'n', 0, 0, 0, 0, 5}, false, false},
      {"name without NUL", {0x83, 0, 0, 0x0c, 0, 1, 'n', 'x', 'h', 'i', 0, 0}, false, false},
      {"string without NUL", {0x83, 0, 0, 0x0b, 0, 1, 's', 0, 'h', 'i', 'x', 0}, false, false},
      {"unknown type", {0x89, 0, 0, 0x08, 0, 0, 0, 0}, false, false},
      {"empty name when required", {0x85, 0, 0, 0x0c, 0, 0, 0, 0, 0, 0, 0, 5}, true, false},
      {"not extended when name required", {0x05, 0, 0, 0x08, 0, 0, 0, 5}, true, false},
  };
  for (const Case &c : cases) {
    auto *attr = reinterpret_cast<const blob_attr *>(c.bytes.data());
    EXPECT_EQ(blobmsg_check_attr_len(attr, c.name_required, c.bytes.size()), c.valid) << c.what;
  }
}

TEST(Json, FromStringMapsTypes) {
  Buf buf;
  // The integers probe the choice of width: -2147483648 is INT32_MIN and still fits 32 bits,
  // 5000000000 does not and becomes INT64.
  ASSERT_TRUE(blobmsg_add_json_from_string(
      &buf.b, R"({"i":7,"big":5000000000,"neg":-2147483648,"d":1.5,"t":true,"f":false,"s":"x","n":null,"a":[1],"o":{}})"));
  blob_attr *pos;
  size_t rem;
  std::vector<std::pair<std::string, int>> seen;
  blob_for_each_attr(pos, buf.b.head, rem) seen.emplace_back(blobmsg_name(pos), blobmsg_type(pos));
  std::vector<std::pair<std::string, int>> want = {
      {"i", BLOBMSG_TYPE_INT32}, {"big", BLOBMSG_TYPE_INT64}, {"neg", BLOBMSG_TYPE_INT32},
      {"d", BLOBMSG_TYPE_DOUBLE}, {"t", BLOBMSG_TYPE_INT8},   {"f", BLOBMSG_TYPE_INT8},
      {"s", BLOBMSG_TYPE_STRING}, {"n", BLOBMSG_TYPE_UNSPEC}, {"a", BLOBMSG_TYPE_ARRAY},
      {"o", BLOBMSG_TYPE_TABLE}};
  EXPECT_EQ(seen, want);
}

TEST(Json, FromStringRefusesNonObjects) {
  for (const char *text : {"", "[1,2]", "42", "\"s\"", "{bad"}) {
    Buf buf;
    EXPECT_FALSE(blobmsg_add_json_from_string(&buf.b, text)) << text;
  }
}

TEST(Json, FormatsCompactAndPretty) {
  Buf buf;
  blobmsg_add_u32(&buf.b, "a", 1);
  void *t = blobmsg_open_table(&buf.b, "t");
  blobmsg_add_u32(&buf.b, "x", 1);
  blobmsg_close_table(&buf.b, t);
  void *arr = blobmsg_open_array(&buf.b, "arr");
  blobmsg_add_u32(&buf.b, nullptr, 1);
  blobmsg_add_string(&buf.b, nullptr, "s");
  blobmsg_close_array(&buf.b, arr);
  // A negative indent gives compact text; 0 gives line breaks and one tab per level.
  EXPECT_EQ(json(buf.b.head, true, -1), R"({"a":1,"t":{"x":1},"arr":[1,"s"]})");
  EXPECT_EQ(json(buf.b.head, true, 0), "{\n\t\"a\": 1,\n\t\"t\": {\n\t\t\"x\": 1\n\t},\n\t\"arr\": [\n\t\t1,\n\t\t\"s\"\n\t]\n}");
}

TEST(Json, FormatsScalarsAndEscapes) {
  Buf buf;
  blobmsg_add_u8(&buf.b, "b", 0);
  // Integers print as signed, so 0xffff in 16 bits and 0xffffffff in 32 bits both come out as -1.
  blobmsg_add_u16(&buf.b, "h", 0xffff);
  blobmsg_add_u32(&buf.b, "i", 0xffffffffu);
  blobmsg_add_u64(&buf.b, "l", uint64_t(-5));
  blobmsg_add_double(&buf.b, "d", 2.5);
  blobmsg_add_string(&buf.b, "s", "q\"\\\n\t\x01/é");
  blobmsg_add_field(&buf.b, BLOBMSG_TYPE_UNSPEC, "n", nullptr, 0);
  EXPECT_EQ(json(buf.b.head, true, -1),
            "{\"b\":false,\"h\":-1,\"i\":-1,\"l\":-5,\"d\":2.500000,\"s\":\"q\\\"\\\\\\n\\t\\u0001/é\",\"n\":null}");
}

TEST(Json, EmptyContainerAndSingleElement) {
  Buf buf;
  // The break after the opening brace is written before it is known whether members follow, hence
  // the line holding one tab.
  EXPECT_EQ(json(buf.b.head, true, 0), "{\n\t\n}");
  blobmsg_add_u32(&buf.b, "rc", 63);
  blob_attr *rc = static_cast<blob_attr *>(blob_data(buf.b.head));
  EXPECT_EQ(json(rc, false, -1), "\"rc\":63");
  EXPECT_EQ(json(buf.b.head, true, 0), "{\n\t\"rc\": 63\n}");
}

}  // namespace
