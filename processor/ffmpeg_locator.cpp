/*
 * Picks the ffmpeg to run by building an ordered candidate list and starting each existing one
 * with "-version" until one succeeds. The environment override skips that probe, and ffprobe is
 * looked up from the chosen ffmpeg's folder. Nothing is cached, so each search may start processes
 * again.
 */
#include "ffmpeg_locator.h"

#include <chrono>
#include <vector>

#include "system/env.h"
#include "system/errors.h"
#include "system/logging.h"
#include "system/paths.h"
#include "system/process.h"

namespace veilcore {

namespace fs = std::filesystem;

namespace {

const vsys::Logger& logger() { return vsys::get_logger("ffmpeg_locator"); }

bool answers_version(const fs::path& candidate) {
  try {
    // A candidate that hangs is given up after 20 seconds, and one that cannot be run is logged
    // and passed over, so the search goes on.
    const auto result = vsys::run_capture({candidate.string(), "-version"}, std::chrono::seconds(20));
    if (result.exit_code == 0 && !result.timed_out) return true;
    logger().debug("%s -version failed with status %d", candidate.c_str(), result.exit_code);
  } catch (const vsys::Error& error) {
    logger().debug("%s", error.what());
  }
  return false;
}

}  // namespace

fs::path find_ffmpeg_executable() { return find_ffmpeg_executable(vsys::executable_path().parent_path()); }

fs::path find_ffmpeg_executable(const fs::path& executable_dir) {
  if (const auto configured = vsys::env::get_non_empty(FFMPEG_PATH_ENV)) return fs::path(*configured);

  std::vector<fs::path> candidates;
  // An empty folder would turn the first candidate into a bare "ffmpeg", relative to the working
  // directory.
  if (!executable_dir.empty()) {
    candidates.push_back(executable_dir / "ffmpeg");
    // For /opt/app/lib this gives /opt/app/bin/ffmpeg.
    candidates.push_back(executable_dir.parent_path() / "bin" / "ffmpeg");
  }
  if (const auto on_path = vsys::find_program("ffmpeg")) candidates.push_back(*on_path);
  for (const auto& candidate : candidates) {
    if (vsys::entry_exists(candidate) && answers_version(candidate)) return candidate;
  }
  throw vsys::FileNotFoundError(std::string("FFmpeg was not found: install ffmpeg or set ") + FFMPEG_PATH_ENV +
                                " to its path.");
}

std::optional<fs::path> find_ffprobe_executable(const fs::path& ffmpeg) {
  // A bare "ffmpeg" from the override has no folder to look in, so the search path decides.
  if (ffmpeg.has_parent_path()) {
    const fs::path beside = ffmpeg.parent_path() / "ffprobe";
    if (vsys::find_program(beside.string())) return beside;
  }
  return vsys::find_program("ffprobe");
}

}  // namespace veilcore
