// apply_regions on a 1080p frame with 1, 10 and 50 feathered face-sized ellipses, against one
// full-frame cv::GaussianBlur at the same kernel size measured in the same run. OpenCV runs on
// one thread, so both sides measure work rather than how many idle cores the machine has.
// "Steady" boxes keep their sizes from frame to frame (as tracked faces mostly do); "NewSizes"
// gives every box a size not seen recently, so no feathered mask is reused.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "veilcore/app/domains/face_blur/blur_processor.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kKernel = 51;

cv::Mat test_frame() {
  cv::Mat frame(kHeight, kWidth, CV_8UC3);
  cv::RNG rng(11);
  rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
  return frame;
}

const bool single_threaded = [] {
  cv::setNumThreads(1);
  return true;
}();

// Face-sized ellipses (about 120 x 150) on a 10 x 5 grid, far enough apart that each is its own
// group. `frame_index` >= 0 varies every box's size, cycling through 1200 sizes.
std::vector<veilcore::BlurRegion> face_regions(int count, long frame_index = -1) {
  std::vector<veilcore::BlurRegion> regions;
  for (int i = 0; i < count; ++i) {
    const double x = 36 + (i % 10) * 190.0;
    const double y = 30 + (i / 10) * 210.0;
    const long size_key = frame_index < 0 ? -1 : (frame_index * count + i) % 1200;
    const double dw = size_key < 0 ? 0 : static_cast<double>(size_key / 40) - 15;
    const double dh = size_key < 0 ? 0 : static_cast<double>(size_key % 40) - 10;
    regions.push_back({{x, y, x + 120 + dw, y + 150 + dh}, false});
  }
  return regions;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Median time of one full-frame blur, measured once per run.
double full_frame_blur_seconds() {
  static const double seconds = [] {
    const cv::Mat frame = test_frame();
    cv::Mat out;
    std::vector<double> samples;
    for (int i = 0; i < 15; ++i) {
      const auto start = std::chrono::steady_clock::now();
      cv::GaussianBlur(frame, out, cv::Size(kKernel, kKernel), kKernel / 2.0);
      samples.push_back(seconds_since(start));
    }
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    return samples[samples.size() / 2];
  }();
  return seconds;
}

void BM_FullFrameGaussianBlur(benchmark::State& state) {
  const cv::Mat frame = test_frame();
  cv::Mat out;
  for (auto _ : state) {
    cv::GaussianBlur(frame, out, cv::Size(kKernel, kKernel), kKernel / 2.0);
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_FullFrameGaussianBlur)->Unit(benchmark::kMillisecond);

void apply_regions_bench(benchmark::State& state, const char* blur_type, int intensity, bool new_sizes) {
  cv::Mat frame = test_frame();
  const int count = static_cast<int>(state.range(0));
  const auto steady = face_regions(count);
  veilcore::BlurProcessor blur;
  blur.apply_regions(frame, steady, blur_type, intensity);  // warm-up: kernels
  double total = 0.0;
  long frame_index = 0;
  for (auto _ : state) {
    const auto regions = new_sizes ? face_regions(count, frame_index++) : steady;
    const auto start = std::chrono::steady_clock::now();
    blur.apply_regions(frame, regions, blur_type, intensity);
    total += seconds_since(start);
    benchmark::DoNotOptimize(frame.data);
  }
  const double per_frame = total / static_cast<double>(state.iterations());
  state.counters["ms_per_frame"] = per_frame * 1e3;
  state.counters["ratio_to_full_frame_blur"] = per_frame / full_frame_blur_seconds();
}

void BM_ApplyRegionsGaussianSteady(benchmark::State& state) {
  apply_regions_bench(state, "gaussian", kKernel, false);
}
void BM_ApplyRegionsGaussianNewSizes(benchmark::State& state) {
  apply_regions_bench(state, "gaussian", kKernel, true);
}
void BM_ApplyRegionsPixelatedSteady(benchmark::State& state) {
  apply_regions_bench(state, "pixelated", 16, false);
}
void BM_ApplyRegionsPixelatedNewSizes(benchmark::State& state) {
  apply_regions_bench(state, "pixelated", 16, true);
}
BENCHMARK(BM_ApplyRegionsGaussianSteady)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyRegionsGaussianNewSizes)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyRegionsPixelatedSteady)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyRegionsPixelatedNewSizes)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace
