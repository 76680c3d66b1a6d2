// apply_regions on a 1080p frame with 1, 10 and 50 feathered face-sized ellipses, against one
// full-frame cv::GaussianBlur at the same kernel size measured in the same run. OpenCV runs on
// one thread, so both sides measure work rather than how many idle cores the machine has.
// "Steady" boxes keep their sizes from frame to frame (as tracked faces mostly do); "NewSizes"
// gives every box a size not seen recently, so no feathered mask is reused.
// Overlays: the blur type "overlay" with 1, 5 and 20 faces for the smiley, the drawn sunglasses,
// 2000 x 700 sunglasses and a cap + mask + glasses stack, each against the Gaussian fallback of
// the same regions; the stack also reports the share of its time spent copying frames. A
// hand-drawn rectangle through the frame engine's hand-drawn pass, frame after frame at 1080p and
// 4K, is timed against the same box as a detected region (goal: at most 1.5 times), beside what
// it cost when its masks were made anew on every frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "system/env.h"
#include "testsupport.h"
#include "veilcore/app/domains/face_blur/blur_processor.h"
#include "veilcore/app/domains/face_blur/overlay_manager.h"
#include "veilcore/app/services/face_blur_service_lite.h"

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
  // The frame engine of the hand-drawn pass finds its assets through the source tree.
  vsys::env::set("VELLUMO_ENGINE_PATH", (testsupport::source_dir() / "processor").string());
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

// ---- Overlays ----

using veilcore::OverlayLayer;
using veilcore::OverlayManager;

double overlay_regions_seconds(const std::vector<veilcore::BlurRegion>& regions,
                               const std::vector<OverlayLayer>& layers, int repeats) {
  cv::Mat frame = test_frame();
  veilcore::BlurProcessor blur;
  blur.apply_regions(frame, regions, "overlay", kKernel, {}, std::nullopt, layers);  // warm-up
  std::vector<double> samples;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    blur.apply_regions(frame, regions, "overlay", kKernel, {}, std::nullopt, layers);
    samples.push_back(seconds_since(start));
  }
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

// The Gaussian fallback the renderer applies to the same regions when no layer can be drawn.
double fallback_seconds(int count) {
  static std::map<int, double> measured;
  auto found = measured.find(count);
  if (found == measured.end()) {
    found = measured.emplace(count, overlay_regions_seconds(face_regions(count), {}, 25)).first;
  }
  return found->second;
}

// One frame copy and its write-back, as a stack of several layers pays per region.
double frame_copy_seconds() {
  static const double seconds = [] {
    cv::Mat frame = test_frame();
    std::vector<double> samples;
    for (int i = 0; i < 15; ++i) {
      const auto start = std::chrono::steady_clock::now();
      cv::Mat copy = frame.clone();
      copy.copyTo(frame);
      samples.push_back(seconds_since(start));
    }
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    return samples[samples.size() / 2];
  }();
  return seconds;
}

void overlay_bench(benchmark::State& state, const std::vector<OverlayLayer>& layers) {
  cv::Mat frame = test_frame();
  const int count = static_cast<int>(state.range(0));
  const auto regions = face_regions(count);
  veilcore::BlurProcessor blur;
  blur.apply_regions(frame, regions, "overlay", kKernel, {}, std::nullopt, layers);
  double total = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    blur.apply_regions(frame, regions, "overlay", kKernel, {}, std::nullopt, layers);
    total += seconds_since(start);
    benchmark::DoNotOptimize(frame.data);
  }
  const double per_frame = total / static_cast<double>(state.iterations());
  state.counters["ms_per_frame"] = per_frame * 1e3;
  state.counters["ratio_to_gaussian_fallback"] = per_frame / fallback_seconds(count);
  // What copying the frame and writing it back once per region would add, as a share of the
  // stack's time: the price of the all-or-nothing rule if stacks were drawn on a frame copy.
  if (layers.size() > 1) state.counters["frame_copy_share_avoided"] = count * frame_copy_seconds() / per_frame;
}

// A layer as the catalogue hands it out: the picture with its drawing form made once.
OverlayLayer catalogue_layer(const cv::Mat& image, std::optional<std::string> placement) {
  return {image, std::move(placement), veilcore::BlurProcessor::_prepared_overlay(image)};
}

cv::Mat large_sunglasses() {
  cv::Mat large;
  cv::resize(OverlayManager::_make_sunglasses(), large, cv::Size(2000, 700), 0, 0, cv::INTER_LINEAR);
  return large;
}

void BM_OverlaySmiley(benchmark::State& state) {
  overlay_bench(state, {catalogue_layer(OverlayManager::_make_smiley(), std::nullopt)});
}
void BM_OverlaySunglasses(benchmark::State& state) {
  overlay_bench(state, {catalogue_layer(OverlayManager::_make_sunglasses(), "glasses")});
}
void BM_OverlayLargeSunglasses(benchmark::State& state) {
  overlay_bench(state, {catalogue_layer(large_sunglasses(), "glasses")});
}
void BM_OverlayCapMaskGlasses(benchmark::State& state) {
  overlay_bench(state, {catalogue_layer(OverlayManager::_make_cap(), "cap"),
                        catalogue_layer(OverlayManager::_make_mask(), "fitted_mask"),
                        catalogue_layer(OverlayManager::_make_sunglasses(), "glasses")});
}
// The median of the samples; the passes alternate, so all of them see the same machine.
double median_of(std::vector<double>& samples) {
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

void BM_ManualRegionAgainstDetectionRegion(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  cv::Mat frame(height, width, CV_8UC3);
  cv::RNG(5).fill(frame, cv::RNG::UNIFORM, 0, 256);
  const int side = height / 4;
  const int x = width / 2 - side / 2;
  const int y = height / 2 - side / 2;
  // The rectangle's points are inclusive: the same pixels as the region box [x, x + side).
  const veilcore::Json regions = {{{"type", "rect"}, {"points", {{x, y}, {x + side - 1, y + side - 1}}}}};
  const std::vector<veilcore::BlurRegion> detected = {{{double(x), double(y), double(x + side), double(y + side)}, true}};
  veilcore::FaceBlurServiceLite engine;
  engine.blur_processor = std::make_unique<veilcore::BlurProcessor>();
  veilcore::BlurProcessor& blur = *engine.blur_processor;
  const auto manual = [&] { engine._apply_manual_regions(frame, regions, "gaussian", kKernel, 8.0); };
  const auto as_detected = [&] { blur.apply_regions(frame, detected, "gaussian", kKernel); };
  const auto made_every_frame = [&] {
    const auto mask = veilcore::shapes_to_mask(height, width, regions.get_ref<const veilcore::Json::array_t&>());
    blur.apply_masked_blur(frame, mask, "gaussian", kKernel, cv::Mat(), 8.0);
  };
  manual();
  as_detected();
  std::vector<double> manual_times, detected_times, uncached_times;
  for (auto _ : state) {
    for (auto [pass, samples] : {std::pair{std::function<void()>(manual), &manual_times},
                                 std::pair{std::function<void()>(as_detected), &detected_times},
                                 std::pair{std::function<void()>(made_every_frame), &uncached_times}}) {
      const auto start = std::chrono::steady_clock::now();
      pass();
      samples->push_back(seconds_since(start));
    }
    benchmark::DoNotOptimize(frame.data);
  }
  const double detected_seconds = median_of(detected_times);
  state.counters["detected_ms"] = detected_seconds * 1e3;
  state.counters["manual_ratio"] = median_of(manual_times) / detected_seconds;
  state.counters["made_every_frame_ratio"] = median_of(uncached_times) / detected_seconds;
}
BENCHMARK(BM_ManualRegionAgainstDetectionRegion)
    ->ArgNames({"width", "height"})
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_OverlaySmiley)->Arg(1)->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OverlaySunglasses)->Arg(1)->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OverlayLargeSunglasses)->Arg(1)->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OverlayCapMaskGlasses)->Arg(1)->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyRegionsGaussianNewSizes)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyRegionsPixelatedSteady)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyRegionsPixelatedNewSizes)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace
