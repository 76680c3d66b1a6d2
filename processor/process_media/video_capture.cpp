#include "process_media/video_capture.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <numeric>
#include <sstream>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "ffmpeg_locator.h"
#include "process_media/encoder.h"
#include "system/errors.h"
#include "system/logging.h"
#include "system/process.h"
#include "veilcore/app/core/shared_types.h"
#include "veilcore/app/utils/utf8.h"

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

// A quarter turn either way swaps a frame's width and height, and a pixel's.
bool quarter(Turn turn) { return turn == Turn::clockwise || turn == Turn::counterclockwise; }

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

// A text member; empty when absent or not text, and for ffprobe's "unknown" and "N/A".
std::string text_in(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  std::string text = it->get<std::string>();
  if (text == "unknown" || text == "N/A" || text == "unspecified" || text == "reserved") return {};
  return text;
}

// num:den in lowest terms, for a shape no real picture is beyond (1:100 to 100:1); none else.
std::optional<std::pair<int, int>> reduced(long long num, long long den) {
  if (num <= 0 || den <= 0) return std::nullopt;
  const long long divisor = std::gcd(num, den);
  num /= divisor;
  den /= divisor;
  if (num > 100 * den || den > 100 * num || num > 1000000 || den > 1000000) return std::nullopt;
  return std::pair<int, int>(static_cast<int>(num), static_cast<int>(den));
}

// An aspect ratio "num:den" as ffprobe writes it; none for 0:1, N/A and anything unreadable.
std::optional<std::pair<int, int>> ratio_in(const Json& object, const char* key) {
  const std::string text = text_in(object, key);
  long long num = 0, den = 0;
  int used = 0;
  if (std::sscanf(text.c_str(), "%lld:%lld%n", &num, &den, &used) != 2 || used != static_cast<int>(text.size())) {
    return std::nullopt;
  }
  return reduced(num, den);
}

// A rate "num/den" as ffprobe writes it; none for 0/0 and anything unreadable.
std::optional<double> rate_in(const Json& object, const char* key) {
  const std::string text = text_in(object, key);
  long long num = 0, den = 0;
  int used = 0;
  if (std::sscanf(text.c_str(), "%lld/%lld%n", &num, &den, &used) != 2 || used != static_cast<int>(text.size()) ||
      num <= 0 || den <= 0) {
    return std::nullopt;
  }
  return static_cast<double>(num) / static_cast<double>(den);
}

bool attached_picture(const Json& stream) {
  const auto disposition = stream.find("disposition");
  return disposition != stream.end() && disposition->is_object() &&
         number_in(disposition->value("attached_pic", Json())).value_or(0.0) == 1.0;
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
  // The video players show is the first stream that is no attached picture.
  const Json* shown = nullptr;
  for (const Json& candidate : streams) {
    if (candidate.is_object() && !attached_picture(candidate)) {
      shown = &candidate;
      break;
    }
  }
  const Json& stream = shown ? *shown : empty;

  if (const auto names = format.find("format_name"); names != format.end() && names->is_string()) {
    facts.picture = picture_format(names->get<std::string>());
  }
  if (!shown && !streams.empty()) facts.picture = true;
  facts.cover_first = shown && shown != &streams[0];
  const double file_start = number_in(format.value("start_time", Json())).value_or(NAN);
  const double video_start = number_in(stream.value("start_time", Json())).value_or(NAN);
  if (video_start > file_start) facts.video_delay_sec = video_start - file_start;  // false for an unknown one
  facts.video_start_known = std::isfinite(video_start);
  if (facts.video_start_known) facts.video_start_sec = video_start;
  if (const auto length = number_in(stream.value("duration", Json())); length && *length > 0.0) {
    facts.video_length_sec = length;
  }
  if (const auto frames = number_in(stream.value("nb_frames", Json())); frames && *frames >= 1.0 && *frames <= kMostFrames) {
    facts.declared_frames = static_cast<std::int64_t>(*frames);
  }
  facts.width = static_cast<int>(std::clamp(number_in(stream.value("width", Json())).value_or(0.0), 0.0, 1e6));
  facts.height = static_cast<int>(std::clamp(number_in(stream.value("height", Json())).value_or(0.0), 0.0, 1e6));
  facts.pixel_format = text_in(stream, "pix_fmt");
  const std::string field_order = text_in(stream, "field_order");
  facts.interlaced = field_order == "tt" || field_order == "tb" || field_order == "bb" || field_order == "bt";
  facts.capture_fps = rate_in(stream, "avg_frame_rate").value_or(rate_in(stream, "r_frame_rate").value_or(0.0));
  facts.colour = {text_in(stream, "color_space"), text_in(stream, "color_range"), text_in(stream, "color_primaries"),
                  text_in(stream, "color_transfer")};
  const auto sar = ratio_in(stream, "sample_aspect_ratio");
  const auto dar = ratio_in(stream, "display_aspect_ratio");
  if (sar) {
    std::tie(facts.sample_aspect_num, facts.sample_aspect_den) = *sar;
  } else if (dar && facts.width > 0 && facts.height > 0) {
    // Only the display's shape is declared: the pixels take the rest.
    const auto shape = reduced(static_cast<long long>(dar->first) * facts.height,
                               static_cast<long long>(dar->second) * facts.width);
    if (shape) std::tie(facts.sample_aspect_num, facts.sample_aspect_den) = *shape;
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
  if (facts.declared_frames) {
    facts.capture_frame_count = static_cast<double>(*facts.declared_frames);
  } else {
    const double length = number_in(format.value("duration", Json())).value_or(facts.video_length_sec.value_or(0.0));
    facts.capture_frame_count = std::floor(std::clamp(length * facts.capture_fps, 0.0, kMostFrames) + 0.5);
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
    const bool quarter_turn = quarter(turn_);
    if (quarter_turn && property == cv::CAP_PROP_FRAME_WIDTH) return inner_->get(cv::CAP_PROP_FRAME_HEIGHT);
    if (quarter_turn && property == cv::CAP_PROP_FRAME_HEIGHT) return inner_->get(cv::CAP_PROP_FRAME_WIDTH);
    if (quarter_turn && property == cv::CAP_PROP_SAR_NUM) return inner_->get(cv::CAP_PROP_SAR_DEN);
    if (quarter_turn && property == cv::CAP_PROP_SAR_DEN) return inner_->get(cv::CAP_PROP_SAR_NUM);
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

// Pixel formats that hold RGB or grey rather than a luma and chroma: no matrix applies.
bool rgb_format(const std::string& format) {
  return format.empty() || format.starts_with("gbr") || format.starts_with("rgb") || format.starts_with("bgr") ||
         format.starts_with("argb") || format.starts_with("abgr") || format.starts_with("0rgb") ||
         format.starts_with("0bgr") || format.starts_with("gray") || format.starts_with("ya") || format == "pal8" ||
         format == "monob" || format == "monow" || format.starts_with("x2rgb") || format.starts_with("x2bgr");
}

// What players assume of an untagged picture: BT.709 from HD sizes up, else BT.601.
bool high_definition(const VideoSourceFacts& facts) { return facts.width >= 1280 || facts.height > 576; }

// The matrix the source is decoded with, by the scale filter's names.
std::string decoding_matrix(const VideoSourceFacts& facts) {
  const std::string& matrix = facts.colour.matrix;
  if (matrix == "bt709") return "bt709";
  if (matrix == "smpte170m") return "smpte170m";
  if (matrix == "bt470bg") return "bt470";
  if (matrix == "fcc") return "fcc";
  if (matrix == "smpte240m") return "smpte240m";
  if (matrix == "bt2020nc" || matrix == "bt2020c") return "bt2020";
  return high_definition(facts) ? "bt709" : "bt601";
}

// Full range where the file says so, or where its pixel format is a full-range one ("yuvj…").
bool full_range(const VideoSourceFacts& facts) {
  if (facts.colour.range == "pc") return true;
  if (facts.colour.range == "tv") return false;
  return facts.pixel_format.starts_with("yuvj");
}

// The zscale names of the source's own coding, for the tone map's input.
std::string zscale_matrix(const std::string& matrix) {
  if (matrix == "bt2020c") return "2020_cl";
  if (matrix == "bt709") return "709";
  if (matrix == "smpte170m" || matrix == "bt470bg") return "170m";
  return "2020_ncl";
}
std::string zscale_primaries(const std::string& primaries) {
  if (primaries == "bt709") return "709";
  if (primaries == "smpte170m") return "170m";
  if (primaries == "bt470bg") return "bt470bg";
  if (primaries == "smpte432") return "smpte432";
  return "2020";
}

Turn display_turn(const VideoSourceFacts& facts) { return turn_of(facts.rotation); }

std::string number_text(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", value);
  return text;
}

// ---------------------------------------------------------------------------------------------
// The decoder child of a display capture.

constexpr std::size_t kDecoderLogLines = 20;
// How many frames ahead of a frame asked for a seek first aims.
constexpr std::int64_t kSeekLeadFrames = 16;

// One frame as the decoder's "showinfo" line tells it, before it is turned.
struct DecodedFrameInfo {
  std::int64_t index = 0;
  std::optional<double> pts_sec;
  int width = 0;
  int height = 0;
};

// "n: 12 pts: 512 pts_time:0.0333 … s:640x360 …" of the showinfo filter's lines; other lines, and a
// line that is not the next frame's, tell nothing. Text the source carries (its metadata, side
// data) never starts with the filter's own prefix.
std::optional<DecodedFrameInfo> frame_info_in(std::string_view line, std::int64_t expected) {
  constexpr std::string_view kPrefix = "[Parsed_showinfo_";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  std::size_t digits = kPrefix.size();
  while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
  if (digits == kPrefix.size() || line.substr(digits, 3) != " @ ") return std::nullopt;
  const auto at = line.find("] [info] n:", digits);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string rest(line.substr(at + 11));
  DecodedFrameInfo info;
  long long index = -1;
  if (std::sscanf(rest.c_str(), "%lld", &index) != 1 || index != expected) return std::nullopt;
  info.index = index;
  if (const auto time = rest.find("pts_time:"); time != std::string::npos) {
    char* end = nullptr;
    const double seconds = std::strtod(rest.c_str() + time + 9, &end);
    if (end != rest.c_str() + time + 9 && std::isfinite(seconds)) info.pts_sec = seconds;
  }
  if (const auto size = rest.find(" s:"); size != std::string::npos) {
    int w = 0, h = 0;
    if (std::sscanf(rest.c_str() + size + 3, "%dx%d", &w, &h) == 2 && w > 0 && h > 0) {
      info.width = w;
      info.height = h;
    }
  }
  return info;
}

// The decoder's two output pipes, read from one thread: its frames' bytes on standard output,
// and on its error stream the line that announces each frame (written before the frame's
// bytes) among its warnings and errors. The error stream is read whenever it has something,
// also while bytes are awaited, so a decoder that says much never waits on a full pipe.
class DecoderPipes {
 public:
  DecoderPipes(int out, int err) : out_(out), err_(err) {}
  ~DecoderPipes() {
    ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  DecoderPipes(const DecoderPipes&) = delete;
  DecoderPipes& operator=(const DecoderPipes&) = delete;

  // The next frame's line; none when the decoder wrote the frame's bytes (or ended) without it.
  std::optional<DecodedFrameInfo> next_info() {
    for (;;) {
      if (!frames_.empty()) {
        DecodedFrameInfo info = frames_.front();
        frames_.pop_front();
        return info;
      }
      if (err_ < 0) return std::nullopt;
      const short ready = wait_for(-1);
      if (ready & kErrReady) {
        read_err();
      } else if (ready & kOutReady) {
        return std::nullopt;  // the bytes came first: the line is not coming
      }
    }
  }

  // Exactly `size` bytes of the frames; false at the end before them.
  bool read(unsigned char* data, std::size_t size) {
    while (size > 0) {
      const short ready = wait_for(-1);
      if (ready & kErrReady) read_err();
      if (!(ready & kOutReady)) continue;
      const ssize_t got = ::read(out_, data, size);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      data += got;
      size -= static_cast<std::size_t>(got);
    }
    return true;
  }

  // The decoder's last warnings and errors, each on a line of its own.
  std::string problem_lines() {
    while (err_ >= 0 && (wait_for(0) & kErrReady)) read_err();
    std::string lines;
    for (const auto& line : problems_) lines += "\n" + line;
    return lines;
  }

 private:
  static constexpr short kOutReady = 1;
  static constexpr short kErrReady = 2;

  short wait_for(int timeout_ms) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    for (;;) {
      const int n = ::poll(fds, err_ >= 0 ? 2 : 1, timeout_ms);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 0;
      short ready = 0;
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) ready |= kOutReady;
      if (err_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) ready |= kErrReady;
      return ready;
    }
  }

  void read_err() {
    char buffer[8192];
    const ssize_t got = ::read(err_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) return;
    if (got <= 0) {
      if (!pending_.empty()) line(pending_);
      pending_.clear();
      ::close(err_);
      err_ = -1;
      return;
    }
    pending_.append(buffer, static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t newline; (newline = pending_.find('\n', start)) != std::string::npos; start = newline + 1) {
      line(std::string_view(pending_).substr(start, newline - start));
    }
    pending_.erase(0, start);
    // A line with no end in sight is no frame's line; it is not kept without bound.
    if (pending_.size() > 65536) pending_.clear();
  }

  void line(std::string_view raw) {
    const std::string text = utf8_sanitized(raw);
    if (auto info = frame_info_in(text, announced_)) {
      ++announced_;
      frames_.push_back(*info);
      return;
    }
    if (text.find("[warning]") != std::string::npos || text.find("[error]") != std::string::npos ||
        text.find("[fatal]") != std::string::npos) {
      problems_.push_back(text);
      if (problems_.size() > kDecoderLogLines) problems_.pop_front();
    }
  }

  int out_;
  int err_;
  std::string pending_;
  std::deque<DecodedFrameInfo> frames_;
  std::deque<std::string> problems_;
  std::int64_t announced_ = 0;
};

// Frames decoded by an ffmpeg child through display_filter; the properties OpenCV read.
class DisplayCapture final : public cv::VideoCapture {
 public:
  struct Properties {
    double fps = 0.0;
    double frame_count = 0.0;
    int width = 0;  // turned
    int height = 0;
  };

  DisplayCapture(fs::path ffmpeg, fs::path input, VideoSourceFacts facts, Properties properties)
      : ffmpeg_(std::move(ffmpeg)), input_(std::move(input)), facts_(std::move(facts)), properties_(properties) {
    std::tie(sar_num_, sar_den_) = display_sample_aspect(facts_);
  }
  ~DisplayCapture() override { stop(); }

  bool isOpened() const override { return opened_; }
  void release() override {
    stop();
    opened_ = false;
  }
  bool grab() override {
    grabbed_ = next(pending_);
    return grabbed_;
  }
  bool retrieve(cv::OutputArray image, int = 0) override {
    if (!grabbed_) {
      image.release();
      return false;
    }
    grabbed_ = false;
    pending_.copyTo(image);
    return true;
  }
  bool read(cv::OutputArray image) override {
    grabbed_ = false;
    if (next(image)) return true;
    image.release();
    return false;
  }
  double get(int property) const override {
    switch (property) {
      case cv::CAP_PROP_FPS: return properties_.fps;
      case cv::CAP_PROP_FRAME_COUNT: return properties_.frame_count;
      case cv::CAP_PROP_FRAME_WIDTH: return properties_.width;
      case cv::CAP_PROP_FRAME_HEIGHT: return properties_.height;
      case cv::CAP_PROP_POS_FRAMES: return static_cast<double>(position_);
      case cv::CAP_PROP_POS_MSEC: return time_ms_.value_or(-1.0);
      case cv::CAP_PROP_SAR_NUM: return sar_num_;
      case cv::CAP_PROP_SAR_DEN: return sar_den_;
      default: return 0.0;
    }
  }
  bool set(int property, double value) override {
    if (property == cv::CAP_PROP_ORIENTATION_AUTO) return true;
    if (property != cv::CAP_PROP_POS_FRAMES || !opened_ || !std::isfinite(value)) return false;
    const auto index = static_cast<std::int64_t>(std::clamp(std::round(value), 0.0, 1e12));
    // Already there: the next frame is read on.
    if (child_ && !ended_ && index == position_) return true;
    stop();
    position_ = index;
    start_at_ = index;
    return true;
  }

 private:
  // Starts the decoder at the start, or from the key frame at or before `from_sec` (seconds
  // after the file's start, as ffmpeg seeks).
  void launch(std::optional<double> from_sec) {
    std::vector<std::string> argv = {ffmpeg_.string(), "-hide_banner", "-nostats", "-nostdin", "-loglevel",
                                     "level+info", "-copyts"};
    if (from_sec) argv.insert(argv.end(), {"-ss", number_text(*from_sec), "-noaccurate_seek"});
    argv.insert(argv.end(), {"-noautorotate", "-i", ffmpeg_file_argument(input_), "-map", "0:V:0", "-an", "-sn",
                             "-dn", "-vf", display_filter(facts_), "-fps_mode", "passthrough", "-f", "rawvideo",
                             "-pix_fmt", "bgr24", "pipe:1"});
    vsys::ProcessOptions options;
    options.argv = std::move(argv);
    options.pipe_stdout = true;
    options.pipe_stderr = true;
    options.parent_death_signal = SIGKILL;
    child_ = std::make_unique<vsys::ChildProcess>(options);
    const int out = child_->release_stdout();
    pipes_ = std::make_unique<DecoderPipes>(out, child_->release_stderr());
  }

  void stop() noexcept {
    if (child_) {
      try {
        if (child_->running()) child_->kill_and_wait();
      } catch (...) {
      }
      child_.reset();
    }
    pipes_.reset();
    ended_ = false;
  }

  // The size a decoded picture has once it is turned.
  cv::Size turned(int width, int height) const {
    if (quarter(display_turn(facts_))) return {height, width};
    return {width, height};
  }

  bool next(cv::OutputArray image) {
    if (!opened_ || ended_) return false;
    try {
      if (!child_) {
        if (start_at_ > 0 && properties_.fps > 0.0 && facts_.video_start_known) {
          if (!seek_to(start_at_, image)) return false;
          ++position_;
          return true;
        }
        launch(std::nullopt);
        skip_ = start_at_;  // untimed: frames are counted from the start
      }
      for (; skip_ > 0; --skip_) {
        if (!decode_into(image)) return false;
      }
      if (!decode_into(image)) return false;
    } catch (const std::exception& error) {
      logger().warning("The video decoder of %s could not start: %s", input_.c_str(), error.what());
      ended_ = true;
      return false;
    }
    ++position_;
    return true;
  }

  // Frame `index` as a sequential read counts it: the decoder starts at the key frame before it,
  // the frame it lands on is placed by its time (frame 0 being the first that decodes), and the
  // frames from there are counted. A landing past the frame starts further ahead, at last from
  // the start (MPEG-TS seeks by bytes).
  bool seek_to(std::int64_t index, cv::OutputArray image) {
    if (!first_ms_) {
      launch(std::nullopt);
      if (!decode_into(image)) return false;
      first_ms_ = time_ms_.value_or(0.0);
      stop();
    }
    for (std::int64_t lead = kSeekLeadFrames;; lead *= 2) {
      const std::int64_t from = std::max<std::int64_t>(0, index - lead);
      if (from == 0) {
        launch(std::nullopt);
      } else {
        launch(facts_.video_delay_sec + *first_ms_ / 1000.0 + static_cast<double>(from) / properties_.fps);
      }
      if (!decode_into(image)) return false;
      std::int64_t landed = 0;
      if (from > 0 && time_ms_) landed = std::llround((*time_ms_ - *first_ms_) / 1000.0 * properties_.fps);
      if (landed > index || landed < 0) {
        stop();
        continue;
      }
      for (; landed < index; ++landed) {
        if (!decode_into(image)) return false;
      }
      return true;
    }
  }

  // The decoder announces each frame before it writes it; a decoder whose pixels come without
  // its lines is read on, frame by frame at the reported size, untimed.
  bool decode_into(cv::OutputArray image) {
    const auto info = announcing_ ? pipes_->next_info() : std::nullopt;
    const cv::Size size =
        info && info->width > 0 ? turned(info->width, info->height) : cv::Size(properties_.width, properties_.height);
    if (size.width <= 0 || size.height <= 0) return finish();
    // Into the caller's buffer, which keeps its memory when it has the frame's size already.
    image.create(size, CV_8UC3);
    cv::Mat frame = image.getMat();
    cv::Mat whole = frame.isContinuous() ? frame : cv::Mat(size, CV_8UC3);
    if (!pipes_->read(whole.data, whole.total() * whole.elemSize())) return finish();
    if (whole.data != frame.data) whole.copyTo(frame);
    if (announcing_ && !info) {
      logger().warning("The video decoder of %s does not tell its frames' times; they are counted instead.",
                       input_.c_str());
      announcing_ = false;
    }
    if (info && info->pts_sec) {
      time_ms_ = (*info->pts_sec - facts_.video_start_sec.value_or(0.0)) * 1000.0;
    } else {
      time_ms_.reset();
    }
    return true;
  }

  // The end of the decoder's frames: a failure it reported is logged.
  bool finish() {
    ended_ = true;
    const std::string problems = pipes_->problem_lines();
    std::optional<int> status;
    try {
      status = child_->wait_for(std::chrono::seconds(5));
      if (!status) status = child_->kill_and_wait();
    } catch (...) {
    }
    if (status != 0) {
      logger().warning("The video decoder of %s ended with status %d:%s", input_.c_str(), status.value_or(-1),
                       problems.c_str());
    }
    return false;
  }

  fs::path ffmpeg_;
  fs::path input_;
  VideoSourceFacts facts_;
  Properties properties_;
  int sar_num_ = 1;
  int sar_den_ = 1;
  bool opened_ = true;
  bool ended_ = false;
  bool grabbed_ = false;
  std::int64_t start_at_ = 0;   // the frame the decoder starts at
  std::int64_t position_ = 0;   // the index of the next frame
  bool announcing_ = true;  // the decoder's lines tell each frame
  std::int64_t skip_ = 0;   // frames to pass over before the one asked for
  std::optional<double> first_ms_;  // the time of the first frame that decodes
  std::optional<double> time_ms_;
  cv::Mat pending_;  // the grabbed frame
  std::unique_ptr<vsys::ChildProcess> child_;
  std::unique_ptr<DecoderPipes> pipes_;
};

std::unique_ptr<cv::VideoCapture> ffmpeg_capture(const std::string& path) {
  return std::make_unique<cv::VideoCapture>(path, cv::CAP_FFMPEG);
}

std::mutex opener_lock;
VideoCaptureOpener& current_opener() {
  static VideoCaptureOpener opener = ffmpeg_capture;
  return opener;
}
bool test_opener = false;  // guarded by opener_lock

}  // namespace

std::optional<VideoSourceFacts> probe_video_source(const fs::path& ffprobe, const fs::path& input) {
  vsys::RunResult probe;
  try {
    // Every video stream, as attached pictures are told apart by their disposition.
    probe = vsys::run_capture({ffprobe.string(), "-v", "error", "-select_streams", "v", "-show_entries",
                               "format=format_name,start_time,duration:stream=start_time,duration,nb_frames,width,height,"
                               "pix_fmt,sample_aspect_ratio,display_aspect_ratio,color_range,color_space,color_primaries,"
                               "color_transfer,field_order,avg_frame_rate,r_frame_rate:stream_disposition=attached_pic:"
                               "stream_tags=rotate,duration:stream_side_data=rotation",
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

bool is_hdr(const VideoSourceFacts& facts) {
  return facts.colour.transfer == "smpte2084" || facts.colour.transfer == "arib-std-b67";
}

std::string display_filter(const VideoSourceFacts& facts) {
  std::string chain = "showinfo=checksum=0";
  // Fields become frames before anything moves rows; one frame out per frame in, at its time.
  if (facts.interlaced) chain += ",bwdif=mode=send_frame:deint=interlaced";
  switch (display_turn(facts)) {
    case Turn::clockwise: chain += ",transpose=clock"; break;
    case Turn::counterclockwise: chain += ",transpose=cclock"; break;
    case Turn::half: chain += ",hflip,vflip"; break;
    // As ffmpeg turns it for display: about the centre, within the same size, black corners.
    case Turn::other: chain += ",rotate=" + number_text(facts.rotation) + "*PI/180"; break;
    case Turn::none: break;
  }
  if (is_hdr(facts)) {
    // Linear light with SDR white at 1, BT.709 primaries, then highlights rolled off towards the
    // signal's peak while the tones below stay as they are, and BT.709's curve again.
    const VideoColour& c = facts.colour;
    chain += ",zscale=tin=" + std::string(c.transfer == "smpte2084" ? "smpte2084" : "arib-std-b67") +
             ":min=" + zscale_matrix(c.matrix) + ":pin=" + zscale_primaries(c.primaries) +
             ":rin=" + (full_range(facts) ? "full" : "limited") +
             ":t=linear:npl=100,format=gbrpf32le,zscale=p=709,tonemap=tonemap=mobius:desat=0,zscale=t=709,format=gbrp";
  } else if (!rgb_format(facts.pixel_format)) {
    chain += ",scale=in_color_matrix=" + decoding_matrix(facts) + ":in_range=" + (full_range(facts) ? "pc" : "tv");
  }
  return chain + ",format=bgr24";
}

VideoOutputColour output_colour(const VideoSourceFacts& facts) {
  if (is_hdr(facts)) return {"bt709", "bt709", "bt709", "bt709"};
  std::string matrix = rgb_format(facts.pixel_format) ? (high_definition(facts) ? "bt709" : "bt601")
                                                       : decoding_matrix(facts);
  static const std::map<std::string, std::pair<std::string, std::string>> kTagged = {
      // scale filter name -> (ffmpeg's -colorspace name, the primaries that go with it)
      {"bt709", {"bt709", "bt709"}},         {"bt601", {"smpte170m", "smpte170m"}},
      {"smpte170m", {"smpte170m", "smpte170m"}}, {"bt470", {"bt470bg", "bt470bg"}},
      {"fcc", {"fcc", "bt470m"}},           {"smpte240m", {"smpte240m", "smpte240m"}},
      {"bt2020", {"bt2020nc", "bt2020"}},
  };
  const auto& [colorspace, primaries] = kTagged.at(matrix);
  VideoOutputColour colour{colorspace, primaries, colorspace == "bt709" ? "bt709" : "smpte170m", matrix};
  if (colorspace == "bt2020nc") colour.transfer = "bt2020-10";
  if (colorspace == "smpte240m") colour.transfer = "smpte240m";
  // A PAL picture without a tag of its own is what PAL players take it for.
  if (matrix == "bt601" && facts.height == 576) colour.primaries = "bt470bg";
  if (!facts.colour.primaries.empty()) colour.primaries = facts.colour.primaries;
  if (!facts.colour.transfer.empty()) colour.transfer = facts.colour.transfer;
  return colour;
}

std::pair<int, int> display_sample_aspect(const VideoSourceFacts& facts) {
  if (quarter(display_turn(facts))) return {facts.sample_aspect_den, facts.sample_aspect_num};
  return {facts.sample_aspect_num, facts.sample_aspect_den};
}

std::unique_ptr<cv::VideoCapture> display_capture(std::unique_ptr<cv::VideoCapture> opened, const fs::path& input,
                                                  const VideoSourceFacts& facts, const fs::path& ffmpeg) {
  if (!opened || !opened->isOpened()) return opened;
  // OpenCV's own turning would swap the size it reports.
  opened->set(cv::CAP_PROP_ORIENTATION_AUTO, 0.0);
  DisplayCapture::Properties properties{opened->get(cv::CAP_PROP_FPS), opened->get(cv::CAP_PROP_FRAME_COUNT),
                                        static_cast<int>(opened->get(cv::CAP_PROP_FRAME_WIDTH)),
                                        static_cast<int>(opened->get(cv::CAP_PROP_FRAME_HEIGHT))};
  if (facts.cover_first) properties = {facts.capture_fps, facts.capture_frame_count, facts.width, facts.height};
  if (quarter(display_turn(facts))) std::swap(properties.width, properties.height);
  try {
    opened->release();
  } catch (...) {
    // Its properties are read; the decoder child reads the frames.
  }
  return std::make_unique<DisplayCapture>(ffmpeg, input, facts, properties);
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
  bool decode_for_display = false;
  {
    std::lock_guard lock(opener_lock);
    opener = current_opener();
    decode_for_display = !test_opener;
  }
  capture_ = opener(path);
  if (!capture_) capture_ = std::make_unique<cv::VideoCapture>();
  if (!capture_->isOpened()) return;
  const auto facts = probe_video_source(path);
  if (decode_for_display && facts && !facts->picture) {
    std::optional<fs::path> ffmpeg;
    try {
      ffmpeg = find_ffmpeg_executable();
    } catch (const vsys::Error& error) {
      // probe_video_source found ffmpeg a moment ago; without it OpenCV's frames serve.
      logger().warning("The frames of %s are read as stored: %s", path.c_str(), error.what());
    }
    if (ffmpeg) {
      capture_ = display_capture(std::move(capture_), path, *facts, *ffmpeg);
      return;
    }
  }
  capture_ = upright_capture(std::move(capture_), facts ? facts->rotation : 0.0);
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
  // A test's opener hands back one it replaced: only the default decodes for display.
  using Function = std::unique_ptr<cv::VideoCapture> (*)(const std::string&);
  const Function* function = opener ? opener.target<Function>() : nullptr;
  test_opener = opener && !(function && *function == &ffmpeg_capture);
  current_opener() = opener ? std::move(opener) : VideoCaptureOpener(ffmpeg_capture);
  return previous;
}

}  // namespace veilcore
