/*
 * Wraps the socket calls that carry link frames as whole datagrams and turns errno into negative
 * results. A connection starts with connectSeqpacket, whose descriptor the caller owns and passes
 * to the other functions; nothing is kept here between calls. Sending restarts after a signal,
 * while receiving and polling return -EINTR, so a waiting caller regains control.
 */
#include "link_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "link_protocol.h"

namespace velmolink {

const char *socketPath() {
  const char *env = std::getenv(kSocketEnv);
  // A variable that is set but empty counts as unset.
  return env && *env ? env : kDefaultSocket;
}

int sendDatagram(int fd, const void *data, size_t len, int passFd, bool wait) {
  int flags = MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT);
  for (;;) {
    ssize_t n;
    if (passFd < 0) {
      n = ::send(fd, data, len, flags);
    } else {
      struct iovec iov;
      iov.iov_base = const_cast<void *>(data);
      iov.iov_len = len;
      struct msghdr msg;
      std::memset(&msg, 0, sizeof msg);
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      // Aligned because CMSG_FIRSTHDR returns a cmsghdr pointer into this buffer.
      alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
      std::memset(control, 0, sizeof control);
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
      n = ::sendmsg(fd, &msg, flags);
    }
    // A short count is an error: sending the rest would arrive as a second datagram.
    if (n >= 0) return n == static_cast<ssize_t>(len) ? 0 : -EIO;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? -EAGAIN : -errno;
  }
}

// A receive that asks for no descriptors gives none a place: the kernel
// closes whatever a datagram carried. Where one is wanted, the first goes to
// *passed and any others are closed.
long recvDatagram(int fd, void *buf, size_t cap, UniqueFd *passed, bool wait) {
  int flags = wait ? 0 : MSG_DONTWAIT;
  if (!passed) {
    // MSG_TRUNC: the datagram's whole length, to tell one that did not fit.
    ssize_t n = ::recv(fd, buf, cap, flags | MSG_TRUNC);
    if (n < 0) return errno == EWOULDBLOCK ? -EAGAIN : -errno;
    // With cap 4096, a datagram of 5000 bytes gives n = 5000 and so -EMSGSIZE, though buf already
    // holds its first 4096 bytes.
    return static_cast<size_t>(n) > cap ? -EMSGSIZE : n;
  }
  struct iovec iov;
  iov.iov_base = buf;
  iov.iov_len = cap;
  struct msghdr msg;
  std::memset(&msg, 0, sizeof msg);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // Close-on-exec is set as the descriptors arrive, leaving no gap in which another thread's fork
  // and exec could inherit them.
  ssize_t n = ::recvmsg(fd, &msg, flags | MSG_CMSG_CLOEXEC);
  if (n < 0) return errno == EWOULDBLOCK ? -EAGAIN : -errno;
  // musl's CMSG_NXTHDR compares a size with a pointer difference.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
  for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len covers header and payload: two descriptors on a 64-bit host give (24 - 16) / 4 = 2.
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int got;
      std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
      if (!passed->valid())
        passed->reset(got);
      else
        ::close(got);
    }
  }
#pragma GCC diagnostic pop
  // Tested after the loop so that descriptors of a truncated datagram are still taken or closed;
  // *passed may therefore be set despite -EMSGSIZE.
  if (msg.msg_flags & MSG_TRUNC) return -EMSGSIZE;
  return n;
}

int setReceiveTimeout(int fd, long timeoutMs) {
  struct timeval tv;
  tv.tv_sec = static_cast<time_t>(timeoutMs / 1000);
  // 1500 ms becomes 1 s and 500000 us.
  tv.tv_usec = static_cast<suseconds_t>(timeoutMs % 1000 * 1000);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 ? 0 : -errno;
}

int waitReadable(int fd, int timeoutMs) {
  struct pollfd p;
  p.fd = fd;
  p.events = POLLIN;
  p.revents = 0;
  int r = ::poll(&p, 1, timeoutMs);
  if (r < 0) return -errno;
  // poll also reports hang-up and errors, so 1 may mean a closed peer, which the next receive
  // reveals.
  return r > 0 ? 1 : 0;
}

int connectSeqpacket(const char *path) {
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // Equal length is refused too, as strcpy needs room for the NUL.
  if (std::strlen(path) >= sizeof addr.sun_path) return -ENAMETOOLONG;
  std::strcpy(addr.sun_path, path);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  for (;;) {
    if (::connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0) return fd;
    if (errno == EINTR) continue;
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    return -e;
  }
}

}  // namespace velmolink
