// Datagram I/O on the link's SOCK_SEQPACKET socket. Results follow the
// syscall layer's convention: >= 0 on success, a negative errno on failure.
#pragma once

#include <cstddef>

#include "unique_fd.h"

namespace velmolink {

// Sends one datagram (never raises SIGPIPE), with an optional descriptor
// passed along (SCM_RIGHTS). Returns 0 or -errno.
int sendDatagram(int fd, const void *data, size_t len, int passFd = -1);

// Receives one datagram into buf. Returns its length, 0 when the peer closed,
// or -errno (-EAGAIN when nothing is there on a non-blocking socket, -EINTR on
// a signal). A descriptor that came with it is stored in *passed (when asked
// for) or closed. A datagram longer than cap is reported as -EMSGSIZE.
long recvDatagram(int fd, void *buf, size_t cap, UniqueFd *passed = nullptr);

// Waits until fd is readable or timeoutMs passes (-1: no limit).
// Returns 1 readable, 0 time-out, -errno (-EINTR on a signal).
int waitReadable(int fd, int timeoutMs);

// Connects to the socket at path. Returns the descriptor or -errno.
int connectSeqpacket(const char *path);

}  // namespace velmolink
