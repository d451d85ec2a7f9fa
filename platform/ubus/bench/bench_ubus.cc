// Bus calls per second: reads of "stream.video" "param" through ubusd and our
// client library, against a plain request/answer ping-pong over a Unix
// socket pair measured in the same run. Prints both rates and their ratio.
#include <libubus.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPhase = std::chrono::seconds(3);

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
  ubus_context *ctx = ubus_connect(socket.c_str());
  if (!ctx || ubus_add_object(ctx, &object) != 0) _exit(1);
  ubus_add_uloop(ctx);
  uloop_run();
  _exit(0);
}

pid_t spawn(const std::string &program, const std::string &socket) {
  pid_t pid = fork();
  if (pid == 0) {
    execl(program.c_str(), program.c_str(), "-s", socket.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

size_t reply_bytes = 0;
void on_reply(ubus_request *, int, blob_attr *msg) { reply_bytes = blob_raw_len(msg); }

double bus_rate(const std::string &socket) {
  ubus_context *ctx = nullptr;
  uint32_t id = 0;
  for (int i = 0; i < 500 && (!ctx || id == 0); i++) {
    if (!ctx) ctx = ubus_connect(socket.c_str());
    if (ctx) ubus_lookup_id(ctx, "stream.video", &id);
    if (!ctx || id == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ctx || id == 0) return -1;
  blob_buf empty = {};
  blob_buf_init(&empty, 0);
  long calls = 0;
  auto start = Clock::now();
  auto end = start + kPhase;
  while (Clock::now() < end) {
    if (ubus_invoke(ctx, id, "param", empty.head, on_reply, nullptr, 5000) != 0) break;
    calls++;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  blob_buf_free(&empty);
  ubus_free(ctx);
  return calls / secs;
}

double pingpong_rate(size_t request, size_t answer) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(sv[0]);
    std::string in(request, 'q'), out(answer, 'a');
    for (;;) {
      size_t got = 0;
      while (got < request) {
        ssize_t n = read(sv[1], &in[got], request - got);
        if (n <= 0) _exit(0);
        got += size_t(n);
      }
      if (write(sv[1], out.data(), answer) != ssize_t(answer)) _exit(0);
    }
  }
  close(sv[1]);
  std::string req(request, 'q'), ans(answer, 0);
  long rounds = 0;
  auto start = Clock::now();
  auto end = start + kPhase;
  while (Clock::now() < end) {
    if (write(sv[0], req.data(), request) != ssize_t(request)) break;
    size_t got = 0;
    while (got < answer) {
      ssize_t n = read(sv[0], &ans[got], answer - got);
      if (n <= 0) break;
      got += size_t(n);
    }
    rounds++;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  close(sv[0]);
  waitpid(pid, nullptr, 0);
  return rounds / secs;
}

}  // namespace

int main() {
  const char *bin = getenv("VELMO_BIN_DIR");
  std::string daemon = std::string(bin && *bin ? bin : ".") + "/ubusd";
  char dir[] = "/tmp/bench-ubus-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  std::string socket = std::string(dir) + "/ubus.sock";

  pid_t ubusd = spawn(daemon, socket);
  for (int i = 0; i < 500 && access(socket.c_str(), F_OK) != 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  pid_t server = fork();
  if (server == 0) serve_object(socket);

  double bus = bus_rate(socket);
  stop(server);
  stop(ubusd);
  unlink(socket.c_str());
  rmdir(dir);
  if (bus <= 0) {
    fprintf(stderr, "bench_ubus: no bus calls went through (is %s built?)\n", daemon.c_str());
    return 1;
  }
  // The same sizes as a bus call: the request and the reply message on the
  // wire, without the status message.
  double base = pingpong_rate(40, 8 + 12 + reply_bytes);
  printf("bus calls of stream.video param:  %.0f /s\n", bus);
  printf("unix socket request/answer:       %.0f /s\n", base);
  printf("ratio bus / plain socket:         %.3f\n", bus / base);
  return 0;
}
