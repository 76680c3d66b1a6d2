#include "process_media/live_source.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <mutex>

#include "ffmpeg_locator.h"
#include "process_media/values.h"
#include "system/env.h"
#include "system/errors.h"
#include "system/logging.h"
#include "system/process.h"

namespace veilcore {
namespace {

constexpr const char* kCaptureOptionsVariable = "OPENCV_FFMPEG_CAPTURE_OPTIONS";

const Json& first_truthy(const Json& request, std::initializer_list<const char*> keys) {
  static const Json none;
  for (const char* key : keys) {
    const Json* value = _member(request, key);
    if (!_is_empty(value)) return *value;
  }
  return none;
}

std::unique_ptr<cv::VideoCapture> opencv_capture(const LiveCaptureTarget& target) {
  auto capture = std::make_unique<cv::VideoCapture>();
  if (target.webcam) {
    // Cameras only through V4L2: any other back end would read a file, a URL or a pipeline
    // description named in the request.
    if (target.camera_index) {
      capture->open(*target.camera_index, cv::CAP_V4L2);
    } else {
      capture->open(target.name, cv::CAP_V4L2);
    }
  } else {
    capture->open(target.name, cv::CAP_FFMPEG,
                  {cv::CAP_PROP_OPEN_TIMEOUT_MSEC, target.timeout_ms, cv::CAP_PROP_READ_TIMEOUT_MSEC, target.timeout_ms});
  }
  return capture;
}

std::mutex& factory_lock() {
  static std::mutex lock;
  return lock;
}

LiveCaptureFactory& factory_slot() {
  static LiveCaptureFactory factory;
  return factory;
}

struct MadeCapture {
  std::unique_ptr<cv::VideoCapture> capture;
  bool read_ahead = true;
};

MadeCapture make_capture(const LiveCaptureTarget& target) {
  LiveCaptureFactory factory;
  {
    std::lock_guard guard(factory_lock());
    factory = factory_slot();
  }
  if (factory) return {factory(target), false};
  return {opencv_capture(target), true};
}

// The device text ("0" when absent or blank) and the camera it names.
LiveCaptureTarget webcam_target(const LiveSourceRequest& source, std::string& device_text) {
  device_text = source.source.empty() ? "0" : source.source;
  LiveCaptureTarget target;
  target.webcam = true;
  target.name = device_text;
  if (const auto index = _integer_value(Json(device_text)); index && *index >= 0 && *index <= 1 << 20) {
    target.camera_index = static_cast<int>(*index);
  }
  return target;
}

LiveCaptureTarget rtsp_target(const LiveSourceRequest& source) {
  LiveCaptureTarget target;
  target.name = source.source;
  target.timeout_ms = source.timeout_ms;
  return target;
}

bool has_rtsp_scheme(const std::string& url) {
  const std::string lowered = _lower(url.substr(0, 8));
  return lowered.rfind("rtsp://", 0) == 0 || lowered.rfind("rtsps://", 0) == 0;
}

const vsys::Logger& logger() { return vsys::get_logger("process_media"); }

constexpr int kDecoderPipeBytes = 1 << 20;

// An RTSP stream that OpenCV opened, decoded from then on by an ffmpeg child with low-delay
// decoding: OpenCV's FFmpeg back end decodes with a thread per processor, each holding a frame,
// so its newest frame is as many frames old. It reports what OpenCV's capture read (size, rate)
// and reads with the same demuxer options and timeouts: a read gives up after the timeout
// (the first one, which waits for the child to open the stream, after twice that), keeping
// what part of a frame came for the next read; once the child has ended every read fails.
class LowDelayRtspCapture final : public cv::VideoCapture {
 public:
  LowDelayRtspCapture(const std::filesystem::path& ffmpeg, const LiveCaptureTarget& target, const std::string& options,
                      int width, int height, double fps)
      : width_(width), height_(height), fps_(fps), timeout_ms_(target.timeout_ms) {
    vsys::ProcessOptions process;
    process.argv = _live_decoder_command(ffmpeg, target.name, options, target.timeout_ms, width, height);
    process.new_process_group = true;
    process.parent_death_signal = SIGKILL;
    process.pipe_stdout = true;
    process.stderr_null = true;
    child_ = std::make_unique<vsys::ChildProcess>(process);
    (void)::fcntl(child_->stdout_fd(), F_SETPIPE_SZ, kDecoderPipeBytes);
    ::fcntl(child_->stdout_fd(), F_SETFL, ::fcntl(child_->stdout_fd(), F_GETFL) | O_NONBLOCK);
    frame_.create(height_, width_, CV_8UC3);
  }
  ~LowDelayRtspCapture() override { release(); }

  bool isOpened() const override { return child_ != nullptr; }
  double get(int property) const override {
    if (property == cv::CAP_PROP_FRAME_WIDTH) return width_;
    if (property == cv::CAP_PROP_FRAME_HEIGHT) return height_;
    if (property == cv::CAP_PROP_FPS) return fps_;
    return 0.0;
  }
  bool set(int, double) override { return false; }
  bool grab() override { return false; }

  bool read(cv::OutputArray image) override {
    if (!child_ || ended_) return false;
    const auto limit = std::chrono::milliseconds(delivered_ ? timeout_ms_ : 2 * timeout_ms_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::size_t size = frame_.total() * frame_.elemSize();
    while (filled_ < size) {
      const ssize_t n = ::read(child_->stdout_fd(), frame_.data + filled_, size - filled_);
      if (n > 0) {
        filled_ += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        ended_ = true;
        const auto status = child_->wait_for(std::chrono::milliseconds(timeout_ms_));
        logger().warning("The live stream's decoder ended (%s).",
                         status ? ("status " + std::to_string(*status)).c_str() : "still running");
        return false;
      }
      if (errno == EINTR) continue;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd waiting{child_->stdout_fd(), POLLIN, 0};
      ::poll(&waiting, 1, static_cast<int>(left.count()));
    }
    filled_ = 0;
    delivered_ = true;
    frame_.copyTo(image);
    return true;
  }

  void release() override {
    if (!child_) return;
    child_->kill_and_wait();
    child_.reset();
  }

 private:
  const int width_;
  const int height_;
  const double fps_;
  const int timeout_ms_;
  std::unique_ptr<vsys::ChildProcess> child_;
  cv::Mat frame_;
  std::size_t filled_ = 0;
  bool delivered_ = false;
  bool ended_ = false;
};

// Whether the URL carries a user name or password ("rtsp://user:secret@host/…").
bool has_user_info(const std::string& url) {
  const auto start = url.find("://");
  if (start == std::string::npos) return false;
  const auto end = url.find_first_of("/?#", start + 3);
  return url.substr(start + 3, end == std::string::npos ? std::string::npos : end - start - 3).find('@') !=
         std::string::npos;
}

// OpenCV's opened stream handed to the low-delay decoder; as it is where no ffmpeg is found,
// OpenCV reports no frame size, or the URL holds credentials (a child's command line is readable
// by every local user).
std::unique_ptr<cv::VideoCapture> low_delay_capture(std::unique_ptr<cv::VideoCapture> opened,
                                                    const LiveCaptureTarget& target) {
  if (has_user_info(target.name)) return opened;
  const double width = opened->get(cv::CAP_PROP_FRAME_WIDTH);
  const double height = opened->get(cv::CAP_PROP_FRAME_HEIGHT);
  if (!(width >= 1 && height >= 1 && width <= 16384 && height <= 16384)) return opened;
  std::filesystem::path ffmpeg;
  try {
    ffmpeg = find_ffmpeg_executable();
  } catch (const vsys::Error& error) {
    logger().warning("The live stream is decoded by OpenCV, a few frames late: %s", error.what());
    return opened;
  }
  std::unique_ptr<cv::VideoCapture> decoder;
  try {
    decoder = std::make_unique<LowDelayRtspCapture>(ffmpeg, target, _live_ffmpeg_capture_options(target.timeout_ms),
                                                    static_cast<int>(width), static_cast<int>(height),
                                                    opened->get(cv::CAP_PROP_FPS));
  } catch (const vsys::Error& error) {
    logger().warning("The live stream is decoded by OpenCV, a few frames late: %s", error.what());
    return opened;
  }
  opened->release();
  return decoder;
}

// Releases the capture on every path out of the probe.
struct Released {
  cv::VideoCapture* capture;
  ~Released() {
    if (capture != nullptr) capture->release();
  }
};

}  // namespace

LiveSourceRequest _live_source_request(const Json& request) {
  LiveSourceRequest source;
  const Json& type = first_truthy(request, {"source_type", "sourceType"});
  source.source_type = _is_empty(type) ? "rtsp" : _lower(_trim(_text_form(type)));
  const Json& text = first_truthy(request, {"url", "source", "device"});
  source.source = _is_empty(text) ? "" : _trim(_text_form(text));
  const Json& timeout = first_truthy(request, {"timeout_ms", "timeoutMs"});
  if (_is_empty(timeout)) {
    source.timeout_ms = LIVE_SOURCE_DEFAULT_TIMEOUT_MS;
  } else {
    const auto value = _integer_value(timeout);
    if (!value) throw vsys::ValueError("timeout_ms must be a whole number of milliseconds.");
    source.timeout_ms = static_cast<int>(
        std::clamp<long long>(*value, LIVE_SOURCE_MIN_TIMEOUT_MS, LIVE_SOURCE_MAX_TIMEOUT_MS));
  }
  return source;
}

std::string _live_ffmpeg_capture_options(int timeout_ms) {
  return "rtsp_transport;tcp|analyzeduration;" + std::to_string(static_cast<long long>(timeout_ms) * 1000) +
         "|probesize;5000000|fflags;nobuffer";
}

std::vector<std::string> _live_decoder_command(const std::filesystem::path& ffmpeg, const std::string& url,
                                               const std::string& capture_options, int timeout_ms, int width,
                                               int height) {
  std::vector<std::string> argv{ffmpeg.string(), "-nostdin", "-hide_banner", "-loglevel", "error"};
  // OpenCV's option text: pairs joined by "|", each a key and a value joined by ";".
  for (std::size_t start = 0; start <= capture_options.size();) {
    std::size_t end = capture_options.find('|', start);
    if (end == std::string::npos) end = capture_options.size();
    const std::string pair = capture_options.substr(start, end - start);
    if (const auto split = pair.find(';'); split != std::string::npos && split > 0) {
      argv.push_back("-" + pair.substr(0, split));
      argv.push_back(pair.substr(split + 1));
    }
    start = end + 1;
  }
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const std::vector<std::string> rest{
      // The socket's timeout, so a stream that hangs ends the child; a decoder without frame
      // threads, so a frame is out as soon as it is decoded.
      "-timeout", std::to_string(static_cast<long long>(timeout_ms) * 1000), "-flags", "low_delay", "-i", url,
      "-map", "0:v:0", "-an", "-sn", "-dn", "-fps_mode", "passthrough", "-s", size, "-pix_fmt", "bgr24",
      "-f", "rawvideo", "-flush_packets", "1", "pipe:1"};
  argv.insert(argv.end(), rest.begin(), rest.end());
  return argv;
}

LiveCaptureFactory set_live_capture_factory(LiveCaptureFactory factory) {
  std::lock_guard guard(factory_lock());
  return std::exchange(factory_slot(), std::move(factory));
}

Json ProbeLiveSourceResult::to_json() const {
  Json out = Json::object();
  out["ok"] = ok;
  out["status"] = status;
  out["source_type"] = source_type;
  if (source) out["source"] = *source;
  out["message"] = message;
  for (const auto& [key, value] : metadata.items()) out[key] = value;
  return out;
}

ProbeLiveSourceResult probe_live_source(const Json& request) {
  const LiveSourceRequest source = _live_source_request(request);
  if (source.source_type == "webcam") {
    std::string device;
    const LiveCaptureTarget target = webcam_target(source, device);
    auto capture = make_capture(target).capture;
    const Released released{capture.get()};
    if (!capture->isOpened()) {
      return {false, "unavailable", "webcam", device, "Webcam source " + device + " is not available."};
    }
    return {true, "reachable", "webcam", device, "Webcam source " + device + " is reachable.", _capture_metadata(*capture)};
  }
  if (source.source_type != "rtsp") {
    return {false, "invalid", source.source_type, std::nullopt, "Unsupported live source type."};
  }
  if (source.source.empty()) {
    return {false, "invalid", "rtsp", std::nullopt, "Enter an RTSP URL before testing the connection."};
  }
  if (!has_rtsp_scheme(source.source)) {
    return {false, "invalid", "rtsp", source.source, "RTSP source must start with rtsp:// or rtsps://."};
  }
  // The options stay in force from before the capture exists until after it is released.
  const vsys::env::ScopedVar options(kCaptureOptionsVariable, _live_ffmpeg_capture_options(source.timeout_ms));
  auto capture = make_capture(rtsp_target(source)).capture;
  const Released released{capture.get()};
  if (!capture->isOpened()) return {false, "unavailable", "rtsp", source.source, "RTSP source is not reachable."};
  return {true, "reachable", "rtsp", source.source, "RTSP source is reachable.", _capture_metadata(*capture)};
}

LiveCapture _open_live_capture(const Json& request) {
  const LiveSourceRequest source = _live_source_request(request);
  if (source.source_type == "webcam") {
    std::string device;
    const LiveCaptureTarget target = webcam_target(source, device);
    MadeCapture made = make_capture(target);
    if (made.capture->isOpened()) {
      made.capture->set(cv::CAP_PROP_FRAME_WIDTH, 1280);
      made.capture->set(cv::CAP_PROP_FRAME_HEIGHT, 720);
      made.capture->set(cv::CAP_PROP_BUFFERSIZE, 1);
    }
    return {"webcam", device, std::move(made.capture), made.read_ahead};
  }
  if (source.source_type != "rtsp") throw vsys::ValueError("Unsupported live source type.");
  if (source.source.empty()) throw vsys::ValueError("Enter an RTSP URL before starting the live stream.");
  if (!has_rtsp_scheme(source.source)) throw vsys::ValueError("RTSP source must start with rtsp:// or rtsps://.");
  MadeCapture made;
  {
    // Only while the capture is created.
    const vsys::env::ScopedVar options(kCaptureOptionsVariable, _live_ffmpeg_capture_options(source.timeout_ms));
    made = make_capture(rtsp_target(source));
  }
  // OpenCV's FFmpeg back end ignores this and lets every frame queue: the frame reader is what
  // keeps one.
  if (made.capture->isOpened()) made.capture->set(cv::CAP_PROP_BUFFERSIZE, 1);
  if (made.read_ahead && made.capture->isOpened()) made.capture = low_delay_capture(std::move(made.capture), rtsp_target(source));
  return {"rtsp", source.source, std::move(made.capture), made.read_ahead};
}

LiveFrameReader::LiveFrameReader(std::unique_ptr<cv::VideoCapture> capture, bool read_ahead)
    : capture_(std::move(capture)), read_ahead_(read_ahead) {}

LiveFrameReader::~LiveFrameReader() {
  try {
    release();
  } catch (const std::exception& error) {
    vsys::get_logger("process_media").warning("The live source could not be released: %s", error.what());
  }
}

bool LiveFrameReader::read(cv::Mat& frame) {
  if (!read_ahead_) return capture_->read(frame) && !frame.empty();
  std::unique_lock guard(lock_);
  if (stopping_) return false;
  if (!thread_.joinable()) thread_ = std::thread([this] { read_on(); });
  if (!fresh_ && !failed_ && !error_) {
    waiting_ = false;  // asks again after a failed read
    changed_.notify_all();
    changed_.wait(guard, [this] { return fresh_ || failed_ || error_; });
  }
  if (fresh_) {
    // A buffer still shared elsewhere is not written over by a later frame.
    if (frame.u != nullptr && frame.u->refcount > 1) frame.release();
    std::swap(frame, newest_);
    fresh_ = false;
    return true;
  }
  if (failed_) {
    failed_ = false;
    return false;
  }
  std::rethrow_exception(error_);
}

void LiveFrameReader::read_on() {
  for (;;) {
    {
      std::unique_lock guard(lock_);
      changed_.wait(guard, [this] { return stopping_ || !waiting_; });
      if (stopping_) return;
    }
    bool read = false;
    std::exception_ptr error;
    try {
      read = capture_->read(reading_) && !reading_.empty();
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard guard(lock_);
      if (error) {
        error_ = error;
      } else if (read) {
        // The frame the loop has not taken yet is dropped for this newer one.
        std::swap(reading_, newest_);
        fresh_ = true;
      } else {
        failed_ = true;
        waiting_ = true;
      }
    }
    changed_.notify_all();
    if (error) return;
  }
}

void LiveFrameReader::release() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (capture_) capture_->release();
}

}  // namespace veilcore
