#include "process_media/video_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "ffmpeg_locator.h"
#include "process_media/encoder.h"
#include "process_media/events.h"
#include "system/errors.h"
#include "system/logging.h"
#include "system/process.h"
#include "veilcore/app/core/shared_types.h"
#include "veilcore/app/utils/utf8.h"
#include "video_pipeline.h"

namespace veilcore {

namespace fs = std::filesystem;

namespace {

const vsys::Logger& logger() { return vsys::get_logger("process_media"); }

constexpr auto kProbeTimeout = std::chrono::seconds(30);
// The first packets whose times tell the rate a video's frames come at.
constexpr int kRatePackets = 48;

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

// The two numbers of the whole of `text` written "num<separator>den"; none for anything else.
std::optional<std::pair<long long, long long>> whole_fraction(const std::string& text, char separator) {
  const std::string format = std::string("%lld") + separator + "%lld%n";
  long long num = 0, den = 0;
  int used = 0;
  if (std::sscanf(text.c_str(), format.c_str(), &num, &den, &used) != 2 || used != static_cast<int>(text.size())) {
    return std::nullopt;
  }
  return std::pair(num, den);
}

// An aspect ratio "num:den" as ffprobe writes it; none for 0:1, N/A and anything unreadable.
std::optional<std::pair<int, int>> ratio_in(const Json& object, const char* key) {
  const auto fraction = whole_fraction(text_in(object, key), ':');
  if (!fraction) return std::nullopt;
  return reduced(fraction->first, fraction->second);
}

// A rate "num/den" as ffprobe writes it; none for 0/0 and anything unreadable.
std::optional<double> rate_in(const Json& object, const char* key) {
  const auto fraction = whole_fraction(text_in(object, key), '/');
  if (!fraction || fraction->first <= 0 || fraction->second <= 0) return std::nullopt;
  return static_cast<double>(fraction->first) / static_cast<double>(fraction->second);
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
    facts.clock_followed = clock_followed(names->get<std::string>());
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
  facts.base_fps = rate_in(stream, "r_frame_rate").value_or(0.0);
  facts.capture_fps = rate_in(stream, "avg_frame_rate").value_or(facts.base_fps);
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
  // What is left of the file after the video starts, where the stream tells nothing itself.
  if (const auto length = number_in(format.value("duration", Json()));
      length && *length - facts.video_delay_sec > 0.0 && !facts.video_length_sec) {
    facts.video_length_sec = *length - facts.video_delay_sec;
  }
  const Json shown_index = stream.value("index", Json());
  if (const auto packets = probe.find("packets"); packets != probe.end() && packets->is_array()) {
    for (const Json& packet : *packets) {
      if (!packet.is_object() || packet.value("stream_index", Json()) != shown_index) continue;
      // Players take a packet without a pts at its dts (AVI's packed B-frames have none).
      const auto pts = number_in(packet.value("pts_time", Json()));
      const auto dts = number_in(packet.value("dts_time", Json()));
      if (const auto time = pts ? pts : dts) facts.first_frame_times_sec.push_back(*time);
      if (pts && dts) facts.reorder_delay_sec = std::max(facts.reorder_delay_sec, *pts - *dts);
    }
    std::sort(facts.first_frame_times_sec.begin(), facts.first_frame_times_sec.end());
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
// A frame is megabytes: through a pipe of 1 MiB it comes in a few reads instead of one per 64 KiB.
constexpr int kDecoderPipeBytes = 1 << 20;
// How often a wait on the decoder looks at an interrupt and a cancel.
constexpr auto kWaitSlice = std::chrono::milliseconds(100);
constexpr auto kDefaultSilenceLimit = std::chrono::seconds(30);

std::atomic<std::chrono::milliseconds::rep> silence_limit_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultSilenceLimit).count()};

using Clock = std::chrono::steady_clock;

// One frame as the decoder's "showinfo" line tells it, before it is turned.
struct DecodedFrameInfo {
  std::string instance;  // the filter's address; ffmpeg builds its filters anew when a picture's size changes
  std::int64_t index = 0;
  std::optional<std::int64_t> pts;  // in ticks of the filter's time base
  std::optional<double> pts_sec;    // as the line writes it, to six digits
  int width = 0;
  int height = 0;
};

// What follows "] [info] " in a line of a showinfo filter, and the filter's address; none for
// every other line.
std::optional<std::pair<std::string, std::string_view>> showinfo_line(std::string_view line) {
  constexpr std::string_view kPrefix = "[Parsed_showinfo_";
  constexpr std::string_view kInfo = "] [info] ";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  std::size_t digits = kPrefix.size();
  while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
  if (digits == kPrefix.size() || line.substr(digits, 3) != " @ ") return std::nullopt;
  const auto at = line.find(kInfo, digits);
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair(std::string(line.substr(digits + 3, at - digits - 3)), line.substr(at + kInfo.size()));
}

// "[Parsed_showinfo_0 @ 0x55…] [info] n: 12 pts: 512 pts_time:0.0333 … s:640x360 …", a line of
// the showinfo filter that tells a frame; none for every other line.
std::optional<DecodedFrameInfo> frame_info_in(std::string_view line) {
  const auto said = showinfo_line(line);
  if (!said || !said->second.starts_with("n:")) return std::nullopt;
  DecodedFrameInfo info;
  info.instance = said->first;
  const std::string rest(said->second.substr(2));
  long long index = -1;
  if (std::sscanf(rest.c_str(), "%lld", &index) != 1 || index < 0) return std::nullopt;
  info.index = index;
  if (const auto ticks = rest.find(" pts:"); ticks != std::string::npos) {
    long long pts = 0;
    if (std::sscanf(rest.c_str() + ticks + 5, "%lld", &pts) == 1) info.pts = pts;
  }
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

// "[Parsed_showinfo_0 @ 0x55…] [info] config in time_base: 1/15360, frame_rate: 30/1": the
// filter's address and the seconds of one tick of its frames' pts; none for every other line.
std::optional<std::pair<std::string, double>> time_base_in(std::string_view line) {
  const auto said = showinfo_line(line);
  constexpr std::string_view kConfig = "config in time_base: ";
  if (!said || !said->second.starts_with(kConfig)) return std::nullopt;
  long long num = 0, den = 0;
  const std::string rest(said->second.substr(kConfig.size()));
  if (std::sscanf(rest.c_str(), "%lld/%lld", &num, &den) != 2 || num <= 0 || den <= 0) return std::nullopt;
  return std::pair(said->first, static_cast<double>(num) / static_cast<double>(den));
}

// How a decoder's exit reads in a sentence.
std::string exit_text(int status) {
  if (status >= 0) return "exited with status " + std::to_string(status);
  return "was ended by signal " + std::to_string(-status) + " (" + ::strsignal(-status) + ")";
}

// The decoder's two output pipes, read from one thread: its frames' bytes on standard output,
// read without blocking in blocks as large as what is left of the frame, and on its error stream
// the line that announces each frame (written before the frame's bytes) among its warnings and
// errors. The error stream is read whenever it has something, also while bytes are awaited, so a
// decoder that says much never waits on a full pipe. A wait that gets nothing looks at the
// interrupt, the cancel and the decoder's time to deliver every slice.
class DecoderPipes {
 public:
  // Why a wait ended without what it waited for.
  enum class Stop { none, ended, silent, interrupted };

  DecoderPipes(int out, int err, const std::atomic<bool>& interrupted, const vsys::CancelSource* cancel)
      : out_(out), err_(err), interrupted_(interrupted), cancel_(cancel) {
    // Where the system refuses the size (a lower limit) the pipe stays as it is.
    (void)::fcntl(out_, F_SETPIPE_SZ, kDecoderPipeBytes);
    ::fcntl(out_, F_SETFL, ::fcntl(out_, F_GETFL) | O_NONBLOCK);
  }
  ~DecoderPipes() {
    ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  DecoderPipes(const DecoderPipes&) = delete;
  DecoderPipes& operator=(const DecoderPipes&) = delete;

  // The decoder's time to deliver the next frame starts now; whatever it delivers renews it.
  void expect_frame() { heard_ = Clock::now(); }

  // The next frame's line; none with the reason in `stop` (`ended`: the frame's bytes, or the
  // end of them, came without it).
  std::optional<DecodedFrameInfo> next_info(Stop& stop) {
    for (stop = Stop::none;;) {
      if (!frames_.empty()) {
        DecodedFrameInfo info = std::move(frames_.front());
        frames_.pop_front();
        expect_frame();
        return info;
      }
      if (err_ < 0) {
        stop = Stop::ended;
        return std::nullopt;
      }
      const short ready = wait();
      if (ready & kErrReady) {
        read_err();
      } else if (ready & kOutReady) {
        stop = Stop::ended;
        return std::nullopt;
      }
      if (frames_.empty() && (stop = stop_now()) != Stop::none) return std::nullopt;
    }
  }

  // Up to `size` bytes of the frames into `data`, `got` of them before a stop.
  Stop read(unsigned char* data, std::size_t size, std::size_t& got) {
    for (got = 0; got < size;) {
      const ssize_t n = ::read(out_, data + got, size - got);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
        expect_frame();
        continue;
      }
      if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return Stop::ended;
      if (errno == EINTR) continue;
      const short ready = wait();
      if (ready & kErrReady) read_err();
      if (ready & kOutReady) continue;
      if (const Stop stop = stop_now(); stop != Stop::none) return stop;
    }
    return Stop::none;
  }

  // The decoder's last warnings and errors, each on a line of its own.
  std::string problem_lines() {
    while (err_ >= 0 && (poll_ready(0) & kErrReady)) read_err();
    std::string lines;
    for (const auto& line : problems_) lines += "\n" + line;
    return lines;
  }

 private:
  static constexpr short kOutReady = 1;
  static constexpr short kErrReady = 2;

  short wait() { return poll_ready(static_cast<int>(kWaitSlice.count())); }

  short poll_ready(int timeout_ms) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    const int n = ::poll(fds, err_ >= 0 ? 2 : 1, timeout_ms);
    if (n <= 0) return 0;  // an interrupted poll is an empty slice
    short ready = 0;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) ready |= kOutReady;
    if (err_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) ready |= kErrReady;
    return ready;
  }

  Stop stop_now() {
    if (interrupted_.load(std::memory_order_acquire)) return Stop::interrupted;
    const auto now = Clock::now();
    if (cancel_ != nullptr && now >= next_cancel_look_) {
      next_cancel_look_ = now + kWaitSlice;
      if (cancel_->is_set()) throw ProcessingCancelled();
    }
    // The limit is read at every look, so one set while a wait is under way holds for it too.
    return now - heard_ >= decoder_silence_limit() ? Stop::silent : Stop::none;
  }

  void read_err() {
    char buffer[65536];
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

  // A frame's line is the next of its filter's count, or the first of filters ffmpeg built anew,
  // which count from 0 again. Text the source carries (its metadata, side data) cannot name the
  // filter's address, so at most it passes for a new filter's first frame and puts that file's
  // own frames out of step, which fails their read.
  void line(std::string_view raw) {
    const std::string text = utf8_sanitized(raw);
    if (auto info = frame_info_in(text)) {
      if (info->index == 0 || (info->instance == instance_ && info->index == next_index_)) {
        instance_ = info->instance;
        next_index_ = info->index + 1;
        // The line writes the time to six digits, a frame off within hours; the ticks are exact.
        if (info->pts && info->instance == time_base_instance_) {
          info->pts_sec = static_cast<double>(*info->pts) * tick_sec_;
        }
        frames_.push_back(std::move(*info));
      }
      return;
    }
    if (auto time_base = time_base_in(text)) {
      std::tie(time_base_instance_, tick_sec_) = std::move(*time_base);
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
  const std::atomic<bool>& interrupted_;
  const vsys::CancelSource* cancel_;
  Clock::time_point heard_ = Clock::time_point::max();  // none expected yet: never silent
  Clock::time_point next_cancel_look_{};
  std::string pending_;
  std::deque<DecodedFrameInfo> frames_;
  std::deque<std::string> problems_;
  std::string instance_;
  std::int64_t next_index_ = 0;
  std::string time_base_instance_;  // the filter whose time base is known
  double tick_sec_ = 0.0;
};

// Frames decoded by an ffmpeg child through display_filter; the properties OpenCV read, its rate
// as frame_rate_for has it over the whole stream's times.
class DisplayCapture final : public cv::VideoCapture, public InterruptibleCapture, public SlotDecoder {
 public:
  struct Properties : SlotPlan {
    int width = 0;  // turned
    int height = 0;
  };

  DisplayCapture(fs::path ffmpeg, fs::path input, VideoSourceFacts facts, Properties properties,
                 const vsys::CancelSource* cancel, DisplayReads reads)
      : ffmpeg_(std::move(ffmpeg)),
        input_(std::move(input)),
        facts_(std::move(facts)),
        properties_(std::move(properties)),
        cancel_(cancel),
        // display_filter scales every frame to the stream's size where the stream tells it.
        fixed_size_(facts_.width > 0 && facts_.height > 0),
        follower_(properties_.clock_step_sec, properties_.clock_followed) {
    std::tie(sar_num_, sar_den_) = display_sample_aspect(facts_);
    if (reads == DisplayReads::each_slot) {
      slot_reads_.emplace(*this, SlotReads::Options{.grid = properties_.grid,
                                                    .fps = properties_.fps,
                                                    .slots = properties_.slot_count,
                                                    .max_gap_ms = properties_.max_gap_ms,
                                                    .start_sec = facts_.video_start_sec.value_or(0.0),
                                                    .step_sec = properties_.clock_step_sec,
                                                    .follow_clock = properties_.clock_followed});
    }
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
      case cv::CAP_PROP_FRAME_COUNT: return slot_reads_ ? properties_.slot_count : properties_.frame_count;
      case cv::CAP_PROP_FRAME_WIDTH: return properties_.width;
      case cv::CAP_PROP_FRAME_HEIGHT: return properties_.height;
      case cv::CAP_PROP_POS_FRAMES:
        return static_cast<double>(slot_reads_ ? slot_reads_->position() : position_);
      case cv::CAP_PROP_POS_MSEC: return time_ms_.value_or(-1.0);
      case cv::CAP_PROP_SAR_NUM: return sar_num_;
      case cv::CAP_PROP_SAR_DEN: return sar_den_;
      default: return 0.0;
    }
  }
  bool set(int property, double value) override {
    if (property == cv::CAP_PROP_ORIENTATION_AUTO) return true;
    if (property != cv::CAP_PROP_POS_FRAMES || !slot_reads_ || !opened_ || !std::isfinite(value)) return false;
    slot_reads_->move_to(static_cast<std::int64_t>(std::clamp(std::round(value), 0.0, 1e12)));
    return true;
  }
  void interrupt_reads() noexcept override { interrupted_.store(true, std::memory_order_release); }
  // With each_slot reads: the slot from which the frame the last read gave is shown.
  std::optional<std::int64_t> shown_from() const { return slot_reads_ ? slot_reads_->shown_from() : std::nullopt; }

  // The slot reads' decoder.
  void start(std::optional<double> from_raw_sec) override {
    stop();
    // ffmpeg seeks by seconds after the file's start, which is the video's less its delay.
    std::optional<double> from_sec;
    if (from_raw_sec) {
      from_sec = std::max(0.0, *from_raw_sec - facts_.video_start_sec.value_or(0.0) + facts_.video_delay_sec);
    }
    launch(from_sec);
  }
  bool decode(cv::Mat& image, std::optional<double>& raw_sec) override {
    if (ended_ || !pipes_ || interrupted_.load(std::memory_order_acquire)) return false;
    if (!decode_into(image)) return false;
    raw_sec = raw_sec_;
    return true;
  }
  void stop() noexcept override {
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

 private:
  using Stop = DecoderPipes::Stop;

  // Starts the decoder at the start, or from the key frame at or before `from_sec`.
  void launch(std::optional<double> from_sec) {
    vsys::ProcessOptions options;
    options.argv = display_decoder_command(ffmpeg_, input_, facts_, from_sec);
    options.pipe_stdout = true;
    options.pipe_stderr = true;
    // Its own group: a terminal's Ctrl+C reaches the processor, which ends its decoder itself.
    options.new_process_group = true;
    options.parent_death_signal = SIGKILL;
    try {
      child_ = std::make_unique<vsys::ChildProcess>(options);
    } catch (const vsys::Error& error) {
      fail(std::string("could not start: ") + error.what());
    }
    const int out = child_->release_stdout();
    pipes_ = std::make_unique<DecoderPipes>(out, child_->release_stderr(), interrupted_, cancel_);
  }

  // The size a decoded picture has once it is turned.
  cv::Size turned(int width, int height) const {
    if (quarter(display_turn(facts_))) return {height, width};
    return {width, height};
  }

  bool next(cv::OutputArray image) {
    if (!opened_ || interrupted_.load(std::memory_order_acquire)) return false;
    if (slot_reads_) return slot_reads_->next(image, time_ms_);
    if (ended_) return false;
    if (!child_) launch(std::nullopt);
    if (!decode_into(image)) return false;
    time_ms_.reset();
    if (raw_sec_) time_ms_ = (follower_.next(*raw_sec_) - facts_.video_start_sec.value_or(0.0)) * 1000.0;
    ++position_;
    return true;
  }

  // The next frame the decoder delivers, with its clock time, into the caller's buffer, which
  // keeps its memory when it has the frame's size already; false at the end of the frames, or
  // when reads were interrupted.
  bool decode_into(cv::OutputArray image) {
    pipes_->expect_frame();
    Stop stop = Stop::none;
    const auto info = pipes_->next_info(stop);
    if (stop == Stop::silent || stop == Stop::interrupted) return stopped(stop);
    const cv::Size size(properties_.width, properties_.height);
    if (info && !fixed_size_ && info->width > 0 && turned(info->width, info->height) != size) {
      fail("sent a frame of " + std::to_string(info->width) + "x" + std::to_string(info->height) + " in a video of " +
           std::to_string(size.width) + "x" + std::to_string(size.height));
    }
    image.create(size, CV_8UC3);
    cv::Mat frame = image.getMat();
    cv::Mat whole = frame.isContinuous() ? frame : cv::Mat(size, CV_8UC3);
    std::size_t got = 0;
    stop = pipes_->read(whole.data, whole.total() * whole.elemSize(), got);
    if (stop == Stop::silent || stop == Stop::interrupted) return stopped(stop);
    if (stop == Stop::ended) return output_ended(!info && got == 0);
    if (!info) fail("sent a frame without the line that tells its time");
    if (whole.data != frame.data) whole.copyTo(frame);
    raw_sec_ = info->pts_sec;
    return true;
  }

  // The decoder's output ended: the end of the video only when that came between two frames and
  // the decoder then exited with status 0.
  bool output_ended(bool between_frames) {
    std::optional<int> status;
    for (const auto deadline = Clock::now() + decoder_silence_limit(); !status && Clock::now() < deadline;) {
      if (interrupted_.load(std::memory_order_acquire)) return stopped(Stop::interrupted);
      status = child_->wait_for(kWaitSlice);
    }
    if (!status) fail("did not exit after its last frame");
    if (*status != 0) fail(exit_text(*status));
    if (!between_frames) fail("ended in the middle of a frame");
    ended_ = true;
    return false;
  }

  // A read that stopped waiting: interrupted, it ends the frames quietly; a silent decoder fails.
  bool stopped(Stop stop) {
    if (stop != Stop::interrupted) {
      const auto limit = std::chrono::duration_cast<std::chrono::duration<double>>(decoder_silence_limit());
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%g", limit.count());
      fail(std::string("delivered nothing for ") + seconds + " s");
    }
    this->stop();
    ended_ = true;
    return false;
  }

  // Ends the decoder and throws the decoder failure; what it did and said goes to the log.
  [[noreturn]] void fail(const std::string& what) {
    const std::string problems = pipes_ ? pipes_->problem_lines() : std::string();
    stop();
    ended_ = true;
    logger().warning("The video decoder of %s %s:%s", input_.c_str(), what.c_str(), problems.c_str());
    throw PipelineError(VIDEO_DECODER_FAILED,
                        std::make_exception_ptr(vsys::RuntimeError("The video decoder " + what + ".")));
  }

  fs::path ffmpeg_;
  fs::path input_;
  VideoSourceFacts facts_;
  Properties properties_;
  const vsys::CancelSource* cancel_;
  bool fixed_size_;
  int sar_num_ = 1;
  int sar_den_ = 1;
  bool opened_ = true;
  bool ended_ = false;
  bool grabbed_ = false;
  std::atomic<bool> interrupted_{false};
  std::int64_t position_ = 0;  // the index of the next frame, where reads take every frame
  std::optional<double> raw_sec_;  // the last decoded frame's clock time
  std::optional<double> time_ms_;
  ClockFollower follower_;  // of every frame's time, where reads take every frame
  std::optional<SlotReads> slot_reads_;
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
  // The whole stream's times are read meanwhile: a demux pass of its own.
  auto packets = std::async(std::launch::async, [&] { return probe_packet_times(ffprobe, input); });
  vsys::RunResult probe;
  try {
    // Every video stream, as attached pictures are told apart by their disposition, and the first
    // packets of them all, of which the shown stream's tell its rate.
    probe = vsys::run_capture({ffprobe.string(), "-v", "error", "-select_streams", "v", "-read_intervals",
                               "%+#" + std::to_string(kRatePackets), "-show_entries",
                               "format=format_name,start_time,duration:stream=index,start_time,duration,nb_frames,width,"
                               "height,pix_fmt,sample_aspect_ratio,display_aspect_ratio,color_range,color_space,"
                               "color_primaries,color_transfer,field_order,avg_frame_rate,r_frame_rate:"
                               "stream_disposition=attached_pic:stream_tags=rotate,duration:stream_side_data=rotation:"
                               "packet=stream_index,pts_time,dts_time",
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
  VideoSourceFacts facts = facts_in(parsed);
  if (facts.picture) return facts;
  const auto times = packets.get();
  if (auto stream = times ? stream_frame_times(*times, facts.clock_followed) : std::nullopt) {
    // The container measured a clock that started over or jumped; players show what follows it.
    if (stream->clock_corrected) {
      facts.video_length_sec =
          stream->times_sec.back() + stream->clock_step_sec - facts.video_start_sec.value_or(stream->times_sec.front());
    }
    facts.stream = std::make_shared<const StreamFrameTimes>(std::move(*stream));
  }
  return facts;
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

namespace {

// The pixel formats the deinterlacer takes as they are (on this byte order). Any other is first
// converted for it, which would change a progressive picture it only passes on.
bool deinterlacer_takes(const std::string& format) {
  static const std::set<std::string> kTaken = [] {
    std::set<std::string> taken = {"yuv410p",  "yuv411p",  "yuv420p",  "yuv422p",  "yuv440p",   "yuv444p",  "yuvj411p",
                                   "yuvj420p", "yuvj422p", "yuvj440p", "yuvj444p", "yuva420p",  "yuva422p", "yuva444p",
                                   "gbrp",     "gbrap",    "gbrap16le", "gray",    "gray16le"};
    for (const std::string depth : {"9", "10", "12", "14", "16"}) {
      for (const std::string planes : {"420", "422", "444"}) taken.insert("yuv" + planes + "p" + depth + "le");
      taken.insert("gbrp" + depth + "le");
    }
    for (const std::string depth : {"9", "10", "16"}) {
      for (const std::string planes : {"420", "422", "444"}) taken.insert("yuva" + planes + "p" + depth + "le");
    }
    return taken;
  }();
  return kTaken.count(format) > 0;
}

// Frame by frame: the decoder flags each interlaced picture, also where the stream's header says
// nothing (DV) or something else (a broadcast that turns interlaced), and the deinterlacer passes
// progressive ones untouched. It needs a few rows and columns of chroma.
bool deinterlaces(const VideoSourceFacts& facts) {
  return facts.interlaced || (deinterlacer_takes(facts.pixel_format) && facts.width >= 16 && facts.height >= 16);
}

// The deinterlacer holds a frame back, which a rebuilt filter chain would lose, so the decoder
// keeps its chain where the pictures change size, and the chain makes them the stream's size
// before the deinterlacer sees them.
bool keeps_filter_chain(const VideoSourceFacts& facts) {
  return deinterlaces(facts) && facts.width > 0 && facts.height > 0;
}

}  // namespace

std::string display_filter(const VideoSourceFacts& facts) {
  std::string chain = "showinfo=checksum=0";
  // Fields become frames before anything moves rows; one frame out per frame in, at its time.
  if (keeps_filter_chain(facts)) {
    chain += ",scale=w=" + std::to_string(facts.width) + ":h=" + std::to_string(facts.height);
  }
  if (deinterlaces(facts)) chain += ",bwdif=mode=send_frame:deint=interlaced";
  switch (display_turn(facts)) {
    case Turn::clockwise: chain += ",transpose=clock"; break;
    case Turn::counterclockwise: chain += ",transpose=cclock"; break;
    case Turn::half: chain += ",hflip,vflip"; break;
    // As ffmpeg turns it for display: about the centre, within the same size, black corners.
    case Turn::other: chain += ",rotate=" + number_text(facts.rotation) + "*PI/180"; break;
    case Turn::none: break;
  }
  // A picture stored at another size than the stream's (ffmpeg rebuilds its filters for it) is
  // shown at the stream's, so every frame has the size the capture reports.
  std::string size;
  if (facts.width > 0 && facts.height > 0) {
    const bool swapped = quarter(display_turn(facts));
    size = "w=" + std::to_string(swapped ? facts.height : facts.width) +
           ":h=" + std::to_string(swapped ? facts.width : facts.height);
  }
  if (is_hdr(facts)) {
    // Linear light with SDR white at 1, BT.709 primaries, then highlights rolled off towards the
    // signal's peak while the tones below stay as they are, and BT.709's curve again.
    const VideoColour& c = facts.colour;
    chain += ",zscale=tin=" + std::string(c.transfer == "smpte2084" ? "smpte2084" : "arib-std-b67") +
             ":min=" + zscale_matrix(c.matrix) + ":pin=" + zscale_primaries(c.primaries) +
             ":rin=" + (full_range(facts) ? "full" : "limited") +
             ":t=linear:npl=100,format=gbrpf32le,zscale=p=709,tonemap=tonemap=mobius:desat=0,zscale=t=709,format=gbrp";
    if (!size.empty()) chain += ",scale=" + size;
  } else if (!rgb_format(facts.pixel_format)) {
    // The size goes into the one scale that converts, so the matrix is the one it converts with.
    chain += ",scale=" + (size.empty() ? std::string() : size + ":") + "in_color_matrix=" + decoding_matrix(facts) +
             ":in_range=" + (full_range(facts) ? "pc" : "tv");
  } else if (!size.empty()) {
    chain += ",scale=" + size;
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
                                                  const VideoSourceFacts& facts, const fs::path& ffmpeg,
                                                  const vsys::CancelSource* cancel, DisplayReads reads) {
  if (!opened || !opened->isOpened()) return opened;
  // OpenCV's own turning would swap the size it reports.
  opened->set(cv::CAP_PROP_ORIENTATION_AUTO, 0.0);
  DisplayCapture::Properties properties;
  properties.fps = opened->get(cv::CAP_PROP_FPS);
  properties.frame_count = opened->get(cv::CAP_PROP_FRAME_COUNT);
  properties.width = static_cast<int>(opened->get(cv::CAP_PROP_FRAME_WIDTH));
  properties.height = static_cast<int>(opened->get(cv::CAP_PROP_FRAME_HEIGHT));
  // OpenCV read the cover where it comes first; the probe read the video.
  if (facts.cover_first) {
    std::tie(properties.fps, properties.frame_count, properties.width, properties.height) =
        std::tuple(facts.capture_fps, facts.capture_frame_count, facts.width, facts.height);
  }
  // The decoder's frames have the stream's size, which ffprobe read.
  if (facts.width > 0 && facts.height > 0) std::tie(properties.width, properties.height) = std::pair(facts.width, facts.height);
  if (quarter(display_turn(facts))) std::swap(properties.width, properties.height);
  static_cast<SlotPlan&>(properties) = plan_slots(properties.fps, properties.frame_count, facts, input, reads);
  try {
    opened->release();
  } catch (...) {
    // Its properties are read; the decoder child reads the frames.
  }
  return std::make_unique<DisplayCapture>(ffmpeg, input, facts, std::move(properties), cancel, reads);
}

std::vector<std::string> display_decoder_command(const fs::path& ffmpeg, const fs::path& input,
                                                 const VideoSourceFacts& facts, std::optional<double> from_sec) {
  std::vector<std::string> argv = {ffmpeg.string(), "-hide_banner", "-nostats", "-nostdin", "-loglevel", "level+info",
                                   "-copyts"};
  if (from_sec) argv.insert(argv.end(), {"-ss", number_text(*from_sec), "-noaccurate_seek"});
  if (keeps_filter_chain(facts)) argv.insert(argv.end(), {"-reinit_filter", "0"});
  argv.insert(argv.end(), {"-noautorotate", "-i", ffmpeg_file_argument(input), "-map", "0:V:0", "-an", "-sn", "-dn",
                           "-vf", display_filter(facts), "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt",
                           "bgr24", "pipe:1"});
  return argv;
}

std::chrono::milliseconds decoder_silence_limit() { return std::chrono::milliseconds(silence_limit_ms.load()); }

std::chrono::milliseconds set_decoder_silence_limit(std::chrono::milliseconds limit) {
  return std::chrono::milliseconds(silence_limit_ms.exchange(limit.count()));
}

std::unique_ptr<cv::VideoCapture> upright_capture(std::unique_ptr<cv::VideoCapture> capture, double rotation) {
  capture->set(cv::CAP_PROP_ORIENTATION_AUTO, 0.0);
  const Turn turn = turn_of(rotation);
  if (turn == Turn::none) return capture;
  return std::make_unique<UprightCapture>(std::move(capture), rotation, turn);
}

std::optional<std::int64_t> shown_from_slot(const cv::VideoCapture& capture) {
  const auto* display = dynamic_cast<const DisplayCapture*>(&capture);
  return display ? display->shown_from() : std::nullopt;
}

std::int64_t reported_frame_count(const cv::VideoCapture& capture) {
  return frame_count_of(capture.get(cv::CAP_PROP_FRAME_COUNT));
}

ReviewCapture::ReviewCapture(const std::string& path, const vsys::CancelSource* cancel) {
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
      capture_ = display_capture(std::move(capture_), path, *facts, *ffmpeg, cancel, DisplayReads::each_slot);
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
