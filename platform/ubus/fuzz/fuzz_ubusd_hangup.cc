// A client of the daemon (run in this process, on its own socket) says the
// input's bytes after its HELLO and hangs up. However the bytes and the
// hang-up reach the daemon (in chunks it reads one by one, or all together
// with the end of the stream), it must serve what it can and then hold no
// connection: one it kept would be a descriptor lost for good.
#include <errno.h>
#include <libubox/uloop.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

#include "bus_daemon.h"
#include "common/unique_fd.h"

namespace {

// Loop passes the daemon gets to take a chunk, and to be done after the
// hang-up (each pass runs one callback).
constexpr int kPassesPerChunk = 8;
constexpr int kPassesToFinish = 2000;

struct Rig {
  sockaddr_un addr = {};
  UniqueFd listener;
  UniqueFd ticker;  // always readable: a pass of the loop comes back to us
  uloop_fd tick = {};
  std::unique_ptr<ubusd::Daemon> daemon;
  int passes = 0;
  int limit = 0;
  bool until_empty = false;
};

Rig *rig = nullptr;

void on_tick(uloop_fd *, unsigned int) {
  if (++rig->passes >= rig->limit || (rig->until_empty && rig->daemon->clients() == 0)) uloop_end();
}

// Runs the loop for at most limit passes, or until the daemon holds no
// connection.
void pump(int limit, bool until_empty = false) {
  rig->passes = 0;
  rig->limit = limit;
  rig->until_empty = until_empty;
  uloop_run();
}

void set_up() {
  rig = new Rig;
  if (uloop_init() != 0) abort();
  rig->addr.sun_family = AF_UNIX;
  // An abstract name: nothing in the file system to clean up.
  snprintf(rig->addr.sun_path + 1, sizeof(rig->addr.sun_path) - 1, "velmo-ubusd-fuzz-%d", int(getpid()));
  rig->listener.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (bind(rig->listener.get(), reinterpret_cast<sockaddr *>(&rig->addr), sizeof(rig->addr)) != 0 ||
      listen(rig->listener.get(), 16) != 0)
    abort();
  ubusd::Options opts;
  opts.acl_dir = "/nonexistent";
  rig->daemon = std::make_unique<ubusd::Daemon>(rig->listener.get(), opts);
  if (!rig->daemon->start()) abort();
  rig->ticker.reset(eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC));
  rig->tick.fd = rig->ticker.get();
  rig->tick.cb = on_tick;
  if (uloop_fd_add(&rig->tick, ULOOP_READ) != 0) abort();
}

void drain(int fd) {
  char buf[65536];
  while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  if (!rig) set_up();
  // First byte: bit 0 lets the daemon run between chunks (and reads its
  // answers); without it everything, the hang-up too, is there before it
  // looks. The rest is the chunk size.
  bool paced = data[0] & 1;
  size_t chunk = size_t(data[0] >> 1) + 1;
  ++data;
  --size;

  UniqueFd client(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (connect(client.get(), reinterpret_cast<sockaddr *>(&rig->addr), sizeof(rig->addr)) != 0) abort();
  pump(kPassesPerChunk);
  drain(client.get());  // the HELLO
  for (size_t off = 0; off < size;) {
    size_t n = size - off < chunk ? size - off : chunk;
    ssize_t sent = send(client.get(), data + off, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN) break;  // the daemon has dropped the client
    if (sent > 0) off += size_t(sent);
    if (paced || sent < 0) {
      pump(kPassesPerChunk);
      drain(client.get());
    }
  }
  client.reset();
  pump(kPassesToFinish, true);
  if (rig->daemon->clients() != 0) {
    fprintf(stderr, "the daemon still holds %zu connections after the client hung up\n", rig->daemon->clients());
    abort();
  }
  return 0;
}
