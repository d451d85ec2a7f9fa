// Work counts for the benchmarks' count mode (BENCH_COUNT=syscalls or
// BENCH_COUNT=instructions): how many system calls, or how many user-space
// instructions, a program does per operation. Unlike times they do not
// wander with the machine's load, so CI holds them against budgets.
//
// Two ways to count:
// - A window over running processes: strace attached to them (-f: every
//   thread), or callgrind's counters zeroed and dumped with callgrind_control
//   for a process that was started under callgrind (subjectArgv). What a
//   process does at start-up is outside every window.
// - A whole run of a program under strace -f or callgrind, for programs that
//   live only for one run (countRun).
// Both attach with ptrace (strace; callgrind_control's vgdb when the process
// waits in a system call): root, or a user where ptrace is not restricted.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "temp_base.h"

extern char **environ;

namespace bench {

enum class CountKind { None, Syscalls, Instructions };

inline CountKind countKind() {
  const char *m = std::getenv("BENCH_COUNT");
  if (!m) return CountKind::None;
  if (std::strcmp(m, "syscalls") == 0) return CountKind::Syscalls;
  if (std::strcmp(m, "instructions") == 0) return CountKind::Instructions;
  return CountKind::None;
}
inline bool counting() { return countKind() != CountKind::None; }
inline const char *countName(CountKind k) { return k == CountKind::Syscalls ? "syscalls" : "instructions"; }

// Where counters leave their files: $BENCH_COUNT_DIR, else a directory made
// once for this process (left behind for a look when a count fails).
inline const std::string &countDir() {
  static const std::string dir = [] {
    const char *d = std::getenv("BENCH_COUNT_DIR");
    if (d && *d) return std::string(d);
    return testkit::makeTempDir("bench-count");
  }();
  return dir;
}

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

// Starts argv with its output on /dev/null, in childEnv(env).
inline pid_t spawnQuiet(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env = {}) {
  std::vector<std::string> envs = childEnv(env);
  std::vector<char *> av, ev;
  for (const auto &a : argv) av.push_back(const_cast<char *>(a.c_str()));
  av.push_back(nullptr);
  for (const auto &e : envs) ev.push_back(const_cast<char *>(e.c_str()));
  ev.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execvpe(av[0], av.data(), ev.data());
    _exit(127);
  }
  return pid;
}
inline int waitStatus(pid_t pid) {
  int st = 0;
  if (pid <= 0 || waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// The total of a strace -c summary printed with -U calls,name.
inline double straceTotal(const std::string &file) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    char name[32];
    double calls;
    if (std::sscanf(line.c_str(), " %lf %31s", &calls, name) == 2 && std::strcmp(name, "total") == 0) return calls;
  }
  return -1;
}
// The instructions of a callgrind output file.
inline double callgrindTotal(const std::string &file) {
  std::ifstream in(file);
  std::string line;
  double summary = -1;
  while (std::getline(in, line)) {
    if (line.rfind("totals:", 0) == 0) return std::strtod(line.c_str() + 7, nullptr);
    if (line.rfind("summary:", 0) == 0) summary = std::strtod(line.c_str() + 8, nullptr);
  }
  return summary;
}

// A program on $PATH by its full path (what execve needs), or the name.
inline std::string onPath(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/bin:/bin";
  for (size_t b = 0; b <= dirs.size();) {
    size_t e = dirs.find(':', b);
    if (e == std::string::npos) e = dirs.size();
    std::string candidate = dirs.substr(b, e - b) + "/" + name;
    if (e > b && access(candidate.c_str(), X_OK) == 0) return candidate;
    b = e + 1;
  }
  return name;
}

inline std::vector<std::string> callgrindArgv(const std::string &outFile) {
  return {onPath("valgrind"), "--tool=callgrind", "-q", "--callgrind-out-file=" + outFile};
}

// argv as the benchmark starts the program it counts: under callgrind when
// counting instructions (its files in countDir()), else unchanged.
inline std::vector<std::string> subjectArgv(const std::vector<std::string> &argv) {
  if (countKind() != CountKind::Instructions) return argv;
  std::vector<std::string> out = callgrindArgv(countDir() + "/cg.%p");
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// A whole run of argv under the counter: its total, or -1 when it failed.
inline double countRun(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env = {}) {
  static int serial = 0;
  std::string file = countDir() + "/run" + std::to_string(getpid()) + "-" + std::to_string(++serial);
  bool sys = countKind() == CountKind::Syscalls;
  std::vector<std::string> full =
      sys ? std::vector<std::string>{"strace", "-f", "-c", "-U", "calls,name", "-o", file, "--"} : callgrindArgv(file);
  full.insert(full.end(), argv.begin(), argv.end());
  if (waitStatus(spawnQuiet(full, env)) != 0) return -1;
  double n = sys ? straceTotal(file) : callgrindTotal(file);
  std::remove(file.c_str());
  return n;
}

// A count over running processes, from begin() to end().
class CountWindow {
 public:
  CountWindow() = default;
  ~CountWindow() { end(); }
  CountWindow(const CountWindow &) = delete;
  CountWindow &operator=(const CountWindow &) = delete;

  // Whether these processes can be counted in this mode: for instructions,
  // each must run under callgrind.
  static bool countable(const std::vector<pid_t> &pids) {
    if (pids.empty()) return false;
    if (countKind() != CountKind::Instructions) return true;
    for (pid_t p : pids) {
      std::error_code ec;
      auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(p) + "/exe", ec).string();
      if (exe.find("callgrind") == std::string::npos) return false;
    }
    return true;
  }

  // False, with the reason, when the counter could not start.
  bool begin(const std::vector<pid_t> &pids, std::string *why) {
    end();
    pids_ = pids;
    if (countKind() == CountKind::Syscalls) {
      static int serial = 0;
      file_ = countDir() + "/strace" + std::to_string(getpid()) + "-" + std::to_string(++serial);
      std::vector<std::string> argv = {"strace", "-f", "-c", "-U", "calls,name", "-o", file_};
      for (pid_t p : pids) {
        argv.push_back("-p");
        argv.push_back(std::to_string(p));
      }
      tracer_ = spawnQuiet(argv);
      // Counting starts once every thread of every process is attached.
      for (int i = 0; i < 2000; ++i) {
        if (allTraced()) return true;
        if (waitpid(tracer_, nullptr, WNOHANG) == tracer_) break;
        usleep(5000);
      }
      *why = "strace did not attach (is it installed, and may this user trace?)";
      if (waitpid(tracer_, nullptr, WNOHANG) == 0) {
        kill(tracer_, SIGKILL);
        waitStatus(tracer_);
      }
      tracer_ = -1;
      pids_.clear();
      return false;
    }
    for (pid_t p : pids)
      if (waitStatus(spawnQuiet({"callgrind_control", "-z", std::to_string(p)})) != 0) {
        *why = "callgrind_control -z " + std::to_string(p) + " failed";
        pids_.clear();
        return false;
      }
    return true;
  }

  // The count since begin(), or -1.
  double end() {
    if (pids_.empty()) return -1;
    std::vector<pid_t> pids;
    pids.swap(pids_);
    if (countKind() == CountKind::Syscalls) {
      if (tracer_ <= 0) return -1;
      kill(tracer_, SIGINT);
      waitStatus(tracer_);
      tracer_ = -1;
      double n = straceTotal(file_);
      std::remove(file_.c_str());
      return n;
    }
    double total = 0;
    for (pid_t p : pids) {
      if (waitStatus(spawnQuiet({"callgrind_control", "-d", std::to_string(p)})) != 0) return -1;
      double n = newestDump(p);
      if (n < 0) return -1;
      total += n;
    }
    return total;
  }

 private:
  bool allTraced() const {
    for (pid_t p : pids_) {
      std::error_code ec;
      for (const auto &t : std::filesystem::directory_iterator("/proc/" + std::to_string(p) + "/task", ec)) {
        std::ifstream st(t.path() / "status");
        std::string line;
        pid_t by = 0;
        while (std::getline(st, line))
          if (line.rfind("TracerPid:", 0) == 0) by = static_cast<pid_t>(std::atoi(line.c_str() + 10));
        if (by != tracer_) return false;
      }
      if (ec) return false;
    }
    return true;
  }
  // The instructions of the newest dump of process p (cg.P.N, highest N).
  static double newestDump(pid_t p) {
    std::string prefix = "cg." + std::to_string(p) + ".";
    long best = -1;
    std::string file;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(countDir(), ec)) {
      std::string name = e.path().filename().string();
      if (name.rfind(prefix, 0) != 0) continue;
      long n = std::atol(name.c_str() + prefix.size());
      if (n > best) {
        best = n;
        file = e.path().string();
      }
    }
    return file.empty() ? -1 : callgrindTotal(file);
  }

  std::vector<pid_t> pids_;
  pid_t tracer_ = -1;
  std::string file_;
};

}  // namespace bench
