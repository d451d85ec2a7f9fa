// bench_inputbridge: how long an input event written to a fake device, and a
// serial frame written to a fake adapter, take to reach VelmoOs through the
// real inputbridge, set beside a bare ipcEvtSend round trip measured against
// the same velmosim in the same run.
//
// Arrival is seen on velmosim's per-receive line, read from a pipe; the bare
// round trip goes to the same printing velmosim, so its print lies on both
// paths. The fake devices are those of the tests: a FUSE evdev device on
// /dev/input/event0 and a pty as /dev/ttyUSB0, put in place by devns. Needs
// root; without it the benchmark says so and ends with status 0.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fake_evdev.h"
#include "fake_serial.h"
#include "bench_stats.h"
#include "ipc_core.h"

#ifndef VELMO_BIN_DIR_DEFAULT
#define VELMO_BIN_DIR_DEFAULT "build/bin"
#endif

namespace {

constexpr int kBareRuns = 2000;
constexpr int kPointerRuns = 1000;
constexpr int kFrameRuns = 500;
constexpr int kWarmup = 20;

using benchstats::Figures;
using benchstats::figuresOf;
using benchstats::nowUs;

// A child process in its own group; stdout to a pipe (kept) or to a file.
struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of its stdout pipe, or -1
  std::string pending;

  bool start(const std::vector<std::string> &argv, const std::string &outFile) {
    int p[2] = {-1, -1};
    if (outFile.empty() && pipe(p) != 0) return false;
    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      setpgid(0, 0);
      int fd = outFile.empty() ? p[1] : open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      std::vector<char *> args;
      for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    setpgid(pid, pid);
    if (outFile.empty()) {
      close(p[1]);
      out = p[0];
    }
    return true;
  }

  // Reads lines until one holds text; false on the deadline or at the end.
  bool waitLine(const std::string &text, int deadlineMs = 5000) { return waitLines({text}, deadlineMs); }

  // Reads lines until each text has been in one of them, in any order.
  bool waitLines(std::vector<std::string> texts, int deadlineMs = 5000) {
    double end = nowUs() + deadlineMs * 1000.0;
    for (;;) {
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        texts.erase(std::remove_if(texts.begin(), texts.end(),
                                   [&](const std::string &t) { return line.find(t) != std::string::npos; }),
                    texts.end());
        if (texts.empty()) return true;
      }
      int left = static_cast<int>((end - nowUs()) / 1000.0);
      if (left <= 0) return false;
      struct pollfd p = {out, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) continue;
      char buf[4096];
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) return false;
      pending.append(buf, static_cast<size_t>(n));
    }
  }

  void stop() {
    if (pid > 0) {
      kill(-pid, SIGTERM);
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      kill(-pid, SIGKILL);
      pid = -1;
    }
    if (out >= 0) close(out);
    out = -1;
  }
  ~Child() { stop(); }
};

void report(const char *name, const Figures &f, const Figures *base) {
  printf("%-36s median %8.1f  aver %8.1f  min %8.1f  max %8.1f us (%zu samples)", name, f.median, f.aver, f.min,
         f.max, f.samples);
  if (base && base->median > 0) printf("  median/bare %6.2fx  aver/bare %6.2fx", f.median / base->median, f.aver / base->aver);
  printf("\n");
}

// Removes the scratch directory with everything devns and the run left in it,
// on every way out of main.
struct ScratchDir {
  std::string path;
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

int fail(const char *what) {
  fprintf(stderr, "bench_inputbridge: %s\n", what);
  return 1;
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (geteuid() != 0) {
    printf("bench_inputbridge: skipped: needs root (private mount namespace and FUSE)\n");
    return 0;
  }
  const char *binEnv = getenv("VELMO_BIN_DIR");
  std::string bin = binEnv && *binEnv ? binEnv : VELMO_BIN_DIR_DEFAULT;
  const char *tmpEnv = getenv("TMPDIR");
  std::string tmpl = std::string(tmpEnv && *tmpEnv ? tmpEnv : "/tmp") + "/bench-inputbridge-XXXXXX";
  std::vector<char> tmpBuf(tmpl.begin(), tmpl.end());
  tmpBuf.push_back('\0');
  if (mkdtemp(tmpBuf.data()) == nullptr) return fail("cannot make a temporary directory");
  ScratchDir scratch{tmpBuf.data()};
  const std::string &tmp = scratch.path;
  std::string sock = tmp + "/link.sock", devdir = tmp + "/dev", input = devdir + "/input";
  mkdir(devdir.c_str(), 0755);
  mkdir(input.c_str(), 0755);
  setenv("VELMO_LINK_SOCKET", sock.c_str(), 1);

  int status = 0;
  {
    Child sim;
    if (!sim.start({bin + "/velmosim", "--socket", sock}, "") || !sim.waitLine("velmosim: ready"))
      return fail("velmosim did not get ready");

    // Baseline: the bare event round trip, before the bridge runs.
    int32_t h = ipcInquiryReq("demo1");
    std::vector<double> bare;
    uint32_t args[IPC_MSG_WORDS] = {0, 7}, answer[IPC_MSG_WORDS];
    for (int i = 0; i < kBareRuns + kWarmup; ++i) {
      double t0 = nowUs();
      int32_t rc = ipcEvtSend(h, args, answer, 10000);
      double t1 = nowUs();
      if (rc != 0) return fail("bare ipcEvtSend failed");
      if (!sim.waitLine("demo1 evt")) return fail("velmosim did not report the bare event");
      if (i >= kWarmup) bare.push_back(t1 - t0);
    }
    Figures base = figuresOf(bare);

    FakeEvdevFs fs;
    std::string why;
    if (!fs.mount(input, &why)) {
      printf("bench_inputbridge: skipped: %s\n", why.c_str());
      return 0;
    }
    fs.addDevice("event0", FakeEventDevice::mouse());
    FakeSerialPort port;
    if (!port.open(&why) || !port.plug(devdir + "/ttyUSB0")) return fail("no pty");

    Child bridge;
    if (!bridge.start({bin + "/devns", devdir, bin + "/inputbridge"}, tmp + "/bridge.out"))
      return fail("cannot start inputbridge");
    bool ready = sim.waitLines({"pointer status=1", "uart status=1"});
    double end = nowUs() + 5e6;
    while (ready && fs.openHandles("event0") == 0 && nowUs() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ready = ready && fs.openHandles("event0") > 0;
    if (!ready) {
      status = fail("inputbridge did not take the devices into use");
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past its settling pause
      port.drain();

      std::vector<double> pointer;
      for (int i = 0; i < kPointerRuns + kWarmup && status == 0; ++i) {
        int press = (i % 2 == 0) ? 1 : 0;
        std::string want = press ? "pointer status=0 left=1" : "pointer status=0 left=0";
        double t0 = nowUs();
        fs.emit("event0", 1 /* EV_KEY */, 0x110 /* BTN_LEFT */, press);
        if (!sim.waitLine(want)) status = fail("a pointer event did not arrive");
        if (i >= kWarmup) pointer.push_back(nowUs() - t0);
      }

      std::vector<double> frames;
      for (int i = 0; i < kFrameRuns + kWarmup && status == 0; ++i) {
        unsigned char b = static_cast<unsigned char>(i);
        char want[64];
        snprintf(want, sizeof want, "uart status=0 in=a0 %02x 01 02 03 af", b);
        double t0 = nowUs();
        port.write({0xA0, b, 0x01, 0x02, 0x03, 0xAF});
        if (!sim.waitLine(want)) status = fail("a serial frame did not arrive");
        if (i >= kWarmup) frames.push_back(nowUs() - t0);
        port.read(6, std::chrono::seconds(2));  // the answer written back
      }

      if (status == 0) {
        printf("bench_inputbridge: arrival at velmosim, against a bare ipcEvtSend round trip\n");
        report("bare ipcEvtSend round trip", base, nullptr);
        report("pointer event, device to VelmoOs", figuresOf(pointer), &base);
        report("serial frame, pty to VelmoOs", figuresOf(frames), &base);
      }
    }
    bridge.stop();
    sim.stop();
    fs.unmount();
  }
  return status;
}
