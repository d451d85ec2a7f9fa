// Host implementation of libipc_core: every thread talks to the simulated
// VelmoOs over its own connection to the link's socket; the memory window is a
// memfd that VelmoOs hands over on the first connection and that is mapped at
// its VelmoOs address, so a block's local pointer fits a 32-bit word. Shared
// blocks come from the window's pool (window_pool.h), taken and given back
// in place; only messages cross the socket.
#include <poll.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ipc_core.h"
#include "ipc_core_host.h"
#include "link_protocol.h"
#include "link_socket.h"
#include "window_pool.h"

using namespace velmolink;

namespace {

constexpr int kSetupTimeoutMs = 5000;  // answers to lookups and allocations
constexpr int kRecvWaitMs = 100;       // ipcResRecv's longest wait

struct Window {
  std::mutex lock;
  void *base = nullptr;  // the window, at its VelmoOs address
  uint32_t size = 0;
  void *book = nullptr;  // the pool's bookkeeping, out of VelmoOs's reach
  uint32_t bookSize = 0;
  uint64_t token = 0;
  dev_t dev = 0;  // identity of the memfd mapped, to notice a new VelmoOs
  ino_t ino = 0;
  uint64_t generation = 0;  // of the window mapped now: one more for each VelmoOs
  // A connection of the process's own that no thread uses: VelmoOs keeps the
  // process's blocks while it is open, whichever threads come and go.
  UniqueFd anchor;
};

Window &window() {
  static Window w;
  return w;
}

uint64_t processToken() {
  // Made once, then only read: the common case takes no lock.
  static std::atomic<uint64_t> made{0};
  if (uint64_t t = made.load(std::memory_order_acquire)) return t;
  Window &w = window();
  std::lock_guard<std::mutex> g(w.lock);
  if (w.token == 0) {
    if (getrandom(&w.token, sizeof w.token, 0) != sizeof w.token) {
      struct timespec ts;
      clock_gettime(CLOCK_REALTIME, &ts);
      w.token = (static_cast<uint64_t>(getpid()) << 32) ^ static_cast<uint64_t>(ts.tv_nsec);
    }
    if (w.token == 0) w.token = 1;
  }
  made.store(w.token, std::memory_order_release);
  return w.token;
}

// Maps the window at its VelmoOs address and the pool's bookkeeping, the
// memfd's first part, wherever the kernel likes. Every connection of the
// process shares the mappings; a VelmoOs that started anew brings a new
// window, which replaces the old one in place.
bool mapWindow(int memfd, uint32_t base, uint32_t size) {
  Window &w = window();
  std::lock_guard<std::mutex> g(w.lock);
  struct stat st;
  if (fstat(memfd, &st) != 0) return false;
  if (w.base && w.dev == st.st_dev && w.ino == st.st_ino) return w.size == size;
  uint32_t book = poolBookBytes(size);
  if (book == 0 || static_cast<uint64_t>(st.st_size) != uint64_t{book} + size) return false;
  // A window whose pool this process cannot use is no window for it.
  void *fresh = mmap(nullptr, book, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
  if (fresh == MAP_FAILED) return false;
  if (!velmolink::WindowPool(fresh, reinterpret_cast<void *>(static_cast<uintptr_t>(base)), size).usable()) {
    munmap(fresh, book);
    return false;
  }
  int flags = MAP_SHARED | MAP_FIXED_NOREPLACE;
  if (w.base) {
    if (w.size != size) {
      munmap(w.base, w.size);
      w.base = nullptr;
    } else {
      flags = MAP_SHARED | MAP_FIXED;  // over our own old mapping
    }
  }
  void *p = mmap(reinterpret_cast<void *>(static_cast<uintptr_t>(base)), size, PROT_READ | PROT_WRITE,
                 flags, memfd, static_cast<off_t>(book));
  if (p == MAP_FAILED || p != reinterpret_cast<void *>(static_cast<uintptr_t>(base))) {
    if (p != MAP_FAILED) munmap(p, size);  // an old kernel that ignored the fixed address
    munmap(fresh, book);
    return false;
  }
  // The old bookkeeping, too, is replaced in place, for a thread that still
  // looks at it.
  if (w.book && w.bookSize == book &&
      mmap(w.book, book, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, memfd, 0) == w.book) {
    munmap(fresh, book);
  } else {
    if (w.book) munmap(w.book, w.bookSize);
    w.book = fresh;
  }
  w.bookSize = book;
  w.base = p;
  w.size = size;
  w.dev = st.st_dev;
  w.ino = st.st_ino;
  ++w.generation;
  return true;
}

uint64_t windowGeneration() {
  Window &w = window();
  std::lock_guard<std::mutex> g(w.lock);
  return w.generation;
}

// Says once on the standard error that the link cannot be had, naming the
// socket, and once that it is back: the programs' own lines tell only what
// failed for them.
std::atomic<bool> absentSaid{false};

void sayAbsent(const char *why) {
  if (absentSaid.exchange(true)) return;
  std::fprintf(stderr, "libipc_core: no simulated VelmoOs answers at %s (%s); start velmosim or set %s\n",
               socketPath(), why, kSocketEnv);
}

void sayBack() {
  if (absentSaid.exchange(false)) std::fprintf(stderr, "libipc_core: VelmoOs answers at %s again\n", socketPath());
}

// A VelmoOs this thread's caller last dealt with: its window's generation and
// the link (linkNumber) it is on. 0: none yet. A caller that moved to another
// link starts afresh there.
struct Known {
  uint64_t generation = 0;
  uint32_t link = 0;

  // Whether generation g on link is a VelmoOs started anew there since.
  // Generations count the windows of every link the process mapped, so that
  // the same one is the same VelmoOs: the usual case costs one comparison.
  bool replaced(uint64_t g, uint32_t on) const { return g != generation && generation != 0 && link == on; }
  // Notes that the caller now deals with generation g; true when replaced.
  bool learn(uint64_t g, uint32_t on) {
    if (g == generation) return false;
    bool anew = replaced(g, on);
    generation = g;
    link = on;
    return anew;
  }
};

// The VelmoOs whose blocks the caller holds: learnt from a send that went or
// was refused on it, or a block taken from it.
thread_local Known tknown;
// The VelmoOs whose requests the caller serves: learnt from its receives. The
// channel of a request is that VelmoOs's, and so is what the program keeps
// for it (open files, blocks handed out); the first receive after it was
// replaced says so, whichever call met the new one first. A connection
// carries it (Connection::servedFrom), so that the receives and replies of
// a running service look at no thread-local state.
thread_local Known tserved;

struct Connection {
  UniqueFd fd;
  uint32_t seq = 0;
  bool lost = false;
  uint64_t generation = 0;  // of the window it was made with
  uint32_t link = 0;        // the socket it was made on (linkNumber)
  // The VelmoOs (its generation) whose requests the thread served before
  // this connection's first receive, and after it this connection's own; 0:
  // none.
  uint64_t servedFrom = 0;
  long recvTimeoutMs = 0;  // the socket's receive time-out now; 0: not set

  std::deque<RequestFrame> pending;
  std::set<std::string, std::less<>> served;
};

thread_local std::unique_ptr<Connection> tconn;

// A number for each link socket the process has connected to, from 1, so
// that what a thread remembers of a link is a plain word.
uint32_t linkNumber(const std::string &path) {
  static std::mutex lock;
  static std::vector<std::string> seen;
  std::lock_guard<std::mutex> g(lock);
  for (size_t i = 0; i < seen.size(); ++i)
    if (seen[i] == path) return static_cast<uint32_t>(i + 1);
  seen.push_back(path);
  return static_cast<uint32_t>(seen.size());
}

bool hungUp(int fd) {
  struct pollfd p = {fd, 0, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

// The pool of the window mapped now; null before the first connection.
bool withPool(velmolink::WindowPool *out, uint64_t *generation = nullptr) {
  Window &w = window();
  std::lock_guard<std::mutex> g(w.lock);
  if (!w.base) return false;
  *out = velmolink::WindowPool(w.book, w.base, w.size);
  if (generation) *generation = w.generation;
  return true;
}

// Connects and says hello; the welcome's window descriptor goes to *memfd.
int handshake(uint64_t token, UniqueFd *memfd, WelcomeFrame *welcome) {
  int fd = connectSeqpacket(socketPath());
  if (fd < 0) {
    sayAbsent(std::strerror(-fd));
    return -1;
  }
  UniqueFd owned(fd);
  HelloFrame hello;
  initFrame(hello, FrameType::Hello, 1);
  hello.version = kVersion;
  hello.pid = static_cast<uint32_t>(getpid());
  hello.token = token;
  if (sendDatagram(fd, &hello, sizeof hello) != 0) {
    sayAbsent("it hung up at once");
    return -1;
  }
  if (waitReadable(fd, kSetupTimeoutMs) != 1) {
    sayAbsent("no welcome within 5 s");
    return -1;
  }
  alignas(8) unsigned char buf[kMaxFrameBytes];
  long n = recvDatagram(fd, buf, sizeof buf, memfd);
  if (n <= 0 || !decodeFrame(buf, static_cast<size_t>(n), FrameType::Welcome, welcome) || welcome->status != 0 ||
      !memfd->valid()) {
    sayAbsent("what answered is no VelmoOs of this link");
    return -1;
  }
  return owned.release();
}

// The pool of the window mapped now, while the VelmoOs that made it is there
// (it still holds the window's liveness mutex). A look at memory, no system
// call.
bool livePool(velmolink::WindowPool *out, uint64_t *generation = nullptr) {
  Window &w = window();
  std::lock_guard<std::mutex> g(w.lock);
  if (!w.base) return false;
  velmolink::WindowPool pool(w.book, w.base, w.size);
  if (!pool.velmoAlive()) return false;
  *out = pool;
  if (generation) *generation = w.generation;
  return true;
}

// The thread's connection. Sends and receives learn of a hang-up of VelmoOs
// from the send or the receive itself, which marks the connection lost, and
// the call after that connects afresh. Calls that work on the window alone
// have no such answer to learn from: they ask with checkGone, so that a
// VelmoOs that went away (or was started anew, with a new window) is noticed
// before its window is used.
Connection *reconnect();

inline Connection *openConnection(bool checkGone = false) {
  velmolink::WindowPool unused(nullptr, nullptr, 0);
  if (tconn && !tconn->lost && (!checkGone || livePool(&unused))) return tconn.get();
  return reconnect();
}

// The slow way of openConnection, out of line so that the usual call stays
// small: a connection made anew.
Connection *reconnect() {
  tconn.reset();  // a lost link is tried afresh: VelmoOs may have started again
  UniqueFd memfd;
  WelcomeFrame welcome;
  uint64_t token = processToken();
  int fd = handshake(token, &memfd, &welcome);
  if (fd < 0) return nullptr;
  auto c = std::make_unique<Connection>();
  c->fd.reset(fd);
  c->seq = 1;
  if (welcome.windowBase != IPC_VELMO_WINDOW_BASE || welcome.windowSize == 0 ||
      !mapWindow(memfd.get(), welcome.windowBase, welcome.windowSize)) {
    sayAbsent("its memory window cannot be mapped here");
    return nullptr;
  }
  sayBack();
  c->generation = windowGeneration();
  c->link = linkNumber(socketPath());
  if (tserved.link == c->link) c->servedFrom = tserved.generation;
  {
    Window &w = window();
    std::lock_guard<std::mutex> g(w.lock);
    if (w.anchor.valid() && hungUp(w.anchor.get())) w.anchor.reset();
    if (!w.anchor.valid()) {
      UniqueFd unused;
      WelcomeFrame ignored;
      w.anchor.reset(handshake(token, &unused, &ignored));
    }
  }
  tconn = std::move(c);
  return tconn.get();
}

// The pool of a live window, for calls that work on the window alone: what
// openConnection(true) and withPool give, in one look at the window while
// the thread's connection stands.
bool connectedPool(velmolink::WindowPool *out, uint64_t *generation) {
  if (tconn && !tconn->lost && livePool(out, generation)) return true;
  return reconnect() && withPool(out, generation);
}

// One datagram within timeoutMs, in one blocking receive whose time-out is
// the socket's own (set again only when the wait changes). With no time
// left it only looks. The length, 0 when VelmoOs hung up, -EAGAIN when
// nothing came, -EINTR on a signal, or another -errno.
long receiveWithin(Connection &c, void *buf, size_t cap, long timeoutMs) {
  if (timeoutMs <= 0) return recvDatagram(c.fd.get(), buf, cap);
  if (c.recvTimeoutMs != timeoutMs) {
    int r = setReceiveTimeout(c.fd.get(), timeoutMs);
    if (r != 0) return r;
    c.recvTimeoutMs = timeoutMs;
  }
  return recvDatagram(c.fd.get(), buf, cap, nullptr, true);
}

// Waits for the frame of the given type and seq, queueing requests that arrive
// meanwhile and dropping stale or malformed frames. With interruptible, a
// signal ends the wait with IPC_ERR_AGAIN. With out null, the wait ends with
// the first request, which goes to *arrived when given, else to the queue.
// The wait is measured on the coarse clock: the socket's own time-out counts
// in the same ticks, and the clock costs next to nothing to read.
template <typename F>
int awaitFrame(Connection &c, FrameType type, uint32_t seq, int timeoutMs, F *out, bool interruptible,
               RequestFrame *arrived = nullptr) {
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &start);
  for (bool first = true;; first = false) {
    long elapsed = 0;
    if (!first) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
      elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    }
    long left = timeoutMs - elapsed;
    alignas(8) unsigned char buf[kMaxFrameBytes];
    long n = receiveWithin(c, buf, sizeof buf, left);
    if (n == -EINTR) {
      if (interruptible) return IPC_ERR_AGAIN;
      continue;
    }
    if (n == -EAGAIN) {
      if (left <= 0) return IPC_ERR_TIMEOUT;
      continue;  // the socket's clock may end a wait a little early
    }
    if (n == -EMSGSIZE) continue;  // not a frame of ours
    if (n <= 0) {
      c.lost = true;
      return IPC_ERR_LINK;
    }
    FrameHeader h;
    if (!peekHeader(buf, static_cast<size_t>(n), &h)) continue;
    if (h.type == static_cast<uint32_t>(FrameType::Request)) {
      if (out == nullptr && arrived != nullptr) {
        if (!decodeFrame(buf, static_cast<size_t>(n), FrameType::Request, arrived) || nameLength(arrived->service) == 0)
          arrived->service[0] = '\0';
        return IPC_OK;
      }
      RequestFrame req;
      if (decodeFrame(buf, static_cast<size_t>(n), FrameType::Request, &req) && nameLength(req.service) > 0)
        c.pending.push_back(req);
      if (out == nullptr) return IPC_OK;
      continue;
    }
    if (out != nullptr && h.type == static_cast<uint32_t>(type) && h.seq == seq &&
        decodeFrame(buf, static_cast<size_t>(n), type, out))
      return IPC_OK;
  }
}

// Sends one frame; a failed send means the link is gone.
int sendFrame(Connection &c, const void *frame, size_t len) {
  if (sendDatagram(c.fd.get(), frame, len) == 0) return IPC_OK;
  c.lost = true;
  return IPC_ERR_LINK;
}

// Sends a question on the thread's connection. A connection that VelmoOs hung
// up since its last use refuses the send (nothing was delivered), so the
// question goes once more on a fresh one. With carriesBlocks (a message, an
// event or a notification, whose words may name blocks), a VelmoOs that
// started anew since the caller last learnt of one knows nothing of the
// caller's blocks: that loss is the answer (IPC_ERR_LINK), once, and nothing
// is sent; the next call goes on the fresh connection. *used is the
// connection the question went on.
template <typename F>
int sendQuestion(F &frame, FrameType type, Connection **used, bool carriesBlocks) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    Connection *c = openConnection();
    if (!c) return IPC_ERR_LINK;
    if (carriesBlocks && tknown.learn(c->generation, c->link)) return IPC_ERR_LINK;
    frame.h.type = static_cast<uint32_t>(type);
    frame.h.seq = ++c->seq;
    if (sendFrame(*c, &frame, sizeof frame) == IPC_OK) {
      *used = c;
      return IPC_OK;
    }
  }
  return IPC_ERR_LINK;
}

int32_t sendCall(SendKind kind, int32_t handle, uint32_t prio, const uint32_t *args, uint32_t *answer,
                 uint32_t timeoutMs) {
  if (!args) return IPC_ERR_INVALID;
  SendFrame f;
  initFrame(f, FrameType::Send, 0);
  f.kind = static_cast<uint32_t>(kind);
  f.handle = handle;
  f.prio = prio;
  f.timeoutMs = timeoutMs;
  std::memcpy(f.words, args, IPC_MSG_BYTES);
  Connection *c = nullptr;
  if (sendQuestion(f, FrameType::Send, &c, true) != IPC_OK) return IPC_ERR_LINK;
  int wait = timeoutMs > 0x7fffffffu ? 0x7fffffff : static_cast<int>(timeoutMs);
  SendAnswerFrame a;
  int r = awaitFrame(*c, FrameType::SendAnswer, f.h.seq, wait, &a, false);
  if (r != IPC_OK) return r;
  if (a.result != 0) return a.result < 0 ? a.result : IPC_ERR_REFUSED;
  if (answer) std::memcpy(answer, a.words, IPC_MSG_BYTES);
  return IPC_OK;
}

}  // namespace

extern "C" {

int32_t ipcInquiryReq(const char *service) {
  if (!service) return -1;
  NameFrame f;
  initFrame(f, FrameType::Inquiry, 0);
  if (!putName(f.name, service)) return -1;
  Connection *c = nullptr;
  if (sendQuestion(f, FrameType::Inquiry, &c, false) != IPC_OK) return -1;
  AnswerFrame a;
  if (awaitFrame(*c, FrameType::Answer, f.h.seq, kSetupTimeoutMs, &a, false) != IPC_OK) return -1;
  return a.result < 0 ? -1 : a.result;
}

int32_t ipcAlloc(IpcBuffer *buf, uint32_t size) {
  if (!buf) return IPC_ERR_INVALID;
  std::memset(buf, 0, sizeof *buf);
  if (size == 0) return IPC_ERR_INVALID;
  WindowPool pool(nullptr, nullptr, 0);
  uint64_t generation = 0;
  if (!connectedPool(&pool, &generation)) return IPC_ERR_LINK;
  uint32_t offset = 0, serial = 0;
  int r = pool.alloc(size, processToken(), &offset, &serial);
  if (r == -EPROTO) return IPC_ERR_LINK;
  if (r == -ETIMEDOUT) return IPC_ERR_TIMEOUT;
  if (r != 0) return r == -EINVAL ? IPC_ERR_INVALID : IPC_ERR_REFUSED;
  std::memset(pool.window() + offset, 0, size);
  buf->peerAddr = IPC_VELMO_WINDOW_BASE + offset;
  buf->carried = serial;
  buf->localAddr = buf->peerAddr;  // the window is mapped at its VelmoOs address
  buf->size = size;
  tknown.learn(generation, tconn->link);  // the caller now holds a block of this VelmoOs
  return IPC_OK;
}

int32_t ipcFree(IpcBuffer *buf) {
  if (!buf) return IPC_ERR_INVALID;
  WindowPool pool(nullptr, nullptr, 0);
  uint64_t generation = 0;
  if (!connectedPool(&pool, &generation)) return IPC_ERR_LINK;
  if (buf->peerAddr < IPC_VELMO_WINDOW_BASE || buf->localAddr != buf->peerAddr) return IPC_ERR_INVALID;
  int r = pool.free(buf->peerAddr - IPC_VELMO_WINDOW_BASE, buf->carried, buf->size, true);
  if (r == -EPROTO) return IPC_ERR_LINK;
  if (r == -ETIMEDOUT) return IPC_ERR_TIMEOUT;
  return r == 0 ? IPC_OK : IPC_ERR_INVALID;
}

int32_t ipcMsgSend(int32_t handle, uint32_t prio, const uint32_t *args, uint32_t *answer, uint32_t timeoutMs) {
  return sendCall(SendKind::Message, handle, prio, args, answer, timeoutMs);
}

int32_t ipcEvtSend(int32_t handle, const uint32_t *args, uint32_t *answer, uint32_t timeoutMs) {
  return sendCall(SendKind::Event, handle, 0, args, answer, timeoutMs);
}

int32_t ipcNotify(int32_t handle, const uint32_t *args, uint32_t timeoutMs) {
  return sendCall(SendKind::Notify, handle, 0, args, nullptr, timeoutMs);
}

int32_t ipcResRecv(const char *service, uint32_t *channel, void *request) {
  if (!service || !channel || !request) return IPC_ERR_INVALID;
  Connection *c = openConnection();
  if (!c) return IPC_ERR_LINK;
  if (c->servedFrom != c->generation) {  // the connection's first receive
    c->servedFrom = c->generation;
    if (tserved.learn(c->generation, c->link)) return IPC_ERR_LINK;
  }
  if (c->served.find(std::string_view(service)) == c->served.end()) {
    NameFrame f;
    initFrame(f, FrameType::Serve, 0);
    if (!putName(f.name, service)) return IPC_ERR_INVALID;
    if (sendQuestion(f, FrameType::Serve, &c, false) != IPC_OK) return IPC_ERR_LINK;
    AnswerFrame a;
    int r = awaitFrame(*c, FrameType::Answer, f.h.seq, kSetupTimeoutMs, &a, false);
    if (r != IPC_OK) return r;
    if (a.result != 0) return a.result < 0 ? a.result : IPC_ERR_REFUSED;
    c->served.insert(service);
  }
  for (auto it = c->pending.begin(); it != c->pending.end(); ++it) {
    if (std::strncmp(it->service, service, kNameBytes) != 0) continue;
    *channel = it->channel;
    std::memcpy(request, it->words, IPC_MSG_BYTES);
    c->pending.erase(it);
    return IPC_OK;
  }
  // Nothing queued for this service: the next request that comes is handed
  // out at once when it is one, else queued for its own service.
  RequestFrame req;
  int r = awaitFrame<RequestFrame>(*c, FrameType::Request, 0, kRecvWaitMs, nullptr, true, &req);
  if (r != IPC_OK) return r == IPC_ERR_TIMEOUT ? IPC_ERR_AGAIN : r;
  if (req.service[0] == '\0') return IPC_ERR_AGAIN;  // malformed: dropped
  if (std::strncmp(req.service, service, kNameBytes) == 0) {
    *channel = req.channel;
    std::memcpy(request, req.words, IPC_MSG_BYTES);
    return IPC_OK;
  }
  c->pending.push_back(req);
  return IPC_ERR_AGAIN;
}

int32_t ipcResSend(uint32_t channel, const void *reply) {
  if (!reply) return IPC_ERR_INVALID;
  Connection *c = openConnection();
  if (!c) return IPC_ERR_LINK;
  // A channel of the VelmoOs that went, while the thread's connection is to
  // a new one already.
  if (c->servedFrom != c->generation && c->servedFrom != 0) return IPC_ERR_LINK;
  RequestFrame f;
  initFrame(f, FrameType::Reply, ++c->seq);
  f.channel = channel;
  std::memcpy(f.words, reply, IPC_MSG_BYTES);
  return sendFrame(*c, &f, sizeof f);
}

void *ipcVelmomemMap(void) {
  if (!openConnection(true)) return nullptr;
  Window &w = window();
  std::lock_guard<std::mutex> g(w.lock);
  return w.base;
}

uint32_t ipcVelmomemSize(void) {
  if (!openConnection(true)) return 0;
  Window &w = window();
  std::lock_guard<std::mutex> g(w.lock);
  return w.size;
}

void *ipcPoolMap(void) {
  if (!openConnection(true)) return nullptr;
  Window &w = window();
  std::lock_guard<std::mutex> g(w.lock);
  return w.book;
}

uint32_t tmrTimeClockGet(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t us = static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
  return static_cast<uint32_t>(us);
}

int32_t ipcInfoDisplay(int argc, char **argv, char **envp) {
  (void)argc;
  (void)argv;
  (void)envp;
  const char *path = socketPath();
  std::printf("link: socket %s\n", path);
  Connection *c = openConnection();
  if (!c) {
    std::printf("link: not connected (no simulated VelmoOs answers there)\n");
    std::fflush(stdout);
    return IPC_ERR_LINK;
  }
  NameFrame f;
  initFrame(f, FrameType::Info, ++c->seq);
  if (sendFrame(*c, &f, sizeof f) != IPC_OK) {
    std::printf("link: lost\n");
    std::fflush(stdout);
    return IPC_ERR_LINK;
  }
  InfoAnswerFrame a;
  int r = awaitFrame(*c, FrameType::InfoAnswer, f.h.seq, kSetupTimeoutMs, &a, false);
  if (r != IPC_OK) {
    std::printf("link: no answer (%d)\n", r);
    std::fflush(stdout);
    return r;
  }
  a.services[sizeof a.services - 1] = '\0';
  PoolFigures pf;
  WindowPool pool(nullptr, nullptr, 0);
  if (!withPool(&pool) || pool.figures(&pf) != 0) {
    pf.blocks = a.blocksInUse;
    pf.bytesInUse = a.bytesInUse;
    pf.bytesFree = 0;
  }
  std::printf("link: connected\n");
  std::printf("window: base 0x%08x size %u bytes, mapped at %p\n", a.windowBase, a.windowSize, window().base);
  std::printf("pool: %u blocks, %u bytes in use, %u bytes free\n", pf.blocks, pf.bytesInUse, pf.bytesFree);
  std::printf("connections: %u\n", a.connections);
  std::printf("services:%s\n", a.services);
  std::printf("counts: messages %llu, events %llu, notifies %llu, requests %llu, replies %llu\n",
              static_cast<unsigned long long>(a.messages), static_cast<unsigned long long>(a.events),
              static_cast<unsigned long long>(a.notifies), static_cast<unsigned long long>(a.requests),
              static_cast<unsigned long long>(a.replies));
  std::fflush(stdout);
  return IPC_OK;
}

}  // extern "C"
