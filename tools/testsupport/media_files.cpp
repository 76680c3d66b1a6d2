#include "media_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "system/process.h"

namespace testsupport {

void make_media(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = vsys::run_capture(argv, std::chrono::seconds(120));
  ASSERT_EQ(result.exit_code, 0) << result.err;
}

MediaInfo probe_media(const std::filesystem::path& path) {
  MediaInfo info;
  const auto result = vsys::run_capture({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                         "stream=codec_type,codec_name,width,height,pix_fmt,nb_read_frames,start_time:"
                                         "stream_side_data=rotation",
                                         "-of", "json",
                                         path.string()},
                                        std::chrono::seconds(120));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  if (result.exit_code != 0) return info;
  bool video_seen = false;
  for (const auto& stream : nlohmann::json::parse(result.out).value("streams", nlohmann::json::array())) {
    const std::string type = stream.value("codec_type", "");
    info.streams.push_back(type + ":" + stream.value("codec_name", ""));
    if (stream.contains("start_time") && !info.starts.count(type)) {
      info.starts[type] = std::stod(stream["start_time"].get<std::string>());
    }
    if (type != "video" || video_seen) continue;
    for (const auto& side : stream.value("side_data_list", nlohmann::json::array())) {
      if (side.contains("rotation") && side["rotation"].is_number()) info.rotation = side["rotation"].get<double>();
    }
    video_seen = true;
    info.width = stream.value("width", 0);
    info.height = stream.value("height", 0);
    info.pixel_format = stream.value("pix_fmt", "");
    info.frames = std::stoll(stream.value("nb_read_frames", "0"));
  }
  if (!video_seen) return info;
  const auto pictures = vsys::run_capture({"ffprobe", "-v", "quiet", "-select_streams", "v:0", "-read_intervals", "%+5", "-show_entries",
                                           "frame=best_effort_timestamp_time", "-of", "csv=p=0", path.string()},
                                          std::chrono::seconds(120));
  EXPECT_EQ(pictures.exit_code, 0) << pictures.err;
  if (const auto end = pictures.out.find('\n'); pictures.exit_code == 0 && end != std::string::npos) {
    info.first_picture = std::stod(pictures.out.substr(0, end));
  }
  return info;
}

}  // namespace testsupport
