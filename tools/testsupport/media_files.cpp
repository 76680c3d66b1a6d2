/*
 * Runs ffmpeg, ffprobe and gzip as child processes to make, inspect and unpack media for tests.
 * Argument lists assembled from pieces go to ffmpeg, and a finished file goes to ffprobe, whose
 * JSON report is folded into one MediaInfo in two passes: the streams first, then the decoded
 * frames. Failed commands are reported through gtest checks rather than exceptions, so the helpers
 * belong inside a running test.
 */
#include "media_files.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "system/process.h"

namespace testsupport {

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// ASSERT_EQ leaves only this function, so after a failure the calling test carries on unless it
// checks for a fatal failure itself.
void make_media(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = vsys::run_capture(argv, std::chrono::seconds(120));
  ASSERT_EQ(result.exit_code, 0) << result.err;
}

// -count_frames makes ffprobe decode the streams, which is what fills nb_read_frames; the call
// therefore takes longer the longer the media is.
MediaInfo probe_media(const std::filesystem::path& path) {
  MediaInfo info;
  const auto result = vsys::run_capture({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                         "stream=codec_type,codec_name,width,height,pix_fmt,nb_read_frames,start_time,"
                                         "sample_aspect_ratio,color_space,color_range,"
                                         "color_primaries,color_transfer:"
                                         "stream_side_data=rotation:frame=media_type,best_effort_timestamp_time,duration_time",
                                         "-of", "json",
                                         path.string()},
                                        std::chrono::seconds(120));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // EXPECT_EQ does not stop the function, and parsing the output of a failed run could throw, so
  // the caller gets the default MediaInfo instead.
  if (result.exit_code != 0) return info;
  bool video_seen = false;
  const auto probed = nlohmann::json::parse(result.out);
  for (const auto& stream : probed.value("streams", nlohmann::json::array())) {
    const std::string type = stream.value("codec_type", "");
    info.streams.push_back(type + ":" + stream.value("codec_name", ""));
    // The count check keeps the first stream of a type in charge: a second audio stream does not
    // move the audio start.
    if (stream.contains("start_time") && !info.starts.count(type)) {
      // ffprobe writes times into its JSON as strings, hence the conversion from text.
      info.starts[type] = std::stod(stream["start_time"].get<std::string>());
    }
    // Later video streams are still listed in `streams`, but must not overwrite the picture fields
    // taken from the first one.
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
    // The frame count is a JSON string too; where ffprobe gives none, the default yields 0.
    info.frames = std::stoll(stream.value("nb_read_frames", "0"));
  }
  // ffprobe lists a stream's pictures in the order they are shown: the first video one is the first.
  bool first_seen = false;
  for (const auto& frame : probed.value("frames", nlohmann::json::array())) {
    // A frame without a timestamp has no place in time, so it counts for neither the ends nor the
    // first picture.
    if (!frame.contains("best_effort_timestamp_time")) continue;
    const std::string type = frame.value("media_type", "");
    const double time = std::stod(frame["best_effort_timestamp_time"].get<std::string>());
    const double duration = frame.contains("duration_time") ? std::stod(frame["duration_time"].get<std::string>()) : 0.0;
    // Streams of one type share an entry, and the latest end wins: a frame at 0.96 lasting 0.04
    // gives 1.0, and a later one ending at 0.9 leaves that. The count check keeps a missing entry
    // from acting as an end at 0.
    info.ends[type] = std::max(info.ends.count(type) ? info.ends[type] : time + duration, time + duration);
    if (type != "video" || first_seen) continue;
    info.first_picture = time;
    first_seen = true;
  }
  return info;
}

// An uncompressed sample is used in place; otherwise the path in `folder` is returned. If the
// sample is not installed in either form, that path may name no file, so callers should check that
// it exists.
std::filesystem::path sample_video(const std::string& name, const std::filesystem::path& folder) {
  const std::filesystem::path stored = std::filesystem::path("/usr/share/doc/opencv-doc/examples/data") / name;
  if (std::filesystem::exists(stored)) return stored;
  const std::filesystem::path packed = stored.string() + ".gz";
  const std::filesystem::path unpacked = folder / name;
  // A copy unpacked earlier is reused, so calls sharing a folder decompress once.
  if (std::filesystem::exists(packed) && !std::filesystem::exists(unpacked)) {
    const auto result = vsys::run_capture({"gzip", "-dc", packed.string()}, std::chrono::seconds(120));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The temporary stream closes at the end of this statement, so the file is written out before
    // its path is returned.
    std::ofstream(unpacked, std::ios::binary) << result.out;
  }
  return unpacked;
}

}  // namespace testsupport
