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
                                         "stream=codec_type,codec_name,width,height,pix_fmt,nb_read_frames,start_time,"
                                         "sample_aspect_ratio,color_space,color_range,"
                                         "color_primaries,color_transfer:"
                                         "stream_side_data=rotation:frame=media_type,best_effort_timestamp_time",
                                         "-of", "json",
                                         path.string()},
                                        std::chrono::seconds(120));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  if (result.exit_code != 0) return info;
  bool video_seen = false;
  const auto probed = nlohmann::json::parse(result.out);
  for (const auto& stream : probed.value("streams", nlohmann::json::array())) {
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
    info.sample_aspect = stream.value("sample_aspect_ratio", "");
    info.color_space = stream.value("color_space", "");
    info.color_range = stream.value("color_range", "");
    info.color_primaries = stream.value("color_primaries", "");
    info.color_transfer = stream.value("color_transfer", "");
    info.frames = std::stoll(stream.value("nb_read_frames", "0"));
  }
  // ffprobe lists a stream's pictures in the order they are shown: the first video one is the first.
  for (const auto& frame : probed.value("frames", nlohmann::json::array())) {
    if (frame.value("media_type", "") != "video" || !frame.contains("best_effort_timestamp_time")) continue;
    info.first_picture = std::stod(frame["best_effort_timestamp_time"].get<std::string>());
    break;
  }
  return info;
}

}  // namespace testsupport
