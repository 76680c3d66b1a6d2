// The app's handling of one processor output line: a 100 KB live_frame event through parsing,
// the job record update, forwarding to the page and the asset walk, on the recording shell,
// against parsing alone in the same run. The counter `over_parse` is the ratio.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_timing.h"
#include "processor_client/job_runner.h"
#include "processor_client/job_table.h"
#include "webshell/fake/fake_web_shell.h"

namespace {

using vellumo::Json;

// A live frame as the processor prints it: a JPEG data URL of about 100 KB and five people.
const std::string& live_frame_line() {
  static const std::string line = [] {
    std::string jpeg(100 * 1000, 'A');
    for (std::size_t i = 0; i < jpeg.size(); ++i) jpeg[i] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(i * 7919) % 64];
    Json people = Json::array();
    for (int i = 0; i < 5; ++i) {
      people.push_back({{"policy_key", "track:" + std::to_string(i)}, {"track_id", i}, {"class_name", "face"},
                        {"confidence", 0.91}, {"blurred", true}, {"policy", "blur"}, {"track_confirmed", true},
                        {"normalized_bbox", {{"x", 0.1 * i}, {"y", 0.2}, {"width", 0.1}, {"height", 0.15}}}});
    }
    nlohmann::ordered_json event = {{"type", "event"}, {"event", "live_frame"}, {"operation", "redact_stream"},
                                    {"source_type", "rtsp"}, {"source", "rtsp://127.0.0.1:8554/live"},
                                    {"frame_src", "data:image/jpeg;base64," + jpeg}, {"width", 1280}, {"height", 720},
                                    {"frames_processed", 1200}, {"regions_processed", 6000}, {"fps", 24.9},
                                    {"latency_ms", 31.2}, {"people", people}, {"people_count", 5},
                                    {"tracking_epoch", 1}, {"job_id", "local-1"}};
    return event.dump(-1, ' ', true);
  }();
  return line;
}

void BM_ParseLineOnly(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = live_frame_line();  // the reader hands each line over as a new string
    benchmark::DoNotOptimize(Json::parse(text));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * live_frame_line().size()));
}
BENCHMARK(BM_ParseLineOnly);

void BM_HandleLiveFrameLine(benchmark::State& state) {
  const double parse = bench::median_seconds([] {
    std::string text = live_frame_line();
    benchmark::DoNotOptimize(Json::parse(text));
  });

  vellumo::ProcessingJobs jobs;
  auto record = std::make_shared<vellumo::LocalJobRecord>();
  record->job = vellumo::processing_job(true, "local-1", "redact_stream", "running", "live", nullptr, nullptr,
                                        "Processing started.");
  (**jobs.jobs->lock())["local-1"] = record;
  vellumo::ProcessingDeviceSlot device;
  // The recording shell keeps every event: a fresh one now and then keeps memory flat.
  std::unique_ptr<webshell::FakeWebShell> shell;
  double elapsed = 0;
  long lines = 0;
  for (auto _ : state) {
    if (lines++ % 200 == 0) shell = std::make_unique<webshell::FakeWebShell>(webshell::Builder{}, webshell::Context{});
    const auto start = bench::Clock::now();
    vellumo::handle_processor_line(*shell, jobs, device, live_frame_line());
    elapsed += std::chrono::duration<double>(bench::Clock::now() - start).count();
  }
  state.counters["over_parse"] = elapsed / static_cast<double>(state.iterations()) / parse;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * live_frame_line().size()));
}
BENCHMARK(BM_HandleLiveFrameLine);

}  // namespace
