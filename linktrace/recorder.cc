// The link recorder: a library put in front of libipc_core with LD_PRELOAD.
// Each of the link's calls goes on to the real library unchanged and is
// recorded (trace_format.h) with what it carried: the service, the handle or
// channel, the words both ways, and the bytes of every word that is an
// address in VelmoOs's window or in a block the program allocated. The
// recording is made in the calling thread's ring (recorder_core.h), without
// a lock or a system call; a writer thread puts it on disk. Nothing starts
// before the first link call, so the shells and tools a program runs carry
// the library along without a trace of their own.
//
// tmrTimeClockGet is left alone: it carries nothing to or from VelmoOs, and
// the link tools time their calls with it.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ipc_core.h"
#include "recorder_core.h"
#include "trace_format.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace linktrace {
namespace {

// The window's size where the library cannot tell it: the device build's
// setting (the same one the programs check addresses against).
#ifdef VELMO_TRACE_WINDOW_BYTES
constexpr uint32_t kDefaultWindow = VELMO_TRACE_WINDOW_BYTES;
#else
constexpr uint32_t kDefaultWindow = 16u << 20;
#endif
constexpr int kHandles = 64;
constexpr int kBlocks = 128;

// Service names of the handles that ipcInquiryReq gave out. A slot is written
// once per lookup, rarely; readers take the name only while the slot is whole.
struct HandleSlot {
  std::atomic<int> state{0};  // 0 empty, 1 being written, 2 whole
  int32_t handle = 0;
  char name[kServiceBytes] = {};
};

// Blocks from ipcAlloc: where a VelmoOs address of one of them is in this
// process, and where the block ends.
struct BlockSlot {
  std::atomic<uint32_t> peer{0};  // 0: free
  std::atomic<uint32_t> size{0};
  std::atomic<uintptr_t> local{0};
};

// The process's one record of what the recorder knows and does. It lives as
// long as the process: its threads may record until the very end.
struct RecorderState {
  Recorder rec;
  HandleSlot handles[kHandles];
  BlockSlot blocks[kBlocks];
  std::atomic<int> blocksUsed{0};  // slots at or above are still untouched
  std::atomic<uintptr_t> windowLocal{0};  // from ipcVelmomemMap, 0 until the program asks
  std::atomic<uint32_t> windowSize{kDefaultWindow};
  std::atomic<int> state{0};  // 0 not started, 1 recording, 2 off (could not start, or exiting)
  pthread_mutex_t startMu = PTHREAD_MUTEX_INITIALIZER;
  std::atomic<uint32_t> forks{0};  // forked children this process has been
};

RecorderState &st() {
  static RecorderState *s = new RecorderState;
  return *s;
}
Recorder &recorder() { return st().rec; }

struct ThreadState {
  uint32_t gen = 0;  // of the fork generation tid was read in
  uint32_t tid = 0;
  bool busy = false;  // inside a recorded call: a call made from within is forwarded only
  // Channels of the last requests this thread received, for the service
  // name of their replies.
  uint32_t channels[4] = {};
  char services[4][kServiceBytes] = {};
  unsigned next = 0;
};
thread_local ThreadState tState;

uint64_t nowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint32_t threadId() {
  uint32_t gen = st().forks.load(std::memory_order_relaxed);
  if (tState.tid == 0 || tState.gen != gen) {
    tState.tid = static_cast<uint32_t>(syscall(SYS_gettid));
    tState.gen = gen;
  }
  return tState.tid;
}

template <typename F>
F real(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

uint32_t envNumber(const char *name, uint64_t dflt, uint64_t max) {
  const char *v = std::getenv(name);
  if (!v || !*v) return static_cast<uint32_t>(dflt);
  char *end = nullptr;
  unsigned long long n = std::strtoull(v, &end, 0);
  if (end && (*end == 'K' || *end == 'k')) n <<= 10, ++end;
  else if (end && (*end == 'M' || *end == 'm')) n <<= 20, ++end;
  if (!end || *end || n > max) return static_cast<uint32_t>(dflt);
  return static_cast<uint32_t>(n);
}

// The program's file name (what a device's ps shows), for the trace's name.
std::string programName() {
  std::string name = program_invocation_short_name ? program_invocation_short_name : "";
  for (char &c : name)
    if (c == '/' || c == ' ') c = '_';
  return name.empty() ? "program" : name;
}

void forkChild() {
  recorder().forget();
  st().forks.fetch_add(1, std::memory_order_relaxed);
  st().state.store(0, std::memory_order_relaxed);
  pthread_mutex_unlock(&st().startMu);
}
void forkPrepare() { pthread_mutex_lock(&st().startMu); }
void forkParent() { pthread_mutex_unlock(&st().startMu); }

__attribute__((destructor)) void atExit() {
  st().state.store(2, std::memory_order_relaxed);
  recorder().stop();
}

// Starts recording at the first call; false while recording is off.
bool recording() {
  int s = st().state.load(std::memory_order_acquire);
  if (s == 1) return recorder().running();
  if (s == 2) return false;
  pthread_mutex_lock(&st().startMu);
  if (st().state.load(std::memory_order_relaxed) == 0) {
    static bool atfork = false;
    if (!atfork) {
      pthread_atfork(forkPrepare, forkParent, forkChild);
      atfork = true;
    }
    RecorderConfig c;
    const char *dir = std::getenv(kEnvDir);
    c.dir = dir && *dir ? dir : kDefaultDir;
    c.name = programName();
    c.cap = envNumber(kEnvCap, 4096, 1u << 24);
    c.fileSize = envNumber(kEnvFileSize, 16u << 20, 0xffffffffu);
    c.files = envNumber(kEnvFiles, 8, 100000);
    c.bufferBytes = envNumber(kEnvBuffer, 1u << 20, 1u << 30);
    st().windowSize.store(envNumber(kEnvWindow, kDefaultWindow, 0xbfffffffu), std::memory_order_relaxed);
    struct timespec rt, mono;
    clock_gettime(CLOCK_REALTIME, &rt);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    char text[256];
    std::snprintf(text, sizeof text, "format=%u program=%s pid=%d window=0x%08x cap=%u realtime=%lld.%09ld monotonic=%lld.%09ld",
                  kFormatVersion, c.name.c_str(), static_cast<int>(getpid()), IPC_VELMO_WINDOW_BASE, c.cap,
                  static_cast<long long>(rt.tv_sec), rt.tv_nsec, static_cast<long long>(mono.tv_sec), mono.tv_nsec);
    c.session = text;
    std::string why;
    if (recorder().start(c, &why)) {
      st().state.store(1, std::memory_order_release);
    } else {
      st().state.store(2, std::memory_order_release);
      std::fprintf(stderr, "velmo trace: nothing recorded: %s\n", why.c_str());
    }
  }
  pthread_mutex_unlock(&st().startMu);
  return st().state.load(std::memory_order_acquire) == 1;
}

void nameHandle(int32_t handle, const char *service) {
  for (HandleSlot &s : st().handles) {
    if (s.state.load(std::memory_order_acquire) == 2 && s.handle == handle) {
      int whole = 2;
      if (!s.state.compare_exchange_strong(whole, 1, std::memory_order_acq_rel)) return;
      std::strncpy(s.name, service, kServiceBytes - 1);
      s.state.store(2, std::memory_order_release);
      return;
    }
  }
  for (HandleSlot &s : st().handles) {
    int empty = 0;
    if (!s.state.compare_exchange_strong(empty, 1, std::memory_order_acq_rel)) continue;
    s.handle = handle;
    std::strncpy(s.name, service, kServiceBytes - 1);
    s.state.store(2, std::memory_order_release);
    return;
  }
}

void handleName(int32_t handle, char (&out)[kServiceBytes]) {
  for (HandleSlot &s : st().handles) {
    if (s.state.load(std::memory_order_acquire) != 2 || s.handle != handle) continue;
    std::memcpy(out, s.name, kServiceBytes);
    if (s.state.load(std::memory_order_acquire) != 2) std::memset(out, 0, kServiceBytes);
    out[kServiceBytes - 1] = '\0';
    return;
  }
}

void noteBlock(const IpcBuffer &b) {
  for (int i = 0; i < kBlocks; ++i) {
    BlockSlot &s = st().blocks[i];
    uint32_t free = 0;
    if (!s.peer.compare_exchange_strong(free, 0xffffffffu, std::memory_order_acq_rel)) continue;
    int used = st().blocksUsed.load(std::memory_order_relaxed);
    while (used < i + 1 && !st().blocksUsed.compare_exchange_weak(used, i + 1, std::memory_order_relaxed)) {
    }
    s.size.store(b.size, std::memory_order_relaxed);
    s.local.store(static_cast<uintptr_t>(b.localAddr), std::memory_order_relaxed);
    s.peer.store(b.peerAddr, std::memory_order_release);
    return;
  }
}

void forgetBlock(uint32_t peer) {
  int used = st().blocksUsed.load(std::memory_order_acquire);
  for (int i = 0; i < used; ++i) {
    BlockSlot &s = st().blocks[i];
    uint32_t p = peer;
    if (p != 0 && s.peer.compare_exchange_strong(p, 0, std::memory_order_acq_rel)) return;
  }
}

// Where the bytes at VelmoOs address addr are in this process, and how many
// follow them within their block or the window; null when unknown.
const unsigned char *locate(uint32_t addr, uint32_t *avail) {
  if (addr < IPC_VELMO_WINDOW_BASE) return nullptr;
  int used = st().blocksUsed.load(std::memory_order_acquire);
  for (int i = 0; i < used; ++i) {
    BlockSlot &s = st().blocks[i];
    uint32_t peer = s.peer.load(std::memory_order_acquire);
    if (peer == 0 || peer == 0xffffffffu || addr < peer) continue;
    uint32_t size = s.size.load(std::memory_order_relaxed);
    if (addr - peer >= size) continue;
    *avail = size - (addr - peer);
    return reinterpret_cast<const unsigned char *>(s.local.load(std::memory_order_relaxed) + (addr - peer));
  }
  uintptr_t base = st().windowLocal.load(std::memory_order_acquire);
  uint32_t size = st().windowSize.load(std::memory_order_relaxed);
  if (base == 0 || addr - IPC_VELMO_WINDOW_BASE >= size) return nullptr;
  *avail = size - (addr - IPC_VELMO_WINDOW_BASE);
  return reinterpret_cast<const unsigned char *>(base + (addr - IPC_VELMO_WINDOW_BASE));
}

// A record of one call, made in place in the thread's ring.
class Call {
 public:
  Call(Kind kind, uint32_t words, uint32_t answer) : start_(nowNs()) {
    if (tState.busy || !recording()) return;
    Recorder &rec = recorder();
    uint32_t cap = rec.cap();
    // Room for everything the record can hold: header, both word arrays,
    // a block header per word and the capped bytes.
    uint32_t most = sizeof(RecordHeader) + 4 * (words + answer) + (words + answer) * (sizeof(BlockHeader) + 3) + cap;
    if (!w_.open(rec, most)) return;
    open_ = true;
    tState.busy = true;
    h_.kind = static_cast<uint8_t>(kind);
    h_.headerBytes = sizeof h_;
    h_.tid = threadId();
    h_.wordCount = static_cast<uint8_t>(words);
    h_.answerCount = static_cast<uint8_t>(answer);
    left_ = cap;
    w_.zeros(sizeof h_);
  }
  ~Call() {
    if (open_) tState.busy = false;
  }
  bool on() const { return open_; }
  RecordHeader &header() { return h_; }
  void service(const char *name) {
    if (name) std::strncpy(h_.service, name, kServiceBytes - 1);
  }
  // The words and, for those that address known memory, their bytes.
  void words(const uint32_t *w, uint32_t n) {
    if (!open_) return;
    if (w) w_.put(w, 4 * n); else w_.zeros(4 * n);
  }
  // The cap is shared out among the words that address something: each
  // takes what it needs of an even share of what is left.
  void blocks(const uint32_t *w, uint32_t n, BlockSource source) {
    if (!open_ || !w) return;
    const unsigned char *where[IPC_MSG_WORDS] = {};
    uint32_t avail[IPC_MSG_WORDS] = {}, count = 0;
    for (uint32_t i = 0; i < n && i < IPC_MSG_WORDS; ++i) {
      if (w[i] < IPC_VELMO_WINDOW_BASE) continue;
      bool seen = false;
      for (uint32_t j = 0; j < i && !seen; ++j) seen = where[j] && w[j] == w[i];
      if (!seen && (where[i] = locate(w[i], &avail[i]))) ++count;
    }
    if (count == 0) return;
    for (uint32_t i = 0; i < n && i < IPC_MSG_WORDS && left_ > 0; ++i) {
      const unsigned char *p = where[i];
      if (!p) continue;
      uint32_t share = left_ / count--;
      BlockHeader b{};
      b.addr = w[i];
      b.length = avail[i] < share ? avail[i] : share;
      b.source = static_cast<uint8_t>(source);
      b.word = static_cast<uint8_t>(i);
      if (b.length < avail[i]) {
        b.flags = kFlagCapped;
        h_.flags |= kFlagCapped;
      }
      w_.put(&b, sizeof b);
      w_.put(p, b.length);
      w_.zeros(pad4(b.length) - b.length);
      left_ -= b.length;
      ++h_.blockCount;
    }
  }
  // The answer's words go where the header said they would: after the words.
  void answer(const uint32_t *a) {
    if (!open_) return;
    uint32_t at = sizeof h_ + 4 * h_.wordCount;
    if (a) w_.patch(at, a, 4 * h_.answerCount);
  }
  void reserveAnswer() {
    if (open_) w_.zeros(4 * h_.answerCount);
  }
  void commit(int32_t result) {
    if (!open_) return;
    uint64_t end = nowNs();
    uint64_t us = (end - start_) / 1000;
    h_.result = result;
    h_.seq = recorder().nextSeq();
    h_.durationUs = us > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(us);
    w_.patch(0, &h_, sizeof h_);
    w_.commit(end);
  }

 private:
  RecordWriter w_;
  RecordHeader h_{};
  uint64_t start_;
  uint32_t left_ = 0;
  bool open_ = false;
};

using InquiryFn = int32_t (*)(const char *);
using AllocFn = int32_t (*)(IpcBuffer *, uint32_t);
using FreeFn = int32_t (*)(IpcBuffer *);
using MsgFn = int32_t (*)(int32_t, uint32_t, const uint32_t *, uint32_t *, uint32_t);
using EvtFn = int32_t (*)(int32_t, const uint32_t *, uint32_t *, uint32_t);
using NotifyFn = int32_t (*)(int32_t, const uint32_t *, uint32_t);
using RecvFn = int32_t (*)(const char *, uint32_t *, void *);
using SendFn = int32_t (*)(uint32_t, const void *);
using MapFn = void *(*)();
using SizeFn = uint32_t (*)();
using InfoFn = int32_t (*)(int, char **, char **);

int32_t sendCall(Kind kind, int32_t handle, uint32_t prio, const uint32_t *args, uint32_t *answer, uint32_t timeoutMs) {
  static MsgFn msg = real<MsgFn>("ipcMsgSend");
  static EvtFn evt = real<EvtFn>("ipcEvtSend");
  static NotifyFn notify = real<NotifyFn>("ipcNotify");
  bool answered = kind != Kind::Notify;
  Call c(kind, IPC_MSG_WORDS, answered ? IPC_MSG_WORDS : 0);
  if (c.on()) {
    c.header().handle = handle;
    c.header().arg = prio;
    c.header().timeoutMs = timeoutMs;
    handleName(handle, c.header().service);
    c.words(args, IPC_MSG_WORDS);
    c.reserveAnswer();
    c.blocks(args, IPC_MSG_WORDS, BlockSource::Words);
  }
  int32_t r;
  if (kind == Kind::Message) r = msg ? msg(handle, prio, args, answer, timeoutMs) : IPC_ERR_LINK;
  else if (kind == Kind::Event) r = evt ? evt(handle, args, answer, timeoutMs) : IPC_ERR_LINK;
  else r = notify ? notify(handle, args, timeoutMs) : IPC_ERR_LINK;
  if (c.on() && answered && r == 0 && answer) {
    c.answer(answer);
    c.blocks(answer, IPC_MSG_WORDS, BlockSource::Answer);
  }
  c.commit(r);
  return r;
}

}  // namespace
}  // namespace linktrace

using namespace linktrace;

EXPORT int32_t ipcInquiryReq(const char *service) {
  static InquiryFn fn = real<InquiryFn>("ipcInquiryReq");
  Call c(Kind::Inquiry, 0, 0);
  c.service(service);
  int32_t r = fn ? fn(service) : -1;
  if (r >= 0 && service) nameHandle(r, service);
  c.header().handle = r;
  c.commit(r);
  return r;
}

EXPORT int32_t ipcAlloc(IpcBuffer *buf, uint32_t size) {
  static AllocFn fn = real<AllocFn>("ipcAlloc");
  Call c(Kind::Alloc, 4, 0);
  int32_t r = fn ? fn(buf, size) : IPC_ERR_LINK;
  if (r == 0 && buf && buf->size > 0) noteBlock(*buf);
  c.header().arg = size;
  c.words(buf ? reinterpret_cast<const uint32_t *>(buf) : nullptr, 4);
  c.commit(r);
  return r;
}

EXPORT int32_t ipcFree(IpcBuffer *buf) {
  static FreeFn fn = real<FreeFn>("ipcFree");
  Call c(Kind::Free, 4, 0);
  c.words(buf ? reinterpret_cast<const uint32_t *>(buf) : nullptr, 4);
  uint32_t peer = buf ? buf->peerAddr : 0;
  int32_t r = fn ? fn(buf) : IPC_ERR_LINK;
  if (r >= 0) forgetBlock(peer);
  c.commit(r);
  return r;
}

EXPORT int32_t ipcMsgSend(int32_t handle, uint32_t prio, const uint32_t *args, uint32_t *answer, uint32_t timeoutMs) {
  return sendCall(Kind::Message, handle, prio, args, answer, timeoutMs);
}

EXPORT int32_t ipcEvtSend(int32_t handle, const uint32_t *args, uint32_t *answer, uint32_t timeoutMs) {
  return sendCall(Kind::Event, handle, 0, args, answer, timeoutMs);
}

EXPORT int32_t ipcNotify(int32_t handle, const uint32_t *args, uint32_t timeoutMs) {
  return sendCall(Kind::Notify, handle, 0, args, nullptr, timeoutMs);
}

EXPORT int32_t ipcResRecv(const char *service, uint32_t *channel, void *request) {
  static RecvFn fn = real<RecvFn>("ipcResRecv");
  int32_t r = fn ? fn(service, channel, request) : IPC_ERR_LINK;
  if (r == IPC_ERR_AGAIN) return r;  // nothing came: the loop's idle turns are not recorded
  bool got = r == 0 && channel && request;
  Call c(Kind::Request, got ? IPC_MSG_WORDS : 0, 0);
  if (c.on()) {
    c.service(service);
    if (got) {
      uint32_t words[IPC_MSG_WORDS];
      std::memcpy(words, request, sizeof words);
      c.header().handle = static_cast<int32_t>(*channel);
      c.words(words, IPC_MSG_WORDS);
      c.blocks(words, IPC_MSG_WORDS, BlockSource::Words);
      ThreadState &t = tState;
      t.channels[t.next % 4] = *channel;
      std::strncpy(t.services[t.next % 4], service ? service : "", kServiceBytes - 1);
      t.next++;
    }
  }
  c.commit(r);
  return r;
}

EXPORT int32_t ipcResSend(uint32_t channel, const void *reply) {
  static SendFn fn = real<SendFn>("ipcResSend");
  Call c(Kind::Reply, IPC_MSG_WORDS, 0);
  if (c.on()) {
    c.header().handle = static_cast<int32_t>(channel);
    const ThreadState &t = tState;
    for (unsigned i = 0; i < 4; ++i)
      if (t.channels[i] == channel && t.services[i][0]) c.service(t.services[i]);
    uint32_t words[IPC_MSG_WORDS] = {};
    if (reply) std::memcpy(words, reply, sizeof words);
    c.words(words, IPC_MSG_WORDS);
    c.blocks(words, IPC_MSG_WORDS, BlockSource::Words);
  }
  int32_t r = fn ? fn(channel, reply) : IPC_ERR_LINK;
  c.commit(r);
  return r;
}

EXPORT void *ipcVelmomemMap(void) {
  static MapFn fn = real<MapFn>("ipcVelmomemMap");
  // The host library's own addition, where there is one: the window's size.
  static SizeFn size = real<SizeFn>("ipcVelmomemSize");
  Call c(Kind::Map, 2, 0);
  void *p = fn ? fn() : nullptr;
  if (p) {
    if (size && !std::getenv(kEnvWindow))
      if (uint32_t n = size()) st().windowSize.store(n, std::memory_order_relaxed);
    st().windowLocal.store(reinterpret_cast<uintptr_t>(p), std::memory_order_release);
  }
  uint64_t base = reinterpret_cast<uintptr_t>(p);
  uint32_t words[2] = {static_cast<uint32_t>(base), static_cast<uint32_t>(base >> 32)};
  c.words(words, 2);
  c.header().arg = st().windowSize.load(std::memory_order_relaxed);
  c.commit(p ? 0 : -1);
  return p;
}

EXPORT int32_t ipcInfoDisplay(int argc, char **argv, char **envp) {
  static InfoFn fn = real<InfoFn>("ipcInfoDisplay");
  Call c(Kind::Info, 0, 0);
  int32_t r = fn ? fn(argc, argv, envp) : IPC_ERR_LINK;
  c.commit(r);
  return r;
}
