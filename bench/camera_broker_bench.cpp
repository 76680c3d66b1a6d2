// One authorisation round trip (this program as the installed extension asking the chain
// helper serving as the installed app, for the waiting test producer), with every executable's
// digest cold and cached, as a ratio to one SHA-256 of the built VellumoProcessor measured in the
// same run. Cold: each file's change time is bumped (same contents, new cache key) before the
// call, so the app, the extension and the processor are all hashed again. Goal: cached <= 0.1.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "camera_broker_internal.h"
#include "camera_processes.h"
#include "code_identity/fake/injected_settings.h"
#include "identity_tree.h"
#include "system/env.h"
#include "system/sha256.h"
#include "testsupport.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double sha256_of_processor_seconds() {
  static const double seconds = [] {
    std::vector<double> times;
    vsys::sha256_file_hex(VELLUMO_PROCESSOR_EXECUTABLE);  // into the page cache first
    for (int i = 0; i < 7; ++i) {
      const auto start = Clock::now();
      benchmark::DoNotOptimize(vsys::sha256_file_hex(VELLUMO_PROCESSOR_EXECUTABLE));
      times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    return median(times);
  }();
  return seconds;
}

struct World {
  testsupport::TempDir dir;
  camera_tools::IdentityTree tree{dir.path(), std::filesystem::read_symlink("/proc/self/exe")};
  vsys::env::ScopedVar xdg{"XDG_RUNTIME_DIR", tree.runtime().string()};
  std::unique_ptr<camera_tools::ChainProcess> producer, app;
  pid_t pid = 0;

  World() {
    code_identity::inject_identity_settings(tree.settings());
    const auto& s = tree.settings();
    producer = std::make_unique<camera_tools::ChainProcess>(
        std::vector<std::string>{s.processor.install_path.string(), camera_tools::producer_library().string(), "--hold"},
        tree.runtime(), true);
    pid = producer->process().pid();
    app = std::make_unique<camera_tools::ChainProcess>(
        std::vector<std::string>{s.app.install_path.string(), "app", std::to_string(pid)}, tree.runtime(), true);
    const auto registered = app->wait_for("registered");
    if (!registered || registered->value("status", -1) != 0) std::abort();
  }

  // Same times again: the change time moves, so every digest cache misses.
  void bump_change_times() const {
    for (const auto* program : code_identity::programs(tree.settings())) {
      struct stat st {};
      if (::stat(program->install_path.c_str(), &st) != 0) std::abort();
      const timespec times[2] = {st.st_atim, st.st_mtim};
      if (::utimensat(AT_FDCWD, program->install_path.c_str(), times, 0) != 0) std::abort();
    }
  }
};

World& world() {
  static World instance;
  return instance;
}

void round_trips(benchmark::State& state, bool cold) {
  World& w = world();
  char message[256];
  std::vector<double> seconds;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      w.bump_change_times();
      state.ResumeTiming();
    }
    const auto start = Clock::now();
    const std::int32_t status = vellumo_camera_broker_authorize_producer(w.pid, message, sizeof message);
    seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (status != CAMERA_BROKER_OK) state.SkipWithError(message);
  }
  const double baseline = sha256_of_processor_seconds();
  state.counters["p50_ms"] = median(seconds) * 1e3;
  state.counters["sha256_processor_ms"] = baseline * 1e3;
  state.counters["x_sha256_processor"] = median(seconds) / baseline;
}

void BM_AuthorizeCold(benchmark::State& state) { round_trips(state, true); }
void BM_AuthorizeCached(benchmark::State& state) { round_trips(state, false); }

BENCHMARK(BM_AuthorizeCold)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AuthorizeCached)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace
