// The export's frame capture (an ffmpeg child decoding through the display filter, its frames
// read from a pipe and matched with their times) over a 10 s 1920x1080 30 fps clip, against the
// same ffmpeg command alone with its raw frames read from a pipe of the same size, frame by frame,
// measured in the same run: wall time, and CPU time (this process's threads and the waited-for
// children). `nproc` is the processors the run may use (`taskset -c 0,1` makes it 2).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/videoio.hpp>

#include "ffmpeg_locator.h"
#include "process_media/video_capture.h"
#include "system/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int FRAMES = 300;

struct Clip {
  fs::path folder;
  fs::path path;
  veilcore::VideoSourceFacts facts;
  fs::path ffmpeg;

  Clip() {
    ::signal(SIGPIPE, SIG_IGN);
    std::string pattern = (fs::temp_directory_path() / "vellumo-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder = pattern;
    path = folder / "clip.mp4";
    const auto made = vsys::run_capture({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30",
                                         "-frames:v", std::to_string(FRAMES), "-c:v", "libx264", "-pix_fmt", "yuv420p",
                                         "-preset", "fast", path.string()},
                                        std::chrono::minutes(5));
    if (made.exit_code != 0) throw std::runtime_error("ffmpeg failed: " + made.err);
    const auto probed = veilcore::probe_video_source(path);
    if (!probed) throw std::runtime_error("the clip could not be probed");
    facts = *probed;
    ffmpeg = veilcore::find_ffmpeg_executable();
  }
  ~Clip() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

const Clip& clip() {
  static const Clip instance;
  return instance;
}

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

// ffmpeg with the capture's own command, its frames read from a pipe as large as the capture's
// into one buffer.
double ffmpeg_alone_seconds() {
  const auto start = Clock::now();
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
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The capture as the export opens it, every frame read into one reused buffer.
double capture_seconds() {
  const auto start = Clock::now();
  auto capture = veilcore::display_capture(std::make_unique<cv::VideoCapture>(clip().path.string(), cv::CAP_FFMPEG),
                                           clip().path, clip().facts, clip().ffmpeg);
  cv::Mat frame;
  int frames = 0;
  while (capture->read(frame)) ++frames;
  capture->release();
  if (frames != FRAMES) throw std::runtime_error("the capture read " + std::to_string(frames) + " frames");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_CaptureAgainstFfmpegIntoAPipe(benchmark::State& state) {
  double ffmpeg_total = 0;
  double capture_total = 0;
  double ffmpeg_cpu = 0;
  double capture_cpu = 0;
  clip();  // made before anything is measured
  const auto measure = [&](bool capture) {
    const double cpu = cpu_seconds();
    (capture ? capture_total : ffmpeg_total) += capture ? capture_seconds() : ffmpeg_alone_seconds();
    (capture ? capture_cpu : ffmpeg_cpu) += cpu_seconds() - cpu;
  };
  bool capture_first = false;
  for (auto _ : state) {
    // Each goes first in turn, so neither always runs on what the other left warm.
    measure(capture_first);
    measure(!capture_first);
    capture_first = !capture_first;
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["ffmpeg_fps"] = FRAMES * runs / ffmpeg_total;
  state.counters["capture_fps"] = FRAMES * runs / capture_total;
  state.counters["time_ratio"] = capture_total / ffmpeg_total;
  state.counters["cpu_ratio"] = capture_cpu / ffmpeg_cpu;
  state.counters["nproc"] = vsys::available_processors();
}
BENCHMARK(BM_CaptureAgainstFfmpegIntoAPipe)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
