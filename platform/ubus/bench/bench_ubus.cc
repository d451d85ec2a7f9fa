// Bus calls per second: reads of "stream.video" "param" through ubusd and our
// client library, against the floor of a bus call: a bare two-hop relay
// (client -> relay -> server -> relay -> client) over Unix stream sockets
// with the same bytes, one write per hop. The plain baseline is a one-hop
// request/answer ping-pong with the same bytes.
#include <libubus.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>
#include <thread>

#include "bench_harness.h"

namespace {

constexpr int kCalls = 300;  // in one sample

const blobmsg_policy kVideoPolicy[] = {
    {"bitrate", BLOBMSG_TYPE_INT32}, {"encode", BLOBMSG_TYPE_STRING}, {"framerate", BLOBMSG_TYPE_INT32},
    {"filetotal", BLOBMSG_TYPE_INT32}, {"path", BLOBMSG_TYPE_STRING}, {"gop_type", BLOBMSG_TYPE_STRING},
    {"gop", BLOBMSG_TYPE_INT32}, {"height", BLOBMSG_TYPE_INT32}, {"width", BLOBMSG_TYPE_INT32},
    {"timestamp", BLOBMSG_TYPE_BOOL},
};

blob_buf reply_buf;

// The same parse and reply as streamcap's getter.
int param(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *msg) {
  blob_attr *tb[10];
  blobmsg_parse(kVideoPolicy, 10, tb, blob_data(msg), unsigned(blob_len(msg)));
  blob_buf_init(&reply_buf, 0);
  blobmsg_add_u32(&reply_buf, "bitrate", 8000000);
  blobmsg_add_string(&reply_buf, "encode", "h264");
  blobmsg_add_u32(&reply_buf, "framerate", 30);
  blobmsg_add_u32(&reply_buf, "filetotal", 60);
  blobmsg_add_string(&reply_buf, "path", "/tmp/media/ryx/video");
  blobmsg_add_string(&reply_buf, "gop_type", "ippp");
  blobmsg_add_u32(&reply_buf, "gop", 15);
  blobmsg_add_u32(&reply_buf, "height", 1080);
  blobmsg_add_u32(&reply_buf, "width", 1920);
  blobmsg_add_u8(&reply_buf, "timestamp", 0);
  ubus_send_reply(ctx, req, reply_buf.head);
  return 0;
}

[[noreturn]] void serve_object(const std::string &socket) {
  static const ubus_method methods[] = {{"param", param, 0, 0, kVideoPolicy, 10}};
  static ubus_object_type type = {"video", 0, methods, 1};
  static ubus_object object = {};
  object.name = "stream.video";
  object.type = &type;
  object.methods = methods;
  object.n_methods = 1;
  // The socket's name shows at bind, a moment before the daemon listens.
  ubus_context *ctx = nullptr;
  for (int i = 0; i < 3000 && !(ctx = ubus_connect(socket.c_str())); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!ctx || ubus_add_object(ctx, &object) != 0) _exit(1);
  ubus_add_uloop(ctx);
  uloop_run();
  _exit(0);
}


size_t reply_bytes = 0;
void on_reply(ubus_request *, int, blob_attr *msg) { reply_bytes = blob_raw_len(msg); }

// Reads exactly n bytes; false at the end of the stream.
bool readAll(int fd, char *buf, size_t n) {
  for (size_t got = 0; got < n;) {
    ssize_t r = read(fd, buf + got, n - got);
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

// A child that forwards request bytes from a to b and answer bytes from b to
// a, or (b < 0) answers every request itself.
pid_t relay(int a, int b, size_t request, size_t answer) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  // Only its own two ends stay open, so that every end sees the others close.
  for (int fd = 3; fd < 1024; ++fd)
    if (fd != a && fd != b) close(fd);
  std::string in(request, 'q'), out(answer, 'a');
  for (;;) {
    if (!readAll(a, &in[0], request)) _exit(0);
    if (b >= 0) {
      if (write(b, in.data(), request) != ssize_t(request) || !readAll(b, &out[0], answer)) _exit(0);
    }
    if (write(a, out.data(), answer) != ssize_t(answer)) _exit(0);
  }
}

// Round trips of request and answer bytes through hops - 1 relays.
class Chain {
 public:
  Chain(int hops, size_t request, size_t answer) : request_(request), answer_(answer) {
    int prev = -1;
    for (int h = 0; h < hops; ++h) {
      int sv[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) bench::fail("socketpair");
      if (h == 0) client_ = sv[0];
      if (prev >= 0) pids_.push_back(relay(prev, sv[0], request, answer));
      prev = sv[1];
      fds_.push_back(sv[0]);
      fds_.push_back(sv[1]);
    }
    pids_.push_back(relay(prev, -1, request, answer));
  }
  ~Chain() {
    for (int fd : fds_) close(fd);
    for (pid_t p : pids_) waitpid(p, nullptr, 0);
  }
  // The relays in hop order, the answering end last.
  const std::vector<pid_t> &pids() const { return pids_; }
  void calls(int n) {
    std::string req(request_, 'q'), ans(answer_, 0);
    for (int i = 0; i < n; ++i)
      if (write(client_, req.data(), request_) != ssize_t(request_) || !readAll(client_, &ans[0], answer_))
        bench::fail("relay");
  }

 private:
  size_t request_, answer_;
  int client_ = -1;
  std::vector<int> fds_;
  std::vector<pid_t> pids_;
};

int body() {
  bench::Run run("bench_ubus");
  std::string daemon = bench::binDir() + "/ubusd";
  bench::TempDir dir("bench-ubus");
  std::string socket = dir / "ubus.sock";

  // The message sizes of one call: the request (header, object id, method
  // name, empty data) and the reply's data message with its status.
  const size_t request = 40;

  bench::Child ubusd;
  ubusd.start(bench::subjectArgv({daemon, "-s", socket}), {}, dir / "ubusd.out");
  for (int i = 0; i < 3000 && access(socket.c_str(), F_OK) != 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  pid_t server = fork();
  if (server == 0) serve_object(socket);
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } reapServer{server};

  ubus_context *ctx = nullptr;
  uint32_t id = 0;
  for (int i = 0; i < 3000 && (!ctx || id == 0); i++) {
    if (!ctx) ctx = ubus_connect(socket.c_str());
    if (ctx) ubus_lookup_id(ctx, "stream.video", &id);
    if (!ctx || id == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ctx || id == 0) bench::failWith("no bus object (is " + daemon + " built?)", ubusd);
  blob_buf empty = {};
  blob_buf_init(&empty, 0);
  if (ubus_invoke(ctx, id, "param", empty.head, on_reply, nullptr, 5000) != 0) bench::fail("first call");
  const size_t answer = 12 + 8 + 4 + reply_bytes + 12 + 8 + 8;
  // The relays close every descriptor but their own, the bus socket too.
  Chain floor(2, request, answer);
  Chain plain(1, request, answer);

  bench::Figure f;
  f.name = "stream.video param calls";
  f.unit = "calls/s";
  f.work = kCalls;
  f.subjectName = "bus";
  f.floorName = "relay";
  f.baselineName = "ping-pong";
  const pid_t bus = ubusd.pid();
  f.subjectEnds = [bus, server] { return std::vector<pid_t>{0, bus, server}; };
  f.floorEnds = [&floor] { return std::vector<pid_t>{0, floor.pids()[0], floor.pids()[1]}; };
  f.subjectProgram = [bus] { return std::vector<pid_t>{bus}; };
  f.floorProgram = [&floor] { return std::vector<pid_t>{floor.pids()[0]}; };
  f.opName = "call";
  f.subject = [&] {
    for (int i = 0; i < kCalls; ++i)
      if (ubus_invoke(ctx, id, "param", empty.head, on_reply, nullptr, 5000) != 0) bench::fail("bus call");
    return 0.0;
  };
  f.floor = [&] { floor.calls(kCalls); return 0.0; };
  f.baseline = [&] { plain.calls(kCalls); return 0.0; };
  run.measure(f);
  blob_buf_free(&empty);
  ubus_free(ctx);
  return run.finish();
}

}  // namespace

int main() { return bench::guarded("bench_ubus", body); }
