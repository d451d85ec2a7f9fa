// The daemon's access lists against callers that run as other users: who may
// call which method, who may register which name, which files count, a
// reload on SIGHUP, and the package's own list for streamcap's objects.
#include <libubox/blobmsg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_server.h"
#include "test_users.h"
#include "testkit.h"
#include "ubus_wire.h"
#include "ubusd.h"

namespace {

using testkit::RunResult;
using ubus_test::kCamera;
using ubus_test::kOutsider;
using ubus_test::Server;
using ubus_test::TestUser;

// The status code of the last STATUS among the daemon's answers, -1 if none.
int lastStatus(const std::vector<uint8_t> &bytes) {
  // Stays -1 when no status frame is found, so a missing answer cannot pass for UBUS_STATUS_OK.
  int code = -1;
  for (size_t at = 12; at + 12 <= bytes.size();) {
    // The length is a 24-bit big-endian number counted from at + 8; the bytes 00 00 0c give 12.
    size_t len = (size_t(bytes[at + 9]) << 16) | (size_t(bytes[at + 10]) << 8) | bytes[at + 11];
    // The code is in the four bytes from at + 16, so the frame needs a length of at least 12 and
    // the buffer must reach at + 20.
    if (bytes[at + 1] == UBUS_MSG_STATUS && len >= 12 && at + 20 <= bytes.size())
      code = (bytes[at + 16] << 24) | (bytes[at + 17] << 16) | (bytes[at + 18] << 8) | bytes[at + 19];
    // Lengths are padded to a multiple of four: 12 moves on by 20 bytes, 13 by 8 + 16 = 24.
    at += 8 + ((len + 3) & ~size_t(3));
  }
  return code;
}

// An ADD_OBJECT of name with one method.
std::vector<uint8_t> addObject(const char *name) {
  // Zeroed because blob_buf_init looks at the buffer already in the struct.
  blob_buf b = {};
  blob_buf_init(&b, 0);
  blob_put_string(&b, UBUS_ATTR_OBJPATH, name);
  void *sig = blob_nest_start(&b, UBUS_ATTR_SIGNATURE);
  void *m = blobmsg_open_table(&b, "m");
  // Nested parts are closed from the inside out, as closing one fixes its length within the part
  // around it.
  blobmsg_close_table(&b, m);
  blob_nest_end(&b, sig);
  std::vector<uint8_t> out = ubus_wire::encode(UBUS_MSG_ADD_OBJECT, 1, 0, b.head);
  // Comes after encoding, because b.head points into the buffer freed here.
  blob_buf_free(&b);
  return out;
}

// Sends the raw registration message as the given user, so the test sees the daemon's status code
// itself.
int publishAs(ubus_test::ForeignBus &bus, const TestUser &u, const char *name) {
  return lastStatus(bus.exchangeAs(u, addObject(name)));
}

// Starts a daemon on a private list directory and calls it as other users. SetUp makes the
// directory but leaves the start to the test, so that lists can be written before the first
// reading.
class Access : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = ubus_test::whyNoOtherUsers();
    // Skipping in SetUp keeps the test body from running where other users cannot be used.
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(mkdir(acl().c_str(), 0755), 0);
  }
  std::string acl() const { return dir_ / "acl.d"; }
  void list(const std::string &name, const std::string &json, mode_t mode = 0644) {
    testkit::writeFile(acl() + "/" + name, json);
    // chmod sets the exact mode regardless of the umask; the write bits decide whether the daemon
    // accepts the file.
    ASSERT_EQ(chmod((acl() + "/" + name).c_str(), mode), 0);
  }
  void startBus() {
    bus_ = std::make_unique<ubus_test::ForeignBus>(dir_, std::vector<std::string>{"-A", acl()});
    ASSERT_TRUE(bus_->ready());
  }
  RunResult call(const TestUser &u, const std::vector<std::string> &args) { return bus_->clientAs(u, args); }

  // Declared before bus_ and so destroyed after it, which keeps the directory in place until the
  // bus object is gone.
  testkit::TempDir dir_;
  std::unique_ptr<ubus_test::ForeignBus> bus_;
};

// Goes into the files that must be passed over in the first test, where a served outsider would
// give the mistake away, and into a proper file in the reload test.
const char kGrantOutsider[] = R"({"user": "outsider", "access": {"test": {"methods": ["*"]}}})";

TEST_F(Access, ListedCallersAreServedAndOthersRefused) {
  list("camera.json", R"({"user": "camera", "access": {"test": {"methods": ["echo"]}}, "publish": ["cam.*"]})");
  list("streamcap.json", R"({"group": "streamcap", "access": {"alpha": {"methods": ["*"]}}})");
  // Files that would grant the outsider everything, each passed over.
  list("wide.json", kGrantOutsider, 0646);
  // Not read under this name for want of .json; link.json points to it by a relative path within
  // the same directory.
  list("target", kGrantOutsider);
  ASSERT_EQ(symlink("target", (acl() + "/link.json").c_str()), 0);
  list("foreign.json", kGrantOutsider);
  startBus();
  // Ownership is changed through the running bus, so foreign.json may count at the first reading.
  // The reload has to drop it, and waiting for the log line keeps the calls below from overtaking
  // that reload.
  ASSERT_TRUE(bus_->chownTo(acl() + "/foreign.json", kOutsider));
  bus_->process().signal(SIGHUP);  // read with foreign.json given away
  ASSERT_TRUE(bus_->process().waitErr("access lists read again"));
  Server server(bus_->socket(), {"test", "alpha"});

  const char kDenied[] = "(Permission denied)\n";
  // The outsider's refused call to "test" is the one that wide.json, link.json or foreign.json
  // would have allowed.
  struct Case {
    const TestUser &who;
    std::vector<std::string> call;
    int status;
    std::string out;
  } cases[] = {
      {kCamera, {"call", "test", "echo", R"({"id":1})"}, 0, "{\"id\":1}\n"},
      {kCamera, {"call", "test", "twice"}, 250, std::string("Command failed: ubus call test twice ") + kDenied},
      {kCamera, {"call", "alpha", "twice"}, 0, "{\"n\":1}\n{\"n\":2}\n"},  // through its group
      {kOutsider, {"call", "test", "echo", R"({"id":1})"}, 250, std::string("Command failed: ubus call test echo {\"id\":1} ") + kDenied},
      {kOutsider, {"call", "alpha", "twice"}, 250, std::string("Command failed: ubus call alpha twice ") + kDenied},
      {kOutsider, {"list"}, 0, "alpha\ntest\n"},  // looking up is not restricted
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"-S"};
    if (c.status != 0) args.clear();  // the failure line shows only without -S
    args.insert(args.end(), c.call.begin(), c.call.end());
    RunResult r = call(c.who, args);
    EXPECT_EQ(r.status, c.status) << c.who.name << " " << c.call[1] << " " << r.err;
    // Both outputs are joined, so a call that should succeed must also print no error, and a
    // refused one no reply.
    EXPECT_EQ(r.out + r.err, c.out) << c.who.name << " " << c.call[1];
  }
  // Root is held to nothing.
  RunResult root = testkit::run({testkit::bin("ubus"), "-S", "-s", bus_->socket(), "call", "alpha", "twice"});
  // "alpha" is granted to the group streamcap alone, so success here comes from root's exemption
  // and not from a list.
  EXPECT_EQ(root.status, 0);

  EXPECT_EQ(publishAs(*bus_, kCamera, "cam.front"), UBUS_STATUS_OK);
  // The camera may call "test" but not register names under it: "access" and "publish" are
  // separate grants.
  EXPECT_EQ(publishAs(*bus_, kCamera, "test.mine"), UBUS_STATUS_PERMISSION_DENIED);
  EXPECT_EQ(publishAs(*bus_, kOutsider, "cam.front"), UBUS_STATUS_PERMISSION_DENIED);

  std::string log = bus_->process().err();
  for (const char *line : {"wide.json: writable by group or others", "link.json: ", "foreign.json: owned by uid 41002"})
    EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
}

TEST_F(Access, HangUpSignalReadsTheListsAgain) {
  startBus();
  Server server(bus_->socket());
  std::vector<std::string> echo = {"-S", "call", "test", "echo", R"({"id":2})"};
  // The directory is still empty, which for anyone but root means that nothing is allowed.
  EXPECT_EQ(call(kOutsider, echo).status, UBUS_STATUS_PERMISSION_DENIED);

  list("outsider.json", kGrantOutsider);
  bus_->process().signal(SIGHUP);
  ASSERT_TRUE(bus_->process().waitErr("access lists read again: 1 entries"));
  RunResult r = call(kOutsider, echo);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"id\":2}\n");

  // Taking a file away must withdraw its grant. The awaited count is 0 this time, so the line from
  // the first reload cannot be mistaken for this one.
  ASSERT_EQ(unlink((acl() + "/outsider.json").c_str()), 0);
  bus_->process().signal(SIGHUP);
  ASSERT_TRUE(bus_->process().waitErr("access lists read again: 0 entries"));
  EXPECT_EQ(call(kOutsider, echo).status, UBUS_STATUS_PERMISSION_DENIED);
}

blob_buf paramReply;
// Answers with the same bitrate whatever was sent, so the call below that passes 4000000 shows
// only that arguments get through, not that a value is stored.
int param(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *) {
  blob_buf_init(&paramReply, 0);
  blobmsg_add_u32(&paramReply, "bitrate", 8000000);
  ubus_send_reply(ctx, req, paramReply.head);
  return 0;
}
const ubus_method kParam[] = {{"param", param, 0, 0, nullptr, 0}};

// The list the package installs for streamcap, read by the daemon as it is in
// the tree: the group "streamcap" reads and sets "param" of both streams,
// nobody else may, and nobody but root registers their names.
TEST_F(Access, ThePackagesListLetsTheStreamcapGroupCallParam) {
  // Taken from the source tree and then written by list, so the test depends on the text of the
  // packaged file and not on its installed mode or owner.
  std::string file = testkit::readFile(testkit::sourceDir() + "/openwrt/velmo-companions/files/streamcap.acl.json");
  ASSERT_FALSE(file.empty());
  list("streamcap.json", file);
  startBus();
  Server server(bus_->socket(), {"stream.audio", "stream.video"}, kParam, 1);

  for (const char *object : {"stream.video", "stream.audio"}) {
    RunResult r = call(kCamera, {"-S", "call", object, "param"});
    EXPECT_EQ(r.status, 0) << object << " " << r.err;
    EXPECT_EQ(r.out, "{\"bitrate\":8000000}\n") << object;
    EXPECT_EQ(call(kCamera, {"-S", "call", object, "param", R"({"bitrate":4000000})"}).status, 0) << object;
    RunResult other = call(kOutsider, {"call", object, "param"});
    EXPECT_EQ(other.status, 250) << object;
    EXPECT_EQ(other.err, std::string("Command failed: ubus call ") + object + " param (Permission denied)\n");
  }
  // The server has no "echo" either, so permission denied shows that the daemon's list settled the
  // call before the method was looked for.
  EXPECT_EQ(call(kCamera, {"-S", "call", "stream.video", "echo"}).status, UBUS_STATUS_PERMISSION_DENIED);
  for (const TestUser *u : {&kCamera, &kOutsider})
    EXPECT_EQ(publishAs(*bus_, *u, "stream.extra"), UBUS_STATUS_PERMISSION_DENIED) << u->name;
  // No problem line may appear, or the packaged file would have been passed over at least in part.
  EXPECT_EQ(bus_->process().err(), "");
}

}  // namespace
