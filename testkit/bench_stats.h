// Timing helpers shared by the benchmarks: a microsecond clock and the
// min/max/average/median of a set of samples.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace benchstats {

inline double nowUs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

struct Figures {
  double min = 0, max = 0, aver = 0, median = 0;
  size_t samples = 0;
};

inline Figures figuresOf(std::vector<double> v) {
  Figures f;
  if (v.empty()) return f;
  std::sort(v.begin(), v.end());
  f.min = v.front();
  f.max = v.back();
  double sum = 0;
  for (double x : v) sum += x;
  f.aver = sum / static_cast<double>(v.size());
  f.median = v[v.size() / 2];
  f.samples = v.size();
  return f;
}

}  // namespace benchstats
