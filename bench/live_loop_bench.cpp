// The live frame loop on a scripted 1280x720 source with the processor's own engine and the
// shipped models, its control file and previews on, against a plain loop calling only
// process_frame of the same engine on the same frames, measured in the same run. Both read each
// frame by copying it out of memory. Prints frames per second of both and the median of the
// rounds' ratios, and what one preview costs to encode. A second case runs the same loop with
// background blur at strength 50 (the shipped portrait model) against the loop without it, on
// the same frames in the same run, and prints both rates, their ratio and `nproc`.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "bench_timing.h"
#include "process_media/events.h"
#include "process_media/live.h"
#include "process_media/live_source.h"
#include "process_media/preview_encoding.h"
#include "process_media/settings.h"
#include "process_media/worker_state.h"
#include "system/env.h"
#include "system/process.h"
#include "test_frames.h"
#include "testsupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using veilcore::Json;

constexpr int FRAMES = 90;
const cv::Size kSize(1280, 720);

// Two fixture faces drifting over a dim textured background.
std::vector<cv::Mat> make_frames() {
  const cv::Mat background = testsupport::textured_frame(kSize) * (90.0 / 255.0);
  std::vector<cv::Mat> frames;
  for (int i = 0; i < FRAMES; ++i) {
    cv::Mat frame = background.clone();
    testsupport::draw_fixture_face(frame, testsupport::FixtureFace::bare, {300 + 4 * i, 360});
    testsupport::draw_fixture_face(frame, testsupport::FixtureFace::bare, {980 - 3 * i, 300 + i});
    frames.push_back(std::move(frame));
  }
  return frames;
}

// Hands out the frames in order, each copied as a capture would decode it.
class MemorySource : public cv::VideoCapture {
 public:
  explicit MemorySource(const std::vector<cv::Mat>& frames) : frames_(frames) {}
  bool isOpened() const override { return true; }
  double get(int property) const override {
    if (property == cv::CAP_PROP_FPS) return 30;
    if (property == cv::CAP_PROP_FRAME_WIDTH) return kSize.width;
    if (property == cv::CAP_PROP_FRAME_HEIGHT) return kSize.height;
    return 0;
  }
  bool read(cv::OutputArray image) override {
    frames_[next_++ % frames_.size()].copyTo(image);
    return true;
  }
  void release() override {}

 private:
  const std::vector<cv::Mat>& frames_;
  std::size_t next_ = 0;
};

struct Bench {
  testsupport::TempDir folder;
  std::vector<cv::Mat> frames = make_frames();
  std::string control;

  Bench() {
    ::signal(SIGPIPE, SIG_IGN);
    vsys::env::set("VELLUMO_ENGINE_PATH", (testsupport::source_dir() / "processor").string());
    vsys::env::set("VELLUMO_USER_DATA_DIR", (folder / "user-data").string());
    // Events (the previews among them) are written, to nowhere.
    veilcore::set_protocol_stream_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    control = folder
                  .write("control.json",
                         R"({"output_dir":"/home/user/Videos","recording":false,"settings_revision":null,)"
                         R"("virtual_camera":false,"virtual_camera_revision":"1765843200000-3"})")
                  .string();
    veilcore::set_live_capture_factory([this](const veilcore::LiveCaptureTarget&) {
      return std::unique_ptr<cv::VideoCapture>(std::make_unique<MemorySource>(frames));
    });
  }

  // A live job over the frames with its control file and previews on.
  Json request() const {
    return Json{{"operation", "redact_stream"},
                {"source_type", "rtsp"},
                {"url", "rtsp://127.0.0.1:9/live"},
                {"cancel_file", (folder / "job.cancel").string()},
                {"recording_control_file", control},
                {"preview_fps", 4},
                {"max_frames", FRAMES}};
  }
};

// The middle of the rounds' ratios, so a change of the machine's load between rounds shows less.
double median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

Bench& bench() {
  static Bench instance;
  return instance;
}

void BM_LiveLoopAgainstProcessFrame(benchmark::State& state) {
  Bench& b = bench();
  const Json request = b.request();
  const veilcore::BlurConfig config = veilcore::build_config(request);
  // Loaded once, so the runs time the frames and not the model start-up.
  const auto engine = veilcore::_prepare_service(nullptr, config);
  const veilcore::BlurConfigDict dict = config.to_dict();
  double loop_total = 0;
  double plain_total = 0;
  std::vector<double> ratios;  // per round
  std::int64_t regions = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    const Json result = veilcore::process_live_stream(request, engine, config);
    const double loop_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    loop_total += loop_seconds;
    if (result.value("frames_processed", 0) != FRAMES) throw std::runtime_error("live run failed: " + result.dump());

    engine->reset_tracking();
    cv::Mat frame;
    start = Clock::now();
    for (int i = 0; i < FRAMES; ++i) {
      b.frames[static_cast<std::size_t>(i)].copyTo(frame);
      regions += engine->process_frame(frame, dict, true).total_faces;
    }
    const double plain_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    plain_total += plain_seconds;
    ratios.push_back(plain_seconds / loop_seconds);
  }
  // What one preview costs, the loop's main addition at 4 previews per second.
  state.counters["preview_encode_ms"] = 1000 * bench::median_seconds([&] {
    benchmark::DoNotOptimize(veilcore::_encoded_preview_src(b.frames[0], veilcore::LIVE_PREVIEW_JPEG_QUALITY,
                                                            veilcore::LIVE_PREVIEW_MAX_DIMENSION));
  });
  engine->close();
  const double frames = FRAMES * static_cast<double>(state.iterations());
  state.counters["live_loop_fps"] = frames / loop_total;
  state.counters["process_frame_fps"] = frames / plain_total;
  state.counters["ratio"] = median(ratios);
  state.counters["regions_per_frame"] = static_cast<double>(regions) / frames;
}
BENCHMARK(BM_LiveLoopAgainstProcessFrame)->Unit(benchmark::kMillisecond)->Iterations(7);

void BM_LiveLoopWithBackgroundBlur(benchmark::State& state) {
  Bench& b = bench();
  const Json request = b.request();
  Json blurred = request;
  blurred["settings"] = {{"live", {{"backgroundBlur", {{"enabled", true}, {"strength", 50}}}}}};
  const veilcore::BlurConfig config = veilcore::build_config(request);
  // The engine and the portrait model are loaded once, as a worker keeps them between jobs.
  const auto engine = veilcore::_prepare_service(nullptr, config);
  veilcore::ProcessorWorkerState worker([] {
    // The shipped model by its path: this program has no package folder beside it.
    return std::make_shared<veilcore::PortraitSegmentationService>(
        testsupport::source_dir() / "processor/veilcore/assets/models/onnx" / veilcore::MODEL_FILENAME);
  });
  const auto timed = [&](const Json& job) {
    const auto start = Clock::now();
    const Json result = veilcore::process_live_stream(job, engine, config, &worker);
    if (result.value("frames_processed", 0) != FRAMES) throw std::runtime_error("live run failed: " + result.dump());
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  double blurred_total = 0;
  double plain_total = 0;
  std::vector<double> ratios;
  for (auto _ : state) {
    const double blurred_seconds = timed(blurred);
    const double plain_seconds = timed(request);
    blurred_total += blurred_seconds;
    plain_total += plain_seconds;
    ratios.push_back(plain_seconds / blurred_seconds);
  }
  worker.close();
  engine->close();
  const double frames = FRAMES * static_cast<double>(state.iterations());
  state.counters["blur_fps"] = frames / blurred_total;
  state.counters["no_blur_fps"] = frames / plain_total;
  state.counters["ratio"] = median(ratios);
  state.counters["nproc"] = vsys::available_processors();
}
BENCHMARK(BM_LiveLoopWithBackgroundBlur)->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace
