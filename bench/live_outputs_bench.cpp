// The live outputs' per-frame costs, each against a baseline measured in the same run:
// - a live recording (LiveRecordingSession::write of 90 frames of 1280x720, then close) against
//   ffmpeg encoding the same raw frames from a file with the same arguments (the median of the
//   rounds' ratios);
// - _letterbox_macos_frame of a 1920x1080 frame against one cv::resize to 1280x720, and of a
//   contiguous 1280x720 frame, which must come back uncopied.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <vector>

#include "bench_timing.h"
#include "ffmpeg_locator.h"
#include "live_recording.h"
#include "system/process.h"
#include "test_frames.h"
#include "testsupport.h"
#include "virtual_camera.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int FRAMES = 90;
constexpr double FPS = 30.0;
constexpr int CRF = 23;
const cv::Size kHd(1280, 720);

// Frames that differ from each other, so the encoder has work on every one.
std::vector<cv::Mat> make_frames() {
  const cv::Mat texture = testsupport::textured_frame({kHd.width + 2 * FRAMES, kHd.height});
  std::vector<cv::Mat> frames;
  for (int i = 0; i < FRAMES; ++i) frames.push_back(texture(cv::Rect(2 * i, 0, kHd.width, kHd.height)).clone());
  return frames;
}

void BM_LiveRecordingAgainstFfmpegAlone(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  testsupport::TempDir dir;
  const fs::path ffmpeg = veilcore::find_ffmpeg_executable();
  const std::vector<cv::Mat> frames = make_frames();
  const fs::path raw = dir / "frames.bgr";
  {
    std::ofstream out(raw, std::ios::binary);
    for (const cv::Mat& frame : frames) out.write(reinterpret_cast<const char*>(frame.data), frame.total() * 3);
  }
  double session_total = 0;
  double ffmpeg_total = 0;
  std::vector<double> ratios;  // per round, so a change of the machine's load between rounds shows less
  int run = 0;
  for (auto _ : state) {
    // The session's own command, reading the file instead of its pipe.
    auto argv = veilcore::build_live_recording_ffmpeg_command(ffmpeg.string(), kHd.width, kHd.height, FPS,
                                                              (dir / ("alone-" + std::to_string(run) + ".mp4")).string(),
                                                              CRF);
    argv[13] = raw.string();
    auto start = Clock::now();
    const auto alone = vsys::run_capture(argv, std::chrono::minutes(5));
    const double alone_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ffmpeg_total += alone_seconds;
    if (alone.exit_code != 0) throw std::runtime_error("ffmpeg failed: " + alone.err);

    start = Clock::now();
    veilcore::LiveRecordingOptions options;
    options.ffmpeg_exe = ffmpeg;
    options.output_dir = (dir / "recordings").string();
    options.width = kHd.width;
    options.height = kHd.height;
    options.fps = FPS;
    options.crf = CRF;
    veilcore::LiveRecordingSession session(std::move(options));
    for (const cv::Mat& frame : frames) session.write(frame);
    session.close();
    const double session_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    session_total += session_seconds;
    ratios.push_back(alone_seconds / session_seconds);
    ++run;
  }
  const double frames_total = FRAMES * static_cast<double>(state.iterations());
  state.counters["session_fps"] = frames_total / session_total;
  state.counters["ffmpeg_alone_fps"] = frames_total / ffmpeg_total;
  std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
  state.counters["ratio"] = ratios[ratios.size() / 2];
}
BENCHMARK(BM_LiveRecordingAgainstFfmpegAlone)->Unit(benchmark::kMillisecond)->Iterations(7);

const bool single_threaded = [] {
  cv::setNumThreads(1);
  return true;
}();

void BM_LetterboxAgainstOneResize(benchmark::State& state) {
  const cv::Mat full_hd = testsupport::textured_frame({1920, 1080});
  cv::Mat resized;
  const double resize_seconds =
      bench::median_seconds([&] { cv::resize(full_hd, resized, kHd, 0, 0, cv::INTER_AREA); }, 51);
  cv::Mat canvas;
  bench::report_ratio(state, "ratio", resize_seconds, [&] { return veilcore::_letterbox_macos_frame(full_hd, canvas); });
  state.counters["resize_ms"] = resize_seconds * 1000.0;
}
BENCHMARK(BM_LetterboxAgainstOneResize);

void BM_LetterboxOfACameraSizedFrame(benchmark::State& state) {
  const cv::Mat hd = testsupport::textured_frame(kHd);
  cv::Mat canvas;
  bool copied = false;
  for (auto _ : state) {
    const cv::Mat out = veilcore::_letterbox_macos_frame(hd, canvas);
    copied = copied || out.data != hd.data;
    benchmark::DoNotOptimize(out.data);
  }
  state.counters["copied"] = copied ? 1 : 0;
}
BENCHMARK(BM_LetterboxOfACameraSizedFrame);

}  // namespace
