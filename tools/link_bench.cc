// bench_link: runs framesendtest (message, event, notify) and bufsendtest
// against velmosim and sets their latencies beside baselines measured in the
// same run: a request/answer ping-pong of 112-byte records between two
// processes over a Unix socket pair, and a memcpy of one 1280 x 720 YUYV frame.
//
// The tools time their sends with the link's clock (microsecond ticks); the
// baselines use CLOCK_MONOTONIC. velmosim runs with --quiet so that its
// per-receive print (which reads every byte of a handed-over block) does not
// lie on the answer path.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_stats.h"

#ifndef VELMO_BIN_DIR
#define VELMO_BIN_DIR "build/bin"
#endif

namespace {

constexpr int kIterations = 4000;
constexpr int kWarmup = 200;
constexpr size_t kRecordBytes = 112;
constexpr size_t kFrameBytes = 1280 * 720 * 2;
constexpr int kCopies = 300;
constexpr double kTarget = 2.0;

using benchstats::Figures;
using benchstats::figuresOf;
using benchstats::nowUs;

// A child process whose standard output we read through a pipe.
struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child spawn(const std::vector<std::string> &argv, const std::string &socketPath) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid < 0) {
    close(p[0]);
    close(p[1]);
    return {};
  }
  if (pid == 0) {
    dup2(p[1], STDOUT_FILENO);
    setenv("VELMO_LINK_SOCKET", socketPath.c_str(), 1);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(p[1]);
  return {pid, p[0]};
}

// Reads until the text appears (true) or the output ends (false).
bool readUntil(int fd, const std::string &text, std::string *acc) {
  char buf[4096];
  while (acc->find(text) == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    acc->append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Runs a tool to its end; its output, or empty when it did not end with 0.
std::string runTool(const std::vector<std::string> &argv, const std::string &socketPath) {
  Child c = spawn(argv, socketPath);
  if (c.pid < 0) return "";
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(c.out, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(c.out);
  int status = 0;
  while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  return out;
}

// The per-iteration latencies a tool printed between its start line and
// "test done", and its own summary.
struct ToolRun {
  bool ok = false;
  std::vector<double> latencies;
  unsigned min = 0, max = 0, aver = 0;
  size_t errors = 0;
};

ToolRun parseTool(const std::string &out) {
  ToolRun r;
  size_t pos = out.find("test start.");
  if (pos == std::string::npos) return r;
  pos = out.find('\n', pos);
  while (pos != std::string::npos && pos + 1 < out.size()) {
    size_t end = out.find('\n', pos + 1);
    std::string line = out.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
    pos = end;
    if (line == "test done") break;
    if (!line.empty() && std::all_of(line.begin(), line.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
      r.latencies.push_back(std::strtod(line.c_str(), nullptr));
    else
      ++r.errors;
  }
  size_t s = out.find("min:");
  if (s == std::string::npos) return r;
  r.ok = std::sscanf(out.c_str() + s, "min:%u max:%u aver:%u", &r.min, &r.max, &r.aver) == 3;
  return r;
}

Figures pingPong() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return {};
  pid_t pid = fork();
  if (pid < 0) return {};
  if (pid == 0) {
    close(sv[0]);
    unsigned char rec[kRecordBytes];
    for (;;) {
      ssize_t n = read(sv[1], rec, sizeof rec);
      if (n <= 0) _exit(0);
      rec[0] ^= 1;  // an answer, not an echo of untouched bytes
      if (write(sv[1], rec, static_cast<size_t>(n)) != n) _exit(1);
    }
  }
  close(sv[1]);
  unsigned char req[kRecordBytes] = {};
  unsigned char ans[kRecordBytes];
  std::vector<double> times;
  times.reserve(kIterations);
  for (int i = 0; i < kWarmup + kIterations; ++i) {
    std::memcpy(req, &i, sizeof i);
    double t0 = nowUs();
    if (write(sv[0], req, sizeof req) != static_cast<ssize_t>(sizeof req)) break;
    if (read(sv[0], ans, sizeof ans) != static_cast<ssize_t>(sizeof ans)) break;
    double t1 = nowUs();
    if (i >= kWarmup) times.push_back(t1 - t0);
  }
  close(sv[0]);
  waitpid(pid, nullptr, 0);
  return figuresOf(times);
}

Figures frameCopy() {
  std::vector<unsigned char> src(kFrameBytes, 2), dst(kFrameBytes, 0);
  std::vector<double> times;
  for (int i = 0; i < kCopies + 10; ++i) {
    src[static_cast<size_t>(i) % kFrameBytes] = static_cast<unsigned char>(i);
    double t0 = nowUs();
    std::memcpy(dst.data(), src.data(), kFrameBytes);
    asm volatile("" : : "r"(dst.data()) : "memory");
    double t1 = nowUs();
    if (i >= 10) times.push_back(t1 - t0);
  }
  return figuresOf(times);
}

void printBaseline(const char *name, const Figures &f) {
  std::printf("%-34s min %8.1f  max %8.1f  aver %8.1f  median %8.1f us  (%zu samples)\n", name, f.min, f.max, f.aver,
              f.median, f.samples);
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  const char *env = std::getenv("VELMO_BIN_DIR");
  std::string bin = env && *env ? env : VELMO_BIN_DIR;

  const char *tmp = std::getenv("TMPDIR");
  std::string dirTemplate = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_link-XXXXXX";
  std::vector<char> dirBuf(dirTemplate.begin(), dirTemplate.end());
  dirBuf.push_back('\0');
  if (!mkdtemp(dirBuf.data())) {
    std::perror("bench_link: mkdtemp");
    return 1;
  }
  std::string dir = dirBuf.data();
  std::string sock = dir + "/link.sock";

  Child sim = spawn({bin + "/velmosim", "--socket", sock, "--quiet"}, sock);
  std::string simOut;
  if (sim.pid < 0 || !readUntil(sim.out, "velmosim: ready", &simOut)) {
    std::fprintf(stderr, "bench_link: velmosim (%s/velmosim) did not get ready\n", bin.c_str());
    if (sim.pid > 0) kill(sim.pid, SIGTERM);
    rmdir(dir.c_str());
    return 1;
  }

  std::printf("bench_link: %d iterations each; link figures in the link's microsecond ticks\n", kIterations);
  Figures pp = pingPong();
  Figures cp = frameCopy();
  printBaseline("baseline ping-pong 112 B socketpair", pp);
  printBaseline("baseline memcpy 1843200 B", cp);

  struct Case {
    const char *name;
    std::vector<std::string> argv;
    bool target;  // held to the round-trip target
  } cases[] = {
      {"framesendtest message", {bin + "/framesendtest", std::to_string(kIterations), "0"}, true},
      {"framesendtest event", {bin + "/framesendtest", std::to_string(kIterations), "1"}, true},
      {"framesendtest notify", {bin + "/framesendtest", std::to_string(kIterations), "2"}, false},
      {"bufsendtest message", {bin + "/bufsendtest", std::to_string(kIterations)}, true},
  };
  int status = 0;
  bool met = true;
  for (const Case &c : cases) {
    // A short warm-up run first, so that the measured run meets a settled velmosim.
    std::vector<std::string> warm = c.argv;
    warm[1] = std::to_string(kWarmup);
    runTool(warm, sock);
    ToolRun r = parseTool(runTool(c.argv, sock));
    if (!r.ok || r.errors != 0) {
      std::printf("%-34s FAILED (%zu error lines)\n", c.name, r.errors);
      status = 1;
      continue;
    }
    Figures f = figuresOf(r.latencies);
    double ratio = pp.aver > 0 ? r.aver / pp.aver : 0;
    std::printf("%-34s min %8u  max %8u  aver %8u  median %8.0f ticks  aver/ping-pong %5.2fx", c.name, r.min, r.max,
                r.aver, f.median, ratio);
    if (c.argv[0].find("bufsendtest") != std::string::npos && cp.aver > 0)
      std::printf("  aver/memcpy %5.2fx", r.aver / cp.aver);
    if (c.target) {
      bool ok = ratio <= kTarget;
      met = met && ok;
      std::printf("  target %.0fx %s", kTarget, ok ? "met" : "MISSED");
    }
    std::printf("\n");
  }
  std::printf("bench_link: round-trip target (%.0fx ping-pong) %s\n", kTarget, met ? "met" : "missed");

  kill(sim.pid, SIGTERM);
  waitpid(sim.pid, nullptr, 0);
  close(sim.out);
  unlink(sock.c_str());
  rmdir(dir.c_str());
  return status;
}
