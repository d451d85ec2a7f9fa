// The GStreamer sources: one pipeline per stream, ending in an appsink whose
// callback queues each encoded frame for the framework's delivery thread.
#include "ryx_gst.h"

#include <gst/app/gstappsink.h>
#include <errno.h>
#include <gst/gst.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>

#if defined(__SANITIZE_ADDRESS__)
// LeakSanitizer, in every program built with this stand-in: GLib keeps the
// blocks of its quark table for the life of the process and leaves a block
// behind, on purpose, each time the table grows (GStreamer makes thousands of
// quarks); the first block comes from GLib's own start-up. Only full stacks
// (not frame-pointer ones, which end inside GLib) tell these apart from a
// leak of ours, so allocations are unwound fully.
extern "C" const char *__asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char *__lsan_default_suppressions() {
  return "leak:_dl_init\nleak:g_quark_from_static_string\nleak:g_quark_from_string\n";
}
#endif

namespace ryx {
namespace {

// Frames a live pipeline may get ahead of the sink before it drops them; a
// dropped frame still takes its index, so the sink sees the gap.
const size_t kMaxQueued = 32;
// How long play waits for the first frame, to report a source that fails as
// it starts (a busy camera, caps it cannot give); a slow first frame is no
// failure.
const auto kFirstFrameWait = std::chrono::seconds(5);
const int kPatternShift = 4;  // pixels per frame the moving test pattern travels

const char *streamName(const StreamDesc &d) { return d.video ? "video" : "audio"; }

bool gstReady() {
  static const bool ok = [] {
    GError *err = nullptr;
    if (gst_init_check(nullptr, nullptr, &err)) return true;
    fprintf(stderr, "ryx: GStreamer: %s\n", err ? err->message : "cannot initialise");
    if (err) g_error_free(err);
    return false;
  }();
  return ok;
}

// "num-buffers" of a test pattern: a few more than the frames wanted, as an
// encoder may keep the first input or two; the source cuts at the count (the
// only end of a device's stream).
std::string numBuffers(const GstOptions &o) {
  if (o.frames < 0 || o.device) return "";
  return " num-buffers=" + std::to_string(o.frames + 4);
}

std::string videoInput(const StreamDesc &d, const GstOptions &o, const char *format) {
  std::ostringstream s;
  const std::string caps = std::string("video/x-raw,format=") + format + ",width=" + std::to_string(d.width) +
                           ",height=" + std::to_string(d.height) + ",framerate=" + std::to_string(d.framerate) +
                           "/1";
  if (o.device) {
    // A camera gives what it can (raw or MJPEG, its own sizes and rate).
    s << "v4l2src name=src ! decodebin ! videoconvert ! videoscale ! videorate ! " << caps;
  } else {
    s << "videotestsrc name=src is-live=" << (o.live ? "true" : "false") << " pattern=smpte horizontal-speed="
      << kPatternShift << numBuffers(o) << " ! " << caps;
  }
  return s.str();
}

GstOptions withDefaults(GstOptions o) {
  if (o.camera.empty()) o.camera = "/dev/video0";
  if (o.microphone.empty()) o.microphone = "alsa:default";
  return o;
}

bool microphoneElement(const std::string &spec, std::string *element, std::string *device) {
  std::string kind = spec.empty() ? "alsa:default" : spec;
  size_t colon = kind.find(':');
  *device = colon == std::string::npos ? "" : kind.substr(colon + 1);
  kind = kind.substr(0, colon);
  if (kind == "alsa") *element = "alsasrc";
  else if (kind == "pulse") *element = "pulsesrc";
  else return false;
  return true;
}

std::string audioInput(const StreamDesc &d, const GstOptions &o, bool twentyMs) {
  std::ostringstream s;
  const std::string caps = "audio/x-raw,format=S16LE,layout=interleaved,rate=" + std::to_string(d.rate) +
                           ",channels=" + std::to_string(d.channels);
  if (o.device) {
    std::string element, device;
    microphoneElement(o.microphone, &element, &device);
    s << element << " name=src ! audioconvert ! audioresample ! " << caps;
    if (twentyMs) s << " ! audiobuffersplit output-buffer-duration=1/50";
  } else {
    // One AAC frame is 1024 samples; PCM frames are 20 ms.
    int samples = twentyMs ? d.rate / 50 : 1024;
    s << "audiotestsrc name=src is-live=" << (o.live ? "true" : "false") << " wave=sine freq=440 samplesperbuffer="
      << samples << numBuffers(o) << " ! " << caps;
  }
  return s.str();
}

// The reason that GStreamer's debug text ends with, after its first line (the
// place in GStreamer's code that reported it).
std::string reasonOf(const char *debug) {
  if (!debug) return "";
  std::string s(debug);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  size_t nl = s.rfind('\n');
  return nl == std::string::npos ? "" : s.substr(nl + 1);
}

class GstSource : public FrameSource {
 public:
  GstSource(const StreamDesc &d, const GstOptions &o) : desc_(d), options_(withDefaults(o)) {}

  ~GstSource() override {
    if (!pipeline_) return;
    interrupt();
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    GstBus *bus = gst_element_get_bus(pipeline_);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    if (sink_) gst_object_unref(sink_);
    gst_object_unref(pipeline_);
  }

  // Builds the pipeline and opens its input (state READY). False after a
  // line on the standard error.
  bool build() {
    std::string why;
    std::string text = gstPipelineText(desc_, options_, "appsink name=out", &why);
    if (text.empty()) {
      fprintf(stderr, "ryx: %s source: %s\n", streamName(desc_), why.c_str());
      return false;
    }
    if (options_.device && desc_.video) {
      struct stat st;
      if (stat(options_.camera.c_str(), &st) != 0) {
        fprintf(stderr, "ryx: video source: no camera at %s (%s)\n", options_.camera.c_str(), strerror(errno));
        return false;
      }
    }
    GError *err = nullptr;
    GstElement *pipeline = gst_parse_launch_full(text.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &err);
    if (!pipeline || err) {
      fprintf(stderr, "ryx: %s source: cannot build \"%s\": %s\n", streamName(desc_), text.c_str(),
              err ? err->message : "unknown error");
      if (err) g_error_free(err);
      if (pipeline) gst_object_unref(pipeline);
      return false;
    }
    pipeline_ = pipeline;
    GstBus *bus = gst_element_get_bus(pipeline_);
    gst_bus_set_sync_handler(bus, onBusMessage, this, nullptr);
    gst_object_unref(bus);

    if (options_.device) setDevice();
    sink_ = gst_bin_get_by_name(GST_BIN(pipeline_), "out");
    g_object_set(sink_, "sync", FALSE, "enable-last-sample", FALSE, "max-buffers", 2u, nullptr);
    GstAppSinkCallbacks callbacks;
    memset(&callbacks, 0, sizeof callbacks);
    callbacks.eos = onEos;
    callbacks.new_sample = onSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink_), &callbacks, this, nullptr);

    if (gst_element_set_state(pipeline_, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
      reportOnce("cannot open its input");
      return false;
    }
    return true;
  }

  void frame(int32_t, std::vector<uint8_t> *out) override { out->clear(); }  // live: never asked
  std::chrono::nanoseconds period() const override { return framePeriod(desc_); }
  std::string media() const override { return mediaText(desc_); }
  bool live() const override { return true; }

  bool start() override {
    {
      std::lock_guard<std::mutex> lock(m_);
      queue_.clear();
      interrupted_ = ended_ = failed_ = reported_ = false;
      counter_ = 0;
    }
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      reportOnce("cannot start");
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      return false;
    }
    bool failed;
    {
      std::unique_lock<std::mutex> lock(m_);
      cv_.wait_for(lock, kFirstFrameWait, [this] { return !queue_.empty() || ended_; });
      failed = failed_;
    }
    if (failed) {
      stop();
      return false;
    }
    return true;
  }

  bool next(LiveFrame *out) override {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [this] { return interrupted_ || ended_ || !queue_.empty(); });
    if (interrupted_ || queue_.empty()) return false;
    *out = std::move(queue_.front());
    queue_.pop_front();
    cv_.notify_all();  // room for a waiting producer
    return true;
  }

  void interrupt() override {
    {
      std::lock_guard<std::mutex> lock(m_);
      interrupted_ = true;
    }
    cv_.notify_all();
  }

  void stop() override {
    interrupt();  // a producer waiting for room must let go before the pipeline can stop
    gst_element_set_state(pipeline_, GST_STATE_NULL);
  }

 private:
  // What the pipeline reads, for messages.
  std::string input() const {
    if (!options_.device) return desc_.video ? "test pattern" : "test tone";
    return desc_.video ? "camera " + options_.camera : "microphone " + options_.microphone;
  }

  void setDevice() {
    GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
    if (!src) return;
    if (desc_.video) {
      g_object_set(src, "device", options_.camera.c_str(), nullptr);
    } else {
      std::string element, device;
      microphoneElement(options_.microphone, &element, &device);
      if (!device.empty()) g_object_set(src, "device", device.c_str(), nullptr);
    }
    gst_object_unref(src);
  }

  // The first error of a run, on the standard error; later ones add nothing.
  void reportOnce(const char *fallback, const char *element = nullptr, const char *message = nullptr,
                  const char *detail = nullptr) {
    std::lock_guard<std::mutex> lock(m_);
    failed_ = true;
    if (reported_) return;
    reported_ = true;
    if (message)
      fprintf(stderr, "ryx: %s source: %s: %s%s%s%s\n", streamName(desc_), element ? element : "?", message,
              detail && *detail ? " (" : "", detail ? detail : "", detail && *detail ? ")" : "");
    else
      fprintf(stderr, "ryx: %s source: %s\n", streamName(desc_), fallback);
  }

  static GstBusSyncReply onBusMessage(GstBus *, GstMessage *msg, gpointer data) {
    auto *self = static_cast<GstSource *>(data);
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
      GError *err = nullptr;
      gchar *debug = nullptr;
      gst_message_parse_error(msg, &err, &debug);
      std::string detail = reasonOf(debug);
      std::string from = GST_OBJECT_NAME(GST_MESSAGE_SRC(msg));
      if (from == "src") from = self->input();
      self->reportOnce("error", from.c_str(), err ? err->message : "error", detail.c_str());
      if (err) g_error_free(err);
      g_free(debug);
      {
        std::lock_guard<std::mutex> lock(self->m_);
        self->ended_ = true;
      }
      self->cv_.notify_all();
    }
    return GST_BUS_DROP;
  }

  static void onEos(GstAppSink *, gpointer data) {
    auto *self = static_cast<GstSource *>(data);
    {
      std::lock_guard<std::mutex> lock(self->m_);
      self->ended_ = true;
    }
    self->cv_.notify_all();
  }

  // On a streaming thread of the pipeline.
  static GstFlowReturn onSample(GstAppSink *sink, gpointer data) {
    auto *self = static_cast<GstSource *>(data);
    GstSample *sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_FLUSHING;
    LiveFrame f;
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      f.bytes.assign(map.data, map.data + map.size);
      gst_buffer_unmap(buffer, &map);
    }
    if (buffer && GST_BUFFER_PTS_IS_VALID(buffer)) f.pts = static_cast<int64_t>(GST_BUFFER_PTS(buffer) / 1000);
    gst_sample_unref(sample);

    std::unique_lock<std::mutex> lock(self->m_);
    if (self->interrupted_) return GST_FLOW_FLUSHING;
    const int64_t limit = self->options_.frames;
    if (limit >= 0 && self->counter_ >= limit) {
      self->ended_ = true;
      self->cv_.notify_all();
      return GST_FLOW_EOS;
    }
    f.index = static_cast<int32_t>(self->counter_++);
    if (self->options_.live || self->options_.device) {
      if (self->queue_.size() >= kMaxQueued) return GST_FLOW_OK;  // dropped: the sink is behind
    } else {
      self->cv_.wait(lock, [self] { return self->interrupted_ || self->queue_.size() < kMaxQueued; });
      if (self->interrupted_) return GST_FLOW_FLUSHING;
    }
    self->queue_.push_back(std::move(f));
    if (limit >= 0 && self->counter_ >= limit) self->ended_ = true;
    self->cv_.notify_all();
    return GST_FLOW_OK;
  }

  const StreamDesc desc_;
  const GstOptions options_;
  GstElement *pipeline_ = nullptr;
  GstElement *sink_ = nullptr;

  std::mutex m_;  // everything below
  std::condition_variable cv_;
  std::deque<LiveFrame> queue_;
  int64_t counter_ = 0;
  bool interrupted_ = false, ended_ = false, failed_ = false, reported_ = false;
};

}  // namespace

bool gstBuilt() { return true; }

std::string gstMissingElements(const std::string &names) {
  if (!gstReady()) return names;
  std::istringstream in(names);
  std::string name, missing;
  while (in >> name) {
    GstElementFactory *f = gst_element_factory_find(name.c_str());
    if (f)
      gst_object_unref(f);
    else
      missing += (missing.empty() ? "" : " ") + name;
  }
  return missing;
}

std::string gstPipelineText(const StreamDesc &d, const GstOptions &o, const std::string &sink, std::string *why) {
  std::ostringstream s;
  switch (d.codec) {
    case Codec::H264: {
      if (d.width % 2 || d.height % 2) {
        *why = "H.264 pictures need an even width and height, not " + std::to_string(d.width) + "x" +
               std::to_string(d.height);
        return "";
      }
      const int64_t kbit = std::min<int64_t>(std::max<int64_t>(d.bitrate / 1000, 1), 2048000);
      s << videoInput(d, o, "I420") << " ! x264enc bitrate=" << kbit
        << " speed-preset=ultrafast tune=zerolatency bframes=0 key-int-max=" << (d.allIntra ? 1 : d.gop)
        << " option-string=scenecut=0 byte-stream=true ! h264parse config-interval=-1"
        << " ! video/x-h264,stream-format=byte-stream,alignment=au ! " << sink;
      break;
    }
    case Codec::YUYV:
      if (d.width % 2) {
        *why = "YUYV pictures need an even width, not " + std::to_string(d.width);
        return "";
      }
      s << videoInput(d, o, "YUY2") << " ! " << sink;
      break;
    case Codec::AAC:
      s << audioInput(d, o, false) << " ! audioconvert ! avenc_aac bitrate=" << d.bitrate
        << " ! aacparse ! audio/mpeg,mpegversion=4,stream-format=adts ! " << sink;
      break;
    case Codec::PCM:
      s << audioInput(d, o, true) << " ! " << sink;
      break;
  }
  if (o.device && !d.video) {
    std::string element, device;
    if (!microphoneElement(o.microphone, &element, &device)) {
      *why = "unknown microphone \"" + o.microphone + "\" (alsa[:DEVICE] or pulse[:SOURCE])";
      return "";
    }
  }
  return s.str();
}

std::unique_ptr<FrameSource> makeGstSource(const StreamDesc &desc, const GstOptions &options) {
  if (!gstReady()) return nullptr;
  auto source = std::make_unique<GstSource>(desc, options);
  if (!source->build()) return nullptr;
  return source;
}

}  // namespace ryx
