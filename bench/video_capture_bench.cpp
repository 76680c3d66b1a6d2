// The export's frame capture (an ffmpeg child decoding through the display filter, its frames
// read from a pipe and matched with their times) over a 10 s 1920x1080 30 fps clip, against the
// same ffmpeg command alone with its raw frames read from a pipe of the same size, frame by frame,
// measured in the same run: wall time, and CPU time (this process's threads and the waited-for
// children). `nproc` is the processors the run may use (`taskset -c 0,1` makes it 2).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/videoio.hpp>

#include "bench_clip.h"
#include "ffmpeg_locator.h"
#include "process_media/video_capture.h"
#include "system/process.h"

namespace {

constexpr int FRAMES = 300;

// The clip with what the capture is given of it.
struct Clip : bench::TestClip {
  veilcore::VideoSourceFacts facts;
  std::filesystem::path ffmpeg = veilcore::find_ffmpeg_executable();

  Clip() : bench::TestClip("1920x1080", FRAMES) {
    const auto probed = veilcore::probe_video_source(path);
    if (!probed) throw std::runtime_error("the clip could not be probed");
    facts = *probed;
  }
};

const Clip& clip() {
  static const Clip instance;
  return instance;
}

// ffmpeg with the capture's own command, its frames read from a pipe as large as the capture's
// into one buffer.
void ffmpeg_alone() {
  vsys::ProcessOptions options;
  options.argv = veilcore::display_decoder_command(clip().ffmpeg, clip().path, clip().facts);
  options.pipe_stdout = true;
  options.stderr_null = true;
  vsys::ChildProcess decoder(options);
  (void)::fcntl(decoder.stdout_fd(), F_SETPIPE_SZ, 1 << 20);
  std::vector<char> block(1920 * 1080 * 3);  // a frame, as a reader of frames takes them
  std::size_t bytes = 0;
  for (ssize_t n; (n = ::read(decoder.stdout_fd(), block.data(), block.size())) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("reading the decoder failed");
    }
    bytes += static_cast<std::size_t>(n);
  }
  if (decoder.wait() != 0 || bytes != std::size_t{FRAMES} * 1920 * 1080 * 3) throw std::runtime_error("ffmpeg run failed");
}

// The capture as the export opens it, every frame read into one reused buffer.
void capture_frames() {
  auto capture = veilcore::display_capture(std::make_unique<cv::VideoCapture>(clip().path.string(), cv::CAP_FFMPEG),
                                           clip().path, clip().facts, clip().ffmpeg);
  cv::Mat frame;
  int frames = 0;
  while (capture->read(frame)) ++frames;
  capture->release();
  if (frames != FRAMES) throw std::runtime_error("the capture read " + std::to_string(frames) + " frames");
}

void BM_CaptureAgainstFfmpegIntoAPipe(benchmark::State& state) {
  bench::Spent ffmpeg;
  bench::Spent capture;
  clip();  // made before anything is measured
  bool capture_first = false;
  for (auto _ : state) {
    // Each goes first in turn, so neither always runs on what the other left warm.
    for (const bool capturing : {capture_first, !capture_first}) {
      if (capturing) capture.run(capture_frames);
      else ffmpeg.run(ffmpeg_alone);
    }
    capture_first = !capture_first;
  }
  bench::report_against_ffmpeg(state, FRAMES, "capture", capture, ffmpeg);
}
BENCHMARK(BM_CaptureAgainstFfmpegIntoAPipe)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
