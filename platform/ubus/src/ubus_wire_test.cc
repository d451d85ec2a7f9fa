// The frame reader over a real socket: messages cut at any point of the
// stream, several in one read, and oversized ones skipped, all come out
// whole and in order, and nothing stays behind in the buffer once the
// caller has seen kAgain and waited for the socket.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ubus_wire.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes message(uint16_t seq, size_t payload) {
  blob_buf b = {};
  blob_buf_init(&b, 0);
  std::string text(payload, char('a' + seq % 26));
  blob_put_string(&b, UBUS_ATTR_OBJPATH, text.c_str());
  Bytes out = ubus_wire::encode(UBUS_MSG_LOOKUP, seq, 0x01020304, b.head);
  blob_buf_free(&b);
  return out;
}

// A header announcing a root of len bytes, followed by that many bytes.
Bytes oversized(size_t len) {
  Bytes out = {0, UBUS_MSG_LOOKUP, 0, 99, 0, 0, 0, 0, 0, uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
  out.resize(8 + len, 0);
  return out;
}

struct SplitCase {
  const char *name;
  std::vector<size_t> payloads;  // one message each; 0 stands for an oversized one
  size_t chunk;                  // bytes per write
};

void PrintTo(const SplitCase &c, std::ostream *os) { *os << c.name; }

class Split : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Split, EveryMessageComesOutWholeAndInOrder) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  Bytes stream;
  std::vector<Bytes> expected;
  for (size_t i = 0; i < GetParam().payloads.size(); i++) {
    size_t payload = GetParam().payloads[i];
    Bytes m = payload ? message(uint16_t(i), payload) : oversized(UBUS_MAX_MSGLEN + 4);
    if (payload) expected.push_back(Bytes(m.begin() + 8, m.end()));
    stream.insert(stream.end(), m.begin(), m.end());
  }
  ubus_wire::FrameReader reader(true);
  std::vector<Bytes> got;
  size_t sent = 0;
  bool closed = false;
  for (int rounds = 0; rounds < 100000; rounds++) {
    if (sent < stream.size()) {
      ssize_t n = write(sv[0], stream.data() + sent, std::min(GetParam().chunk, stream.size() - sent));
      if (n > 0) sent += size_t(n);
    } else if (!closed) {
      close(sv[0]);
      closed = true;
    }
    pollfd p = {sv[1], POLLIN, 0};
    if (poll(&p, 1, closed ? 5000 : 0) > 0) reader.readable();
    ubus_wire::Frame f;
    ubus_wire::ReadResult r;
    while ((r = reader.next(sv[1], f)) == ubus_wire::ReadResult::kFrame) got.push_back(f.data);
    if (r == ubus_wire::ReadResult::kEof) break;
    ASSERT_EQ(r, ubus_wire::ReadResult::kAgain);
  }
  close(sv[1]);
  EXPECT_EQ(got, expected);
}

const SplitCase kSplits[] = {
    {"one_message_in_one_write", {10}, 1 << 20},
    {"byte_by_byte", {10, 3, 40}, 1},
    {"cut_inside_the_header", {10, 10, 10}, 5},
    {"many_in_one_write", {1, 2, 3, 4, 5, 6, 7, 8}, 1 << 20},
    {"large_message_in_pieces", {300000, 7}, 4000},
    {"oversized_is_skipped", {10, 0, 20}, 70000},
};

INSTANTIATE_TEST_SUITE_P(Wire, Split, ::testing::ValuesIn(kSplits),
                         [](const ::testing::TestParamInfo<SplitCase> &info) { return info.param.name; });

TEST(FrameReader, BadVersionAndShortRootAreMalformed) {
  for (Bytes head : {Bytes{1, 4, 0, 1, 0, 0, 0, 0, 0, 0, 0, 4}, Bytes{0, 4, 0, 1, 0, 0, 0, 0, 0, 0, 0, 3}}) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    ASSERT_EQ(write(sv[0], head.data(), head.size()), ssize_t(head.size()));
    ubus_wire::FrameReader reader(true);
    ubus_wire::Frame f;
    EXPECT_EQ(reader.next(sv[1], f), ubus_wire::ReadResult::kMalformed);
    close(sv[0]);
    close(sv[1]);
  }
}

}  // namespace
