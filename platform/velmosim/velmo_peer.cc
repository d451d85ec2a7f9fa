#include "velmo_peer.h"

#include <sched.h>
#include <sys/epoll.h>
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

#include "link_protocol.h"
#include "link_socket.h"
#include "window_pool.h"

namespace velmo {

using namespace velmolink;

namespace {

// Delays are kept in microseconds: an answer delayed by N ms never goes out
// before N whole milliseconds have passed.
// Keys of the loop's epoll set besides the connections' ids.
constexpr uint64_t kWakeKey = ~uint64_t{0};
constexpr uint64_t kListenKey = ~uint64_t{0} - 1;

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
  // Whoever reads the socket holds readMu. A connection is "direct" while
  // requesters wait on it for their replies themselves (lock_ guards the
  // flag): the event loop leaves it alone then, until it has been idle for a
  // while (lastDirectUs).
  std::mutex readMu;
  bool direct = false;
  uint64_t lastDirectUs = 0;
  long recvTimeoutMs = 0;  // the socket's receive time-out now (readMu); 0: not set
};

Peer::Peer(Options opts) : opts_(std::move(opts)) {}

Peer::~Peer() {
  {
    std::lock_guard<std::mutex> g(lock_);
    stop_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  conns_.clear();
  if (listen_.valid()) ::unlink(socketPath_.c_str());
  if (local_) munmap(local_, windowSize_);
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

  memfd_.reset(memfd_create("velmo-window", MFD_CLOEXEC));
  if (!memfd_.valid() || ftruncate(memfd_.get(), windowSize_) != 0) {
    *err = std::string("memory window: ") + std::strerror(errno);
    return false;
  }
  void *p = mmap(nullptr, windowSize_, PROT_READ | PROT_WRITE, MAP_SHARED, memfd_.get(), 0);
  if (p == MAP_FAILED) {
    *err = std::string("memory window: ") + std::strerror(errno);
    return false;
  }
  local_ = static_cast<unsigned char *>(p);
  if (WindowPool(local_, windowSize_).format() != 0) {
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
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  struct epoll_event we = {}, le = {};
  we.events = le.events = EPOLLIN;
  we.data.u64 = kWakeKey;
  le.data.u64 = kListenKey;
  if (!epoll_.valid() || ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &we) != 0 ||
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listen_.get(), &le) != 0) {
    *err = std::string("epoll: ") + std::strerror(errno);
    return false;
  }
  // The event thread says that this VelmoOs is there for as long as it
  // runs; programs may look as soon as start returns.
  std::promise<int> holding;
  std::future<int> held = holding.get_future();
  thread_ = std::thread([this, &holding] {
    holding.set_value(WindowPool(local_, windowSize_).holdAlive());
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
  if (WindowPool(local_, windowSize_).alloc(static_cast<uint32_t>(len), 0, &offset, &serial) != 0) return 0;
  std::memcpy(local_ + offset, data, len);
  return IPC_VELMO_WINDOW_BASE + offset;
}

uint32_t Peer::placeText(const std::string &text) { return place(text.c_str(), text.size() + 1); }

bool Peer::release(uint32_t addr) {
  if (addr < IPC_VELMO_WINDOW_BASE) return false;
  WindowPool pool(local_, windowSize_);
  PoolSlot slot;
  if (pool.find(addr - IPC_VELMO_WINDOW_BASE, &slot) != 0 || slot.owner != 0) return false;
  return pool.free(slot.offset, slot.serial, slot.size, false) == 0;
}

std::optional<BlockInfo> Peer::blockAt(uint32_t addr) const {
  if (addr < IPC_VELMO_WINDOW_BASE || !local_) return std::nullopt;
  PoolSlot slot;
  if (WindowPool(local_, windowSize_).find(addr - IPC_VELMO_WINDOW_BASE, &slot) != 0) return std::nullopt;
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
  Pending p;
  p.connId = c->first;
  pending_[channel] = p;
  stats_.requests++;
  if (sendDatagram(c->second->fd.get(), &f, sizeof f, -1, false) != 0) pending_[channel].lost = true;
  return channel;
}

int Peer::awaitReply(uint64_t ticket, Words *reply, int timeoutMs) {
  auto start = std::chrono::steady_clock::now();  // the clock of nowUs
  auto deadline = start + std::chrono::milliseconds(timeoutMs);
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = pending_.find(ticket);
    if (it == pending_.end()) return kNotServed;
    auto c = conns_.find(it->second.connId);
    if (c != conns_.end() && !it->second.done && !it->second.lost) {
      conn = c->second;
      setDirect(*conn, true);
      conn->lastDirectUs = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(start.time_since_epoch()).count());
    }
  }
  if (conn) receiveDirect(*conn, ticket, start, deadline);

  std::unique_lock<std::mutex> g(lock_);
  if (conn) conn->lastDirectUs = nowUs();
  if (pending_.find(ticket) == pending_.end()) return kRequestLost;
  bool ok = changed_.wait_until(g, deadline, [&] {
    auto p = pending_.find(ticket);
    return p == pending_.end() || p->second.done || p->second.lost;
  });
  auto it = pending_.find(ticket);
  if (it == pending_.end()) return kRequestLost;
  Pending p = it->second;
  pending_.erase(it);
  if (!ok) return kRequestTimeout;
  if (p.lost && !p.done) return kRequestLost;
  if (reply) *reply = p.reply;
  return kRequestOk;
}

bool Peer::replied(uint64_t ticket) {
  std::lock_guard<std::mutex> g(lock_);
  auto p = pending_.find(ticket);
  return p == pending_.end() || p->second.done || p->second.lost;
}

// The requester reads its reply from the program's connection itself, as the
// program's own client would: no hop through the event loop and its wake-up.
// Frames other than replies go to the event loop, whose thread runs the
// handlers. A short watch for the reply first saves the sleep and wake-up of
// a blocking receive, but only while the program runs on another CPU: sharing
// this one, it cannot answer until the watch gives up, and the watch only
// costs. So the watch keeps a score of how often the reply came during it:
// it goes on while it wins, stops after losses, and tries again once in a
// while in case things changed.
void Peer::receiveDirect(Conn &c, uint64_t ticket, std::chrono::steady_clock::time_point start,
                         std::chrono::steady_clock::time_point deadline) {
  // The clock is read again only when something took time.
  auto now = start;
  std::unique_lock<std::mutex> reader(c.readMu, std::try_to_lock);
  if (!reader.owns_lock()) {
    reader.lock();
    now = std::chrono::steady_clock::now();
  }
  bool nowFresh = true;
  alignas(8) unsigned char buf[kMaxFrameBytes];
  uint32_t turn = spinTurns_.fetch_add(1, std::memory_order_relaxed);
  int score = spinScore_.load(std::memory_order_relaxed);
  bool watch = score > 0 || turn % kSpinProbeEvery == 0;
  auto watchUntil = now + std::chrono::microseconds(kSpinUs);
  bool won = false;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(lock_);
      auto p = pending_.find(ticket);
      if (p == pending_.end() || p->second.done || p->second.lost || !c.direct) break;
    }
    if (!nowFresh) now = std::chrono::steady_clock::now();
    nowFresh = false;
    if (now >= deadline) break;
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
        if (setReceiveTimeout(c.fd.get(), left) != 0) break;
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
      // Hung up: the event loop drops the connection and fails what waits.
      std::lock_guard<std::mutex> g(lock_);
      setDirect(c, false);
      wake();
      break;
    }
    FrameHeader h;
    if (peekHeader(buf, static_cast<size_t>(n), &h) && h.type == static_cast<uint32_t>(FrameType::Reply)) {
      handleFrame(c, buf, static_cast<size_t>(n));
      if (watch && !won && replied(ticket)) {
        won = true;
        spinScore_.store(std::min(score + 1, kSpinScoreMax), std::memory_order_relaxed);
      }
      continue;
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
  if (local_ && WindowPool(local_, windowSize_).figures(&f) == 0) {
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
    auto c = std::make_shared<Conn>();
    c->fd.reset(fd);
    c->id = nextConn_++;
    struct epoll_event e = {};
    e.events = EPOLLIN;
    e.data.u64 = static_cast<uint64_t>(c->id);
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &e) != 0) continue;  // it closes with c
    conns_[c->id] = std::move(c);
  }
}

void Peer::dropConn(int id) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  uint64_t token = it->second->token;
  setDirect(*it->second, false);
  // A requester may hold the connection a while yet: out of the set now.
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second->fd.get(), nullptr);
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
  if (token != 0 && !tokenLive) WindowPool(local_, windowSize_).freeOwner(token);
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
  std::lock_guard<std::mutex> g(lock_);
  auto it = conns_.find(connId);
  if (it == conns_.end()) return;
  SendAnswerFrame a;
  initFrame(a, FrameType::SendAnswer, seq);
  a.result = result;
  std::memcpy(a.words, words.data(), IPC_MSG_BYTES);
  sendDatagram(it->second->fd.get(), &a, sizeof a, -1, false);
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
        return sendOutcome(c.id, h.seq, IPC_ERR_INVALID, none);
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
      Words none{};
      if (!handler) return sendOutcome(c.id, h.seq, IPC_ERR_REFUSED, none);
      Outcome out = (*handler)(in);
      if (out.action == Outcome::Drop) return;
      int32_t result = out.action == Outcome::Refuse ? IPC_ERR_REFUSED : 0;
      if (out.delayMs > 0) {
        std::lock_guard<std::mutex> g(lock_);
        delayed_.push_back(Delayed{nowUs() + uint64_t{out.delayMs} * 1000u, c.id, h.seq, result, out.words});
        return;
      }
      return sendOutcome(c.id, h.seq, result, out.words);
    }
    case FrameType::Reply: {
      RequestFrame f;
      if (!decodeFrame(buf, len, type, &f)) return;
      std::lock_guard<std::mutex> g(lock_);
      auto it = pending_.find(f.channel);
      // Only the connection a request went to may answer it.
      if (it == pending_.end() || it->second.connId != c.id || it->second.done) return;
      std::memcpy(it->second.reply.data(), f.words, IPC_MSG_BYTES);
      it->second.done = true;
      stats_.replies++;
      changed_.notify_all();
      return;
    }
    default:
      return;  // frames only VelmoOs sends, or unknown types: ignored
  }
}

// Only the loop and awaitReply change who reads a connection; lock_ held.
void Peer::setDirect(Conn &c, bool direct) {
  if (c.direct == direct) return;
  c.direct = direct;
  directConns_ += direct ? 1 : -1;
  // A connection its requesters read is watched for a hang-up only, so that
  // the replies they wait for do not wake the loop as well.
  struct epoll_event e = {};
  e.events = direct ? 0u : static_cast<uint32_t>(EPOLLIN);
  e.data.u64 = static_cast<uint64_t>(c.id);
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.fd.get(), &e);
}

void Peer::loop() {
  constexpr int kEvents = 64;
  struct epoll_event events[kEvents];
  alignas(8) unsigned char buf[kMaxFrameBytes];
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (stop_) return;
      if (directConns_ > 0) {
        // A connection whose requesters read it themselves comes back to
        // the loop once it has been idle for a while and nobody reads it.
        uint64_t now = nowUs();
        for (const auto &c : conns_) {
          if (!c.second->direct) continue;
          if (now - c.second->lastDirectUs < kDirectIdleUs || !c.second->readMu.try_lock()) {
            timeout = static_cast<int>(kDirectIdleUs / 1000);
            continue;
          }
          setDirect(*c.second, false);
          c.second->readMu.unlock();
        }
      }
      if (!delayed_.empty()) {
        uint64_t now = nowUs(), due = UINT64_MAX;
        for (const auto &d : delayed_) due = std::min(due, d.dueUs);
        int delay = due <= now ? 0 : static_cast<int>(std::min<uint64_t>((due - now + 999) / 1000, 60000));
        timeout = timeout < 0 ? delay : std::min(timeout, delay);
      }
    }
    int r = ::epoll_wait(epoll_.get(), events, kEvents, timeout);
    if (r < 0 && errno != EINTR) return;
    for (int i = 0; i < r; ++i) {
      uint64_t key = events[i].data.u64;
      if (key == kWakeKey) {
        uint64_t v;
        ssize_t n = ::read(wake_.get(), &v, sizeof v);
        (void)n;
        continue;
      }
      if (key == kListenKey) {
        accept();
        continue;
      }
      int id = static_cast<int>(key);
      bool drop = false;
      std::shared_ptr<Conn> c;
      {
        std::lock_guard<std::mutex> g(lock_);
        auto it = conns_.find(id);
        if (it != conns_.end()) c = it->second;
      }
      if (!c) continue;
      std::unique_lock<std::mutex> reader(c->readMu, std::try_to_lock);
      if (!reader.owns_lock()) continue;  // a requester reads it, and sees the hang-up itself
      {
        std::lock_guard<std::mutex> g(lock_);
        if (c->direct && !(events[i].events & (EPOLLHUP | EPOLLERR))) continue;
        setDirect(*c, false);
      }
      // Until the socket is empty: with the program on this CPU, its next
      // frame is often there by then, and saves a wait. A burst at most,
      // then the others get a turn.
      for (int k = 0; k < 64; ++k) {
        {
          std::lock_guard<std::mutex> g(lock_);
          if (c->direct) break;
        }
        long n = recvDatagram(c->fd.get(), buf, sizeof buf);
        if (n == -EAGAIN || n == -EINTR) break;
        if (n == -EMSGSIZE) continue;
        if (n <= 0) {
          drop = true;
          break;
        }
        handleFrame(*c, buf, static_cast<size_t>(n));
      }
      reader.unlock();
      if (drop) dropConn(id);
    }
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
