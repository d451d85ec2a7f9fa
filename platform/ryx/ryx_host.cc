// Host implementation of the Ryx framework calls: pipelines fed by a frame
// source, each played by a delivery thread of its own.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "ryx_host.h"
#include "ryx_media.h"
#include "ryxapi.h"

namespace ryx {
std::unique_ptr<FrameSource> makeSource(const StreamDesc &desc, const HostConfig &config);

namespace {

struct Sink {
  ryx_sink_open_fn open = nullptr;
  ryx_sink_close_fn close = nullptr;
  ryx_sink_sendpkt_fn sendpkt = nullptr;
};

struct Pipeline {
  uint32_t handle = 0;
  StreamDesc desc;
  Sink sink;
  HostConfig config;
  std::unique_ptr<FrameSource> source;

  std::mutex stateMutex;  // serialises play / stop of this pipeline
  std::thread thread;
  std::mutex waitMutex;
  std::condition_variable wake;
  bool stopping = false;  // guarded by waitMutex

  // Tells the delivery thread to end at its next wait or frame.
  void requestStop() {
    {
      std::lock_guard<std::mutex> lock(waitMutex);
      stopping = true;
    }
    wake.notify_all();
    if (source) source->interrupt();
  }

  ~Pipeline() {
    // Only a pipeline never destroyed gets here with its thread running (at
    // process exit); end delivery rather than terminate.
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) {
      requestStop();
      thread.join();
    } else if (thread.joinable()) {
      thread.detach();
    }
  }
};

struct Frame {
  std::vector<uint8_t> bytes;
};

std::atomic<int64_t> g_delivered{0}, g_released{0}, g_opens{0}, g_closes{0};
std::atomic<int> g_active{0};

std::mutex g_mutex;  // everything below
bool g_inited = false;
std::map<std::string, Sink> g_sinks;
std::map<uint32_t, std::shared_ptr<Pipeline>> g_pipelines;
uint32_t g_nextHandle = 0x100;
bool g_configSet = false;
HostConfig g_config;
std::map<std::string, int> g_callCounts;

const char *streamEnv(const char *name, bool video) {
  std::string specific = std::string(name) + (video ? "_VIDEO" : "_AUDIO");
  const char *v = getenv(specific.c_str());
  return v ? v : getenv(name);
}

HostConfig configFor(bool video) {
  if (g_configSet) return g_config;
  HostConfig c;
  if (const char *s = streamEnv("RYX_HOST_SKIP", video)) {
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ','))
      if (!item.empty()) c.skip.insert(static_cast<int32_t>(strtol(item.c_str(), nullptr, 0)));
  }
  if (const char *s = streamEnv("RYX_HOST_FRAMES", video)) c.frames = strtoll(s, nullptr, 0);
  if (const char *s = streamEnv("RYX_HOST_FAST", video)) {
    c.frames = strtoll(s, nullptr, 0);
    c.fast = true;
  }
  if (const char *s = streamEnv("RYX_HOST_GATE", video)) c.gate = s;
  if (const char *s = streamEnv("RYX_HOST_SOURCE", video)) c.source = s;
  if (const char *s = getenv("RYX_HOST_CAMERA")) c.camera = s;
  if (const char *s = getenv("RYX_HOST_MICROPHONE")) c.microphone = s;
  return c;
}

// True when this call of the named function is to fail. Caller holds g_mutex.
bool injectedFailure(const char *call) {
  int n = ++g_callCounts[call];
  std::string spec;
  if (g_configSet) {
    spec = g_config.fail;
  } else if (const char *s = getenv("RYX_HOST_FAIL")) {
    spec = s;
  }
  std::stringstream in(spec);
  std::string item;
  while (std::getline(in, item, ',')) {
    std::string name = item;
    int nth = 0;
    size_t colon = item.find(':');
    if (colon != std::string::npos) {
      name = item.substr(0, colon);
      nth = atoi(item.c_str() + colon + 1);
    }
    if (name == call && (nth == 0 || nth == n)) return true;
  }
  return false;
}

void releaseFrame(void *arg) {
  delete static_cast<Frame *>(arg);
  g_released.fetch_add(1);
}

void send(Pipeline *p, int32_t sinkHandle, Frame *frame, int64_t pts, int32_t index) {
  g_active.fetch_add(1);
  g_delivered.fetch_add(1);
  p->sink.sendpkt(sinkHandle, frame->bytes.data(), static_cast<int32_t>(frame->bytes.size()), pts, 0, index,
                  releaseFrame, frame);
  g_active.fetch_sub(1);
}

void waitForStop(Pipeline *p) {
  std::unique_lock<std::mutex> lock(p->waitMutex);
  p->wake.wait(lock, [p] { return p->stopping; });
}

// The number the gate's file holds; 0 when it is missing or holds none.
int64_t gateCount(const std::string &path) {
  FILE *f = fopen(path.c_str(), "re");
  if (!f) return 0;
  long long n = 0;
  if (fscanf(f, "%lld", &n) != 1) n = 0;
  fclose(f);
  return n;
}

// Waits until the gate lets index through; false when the pipeline stops
// first.
bool passGate(Pipeline *p, int64_t index) {
  while (gateCount(p->config.gate) <= index) {
    std::unique_lock<std::mutex> lock(p->waitMutex);
    if (p->wake.wait_for(lock, std::chrono::milliseconds(1), [p] { return p->stopping; })) return false;
  }
  return true;
}

// A paced source: the frame of each index at its time (and once the gate,
// where there is one, lets it through).
void deliverPaced(Pipeline *p, int32_t sinkHandle) {
  const auto period = p->source->period();
  const auto start = std::chrono::steady_clock::now();
  for (int64_t i = 0;; ++i) {
    if (p->config.frames >= 0 && i >= p->config.frames) {
      waitForStop(p);
      break;
    }
    const int32_t index = static_cast<int32_t>(i);
    if (!p->config.fast) {
      std::unique_lock<std::mutex> lock(p->waitMutex);
      if (p->wake.wait_until(lock, start + period * i, [p] { return p->stopping; })) break;
    } else {
      std::lock_guard<std::mutex> lock(p->waitMutex);
      if (p->stopping) break;
    }
    if (!p->config.gate.empty() && !passGate(p, i)) break;
    if (p->config.skip.count(index)) continue;
    auto *frame = new Frame;
    p->source->frame(index, &frame->bytes);
    const int64_t pts = static_cast<int64_t>(i) * std::chrono::duration_cast<std::chrono::microseconds>(period).count();
    send(p, sinkHandle, frame, pts, index);
  }
}

// A live source: its frames as they come; a skipped index is dropped.
void deliverLive(Pipeline *p, int32_t sinkHandle) {
  LiveFrame f;
  while (p->source->next(&f)) {
    {
      std::lock_guard<std::mutex> lock(p->waitMutex);
      if (p->stopping) break;
    }
    if (p->config.skip.count(f.index)) continue;
    auto *frame = new Frame;
    frame->bytes = std::move(f.bytes);
    send(p, sinkHandle, frame, f.pts, f.index);
  }
  p->source->stop();
  waitForStop(p);  // a source that ended by itself (its last frame, an error)
}

void deliver(std::shared_ptr<Pipeline> keep) {
  Pipeline *p = keep.get();
  std::string media = p->source->media();
  int32_t sinkHandle = 0;
  if (p->sink.open) sinkHandle = p->sink.open(media.c_str(), nullptr);
  g_opens.fetch_add(1);
  if (p->source->live())
    deliverLive(p, sinkHandle);
  else
    deliverPaced(p, sinkHandle);
  if (p->sink.close) p->sink.close(sinkHandle);
  g_closes.fetch_add(1);
}

std::shared_ptr<Pipeline> findPipeline(uint32_t handle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_pipelines.find(handle);
  return it == g_pipelines.end() ? nullptr : it->second;
}

// Ends delivery and waits for it. False when called from the pipeline's own
// delivery thread, which cannot wait for itself.
bool stopDelivery(Pipeline *p) {
  std::lock_guard<std::mutex> state(p->stateMutex);
  if (!p->thread.joinable()) return true;
  if (p->thread.get_id() == std::this_thread::get_id()) return false;
  p->requestStop();
  p->thread.join();
  return true;
}

void destroyPipeline(const std::shared_ptr<Pipeline> &p) {
  if (!stopDelivery(p.get())) {
    // Destroyed from its own callback: the thread ends after the callback
    // returns; it holds the pipeline until then.
    p->requestStop();
    std::lock_guard<std::mutex> state(p->stateMutex);
    p->thread.detach();
  }
}

}  // namespace

void hostSetConfig(const HostConfig &config) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_configSet = true;
  g_config = config;
  g_callCounts.clear();
}

void hostClearConfig() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_configSet = false;
  g_config = HostConfig();
  g_callCounts.clear();
}

HostStats hostStats() {
  HostStats s;
  s.delivered = g_delivered.load();
  s.released = g_released.load();
  s.opens = g_opens.load();
  s.closes = g_closes.load();
  s.active = g_active.load();
  std::lock_guard<std::mutex> lock(g_mutex);
  s.pipelines = static_cast<int>(g_pipelines.size());
  return s;
}

}  // namespace ryx

using namespace ryx;

extern "C" int ryxInit(int) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (injectedFailure("ryxInit")) return 0;
  g_inited = true;
  return 1;
}

// Pipelines that still exist stay valid (they can be stopped and destroyed);
// only new ones need a fresh ryxInit.
extern "C" void ryxUninit(int) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_inited = false;
}

extern "C" int ryxRegisterSink(const char *name, ryx_sink_open_fn open, ryx_sink_close_fn close,
                               ryx_sink_sendpkt_fn sendpkt) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (injectedFailure("ryxRegisterSink")) return 0;
  if (!name || !*name || !sendpkt) return 0;
  g_sinks[name] = Sink{open, close, sendpkt};
  return 1;
}

extern "C" uint32_t ryxCreateApp(const char *description) {
  auto p = std::make_shared<Pipeline>();
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (injectedFailure("ryxCreateApp") || !g_inited) return 0;
    if (!parseDescription(description, &p->desc)) return 0;
    auto sink = g_sinks.find(p->desc.sink);
    if (sink == g_sinks.end()) return 0;
    p->sink = sink->second;
    p->config = configFor(p->desc.video);
  }
  p->source = makeSource(p->desc, p->config);
  if (!p->source) return 0;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_inited) return 0;
  p->handle = g_nextHandle++;
  g_pipelines[p->handle] = p;
  return p->handle;
}

extern "C" int ryxStatusUp(uint32_t handle, const char *state) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (injectedFailure("ryxStatusUp")) return 0;
  }
  if (!state || strcmp(state, "play") != 0) return 0;
  std::shared_ptr<Pipeline> p = findPipeline(handle);
  if (!p) return 0;
  std::lock_guard<std::mutex> st(p->stateMutex);
  if (p->thread.joinable()) return 1;
  if (p->source->live() && !p->source->start()) return 0;
  {
    std::lock_guard<std::mutex> lock(p->waitMutex);
    p->stopping = false;
  }
  p->thread = std::thread(deliver, p);
  return 1;
}

extern "C" int ryxStatusDown(uint32_t handle, const char *state) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (injectedFailure("ryxStatusDown")) return 0;
  }
  if (!state || strcmp(state, "null") != 0) return 0;
  std::shared_ptr<Pipeline> p = findPipeline(handle);
  if (!p) return 0;
  return stopDelivery(p.get()) ? 1 : 0;
}

extern "C" void ryxDestroy(uint32_t handle) {
  std::shared_ptr<Pipeline> p;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_pipelines.find(handle);
    if (it == g_pipelines.end()) return;
    p = it->second;
    g_pipelines.erase(it);
  }
  destroyPipeline(p);
}
