// Per-frame cost of BoTSORT.update on 1280x720 frames, as a ratio to one corner-detection
// plus optical-flow pass measured in the same run. The reference pass works on the grey,
// quarter-size image the motion estimator itself uses, with the same corner settings.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <vector>

#include "test_frames.h"
#include "veilcore/app/tracking/bot_tracker.h"

namespace {

using Clock = std::chrono::steady_clock;

// One OpenCV thread: the ratios then compare work, not how busy the other cores are.
const bool kSingleThread = (cv::setNumThreads(1), true);
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kCycle = 16;     // frames in one pan before it turns back
constexpr double kPanStep = 4;  // pixels per frame

const cv::Mat& world() {
  static const cv::Mat image =
      testsupport::textured_frame({kWidth + static_cast<int>(kPanStep * kCycle), kHeight}, 3);
  return image;
}

// Pan position of step `i`: back and forth, so the sequence never jumps.
int pan(int i) {
  const int phase = i % (2 * kCycle);
  return phase < kCycle ? phase : 2 * kCycle - phase;
}

const std::vector<cv::Mat>& frames() {
  static const std::vector<cv::Mat> all = [] {
    std::vector<cv::Mat> out;
    for (int p = 0; p <= kCycle; ++p) {
      const int left = static_cast<int>(kPanStep * (kCycle - p));
      out.push_back(world()(cv::Rect(left, 0, kWidth, kHeight)).clone());
    }
    return out;
  }();
  return all;
}

std::vector<veilcore::TrackerDetection> detections(int count, int p) {
  std::vector<veilcore::TrackerDetection> out;
  const int columns = 10;
  const int rows = (count + columns - 1) / columns;
  const double dx = static_cast<double>(kWidth) / columns;
  const double dy = static_cast<double>(kHeight) / rows;
  for (int i = 0; i < count; ++i) {
    const double x = (i % columns) * dx + 10 + kPanStep * p;
    const double y = (i / columns) * dy + 10;
    out.push_back({{x, y, x + 50, y + std::min(50.0, dy - 20)}, 0.9, 0});
  }
  return out;
}

struct ReferenceImages {
  cv::Mat prev, next;
};

const ReferenceImages& reference_images() {
  static const ReferenceImages images = [] {
    const auto reduce = [](const cv::Mat& frame) {
      cv::Mat grey, small;
      cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
      cv::resize(grey, small, cv::Size(kWidth / 4, kHeight / 4));
      return small;
    };
    return ReferenceImages{reduce(frames()[0]), reduce(frames()[1])};
  }();
  return images;
}

void reference_pass() {
  const auto& images = reference_images();
  std::vector<cv::Point2f> corners, moved;
  std::vector<uchar> status;
  std::vector<float> error;
  cv::goodFeaturesToTrack(images.prev, corners, 1000, 0.01, 1, cv::noArray(), 3, false, 0.04);
  cv::calcOpticalFlowPyrLK(images.prev, images.next, corners, moved, status, error);
  benchmark::DoNotOptimize(moved.data());
}

// Median of repeated passes, taken right before the run it is compared with.
double reference_pass_seconds() {
  std::vector<double> runs;
  for (int r = 0; r < 31; ++r) {
    const auto start = Clock::now();
    reference_pass();
    runs.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::nth_element(runs.begin(), runs.begin() + runs.size() / 2, runs.end());
  return runs[runs.size() / 2];
}

void BM_ReferenceFlowPass(benchmark::State& state) {
  reference_images();
  for (auto _ : state) reference_pass();
}
BENCHMARK(BM_ReferenceFlowPass)->Unit(benchmark::kMicrosecond);

void BM_BoTSORTUpdate(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const bool compensate = state.range(1) != 0;
  const double reference = reference_pass_seconds();
  veilcore::STrack::_count = 0;
  veilcore::BoTSORT tracker(0.3, 0.1, 0.2, 30, 0.8, true, 30, "sparseOptFlow");
  std::vector<std::vector<veilcore::TrackerDetection>> per_pan;
  for (int p = 0; p <= kCycle; ++p) per_pan.push_back(detections(count, p));

  int step = 0;
  const auto one_update = [&] {
    const int p = pan(step++);
    return compensate ? tracker.update(per_pan[p], frames()[p]) : tracker.update(per_pan[p]);
  };
  for (int i = 0; i < 4; ++i) one_update();  // tracks confirmed, estimator primed

  double elapsed = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto rows = one_update();
    elapsed += std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::DoNotOptimize(rows.data());
  }
  state.counters["tracks"] = static_cast<double>(tracker.get_active_stracks().size());
  state.counters["x_reference"] = elapsed / static_cast<double>(state.iterations()) / reference;
}
BENCHMARK(BM_BoTSORTUpdate)
    ->ArgNames({"detections", "compensation"})
    ->Args({10, 0})
    ->Args({100, 0})
    ->Args({10, 1})
    ->Args({100, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
