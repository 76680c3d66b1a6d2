// How redacted media are written: image quality, the video CRF presets, output names, the
// image writer and the one FFmpeg command of video export.
#pragma once

#include <array>
#include <filesystem>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veilcore {

inline constexpr int DEFAULT_IMAGE_OUTPUT_QUALITY = 95;  // JPEG and WebP, 1..100
inline constexpr int DEFAULT_VIDEO_OUTPUT_CRF = 23;      // H.264, 0..51, lower is better

// The named video quality choices, in display order.
inline constexpr std::array<std::pair<const char*, int>, 4> VIDEO_QUALITY_PRESETS{{
    {"Smaller file", 28},
    {"Standard (default)", DEFAULT_VIDEO_OUTPUT_CRF},
    {"High", 18},
    {"Near lossless", 12},
}};

inline const std::set<int> VALID_VIDEO_OUTPUT_CRFS = [] {
  std::set<int> crfs;
  for (const auto& preset : VIDEO_QUALITY_PRESETS) crfs.insert(preset.second);
  return crfs;
}();

// <folder>/<stem>_blurred<extension>: the folder is `output_dir` unless absent or empty, else the
// input's; the extension is `output_suffix` when given (even empty), else the input's last one.
std::filesystem::path default_output_path(const std::filesystem::path& input_path,
                                          const std::optional<std::filesystem::path>& output_dir = std::nullopt,
                                          const std::optional<std::string>& output_suffix = std::nullopt);

// [JPEG or WebP quality id, quality truncated and clamped to 1..100] for .jpg/.jpeg/.webp (any
// letter case), empty for lossless formats. A non-finite quality is a ValueError.
std::vector<int> image_write_params(const std::filesystem::path& path, double quality);

// Encodes an image by the path's extension (with `params`, else the encoder's defaults: JPEG at
// 95) and puts it at `path` through a partial file, so a failed write leaves no truncated image
// and never touches an earlier one. A colour profile (ICC bytes; empty for none) goes into a
// JPEG, PNG or WebP; another format is written without it, and says so in the log. An encoder
// that declines, an extension without an encoder and a failed write are all an OSError.
void write_image_atomically(const std::filesystem::path& path, const cv::Mat& image,
                            const std::vector<int>& params = {}, std::string_view colour_profile = {});

// How write_output_image ended; false when the image was not written.
struct ImageWriteOutcome {
  bool written = false;
  bool out_of_space = false;  // the write failed because the disk (or the user's quota) is full
  explicit operator bool() const { return written; }
};

// write_image_atomically of an 8-bit BGR frame at the output quality, with the source's colour
// profile; not written when encoding or writing fails (the library's own text goes to the log only).
ImageWriteOutcome write_output_image(const std::filesystem::path& path, const cv::Mat& frame, double quality,
                                     std::string_view colour_profile = {});

// "There is not enough space in <folder>.", the folder that holds `file`: the reason a full disk
// adds to an output's failure.
std::string not_enough_space_for(const std::filesystem::path& file);

// What the encoder does with the source's first audio stream: copy it, or re-encode it to AAC
// for codecs the MP4 container cannot hold (the encoder job probes the source and decides).
enum class AudioMode { copy, aac };

// The colour coding the output is written and tagged with, by ffmpeg's names; its range is
// always limited.
struct VideoOutputColour {
  std::string matrix;        // -colorspace, e.g. bt709, smpte170m
  std::string primaries;     // -color_primaries
  std::string transfer;      // -color_trc
  std::string scale_matrix;  // the matrix by the scale filter's name (bt709, bt601, bt470…)
};

// Fields without a default must be given (designated initializers name them).
struct VideoCommandArgs {
  int width;
  int height;
  double fps;               // finite and positive
  std::string input_path;   // the source, read for its audio only
  std::string output_path;
  double crf;               // truncated and clamped to 0..51
  AudioMode audio = AudioMode::copy;
  double video_delay_sec = 0.0;  // how long after the source's first stream the video starts
  // None: ffmpeg's own conversion, untagged.
  std::optional<VideoOutputColour> colour{};
  // The shape of a pixel (width:height) the output declares; 1:1 declares none.
  int sample_aspect_num = 1;
  int sample_aspect_den = 1;
};

// The export encoder's argument vector: raw bgr24 frames of width x height on standard input,
// H.264 yuv420p out, the source's first audio stream (when it has one) copied or as AAC. An
// odd width or height adds a one-pixel pad, as 4:2:0 chroma needs even sizes; a video delay of
// a frame or more shifts the frames by it (whole frames), so the sound, which keeps its own
// start, stays in step. A colour converts the frames with its matrix into limited range and tags
// the output with it; a pixel shape other than 1:1 is declared (setsar). The source's chapters
// are not copied. ffmpeg reports only its warnings and errors, each with its level. Pure: checks
// no path; a non-finite CRF or a frame rate that is not a positive finite number is a ValueError.
std::vector<std::string> build_video_ffmpeg_command(const std::string& ffmpeg_exe, const VideoCommandArgs& args);

}  // namespace veilcore
