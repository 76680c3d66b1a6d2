// Reader -> writer pass-through of a 12 s 1280x720 30 fps clip (long enough that starting the
// processes is not what is measured) against ffmpeg decoding and encoding the same clip with the
// same encoder settings, measured in the same run: wall time, and CPU time (this process's threads
// and the waited-for children), which a machine busy with other work disturbs far less. `nproc`
// is the processors the run may use (`taskset -c 0,1` makes it 2).
#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_clip.h"
#include "system/process.h"
#include "veilcore/app/ui/output_quality.h"
#include "video_pipeline.h"

namespace {

constexpr int FRAMES = 360;
constexpr int CRF = 23;

const bench::TestClip& clip() {
  static const bench::TestClip instance("1280x720", FRAMES);
  return instance;
}

void run(const std::vector<std::string>& argv) {
  const auto result = vsys::run_capture(argv, std::chrono::minutes(5));
  if (result.exit_code != 0) throw std::runtime_error(argv[0] + " failed: " + result.err);
}

void ffmpeg_alone() {
  // The export encoder's own video settings.
  const std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-i", clip().path.string(),
                                         "-c:v", "libx264", "-pix_fmt", "yuv420p", "-crf", std::to_string(CRF),
                                         "-preset", "fast", (clip().folder / "ffmpeg.mp4").string()};
  run(argv);
}

// The export's own path: OpenCV decodes, the pipeline carries raw BGR frames to the encoder.
void pipeline_pass() {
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
}

void BM_PipelineAgainstFfmpegAlone(benchmark::State& state) {
  bench::Spent ffmpeg;
  bench::Spent pipeline;
  clip();  // made before anything is measured
  for (auto _ : state) {
    ffmpeg.run(ffmpeg_alone);
    pipeline.run(pipeline_pass);
  }
  bench::report_against_ffmpeg(state, FRAMES, "pipeline", pipeline, ffmpeg);
}
BENCHMARK(BM_PipelineAgainstFfmpegAlone)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
