#include "process_media/live_source.h"

#include <algorithm>
#include <mutex>

#include "process_media/values.h"
#include "system/env.h"
#include "system/errors.h"
#include "system/logging.h"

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
