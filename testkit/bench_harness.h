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
//     // Where a program of its own does the work (d is its bench::Child,
//     // started with subjectArgv; server the floor's process):
//     f.subjectEnds = [&] { return std::vector<pid_t>{0, d.pid()}; };
//     f.floorEnds = [&] { return std::vector<pid_t>{0, server}; };
//     f.subjectProgram = [&] { return std::vector<pid_t>{d.pid()}; };
//     f.floorProgram = [&] { return std::vector<pid_t>{server}; };
//     f.ops = 300;                           // operations one sample does
//     f.opName = "frame";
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
// - Every client waits for its answer the same way: one blocking receive at
//   once, never watching its socket first. A floor's client blocks in read();
//   a subject's client must too (velmo::Peer with watchReplies = false), so
//   that on two CPUs both pay the same wake-ups and a ratio compares the work.
// - On two CPUs a verdict needs subject and floor placed alike: a figure
//   names the tasks of each side's round trip (subjectEnds, floorEnds; see
//   bench_place.h), and the harness samples where they run in every round.
//   A round is placed alike when the shares of hops that crossed CPUs differ
//   by at most 0.25 between its two samples; the verdict is the median ratio
//   of those rounds, given when they are at least half of all, else the
//   figure is printed without a verdict, with both sides' shares. A figure
//   that names no ends is one process's own work and needs no such check.
// - Every child process the bench starts inherits the CPU set (sched
//   affinity is inherited); start them after Run. BENCH_CPUS (a list like
//   "0" or "2,3") overrides the default, the first two CPUs this process may
//   use. Child environments come from childEnv(): the bench's own variables
//   replace any the caller exported.
// - A side that cannot do its work throws bench::Failure; the bench then ends
//   with status 1 (a failure to measure, not a verdict). failWith() adds the
//   last lines of the program that did not do its part.
// - $BENCH_RESULTS names a file to which each figure appends one
//   tab-separated line (scripts/bench.sh draws its chart from them).
// - Count mode (BENCH_COUNT=syscalls or instructions, see bench_count.h):
//   nothing is timed. For each figure that names the processes of its
//   program (subjectProgram, and floorProgram for the floor's counterpart)
//   the harness runs each side once to warm it, then counts k runs of the
//   side and 2k runs in two windows; the difference over k * `ops` is the
//   count per operation, start-up and window edges cancelled. A figure whose
//   program lives only within a side, or whose side is this process's own
//   work, gives its own counts (subjectCount, floorCount: from countRun). With $BENCH_BUDGETS (lines "bench | figure | counter |
//   budget") each count is held against its budget, and finish() returns 1
//   when one is over or missing.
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
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench_count.h"
#include "bench_place.h"
#include "temp_base.h"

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
  // Each side's round trip in hop order, for the placement check on two
  // CPUs (bench_place.h); called while the side runs.
  Ends subjectEnds, floorEnds;
  // Count mode: the processes whose work is counted (the program alone; the
  // floor's counterpart of it), or a count per operation the bench makes
  // itself (below 0: none).
  std::function<std::vector<pid_t>()> subjectProgram, floorProgram;
  std::function<double()> subjectCount, floorCount;
  double ops = 0;             // operations one sample does; 0: work
  std::string opName = "op";  // what one is, for the count's line
};

struct Result {
  double subject = 0, floor = 0, baseline = 0;      // medians of the printed values
  double ratio = 0, ratioMin = 0, ratioMax = 0;     // subject against floor, per round
  double baseRatio = 0;                             // subject against baseline, median per round
  bool met = false;
  bool judged = true;                               // false: shown without a verdict (placement)
  double subjectCrossed = -1, floorCrossed = -1;    // shares of hops across CPUs; -1 unknown
  int alikeRounds = -1;                             // rounds placed alike; -1: not sampled
  double verdictRatio = 0, verdictMin = 0, verdictMax = 0;  // of the rounds the verdict stands on
};

// A directory of the bench's own, made under base (testkit::tempBase() when
// base is empty) and removed with all it holds when dropped.
using testkit::TempDir;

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

  pid_t pid() const { return pid_; }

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
// reads, or its standard output and error to a file (or /dev/null). Killed
// with its group when dropped.
class Child {
 public:
  Child() = default;
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  ~Child() { stop(); }

  // outFile: "" keeps the output on a pipe for waitLine; a path takes both
  // output and errors.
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
      if (fd >= 0 && !outFile.empty()) dup2(fd, 2);
      execve(av[0], av.data(), ev.data());
      _exit(127);
    }
    setpgid(pid_, pid_);
    outFile_ = outFile;
    seen_.clear();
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
      remember(buf, static_cast<size_t>(n));
    }
  }

  // The last lines the child wrote (from its file, or those read from its
  // pipe), each indented, for a failure's message; "" when there are none.
  std::string lastLines(size_t n = 8) const {
    std::string text = seen_;
    if (!outFile_.empty()) {
      std::ifstream in(outFile_);
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::vector<std::string> lines;
    for (size_t b = 0; b < text.size();) {
      size_t e = text.find('\n', b);
      if (e == std::string::npos) e = text.size();
      lines.push_back(text.substr(b, e - b));
      b = e + 1;
    }
    while (!lines.empty() && lines.back().find_first_not_of(" \t\r") == std::string::npos) lines.pop_back();
    std::string out;
    for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) out += "    " + lines[i] + "\n";
    return out;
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
      remember(buf, static_cast<size_t>(n));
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
  // Whether the child has ended (it is reaped then).
  bool ended() {
    int st;
    if (pid_ <= 0) return true;
    if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }

 private:
  void closeOut() {
    if (out_ >= 0) close(out_);
    out_ = -1;
  }
  void remember(const char *buf, size_t n) {
    constexpr size_t kKeep = 4096;
    seen_.append(buf, n);
    if (seen_.size() > kKeep) seen_.erase(0, seen_.size() - kKeep);
  }
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_, outFile_, seen_;
};

// A failure to measure that shows what the program itself last said.
[[noreturn]] inline void failWith(const std::string &what, const Child &program) {
  std::string lines = program.lastLines();
  if (!lines.empty()) lines.pop_back();
  fail(lines.empty() ? what + " (it wrote nothing)" : what + "; its last lines:\n" + lines);
}

// The run of one bench: its CPU arrangement, its figures and their verdicts
// (or, in count mode, their counts against their budgets).
class Run {
 public:
  explicit Run(const std::string &name) : name_(name), count_(countKind()) {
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
    cpus_ = pinned ? static_cast<int>(want.size()) : 0;
    // The placement sampler keeps off the bench's CPUs where it can.
    for (int c : mine)
      if (!CPU_ISSET(c, &set)) samplerCpu_ = c;
    std::string list;
    for (int c : want) list += (list.empty() ? "" : ",") + std::to_string(c);
    arrangement_ = pinned ? "cpus " + list + " (" + std::to_string(want.size()) + " of " +
                                std::to_string(mine.size()) + "), subject, floor and their peers alike"
                          : "not pinned (sched_setaffinity failed)";
    if (count_ != CountKind::None) {
      arrangement_ += "; counting " + std::string(countName(count_)) + " per operation";
      loadBudgets();
    }
    std::printf("%s: %s\n", name_.c_str(), arrangement_.c_str());
  }

  const std::string &arrangement() const { return arrangement_; }
  // Whether this run counts work instead of timing it.
  bool counting() const { return count_ != CountKind::None; }

  Result measure(const Figure &f) {
    if (counting()) {
      countFigure(f);
      return {};
    }
    Result r;
    bool place = cpus_ > 1 && f.subjectEnds && f.floorEnds;
    PlacementSampler sampler(samplerCpu_);
    std::vector<double> subj, flo, base, ratios, baseRatios, alike;
    double crossedS = 0, crossedF = 0;
    int placed = 0;
    for (int round = 0; round < f.warmup + f.pairs; ++round) {
      bool counted = round >= f.warmup;
      double sc = -1, fc = -1;
      double s = sample(f.subject, counted && place ? &sampler : nullptr, f.subjectEnds, &sc);
      double fl = sample(f.floor, counted && place ? &sampler : nullptr, f.floorEnds, &fc);
      double b = f.baseline ? sample(f.baseline, nullptr, nullptr, nullptr) : 0;
      if (!counted) continue;
      subj.push_back(value(f, s));
      flo.push_back(value(f, fl));
      ratios.push_back(f.latency ? s / fl : fl / s);
      if (sc >= 0 && fc >= 0) {
        crossedS += sc;
        crossedF += fc;
        ++placed;
        if (std::fabs(sc - fc) <= 0.25) alike.push_back(ratios.back());
      }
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
    r.verdictRatio = r.ratio;
    r.verdictMin = r.ratioMin;
    r.verdictMax = r.ratioMax;
    if (place) {
      r.subjectCrossed = placed ? crossedS / placed : -1;
      r.floorCrossed = placed ? crossedF / placed : -1;
      r.alikeRounds = static_cast<int>(alike.size());
      r.judged = !alike.empty() && 2 * alike.size() >= ratios.size();
      if (r.judged) {
        r.verdictRatio = median(alike);
        r.verdictMin = *std::min_element(alike.begin(), alike.end());
        r.verdictMax = *std::max_element(alike.begin(), alike.end());
      }
    } else if (cpus_ > 1 && (f.subjectEnds || f.floorEnds)) {
      r.judged = false;  // one side's placement unknown
    }
    r.met = f.latency ? r.verdictRatio <= 1.1 : r.verdictRatio >= 0.9;
    print(f, r);
    record(f, r);
    if (r.judged) (r.met ? met_ : missed_)++;
    else unjudged_++;
    return r;
  }

  // Prints the closing line. Timing: 0 whatever the verdicts. Count mode
  // with budgets: 1 when a count is over its budget or has none.
  int finish() {
    if (counting()) {
      std::printf("%s: %d counts within budget, %d over, %d without a budget, %d not counted\n", name_.c_str(),
                  withinBudget_, overBudget_, noBudget_, notCounted_);
      return overBudget_ || noBudget_ || notCounted_ ? 1 : 0;
    }
    std::printf("%s: %d of %d figures within 10%% of their floor", name_.c_str(), met_, met_ + missed_);
    if (unjudged_) std::printf(", %d without a verdict", unjudged_);
    std::printf("\n");
    return 0;
  }

 private:
  // One timed run of a side; with a sampler, *crossed is the share of its
  // round trip's hops that crossed CPUs (-1 unknown).
  static double sample(const Side &side, PlacementSampler *place, const Ends &ends, double *crossed) {
    if (place) {
      place->reset();
      place->begin(ends);
    }
    double t0 = nowSeconds();
    double own = side();
    double t = nowSeconds() - t0;
    if (place) {
      place->end();
      *crossed = place->share();
    }
    return own > 0 ? own : t;
  }
  static double value(const Figure &f, double seconds) {
    return f.latency ? f.scale * seconds / f.work : f.scale * f.work / seconds;
  }
  void print(const Figure &f, const Result &r) {
    std::printf("  %-28s %s %9.1f  %s %9.1f", f.name.c_str(), f.subjectName.c_str(), r.subject,
                f.floorName.c_str(), r.floor);
    if (f.baseline) std::printf("  %s %9.1f", f.baselineName.c_str(), r.baseline);
    std::printf(" %s | %.2f%s [%.2f..%.2f] goal %s ", f.unit.c_str(), r.ratio, f.latency ? "x" : "", r.ratioMin,
                r.ratioMax, f.latency ? "<= 1.10x" : ">= 0.90");
    const int rounds = static_cast<int>(f.pairs);
    if (r.judged && r.alikeRounds < 0)
      std::printf("%s", r.met ? "met" : "MISSED");
    else if (r.judged)
      std::printf("%s (%.2f%s over the %d of %d rounds placed alike)", r.met ? "met" : "MISSED", r.verdictRatio,
                  f.latency ? "x" : "", r.alikeRounds, rounds);
    else if (r.subjectCrossed < 0 || r.floorCrossed < 0)
      std::printf("no verdict: where one side ran is unknown");
    else
      std::printf("no verdict: %d of %d rounds placed alike (hops across CPUs %.0f%% ours, %.0f%% floor)",
                  r.alikeRounds, rounds, 100 * r.subjectCrossed, 100 * r.floorCrossed);
    if (f.baseline) std::printf(" | plain %.2f%s", r.baseRatio, f.latency ? "x" : "");
    std::printf("\n");
  }
  // One line of the results file: time, bench, figure, CPUs, the ratio the
  // verdict stands on as the share of the floor's speed (a latency's
  // inverted), its min and max, the verdict.
  void record(const Figure &f, const Result &r) {
    const char *file = std::getenv("BENCH_RESULTS");
    if (!file || !*file) return;
    FILE *out = std::fopen(file, "a");
    if (!out) return;
    double speed = f.latency ? 1 / r.verdictRatio : r.verdictRatio;
    double lo = f.latency ? 1 / r.verdictMax : r.verdictMin, hi = f.latency ? 1 / r.verdictMin : r.verdictMax;
    std::fprintf(out, "time\t%s\t%s\t%d\t%.4f\t%.4f\t%.4f\t%s\n", name_.c_str(), f.name.c_str(), cpus_, speed, lo,
                 hi, r.judged ? (r.met ? "met" : "missed") : "none");
    std::fclose(out);
  }

  // Count mode -------------------------------------------------------------

  void loadBudgets() {
    const char *file = std::getenv("BENCH_BUDGETS");
    if (!file || !*file) return;
    budgetsGiven_ = true;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::vector<std::string> cols;
      for (size_t b = 0; b <= line.size();) {
        size_t e = line.find('|', b);
        if (e == std::string::npos) e = line.size();
        std::string c = line.substr(b, e - b);
        c.erase(0, c.find_first_not_of(' '));
        c.erase(c.find_last_not_of(' ') + 1);
        cols.push_back(c);
        b = e + 1;
      }
      if (cols.size() == 4) budgets_[cols[0] + "|" + cols[1] + "|" + cols[2]] = std::strtod(cols[3].c_str(), nullptr);
    }
  }

  // One side's count per operation: a warm run, then k runs and 2k runs in
  // two windows, k runs doing some hundreds of operations, so that what the
  // counter's own start and stop leave in a window is spread thin. Below 0
  // when it cannot be counted.
  double window(const Side &side, const std::vector<pid_t> &pids, double ops, std::string *why) {
    if (!CountWindow::countable(pids)) {
      *why = count_ == CountKind::Instructions ? "not under callgrind" : "no process";
      return -1;
    }
    const int k = std::max(1, static_cast<int>(std::ceil(kCountedOps / ops)));
    side();
    double n[2];
    for (int w = 0; w < 2; ++w) {
      CountWindow counter;
      if (!counter.begin(pids, why)) return -1;
      for (int i = 0; i < k * (w + 1); ++i) side();
      n[w] = counter.end();
      if (n[w] < 0) {
        *why = "the counter gave nothing";
        return -1;
      }
    }
    return (n[1] - n[0]) / (k * ops);
  }
  static constexpr double kCountedOps = 300;

  void countFigure(const Figure &f) {
    if (!f.subjectProgram && !f.subjectCount) return;  // nothing of ours to count
    const double ops = f.ops > 0 ? f.ops : f.work;
    std::string why, floorWhy;
    double s = f.subjectCount ? f.subjectCount()
                              : window(f.subject, f.subjectProgram(), ops, &why);
    if (s < 0 && why.empty()) why = "not counted";
    double fl = f.floorCount ? f.floorCount() : f.floorProgram ? window(f.floor, f.floorProgram(), ops, &floorWhy) : -1;
    const char *counter = countName(count_);
    const bool sys = count_ == CountKind::Syscalls;
    auto shown = [&](double v) {
      char buf[32];
      if (v < 0) return std::string("-");
      std::snprintf(buf, sizeof buf, sys ? "%.2f" : "%.0f", v);
      return std::string(buf);
    };
    std::printf("  %-28s %s a%s %s: %s %s  %s %s", f.name.c_str(), counter,
                std::strchr("aeiou", f.opName[0]) ? "n" : "", f.opName.c_str(), f.subjectName.c_str(),
                shown(s).c_str(), f.floorName.c_str(), shown(fl).c_str());
    if (s < 0) {
      std::printf(" | not counted: %s\n", why.c_str());
      ++notCounted_;
      return;
    }
    if (budgetsGiven_) {
      auto b = budgets_.find(name_ + "|" + f.name + "|" + counter);
      if (b == budgets_.end()) {
        std::printf(" | NO BUDGET\n");
        ++noBudget_;
      } else if (s > b->second) {
        std::printf(" | budget %s OVER BUDGET\n", shown(b->second).c_str());
        ++overBudget_;
      } else {
        std::printf(" | budget %s ok\n", shown(b->second).c_str());
        ++withinBudget_;
      }
    } else {
      std::printf("\n");
    }
    const char *file = std::getenv("BENCH_RESULTS");
    if (file && *file) {
      if (FILE *out = std::fopen(file, "a")) {
        std::fprintf(out, "count\t%s\t%s\t%s\t%.4f\t%.4f\t%s\n", name_.c_str(), f.name.c_str(), counter, s, fl,
                     f.opName.c_str());
        std::fclose(out);
      }
    }
  }

  std::string name_, arrangement_;
  CountKind count_;
  int cpus_ = 0, samplerCpu_ = -1;
  int met_ = 0, missed_ = 0, unjudged_ = 0;
  std::map<std::string, double> budgets_;
  bool budgetsGiven_ = false;
  int withinBudget_ = 0, overBudget_ = 0, noBudget_ = 0, notCounted_ = 0;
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
