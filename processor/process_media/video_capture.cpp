#include "process_media/video_capture.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <sstream>
#include <string_view>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "ffmpeg_locator.h"
#include "process_media/encoder.h"
#include "system/errors.h"
#include "system/logging.h"
#include "system/process.h"
#include "veilcore/app/core/shared_types.h"

namespace veilcore {

namespace fs = std::filesystem;

namespace {

const vsys::Logger& logger() { return vsys::get_logger("process_media"); }

constexpr auto kProbeTimeout = std::chrono::seconds(30);
// More frames than any real video holds (days at a thousand frames a second).
constexpr double kMostFrames = 1e9;

// How ffmpeg turns a frame for a rotation: quarter and half turns are exact pixel moves,
// anything else more than a degree off is turned about the centre within the same size.
enum class Turn { none, clockwise, half, counterclockwise, other };

Turn turn_of(double rotation) {
  if (std::fabs(rotation - 90.0) < 1.0) return Turn::clockwise;
  if (std::fabs(rotation - 180.0) < 1.0) return Turn::half;
  if (std::fabs(rotation - 270.0) < 1.0) return Turn::counterclockwise;
  if (std::fabs(rotation) > 1.0 && std::fabs(rotation - 360.0) > 1.0) return Turn::other;
  return Turn::none;
}

// Degrees into [0, 360), as ffmpeg folds them (a hair below 360 counts as 0).
double folded(double degrees) { return degrees - 360.0 * std::floor(degrees / 360.0 + 0.9 / 360.0); }

std::optional<double> number_in(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  const std::string text = value.get<std::string>();
  char* end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || !std::isfinite(number)) return std::nullopt;
  return number;
}

// Seconds of a clock time "H:MM:SS.fraction", as Matroska's duration tag gives the end of a stream.
std::optional<double> clock_seconds(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string text = value.get<std::string>();
  unsigned hours = 0, minutes = 0;
  double seconds = 0.0;
  int used = 0;
  if (std::sscanf(text.c_str(), "%u:%2u:%lf%n", &hours, &minutes, &seconds, &used) != 3 ||
      used != static_cast<int>(text.size()) || minutes > 59 || !(seconds >= 0.0 && seconds < 60.0)) {
    return std::nullopt;
  }
  return hours * 3600.0 + minutes * 60.0 + seconds;
}

// A still picture's demuxer: image2 and the one-image "<format>_pipe" readers.
bool picture_format(const std::string& format_names) {
  std::istringstream names(format_names);
  for (std::string name; std::getline(names, name, ',');) {
    if (name == "image2" || name == "image2pipe" || std::string_view(name).ends_with("_pipe")) return true;
  }
  return false;
}

VideoSourceFacts facts_in(const Json& probe) {
  VideoSourceFacts facts;
  const Json empty = Json::object();
  const Json& format = probe.contains("format") && probe["format"].is_object() ? probe["format"] : empty;
  const Json& streams = probe.contains("streams") && probe["streams"].is_array() ? probe["streams"] : Json::array();
  const Json& stream = !streams.empty() && streams[0].is_object() ? streams[0] : empty;

  if (const auto names = format.find("format_name"); names != format.end() && names->is_string()) {
    facts.picture = picture_format(names->get<std::string>());
  }
  const double file_start = number_in(format.value("start_time", Json())).value_or(NAN);
  const double video_start = number_in(stream.value("start_time", Json())).value_or(NAN);
  if (video_start > file_start) facts.video_delay_sec = video_start - file_start;  // false for an unknown one
  facts.video_start_known = std::isfinite(video_start);
  if (const auto length = number_in(stream.value("duration", Json())); length && *length > 0.0) {
    facts.video_length_sec = length;
  }

  // The display matrix turns counterclockwise; ffmpeg turns the frames back by that much.
  std::optional<double> matrix;
  if (const auto side = stream.find("side_data_list"); side != stream.end() && side->is_array()) {
    for (const Json& entry : *side) {
      if (entry.is_object() && entry.contains("rotation") && (matrix = number_in(entry["rotation"]))) break;
    }
  }
  std::optional<double> tag;
  if (const auto tags = stream.find("tags"); tags != stream.end() && tags->is_object()) {
    for (const auto& [key, value] : tags->items()) {
      std::string lower = key;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "rotate") tag = number_in(value);
      if (const auto end = clock_seconds(value); lower == "duration" && end && !facts.video_length_sec) {
        const double length = *end - (std::isfinite(video_start) ? video_start : 0.0);
        if (length > 0.0) facts.video_length_sec = length;
      }
    }
  }
  // The older tag is already the clockwise turn.
  if (matrix) {
    facts.rotation = folded(-std::round(*matrix));
  } else if (tag) {
    facts.rotation = folded(*tag);
  }
  return facts;
}

// Reads frames of the capture it holds and turns them; everything else passes through.
class UprightCapture final : public cv::VideoCapture {
 public:
  UprightCapture(std::unique_ptr<cv::VideoCapture> inner, double rotation, Turn turn)
      : inner_(std::move(inner)), rotation_(rotation), turn_(turn) {}

  bool isOpened() const override { return inner_->isOpened(); }
  void release() override { inner_->release(); }
  bool grab() override { return inner_->grab(); }
  bool retrieve(cv::OutputArray image, int flag = 0) override {
    if (!inner_->retrieve(decoded_, flag)) return fail(image);
    return turned(image);
  }
  bool read(cv::OutputArray image) override {
    if (!inner_->read(decoded_)) return fail(image);
    return turned(image);
  }
  bool set(int property, double value) override { return inner_->set(property, value); }
  double get(int property) const override {
    const bool quarter = turn_ == Turn::clockwise || turn_ == Turn::counterclockwise;
    if (quarter && property == cv::CAP_PROP_FRAME_WIDTH) return inner_->get(cv::CAP_PROP_FRAME_HEIGHT);
    if (quarter && property == cv::CAP_PROP_FRAME_HEIGHT) return inner_->get(cv::CAP_PROP_FRAME_WIDTH);
    return inner_->get(property);
  }

 private:
  static bool fail(cv::OutputArray image) {
    image.release();
    return false;
  }

  // Into the caller's buffer, which keeps its memory when it has the turned size already.
  bool turned(cv::OutputArray image) {
    if (decoded_.empty()) return fail(image);
    switch (turn_) {
      case Turn::clockwise:
        cv::rotate(decoded_, image, cv::ROTATE_90_CLOCKWISE);
        break;
      case Turn::half:
        cv::rotate(decoded_, image, cv::ROTATE_180);
        break;
      case Turn::counterclockwise:
        cv::rotate(decoded_, image, cv::ROTATE_90_COUNTERCLOCKWISE);
        break;
      default: {
        // OpenCV's angles run counterclockwise; the corners that leave the frame are black.
        const cv::Point2f centre(static_cast<float>(decoded_.cols) / 2.0f, static_cast<float>(decoded_.rows) / 2.0f);
        cv::warpAffine(decoded_, image, cv::getRotationMatrix2D(centre, -rotation_, 1.0), decoded_.size(),
                       cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
        break;
      }
    }
    return true;
  }

  std::unique_ptr<cv::VideoCapture> inner_;
  double rotation_;
  Turn turn_;
  cv::Mat decoded_;  // as stored, reused from frame to frame
};

std::unique_ptr<cv::VideoCapture> ffmpeg_capture(const std::string& path) {
  return std::make_unique<cv::VideoCapture>(path, cv::CAP_FFMPEG);
}

std::mutex opener_lock;
VideoCaptureOpener& current_opener() {
  static VideoCaptureOpener opener = ffmpeg_capture;
  return opener;
}

}  // namespace

std::optional<VideoSourceFacts> probe_video_source(const fs::path& ffprobe, const fs::path& input) {
  vsys::RunResult probe;
  try {
    probe = vsys::run_capture({ffprobe.string(), "-v", "error", "-select_streams", "v:0", "-show_entries",
                               "format=format_name,start_time:stream=start_time,duration:stream_tags=rotate,duration:"
                               "stream_side_data=rotation",
                               "-of", "json", ffmpeg_file_argument(input)},
                              kProbeTimeout);
  } catch (const std::exception& error) {
    logger().warning("Probe of %s failed: %s", input.c_str(), error.what());
    return std::nullopt;
  }
  const Json parsed = Json::parse(probe.out, nullptr, false);
  if (probe.exit_code != 0 || probe.timed_out || !parsed.is_object()) {
    logger().warning("Probe of %s failed: %s", input.c_str(), probe.err.c_str());
    return std::nullopt;
  }
  return facts_in(parsed);
}

std::optional<VideoSourceFacts> probe_video_source(const fs::path& input) {
  std::optional<fs::path> ffprobe;
  try {
    ffprobe = find_ffprobe_executable(find_ffmpeg_executable());
  } catch (const vsys::Error& error) {
    logger().warning("ffmpeg was not found, so %s is read as stored: %s", input.c_str(), error.what());
    return std::nullopt;
  }
  if (!ffprobe) {
    logger().warning("ffprobe was not found, so %s is read as stored.", input.c_str());
    return std::nullopt;
  }
  return probe_video_source(*ffprobe, input);
}

std::unique_ptr<cv::VideoCapture> upright_capture(std::unique_ptr<cv::VideoCapture> capture, double rotation) {
  capture->set(cv::CAP_PROP_ORIENTATION_AUTO, 0.0);
  const Turn turn = turn_of(rotation);
  if (turn == Turn::none) return capture;
  return std::make_unique<UprightCapture>(std::move(capture), rotation, turn);
}

std::int64_t reported_frame_count(const cv::VideoCapture& capture) {
  const double count = capture.get(cv::CAP_PROP_FRAME_COUNT);
  if (!std::isfinite(count) || count < 1.0 || count > kMostFrames) return 0;
  return static_cast<std::int64_t>(count);
}

ReviewCapture::ReviewCapture(const std::string& path) {
  VideoCaptureOpener opener;
  {
    std::lock_guard lock(opener_lock);
    opener = current_opener();
  }
  capture_ = opener(path);
  if (!capture_) capture_ = std::make_unique<cv::VideoCapture>();
  if (capture_->isOpened()) {
    const auto facts = probe_video_source(path);
    capture_ = upright_capture(std::move(capture_), facts ? facts->rotation : 0.0);
  }
}

ReviewCapture::~ReviewCapture() { release(); }

bool ReviewCapture::is_opened() const { return capture_->isOpened(); }

void ReviewCapture::release() noexcept {
  if (released_) return;
  released_ = true;
  try {
    capture_->release();
  } catch (...) {
    // The frames needed were read; a capture that fails to close loses nothing.
    vsys::get_logger("process_media").warning("Releasing a video capture failed: %s",
                                              vsys::describe(std::current_exception()).c_str());
  }
}

VideoCaptureOpener set_video_capture_opener(VideoCaptureOpener opener) {
  std::lock_guard lock(opener_lock);
  VideoCaptureOpener previous = std::move(current_opener());
  current_opener() = opener ? std::move(opener) : VideoCaptureOpener(ffmpeg_capture);
  return previous;
}

}  // namespace veilcore
