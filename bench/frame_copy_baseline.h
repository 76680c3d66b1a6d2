// The camera benchmarks' baseline, measured in the same run: memcpy of one 1280x720 BGRA frame
// (3,686,400 bytes) into mapped shared memory, p50 and p99 over 301 copies.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace bench {

constexpr std::size_t kFrameBytes = 1280 * 720 * 4;

inline double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

struct Baseline {
  double p50 = 0, p99 = 0;
};

inline const Baseline& memcpy_baseline() {
  static const Baseline baseline = [] {
    const int fd = ::memfd_create("bench-baseline", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, kFrameBytes) != 0) std::abort();
    auto* mapped = static_cast<std::uint8_t*>(::mmap(nullptr, kFrameBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    std::vector<std::uint8_t> source(kFrameBytes, 0x5A);
    std::memcpy(mapped, source.data(), kFrameBytes);  // pages in, as the pool's buffers are after warm-up
    std::vector<double> times;
    for (int i = 0; i < 301; ++i) {
      source[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
      const auto start = std::chrono::steady_clock::now();
      std::memcpy(mapped, source.data(), kFrameBytes);
      benchmark::DoNotOptimize(mapped[i]);
      times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    ::munmap(mapped, kFrameBytes);
    ::close(fd);
    return Baseline{percentile(times, 0.5), percentile(times, 0.99)};
  }();
  return baseline;
}

}  // namespace bench
