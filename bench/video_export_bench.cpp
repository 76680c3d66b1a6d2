// The video export job against ffmpeg decoding and encoding the same clip alone with the
// export's encoder settings, measured in the same run. The clips show ten moving bright squares:
// 1280x720 30 fps for 10 s in H.264, detected on every frame and on every third; 1920x1080 30 fps
// for 60 s in MJPEG, an intra-only codec, and 1280x720 in H.264 at a variable rate (30 fps for
// 5 s, then 10 fps for 5 s), each detected on every third frame. With the processor's own engine
// the same run also times the bare inference of the models the export runs (the same sessions on
// the same letterboxed frames, nothing around them), so engine_ratio = export / (ffmpeg alone +
// bare inference) says what the engine and the pipeline add above the models' own work, and
// fps_ratio = ffmpeg alone / export. `nproc` is the processors the run may use (`taskset -c 0,1`
// makes it 2).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "ffmpeg_locator.h"
#include "process_media/cached_render.h"
#include "process_media/events.h"
#include "process_media/settings.h"
#include "process_media/video.h"
#include "process_media/worker_state.h"
#include "system/env.h"
#include "system/process.h"
#include "testsupport.h"
#include "veilcore/app/core/model_manager_provisioning.h"
#include "veilcore/app/detectors/arcface_onnx.h"
#include "veilcore/app/detectors/yolox_onnx_detector.h"
#include "veilcore/app/services/frame_engine.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using veilcore::Json;

constexpr int FPS = 30;
constexpr int SQUARES = 10;
constexpr int SIDE = 48;
constexpr int CRF = 23;

struct BenchClip {
  const char* name;
  int width;
  int height;
  int frames;         // made at 30 fps
  int source_frames;  // what the clip holds
  std::vector<std::string> codec;  // ffmpeg's output options for the clip
};

const BenchClip CLIPS[] = {
    {"h264-720p-10s", 1280, 720, FPS * 10, FPS * 10,
     {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-crf", "18", "-preset", "fast"}},
    {"mjpeg-1080p-60s", 1920, 1080, FPS * 60, FPS * 60, {"-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-q:v", "4"}},
    {"h264-720p-10s-vfr", 1280, 720, FPS * 10, FPS * 5 + FPS * 5 / 3,
     {"-vf", "select='lt(t,5)+gte(t,5)*not(mod(n,3))'", "-fps_mode", "vfr", "-c:v", "libx264", "-pix_fmt", "yuv420p",
      "-crf", "18", "-preset", "fast"}},
};

// Ten white squares drifting over a dim gradient at their own speeds, bouncing off the edges.
cv::Mat clip_frame(int index, int width = 1280, int height = 720) {
  cv::Mat frame(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y) frame.row(y).setTo(cv::Scalar(20 + y * 40 / height, 25, 30));
  for (int s = 0; s < SQUARES; ++s) {
    const auto bounce = [](double position, int span) {
      const double period = 2.0 * span;
      const double p = std::fmod(position, period);
      return static_cast<int>(p < span ? p : period - p);
    };
    const int x = bounce(60.0 + s * 113.0 + index * (2.0 + s), width - SIDE);
    const int y = bounce(40.0 + s * 61.0 + index * (1.5 + 0.5 * (s % 4)), height - SIDE);
    cv::rectangle(frame, cv::Rect(x, y, SIDE, SIDE), cv::Scalar(255, 255, 255), cv::FILLED);
  }
  return frame;
}

void run(const std::vector<std::string>& argv) {
  const auto result = vsys::run_capture(argv, std::chrono::minutes(10));
  if (result.exit_code != 0) throw std::runtime_error(argv[0] + " failed: " + result.err);
}

// A stand-in detector for when the processor's own engine cannot run here: the bright blobs
// of the frame as faces, hidden with the settings' default blur.
class BrightSquareEngine : public veilcore::FrameEngine {
 public:
  void initialize(const Json&) override {}
  std::vector<std::string> prepare_for_config(const veilcore::BlurConfigDict&) override { return {}; }
  void reset_tracking() override {}
  void set_detection_threshold(double) override {}
  void close() override {}
  veilcore::FrameResult process_image(const cv::Mat& image, const veilcore::BlurConfigDict& config) override {
    return process_frame(image, config, false, std::nullopt);
  }
  veilcore::FrameResult process_frame(const cv::Mat& frame, const veilcore::BlurConfigDict&, bool,
                                      const std::optional<cv::Mat>&) override {
    cv::Mat gray;
    cv::Mat bright;
    cv::Mat labels;
    cv::Mat stats;
    cv::Mat centroids;
    cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
    cv::threshold(gray, bright, 200, 255, cv::THRESH_BINARY);
    const int count = cv::connectedComponentsWithStats(bright, labels, stats, centroids);
    veilcore::FrameResult result;
    for (int i = 1; i < count; ++i) {
      if (stats.at<int>(i, cv::CC_STAT_AREA) < 64) continue;
      const int x = stats.at<int>(i, cv::CC_STAT_LEFT);
      const int y = stats.at<int>(i, cv::CC_STAT_TOP);
      const int w = stats.at<int>(i, cv::CC_STAT_WIDTH);
      const int h = stats.at<int>(i, cv::CC_STAT_HEIGHT);
      veilcore::FaceResultRecord face;
      face.bbox = veilcore::RecordBox::integers(x, y, x + w, y + h);
      face.raw_bbox = {double(x), double(y), double(x + w), double(y + h)};
      face.confidence = 0.95;
      face.class_name = "face";
      result.faces.push_back(face);
    }
    result.processed_frame =
        veilcore::_render_preview_from_cached_detections(frame, Json(result.faces), veilcore::BlurConfig{}).first;
    result.total_faces = static_cast<std::int64_t>(result.faces.size());
    return result;
  }
};

struct Bench {
  testsupport::TempDir folder;
  std::vector<fs::path> clips;
  fs::path ffmpeg;
  std::string engine_name;
  int protocol_fd = -1;

  Bench() {
    ::signal(SIGPIPE, SIG_IGN);
    // The shipped models and a private data folder, before any thread starts.
    vsys::env::set("VELLUMO_ENGINE_PATH", (testsupport::source_dir() / "processor").string());
    vsys::env::set("VELLUMO_USER_DATA_DIR", (folder / "user-data").string());
    // Events go nowhere; the benchmark prints its own table.
    protocol_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    veilcore::set_protocol_stream_fd(protocol_fd);
    ffmpeg = veilcore::find_ffmpeg_executable();
    for (const auto& kind : CLIPS) clips.push_back(write_clip(kind));
    choose_engine();
  }
  fs::path write_clip(const BenchClip& kind) const {
    const bool intra_only = std::find(kind.codec.begin(), kind.codec.end(), "mjpeg") != kind.codec.end();
    const fs::path clip = folder / (std::string(kind.name) + (intra_only ? ".mkv" : ".mp4"));
    vsys::ProcessOptions options;
    options.argv = {ffmpeg.string(), "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "bgr24", "-s",
                    std::to_string(kind.width) + "x" + std::to_string(kind.height), "-r", std::to_string(FPS), "-i", "-"};
    options.argv.insert(options.argv.end(), kind.codec.begin(), kind.codec.end());
    options.argv.push_back(clip.string());
    options.pipe_stdin = true;
    vsys::ChildProcess encoder(options);
    for (int i = 0; i < kind.frames; ++i) {
      const cv::Mat frame = clip_frame(i, kind.width, kind.height);
      if (!encoder.write_stdin(frame.data, frame.total() * frame.elemSize())) throw std::runtime_error("clip write failed");
    }
    encoder.close_stdin();
    if (encoder.wait() != 0) throw std::runtime_error("the clip could not be made");
    return clip;
  }

  // The processor's own engine when it loads and finds the squares here, else the stand-in.
  void choose_engine() {
    engine_name = "processor engine";
    try {
      auto engine = veilcore::_prepare_service(nullptr, veilcore::BlurConfig{});
      const auto result = engine->process_frame(clip_frame(0), veilcore::BlurConfig{}.to_dict(), true);
      engine->close();
      if (result.detector_available && result.total_faces > 0) return;
    } catch (const std::exception&) {
    }
    engine_name = "bright-square stand-in engine";
    veilcore::set_frame_engine_factory([] { return std::make_unique<BrightSquareEngine>(); });
  }

  double ffmpeg_alone_seconds(const fs::path& clip) const {
    const auto start = Clock::now();
    run({ffmpeg.string(), "-v", "error", "-y", "-i", clip.string(), "-c:v", "libx264", "-pix_fmt", "yuv420p", "-crf",
         std::to_string(CRF), "-preset", "fast", (folder / "ffmpeg.mp4").string()});
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  // The models a default export runs on a detected frame: the standard head detector's session on
  // its letterboxed input and SCRFD's at 640 x 640, each timed around the run alone. The services
  // share the engine's cached sessions, so these are the very sessions the export ran.
  double bare_inference_seconds(const fs::path& clip, int stride) const {
    const std::string yolox_path = veilcore::YOLOXONNXHeadDetector::_resolve_model_path(std::nullopt, "standard");
    veilcore::YOLOXONNXService yolox(yolox_path, 0.35, veilcore::SizePair{640, 480});
    veilcore::SCRFDDetector scrfd(veilcore::resolve_scrfd_model_path("standard"));
    if (!yolox.loaded) throw std::runtime_error("the head detector's model did not load");
    const veilcore::SizePair scrfd_size{640, 640};
    cv::VideoCapture capture(clip.string(), cv::CAP_FFMPEG);
    double seconds = 0;
    cv::Mat frame;
    for (int i = 0; capture.read(frame); ++i) {
      if (i % stride != 0) continue;
      {
        std::lock_guard lock(yolox._input_lock);
        const auto prepared = yolox.preprocess_image(frame);
        const auto start = Clock::now();
        benchmark::DoNotOptimize(yolox._run_session(*prepared.input_tensor).size());
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
      }
      std::lock_guard lock(scrfd._preprocess_lock);
      scrfd._preprocess_image(frame, scrfd_size);
      const auto& input = scrfd._preprocess_buffers.at(scrfd_size).blob_input;
      const auto start = Clock::now();
      benchmark::DoNotOptimize(scrfd.session->run({scrfd.input_name}, input, scrfd.output_names).size());
      seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    return seconds;
  }

  double export_seconds(const fs::path& clip, const std::shared_ptr<veilcore::FrameEngine>& engine,
                        const veilcore::BlurConfig& config, int stride) const {
    const Json request{{"operation", "redact_video"},
                       {"input_path", clip.string()},
                       {"output_path", (folder / ("export-" + std::to_string(stride) + ".mp4")).string()},
                       {"settings", {{"detection", {{"frameStride", stride}}}}}};
    const auto start = Clock::now();
    const Json result = veilcore::process_video(request, engine, config);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (result.value("status", "") != "complete") throw std::runtime_error("export run failed: " + result.dump());
    return seconds;
  }
};

Bench& bench() {
  static Bench instance;
  return instance;
}

void BM_VideoExportAgainstFfmpegAlone(benchmark::State& state) {
  const auto clip = static_cast<std::size_t>(state.range(0));
  const int stride = static_cast<int>(state.range(1));
  Bench& b = bench();
  const int frames = CLIPS[clip].source_frames;
  const Json settings{{"settings", {{"detection", {{"frameStride", stride}}}}}};
  const veilcore::BlurConfig config = veilcore::build_config(settings);
  // Loaded once, so the runs time the frames and not the model start-up.
  const auto engine = veilcore::_prepare_service(nullptr, config);
  const bool own_engine = b.engine_name == "processor engine";
  double ffmpeg_total = 0;
  double export_total = 0;
  double bare_total = 0;
  for (auto _ : state) {
    ffmpeg_total += b.ffmpeg_alone_seconds(b.clips[clip]);
    export_total += b.export_seconds(b.clips[clip], engine, config, stride);
    if (own_engine) bare_total += b.bare_inference_seconds(b.clips[clip], stride);
  }
  engine->close();
  const double all_frames = frames * static_cast<double>(state.iterations());
  state.SetLabel(std::string(CLIPS[clip].name) + ", " + b.engine_name);
  state.counters["ffmpeg_fps"] = all_frames / ffmpeg_total;
  state.counters["export_fps"] = all_frames / export_total;
  state.counters["fps_ratio"] = ffmpeg_total / export_total;
  state.counters["nproc"] = vsys::available_processors();
  if (own_engine) {
    state.counters["bare_inference_s"] = bare_total / static_cast<double>(state.iterations());
    state.counters["engine_ratio"] = export_total / (ffmpeg_total + bare_total);
  }
}
BENCHMARK(BM_VideoExportAgainstFfmpegAlone)
    ->ArgNames({"clip", "stride"})
    ->Args({0, 1})
    ->Args({0, 3})
    ->Args({1, 3})
    ->Args({2, 3})
    ->Unit(benchmark::kSecond)
    ->Iterations(2)
    ->UseRealTime();

}  // namespace
