// Datagram I/O on the link's SOCK_SEQPACKET socket. Results follow the
// syscall layer's convention: >= 0 on success, a negative errno on failure.
#pragma once

#include <cstddef>

#include <common/unique_fd.h>

namespace velmolink {

// Sends one datagram (never raises SIGPIPE), with an optional descriptor
// passed along (SCM_RIGHTS). With wait false a full socket refuses the
// datagram (-EAGAIN) instead of blocking. Returns 0 or -errno.
int sendDatagram(int fd, const void *data, size_t len, int passFd = -1, bool wait = true);

// Receives one datagram into buf. Returns its length, 0 when the peer closed,
// or -errno (-EINTR on a signal). Descriptors that came with it are closed,
// but the first when passed asks for it. A datagram longer than cap is
// reported as -EMSGSIZE. Without wait it never blocks (-EAGAIN when nothing
// is there). With wait, on a blocking socket, it waits at most the socket's
// receive time-out and then gives -EAGAIN.
long recvDatagram(int fd, void *buf, size_t cap, UniqueFd *passed = nullptr, bool wait = false);

// Sets the receive time-out that bounds a waiting recvDatagram (0: none);
// with one set, a signal ends that wait with -EINTR whatever SA_RESTART
// says. Returns 0 or -errno.
int setReceiveTimeout(int fd, long timeoutMs);

// Waits until fd is readable or timeoutMs passes (-1: no limit).
// Returns 1 readable, 0 time-out, -errno (-EINTR on a signal).
int waitReadable(int fd, int timeoutMs);

// Connects to the socket at path. Returns the descriptor or -errno.
int connectSeqpacket(const char *path);

}  // namespace velmolink
