// Where the two ends of a round trip run while a benchmark side is timed on
// two CPUs. A sampler thread reads, every millisecond, the CPU each task of
// the ends last ran on (/proc/PID/task/TID/stat, field 39); a process stands
// for its busiest thread over the sample (the one whose run time,
// /proc/.../schedstat, grew most). What it gives is the share of hops that
// crossed CPUs: 0 when both ends shared a CPU the whole time, 1 when they
// never did.
//
// The sampler runs on a CPU outside the benchmark's set where the machine
// has one, so that it does not take time from the ends it looks at; on a
// machine with only the benchmark's CPUs it shares them, for subject and
// floor alike.
#pragma once

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// The tasks of one round trip in hop order: 0 is the thread that runs the
// side, any other number a process (its busiest thread) or a thread.
using Ends = std::function<std::vector<pid_t>()>;

class PlacementSampler {
 public:
  // samplerCpu: where the sampler thread runs; -1 leaves it where it is.
  explicit PlacementSampler(int samplerCpu) : cpu_(samplerCpu) {}
  ~PlacementSampler() { end(); }
  PlacementSampler(const PlacementSampler &) = delete;
  PlacementSampler &operator=(const PlacementSampler &) = delete;

  // Starts sampling the ends of one side until end().
  void begin(const Ends &ends) {
    end();
    self_ = static_cast<pid_t>(syscall(SYS_gettid));
    ticks_.clear();
    first_.clear();
    last_.clear();
    stop_ = false;
    thread_ = std::thread([this, ends] { loop(ends); });
  }

  // Stops and adds the sample's hops to the side's share.
  void end() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    // Each end's busiest task over the sample.
    std::vector<pid_t> chosen;
    for (const Tick &t : ticks_)
      if (chosen.size() < t.size()) chosen.resize(t.size(), -1);
    std::vector<uint64_t> best(chosen.size(), 0);
    for (const auto &kv : last_) {
      const Key &k = kv.first;
      uint64_t grew = kv.second - first_[k];
      if (k.end < chosen.size() && (chosen[k.end] < 0 || grew > best[k.end])) {
        chosen[k.end] = k.tid;
        best[k.end] = grew;
      }
    }
    for (const Tick &t : ticks_) {
      std::vector<int> cpu;
      for (size_t e = 0; e < chosen.size(); ++e) {
        int c = -1;
        if (e < t.size())
          for (const auto &tc : t[e])
            if (tc.first == chosen[e]) c = tc.second;
        cpu.push_back(c);
      }
      for (size_t e = 1; e < cpu.size(); ++e) {
        if (cpu[e - 1] < 0 || cpu[e] < 0) continue;
        ++hops_;
        if (cpu[e - 1] != cpu[e]) ++crossed_;
      }
    }
  }

  // The share of observed hops that crossed CPUs, -1 when none was seen;
  // reset() starts a new side.
  double share() const { return hops_ ? static_cast<double>(crossed_) / static_cast<double>(hops_) : -1; }
  void reset() { hops_ = crossed_ = 0; }

 private:
  struct Key {
    size_t end;
    pid_t tid;
    bool operator<(const Key &o) const { return end != o.end ? end < o.end : tid < o.tid; }
  };
  using Tick = std::vector<std::vector<std::pair<pid_t, int>>>;  // per end: (task, cpu)

  static std::string readSmall(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "re");
    if (!f) return "";
    char buf[1024];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    return std::string(buf, n);
  }
  // The CPU a task last ran on, or -1.
  static int lastCpu(const std::string &task) {
    std::string s = readSmall(task + "/stat");
    size_t p = s.rfind(')');
    if (p == std::string::npos) return -1;
    // Field 39 counted from the state, which is field 3.
    const char *c = s.c_str() + p + 2;
    for (int field = 3; field < 39 && *c; ++c)
      if (*c == ' ') ++field;
    return *c ? std::atoi(c) : -1;
  }
  static uint64_t runtime(const std::string &task) {
    return std::strtoull(readSmall(task + "/schedstat").c_str(), nullptr, 10);
  }
  static std::vector<pid_t> tasksOf(pid_t pid) {
    std::vector<pid_t> out;
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!d) return out;
    while (struct dirent *e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    closedir(d);
    return out;
  }

  void loop(const Ends &ends) {
    if (cpu_ >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu_, &set);
      pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    }
    // At least one look, also when the side ended before this thread ran.
    do {
      Tick tick;
      size_t e = 0;
      for (pid_t p : ends()) {
        std::vector<pid_t> tasks = p == 0 ? std::vector<pid_t>{self_} : tasksOf(p);
        std::vector<std::pair<pid_t, int>> seen;
        for (pid_t t : tasks) {
          std::string dir = "/proc/" + std::to_string(p == 0 ? getpid() : p) + "/task/" + std::to_string(t);
          int c = lastCpu(dir);
          if (c < 0) continue;
          seen.emplace_back(t, c);
          uint64_t r = runtime(dir);
          Key k{e, t};
          if (!first_.count(k)) first_[k] = r;
          last_[k] = r;
        }
        tick.push_back(seen);
        ++e;
      }
      ticks_.push_back(tick);
      struct timespec ms = {0, 1000000};
      if (!stop_) nanosleep(&ms, nullptr);
    } while (!stop_);
  }

  int cpu_;
  pid_t self_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<Tick> ticks_;
  std::map<Key, uint64_t> first_, last_;
  uint64_t hops_ = 0, crossed_ = 0;
};

}  // namespace bench
