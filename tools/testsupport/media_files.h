// Video and audio files made and inspected with the ffmpeg tools, for tests of the export path.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// Runs `ffmpeg -v error -y <args>`; the test fails when ffmpeg does.
void make_media(const std::vector<std::string>& args);

// Pieces of an ffmpeg command line (an input, a coding, an output) as one argument list.
std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts);

// What ffprobe reads in a file: the first video stream's size, pixel format, pixel shape
// ("64:45"), colour tags ("" where untagged), decoded frame count and display
// rotation (as ffprobe gives it), every stream as "<type>:<codec>", when the first stream of each
// type starts, when its first decoded picture is shown and when each type's last frame ends, in
// seconds.
struct MediaInfo {
  int width = 0;
  int height = 0;
  std::string pixel_format;
  std::string sample_aspect;
  std::string color_space;
  std::string color_range;
  std::string color_primaries;
  std::string color_transfer;
  long long frames = 0;
  std::optional<double> rotation;
  std::vector<std::string> streams;
  std::map<std::string, double> starts;
  double first_picture = 0.0;
  // When the last decoded frame of each type ends (its time and its duration), in seconds.
  std::map<std::string, double> ends;
};
MediaInfo probe_media(const std::filesystem::path& path);

// One of Debian's opencv-doc sample videos (Megamind.avi, tree.avi: files nobody here made),
// unpacked into `folder` where the package stores it compressed.
std::filesystem::path sample_video(const std::string& name, const std::filesystem::path& folder);

}  // namespace testsupport
