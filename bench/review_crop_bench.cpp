// The caller's cost of handing a 200x200 review crop to the saver, against clone() of that crop
// measured in the same run (the one copy the hand-over cannot avoid), and a burst of 100 crops
// into a running session, whose slowest call shows whether the caller ever waits for the disk.
// Crops are written by the real JPEG writer into a temporary user data folder.
// A queued copy lives on fresh heap pages, which its first write faults in, so the burst is also
// set against a clone whose copy is held the same way; "voluntary_waits" counts the times a
// burst call gave up the processor (a lock, the disk), which is what the caller must never do.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "system/env.h"
#include "testsupport.h"
#include "veilcore/app/services/face_blur_service_lite.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSide = 200;
constexpr int kBurst = 100;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> samples) {
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

// Set before the first engine: the paths are fixed once per process.
void use_temporary_user_data() {
  testsupport::temporary_user_data_dir();
  vsys::env::set("VELLUMO_ENGINE_PATH", (testsupport::source_dir() / "processor").string(), false);
}

cv::Mat face_crop() {
  cv::Mat crop(kSide, kSide, CV_8UC3);
  cv::RNG rng(5);
  rng.fill(crop, cv::RNG::UNIFORM, 0, 256);
  return crop;
}

// Median time of one clone() of the crop, measured once per run.
double clone_seconds() {
  static const double seconds = [] {
    const cv::Mat crop = face_crop();
    std::vector<double> samples;
    for (int i = 0; i < 2000; ++i) {
      const auto start = Clock::now();
      cv::Mat copy = crop.clone();
      benchmark::DoNotOptimize(copy.data);
      samples.push_back(seconds_since(start));
    }
    return median(samples);
  }();
  return seconds;
}

// Median time of one clone() whose copy is kept, as a queued crop is, 32 at a time, and freed by
// another thread, as the saver frees them: fresh heap pages, which the first write faults in.
double held_clone_seconds() {
  static const double seconds = [] {
    const cv::Mat crop = face_crop();
    std::vector<double> samples;
    for (int round = 0; round < 60; ++round) {
      std::vector<cv::Mat> held;
      for (int i = 0; i < 32; ++i) {
        const auto start = Clock::now();
        held.push_back(crop.clone());
        samples.push_back(seconds_since(start));
      }
      std::thread([copies = std::move(held)]() mutable { copies.clear(); }).join();
    }
    return median(samples);
  }();
  return seconds;
}

// An engine whose session is already running: the first crop's folder creation and pruning,
// done once per session on the caller's thread, stay out of the measurement.
std::unique_ptr<veilcore::FaceBlurServiceLite> running_saver(const cv::Mat& crop) {
  use_temporary_user_data();
  auto engine = std::make_unique<veilcore::FaceBlurServiceLite>();
  engine->_save_review_crop(crop, 0, 1);
  return engine;
}

void BM_CloneCrop(benchmark::State& state) {
  const cv::Mat crop = face_crop();
  for (auto _ : state) {
    cv::Mat copy = crop.clone();
    benchmark::DoNotOptimize(copy.data);
  }
  state.counters["us_per_clone"] = clone_seconds() * 1e6;
  state.counters["us_per_held_clone"] = held_clone_seconds() * 1e6;
}
BENCHMARK(BM_CloneCrop)->Unit(benchmark::kMicrosecond);

// Back to back, as fast as the caller can: the queue stays mostly full, so most crops are the
// dropped ones, which cost the caller as much as accepted ones.
void BM_SaveReviewCropSustained(benchmark::State& state) {
  const cv::Mat crop = face_crop();
  auto engine = running_saver(crop);
  double total = 0.0;
  std::int64_t track = 1;
  for (auto _ : state) {
    const auto start = Clock::now();
    engine->_save_review_crop(crop, track++, 1);
    total += seconds_since(start);
  }
  engine->close();
  const double per_call = total / static_cast<double>(state.iterations());
  state.counters["us_per_call"] = per_call * 1e6;
  state.counters["ratio_to_clone"] = per_call / clone_seconds();
}
BENCHMARK(BM_SaveReviewCropSustained)->Unit(benchmark::kMicrosecond);

// 100 crops in a burst into a running session whose saver has caught up: the first 32 or so are
// queued, the rest dropped while the saver writes. Reports the slowest call over all bursts.
void BM_SaveReviewCropBurst(benchmark::State& state) {
  const cv::Mat crop = face_crop();
  double slowest = 0.0;
  long voluntary_waits = 0;
  std::vector<double> calls;
  for (auto _ : state) {
    state.PauseTiming();
    auto engine = running_saver(crop);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the first crop is on disk
    state.ResumeTiming();
    for (int i = 1; i <= kBurst; ++i) {
      rusage before{};
      getrusage(RUSAGE_THREAD, &before);
      const auto start = Clock::now();
      engine->_save_review_crop(crop, i, 1);
      const double took = seconds_since(start);
      rusage after{};
      getrusage(RUSAGE_THREAD, &after);
      voluntary_waits += after.ru_nvcsw - before.ru_nvcsw;
      calls.push_back(took);
      slowest = std::max(slowest, took);
    }
    state.PauseTiming();
    engine->close();
    state.ResumeTiming();
  }
  state.counters["us_median_call"] = median(calls) * 1e6;
  state.counters["us_slowest_call"] = slowest * 1e6;
  state.counters["ratio_median_to_clone"] = median(calls) / clone_seconds();
  state.counters["ratio_slowest_to_held_clone"] = slowest / held_clone_seconds();
  state.counters["voluntary_waits"] = static_cast<double>(voluntary_waits);
}
BENCHMARK(BM_SaveReviewCropBurst)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
