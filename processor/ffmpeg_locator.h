// Finds the FFmpeg programs that video export and live recording start: an override from the
// environment, else the build shipped with the processor, else the one on the search path.
#pragma once

#include <filesystem>
#include <optional>

namespace veilcore {

// Names the ffmpeg executable to use, without any test of it.
inline constexpr const char* FFMPEG_PATH_ENV = "VELLUMO_FFMPEG_PATH";

// VELLUMO_FFMPEG_PATH when set; otherwise the first of <dir>/ffmpeg (shipped beside the
// processor), <dir>/../bin/ffmpeg (the installation prefix) and ffmpeg on PATH that answers
// "-version" with success, `dir` being the processor executable's folder. Throws
// vsys::FileNotFoundError when none qualifies.
std::filesystem::path find_ffmpeg_executable();
std::filesystem::path find_ffmpeg_executable(const std::filesystem::path& executable_dir);

// The ffprobe that belongs to `ffmpeg`: the one beside it, else ffprobe on PATH; none when
// neither exists.
std::optional<std::filesystem::path> find_ffprobe_executable(const std::filesystem::path& ffmpeg);

}  // namespace veilcore
