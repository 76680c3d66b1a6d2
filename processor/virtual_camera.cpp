/*
 * Delivers processed video frames to a virtual camera by one of two routes picked from the
 * platform name: a native producer library loaded with dlopen, or a general virtual-camera library
 * supplied by a loader function. start() must succeed first; it loads the library and arms the
 * output, while the stream or device opens on the first push(). The producer route fits each frame
 * to one fixed size, whereas the general route keeps the frame's size and reopens the device when
 * it changes. Lower layers throw, and start() and push() turn those exceptions into false plus a
 * last-error text.
 */
#include "virtual_camera.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <system_error>
#include <type_traits>
#include <utility>

#include "system/logging.h"
#include "veilcore/app/utils/json_values.h"
#include "veilcore/app/utils/utf8.h"

namespace veilcore {

namespace fs = std::filesystem;

namespace {

const vsys::Logger& logger() { return vsys::get_logger("virtual_camera"); }

constexpr const char* kInvalidPixels = "Processed frame must use contiguous uint8 BGR24 pixels.";
constexpr const char* kInvalidDimensions = "Processed frame has invalid dimensions.";

VirtualCameraBackends& installed_backends() {
  // Function-local, so it exists on first use whatever the order of static initialisation. Outputs
  // copy it when constructed, so a later swap leaves existing outputs as they were.
  static VirtualCameraBackends backends;
  return backends;
}

std::string status_fallback(std::int32_t status, const char* what) {
  const auto known = NATIVE_STATUS_MESSAGES_.find(status);
  if (known != NATIVE_STATUS_MESSAGES_.end()) return known->second;
  return std::string("Vellumo Camera ") + what + " failed with status " + std::to_string(status) + ".";
}

// A fresh, zeroed message buffer for one library call.
struct MessageBuffer {
  char text[NATIVE_ERROR_CAPACITY_] = {};
  std::string or_else(const std::string& fallback) const {
    return _native_error_message(text, sizeof text, fallback);
  }
};

fs::path resolved_executable_folder() {
  std::error_code ec;
  const fs::path executable = fs::canonical("/proc/self/exe", ec);
  return ec ? fs::path() : executable.parent_path();
}

}  // namespace

const std::map<std::int32_t, std::string> NATIVE_STATUS_MESSAGES_ = {
    {VLCM_NOT_INSTALLED, "Vellumo Camera is not installed."},
    {VLCM_SINK_NOT_FOUND, "Vellumo Camera's producer stream is unavailable."},
    {VLCM_UNSUPPORTED_FORMAT, "Vellumo Camera rejected the processed frame format."},
    {VLCM_DISCONNECTED, "Vellumo Camera disconnected."},
    {VLCM_INVALID_ARGUMENT, "Vellumo Camera received an invalid processed frame."},
    {VLCM_INTERNAL_ERROR, "Vellumo Camera encountered an internal error."},
};

std::vector<fs::path> _macos_producer_library_candidates() {
  // The processor's code lives in its executable, so both roots are the executable's folder.
  const fs::path root = resolved_executable_folder();
  const std::vector<fs::path> all = {root / "native" / "macos-camera-producer" / MACOS_PRODUCER_LIBRARY_NAME,
                                     root / MACOS_PRODUCER_LIBRARY_NAME,
                                     root / "runtime" / "_internal" / MACOS_PRODUCER_LIBRARY_NAME,
                                     root / MACOS_PRODUCER_LIBRARY_NAME,
                                     root / "_internal" / MACOS_PRODUCER_LIBRARY_NAME};
  std::vector<fs::path> unique;
  for (const auto& path : all) {
    // A linear search keeps the first occurrence, so the priority order survives. The executable's
    // folder itself is listed twice, so five entries become four.
    if (std::find(unique.begin(), unique.end(), path) == unique.end()) unique.push_back(path);
  }
  return unique;
}

std::unique_ptr<MacOSCameraProducer_> _load_macos_producer(const std::vector<fs::path>& candidates) {
  std::vector<std::string> load_errors;
  for (const auto& path : candidates) {
    std::error_code ec;
    // A missing file is skipped without an entry in load_errors; that is what separates "is
    // unavailable" from "could not load" at the end.
    if (!fs::is_regular_file(path, ec)) continue;
    // RTLD_NOW resolves the library's undefined functions here, so a missing one fails this
    // candidate instead of a later call.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* error = ::dlerror();
      load_errors.push_back(path.string() + ": " + (error ? error : "the library could not be loaded"));
      continue;
    }
    ProducerLibrary library{path};
    std::string missing;
    const auto bind = [&](auto& function, const char* name) {
      // The cast takes its target type from the field passed in, so one lambda serves all four
      // signatures.
      function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(handle, name));
      if (function == nullptr && missing.empty()) missing = name;
    };
    bind(library.probe, "vlcm_probe");
    bind(library.open, "vlcm_open");
    bind(library.send, "vlcm_send_bgr24");
    bind(library.close, "vlcm_close");
    if (!missing.empty()) {
      load_errors.push_back(path.string() + ": the library has no " + missing + " function");
      ::dlclose(handle);
      continue;
    }
    return std::make_unique<MacOSCameraProducer_>(std::move(library));
  }
  if (!load_errors.empty()) {
    std::string joined;
    for (const auto& entry : load_errors) joined += (joined.empty() ? "" : "; ") + entry;
    throw vsys::RuntimeError("Vellumo Camera's native producer could not load: " + joined);
  }
  throw vsys::RuntimeError(std::string("Vellumo Camera's native producer (") + MACOS_PRODUCER_LIBRARY_NAME +
                           ") is unavailable.");
}

void MacOSCameraProducer_::probe() {
  MessageBuffer message;
  const std::int32_t status = library_.probe(message.text, sizeof message.text);
  if (status < VLCM_OK) throw vsys::RuntimeError(message.or_else(status_fallback(status, "probe")));
}

void MacOSCameraProducer_::open(int width, int height, double fps) {
  // push_macos() calls this for every frame, so the size and rate of the first successful call
  // stay in force until close().
  if (handle_ != nullptr) return;
  MessageBuffer message;
  void* handle = library_.open(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), fps,
                               message.text, sizeof message.text);
  if (handle == nullptr) {
    throw vsys::RuntimeError(message.or_else("Vellumo Camera could not open its producer stream."));
  }
  handle_ = handle;
}

std::int32_t MacOSCameraProducer_::send(const cv::Mat& bgr_frame) {
  if (handle_ == nullptr) throw vsys::RuntimeError("Vellumo Camera's producer stream is not open.");
  MessageBuffer message;
  // The byte count leaves out row padding, so the frame must be contiguous: 1280x720 BGR gives
  // 921,600 pixels times 3, or 2,764,800 bytes, with a row step of 3,840.
  const std::int32_t status =
      library_.send(handle_, bgr_frame.data, bgr_frame.total() * bgr_frame.elemSize(), bgr_frame.step[0],
                    message.text, sizeof message.text);
  if (status < VLCM_OK) throw vsys::RuntimeError(message.or_else(status_fallback(status, "frame delivery")));
  return status;
}

void MacOSCameraProducer_::close() noexcept {
  // Clearing the member first makes a second close do nothing, as when stop() closes the stream
  // and the destructor follows.
  void* handle = std::exchange(handle_, nullptr);
  if (handle != nullptr) library_.close(handle);
}

std::string _native_error_message(const char* error_buffer, std::size_t capacity, const std::string& fallback) {
  // strnlen stops at the capacity, so a text filling the buffer without a NUL is not read past its
  // end; a null buffer counts as empty.
  const std::size_t length = error_buffer == nullptr ? 0 : ::strnlen(error_buffer, capacity);
  const std::string message = _trim(utf8_sanitized(std::string_view(error_buffer, length)));
  return message.empty() ? fallback : message;
}

cv::Mat _letterbox_macos_frame(const cv::Mat& bgr_frame, cv::Mat& canvas) {
  if (bgr_frame.dims != 2 || bgr_frame.channels() != 3 || bgr_frame.depth() != CV_8U) {
    throw vsys::ValueError(kInvalidPixels);
  }
  const int source_width = bgr_frame.cols;
  const int source_height = bgr_frame.rows;
  if (source_width <= 0 || source_height <= 0) throw vsys::ValueError(kInvalidDimensions);
  if (source_width == MACOS_CAMERA_WIDTH && source_height == MACOS_CAMERA_HEIGHT) {
    // The returned Mat shares the caller's pixels, with no copy made. A view with row padding is
    // packed into the canvas because send() needs contiguous rows.
    if (bgr_frame.isContinuous()) return bgr_frame;
    bgr_frame.copyTo(canvas);
    return canvas;
  }
  // The smaller ratio fits both sides. For 640x480 the ratios are 2.0 and 1.5, so 1.5 gives a
  // 960x720 picture.
  const double scale = std::min(static_cast<double>(MACOS_CAMERA_WIDTH) / source_width,
                                static_cast<double>(MACOS_CAMERA_HEIGHT) / source_height);
  // The lower bound matters for very thin frames: a 1x5000 source has scale 0.144, so its width
  // rounds to 0 and is raised to 1.
  const int scaled_width =
      std::max(1, std::min(MACOS_CAMERA_WIDTH, static_cast<int>(_round_half_even(source_width * scale))));
  const int scaled_height =
      std::max(1, std::min(MACOS_CAMERA_HEIGHT, static_cast<int>(_round_half_even(source_height * scale))));
  const int interpolation = scale < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR;
  // Integer halves put an odd spare row or column at the bottom or right: a 1920x800 source scales
  // to 1280x533, leaving 187 rows, 93 above and 94 below.
  const int offset_x = (MACOS_CAMERA_WIDTH - scaled_width) / 2;
  const int offset_y = (MACOS_CAMERA_HEIGHT - scaled_height) / 2;

  // The canvas outlives the call: only the bars are cleared, the picture is resized into place.
  canvas.create(MACOS_CAMERA_HEIGHT, MACOS_CAMERA_WIDTH, CV_8UC3);
  const cv::Rect picture(offset_x, offset_y, scaled_width, scaled_height);
  // The four rectangles and the picture cover the canvas exactly, so nothing of the previous frame
  // shows. Some may be empty: 640x480 has side bars 160 wide and none at top or bottom.
  canvas(cv::Rect(0, 0, MACOS_CAMERA_WIDTH, offset_y)).setTo(cv::Scalar::all(0));
  canvas(cv::Rect(0, picture.br().y, MACOS_CAMERA_WIDTH, MACOS_CAMERA_HEIGHT - picture.br().y)).setTo(cv::Scalar::all(0));
  canvas(cv::Rect(0, offset_y, offset_x, scaled_height)).setTo(cv::Scalar::all(0));
  canvas(cv::Rect(picture.br().x, offset_y, MACOS_CAMERA_WIDTH - picture.br().x, scaled_height))
      .setTo(cv::Scalar::all(0));
  // This header points into the canvas. Its size and type already match the output, so resize
  // writes in place instead of allocating a separate image.
  cv::Mat into = canvas(picture);
  cv::resize(bgr_frame, into, picture.size(), 0, 0, interpolation);
  return canvas;
}

VirtualCameraBackends set_virtual_camera_backends(VirtualCameraBackends backends) {
  return std::exchange(installed_backends(), std::move(backends));
}

VirtualCameraOutput::VirtualCameraOutput(double fps) : VirtualCameraOutput(fps, installed_backends()) {}

// The argument order matters: comparisons with NaN are false, so min(60.0, fps) then yields 60.0.
// A rate of 120 also becomes 60, and 0 becomes 1.
VirtualCameraOutput::VirtualCameraOutput(double fps, VirtualCameraBackends backends)
    : fps_(std::max(1.0, std::min(60.0, fps))), backends_(std::move(backends)) {}

VirtualCameraOutput::~VirtualCameraOutput() { stop(); }

bool VirtualCameraOutput::uses_producer() const {
  return backends_.platform == "darwin" || backends_.platform == "linux";
}

bool VirtualCameraOutput::start() {
  if (armed_) return true;
  if (uses_producer()) {
    try {
      auto producer = _load_macos_producer(backends_.producer_candidates ? backends_.producer_candidates()
                                                                         : _macos_producer_library_candidates());
      // The member is set only after the probe passes; if it throws, the local producer is
      // destroyed and the output stays disarmed.
      producer->probe();
      macos_producer_ = std::move(producer);
    } catch (const std::exception& error) {
      macos_producer_.reset();
      last_error_ = error.what();
      return false;
    }
  } else {
    try {
      if (!backends_.general_library) throw vsys::RuntimeError("no virtual-camera library is built for this system");
      general_library_ = backends_.general_library();
      if (!general_library_) throw vsys::RuntimeError("no virtual-camera library is built for this system");
    } catch (const std::exception& error) {
      general_library_.reset();
      last_error_ = std::string("Virtual-camera runtime is unavailable: ") + error.what();
      return false;
    }
  }
  last_error_.reset();
  armed_ = true;
  return true;
}

// Closing the general camera may throw, and an exception leaving a noexcept function ends the
// process, hence the empty catch. general_library_ is kept; start() loads it anew.
void VirtualCameraOutput::stop() noexcept {
  armed_ = false;
  if (camera_) {
    try {
      camera_->close();
    } catch (...) {
    }
    camera_.reset();
  }
  if (macos_producer_) {
    macos_producer_->close();
    macos_producer_.reset();
  }
}

bool VirtualCameraOutput::push(const cv::Mat& bgr_frame) {
  if (!armed_) return false;
  try {
    return uses_producer() ? push_macos(bgr_frame) : push_general(bgr_frame);
  } catch (const std::exception& error) {
    // The output stays armed after an exception, so one bad frame does not end the session and the
    // next push tries again.
    last_error_ = error.what();
    logger().debug("Virtual camera frame was dropped: %s", error.what());
    return false;
  }
}

bool VirtualCameraOutput::push_macos(const cv::Mat& bgr_frame) {
  if (!macos_producer_) throw vsys::RuntimeError("Vellumo Camera's native producer is unavailable.");
  // Letterboxing comes before open() so that an invalid frame throws without opening the stream.
  const cv::Mat frame = _letterbox_macos_frame(bgr_frame, letterbox_canvas_);
  macos_producer_->open(MACOS_CAMERA_WIDTH, MACOS_CAMERA_HEIGHT, fps_);
  if (macos_producer_->send(frame) == VLCM_DROPPED) {
    logger().debug("Vellumo Camera dropped a frame because its queue was full.");
  }
  last_error_.reset();
  return true;
}

bool VirtualCameraOutput::push_general(const cv::Mat& bgr_frame) {
  if (!general_library_) {
    if (!backends_.general_library) throw vsys::RuntimeError("no virtual-camera library is built for this system");
    general_library_ = backends_.general_library();
  }
  const int width = bgr_frame.cols;
  const int height = bgr_frame.rows;
  if (width <= 0 || height <= 0) throw vsys::ValueError(kInvalidDimensions);
  // A device is opened for one size. Going from 640x480 to 1280x720 closes it here and reopens it
  // below; a close failure is ignored since the device is being replaced.
  if (camera_ && (camera_->width() != width || camera_->height() != height)) {
    try {
      camera_->close();
    } catch (...) {
    }
    camera_.reset();
  }
  if (!camera_) camera_ = open_camera(*general_library_, width, height);
  if (!camera_) {
    // Unlike a thrown error, this disarms the output: further frames return false at once until
    // start() is called again. open_camera() has already stored the reason.
    armed_ = false;
    return false;
  }
  const cv::Mat* frame = &bgr_frame;
  if (!bgr_frame.isContinuous()) {
    bgr_frame.copyTo(contiguous_);
    frame = &contiguous_;
  }
  camera_->send(*frame);
  last_error_.reset();
  return true;
}

std::unique_ptr<GeneralVirtualCamera> VirtualCameraOutput::open_camera(GeneralVirtualCameraLibrary& library, int width,
                                                                      int height) {
  const std::string backend = backends_.platform == "win32" ? "unitycapture" : "obs";
  std::string failure;
  // The named device is tried first, then a request with no name. If both throw, only the second
  // failure's text reaches last_error_.
  for (const std::optional<std::string>& device : {std::optional<std::string>(VELLUMO_CAMERA_NAME),
                                                   std::optional<std::string>()}) {
    try {
      return library.open(width, height, fps_, backend, device);
    } catch (const std::exception& error) {
      failure = error.what();
    }
  }
  last_error_ = "Vellumo Camera could not open: " + failure;
  return nullptr;
}

}  // namespace veilcore
