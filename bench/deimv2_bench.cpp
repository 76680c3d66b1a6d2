// DEIMv2 decoding of a 300-row output with 30 rows above the threshold into a record list the
// benchmark keeps, as a ratio to one plain pass over the same rows that only sums them, with heap
// allocations per frame counted through the global operator new.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "allocation_counter.h"
#include "testsupport.h"
#include "veilcore/app/detectors/deimv2_onnx_detector.h"

namespace {

using Clock = std::chrono::steady_clock;

void BM_DeimV2Decode(benchmark::State& state) {
  testsupport::TempDir dir;
  // No session: the service decodes with its declared 640 x 640 input.
  veilcore::DEIMv2ONNXService service(dir / "absent.onnx");
  constexpr int kRows = 300;
  std::vector<float> values(kRows * 6, 0.0f);
  for (int r = 0; r < kRows; ++r) {
    float* row = values.data() + r * 6;
    const bool kept = r % 10 == 0;
    const float x = static_cast<float>(20 * (r % 30));
    row[0] = static_cast<float>(veilcore::DEIMV2_KEEP_CLASS_IDS_[static_cast<std::size_t>(r % 3)]);
    row[1] = x;
    row[2] = 40.0f;
    row[3] = x + 18.0f;
    row[4] = 80.0f;
    row[5] = kept ? 0.9f : 0.05f;
  }
  const std::optional<veilcore::DEIMv2OutputView> output =
      veilcore::DEIMv2OutputView{values.data(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {1, kRows, 6}};
  const auto plain_pass = [&] {
    float sum = 0.0f;
    for (const float v : values) sum += v;
    benchmark::DoNotOptimize(sum);
  };
  std::vector<double> reference_runs;
  for (int i = 0; i < 101; ++i) {
    const auto start = Clock::now();
    plain_pass();
    reference_runs.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::nth_element(reference_runs.begin(), reference_runs.begin() + 50, reference_runs.end());
  std::vector<veilcore::DetectionRecord> records;
  for (int i = 0; i < 3; ++i) service.postprocess_detections_into(output, {1920, 1080}, 0.5, records);  // warm-up
  double elapsed = 0;
  long allocations = 0;  // inside the decoding only, not the benchmark library's own
  for (auto _ : state) {
    const long before = bench::allocation_count();
    const auto start = Clock::now();
    service.postprocess_detections_into(output, {1920, 1080}, 0.5, records);
    elapsed += std::chrono::duration<double>(Clock::now() - start).count();
    allocations += bench::allocation_count() - before;
    benchmark::DoNotOptimize(records.data());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["x_plain_pass"] = elapsed / n / reference_runs[50];
  state.counters["records"] = static_cast<double>(records.size());
  state.counters["allocs_per_frame"] = static_cast<double>(allocations) / n;
}
BENCHMARK(BM_DeimV2Decode)->Unit(benchmark::kMicrosecond);

}  // namespace
