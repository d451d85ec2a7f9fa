// The daemon with our client library and raw peers: test objects served from
// a thread of this process, clients run as real processes or spoken to byte
// by byte. The client's own output is checked by the transcripts in
// cli/testdata.
#include <dirent.h>
#include <libubox/blobmsg_json.h>
#include <libubus.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "test_server.h"
#include "test_users.h"
#include "testkit.h"
#include "ubus_wire.h"
#include "ubusd.h"

namespace {

using testkit::RunResult;
using Bytes = std::vector<uint8_t>;

using ubus_test::kMethods;
using ubus_test::Server;

// ---- a raw peer -------------------------------------------------------------

class RawPeer {
 public:
  explicit RawPeer(const std::string &path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
  }
  ~RawPeer() { close(fd_); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void send(const Bytes &b) { ASSERT_EQ(write(fd_, b.data(), b.size()), ssize_t(b.size())); }
  // Reads n bytes; fewer when the daemon closed the connection or the
  // deadline passed.
  Bytes read(size_t n, int ms = 5000) {
    Bytes out;
    while (out.size() < n) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, ms) <= 0) break;
      uint8_t buf[4096];
      ssize_t r = ::read(fd_, buf, std::min(sizeof(buf), n - out.size()));
      if (r <= 0) break;
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }
  // Whether the daemon closed the connection: reading reaches the end before
  // the deadline (whatever was queued before is read and dropped).
  bool closedByPeer(int ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) return false;
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) continue;
      char buf[65536];
      ssize_t r = ::read(fd_, buf, sizeof(buf));
      if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
    }
  }
  Bytes hello() { return read(12); }
  // One whole message, or an empty frame (type 0xff) on a deadline.
  ubus_wire::Frame frame() {
    ubus_wire::Frame f;
    f.type = 0xff;
    Bytes head = read(12);
    if (head.size() != 12) return f;
    size_t raw = (size_t(head[9]) << 16) | (size_t(head[10]) << 8) | head[11];
    Bytes rest = read(raw - 4);
    if (rest.size() != raw - 4) return f;
    f.type = head[1];
    f.seq = uint16_t((head[2] << 8) | head[3]);
    f.peer = (uint32_t(head[4]) << 24) | (uint32_t(head[5]) << 16) | (uint32_t(head[6]) << 8) | head[7];
    f.data.assign(head.begin() + 8, head.end());
    f.data.insert(f.data.end(), rest.begin(), rest.end());
    f.data.resize((f.data.size() + 3) & ~size_t(3), 0);
    return f;
  }
  void send(uint8_t type, uint16_t seq, uint32_t peer, blob_buf &b) { send(ubus_wire::encode(type, seq, peer, b.head)); }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// ---- fixture ----------------------------------------------------------------

class Bus : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bus_.ready()); }
  RunResult ubus(const std::vector<std::string> &args) { return bus_.client(args); }

  testkit::TempDir dir_;
  testkit::Ubusd bus_{dir_};
};

TEST_F(Bus, DuplicateNameRefusedAndDisconnectDropsObjects) {
  {
    Server server(bus_.socket());
    ubus_context *ctx = ubus_connect(bus_.socket().c_str());
    ASSERT_NE(ctx, nullptr);
    ubus_object_type type = {"dup", 0, kMethods, 1};
    ubus_object dup = {};
    dup.name = "test";
    dup.type = &type;
    dup.methods = kMethods;
    dup.n_methods = 1;
    EXPECT_EQ(ubus_add_object(ctx, &dup), UBUS_STATUS_INVALID_ARGUMENT);
    dup.name = "test2";
    EXPECT_EQ(ubus_add_object(ctx, &dup), UBUS_STATUS_OK);
    EXPECT_EQ(ubus({"list"}).out, "test\ntest2\n");
    ubus_free(ctx);
    EXPECT_EQ(ubus({"list"}).out, "test\n");
  }
  EXPECT_EQ(ubus({"list"}).out, "");
}

TEST_F(Bus, WireBytesOfHelloLookupAndPing) {
  RawPeer peer(bus_.socket());
  ASSERT_TRUE(peer.connected());
  Bytes hello = peer.hello();
  ASSERT_EQ(hello.size(), 12u);
  EXPECT_EQ(Bytes(hello.begin(), hello.begin() + 4), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(Bytes(hello.begin() + 8, hello.end()), (Bytes{0, 0, 0, 4}));

  peer.send({0x00, 0x04, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x02, 0, 0, 0x0a, 'p', 'r', 'o', 'b', 'e', 0, 0, 0});
  EXPECT_EQ(peer.read(20), (Bytes{0x00, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x0c, 0x01, 0, 0, 0x08, 0, 0, 0, 4}));

  Bytes ping = {0x00, 0x03, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0x0c, 0x03, 0, 0, 0x08, 0xde, 0xad, 0xbe, 0xef};
  peer.send(ping);
  Bytes echoed = ping;
  echoed[1] = 0x02;
  EXPECT_EQ(peer.read(20), echoed);
  EXPECT_EQ(peer.read(20), (Bytes{0x00, 0x01, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0x0c, 0x01, 0, 0, 0x08, 0, 0, 0, 0}));
}

TEST_F(Bus, MalformedMessagesAreRefusedAndServingGoesOn) {
  Server server(bus_.socket());
  struct Case {
    const char *what;
    Bytes bytes;
    bool disconnects;
    Bytes status;  // expected STATUS code when it answers
  } cases[] = {
      {"version 1", {0x01, 0x04, 0, 1, 0, 0, 0, 0, 0, 0, 0, 4}, true, {}},
      {"root shorter than its header", {0x00, 0x04, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2}, true, {}},
      {"root over 1 MiB", {0x00, 0x04, 0, 1, 0, 0, 0, 0, 0, 0x10, 0x00, 0x08}, true, {}},
      {"unknown message type", {0x00, 0x2a, 0, 1, 0, 0, 0, 0, 0, 0, 0, 4}, false, be32(1)},
      {"HELLO from a client", {0x00, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0, 4}, false, be32(1)},
      {"invoke with a child longer than the root",
       {0x00, 0x05, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x0c, 0x03, 0, 0, 0x40, 0, 0, 0, 1}, false, be32(2)},
      {"invoke with a mistyped object id",
       {0x00, 0x05, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x0c, 0x03, 0, 0, 0x06, 0, 1, 0, 0}, false, be32(2)},
      {"invoke of an unknown object", {0x00, 0x05, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x14, 0x03, 0, 0, 0x08, 0, 0, 0x12,
                                       0x34, 0x04, 0, 0, 0x08, 'm', 0, 0, 0},
       false, be32(4)},
      {"signature that is no method table",
       {0x00, 0x06, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x18, 0x02, 0, 0, 0x06, 'x', 0, 0, 0, 0x06, 0, 0, 0x0c, 0x85, 0, 0, 0x08,
        0, 0, 0, 0},
       false, be32(2)},
  };
  for (const Case &c : cases) {
    RawPeer peer(bus_.socket());
    ASSERT_TRUE(peer.connected());
    ASSERT_EQ(peer.hello().size(), 12u);
    peer.send(c.bytes);
    if (c.disconnects) {
      EXPECT_TRUE(peer.closedByPeer()) << c.what;
    } else {
      Bytes reply = peer.read(20);
      ASSERT_EQ(reply.size(), 20u) << c.what;
      EXPECT_EQ(reply[1], UBUS_MSG_STATUS) << c.what;
      EXPECT_EQ(Bytes(reply.begin() + 16, reply.end()), c.status) << c.what;
    }
  }
  {
    // Half a message, then gone.
    RawPeer peer(bus_.socket());
    peer.hello();
    peer.send({0x00, 0x04, 0, 1, 0, 0});
  }
  RunResult r = ubus({"-S", "call", "test", "echo", R"({"msg":"still here"})"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"msg\":\"still here\"}\n");
}

size_t openDescriptors(pid_t pid) {
  size_t n = 0;
  if (DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Clients that take their HELLO, then send one message and hang up before
// the daemon reads it: each is served and dropped, and the daemon's
// descriptors come back to where they were. A message that gets an answer
// shows the hang-up when the answer cannot be written; one that gets none (a
// stray reply) only by reading to the end.
TEST_F(Bus, ClientsThatSendAFrameAndHangUpLeaveNoDescriptorBehind) {
  Server server(bus_.socket());
  pid_t pid = bus_.process().pid();
  size_t before = openDescriptors(pid);
  ASSERT_GT(before, 0u);
  const Bytes ping = {0x00, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x0c, 0x03, 0, 0, 0x08, 0xde, 0xad, 0xbe, 0xef};
  const Bytes strayStatus = {0x00, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x0c, 0x01, 0, 0, 0x08, 0, 0, 0, 0};
  for (int i = 0; i < 3000; i++) {
    RawPeer peer(bus_.socket());
    ASSERT_EQ(peer.hello().size(), 12u);
    peer.send(i % 2 ? ping : strayStatus);
  }
  EXPECT_TRUE(testkit::eventually([&] { return openDescriptors(pid) == before; }))
      << openDescriptors(pid) << " descriptors, " << before << " before";
  RunResult r = ubus({"-S", "call", "test", "echo", R"({"id":3})"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"id\":3}\n");
}

// ---- per-client limits ------------------------------------------------------

// A client that does not stop: adds objects named by name(i) until the daemon
// refuses or drops it, and returns how many it got.
size_t addObjectsUntilRefused(const std::string &socket, size_t tries, std::string (*name)(size_t)) {
  ubus_context *ctx = ubus_connect(socket.c_str());
  EXPECT_NE(ctx, nullptr);
  if (!ctx) return 0;
  ubus_object_type type = {"greedy", 0, kMethods, 1};
  std::vector<std::string> names(tries);
  std::vector<ubus_object> objects(tries);
  size_t added = 0;
  for (; added < tries; added++) {
    names[added] = name(added);
    ubus_object &obj = objects[added];
    obj.name = names[added].c_str();
    obj.type = &type;
    obj.methods = kMethods;
    obj.n_methods = 1;
    if (ubus_add_object(ctx, &obj) != UBUS_STATUS_OK) break;
  }
  ubus_free(ctx);
  return added;
}

// Sends as much of data as the peer takes, giving up when it stops taking it
// for a while or closes; returns the bytes sent.
size_t sendWhileTaken(int fd, const Bytes &data) {
  timeval tv = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += size_t(n);
  }
  return done;
}

long residentKiB(pid_t pid) {
  std::string status = testkit::readFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

Bytes frameHead(uint8_t type, uint32_t rootLen) {
  Bytes head = {0, type, 0, 1, 0, 0, 0, 0};
  Bytes len = be32(rootLen);
  head.insert(head.end(), len.begin(), len.end());
  return head;
}

// Each greedy client beside a normal one: the greedy one is disconnected
// with a line that names the limit, the normal one is served throughout.
TEST_F(Bus, GreedyClientsAreCutOffAndOthersServed) {
  Server server(bus_.socket());
  auto stillServed = [&] {
    RunResult r = ubus({"-S", "call", "test", "echo", R"({"id":1})"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\"id\":1}\n");
    EXPECT_EQ(ubus({"list"}).out, "test\n");
  };

  EXPECT_EQ(addObjectsUntilRefused(bus_.socket(), 20000, [](size_t i) { return "greedy." + std::to_string(i); }),
            1024u);
  stillServed();
  size_t big = addObjectsUntilRefused(bus_.socket(), 100, [](size_t i) { return std::to_string(i) + std::string(65536, 'n'); });
  EXPECT_GT(big, 0u);
  EXPECT_LT(big, 20u);
  stillServed();

  // Asks for echoes and never reads them.
  RawPeer deaf(bus_.socket());
  Bytes ping = frameHead(UBUS_MSG_PING, 4 + 65536);
  ping.resize(8 + 4 + 65536, 0);
  Bytes pings;
  for (int i = 0; i < 200; i++) pings.insert(pings.end(), ping.begin(), ping.end());
  EXPECT_LT(sendWhileTaken(deaf.fd(), pings), pings.size());
  EXPECT_TRUE(deaf.closedByPeer());
  stillServed();

  std::string log = bus_.process().err();
  EXPECT_NE(log.find("registers more objects than its limit of 1024, disconnected"), std::string::npos) << log;
  EXPECT_NE(log.find("registers more bytes of objects than its limit of"), std::string::npos) << log;
  EXPECT_NE(log.find("holds more pending bytes than its limit of"), std::string::npos) << log;
}

// Whether the daemon has closed the peer's connection.
bool hungUp(const RawPeer &peer) {
  pollfd p = {peer.fd(), POLLRDHUP, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP));
}

// A message of 1 MiB less 4 KiB, all but its last 4 KiB sent.
Bytes halfSentMessage() {
  const uint32_t rootLen = UBUS_MAX_MSGLEN - 64;
  Bytes half = frameHead(UBUS_MSG_PING, rootLen);
  half.resize(8 + rootLen - 4096, 0);
  return half;
}

// 200 clients each stop near the end of a 1 MiB message: together they may
// hold little more than the shared budget; past it, the ones that have
// waited longest are cut off.
TEST(BusBudget, HalfSentMessagesOfManyClientsShareABoundedBudget) {
  testkit::TempDir dir;
  testkit::Ubusd bus(dir, {"-c", "256"});
  ASSERT_TRUE(bus.ready());
  Server server(bus.socket());
  long before = residentKiB(bus.process().pid());
  ASSERT_GT(before, 0);
  const Bytes half = halfSentMessage();
  std::vector<std::unique_ptr<RawPeer>> greedy;
  int taken = 0;  // the newest sender is never the one cut off
  for (int i = 0; i < 200; i++) {
    greedy.push_back(std::make_unique<RawPeer>(bus.socket()));
    ASSERT_TRUE(greedy.back()->connected());
    taken += sendWhileTaken(greedy.back()->fd(), half) == half.size();
  }
  EXPECT_EQ(taken, 200);
#if !defined(__SANITIZE_ADDRESS__)  // its quarantine keeps what the cut-off clients held
  EXPECT_LT(residentKiB(bus.process().pid()) - before, 80 * 1024) << "KiB grown";
#endif
  // Some dozens of large messages fit in the budget at once.
  size_t cut = size_t(std::count_if(greedy.begin(), greedy.end(), [](auto &p) { return hungUp(*p); }));
  EXPECT_GT(cut, 0u);
  EXPECT_GE(200 - cut, 20u);
  EXPECT_TRUE(hungUp(*greedy.front()));
  EXPECT_FALSE(hungUp(*greedy.back()));
  std::string log = bus.process().err();
  EXPECT_NE(log.find("past their shared limit of"), std::string::npos) << log;

  RunResult r = bus.client({"-S", "call", "test", "echo", R"({"id":2})"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"id\":2}\n");
}

std::string replyText;
void keepReply(ubus_request *, int, blob_attr *msg) {
  blob_attr *tb[1];
  const blobmsg_policy policy[] = {{"msg", BLOBMSG_TYPE_STRING}};
  blobmsg_parse(policy, 1, tb, blob_data(msg), unsigned(blob_len(msg)));
  replyText = tb[0] ? blobmsg_get_string(tb[0]) : "";
}

// Clients that stop in the middle of large messages fill the shared budget;
// a call of 300 KiB that follows is served in full, both ways.
TEST_F(Bus, ALargeCallIsServedWhileOthersHoldTheSharedBudget) {
  Server server(bus_.socket());
  const Bytes half = halfSentMessage();
  std::vector<std::unique_ptr<RawPeer>> greedy;
  for (int i = 0; i < 36; i++) {
    greedy.push_back(std::make_unique<RawPeer>(bus_.socket()));
    ASSERT_TRUE(greedy.back()->connected());
    sendWhileTaken(greedy.back()->fd(), half);
  }
  ubus_context *ctx = ubus_connect(bus_.socket().c_str());
  ASSERT_NE(ctx, nullptr);
  uint32_t id = 0;
  ASSERT_EQ(ubus_lookup_id(ctx, "test", &id), 0);
  const std::string large(300 * 1024, 'l');
  blob_buf b = {};
  blob_buf_init(&b, 0);
  blobmsg_add_string(&b, "msg", large.c_str());
  replyText.clear();
  EXPECT_EQ(ubus_invoke(ctx, id, "echo", b.head, keepReply, nullptr, 10000), 0);
  EXPECT_EQ(replyText.size(), large.size());
  EXPECT_EQ(replyText, large);
  blob_buf_free(&b);
  ubus_free(ctx);
  std::string log = bus_.process().err();
  EXPECT_NE(log.find("past their shared limit of"), std::string::npos) << log;
}

// A user at its connection limit is refused more (closed before the HELLO)
// and served again once it holds fewer.
TEST(BusConnections, AUserPastItsLimitIsRefusedUntilItHoldsFewer) {
  testkit::TempDir dir;
  testkit::Ubusd bus(dir, {"-c", "4"});
  ASSERT_TRUE(bus.ready());
  Server server(bus.socket());  // one of the four
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < 3; i++) {
    peers.push_back(std::make_unique<RawPeer>(bus.socket()));
    ASSERT_EQ(peers.back()->hello().size(), 12u);
  }
  RawPeer refused(bus.socket());
  EXPECT_TRUE(refused.closedByPeer());
  RunResult r = bus.client({"-S", "call", "test", "echo", R"({"id":4})"});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(bus.process().err().find("holds 4 connections, its limit: refusing more"), std::string::npos)
      << bus.process().err();

  peers.pop_back();
  EXPECT_TRUE(testkit::eventually([&] { return bus.client({"-S", "call", "test", "echo", R"({"id":4})"}).status == 0; }));
}

// When the descriptors for clients run out, a new caller of another user is
// still served: the user holding the most connections gives one up.
TEST(BusConnections, ANewCallerIsServedWhenAnotherUserHoldsEveryDescriptor) {
  std::string why = ubus_test::whyNoOtherUsers();
  if (!why.empty()) GTEST_SKIP() << why;
  testkit::TempDir dir;
  ASSERT_EQ(mkdir((dir / "acl.d").c_str(), 0755), 0);
  testkit::writeFile(dir / "acl.d/camera.json", R"({"user": "camera", "access": {"test": {"methods": ["echo"]}}})");
  ubus_test::ForeignBus bus(dir, {"-A", dir / "acl.d", "-c", "1000"}, "ulimit -n 48");
  ASSERT_TRUE(bus.ready());
  Server server(bus.socket());
  ubus_test::ConnectionsAs hog(bus, ubus_test::kOutsider, 60);
  EXPECT_GT(hog.served(), 20);
  EXPECT_LT(hog.served(), 48);
  // The user holding the most gets no more.
  ubus_test::ConnectionsAs more(bus, ubus_test::kOutsider, 1);
  EXPECT_EQ(more.served(), 0);

  for (int i = 0; i < 3; i++) {
    RunResult r = bus.clientAs(ubus_test::kCamera, {"-S", "-t", "5", "call", "test", "echo", R"({"id":5})"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"id\":5}\n");
  }
  std::string log = bus.process().err();
  EXPECT_NE(log.find("of user outsider disconnected: all"), std::string::npos) << log;
  EXPECT_NE(log.find("connections taken: refusing one of user outsider"), std::string::npos) << log;
}

TEST_F(Bus, CallerVanishingMidCallLosesNothing) {
  Server server(bus_.socket());
  {
    testkit::Process caller(std::vector<std::string>{testkit::bin("ubus"), "-s", bus_.socket(), "call", "test", "slow"});
    // Killed by the destructor while the handler still sleeps.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  RunResult r = ubus({"-S", "call", "test", "echo", R"({"id":7})"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"id\":7}\n");
  EXPECT_EQ(ubus({"list"}).out, "test\n");
}

// A raw peer owns an object: it gets the forwarded call with the caller's
// id, user and group, and only its own replies reach the caller.
TEST_F(Bus, CallsAreForwardedToTheOwnerAndOnlyItsRepliesRelayed) {
  RawPeer owner(bus_.socket());
  ASSERT_EQ(owner.hello().size(), 12u);
  blob_buf b = {};
  blob_buf_init(&b, 0);
  blob_put_string(&b, UBUS_ATTR_OBJPATH, "raw");
  void *sig = blob_nest_start(&b, UBUS_ATTR_SIGNATURE);
  void *m = blobmsg_open_table(&b, "m");
  blobmsg_add_u32(&b, "a", BLOBMSG_TYPE_INT32);
  blobmsg_close_table(&b, m);
  blob_nest_end(&b, sig);
  owner.send(UBUS_MSG_ADD_OBJECT, 1, 0, b);
  ubus_wire::Frame added = owner.frame();
  ASSERT_EQ(added.type, UBUS_MSG_DATA);
  blob_attr *tb[UBUS_ATTR_MAX];
  ubus_wire::parse_attrs(added.root(), tb);
  ASSERT_NE(tb[UBUS_ATTR_OBJID], nullptr);
  ASSERT_NE(tb[UBUS_ATTR_OBJTYPE], nullptr);
  uint32_t id = blob_get_u32(tb[UBUS_ATTR_OBJID]);
  EXPECT_EQ(owner.frame().type, UBUS_MSG_STATUS);

  testkit::Process caller(std::vector<std::string>{testkit::bin("ubus"), "-S", "-s", bus_.socket(), "call", "raw", "m",
                                                   R"({"a":1})"});
  ubus_wire::Frame call = owner.frame();
  ASSERT_EQ(call.type, UBUS_MSG_INVOKE);
  EXPECT_NE(call.peer, 0u);
  ubus_wire::parse_attrs(call.root(), tb);
  ASSERT_NE(tb[UBUS_ATTR_OBJID], nullptr);
  EXPECT_EQ(blob_get_u32(tb[UBUS_ATTR_OBJID]), id);
  ASSERT_NE(tb[UBUS_ATTR_METHOD], nullptr);
  EXPECT_STREQ(blob_get_string(tb[UBUS_ATTR_METHOD]), "m");
  EXPECT_NE(tb[UBUS_ATTR_USER], nullptr);
  EXPECT_NE(tb[UBUS_ATTR_GROUP], nullptr);
  ASSERT_NE(tb[UBUS_ATTR_DATA], nullptr);
  char *data = blobmsg_format_json(tb[UBUS_ATTR_DATA], true);
  EXPECT_STREQ(data, R"({"a":1})");
  free(data);

  // Another client forging a reply for the object is ignored.
  RawPeer forger(bus_.socket());
  forger.hello();
  blob_buf_init(&b, 0);
  blob_put_int32(&b, UBUS_ATTR_OBJID, id);
  void *d = blob_nest_start(&b, UBUS_ATTR_DATA);
  blobmsg_add_string(&b, "forged", "yes");
  blob_nest_end(&b, d);
  forger.send(UBUS_MSG_DATA, call.seq, call.peer, b);

  blob_buf_init(&b, 0);
  blob_put_int32(&b, UBUS_ATTR_OBJID, id);
  d = blob_nest_start(&b, UBUS_ATTR_DATA);
  blobmsg_add_u8(&b, "ok", 1);
  blob_nest_end(&b, d);
  owner.send(UBUS_MSG_DATA, call.seq, call.peer, b);
  blob_buf_init(&b, 0);
  blob_put_int32(&b, UBUS_ATTR_STATUS, 0);
  blob_put_int32(&b, UBUS_ATTR_OBJID, id);
  owner.send(UBUS_MSG_STATUS, call.seq, call.peer, b);
  blob_buf_free(&b);

  EXPECT_EQ(caller.wait(), 0);
  EXPECT_EQ(caller.out(), "{\"ok\":true}\n");
}

// Started from a script in the background, the daemon inherits SIGINT
// ignored; it ends on it as on SIGTERM, and takes its socket file along.
TEST(BusSignals, EndsOnIntAndTermAlsoWhenStartedWithThemIgnored) {
  for (int sig : {SIGINT, SIGTERM}) {
    testkit::TempDir dir;
    std::string socket = dir / "ubus.sock";
    testkit::Process bus({"/bin/sh", "-c", "trap '' INT TERM; exec \"$0\" -s \"$1\"", testkit::bin("ubusd"), socket});
    ASSERT_TRUE(testkit::eventually([&] { return testkit::socketAccepts(socket); })) << strsignal(sig);
    bus.signal(sig);
    EXPECT_EQ(bus.wait(), 0) << strsignal(sig);
    EXPECT_NE(access(socket.c_str(), F_OK), 0) << strsignal(sig);
  }
}

TEST(BusSocket, OwnerOnlyUnlessAskedAndNeverOverAFile) {
  testkit::TempDir dir;
  struct stat st;
  {
    testkit::Ubusd bus(dir);
    ASSERT_TRUE(bus.ready());
    ASSERT_EQ(stat(bus.socket().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second daemon on a live socket refuses to start.
    RunResult second = testkit::run({testkit::bin("ubusd"), "-s", bus.socket()});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("another bus daemon"), std::string::npos);
  }
  {
    testkit::TempDir other;
    testkit::Ubusd bus(other, std::vector<std::string>{"-m", "0660"});
    ASSERT_TRUE(bus.ready());
    ASSERT_EQ(stat(bus.socket().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
  }
  testkit::writeFile(dir / "plain", "keep me");
  RunResult r = testkit::run({testkit::bin("ubusd"), "-s", dir / "plain"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(testkit::readFile(dir / "plain"), "keep me");
}

}  // namespace
