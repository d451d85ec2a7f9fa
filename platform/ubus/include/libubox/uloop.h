// The event loop: descriptors watched through epoll, one-shot timeouts, and
// SIGINT/SIGTERM ending the loop. Single-threaded: every function except
// uloop_end() must be called from the thread that runs the loop.
//
// Same names and shapes as libubox's uloop.h (processes and intervals left
// out).
#ifndef VELMO_LIBUBOX_ULOOP_H
#define VELMO_LIBUBOX_ULOOP_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/time.h>

#include "list.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ULOOP_READ (1 << 0)
#define ULOOP_WRITE (1 << 1)
#define ULOOP_EDGE_TRIGGER (1 << 2)
#define ULOOP_BLOCKING (1 << 3)
#define ULOOP_EVENT_MASK (ULOOP_READ | ULOOP_WRITE)

struct uloop_fd;
struct uloop_timeout;

typedef void (*uloop_fd_handler)(struct uloop_fd *u, unsigned int events);
typedef void (*uloop_timeout_handler)(struct uloop_timeout *t);

// The callback may delete this or any other uloop_fd, and may free u after
// deleting it.
struct uloop_fd {
  uloop_fd_handler cb;
  int fd;
  bool eof;         // the peer closed its end (set before cb runs)
  bool error;       // hang-up or error; the fd was unregistered before cb runs
  bool registered;
  uint8_t flags;
};

struct uloop_timeout {
  struct list_head list;
  bool pending;
  uloop_timeout_handler cb;
  struct timeval time;  // monotonic expiry
};

// Set by uloop_end() and by the loop's SIGINT/SIGTERM handlers; uloop_run
// returns once it sees it.
extern bool uloop_cancelled;

// Creates the loop (epoll and a wake-up pipe) and installs SIGINT/SIGTERM
// handlers where those signals still have their default action; SIGPIPE is
// ignored where it was default. 0, or -1. A second call does nothing.
int uloop_init(void);
// Restores the signal actions, closes the loop's own descriptors and cancels
// every timeout. User descriptors stay open.
void uloop_done(void);

// Runs until cancelled (or, for uloop_run_timeout, until timeout ms passed,
// -1 meaning never). Returns the number of the signal that ended it, or 0.
int uloop_run_timeout(int timeout);
static inline int uloop_run(void) { return uloop_run_timeout(-1); }

// Ends uloop_run. Also callable from another thread or a signal handler: it
// sets uloop_cancelled and wakes the loop.
void uloop_end(void);

// Registers (or changes) sock for ULOOP_READ/ULOOP_WRITE; no event flag means
// delete. Without ULOOP_BLOCKING the descriptor is made non-blocking on first
// registration. 0, or -1 with errno.
int uloop_fd_add(struct uloop_fd *sock, unsigned int flags);
// Safe on unregistered descriptors and from inside callbacks.
int uloop_fd_delete(struct uloop_fd *sock);

int uloop_timeout_add(struct uloop_timeout *timeout);
int uloop_timeout_set(struct uloop_timeout *timeout, int msecs);
int uloop_timeout_cancel(struct uloop_timeout *timeout);
// Milliseconds until expiry, -1 when not pending.
int uloop_timeout_remaining(struct uloop_timeout *timeout);
int64_t uloop_timeout_remaining64(struct uloop_timeout *timeout);

#ifdef __cplusplus
}
#endif

#endif
