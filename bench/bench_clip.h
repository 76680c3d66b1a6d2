// A scratch H.264 clip of ffmpeg's moving test pattern for the video benchmarks, gone with it, and
// how a run over it reports against ffmpeg alone.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "bench_timing.h"
#include "system/process.h"
#include "testsupport.h"

namespace bench {

struct TestClip {
  testsupport::TempDir folder;
  std::filesystem::path path = folder / "clip.mp4";

  TestClip(const std::string& size, int frames) {
    ::signal(SIGPIPE, SIG_IGN);
    const auto made = vsys::run_capture({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                         "testsrc2=size=" + size + ":rate=30", "-frames:v", std::to_string(frames),
                                         "-c:v", "libx264", "-pix_fmt", "yuv420p", "-preset", "fast", path.string()},
                                        std::chrono::minutes(5));
    if (made.exit_code != 0) throw std::runtime_error("ffmpeg failed: " + made.err);
  }
};

// Both frame rates, and the measured side's wall and CPU time over ffmpeg's.
inline void report_against_ffmpeg(benchmark::State& state, int frames, const std::string& name, const Spent& measured,
                                  const Spent& ffmpeg) {
  const double runs = static_cast<double>(state.iterations());
  state.counters["ffmpeg_fps"] = frames * runs / ffmpeg.seconds;
  state.counters[name + "_fps"] = frames * runs / measured.seconds;
  state.counters["time_ratio"] = measured.seconds / ffmpeg.seconds;
  state.counters["cpu_ratio"] = measured.cpu / ffmpeg.cpu;
  state.counters["nproc"] = vsys::available_processors();
}

}  // namespace bench
