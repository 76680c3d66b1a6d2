// The "redact_stream" job: a webcam or RTSP source redacted frame by frame on the job thread,
// with optional background blur, paced preview frames, and the settings revisions and outputs
// the app steers through the live control file, until a frame limit, cancellation or a failure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <opencv2/core/mat.hpp>
#include <opencv2/videoio.hpp>
#include <optional>
#include <string>
#include <utility>

#include "live_recording.h"
#include "portrait_segmentation.h"
#include "process_media/live_background_blur.h"
#include "process_media/live_control.h"
#include "process_media/live_settings.h"
#include "process_media/live_source.h"
#include "veilcore/app/core/shared_types.h"
#include "veilcore/app/services/frame_engine.h"
#include "veilcore/app/ui/blur_config.h"
#include "virtual_camera.h"

namespace veilcore {

class ProcessorWorkerState;

inline constexpr int LIVE_PREVIEW_MAX_DIMENSION = 720;
inline constexpr double LIVE_BACKGROUND_PREVIEW_MAX_FPS = 3.0;
inline constexpr int LIVE_BACKGROUND_PREVIEW_JPEG_QUALITY = 60;
inline constexpr int LIVE_BACKGROUND_SEGMENTATION_STRIDE = 2;
inline constexpr double LIVE_PREVIEW_MAX_FPS = 4.0;
inline constexpr double LIVE_PREVIEW_MIN_FPS = 0.5;
inline constexpr int LIVE_PREVIEW_JPEG_QUALITY = 70;
inline constexpr double LIVE_FALLBACK_FPS = 30.0;
inline constexpr double LIVE_READ_RETRY_PAUSE_SEC = 0.1;
inline constexpr double LIVE_MIN_ELAPSED_SEC = 0.001;
inline constexpr std::int64_t LIVE_FIRST_TRACKING_EPOCH = 1;
// How far back the loop's rate is measured when a recording starts.
inline constexpr double LIVE_RECORDING_RATE_WINDOW_SEC = 3.0;

inline constexpr const char* LIVE_SOURCE_UNAVAILABLE_MESSAGE = "Unable to access live source.";
inline constexpr const char* LIVE_STREAM_LOST_MESSAGE =
    "Camera stream lost - timeout or disconnection. Check your camera connection and try again.";
inline constexpr const char* LIVE_DETECTION_UNAVAILABLE_MESSAGE =
    "Live detection became unavailable; the stream was stopped to preserve privacy.";

// The recording request of a control: (enabled, output folder).
using LiveRecordingRequest = std::pair<bool, std::optional<std::string>>;

// The loop's typical rate over its last few seconds, from the monotonic times its frames were
// done. Only the intervals between frames count, so the time before the first one (the engine's
// warm-up) never weighs in, and an interval far longer than the window's median (a stall of the
// source, a model loaded by a settings change) is left out, so a hiccup sets no rate.
class LiveRateWindow {
 public:
  void add(double done_at) noexcept;
  // Frames per second over the intervals that ended within LIVE_RECORDING_RATE_WINDOW_SEC of the
  // last frame and are no longer than kFarBeyondTypical times their median; nothing before the
  // second frame.
  std::optional<double> rate() const noexcept;
  static constexpr double kFarBeyondTypical = 4.0;

 private:
  // A fuller window would only tell apart rates above the 60 a recording can take.
  static constexpr std::size_t kCapacity = 256;
  double newest(std::size_t back) const noexcept { return times_[(next_ + kCapacity - 1 - back) % kCapacity]; }
  std::array<double, kCapacity> times_{};
  std::size_t count_ = 0;
  std::size_t next_ = 0;
};

// Everything one live job keeps from set-up to clean-up; only the job thread touches it.
struct LiveStreamState {
  Json request;  // never replaced: cancel checks and every settings revision start from it
  BlurConfig config;
  std::shared_ptr<FrameEngine> service;
  ProcessorWorkerState* worker_state = nullptr;
  BlurConfigDict blur_config;

  std::string source_type;
  std::string source;
  std::unique_ptr<LiveFrameReader> capture;
  double fps = LIVE_FALLBACK_FPS;
  int width = 0;
  int height = 0;

  // The hand-drawn regions in force, the request they come from and the frame size they were
  // laid out for: a frame of another size lays them out again.
  bool manual_regions_initialized = false;
  cv::Size manual_regions_size;
  Json manual_regions_request;

  std::int64_t tracking_epoch = LIVE_FIRST_TRACKING_EPOCH;
  bool live_track_permissions = false;
  LiveTrackingSignature tracking_signature;
  std::optional<Json> applied_settings_revision;

  bool background_blur_enabled = false;
  int background_blur_strength = DEFAULT_BACKGROUND_BLUR_STRENGTH;
  std::shared_ptr<PortraitSegmentationService> portrait_segmentation_service;
  cv::Mat cached_foreground_mask;  // empty: none

  // Times on the monotonic clock, so a step of the wall clock moves no pace and no length.
  double started_at = 0.0;
  double last_preview_at = 0.0;
  LiveRateWindow recent_rate;
  std::int64_t frames_processed = 0;
  std::int64_t regions_processed = 0;
  std::int64_t consecutive_failures = 0;

  std::int64_t max_failures = 5;
  std::int64_t max_frames = 0;
  double preview_fps = LIVE_PREVIEW_MAX_FPS;
  std::int64_t preview_quality = LIVE_PREVIEW_JPEG_QUALITY;

  std::optional<std::string> recording_control_path;
  LiveRecordingControl recording_control;

  std::unique_ptr<VirtualCameraOutput> virtual_camera;
  bool virtual_camera_broadcasting = false;
  bool failed_virtual_camera_request = false;
  std::unique_ptr<LiveRecordingSession> recorder;
  // The recording's clock: the loop time of its first frame, and the last frame it was handed,
  // which stands in the slots of the declared rate that no new frame reached.
  double recording_clock_start = 0.0;
  cv::Mat recording_last_frame;
  Json recordings = Json::array();  // the LiveRecordingResult of each recording finished
  std::optional<LiveRecordingRequest> failed_recording_request;

  // The thread beside the job thread that blurs each frame's background while the engine detects
  // on it; made when background blur is first used. Last, so it is joined before the rest goes.
  std::unique_ptr<LiveBackgroundBlur> background_blur;
};

// The clocks and the pause of live jobs. Tests replace them; an empty member is the real one
// (the system clock in seconds since the Unix epoch, the steady clock, a sleep). Durations are
// taken on the monotonic one; the wall clock only names recordings.
struct LiveClocks {
  std::function<double()> wall;
  std::function<double()> monotonic;
  std::function<void(double seconds)> pause;
};
// Returns the previous clocks.
LiveClocks set_live_clocks(LiveClocks clocks);
double _live_wall_clock();
double _live_monotonic_clock();

// Runs the stream to its end and returns the RedactStreamResult, or the background-blur
// unavailable result when the portrait model cannot serve. `service`, `config` and
// `worker_state` may be absent. Cancellation raises ProcessingCancelled; every other ending
// is an error carrying the user-facing sentence. The outputs and the capture are closed on
// every exit.
Json process_live_stream(const Json& request, std::shared_ptr<FrameEngine> service = nullptr,
                         std::optional<BlurConfig> config = std::nullopt, ProcessorWorkerState* worker_state = nullptr);

// The dispatcher's entry: the job's settings, then the worker's engine for them when there is
// a worker state.
Json _redact_stream_job(const Json& request, ProcessorWorkerState* worker_state);

}  // namespace veilcore
