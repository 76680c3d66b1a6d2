// Reader -> writer pass-through of a 12 s 1280x720 30 fps clip (long enough that starting the
// processes is not what is measured) against ffmpeg decoding and encoding the same clip with the
// same encoder settings, measured in the same run: wall time, and CPU time (this process's threads
// and the waited-for children), which a machine busy with other work disturbs far less. `nproc`
// is the processors the run may use (`taskset -c 0,1` makes it 2).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "system/process.h"
#include "veilcore/app/ui/output_quality.h"
#include "video_pipeline.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int FRAMES = 360;
constexpr int CRF = 23;

struct Clip {
  fs::path folder;
  fs::path path;

  Clip() {
    ::signal(SIGPIPE, SIG_IGN);
    std::string pattern = (fs::temp_directory_path() / "vellumo-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder = pattern;
    path = folder / "clip.mp4";
    run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30", "-frames:v",
         std::to_string(FRAMES), "-c:v", "libx264", "-pix_fmt", "yuv420p", "-preset", "fast", path.string()});
  }
  ~Clip() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  static void run(const std::vector<std::string>& argv) {
    const auto result = vsys::run_capture(argv, std::chrono::minutes(5));
    if (result.exit_code != 0) throw std::runtime_error(argv[0] + " failed: " + result.err);
  }
};

// CPU seconds used so far by this process's threads plus its waited-for children.
double cpu_seconds() {
  const auto total = [](int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
  };
  return total(RUSAGE_SELF) + total(RUSAGE_CHILDREN);
}

const Clip& clip() {
  static const Clip instance;
  return instance;
}

double ffmpeg_alone_seconds() {
  // The export encoder's own video settings.
  const std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-i", clip().path.string(),
                                         "-c:v", "libx264", "-pix_fmt", "yuv420p", "-crf", std::to_string(CRF),
                                         "-preset", "fast", (clip().folder / "ffmpeg.mp4").string()};
  const auto start = Clock::now();
  Clip::run(argv);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The export's own path: OpenCV decodes, the pipeline carries raw BGR frames to the encoder.
double pipeline_seconds() {
  const auto start = Clock::now();
  auto source = std::make_shared<veilcore::VideoCaptureSource>(cv::VideoCapture(clip().path.string()));
  vsys::ProcessOptions options;
  options.argv = veilcore::build_video_ffmpeg_command(
      "ffmpeg", {.width = 1280,
                 .height = 720,
                 .fps = 30.0,
                 .input_path = "file:" + clip().path.string(),
                 .output_path = "file:" + (clip().folder / "pipeline.mp4").string(),
                 .crf = CRF});
  options.argv.insert(options.argv.begin() + 1, {"-v", "error"});
  options.pipe_stdin = true;
  vsys::ChildProcess encoder(options);

  veilcore::FrameReader reader(source);
  veilcore::FrameWriter writer(std::make_shared<veilcore::DescriptorSink>(encoder.stdin_fd()));
  for (auto& frame : reader.frames()) writer.submit(frame.image);
  writer.finish();
  reader.close();
  encoder.close_stdin();
  if (encoder.wait() != 0 || writer.frames_written() != FRAMES) throw std::runtime_error("pipeline run failed");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_PipelineAgainstFfmpegAlone(benchmark::State& state) {
  double ffmpeg_total = 0;
  double pipeline_total = 0;
  double ffmpeg_cpu = 0;
  double pipeline_cpu = 0;
  for (auto _ : state) {
    double cpu = cpu_seconds();
    ffmpeg_total += ffmpeg_alone_seconds();
    ffmpeg_cpu += cpu_seconds() - cpu;
    cpu = cpu_seconds();
    pipeline_total += pipeline_seconds();
    pipeline_cpu += cpu_seconds() - cpu;
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["ffmpeg_fps"] = FRAMES * runs / ffmpeg_total;
  state.counters["pipeline_fps"] = FRAMES * runs / pipeline_total;
  state.counters["time_ratio"] = pipeline_total / ffmpeg_total;
  state.counters["cpu_ratio"] = pipeline_cpu / ffmpeg_cpu;
  state.counters["nproc"] = vsys::available_processors();
}
BENCHMARK(BM_PipelineAgainstFfmpegAlone)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
