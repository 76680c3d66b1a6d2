// The producer library's costs, with the test host in another process taking each frame as soon
// as it is put, as ratios to a baseline measured in the same run: memcpy of one 1280x720 BGRA
// frame (3,686,400 bytes) into mapped shared memory.
//   BM_SendBgr24: vlcm_send_bgr24 of one source frame, p50 and p99 (goal for 1280x720: <= 3).
//   BM_PublishLatency: from the call to the host holding the frame, p50 and p99 (goal: <= 3).
//   BM_FullRate: sends back to back; time per frame the host took.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "camera_bus/camera_bus.h"
#include "camera_processes.h"
#include "frame_copy_baseline.h"
#include "frame_summary.h"
#include "system/env.h"
#include "testsupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::memcpy_baseline;
using bench::percentile;
using Baseline = bench::Baseline;

// The test host under a runtime folder of this run, and the library loaded by path.
struct Chain {
  testsupport::TempDir runtime;
  vsys::env::ScopedVar xdg{"XDG_RUNTIME_DIR", runtime.path().string()};
  std::unique_ptr<camera_tools::ChainProcess> host;
  camera_tools::ProducerLibrary library;

  Chain() {
    host = std::make_unique<camera_tools::ChainProcess>(
        std::vector<std::string>{camera_tools::test_host_program().string(), "--brief"}, runtime.path());
    if (!host->wait_for("ready")) std::abort();
  }
  // The host's word that it took a frame: when, in host-clock nanoseconds.
  std::uint64_t taken() {
    const auto frame = host->wait_for("frame");
    return frame ? (*frame)["taken_ns"].get<std::uint64_t>() : 0;
  }
  void* open(std::uint32_t width, std::uint32_t height) {
    char message[1024];
    void* handle = library.open(width, height, 60.0, message, sizeof message);
    if (handle == nullptr) std::abort();
    return handle;
  }
};

Chain& chain() {
  static Chain instance;
  return instance;
}

void report(benchmark::State& state, const std::vector<double>& seconds) {
  const Baseline& base = memcpy_baseline();
  state.counters["p50_ms"] = percentile(seconds, 0.5) * 1e3;
  state.counters["p99_ms"] = percentile(seconds, 0.99) * 1e3;
  state.counters["x_memcpy_p50"] = percentile(seconds, 0.5) / base.p50;
  state.counters["x_memcpy_p99"] = percentile(seconds, 0.99) / base.p99;
}

void BM_SendBgr24(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  auto& c = chain();
  void* handle = c.open(width, height);
  const auto bgr = camera_tools::pattern_frame(width, height, 0);
  char message[1024];
  std::vector<double> seconds;
  for (auto _ : state) {
    const auto start = Clock::now();
    const std::int32_t status = c.library.send(handle, bgr.data(), bgr.size(), std::size_t{width} * 3, message,
                                               sizeof message);
    seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (status != 0) state.SkipWithError(message);
    c.taken();  // the slot is free again before the next send
  }
  c.library.close(handle);
  report(state, seconds);
}
BENCHMARK(BM_SendBgr24)
    ->ArgNames({"width", "height"})
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Args({640, 480})
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);

void BM_PublishLatency(benchmark::State& state) {
  auto& c = chain();
  void* handle = c.open(1280, 720);
  const auto bgr = camera_tools::pattern_frame(1280, 720, 0);
  char message[1024];
  std::vector<double> seconds;
  for (auto _ : state) {
    const std::uint64_t start = camera_bus::host_time_ns();
    if (c.library.send(handle, bgr.data(), bgr.size(), 1280 * 3, message, sizeof message) != 0) {
      state.SkipWithError(message);
    }
    seconds.push_back(static_cast<double>(c.taken() - start) * 1e-9);
  }
  c.library.close(handle);
  report(state, seconds);
}
BENCHMARK(BM_PublishLatency)->Iterations(300)->Unit(benchmark::kMicrosecond);

void BM_FullRate(benchmark::State& state) {
  auto& c = chain();
  void* handle = c.open(1280, 720);
  const auto bgr = camera_tools::pattern_frame(1280, 720, 0);
  char message[1024];
  int delivered = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    delivered += c.library.send(handle, bgr.data(), bgr.size(), 1280 * 3, message, sizeof message) == 0;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  c.library.close(handle);
  for (int i = 0; i < delivered; ++i) c.taken();
  state.counters["delivered"] = delivered;
  state.counters["ms_per_delivered"] = elapsed / std::max(1, delivered) * 1e3;
  state.counters["x_memcpy"] = elapsed / std::max(1, delivered) / memcpy_baseline().p50;
}
BENCHMARK(BM_FullRate)->Iterations(600)->Unit(benchmark::kMicrosecond);

}  // namespace
