// Per-frame costs of the YOLOX service on a 1920x1080 frame, each as a ratio to one cv::resize
// of the same frame to 640x480 measured in the same run: letterbox plus tensor write, decoding
// of a 6,300-row output with 50 candidates, and a whole detect_sync on the synthetic standard
// model. Heap allocations per frame are counted through the global operator new; the decoding
// writes into a record list the benchmark keeps, as a frame loop would.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "allocation_counter.h"
#include "test_frames.h"
#include "testsupport.h"
#include "veilcore/app/detectors/yolox_onnx_detector.h"

namespace {

using Clock = std::chrono::steady_clock;
using veilcore::YOLOXONNXService;

// One OpenCV thread: the ratios then compare work, not how busy the other cores are.
const bool kSingleThread = (cv::setNumThreads(1), true);

const cv::Mat& frame() {
  static const cv::Mat image = [] {
    cv::Mat f = testsupport::textured_frame({1920, 1080});
    cv::rectangle(f, cv::Rect(400, 300, 160, 160), cv::Scalar::all(255), cv::FILLED);
    cv::rectangle(f, cv::Rect(1300, 500, 240, 240), cv::Scalar::all(255), cv::FILLED);
    return f;
  }();
  return image;
}

void resize_pass(cv::Mat& out) {
  cv::resize(frame(), out, cv::Size(640, 480), 0, 0, cv::INTER_LINEAR);
  benchmark::DoNotOptimize(out.data);
}

// Median of repeated resizes, taken right before the run it is compared with.
double resize_seconds() {
  cv::Mat out(480, 640, CV_8UC3);
  std::vector<double> runs;
  for (int r = 0; r < 51; ++r) {
    const auto start = Clock::now();
    resize_pass(out);
    runs.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::nth_element(runs.begin(), runs.begin() + runs.size() / 2, runs.end());
  return runs[runs.size() / 2];
}

// Times `step` per iteration and reports it against one resize, with allocations per frame.
template <typename Step>
void measure(benchmark::State& state, Step&& step) {
  const double reference = resize_seconds();
  for (int i = 0; i < 3; ++i) step();  // warm-up: buffers made, tables built
  double elapsed = 0;
  long allocations = 0;  // inside the step only, not the benchmark library's own
  for (auto _ : state) {
    const long before = bench::allocation_count();
    const auto start = Clock::now();
    step();
    elapsed += std::chrono::duration<double>(Clock::now() - start).count();
    allocations += bench::allocation_count() - before;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["x_resize"] = elapsed / n / reference;
  state.counters["allocs_per_frame"] = static_cast<double>(allocations) / n;
}

// A service with the standard model's geometry but no session (preprocessing and decoding only).
struct Unloaded {
  Unloaded() : service(dir / "absent.onnx") {
    service.input_size = veilcore::SizePair{640, 480};
    service._input_width = 640;
    service._input_height = 480;
  }
  testsupport::TempDir dir;
  YOLOXONNXService service;
};

void BM_ResizeReference(benchmark::State& state) {
  cv::Mat out(480, 640, CV_8UC3);
  const long allocations_before = bench::allocation_count();
  for (auto _ : state) resize_pass(out);
  state.counters["allocs_per_frame"] =
      static_cast<double>(bench::allocation_count() - allocations_before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ResizeReference)->Unit(benchmark::kMicrosecond);

void BM_LetterboxAndTensorWrite(benchmark::State& state) {
  Unloaded u;
  measure(state, [&] {
    const auto prepared = u.service.preprocess_image(frame());
    benchmark::DoNotOptimize(prepared.input_tensor->data());
  });
}
BENCHMARK(BM_LetterboxAndTensorWrite)->Unit(benchmark::kMicrosecond);

void BM_DecodeRawOutput(benchmark::State& state) {
  Unloaded u;
  // 6,300 anchors with low scores, 50 of them above the threshold: ten faces seen by five
  // neighbouring anchors each, which the suppression folds back to ten.
  std::vector<float> values(6300 * 9, 0.0f);
  for (int r = 0; r < 6300; ++r) {
    float* row = values.data() + r * 9;
    row[4] = 0.05f;
    row[8] = 0.5f;
  }
  for (int face = 0; face < 10; ++face) {
    for (int k = 0; k < 5; ++k) {
      float* row = values.data() + (face * 320 + k) * 9;
      // Neighbouring cells, one centre, slightly different sizes.
      row[0] = 20.5f - static_cast<float>(k);
      row[1] = 10.5f;
      row[2] = std::log(3.0f) + 0.02f * static_cast<float>(k);
      row[3] = std::log(3.0f);
      row[4] = 0.9f - 0.01f * static_cast<float>(k);
      row[8] = 1.0f;
    }
  }
  const std::optional<veilcore::OutputTensorView> output = veilcore::OutputTensorView{values.data(), {1, 6300, 9}};
  std::vector<veilcore::DetectionRecord> records;
  measure(state, [&] {
    u.service.postprocess_detections_into(output, {1920, 1080}, {1.0 / 3, 1.0 / 3}, 0.35, {0, 60}, records);
    benchmark::DoNotOptimize(records.data());
  });
  state.counters["records"] = static_cast<double>(records.size());
}
BENCHMARK(BM_DecodeRawOutput)->Unit(benchmark::kMicrosecond);

void BM_DetectSyncStandardModel(benchmark::State& state) {
  YOLOXONNXService service(testsupport::source_dir() / "processor/veilcore/assets/models/onnx/core.enc");
  if (!service.loaded) {
    state.SkipWithError(vsys::describe(service._init_error).c_str());
    return;
  }
  std::size_t found = 0;
  measure(state, [&] {
    const auto records = service.detect_sync(frame());
    found = records.size();
    benchmark::DoNotOptimize(records.data());
  });
  state.counters["records"] = static_cast<double>(found);
}
BENCHMARK(BM_DetectSyncStandardModel)->Unit(benchmark::kMillisecond);

}  // namespace
