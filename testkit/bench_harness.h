// The benchmarks' harness: every figure is a subject (our program doing its
// work) set against its floor (a minimal program of our own doing only the
// work the protocol requires) and, where one helps the reader, a plain
// baseline (the bare system calls), all measured in the same run.
//
// How a bench uses it:
//
//   int main() {
//     bench::Run run("bench_foo");           // pins the process to the bench
//                                            // CPUs and prints the arrangement
//     bench::Figure f;
//     f.name = "frames 1080p";
//     f.unit = "fr/s";                       // a rate: higher is better
//     f.work = 300;                          // units of work in one sample
//     f.subject = [&] { ...one sample...; };  // each side does f.work units
//     f.floor = [&] { ... };
//     f.baseline = [&] { ... };              // optional
//     run.measure(f);                        // prints the figure's line
//     return run.finish();                   // 0 whatever the verdicts
//   }
//
// Contract:
// - Each side is a callable that does `work` units once; the harness times it
//   (CLOCK_MONOTONIC) unless it returns a positive value of its own, which is
//   then taken as the sample's seconds (for sides that time themselves, such
//   as a program that prints its own latencies).
// - Sides run interleaved, subject floor baseline, subject floor baseline…,
//   for `pairs` rounds after `warmup` rounds that are not counted; the figure
//   is the median of the per-round ratios, with their min and max.
// - A rate figure (latency = false) compares work per second: goal >= 0.9
//   of the floor. A latency figure (latency = true) compares seconds per unit
//   of work: goal <= 1.1x the floor.
// - Every child process the bench starts inherits the CPU set (sched
//   affinity is inherited); start them after Run. BENCH_CPUS (a list like
//   "0" or "2,3") overrides the default, the first two CPUs this process may
//   use. Child environments come from childEnv(): the bench's own variables
//   replace any the caller exported.
// - A side that cannot do its work throws bench::Failure; the bench then ends
//   with status 1 (a failure to measure, not a verdict).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "temp_base.h"

extern char **environ;

namespace bench {

struct Failure {
  std::string what;
};
[[noreturn]] inline void fail(const std::string &what) { throw Failure{what}; }

// The programs' folder: $VELMO_BIN_DIR, else this build's own.
inline std::string binDir() {
  const char *d = std::getenv("VELMO_BIN_DIR");
  return d && *d ? d : BENCH_BIN_DIR;
}

inline double nowSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The median of samples counted in whole ticks (a program that prints whole
// microseconds), interpolated within the tick that holds it: the median of
// grouped data. A plain median of such samples is off by up to half a tick.
inline double tickMedian(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  double half = static_cast<double>(v.size()) / 2;
  double m = v[(v.size() + 1) / 2 - 1];
  auto below = std::lower_bound(v.begin(), v.end(), m) - v.begin();
  auto upTo = std::upper_bound(v.begin(), v.end(), m) - v.begin();
  return m - 0.5 + (half - static_cast<double>(below)) / static_cast<double>(upTo - below);
}

using Side = std::function<double()>;

struct Figure {
  std::string name;
  std::string unit;      // of the printed values: "MiB/s", "entries/s", "us"
  double work = 1;       // units of work one sample does
  double scale = 1;      // printed value = scale * work / seconds (rate) or scale * seconds / work (latency)
  bool latency = false;  // true: lower is better
  Side subject, floor, baseline;
  std::string subjectName = "ours", floorName = "floor", baselineName = "plain";
  int pairs = 11;
  int warmup = 2;
};

struct Result {
  double subject = 0, floor = 0, baseline = 0;      // medians of the printed values
  double ratio = 0, ratioMin = 0, ratioMax = 0;     // subject against floor, per round
  double baseRatio = 0;                             // subject against baseline, median per round
  bool met = false;
};

// A directory of the bench's own, made under base (testkit::tempBase() when
// base is empty) and removed with all it holds when dropped.
using testkit::TempDir;

// The environment for a child: the caller's, less every variable the bench
// owns, then the bench's own values.
inline std::vector<std::string> childEnv(const std::map<std::string, std::string> &own) {
  std::vector<std::string> out;
  for (char **e = environ; *e; ++e) {
    const char *eq = std::strchr(*e, '=');
    std::string name = eq ? std::string(*e, static_cast<size_t>(eq - *e)) : std::string(*e);
    if (own.count(name) == 0) out.push_back(*e);
  }
  for (const auto &kv : own) out.push_back(kv.first + "=" + kv.second);
  return out;
}

// A child forked before the bench has threads: it waits until go(), then
// runs body, which is not meant to return (the child ends when it does).
// stop() and the destructor kill and reap it.
class Forked {
 public:
  explicit Forked(const std::function<void()> &body) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) fail("pipe");
    pid_ = fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
      close(p[1]);
      char go;
      if (read(p[0], &go, 1) != 1) _exit(0);
      body();
      _exit(1);
    }
    close(p[0]);
    go_ = p[1];
  }
  ~Forked() { stop(); }
  Forked(const Forked &) = delete;
  Forked &operator=(const Forked &) = delete;

  // Lets the child run; what names it in the failure.
  void go(const std::string &what) {
    if (write(go_, "g", 1) != 1) fail(what + " did not start");
  }
  void stop() {
    if (go_ >= 0) close(go_);
    go_ = -1;
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
};

// A child process in its own group, its standard output to a pipe the bench
// reads (or to a file, or to /dev/null). Killed with its group when dropped.
class Child {
 public:
  Child() = default;
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  ~Child() { stop(); }

  // outFile: "" keeps the output on a pipe for waitLine; a path writes it there.
  void start(const std::vector<std::string> &argv, const std::map<std::string, std::string> &own,
             const std::string &outFile = "") {
    std::vector<std::string> env = childEnv(own);
    std::vector<char *> av, ev;
    for (const auto &a : argv) av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    for (const auto &e : env) ev.push_back(const_cast<char *>(e.c_str()));
    ev.push_back(nullptr);
    int p[2] = {-1, -1};
    if (outFile.empty() && pipe2(p, O_CLOEXEC) != 0) fail("pipe");
    pid_ = fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
      setpgid(0, 0);
      int fd = outFile.empty() ? p[1] : open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) dup2(fd, 1);
      execve(av[0], av.data(), ev.data());
      _exit(127);
    }
    setpgid(pid_, pid_);
    if (outFile.empty()) {
      close(p[1]);
      out_ = p[0];
    }
  }

  // Reads lines until one holds text; false at the deadline or the end.
  bool waitLine(const std::string &text, int deadlineMs = 10000) { return waitLines({text}, deadlineMs); }

  // Reads lines until each text has been in one of them.
  bool waitLines(std::vector<std::string> texts, int deadlineMs = 10000) {
    double end = nowSeconds() + deadlineMs / 1000.0;
    for (;;) {
      size_t nl;
      while ((nl = pending_.find('\n')) != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        texts.erase(std::remove_if(texts.begin(), texts.end(),
                                   [&](const std::string &t) { return line.find(t) != std::string::npos; }),
                    texts.end());
        if (texts.empty()) return true;
      }
      int left = static_cast<int>((end - nowSeconds()) * 1000);
      if (left <= 0 || out_ < 0) return false;
      struct pollfd p = {out_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) continue;
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  // Everything the child writes until it ends, and its exit status.
  int finish(std::string *output, int deadlineMs = 60000) {
    double end = nowSeconds() + deadlineMs / 1000.0;
    std::string acc = pending_;
    pending_.clear();
    while (out_ >= 0) {
      int left = static_cast<int>((end - nowSeconds()) * 1000);
      if (left <= 0) break;
      struct pollfd p = {out_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) continue;
      char buf[8192];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      acc.append(buf, static_cast<size_t>(n));
    }
    if (output) *output = acc;
    int st = 0;
    if (pid_ > 0 && waitpid(pid_, &st, 0) == pid_) pid_ = -1;
    closeOut();
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  void stop(int sig = SIGTERM) {
    if (pid_ > 0) {
      kill(-pid_, sig);
      kill(pid_, sig);
      int st;
      waitpid(pid_, &st, 0);
      kill(-pid_, SIGKILL);
      pid_ = -1;
    }
    closeOut();
  }
  pid_t pid() const { return pid_; }

 private:
  void closeOut() {
    if (out_ >= 0) close(out_);
    out_ = -1;
  }
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
};

// The run of one bench: its CPU arrangement, its figures and their verdicts.
class Run {
 public:
  explicit Run(const std::string &name) : name_(name) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    std::vector<int> mine;
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &allowed)) mine.push_back(c);
    std::vector<int> want;
    const char *env = std::getenv("BENCH_CPUS");
    if (env && *env) {
      for (const char *p = env; *p;) {
        char *end;
        long c = std::strtol(p, &end, 10);
        if (end == p) break;
        if (c >= 0 && c < CPU_SETSIZE && CPU_ISSET(c, &allowed)) want.push_back(static_cast<int>(c));
        p = *end == ',' ? end + 1 : end;
      }
    }
    if (want.empty())
      for (size_t i = 0; i < mine.size() && i < 2; ++i) want.push_back(mine[i]);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : want) CPU_SET(c, &set);
    bool pinned = sched_setaffinity(0, sizeof set, &set) == 0;
    std::string list;
    for (int c : want) list += (list.empty() ? "" : ",") + std::to_string(c);
    arrangement_ = pinned ? "cpus " + list + " (" + std::to_string(want.size()) + " of " +
                                std::to_string(mine.size()) + "), subject, floor and their peers alike"
                          : "not pinned (sched_setaffinity failed)";
    std::printf("%s: %s\n", name_.c_str(), arrangement_.c_str());
  }

  const std::string &arrangement() const { return arrangement_; }

  Result measure(const Figure &f) {
    Result r;
    std::vector<double> subj, flo, base, ratios, baseRatios;
    for (int round = 0; round < f.warmup + f.pairs; ++round) {
      double s = sample(f.subject), fl = sample(f.floor);
      double b = f.baseline ? sample(f.baseline) : 0;
      if (round < f.warmup) continue;
      subj.push_back(value(f, s));
      flo.push_back(value(f, fl));
      ratios.push_back(f.latency ? s / fl : fl / s);
      if (f.baseline) {
        base.push_back(value(f, b));
        baseRatios.push_back(f.latency ? s / b : b / s);
      }
    }
    r.subject = median(subj);
    r.floor = median(flo);
    r.baseline = median(base);
    r.ratio = median(ratios);
    r.ratioMin = *std::min_element(ratios.begin(), ratios.end());
    r.ratioMax = *std::max_element(ratios.begin(), ratios.end());
    r.baseRatio = median(baseRatios);
    r.met = f.latency ? r.ratio <= 1.1 : r.ratio >= 0.9;
    print(f, r);
    (r.met ? met_ : missed_)++;
    return r;
  }

  // Prints the closing line; the status is 0 whatever the verdicts.
  int finish() {
    std::printf("%s: %d of %d figures within 10%% of their floor\n", name_.c_str(), met_, met_ + missed_);
    return 0;
  }

 private:
  static double sample(const Side &side) {
    double t0 = nowSeconds();
    double own = side();
    double t = nowSeconds() - t0;
    return own > 0 ? own : t;
  }
  static double value(const Figure &f, double seconds) {
    return f.latency ? f.scale * seconds / f.work : f.scale * f.work / seconds;
  }
  void print(const Figure &f, const Result &r) {
    std::printf("  %-30s %s %9.1f  %s %9.1f", f.name.c_str(), f.subjectName.c_str(), r.subject,
                f.floorName.c_str(), r.floor);
    if (f.baseline) std::printf("  %s %9.1f", f.baselineName.c_str(), r.baseline);
    std::printf(" %s | %s/%s %.2f%s [%.2f..%.2f] goal %s %s", f.unit.c_str(), f.subjectName.c_str(),
                f.floorName.c_str(), r.ratio, f.latency ? "x" : "", r.ratioMin, r.ratioMax,
                f.latency ? "<= 1.10x" : ">= 0.90", r.met ? "met" : "MISSED");
    if (f.baseline) std::printf(" | %s/%s %.2f%s", f.subjectName.c_str(), f.baselineName.c_str(), r.baseRatio, f.latency ? "x" : "");
    std::printf("\n");
  }

  std::string name_, arrangement_;
  int met_ = 0, missed_ = 0;
};

// Runs a bench's body, turning a Failure into status 1 with its reason.
inline int guarded(const char *name, const std::function<int()> &body) {
  try {
    return body();
  } catch (const Failure &f) {
    std::fprintf(stderr, "%s: %s\n", name, f.what.c_str());
    return 1;
  } catch (const std::system_error &e) {  // from TempDir
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    return 1;
  }
}

}  // namespace bench
