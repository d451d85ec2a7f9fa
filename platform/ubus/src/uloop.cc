/*
 * Runs one epoll-based event loop whose state is global to the process: an epoll descriptor, a
 * list of timeouts sorted by due time and a batch of fetched events. A pass of uloop_run_timeout
 * fires the due timeouts, works out how long it may sleep, then dispatches at most one descriptor
 * event. A pipe registered like an ordinary descriptor lets a signal handler or another thread
 * interrupt that sleep. uloop_init has to come before descriptors are added or the loop is run;
 * timeouts can be queued without it.
 */
#include <libubox/uloop.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

extern "C" {
bool uloop_cancelled = false;
}

namespace {

constexpr int kMaxEvents = 10;

int poll_fd = -1;
int waker_pipe[2] = {-1, -1};
list_head timeouts = LIST_HEAD_INIT(timeouts);
// The signal that asked the loop to stop, 0 for none. uloop_run_timeout hands it to its caller and
// resets it in a single exchange.
std::atomic<int> stop_signal{0};

// The batch fetched by the last epoll_wait, dispatched one per pass;
// deleted descriptors are struck out so that a callback never runs for a
// descriptor that an earlier callback deleted or freed.
epoll_event batch[kMaxEvents];
int batch_len = 0;
int batch_next = 0;

struct SavedSignal {
  int sig;
  bool installed;
  struct sigaction old;
};
SavedSignal saved_signals[] = {{SIGINT, false, {}}, {SIGTERM, false, {}}, {SIGPIPE, false, {}}};

void wake() {
  if (waker_pipe[1] >= 0) {
    char c = 'w';
    ssize_t n = write(waker_pipe[1], &c, 1);
    (void)n;  // a full pipe already wakes the loop
  }
}

// Leaves the real work to the loop and just records the request and wakes it. errno is put back
// because the write in wake may change it under the interrupted code.
void on_signal(int sig) {
  int saved = errno;
  stop_signal.store(sig);
  uloop_cancelled = true;
  wake();
  errno = saved;
}

// The read end is non-blocking, so the read that finds the pipe empty fails and ends the loop.
// Bytes left behind would keep the level-triggered descriptor readable, and epoll_wait would stop
// sleeping.
void drain_waker(uloop_fd *, unsigned int) {
  char buf[64];
  while (read(waker_pipe[0], buf, sizeof(buf)) > 0) {
  }
}

uloop_fd waker_fd = {drain_waker, -1, false, false, false, 0};

void install_signals() {
  for (SavedSignal &s : saved_signals) {
    struct sigaction current;
    if (sigaction(s.sig, nullptr, &current) != 0) continue;
    // A program that handles or ignores the signal itself keeps its choice. SA_SIGINFO is tested
    // first because with that flag the handler is held in sa_sigaction, not sa_handler.
    if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) continue;
    struct sigaction act = {};
    act.sa_handler = s.sig == SIGPIPE ? SIG_IGN : on_signal;
    sigemptyset(&act.sa_mask);
    if (sigaction(s.sig, &act, &s.old) == 0) s.installed = true;
  }
}

void restore_signals() {
  for (SavedSignal &s : saved_signals) {
    if (!s.installed) continue;
    sigaction(s.sig, &s.old, nullptr);
    s.installed = false;
  }
}

timeval now_monotonic() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return timeval{ts.tv_sec, ts.tv_nsec / 1000};
}

// The monotonic time ms milliseconds from now (ms may be negative).
timeval after_ms(int ms) {
  timeval t = now_monotonic();
  // For ms = -1500 at 10 s 200000 us, usec is 200000 - 500000 = -300000 and tv_sec drops to 9; the
  // borrow below then gives 8 s 700000 us.
  int64_t usec = int64_t(t.tv_usec) + int64_t(ms % 1000) * 1000;
  t.tv_sec += ms / 1000 + usec / 1000000;
  t.tv_usec = usec % 1000000;
  if (t.tv_usec < 0) {
    t.tv_sec--;
    t.tv_usec += 1000000;
  }
  return t;
}

int64_t diff_ms(const timeval &a, const timeval &b) {
  return (int64_t(a.tv_sec) - b.tv_sec) * 1000 + (int64_t(a.tv_usec) - b.tv_usec) / 1000;
}

bool before(const timeval &a, const timeval &b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

uloop_timeout *timeout_of(list_head *node) {
  return reinterpret_cast<uloop_timeout *>(reinterpret_cast<char *>(node) - offsetof(uloop_timeout, list));
}

void fire_timeouts() {
  // Read once for the whole pass, so a callback that re-arms its timeout with a positive delay
  // waits for a later pass instead of holding this loop.
  timeval now = now_monotonic();
  while (!list_empty(&timeouts)) {
    uloop_timeout *t = timeout_of(timeouts.next);
    if (before(now, t->time)) break;
    // Unlinked before the callback runs, so the callback may set the same timeout again or free
    // it; t is not touched afterwards.
    uloop_timeout_cancel(t);
    if (t->cb) t->cb(t);
  }
}

int next_timeout_ms() {
  if (list_empty(&timeouts)) return -1;
  int64_t ms = diff_ms(timeout_of(timeouts.next)->time, now_monotonic());
  if (ms < 0) return 0;
  return ms > INT32_MAX ? INT32_MAX : int(ms);
}

// Handles one live event and returns, so that the caller looks at the timeouts and the stop flag
// between two callbacks. It sleeps only when the previous batch is used up; an interrupted or
// expired wait simply returns.
void dispatch_one(int wait_ms) {
  if (batch_next >= batch_len) {
    batch_len = 0;
    batch_next = 0;
    int n = epoll_wait(poll_fd, batch, kMaxEvents, wait_ms);
    if (n <= 0) return;
    batch_len = n;
  }
  while (batch_next < batch_len) {
    epoll_event ev = batch[batch_next++];
    auto *u = static_cast<uloop_fd *>(ev.data.ptr);
    if (!u) continue;
    unsigned int events = 0;
    if (ev.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) events |= ULOOP_READ;
    if (ev.events & EPOLLOUT) events |= ULOOP_WRITE;
    // epoll reports errors and hang-ups whether asked for or not, so a descriptor left registered
    // would wake the loop again and again. The callback still runs afterwards, with error set and
    // registered false.
    if (ev.events & (EPOLLERR | EPOLLHUP)) {
      u->error = true;
      uloop_fd_delete(u);
    }
    if (ev.events & EPOLLRDHUP) u->eof = true;
    if (u->cb) u->cb(u, events);
    return;
  }
}

}  // namespace

extern "C" {

int uloop_init(void) {
  if (poll_fd >= 0) return 0;
  poll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (poll_fd < 0) return -1;
  if (pipe2(waker_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    close(poll_fd);
    poll_fd = -1;
    return -1;
  }
  waker_fd.fd = waker_pipe[0];
  uloop_fd_add(&waker_fd, ULOOP_READ);
  install_signals();
  return 0;
}

void uloop_done(void) {
  // Goes first, so that the signals taken over no longer lead to on_signal when the pipe it writes
  // to is closed.
  restore_signals();
  if (poll_fd < 0) return;
  uloop_fd_delete(&waker_fd);
  close(poll_fd);
  poll_fd = -1;
  close(waker_pipe[0]);
  close(waker_pipe[1]);
  waker_pipe[0] = waker_pipe[1] = -1;
  waker_fd.fd = -1;
  while (!list_empty(&timeouts)) uloop_timeout_cancel(timeout_of(timeouts.next));
  // Forgets events fetched from the closed epoll descriptor, which a later uloop_init and run
  // would otherwise still dispatch.
  batch_len = batch_next = 0;
}

void uloop_end(void) {
  uloop_cancelled = true;
  wake();
}

int uloop_fd_add(uloop_fd *sock, unsigned int flags) {
  if (!(flags & (ULOOP_READ | ULOOP_WRITE))) return uloop_fd_delete(sock);
  if (poll_fd < 0) {
    errno = EBADF;
    return -1;
  }
  // Only a first registration switches the descriptor to non-blocking; changing the flags of a
  // registered one leaves its mode alone.
  if (!sock->registered && !(flags & ULOOP_BLOCKING)) {
    int fl = fcntl(sock->fd, F_GETFL);
    if (fl >= 0) fcntl(sock->fd, F_SETFL, fl | O_NONBLOCK);
  }
  epoll_event ev = {};
  if (flags & ULOOP_READ) ev.events |= EPOLLIN | EPOLLRDHUP;
  if (flags & ULOOP_WRITE) ev.events |= EPOLLOUT;
  if (flags & ULOOP_EDGE_TRIGGER) ev.events |= EPOLLET;
  ev.data.ptr = sock;
  int ret = epoll_ctl(poll_fd, sock->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, sock->fd, &ev);
  if (ret < 0) return ret;
  sock->registered = true;
  sock->flags = uint8_t(flags);
  sock->eof = false;
  sock->error = false;
  return 0;
}

int uloop_fd_delete(uloop_fd *sock) {
  // Entries before batch_next have already been taken, so the search starts there. It precedes the
  // registered test, so an unregistered descriptor is struck out as well.
  for (int i = batch_next; i < batch_len; i++) {
    if (batch[i].data.ptr == sock) batch[i].data.ptr = nullptr;
  }
  if (!sock->registered) return 0;
  sock->registered = false;
  sock->flags = 0;
  if (poll_fd < 0) return 0;
  return epoll_ctl(poll_fd, EPOLL_CTL_DEL, sock->fd, nullptr);
}

int uloop_timeout_add(uloop_timeout *timeout) {
  if (timeout->pending) return -1;
  // Passes entries due earlier or at the same time, so equal times fire in the order they were
  // added. With 10, 20 and 30 queued, a new 20 lands just before 30.
  list_head *pos = timeouts.next;
  while (pos != &timeouts && !before(timeout->time, timeout_of(pos)->time)) pos = pos->next;
  list_add_tail(&timeout->list, pos);
  timeout->pending = true;
  return 0;
}

int uloop_timeout_set(uloop_timeout *timeout, int msecs) {
  if (timeout->pending) uloop_timeout_cancel(timeout);
  timeout->time = after_ms(msecs);
  return uloop_timeout_add(timeout);
}

int uloop_timeout_cancel(uloop_timeout *timeout) {
  if (!timeout->pending) return -1;
  list_del(&timeout->list);
  timeout->pending = false;
  return 0;
}

int64_t uloop_timeout_remaining64(uloop_timeout *timeout) {
  if (!timeout->pending) return -1;
  return diff_ms(timeout->time, now_monotonic());
}

int uloop_timeout_remaining(uloop_timeout *timeout) {
  int64_t ms = uloop_timeout_remaining64(timeout);
  if (ms > INT32_MAX) return INT32_MAX;
  if (ms < INT32_MIN) return INT32_MIN;
  return int(ms);
}

int uloop_run_timeout(int timeout) {
  if (poll_fd < 0) return 0;
  // A stop requested before this point is forgotten; one made during the run ends it.
  uloop_cancelled = false;
  timeval end = timeout >= 0 ? after_ms(timeout) : timeval{};
  while (!uloop_cancelled) {
    fire_timeouts();
    if (uloop_cancelled) break;
    int wait = next_timeout_ms();
    if (timeout >= 0) {
      int64_t left = diff_ms(end, now_monotonic());
      if (left <= 0) break;
      // A wait of -1 means no timeout is queued and must be replaced too, or epoll_wait would
      // sleep past the end. With 80 ms left, 200 becomes 80 and 30 stays.
      if (wait < 0 || wait > left) wait = int(left);
    }
    dispatch_one(wait);
  }
  return stop_signal.exchange(0);
}

}  // extern "C"
