// The real H.264 source at 1080p30 into streamcap's frame ring, against its
// floor: the same GStreamer pipeline run by gst-launch-1.0 into a fakesink
// (the encoder alone, nothing stored), as fast as the encoder goes, in
// interleaved rounds. Beside it, the store's share of the ring's time. Then a
// live run: whether capture keeps real time.
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "bench_harness.h"
#include "frame_store.h"
#include "media_check.h"
#include "pipeline_description.h"
#include "private_ns.h"
#include "ryx_capture.h"
#include "ryx_gst.h"
#include "ryx_host.h"
#include "ryx_media.h"
#include "ryxapi.h"
#include "settings.h"

namespace {

using bench::fail;

const int kWidth = 1920, kHeight = 1080, kRate = 30, kBitrate = 8000000, kGop = 15;
const int kFrames = 150;  // 5 s of stream a run

std::string description(const char *sink) {
  return video_pipeline("h264", kWidth, kHeight, kBitrate, kRate, "ippp", kGop, sink);
}

// Seconds from PLAYING to the end of the stream, as gst-launch-1.0 reports
// them ("Execution ended after H:MM:SS.nnnnnnnnn").
double encoderAlone(const std::string &launch, const std::string &pipeline) {
  std::vector<std::string> argv = {launch};
  std::istringstream words(pipeline);
  for (std::string w; words >> w;) argv.push_back(w);  // no word holds a quote or a blank
  bench::Child child;
  child.start(argv, {});
  std::string out;
  if (child.finish(&out, 120000) != 0) fail("gst-launch-1.0 failed: " + out.substr(0, 300));
  size_t at = out.find("Execution ended after ");
  unsigned h = 0, m = 0;
  double s = 0;
  if (at == std::string::npos || sscanf(out.c_str() + at, "Execution ended after %u:%u:%lf", &h, &m, &s) != 3)
    fail("gst-launch-1.0 gave no time: " + out.substr(0, 300));
  return h * 3600.0 + m * 60.0 + s;
}

// The bench's sink: each frame into the capture instance's ring, timed.
struct Ring {
  RyxCapture *cap = nullptr;
  std::mutex m;
  std::condition_variable cv;
  int stored = 0;
  double storeSeconds = 0;
  bool failed = false;
};
Ring g_ring;

int32_t benchOpen(const char *, void *) { return 1; }
void benchClose(int32_t) {}
int32_t benchPacket(int32_t, const uint8_t *data, int32_t len, int64_t, uint32_t, int32_t index,
                    ryx_release_fn release, void *arg) {
  double t0 = bench::nowSeconds();
  int r = sink_sendpkt("video", g_ring.cap, data, len, index);
  double t1 = bench::nowSeconds();
  release(arg);
  {
    std::lock_guard<std::mutex> l(g_ring.m);
    g_ring.storeSeconds += t1 - t0;
    ++g_ring.stored;
    if (r != 0) g_ring.failed = true;
  }
  g_ring.cv.notify_all();
  return 1;
}

struct RingRun {
  double seconds = 0;       // play to the last frame stored
  double storeSeconds = 0;  // inside the store, all frames
};

RingRun intoTheRing(bool fast) {
  ryx::HostConfig c;
  c.source = "pattern";
  c.fast = fast;
  c.frames = kFrames;
  ryx::hostSetConfig(c);
  {
    std::lock_guard<std::mutex> l(g_ring.m);
    g_ring.stored = 0;
    g_ring.storeSeconds = 0;
  }
  RingRun run;
  uint32_t h = ryxCreateApp(description("bench-sink").c_str());
  if (!h) fail("no pipeline into the ring");
  double t0 = bench::nowSeconds();
  bool done = false;
  if (ryxStatusUp(h, "play")) {
    std::unique_lock<std::mutex> l(g_ring.m);
    done = g_ring.cv.wait_for(l, std::chrono::seconds(120), [] { return g_ring.stored >= kFrames; });
    run.seconds = bench::nowSeconds() - t0;
    run.storeSeconds = g_ring.storeSeconds;
  }
  ryxStatusDown(h, "null");
  ryxDestroy(h);
  if (!done || g_ring.failed) fail("the ring did not take its frames");
  return run;
}

int body() {
  if (!ryx::gstBuilt()) {
    printf("bench_ryx_gst: skipped: built without GStreamer's development packages\n");
    return 0;
  }
  const std::string launch = mediacheck::programOnPath("gst-launch-1.0");
  std::string missing = ryx::gstMissingElements("videotestsrc x264enc h264parse fakesink appsink");
  if (launch.empty() || !missing.empty()) {
    printf("bench_ryx_gst: skipped: needs gst-launch-1.0 and the GStreamer elements %s\n", missing.c_str());
    return 0;
  }
  bench::Run run("bench_ryx_gst");
  if (run.counting()) {
    // Per frame the encoder's work is GStreamer's; the program's own, the
    // store, is bench_streamcap's count.
    printf("bench_ryx_gst: nothing of ours to count beside the store (bench_streamcap)\n");
    return 0;
  }
  // The System V keys are global: use an IPC namespace of our own (inside a
  // user namespace when not root) where the machine allows one.
  std::string noNamespace;
  if (!enterPrivateNamespaces(CLONE_NEWIPC, &noNamespace))
    printf("bench_ryx_gst: no IPC namespace (%s); using the host's keys\n", noNamespace.c_str());
  bench::TempDir dir("bench_ryx_gst");

  if (!ryxInit(0) || !ryxRegisterSink("bench-sink", benchOpen, benchClose, benchPacket))
    fail("the framework did not start");
  // The capture instance owns the ring and its record; its own pipeline
  // (synthetic, never played) stays idle.
  g_ring.cap = new RyxCapture(STREAM_SINK_VIDEO, description("video-sink").c_str());
  struct Release {
    ~Release() {
      delete g_ring.cap;
      RyxBase::uninit();
      ryx::hostClearConfig();
    }
  } release;
  if (!g_ring.cap->created_) fail("no capture instance");
  settings_set_capture_root(dir.path().c_str());  // the ring's directories are checked from there down
  snprintf(g_ring.cap->frame_path_, sizeof g_ring.cap->frame_path_, "%s", (dir / "ring").c_str());

  ryx::StreamDesc desc;
  ryx::parseDescription(description("video-sink").c_str(), &desc);
  ryx::GstOptions alone;
  alone.live = false;
  alone.frames = kFrames;
  std::string why;
  const std::string pipeline = ryx::gstPipelineText(desc, alone, "fakesink", &why);
  // gst-launch-1.0 encodes every buffer the pattern gives, a few past the
  // frames the ring takes (see num-buffers in the pipeline): its time is
  // scaled to the ring's frames.
  size_t nb = pipeline.find("num-buffers=");
  const int aloneFrames = nb == std::string::npos ? kFrames : atoi(pipeline.c_str() + nb + 12);

  printf("  %dx%d %d fr/s H.264 %d bit/s GOP %d (ultrafast, zerolatency), %d frames a run\n", kWidth, kHeight, kRate,
         kBitrate, kGop, kFrames);
  printf("  floor: gst-launch-1.0 %s\n", pipeline.c_str());
  std::vector<double> shares, storeUs;
  bench::Figure f;
  f.name = "1080p30 H.264 into the ring";
  f.unit = "fr/s";
  f.work = kFrames;
  f.subjectName = "ring";
  f.floorName = "encoder alone";
  f.pairs = 5;
  f.warmup = 1;
  f.subject = [&] {
    RingRun r = intoTheRing(true);
    shares.push_back(r.storeSeconds / r.seconds);
    storeUs.push_back(r.storeSeconds / kFrames * 1e6);
    return r.seconds;
  };
  f.floor = [&] { return encoderAlone(launch, pipeline) * kFrames / aloneFrames; };
  run.measure(f);
  printf("  the store: %.0f us a frame, %.3f of the ring's time (medians of the rounds)\n", bench::median(storeUs),
         bench::median(shares));

  RingRun live = intoTheRing(false);
  double liveRate = kFrames / live.seconds, storeUsLive = live.storeSeconds / kFrames * 1e6;
  printf("  live: %d frames in %.2f s = %.1f fr/s into the ring, goal >= %.1f (real time) %s; store %.0f us a frame = "
         "%.2f%% of a frame's %.1f ms\n",
         kFrames, live.seconds, liveRate, kRate * 0.98, liveRate >= kRate * 0.98 ? "met" : "MISSED", storeUsLive,
         100.0 * storeUsLive / (1e6 / kRate), 1000.0 / kRate);
  return run.finish();
}

}  // namespace

int main() { return bench::guarded("bench_ryx_gst", body); }
