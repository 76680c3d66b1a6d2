// SCRFD per-frame costs as ratios to a baseline measured in the same run: the letterboxed input
// against one plain bilinear resize of the frame, a whole detection on the synthetic model
// against the model's inference alone on the same tensor (so x_run - 1 is our own overhead), and
// the decoding of that inference's outputs into a kept result. Heap allocations per frame are
// counted through the global operator new.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "allocation_counter.h"
#include "bench_timing.h"
#include "test_frames.h"
#include "testsupport.h"
#include "veilcore/app/detectors/arcface_onnx.h"

namespace {

using bench::Clock;
using bench::median_seconds;

const bool kSingleThread = (cv::setNumThreads(1), true);

veilcore::SCRFDDetector& detector() {
  static veilcore::SCRFDDetector instance(testsupport::source_dir() / "processor/veilcore/assets/models/onnx/aux1.enc");
  return instance;
}

// Source width and height, input size.
void BM_ScrfdPreprocess(benchmark::State& state) {
  const cv::Mat frame =
      testsupport::textured_frame({static_cast<int>(state.range(0)), static_cast<int>(state.range(1))});
  const std::int64_t size = state.range(2);
  const double ratio = std::min(static_cast<double>(size) / frame.cols, static_cast<double>(size) / frame.rows);
  const cv::Size scaled(static_cast<int>(frame.cols * ratio), static_cast<int>(frame.rows * ratio));
  const double reference = median_seconds([&] {
    cv::Mat resized;
    cv::resize(frame, resized, scaled, 0, 0, cv::INTER_LINEAR);
    benchmark::DoNotOptimize(resized.data);
  });
  auto& d = detector();
  std::lock_guard lock(d._preprocess_lock);
  d._preprocess_image(frame, {size, size});  // buffers made: the steady state is measured
  double elapsed = 0;
  long allocations = 0;
  for (auto _ : state) {
    const long before = bench::allocation_count();
    const auto start = Clock::now();
    auto blob = d._preprocess_image(frame, {size, size});
    elapsed += std::chrono::duration<double>(Clock::now() - start).count();
    allocations += bench::allocation_count() - before;
    benchmark::DoNotOptimize(blob.first.data);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["x_resize"] = elapsed / n / reference;
  state.counters["allocs_per_frame"] = static_cast<double>(allocations) / n;
}
BENCHMARK(BM_ScrfdPreprocess)
    ->ArgNames({"width", "height", "input"})
    ->Args({1920, 1080, 640})
    ->Args({300, 200, 320})
    ->Unit(benchmark::kMicrosecond);

void BM_ScrfdDetect(benchmark::State& state) {
  const std::int64_t size = state.range(0);
  cv::Mat frame(1080, 1920, CV_8UC3, cv::Scalar(30, 20, 25));
  cv::rectangle(frame, cv::Rect(800, 300, 200, 240), cv::Scalar::all(255), cv::FILLED);
  auto& d = detector();
  d.detect(frame, veilcore::SizePair{size, size});
  const auto& input = d._preprocess_buffers.at({size, size}).blob_input;
  const double reference = median_seconds(
      [&] { benchmark::DoNotOptimize(d.session->run({d.input_name}, input, d.output_names).size()); }, 11);
  double elapsed = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto result = d.detect(frame, veilcore::SizePair{size, size});
    elapsed += std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::DoNotOptimize(result.det.data);
  }
  state.counters["x_run"] = elapsed / static_cast<double>(state.iterations()) / reference;
}
BENCHMARK(BM_ScrfdDetect)->ArgNames({"input"})->Arg(640)->Arg(320)->Unit(benchmark::kMillisecond);

// Decoding alone: the outputs of one inference on a frame with three faces, decoded again and
// again into the same result, as the ratio to one run of the inference that made them.
void BM_ScrfdDecode(benchmark::State& state) {
  cv::Mat frame(1080, 1920, CV_8UC3, cv::Scalar(30, 20, 25));
  for (const int x : {300, 800, 1400}) cv::rectangle(frame, cv::Rect(x, 300, 200, 240), cv::Scalar::all(255), cv::FILLED);
  auto& d = detector();
  d.detect(frame, veilcore::SizePair{640, 640});
  const auto& input = d._preprocess_buffers.at({640, 640}).blob_input;
  const auto outputs = d.session->run({d.input_name}, input, d.output_names);
  const double reference =
      median_seconds([&] { benchmark::DoNotOptimize(d.session->run({d.input_name}, input, d.output_names).size()); }, 11);
  std::vector<veilcore::SCRFDOutputView> views;
  for (std::size_t i = 0; i < outputs.size(); ++i) views.push_back(veilcore::scrfd_output_view(outputs[i], d.output_names[i]));
  const veilcore::SCRFDScale det_scale{640.0 / 1920.0, 640.0 / 1920.0};
  veilcore::SCRFDDetectionResult result;
  for (int i = 0; i < 3; ++i) d._decode_outputs(views, 640, 640, det_scale, 0.5, result);  // warm-up
  double elapsed = 0;
  long allocations = 0;
  for (auto _ : state) {
    const long before = bench::allocation_count();
    const auto start = Clock::now();
    d._decode_outputs(views, 640, 640, det_scale, 0.5, result);
    elapsed += std::chrono::duration<double>(Clock::now() - start).count();
    allocations += bench::allocation_count() - before;
    benchmark::DoNotOptimize(result.det.data);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["x_run"] = elapsed / n / reference;
  state.counters["faces"] = result.det.rows;
  state.counters["allocs_per_frame"] = static_cast<double>(allocations) / n;
}
BENCHMARK(BM_ScrfdDecode)->Unit(benchmark::kMicrosecond);

}  // namespace
