// Timing for the ratio benchmarks: a baseline's median time measured in the same run, the
// measured call's mean time over it as a counter, and CPU time for runs that spawn children.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

template <typename F>
double median_seconds(F&& pass, int runs = 31) {
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    const auto start = Clock::now();
    pass();
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  return times[times.size() / 2];
}

// Times `call` once per iteration and reports its mean over `reference` seconds as `counter`.
template <typename F>
void report_ratio(benchmark::State& state, const char* counter, double reference, F&& call) {
  double elapsed = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto result = call();
    elapsed += std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::DoNotOptimize(result);
  }
  state.counters[counter] = elapsed / static_cast<double>(state.iterations()) / reference;
}

// CPU seconds used so far by this process's threads plus its waited-for children.
inline double cpu_seconds() {
  const auto total = [](int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
  };
  return total(RUSAGE_SELF) + total(RUSAGE_CHILDREN);
}

// Wall and CPU seconds summed over the runs of one side of a comparison.
struct Spent {
  double seconds = 0;
  double cpu = 0;

  template <typename F>
  void run(F&& pass) {
    const double cpu_before = cpu_seconds();
    const auto start = Clock::now();
    pass();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    cpu += cpu_seconds() - cpu_before;
  }
};

}  // namespace bench
