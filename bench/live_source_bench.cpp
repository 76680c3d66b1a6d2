// The age of the live picture: frames of the stamped loopback RTSP camera (640x480, 30 fps) as a
// live session reads them (its opener and frame reader, a loop that takes a frame every 160 ms as
// a slow engine would), against ffmpeg alone reading the same camera at the same time with
// low-delay decoding (the decoder's own delay); and, for the record, OpenCV's FFmpeg capture read
// the same way, whose decoder holds a frame per thread. Counters: the median and 95th percentile
// age in milliseconds and each median over ffmpeg alone's, with `nproc` (the processors the run
// may use; `taskset -c 0,1` makes it 2).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "loopback_rtsp.h"
#include "process_media/live_source.h"
#include "system/env.h"
#include "system/process.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRun = std::chrono::seconds(8);
constexpr auto kProcessing = std::chrono::milliseconds(160);
const cv::Size kSize(640, 480);

double percentile_ms(std::vector<std::chrono::milliseconds> ages, double at) {
  if (ages.empty()) throw std::runtime_error("no stamped frame was read");
  std::sort(ages.begin(), ages.end());
  return static_cast<double>(ages[static_cast<std::size_t>(at * static_cast<double>(ages.size() - 1))].count());
}

struct Ages {
  std::vector<std::chrono::milliseconds> loop;
  std::vector<std::chrono::milliseconds> alone;
};

// The loop reading the capture `open` makes for kRun while ffmpeg alone reads the same camera.
// ffmpeg alone comes first: a client of the camera that does not read holds back its others.
template <typename Open>
Ages read_beside_ffmpeg_alone(const testsupport::LoopbackRtspServer& camera, Open open) {
  const testsupport::StampedStreamWatcher alone(camera.url(), kSize);
  if (!alone.wait_for(30, std::chrono::seconds(60))) throw std::runtime_error("ffmpeg alone read no frames");
  std::unique_ptr<cv::VideoCapture> capture = open();
  if (!capture->isOpened()) throw std::runtime_error("the camera could not be opened");
  const std::size_t alone_from = alone.seen();
  veilcore::LiveFrameReader reader(std::move(capture), true);
  Ages ages;
  cv::Mat frame;
  // Its first second is the opening's.
  const auto start = Clock::now();
  while (Clock::now() - start < kRun) {
    if (!reader.read(frame)) continue;
    const auto age = testsupport::frame_age(frame);
    if (age && Clock::now() - start > std::chrono::seconds(1)) ages.loop.push_back(*age);
    std::this_thread::sleep_for(kProcessing);
  }
  reader.release();
  const auto all = alone.ages();
  ages.alone.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), alone_from + 30)), all.end());
  return ages;
}

void measure(benchmark::State& state, const testsupport::LoopbackRtspServer& camera) {
  for (auto _ : state) {
    const Ages live = read_beside_ffmpeg_alone(
        camera, [&] { return veilcore::_open_live_capture(veilcore::Json{{"url", camera.url()}}).capture; });
    const Ages by_opencv = read_beside_ffmpeg_alone(camera, [&] {
      const vsys::env::ScopedVar options("OPENCV_FFMPEG_CAPTURE_OPTIONS", veilcore::_live_ffmpeg_capture_options(5000));
      return std::make_unique<cv::VideoCapture>(camera.url(), cv::CAP_FFMPEG);
    });

    const double alone_median = percentile_ms(live.alone, 0.5);
    state.counters["live_median_ms"] = percentile_ms(live.loop, 0.5);
    state.counters["live_p95_ms"] = percentile_ms(live.loop, 0.95);
    state.counters["alone_median_ms"] = alone_median;
    state.counters["live_over_alone"] = percentile_ms(live.loop, 0.5) / std::max(1.0, alone_median);
    const double alone_beside_opencv = percentile_ms(by_opencv.alone, 0.5);
    state.counters["opencv_median_ms"] = percentile_ms(by_opencv.loop, 0.5);
    state.counters["opencv_p95_ms"] = percentile_ms(by_opencv.loop, 0.95);
    state.counters["opencv_over_alone"] = percentile_ms(by_opencv.loop, 0.5) / std::max(1.0, alone_beside_opencv);
  }
  state.counters["nproc"] = vsys::available_processors();
}

void BM_LivePictureAgeAgainstFfmpegAlone(benchmark::State& state) {
  const testsupport::LoopbackRtspServer camera(testsupport::LoopbackRtspServer::Stamped{kSize, 30});
  try {
    measure(state, camera);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

BENCHMARK(BM_LivePictureAgeAgainstFfmpegAlone)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
