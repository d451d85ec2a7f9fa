#include "velmo_peer.h"

#include <sched.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <system_error>

#include "link_protocol.h"
#include "link_socket.h"
#include "window_pool.h"

namespace velmo {

using namespace velmolink;

namespace {

// Delays are kept in microseconds: an answer delayed by N ms never goes out
// before N whole milliseconds have passed.
uint64_t nowUs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace

const char *kindName(Kind k) {
  switch (k) {
    case Kind::Message: return "msg";
    case Kind::Event: return "evt";
    case Kind::Notify: return "notify";
  }
  return "?";
}

struct Peer::Conn {
  UniqueFd fd;
  int id = 0;
  bool welcomed = false;
  uint64_t token = 0;
  pid_t pid = 0;
  // Whoever reads the socket holds readMu: the connection's own reader
  // thread, blocked in its receive, or a requester waiting for its reply.
  // A connection is "direct" while requesters read it themselves (lock_
  // guards the flag, lastDirectUs and freed): its reader thread leaves it
  // alone then, until it has been idle for a while. freed counts the times
  // readMu was given up for a requester to take.
  std::mutex readMu;
  std::atomic<bool> direct{false};  // written under lock_; the reader thread also looks without it
  uint64_t lastDirectUs = 0;
  uint64_t freed = 0;
  long recvTimeoutMs = 0;          // the socket's receive time-out now (readMu); 0: none
};

Peer::Peer(Options opts) : opts_(std::move(opts)) {}

Peer::~Peer() {
  {
    std::unique_lock<std::mutex> g(lock_);
    stop_ = true;
    // Every reader thread comes out of its receive or its wait, and ends.
    for (auto &c : conns_) ::shutdown(c.second->fd.get(), SHUT_RDWR);
    work_.notify_all();
    readersDone_.wait(g, [&] { return readers_ == 0; });
  }
  wake();
  if (thread_.joinable()) thread_.join();
  conns_.clear();
  if (listen_.valid()) ::unlink(socketPath_.c_str());
  if (book_) munmap(book_, static_cast<size_t>(uint64_t{bookBytes_} + windowSize_));
}

bool Peer::start(std::string *err) {
  socketPath_ = opts_.socketPath.empty() ? velmolink::socketPath() : opts_.socketPath;
  long page = sysconf(_SC_PAGESIZE);
  uint64_t size = opts_.windowSize;
  size = (size + static_cast<uint64_t>(page) - 1) / static_cast<uint64_t>(page) * static_cast<uint64_t>(page);
  if (size == 0 || size > 0x80000000ull) {
    *err = "window size must be between 1 byte and 2 GiB";
    return false;
  }
  windowSize_ = static_cast<uint32_t>(size);
  bookBytes_ = poolBookBytes(windowSize_);
  if (bookBytes_ == 0) {
    *err = "memory window too small for its pool of blocks";
    return false;
  }

  // The pool's bookkeeping comes first in the memfd, out of reach of every
  // VelmoOs address; the window follows it.
  uint64_t total = uint64_t{bookBytes_} + windowSize_;
  memfd_.reset(memfd_create("velmo-window", MFD_CLOEXEC));
  if (!memfd_.valid() || ftruncate(memfd_.get(), static_cast<off_t>(total)) != 0) {
    *err = std::string("memory window: ") + std::strerror(errno);
    return false;
  }
  void *p = mmap(nullptr, static_cast<size_t>(total), PROT_READ | PROT_WRITE, MAP_SHARED, memfd_.get(), 0);
  if (p == MAP_FAILED) {
    *err = std::string("memory window: ") + std::strerror(errno);
    return false;
  }
  book_ = static_cast<unsigned char *>(p);
  local_ = book_ + bookBytes_;
  if (pool().format() != 0) {
    *err = "memory window too small for its pool of blocks";
    return false;
  }

  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (socketPath_.size() >= sizeof addr.sun_path) {
    *err = "socket path too long: " + socketPath_;
    return false;
  }
  std::strcpy(addr.sun_path, socketPath_.c_str());
  int probe = connectSeqpacket(socketPath_.c_str());
  if (probe >= 0) {
    ::close(probe);
    *err = "socket " + socketPath_ + " is in use by another VelmoOs";
    return false;
  }
  ::unlink(socketPath_.c_str());  // a stale socket of one that ended
  listen_.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listen_.valid()) {
    *err = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  mode_t old = umask(077);  // only the owner may connect
  int b = ::bind(listen_.get(), reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
  umask(old);
  if (b != 0 || ::listen(listen_.get(), 64) != 0) {
    *err = "socket " + socketPath_ + ": " + std::strerror(errno);
    listen_.reset();
    return false;
  }
  wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.valid()) {
    *err = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  // The event thread says that this VelmoOs is there for as long as it
  // runs; programs may look as soon as start returns.
  std::promise<int> holding;
  std::future<int> held = holding.get_future();
  thread_ = std::thread([this, &holding] {
    holding.set_value(pool().holdAlive());
    loop();
  });
  if (int r = held.get(); r != 0) {
    {
      std::lock_guard<std::mutex> g(lock_);
      stop_ = true;
    }
    thread_.join();
    *err = std::string("memory window: ") + std::strerror(-r);
    return false;
  }
  return true;
}

void Peer::wake() {
  if (!wake_.valid()) return;
  uint64_t one = 1;
  ssize_t n = ::write(wake_.get(), &one, sizeof one);
  (void)n;
}

void Peer::offer(const std::string &service, Handler handler) {
  std::lock_guard<std::mutex> g(lock_);
  for (auto &s : services_) {
    if (s.first == service) {
      s.second = std::make_shared<const Handler>(std::move(handler));
      return;
    }
  }
  services_.emplace_back(service, std::make_shared<const Handler>(std::move(handler)));
}

void Peer::withdraw(const std::string &service) {
  std::lock_guard<std::mutex> g(lock_);
  for (auto &s : services_)
    if (s.first == service) s.second.reset();
}

bool Peer::inWindow(uint32_t addr, size_t len) const {
  if (addr < IPC_VELMO_WINDOW_BASE) return false;
  uint64_t off = addr - IPC_VELMO_WINDOW_BASE;
  return off + len <= windowSize_;
}

bool Peer::read(uint32_t addr, void *out, size_t len) const {
  if (!local_ || !inWindow(addr, len)) return false;
  std::memcpy(out, local_ + (addr - IPC_VELMO_WINDOW_BASE), len);
  return true;
}

const unsigned char *Peer::view(uint32_t addr, size_t len) const {
  if (!local_ || !inWindow(addr, len)) return nullptr;
  return local_ + (addr - IPC_VELMO_WINDOW_BASE);
}

bool Peer::write(uint32_t addr, const void *data, size_t len) {
  if (!local_ || !inWindow(addr, len)) return false;
  std::memcpy(local_ + (addr - IPC_VELMO_WINDOW_BASE), data, len);
  return true;
}

std::optional<std::string> Peer::readString(uint32_t addr, size_t max) const {
  if (!local_ || !inWindow(addr, 1)) return std::nullopt;
  size_t off = addr - IPC_VELMO_WINDOW_BASE;
  size_t avail = std::min<size_t>(max, windowSize_ - off);
  const void *nul = std::memchr(local_ + off, '\0', avail);
  if (!nul) return std::nullopt;
  return std::string(reinterpret_cast<const char *>(local_ + off), static_cast<const unsigned char *>(nul) - (local_ + off));
}

uint32_t Peer::place(const void *data, size_t len) {
  if (len == 0 || len > windowSize_) return 0;
  uint32_t offset = 0, serial = 0;
  if (pool().alloc(static_cast<uint32_t>(len), 0, &offset, &serial) != 0) return 0;
  std::memcpy(local_ + offset, data, len);
  return IPC_VELMO_WINDOW_BASE + offset;
}

uint32_t Peer::placeText(const std::string &text) { return place(text.c_str(), text.size() + 1); }

bool Peer::release(uint32_t addr) {
  if (addr < IPC_VELMO_WINDOW_BASE) return false;
  PoolSlot slot;
  if (pool().find(addr - IPC_VELMO_WINDOW_BASE, &slot) != 0 || slot.owner != 0) return false;
  return pool().free(slot.offset, slot.serial, slot.size, false) == 0;
}

std::optional<BlockInfo> Peer::blockAt(uint32_t addr) const {
  if (addr < IPC_VELMO_WINDOW_BASE || !local_) return std::nullopt;
  PoolSlot slot;
  if (pool().find(addr - IPC_VELMO_WINDOW_BASE, &slot) != 0) return std::nullopt;
  return BlockInfo{addr, slot.size, slot.owner == 0};
}

bool Peer::served(const std::string &service) const {
  std::lock_guard<std::mutex> g(lock_);
  return servers_.count(service) != 0;
}

bool Peer::waitServed(const std::string &service, int timeoutMs) {
  std::unique_lock<std::mutex> g(lock_);
  return changed_.wait_for(g, std::chrono::milliseconds(timeoutMs),
                           [&] { return servers_.count(service) != 0; });
}

bool Peer::waitUnserved(const std::string &service, int timeoutMs) {
  std::unique_lock<std::mutex> g(lock_);
  return changed_.wait_for(g, std::chrono::milliseconds(timeoutMs),
                           [&] { return servers_.count(service) == 0; });
}

uint64_t Peer::sendRequest(const std::string &service, const Words &words) {
  std::lock_guard<std::mutex> g(lock_);
  auto s = servers_.find(service);
  if (s == servers_.end()) return 0;
  auto c = conns_.find(s->second);
  if (c == conns_.end()) return 0;
  uint32_t channel = nextChannel_++;
  if (nextChannel_ == 0) nextChannel_ = 1;
  RequestFrame f;
  initFrame(f, FrameType::Request, 0);
  f.channel = channel;
  putName(f.service, service.c_str());
  std::memcpy(f.words, words.data(), IPC_MSG_BYTES);
  // The map's node of an earlier request is used again: no allocation.
  Pending p;
  p.connId = c->first;
  if (spare_) {
    spare_.key() = channel;
    spare_.mapped() = p;
    pending_.insert(std::move(spare_));
  } else {
    pending_[channel] = p;
  }
  stats_.requests++;
  if (sendDatagram(c->second->fd.get(), &f, sizeof f, -1, false) != 0) pending_[channel].lost = true;
  return channel;
}

int Peer::awaitReply(uint64_t ticket, Words *reply, int timeoutMs) {
  auto start = std::chrono::steady_clock::now();  // the clock of nowUs
  auto deadline = start + std::chrono::milliseconds(timeoutMs);
  std::shared_ptr<Conn> conn;
  uint64_t freed = 0;
  bool reading = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = pending_.find(ticket);
    if (it == pending_.end()) return kNotServed;
    auto c = conns_.find(it->second.connId);
    if (c != conns_.end() && !it->second.done && !it->second.lost) {
      conn = c->second;
      conn->direct = true;
      conn->lastDirectUs = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(start.time_since_epoch()).count());
      freed = conn->freed;
      // Taken under lock_ with the reply not in yet: whoever held the
      // reading before has handed on all it read.
      reading = conn->readMu.try_lock();
    }
  }
  // The reply is read here, unless another holds the connection's reading:
  // it hands the reply over then, or lets go of the reading for us to take.
  auto now = start;
  bool read = false;
  while (conn) {
    if (reading) {
      int result;
      if (receiveDirect(*conn, ticket, now, deadline, reply, &result)) return result;
      conn->readMu.unlock();
      read = true;
      break;
    }
    std::unique_lock<std::mutex> g(lock_);
    if (!changed_.wait_until(g, deadline, [&] {
          auto p = pending_.find(ticket);
          return p == pending_.end() || p->second.done || p->second.lost || conn->freed != freed;
        }))
      break;
    auto p = pending_.find(ticket);
    if (p == pending_.end() || p->second.done || p->second.lost || !conn->direct) break;
    freed = conn->freed;
    reading = conn->readMu.try_lock();
    g.unlock();
    now = std::chrono::steady_clock::now();
  }

  std::unique_lock<std::mutex> g(lock_);
  if (read) {
    conn->freed++;
    changed_.notify_all();
  }
  auto it = pending_.find(ticket);
  if (it == pending_.end()) return kRequestLost;
  bool ok = true;
  if (!it->second.done && !it->second.lost) {
    ok = changed_.wait_until(g, deadline, [&] {
      auto p = pending_.find(ticket);
      return p == pending_.end() || p->second.done || p->second.lost;
    });
    it = pending_.find(ticket);
    if (it == pending_.end()) return kRequestLost;
  }
  bool done = it->second.done, lost = it->second.lost;
  if (ok && done && reply) *reply = it->second.reply;
  spare_ = pending_.extract(it);
  if (!ok) return kRequestTimeout;
  if (lost && !done) return kRequestLost;
  return kRequestOk;
}

// The requester reads its reply from the program's connection itself, as the
// program's own client would: no hop through the connection's reader thread
// and its wake-up. Frames other than replies go to the event loop, which
// runs their handlers. A short watch for the reply first saves the sleep and wake-up of
// a blocking receive, but only while the program runs on another CPU: sharing
// this one, it cannot answer until the watch gives up, and the watch only
// costs. So the watch keeps a score of how often the reply came during it:
// it goes on while it wins, stops after losses, and tries again once in a
// while in case things changed.
//
// Called with c.readMu held and the reply not in. When the reply comes it
// finishes the request at once: *reply and *result filled, the ticket gone,
// the reading given back, and true. Otherwise false, still holding the
// reading, for awaitReply to finish.
bool Peer::receiveDirect(Conn &c, uint64_t ticket, std::chrono::steady_clock::time_point start,
                         std::chrono::steady_clock::time_point deadline, Words *reply, int *result) {
  // The clock is read again only when something took time.
  auto now = start;
  bool nowFresh = true;
  alignas(8) unsigned char buf[kMaxFrameBytes];
  uint32_t turn = spinTurns_.fetch_add(1, std::memory_order_relaxed);
  int score = spinScore_.load(std::memory_order_relaxed);
  bool watch = opts_.watchReplies && (score > 0 || turn % kSpinProbeEvery == 0);
  auto watchUntil = now + std::chrono::microseconds(kSpinUs);
  for (bool first = true;; first = false) {
    if (!first) {
      std::lock_guard<std::mutex> g(lock_);
      auto p = pending_.find(ticket);
      if (p == pending_.end() || p->second.done || p->second.lost || !c.direct) return false;
    }
    if (!nowFresh) now = std::chrono::steady_clock::now();
    nowFresh = false;
    if (now >= deadline) return false;
    if (watch && now >= watchUntil) {
      watch = false;
      spinScore_.store(std::max(score - 4, 0), std::memory_order_relaxed);
    }
    if (!watch) {
      // One blocking receive, bounded by the socket's time-out, which stays
      // as it is while the waits are alike.
      long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now + std::chrono::microseconds(999)).count();
      left = std::min<long>(std::max<long>(left, 1), 60000);
      if (c.recvTimeoutMs != left) {
        if (setReceiveTimeout(c.fd.get(), left) != 0) return false;
        c.recvTimeoutMs = left;
      }
    }
    long n = recvDatagram(c.fd.get(), buf, sizeof buf, nullptr, !watch);
    if (n == -EAGAIN || n == -EINTR) {
      if (watch) sched_yield();
      continue;
    }
    if (n == -EMSGSIZE) continue;
    if (n <= 0) {
      // Hung up: the connection's reader thread drops it, which fails what
      // waits.
      std::lock_guard<std::mutex> g(lock_);
      c.direct = false;
      return false;
    }
    FrameHeader h;
    if (peekHeader(buf, static_cast<size_t>(n), &h) && h.type == static_cast<uint32_t>(FrameType::Reply)) {
      RequestFrame f;
      if (!decodeFrame(buf, static_cast<size_t>(n), FrameType::Reply, &f)) continue;
      std::lock_guard<std::mutex> g(lock_);
      if (!recordReply(c, f) || f.channel != ticket) continue;
      auto it = pending_.find(ticket);
      if (reply) *reply = it->second.reply;
      spare_ = pending_.extract(it);
      // Given back under lock_: a requester woken for it finds it free.
      c.readMu.unlock();
      c.freed++;
      changed_.notify_all();
      if (watch) spinScore_.store(std::min(score + 1, kSpinScoreMax), std::memory_order_relaxed);
      *result = kRequestOk;
      return true;
    }
    {
      std::lock_guard<std::mutex> g(lock_);
      inbox_.emplace_back(c.id, std::vector<unsigned char>(buf, buf + n));
    }
    wake();
  }
}

int Peer::request(const std::string &service, const Words &words, Words *reply, int timeoutMs) {
  uint64_t t = sendRequest(service, words);
  if (t == 0) return kNotServed;
  return awaitReply(t, reply, timeoutMs);
}

Stats Peer::stats() const {
  std::lock_guard<std::mutex> g(lock_);
  return statsLocked();
}

Stats Peer::statsLocked() const {
  Stats s = stats_;
  PoolFigures f;
  if (local_ && pool().figures(&f) == 0) {
    s.blocks = f.blocks;
    s.bytesInUse = f.bytesInUse;
  }
  s.connections = static_cast<uint32_t>(conns_.size());
  return s;
}

std::string Peer::servicesText() const {
  std::string out;
  for (size_t i = 0; i < services_.size(); ++i)
    if (services_[i].second) out += " " + services_[i].first + "(handle " + std::to_string(i) + ")";
  for (const auto &s : servers_) {
    auto c = conns_.find(s.second);
    out += " " + s.first + "(served by pid " + std::to_string(c == conns_.end() ? 0 : c->second->pid) + ")";
  }
  return out;
}

void Peer::accept() {
  for (;;) {
    // Blocking, so that a requester can wait for its reply in one receive;
    // everything else reads and sends with MSG_DONTWAIT.
    int fd = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard<std::mutex> g(lock_);
    if (stop_) {
      ::close(fd);
      return;
    }
    auto c = std::make_shared<Conn>();
    c->fd.reset(fd);
    c->id = nextConn_++;
    if (idleReaders_ == 0) {
      try {
        std::thread([this] { reader(); }).detach();
      } catch (const std::system_error &) {
        continue;  // no thread to serve it: it closes with c
      }
      readers_++;
      idleReaders_++;
    }
    idleReaders_--;
    unserved_.push_back(c);
    conns_[c->id] = std::move(c);
    work_.notify_one();
  }
}

// A reader thread serves one connection after another. Threads are kept for
// the next connection rather than made anew: the scheduler places a thread
// it knows next to the program it talks to, a new one often not.
void Peer::reader() {
  std::unique_lock<std::mutex> g(lock_);
  for (;;) {
    work_.wait(g, [&] { return stop_ || !unserved_.empty(); });
    if (unserved_.empty()) break;
    std::shared_ptr<Conn> c = std::move(unserved_.front());
    unserved_.pop_front();
    g.unlock();
    readConn(c);
    g.lock();
    idleReaders_++;
  }
  if (--readers_ == 0) readersDone_.notify_all();
}

// Reading one connection: one blocking receive after another, so
// that a program's sends cost it no more than a receive and an answer. It
// steps aside while requesters read the connection (direct), and ends when
// the program hangs up or the peer stops.
void Peer::readConn(std::shared_ptr<Conn> c) {
  alignas(8) unsigned char buf[kMaxFrameBytes];
  bool hungUp = false, held = false;
  for (;;) {
    bool aside;
    {
      // One look per frame: whether a requester that came while the reading
      // was held waits for it, whether the peer stops, whether to step aside.
      std::lock_guard<std::mutex> g(lock_);
      if (held && c->direct) {
        c->freed++;
        changed_.notify_all();
      }
      if (stop_) break;
      aside = c->direct;
    }
    held = false;
    // Aside while requesters read: the socket is watched for a hang-up only
    // (also what ends the peer), until the connection has been idle a while.
    while (aside) {
      int waitMs;
      {
        std::lock_guard<std::mutex> g(lock_);
        if (stop_ || !c->direct) break;
        uint64_t idle = nowUs() - c->lastDirectUs;
        if (idle >= kDirectIdleUs && c->readMu.try_lock()) {
          c->direct = false;
          c->readMu.unlock();
          break;
        }
        // Idle counts from the start of the last request; one that takes
        // long holds the reading meanwhile, and is looked at again later.
        uint64_t left = idle < kDirectIdleUs ? kDirectIdleUs - idle : kDirectIdleUs;
        waitMs = static_cast<int>((left + 999) / 1000);
      }
      struct pollfd p = {c->fd.get(), 0, 0};
      if (::poll(&p, 1, waitMs) > 0 && (p.revents & (POLLHUP | POLLERR))) {
        std::lock_guard<std::mutex> r(c->readMu);  // a requester there sees the hang-up itself, and lets go
        std::lock_guard<std::mutex> g(lock_);
        c->direct = false;
      }
    }
    if (aside) continue;  // looked at again from the top
    std::unique_lock<std::mutex> reader(c->readMu);
    held = true;
    // A requester may have taken the reading while this thread waited for
    // it. The flags are read without lock_: a look that comes too early
    // costs a receive here, which hands a reply on as the requester would.
    if (stop_ || c->direct) continue;
    if (c->recvTimeoutMs != 0 && setReceiveTimeout(c->fd.get(), 0) == 0) c->recvTimeoutMs = 0;
    long n = recvDatagram(c->fd.get(), buf, sizeof buf, nullptr, true);
    if (n == 0 || (n < 0 && n != -EAGAIN && n != -EINTR && n != -EMSGSIZE)) {
      hungUp = true;
      break;
    }
    if (n > 0) handleFrame(*c, buf, static_cast<size_t>(n));
  }
  if (hungUp) dropConn(c->id);
}

void Peer::dropConn(int id) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  uint64_t token = it->second->token;
  it->second->direct = false;
  conns_.erase(it);
  for (auto s = servers_.begin(); s != servers_.end();) {
    if (s->second == id)
      s = servers_.erase(s);
    else
      ++s;
  }
  for (auto &p : pending_)
    if (p.second.connId == id) p.second.lost = true;
  bool tokenLive = false;
  for (const auto &c : conns_)
    if (c.second->token == token) tokenLive = true;
  // The program has ended (or let go of the link): its blocks, also those it
  // handed to VelmoOs, go back to the pool.
  if (token != 0 && !tokenLive) pool().freeOwner(token);
  delayed_.erase(std::remove_if(delayed_.begin(), delayed_.end(), [&](const Delayed &d) { return d.connId == id; }),
                 delayed_.end());
  changed_.notify_all();
}

void Peer::answer(Conn &c, uint32_t seq, int32_t result) {
  AnswerFrame a;
  initFrame(a, FrameType::Answer, seq);
  a.result = result;
  sendDatagram(c.fd.get(), &a, sizeof a, -1, false);
}

void Peer::sendOutcome(int connId, uint32_t seq, int32_t result, const Words &words) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = conns_.find(connId);
    if (it == conns_.end()) return;
    c = it->second;
  }
  sendOutcome(*c, seq, result, words);
}

void Peer::sendOutcome(Conn &c, uint32_t seq, int32_t result, const Words &words) {
  SendAnswerFrame a;
  initFrame(a, FrameType::SendAnswer, seq);
  a.result = result;
  std::memcpy(a.words, words.data(), IPC_MSG_BYTES);
  sendDatagram(c.fd.get(), &a, sizeof a, -1, false);
}

void Peer::handleFrame(Conn &c, const unsigned char *buf, size_t len) {
  FrameHeader h;
  if (!peekHeader(buf, len, &h)) return;  // not ours: ignored
  auto type = static_cast<FrameType>(h.type);

  if (!c.welcomed) {
    HelloFrame hello;
    WelcomeFrame w;
    initFrame(w, FrameType::Welcome, h.seq);
    if (type != FrameType::Hello || !decodeFrame(buf, len, FrameType::Hello, &hello)) return;
    w.windowBase = IPC_VELMO_WINDOW_BASE;
    w.windowSize = windowSize_;
    w.status = hello.version == kVersion ? 0 : -1;
    std::lock_guard<std::mutex> g(lock_);
    c.token = hello.token;
    c.pid = static_cast<pid_t>(hello.pid);
    c.welcomed = true;
    sendDatagram(c.fd.get(), &w, sizeof w, memfd_.get(), false);
    return;
  }

  switch (type) {
    case FrameType::Inquiry: {
      NameFrame f;
      if (!decodeFrame(buf, len, type, &f) || nameLength(f.name) == 0) return answer(c, h.seq, -1);
      std::lock_guard<std::mutex> g(lock_);
      int32_t handle = -1;
      for (size_t i = 0; i < services_.size(); ++i)
        if (services_[i].second && services_[i].first == f.name) handle = static_cast<int32_t>(i);
      return answer(c, h.seq, handle);
    }
    case FrameType::Serve: {
      NameFrame f;
      if (!decodeFrame(buf, len, type, &f) || nameLength(f.name) == 0) return answer(c, h.seq, IPC_ERR_INVALID);
      std::lock_guard<std::mutex> g(lock_);
      // Another program's service stays its own; a thread of the same program
      // may take over.
      auto s = servers_.find(f.name);
      if (s != servers_.end() && s->second != c.id) {
        auto holder = conns_.find(s->second);
        if (holder != conns_.end() && holder->second->token != c.token) return answer(c, h.seq, IPC_ERR_REFUSED);
      }
      servers_[f.name] = c.id;
      changed_.notify_all();
      return answer(c, h.seq, 0);
    }
    case FrameType::Info: {
      InfoAnswerFrame a;
      initFrame(a, FrameType::InfoAnswer, h.seq);
      std::lock_guard<std::mutex> g(lock_);
      Stats s = statsLocked();
      a.windowBase = IPC_VELMO_WINDOW_BASE;
      a.windowSize = windowSize_;
      a.blocksInUse = s.blocks;
      a.bytesInUse = s.bytesInUse;
      a.connections = s.connections;
      a.messages = s.messages;
      a.events = s.events;
      a.notifies = s.notifies;
      a.requests = s.requests;
      a.replies = s.replies;
      std::string text = servicesText();
      std::strncpy(a.services, text.c_str(), sizeof a.services - 1);
      sendDatagram(c.fd.get(), &a, sizeof a, -1, false);
      return;
    }
    case FrameType::Send: {
      SendFrame f;
      if (!decodeFrame(buf, len, type, &f) || f.kind > 2) {
        Words none{};
        return sendOutcome(c, h.seq, IPC_ERR_INVALID, none);
      }
      Incoming in;
      in.kind = static_cast<Kind>(f.kind);
      in.prio = in.kind == Kind::Message ? f.prio : 0;
      std::memcpy(in.words.data(), f.words, IPC_MSG_BYTES);
      in.pid = c.pid;
      std::shared_ptr<const Handler> handler;
      {
        std::lock_guard<std::mutex> g(lock_);
        if (in.kind == Kind::Message) stats_.messages++;
        if (in.kind == Kind::Event) stats_.events++;
        if (in.kind == Kind::Notify) stats_.notifies++;
        if (f.handle >= 0 && static_cast<size_t>(f.handle) < services_.size()) {
          in.service = services_[static_cast<size_t>(f.handle)].first;
          handler = services_[static_cast<size_t>(f.handle)].second;
        }
      }
      if (!handler) return sendOutcome(c, h.seq, IPC_ERR_REFUSED, Words{});
      Outcome out;
      {
        std::lock_guard<std::mutex> one(handlerMu_);
        out = (*handler)(in);
      }
      if (out.action == Outcome::Drop) return;
      int32_t result = out.action == Outcome::Refuse ? IPC_ERR_REFUSED : 0;
      if (out.delayMs > 0) {
        {
          std::lock_guard<std::mutex> g(lock_);
          delayed_.push_back(Delayed{nowUs() + uint64_t{out.delayMs} * 1000u, c.id, h.seq, result, out.words});
        }
        wake();  // the loop keeps the time
        return;
      }
      return sendOutcome(c, h.seq, result, out.words);
    }
    case FrameType::Reply: {
      RequestFrame f;
      if (!decodeFrame(buf, len, type, &f)) return;
      std::lock_guard<std::mutex> g(lock_);
      recordReply(c, f);
      return;
    }
    default:
      return;  // frames only VelmoOs sends, or unknown types: ignored
  }
}

// lock_ held. Only the connection a request went to may answer it.
bool Peer::recordReply(Conn &c, const RequestFrame &f) {
  auto it = pending_.find(f.channel);
  if (it == pending_.end() || it->second.connId != c.id || it->second.done) return false;
  std::memcpy(it->second.reply.data(), f.words, IPC_MSG_BYTES);
  it->second.done = true;
  stats_.replies++;
  changed_.notify_all();
  return true;
}

// The loop takes new connections, runs what requesters read for it and
// sends the answers that were held back.
void Peer::loop() {
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (stop_) return;
      if (!delayed_.empty()) {
        uint64_t now = nowUs(), due = UINT64_MAX;
        for (const auto &d : delayed_) due = std::min(due, d.dueUs);
        timeout = due <= now ? 0 : static_cast<int>(std::min<uint64_t>((due - now + 999) / 1000, 60000));
      }
    }
    struct pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {listen_.get(), POLLIN, 0}};
    int r = ::poll(fds, 2, timeout);
    if (r < 0 && errno != EINTR) return;
    if (r > 0 && (fds[0].revents & POLLIN)) {
      uint64_t v;
      ssize_t n = ::read(wake_.get(), &v, sizeof v);
      (void)n;
    }
    if (r > 0 && (fds[1].revents & POLLIN)) accept();
    std::vector<std::pair<int, std::vector<unsigned char>>> inbox;
    {
      std::lock_guard<std::mutex> g(lock_);
      inbox.swap(inbox_);
    }
    for (const auto &f : inbox) {
      std::shared_ptr<Conn> c;
      {
        std::lock_guard<std::mutex> g(lock_);
        auto it = conns_.find(f.first);
        if (it != conns_.end()) c = it->second;
      }
      if (c) handleFrame(*c, f.second.data(), f.second.size());
    }
    std::vector<Delayed> due;
    {
      std::lock_guard<std::mutex> g(lock_);
      uint64_t now = nowUs();
      for (auto it = delayed_.begin(); it != delayed_.end();) {
        if (it->dueUs <= now) {
          due.push_back(*it);
          it = delayed_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const auto &d : due) sendOutcome(d.connId, d.seq, d.result, d.words);
  }
}

}  // namespace velmo
