// Floors for the benchmarks: a minimal request/answer server in a child
// process over a SOCK_SEQPACKET socket pair (the kind of socket the host link
// uses), with a shared block both sides map, so that a floor does the
// protocol's round trips and copies and nothing else.
//
// Start a FloorServer before the bench starts threads of its own: the child
// is forked and runs the handler alone.
#pragma once

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>

#include "bench_harness.h"

namespace bench {

// Bytes of one frame on the floor's socket: a link request or reply frame
// (header, channel, service name, 28 words).
constexpr size_t kFloorFrameBytes = 168;

struct FloorMessage {
  uint32_t words[kFloorFrameBytes / 4];
};
static_assert(sizeof(FloorMessage) == kFloorFrameBytes);

// Memory both the bench and its floor server see, made before the fork.
class SharedBlock {
 public:
  explicit SharedBlock(size_t size) : size_(size) {
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) fail("shared block");
    data_ = static_cast<unsigned char *>(p);
    std::memset(data_, 0, size);
  }
  ~SharedBlock() { munmap(data_, size_); }
  SharedBlock(const SharedBlock &) = delete;
  SharedBlock &operator=(const SharedBlock &) = delete;
  unsigned char *data() const { return data_; }
  size_t size() const { return size_; }

 private:
  unsigned char *data_;
  size_t size_;
};

// A child that answers every message with handler(request, reply).
class FloorServer {
 public:
  using Handler = std::function<void(const FloorMessage &in, FloorMessage &out)>;

  explicit FloorServer(Handler handler) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) fail("socketpair");
    pid_ = fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
      close(sv[0]);
      FloorMessage in, out;
      for (;;) {
        ssize_t n = read(sv[1], &in, sizeof in);
        if (n <= 0) _exit(0);
        std::memset(&out, 0, sizeof out);
        handler(in, out);
        if (write(sv[1], &out, sizeof out) != static_cast<ssize_t>(sizeof out)) _exit(1);
      }
    }
    close(sv[1]);
    fd_ = sv[0];
  }
  ~FloorServer() {
    close(fd_);
    int st;
    waitpid(pid_, &st, 0);
  }
  FloorServer(const FloorServer &) = delete;
  FloorServer &operator=(const FloorServer &) = delete;

  // One round trip: the request written, the answer waited for in one
  // blocking read, as the harness's contract has every client wait.
  FloorMessage call(const FloorMessage &req) {
    FloorMessage reply;
    if (write(fd_, &req, sizeof req) != static_cast<ssize_t>(sizeof req)) fail("floor send");
    if (read(fd_, &reply, sizeof reply) != static_cast<ssize_t>(sizeof reply)) fail("floor receive");
    return reply;
  }
  // The server's process, for the placement check and the count mode.
  pid_t pid() const { return pid_; }

  FloorMessage call(std::initializer_list<uint32_t> words) {
    FloorMessage m;
    std::memset(&m, 0, sizeof m);
    size_t i = 0;
    for (uint32_t w : words) m.words[i++] = w;
    return call(m);
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

}  // namespace bench
