// The real H.264 source at 1080p30 into streamcap's frame ring, against the
// same GStreamer pipeline run by gst-launch-1.0 into a fakesink (the encoder
// alone), in interleaved pairs of runs; the figure is the median of the
// pairs' ratios. Then a live run: whether capture keeps real time.
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "frame_store.h"
#include "ryx_capture.h"
#include "ryx_gst.h"
#include "ryx_host.h"
#include "ryx_media.h"
#include "ryxapi.h"

namespace {

// The encoder alone and the ring runs both take their stream from these figures through
// description(), so a change here alters both sides of the ratio alike. At 8,000,000 bit/s and 30
// fr/s a frame averages about 33 kB, and a GOP of 15 gives a key frame every half second.
const int kWidth = 1920, kHeight = 1080, kRate = 30, kBitrate = 8000000, kGop = 15;
const int kFrames = 150;  // 5 s of stream a run
const int kPairs = 5;

// Only the sink's name differs between callers, which keeps the encoder settings the same
// throughout. snprintf cuts a text that outgrows buf without an error, so buf has to grow with the
// format.
std::string description(const char *sink) {
  char buf[304];
  snprintf(buf, sizeof buf,
           "type=pipeline,serialize={shm-source:connect={pv:h264-0,w=%d,h=%d,br=%d,fr=%d,gop_type=ippp,gop=%d,"
           "plenckeys=vfrc-ring}+%s:live=false}",
           kWidth, kHeight, kBitrate, kRate, kGop, sink);
  return buf;
}

// An unset PATH falls back to /usr/bin:/bin, while one set to nothing yields no directory and so
// the empty result. Empty entries are skipped.
std::string inPath(const std::string &program) {
  const char *path = getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = dir + "/" + program;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Seconds from PLAYING to the end of the stream, as gst-launch-1.0 reports
// them ("Execution ended after H:MM:SS.nnnnnnnnn"); -1 on failure.
double encoderAlone(const std::string &launch, const std::string &pipeline) {
  std::string command = launch;
  std::istringstream words(pipeline);
  for (std::string w; words >> w;) command += " " + w;  // no word holds a quote or a blank
  // The report is found whichever of the two output streams carries it.
  command += " 2>&1";
  FILE *out = popen(command.c_str(), "r");
  if (!out) return -1;
  double seconds = -1;
  char line[512];
  while (fgets(line, sizeof line, out)) {
    unsigned h = 0, m = 0;
    double s = 0;
    // "1:02:03.5" gives 3600 + 120 + 3.5 = 3723.5 seconds.
    if (sscanf(line, "Execution ended after %u:%u:%lf", &h, &m, &s) == 3) seconds = h * 3600.0 + m * 60.0 + s;
  }
  int status = pclose(out);
  // A time that was printed still counts as a failure when the command ends with a non-zero status
  // or by a signal.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

// The bench's sink: each frame into the capture instance's ring, timed.
struct Ring {
  // m guards the counters that benchPacket() updates and intoTheRing() waits on. failed isn't
  // cleared between runs, so a single failed store fails the whole bench.
  RyxCapture *cap = nullptr;
  std::mutex m;
  std::condition_variable cv;
  int stored = 0;
  double storeUs = 0;
  bool failed = false;
};
Ring g_ring;

int32_t benchOpen(const char *, void *) { return 1; }
void benchClose(int32_t) {}
int32_t benchPacket(int32_t, const uint8_t *data, int32_t len, int64_t, uint32_t, int32_t index,
                    ryx_release_fn release, void *arg) {
  double t0 = benchstats::nowUs();
  int r = sink_sendpkt("video", g_ring.cap, data, len, index);
  double t1 = benchstats::nowUs();
  // The frame is handed back only after the store has read data, and after t1, so the release
  // isn't counted as store time.
  release(arg);
  {
    std::lock_guard<std::mutex> l(g_ring.m);
    g_ring.storeUs += t1 - t0;
    ++g_ring.stored;
    if (r != 0) g_ring.failed = true;
  }
  g_ring.cv.notify_all();
  return 1;
}

// seconds stays -1 unless all the frames arrived, and main() takes that as a failed run.
struct RingRun {
  double seconds = -1;  // play to the last frame stored
  double storeUs = 0;   // inside the store, all frames
};

RingRun intoTheRing(bool fast) {
  ryx::HostConfig c;
  c.source = "pattern";
  c.fast = fast;
  c.frames = kFrames;
  ryx::hostSetConfig(c);
  {
    std::lock_guard<std::mutex> l(g_ring.m);
    // The counters are cleared before the app exists, so no frame of this run can be lost from the
    // count.
    g_ring.stored = 0;
    g_ring.storeUs = 0;
  }
  RingRun run;
  uint32_t h = ryxCreateApp(description("bench-sink").c_str());
  if (!h) return run;
  // The clock starts after the app is created, matching gst-launch-1.0, whose time also leaves out
  // building the pipeline.
  double t0 = benchstats::nowUs();
  if (ryxStatusUp(h, "play")) {
    std::unique_lock<std::mutex> l(g_ring.m);
    // Frames stored before this wait begins still count, because the predicate is checked first.
    // The lock is released at the end of the block, before the app is stopped, so a late
    // benchPacket() can still take it.
    if (g_ring.cv.wait_for(l, std::chrono::seconds(120), [] { return g_ring.stored >= kFrames; })) {
      run.seconds = (benchstats::nowUs() - t0) / 1e6;
      run.storeUs = g_ring.storeUs;
    }
  }
  ryxStatusDown(h, "null");
  ryxDestroy(h);
  return run;
}

}  // namespace

int main() {
  if (!ryx::gstBuilt()) {
    printf("skipped: built without GStreamer's development packages\n");
    return 0;
  }
  const std::string launch = inPath("gst-launch-1.0");
  std::string missing = ryx::gstMissingElements("videotestsrc x264enc h264parse fakesink appsink");
  if (launch.empty() || !missing.empty()) {
    printf("skipped: needs gst-launch-1.0 and the GStreamer elements %s\n", missing.c_str());
    return 0;
  }
  // A private IPC namespace keeps the bench's System V keys apart from the host's. It has to be
  // entered before anything creates such an object.
  if (unshare(CLONE_NEWIPC) != 0) fprintf(stderr, "bench_ryx_gst: no IPC namespace (not root); using the host's keys\n");
  const char *tmp = getenv("TMPDIR");
  std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_ryx_gst.XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable buffer with its own
  // terminating zero.
  std::vector<char> dirbuf(base.begin(), base.end());
  dirbuf.push_back('\0');
  if (!mkdtemp(dirbuf.data())) {
    perror("mkdtemp");
    return 1;
  }
  const std::string dir = dirbuf.data();

  if (!ryxInit(0) || !ryxRegisterSink("bench-sink", benchOpen, benchClose, benchPacket)) {
    fprintf(stderr, "bench_ryx_gst: the framework did not start\n");
    return 1;
  }
  // The capture instance owns the ring and its record; its own pipeline
  // (synthetic, never played) stays idle.
  g_ring.cap = new RyxCapture(STREAM_SINK_VIDEO, description("video-sink").c_str());
  // When the instance wasn't created, ok skips every run but still lets the teardown below happen.
  bool ok = g_ring.cap->created_;
  snprintf(g_ring.cap->frame_path_, sizeof g_ring.cap->frame_path_, "%s/ring", dir.c_str());

  ryx::StreamDesc desc;
  ryx::parseDescription(description("video-sink").c_str(), &desc);
  ryx::GstOptions alone;
  // Not live, the test source isn't held to 30 fr/s and the encoder sets the pace.
  alone.live = false;
  alone.frames = kFrames;
  std::string why;
  const std::string pipeline = ryx::gstPipelineText(desc, alone, "fakesink", &why);
  // gst-launch-1.0 encodes every buffer the pattern gives, a few past the
  // frames the ring takes (see num-buffers in the pipeline).
  size_t nb = pipeline.find("num-buffers=");
  // For 150 frames the pipeline says num-buffers=154, and 12 is the length of "num-buffers=".
  // Dividing 150 by the time instead would understate the encoder's rate by about 2.6%.
  const int aloneFrames = nb == std::string::npos ? kFrames : atoi(pipeline.c_str() + nb + 12);

  printf("%dx%d %d fr/s H.264 %d bit/s GOP %d (ultrafast, zerolatency), %d frames a run, %d pairs\n", kWidth,
         kHeight, kRate, kBitrate, kGop, kFrames, kPairs);
  printf("  encoder alone: gst-launch-1.0 %s\n", pipeline.c_str());
  std::vector<double> aloneFps, ringFps, ratios, shares, storeUs;
  for (int pair = 0; ok && pair < kPairs; ++pair) {
    double a = encoderAlone(launch, pipeline);
    RingRun r = intoTheRing(true);
    if (a <= 0 || r.seconds <= 0 || g_ring.failed) {
      fprintf(stderr, "bench_ryx_gst: a run failed (encoder alone %.3f s, ring %.3f s)\n", a, r.seconds);
      ok = false;
      break;
    }
    aloneFps.push_back(aloneFrames / a);
    ringFps.push_back(kFrames / r.seconds);
    // Each ratio compares two neighbouring runs, so slow drift in the machine's load largely
    // cancels out. For example, 95 fr/s against 100 gives 0.950.
    ratios.push_back(ringFps.back() / aloneFps.back());
    storeUs.push_back(r.storeUs / kFrames);
    shares.push_back(r.storeUs / (r.seconds * 1e6));
  }
  if (ok) {
    // fmt is used as the format for each of the three figures, so it must take exactly one double;
    // a width of 10 lines up with the heading.
    auto row = [](const char *name, const std::vector<double> &v, const char *fmt) {
      benchstats::Figures f = benchstats::figuresOf(v);
      printf("%-34s", name);
      printf(fmt, f.median);
      printf(fmt, f.min);
      printf(fmt, f.max);
      printf("\n");
    };
    printf("%-34s%10s%10s%10s\n", "as fast as the encoder goes", "median", "min", "max");
    row("encoder alone (fakesink), fr/s", aloneFps, "%10.1f");
    row("into the ring, fr/s", ringFps, "%10.1f");
    row("ratio ring / encoder alone", ratios, "%10.3f");
    row("store per frame, us", storeUs, "%10.0f");
    row("store's share of the ring's time", shares, "%10.3f");

    RingRun live = intoTheRing(false);
    if (live.seconds > 0 && !g_ring.failed) {
      // A frame lasts 33,333 us at 30 fr/s, so a store of 333 us would print as about 1.00%.
      printf("live: %d frames in %.2f s = %.1f fr/s into the ring; store %.0f us a frame = %.2f%% of a frame's %.1f ms\n",
             kFrames, live.seconds, kFrames / live.seconds, live.storeUs / kFrames,
             100.0 * live.storeUs / kFrames / (1e3 * 1000.0 / kRate), 1000.0 / kRate);
    } else {
      fprintf(stderr, "bench_ryx_gst: the live run failed\n");
      ok = false;
    }
    // The targets are only printed, 29.4 fr/s for the live run; missing one doesn't change the
    // exit status.
    printf("target: ratio >= 0.900; live >= %.1f fr/s (real time)\n", kRate * 0.98);
  }

  // A failed run breaks out of the loop instead of returning, so it reaches this teardown too.
  delete g_ring.cap;
  RyxBase::uninit();
  ryx::hostClearConfig();
  std::error_code ec;
  // With an error_code remove_all reports failure without throwing, and a directory left behind
  // doesn't fail the bench.
  std::filesystem::remove_all(dir, ec);
  if (ec) fprintf(stderr, "bench_ryx_gst: could not remove %s\n", dir.c_str());
  return ok ? 0 : 1;
}
