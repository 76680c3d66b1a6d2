#include "veilcore/app/ui/output_quality.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgcodecs.hpp>

#include "system/atomic_file.h"
#include "system/errors.h"
#include "system/logging.h"
#include "veilcore/app/ui/colour_profile.h"
#include "veilcore/app/utils/number_format.h"

namespace veilcore {
namespace fs = std::filesystem;

namespace {

const vsys::Logger& logger() { return vsys::get_logger("veilcore.app.ui.output_quality"); }

// Truncates toward zero and clamps, in double first so that no value reaches an
// out-of-range integer conversion.
int truncate_and_clamp(double value, double low, double high, const char* what) {
  if (!std::isfinite(value)) throw vsys::ValueError(std::string(what) + " must be a finite number, got " + format_real(value));
  return static_cast<int>(std::clamp(std::trunc(value), low, high));
}

std::string lower_extension(const fs::path& path) {
  auto ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

}  // namespace

fs::path default_output_path(const fs::path& input_path, const std::optional<fs::path>& output_dir,
                             const std::optional<std::string>& output_suffix) {
  const fs::path folder = output_dir && !output_dir->empty() ? *output_dir : input_path.parent_path();
  const std::string extension = output_suffix ? *output_suffix : input_path.extension().string();
  return folder / (input_path.stem().string() + "_blurred" + extension);
}

std::vector<int> image_write_params(const fs::path& path, double quality) {
  const int normalized = truncate_and_clamp(quality, 1, 100, "Image quality");
  const auto ext = lower_extension(path);
  if (ext == ".jpg" || ext == ".jpeg") return {cv::IMWRITE_JPEG_QUALITY, normalized};
  if (ext == ".webp") return {cv::IMWRITE_WEBP_QUALITY, normalized};
  return {};
}

void write_image_atomically(const fs::path& path, const cv::Mat& image, const std::vector<int>& params,
                            std::string_view colour_profile) {
  std::vector<unsigned char> bytes;
  bool encoded = false;
  try {
    encoded = cv::imencode(path.extension().string(), image, bytes, params);
  } catch (const cv::Exception& error) {
    // An extension without an encoder is an OpenCV exception; callers name the failure.
    throw vsys::OSError("Could not encode image for " + path.string() + ": " + error.what());
  }
  if (!encoded) {
    throw vsys::OSError("Could not encode image for " + path.string());
  }
  std::string_view picture(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string profiled;
  if (!colour_profile.empty()) {
    try {
      profiled = with_colour_profile(picture, colour_profile);
      picture = profiled;
    } catch (const vsys::ValueError& error) {
      logger().warning("%s is written without its source's colour profile: %s", path.c_str(), error.what());
    }
  }
  vsys::write_file_atomically(path, picture);
}

ImageWriteOutcome write_output_image(const fs::path& path, const cv::Mat& frame, double quality,
                                     std::string_view colour_profile) {
  try {
    write_image_atomically(path, frame, image_write_params(path, quality), colour_profile);
  } catch (const vsys::OSError& error) {
    logger().error("%s", error.what());
    return {.written = false, .out_of_space = dynamic_cast<const vsys::NoSpaceError*>(&error) != nullptr};
  }
  return {.written = true};
}

std::string not_enough_space_for(const fs::path& file) {
  return "There is not enough space in " + fs::absolute(file).lexically_normal().parent_path().string() + ".";
}

std::vector<std::string> build_video_ffmpeg_command(const std::string& ffmpeg_exe, const VideoCommandArgs& args) {
  const int crf = truncate_and_clamp(args.crf, 0, 51, "Video CRF");
  if (!std::isfinite(args.fps) || args.fps <= 0) {
    throw vsys::ValueError("Video frame rate must be a positive number, got " + format_real(args.fps));
  }
  std::vector<std::string> command = {
      ffmpeg_exe, "-y",
      "-f", "rawvideo",
      "-vcodec", "rawvideo",
      "-s", std::to_string(args.width) + "x" + std::to_string(args.height),
      "-pix_fmt", "bgr24",
      "-r", format_real(args.fps),
      "-i", "-",
      "-i", args.input_path,
  };
  std::string filters;
  const auto add_filter = [&filters](const std::string& filter) { filters += (filters.empty() ? "" : ",") + filter; };
  if (args.width % 2 != 0 || args.height % 2 != 0) add_filter("pad=ceil(iw/2)*2:ceil(ih/2)*2");
  // Less than a frame late is in step already. The raw frames count in frames (their time
  // base is one frame), so the shift is the delay rounded to whole frames.
  if (std::isfinite(args.video_delay_sec) && args.video_delay_sec * args.fps >= 1.0) {
    add_filter("setpts=PTS+round(" + format_real(args.video_delay_sec) + "/TB)");
  }
  if (args.sample_aspect_num > 0 && args.sample_aspect_den > 0 && args.sample_aspect_num != args.sample_aspect_den) {
    add_filter("setsar=" + std::to_string(args.sample_aspect_num) + "/" + std::to_string(args.sample_aspect_den));
  }
  // The conversion to 4:2:0 happens here, with the matrix the output is tagged with, rounded
  // exactly so that grey stays neutral and white white.
  if (args.colour) {
    add_filter("scale=out_color_matrix=" + args.colour->scale_matrix +
               ":out_range=tv:flags=bicubic+accurate_rnd,format=yuv420p");
  }
  if (!filters.empty()) command.insert(command.end(), {"-vf", filters});
  command.insert(command.end(), {
      "-c:v", "libx264",
      "-pix_fmt", "yuv420p",
      "-crf", std::to_string(crf),
      "-preset", "fast",
  });
  if (args.colour) {
    command.insert(command.end(), {"-colorspace", args.colour->matrix, "-color_primaries", args.colour->primaries,
                                   "-color_trc", args.colour->transfer, "-color_range", "tv"});
  }
  command.insert(command.end(), {
      "-c:a", args.audio == AudioMode::aac ? "aac" : "copy",
      "-map", "0:v:0",
      "-map", "1:a:0?",
      // Chapter titles name people and places; ffmpeg would copy the source's.
      "-map_chapters", "-1",
      args.output_path,
  });
  // Only the encoder's warnings and errors, each with its level, so its error stream tells its
  // own failures apart from the source's description and carries no statistics.
  command.insert(command.end() - 1, {"-loglevel", "level+warning"});
  return command;
}

}  // namespace veilcore
