// The VelmoOs end of the host link, as a library: tests and the velmosim
// program use it to be VelmoOs. It owns the link's socket and VelmoOs's memory
// window (a memfd handed to every program that connects) with the pool of
// shared blocks (window_pool.h), answers the services it offers through
// handlers, and sends requests to services that programs serve.
//
// Every connection has a reader thread of its own that waits in a blocking
// receive; an event-loop thread takes new connections and sends answers that
// are held back. Handlers run one at a time, on either, and must not block
// or call back into the peer's request functions; everything else may be
// called from any thread.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <common/unique_fd.h>

#include "ipc_core.h"
#include "window_pool.h"

namespace velmolink {
struct RequestFrame;
}

namespace velmo {

using Words = std::array<uint32_t, IPC_MSG_WORDS>;

enum class Kind { Message, Event, Notify };
const char *kindName(Kind k);

// What a program sent to one of VelmoOs's services.
struct Incoming {
  std::string service;
  Kind kind = Kind::Message;
  uint32_t prio = 0;  // class or priority of a message; 0 for events and notifies
  Words words{};
  pid_t pid = 0;  // the sending program
};

// What VelmoOs does with it.
struct Outcome {
  enum Action { Answer, Refuse, Drop } action = Answer;
  Words words{};
  uint32_t delayMs = 0;
};

using Handler = std::function<Outcome(const Incoming &)>;

// Results of the request functions.
enum RequestResult { kRequestOk = 0, kNotServed = -1, kRequestTimeout = -3, kRequestLost = -4 };

struct BlockInfo {
  uint32_t addr = 0;
  uint32_t size = 0;
  bool velmoOwned = false;  // placed by VelmoOs itself, not from ipcAlloc
};

struct Stats {
  uint64_t messages = 0, events = 0, notifies = 0, requests = 0, replies = 0;
  uint32_t blocks = 0, bytesInUse = 0, connections = 0;
};

class Peer {
 public:
  struct Options {
    std::string socketPath;            // empty: $VELMO_LINK_SOCKET or the default
    uint32_t windowSize = 64u << 20;   // bytes; rounded up to whole pages
    // false: a requester blocks in its receive at once, never watching the
    // socket first (what a benchmark's floor does).
    bool watchReplies = true;
  };

  explicit Peer(Options opts);
  ~Peer();
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;

  // Creates the window, binds the socket and starts the event loop. False (with
  // a message in *err) when the socket is in use or cannot be made.
  bool start(std::string *err);
  const std::string &socketPath() const { return socketPath_; }

  // Services VelmoOs offers: ipcInquiryReq finds them; sends reach the handler.
  void offer(const std::string &service, Handler handler);
  void withdraw(const std::string &service);

  // VelmoOs's own memory. place* return the VelmoOs address of a new block that
  // holds the bytes, or 0 when the window is full.
  uint32_t place(const void *data, size_t len);
  uint32_t placeText(const std::string &text);  // with its NUL
  bool release(uint32_t addr);                  // a block from place*
  // Bounds-checked access to any window bytes by VelmoOs address.
  bool read(uint32_t addr, void *out, size_t len) const;
  bool write(uint32_t addr, const void *data, size_t len);
  std::optional<std::string> readString(uint32_t addr, size_t max = 4096) const;
  // The window's bytes in place, or null when the range is outside it. The
  // program may change them at any time.
  const unsigned char *view(uint32_t addr, size_t len) const;
  uint32_t windowBase() const { return IPC_VELMO_WINDOW_BASE; }
  uint32_t windowSize() const { return windowSize_; }
  bool inWindow(uint32_t addr, size_t len) const;
  std::optional<BlockInfo> blockAt(uint32_t addr) const;  // a live block starting at addr
  // The pool of blocks of the window, as VelmoOs maps it.
  velmolink::WindowPool pool() const { return velmolink::WindowPool(book_, local_, windowSize_); }

  // Requests to a program's service.
  bool waitServed(const std::string &service, int timeoutMs);
  // Until no program serves the service (the one that did has gone).
  bool waitUnserved(const std::string &service, int timeoutMs);
  bool served(const std::string &service) const;
  // Sends and waits for the reply: kRequestOk with *reply filled, or a failure.
  int request(const std::string &service, const Words &words, Words *reply, int timeoutMs);
  // The same in two steps: send returns a ticket (0 when not served), await
  // waits for its reply.
  uint64_t sendRequest(const std::string &service, const Words &words);
  int awaitReply(uint64_t ticket, Words *reply, int timeoutMs);

  Stats stats() const;

 private:
  struct Conn;
  struct Pending {
    bool done = false;
    bool lost = false;
    Words reply{};
    int connId = 0;
  };
  struct Delayed {
    uint64_t dueUs;
    int connId;
    uint32_t seq;
    int32_t result;
    Words words;
  };

  void loop();
  void accept();
  void reader();
  void readConn(std::shared_ptr<Conn> c);
  void handleFrame(Conn &c, const unsigned char *buf, size_t len);
  void dropConn(int id);
  void answer(Conn &c, uint32_t seq, int32_t result);
  void sendOutcome(Conn &c, uint32_t seq, int32_t result, const Words &words);
  void sendOutcome(int connId, uint32_t seq, int32_t result, const Words &words);
  void wake();
  bool receiveDirect(Conn &c, uint64_t ticket, std::chrono::steady_clock::time_point start,
                     std::chrono::steady_clock::time_point deadline, Words *reply, int *result);
  bool recordReply(Conn &c, const velmolink::RequestFrame &f);  // lock_ held
  std::string servicesText() const;  // lock_ held
  Stats statsLocked() const;         // lock_ held

  Options opts_;
  std::string socketPath_;
  uint32_t windowSize_ = 0;
  UniqueFd memfd_, listen_, wake_;
  uint32_t bookBytes_ = 0;
  unsigned char *book_ = nullptr;   // the pool's bookkeeping; the window follows it
  unsigned char *local_ = nullptr;  // the window's first byte

  mutable std::mutex lock_;
  std::condition_variable changed_;
  // The reply watch of receiveDirect: how long, how its luck stands, and how
  // often it tries again after it stopped.
  static constexpr int kSpinUs = 60, kSpinScoreMax = 16;
  static constexpr uint32_t kSpinProbeEvery = 256;
  static constexpr uint64_t kDirectIdleUs = 20000;
  std::atomic<int> spinScore_{kSpinScoreMax / 2};
  std::atomic<uint32_t> spinTurns_{0};
  std::map<int, std::shared_ptr<Conn>> conns_;
  // Reader threads: those that have not ended, those without a connection,
  // and the connections that wait for one.
  int readers_ = 0, idleReaders_ = 0;
  std::deque<std::shared_ptr<Conn>> unserved_;
  std::condition_variable work_, readersDone_;
  std::mutex handlerMu_;  // one handler at a time
  std::vector<std::pair<int, std::vector<unsigned char>>> inbox_;  // frames requesters read for the loop
  int nextConn_ = 1;
  // Index is the handle; a handler is shared so that a call holds it without lock_.
  std::vector<std::pair<std::string, std::shared_ptr<const Handler>>> services_;
  std::map<std::string, int> servers_;                       // served service -> connection
  std::map<uint64_t, Pending> pending_;  // ticket == channel
  std::map<uint64_t, Pending>::node_type spare_;
  uint32_t nextChannel_ = 1;
  std::vector<Delayed> delayed_;
  Stats stats_;
  std::atomic<bool> stop_{false};  // written under lock_; a reader thread also looks without it
  std::thread thread_;
};

}  // namespace velmo
