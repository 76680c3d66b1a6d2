// The virtual-camera output of live sessions: processed frames letterboxed to the camera's
// 1280x720 mode and handed to the camera producer library, loaded by path at run time. Nothing
// here ever fails the live job: failures come back as false and a last-error text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <string>
#include <vector>

#include "system/errors.h"
#include "vlcm.h"

namespace veilcore {

inline constexpr const char* VELLUMO_CAMERA_NAME = "Vellumo Camera";
inline constexpr int MACOS_CAMERA_WIDTH = 1280;
inline constexpr int MACOS_CAMERA_HEIGHT = 720;
inline constexpr const char* MACOS_PRODUCER_LIBRARY_NAME = VLCM_LIBRARY_NAME;
inline constexpr std::size_t NATIVE_ERROR_CAPACITY_ = 1024;

// The platform names the output knows: the producer library serves "darwin" and, over the
// camera bus, "linux"; any other name takes the general virtual-camera library.
inline constexpr const char* VIRTUAL_CAMERA_PLATFORM = "linux";

// The fallback texts of the library's failure statuses, used when it leaves its message empty.
extern const std::map<std::int32_t, std::string> NATIVE_STATUS_MESSAGES_;

// ---- The producer library binding ----

// The places the library is looked for, in order, without duplicates: beside the running
// executable (and the folders a packaged processor keeps it in).
std::vector<std::filesystem::path> _macos_producer_library_candidates();

// The library loaded with its four functions bound; the process never unloads it.
struct ProducerLibrary {
  std::filesystem::path path;
  vlcm_probe_fn probe = nullptr;
  vlcm_open_fn open = nullptr;
  vlcm_send_bgr24_fn send = nullptr;
  vlcm_close_fn close = nullptr;
};

// The producer stream of the virtual camera through a loaded library. Failures of the library
// are vsys::RuntimeError with its message, else the fallback text.
class MacOSCameraProducer_ {
 public:
  explicit MacOSCameraProducer_(ProducerLibrary library) : library_(std::move(library)) {}
  ~MacOSCameraProducer_() { close(); }
  MacOSCameraProducer_(const MacOSCameraProducer_&) = delete;
  MacOSCameraProducer_& operator=(const MacOSCameraProducer_&) = delete;

  void probe();
  // Opens the stream once; a second call while open does nothing.
  void open(int width, int height, double fps);
  // The library's non-negative status (VLCM_OK, VLCM_DROPPED, ...).
  std::int32_t send(const cv::Mat& bgr_frame);
  void close() noexcept;
  bool is_open() const noexcept { return handle_ != nullptr; }

 private:
  ProducerLibrary library_;
  void* handle_ = nullptr;
};

// The first candidate file that loads and binds, tried in order; RuntimeError naming every
// file that failed, or saying the library is unavailable when no candidate file exists.
std::unique_ptr<MacOSCameraProducer_> _load_macos_producer(const std::vector<std::filesystem::path>& candidates);

// The buffer's text up to its first NUL, bad UTF-8 replaced and white space trimmed; the
// fallback when that is empty.
std::string _native_error_message(const char* error_buffer, std::size_t capacity, const std::string& fallback);

// The frame fitted into 1280x720 8-bit BGR with black bars (sides rounded half to even; area
// interpolation when shrinking). A contiguous 1280x720 frame is returned as it is; any other is
// drawn into `canvas`, which is reused from call to call. vsys::ValueError for a frame that is
// not 8-bit three-channel, or has no pixels.
cv::Mat _letterbox_macos_frame(const cv::Mat& bgr_frame, cv::Mat& canvas);

// ---- The general virtual-camera library of other systems ----

class GeneralVirtualCamera {
 public:
  virtual ~GeneralVirtualCamera() = default;
  virtual int width() const = 0;
  virtual int height() const = 0;
  virtual void send(const cv::Mat& contiguous_bgr) = 0;  // throws with the library's message
  virtual void close() = 0;
};

class GeneralVirtualCameraLibrary {
 public:
  virtual ~GeneralVirtualCameraLibrary() = default;
  // Throws with the library's message when no device opens.
  virtual std::unique_ptr<GeneralVirtualCamera> open(int width, int height, double fps, const std::string& backend,
                                                     const std::optional<std::string>& device) = 0;
};

// Loads the general library; throws with the loader's message. This build has none.
using GeneralVirtualCameraLoader = std::function<std::shared_ptr<GeneralVirtualCameraLibrary>()>;

// What an output is built on; tests replace it.
struct VirtualCameraBackends {
  std::string platform = VIRTUAL_CAMERA_PLATFORM;
  std::function<std::vector<std::filesystem::path>()> producer_candidates;  // empty: the standard places
  GeneralVirtualCameraLoader general_library;                               // empty: none on this system
};
// The backends outputs made from now on use; returns the previous ones.
VirtualCameraBackends set_virtual_camera_backends(VirtualCameraBackends backends);

// ---- The output ----

class VirtualCameraOutput {
 public:
  // `fps` is kept within 1..60 (a rate that is no number gives 60). Opens and loads nothing.
  explicit VirtualCameraOutput(double fps = 30.0);
  VirtualCameraOutput(double fps, VirtualCameraBackends backends);
  ~VirtualCameraOutput();
  VirtualCameraOutput(const VirtualCameraOutput&) = delete;
  VirtualCameraOutput& operator=(const VirtualCameraOutput&) = delete;

  // Arms the output: loads and probes the producer library (or checks the general library);
  // true when armed, also when it already was.
  bool start();
  // Disarms and closes what was opened; never fails, leaves last_error alone.
  void stop() noexcept;
  // Hands one processed BGR frame over, opening the stream on the first frame; a frame the
  // camera dropped because its queue was full counts as handed over.
  bool push(const cv::Mat& bgr_frame);
  bool is_active() const noexcept { return armed_; }
  const std::optional<std::string>& last_error() const noexcept { return last_error_; }
  double fps() const noexcept { return fps_; }

 private:
  bool uses_producer() const;
  bool push_macos(const cv::Mat& bgr_frame);
  bool push_general(const cv::Mat& bgr_frame);
  std::unique_ptr<GeneralVirtualCamera> open_camera(GeneralVirtualCameraLibrary& library, int width, int height);

  double fps_;
  VirtualCameraBackends backends_;
  std::shared_ptr<GeneralVirtualCameraLibrary> general_library_;
  std::unique_ptr<GeneralVirtualCamera> camera_;
  std::unique_ptr<MacOSCameraProducer_> macos_producer_;
  bool armed_ = false;
  std::optional<std::string> last_error_;
  cv::Mat letterbox_canvas_;
  cv::Mat contiguous_;
};

}  // namespace veilcore
