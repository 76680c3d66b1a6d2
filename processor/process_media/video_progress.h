// What a running video export tells the host: progress at most every 0.5 s, a small JPEG of
// the latest redacted frame at most every 0.75 s (with a timeline snapshot at most every 3 s),
// and one final event at 100.
#pragma once

#include <functional>
#include <optional>

#include <opencv2/core/mat.hpp>

#include "process_media/timeline.h"
#include "veilcore/app/core/shared_types.h"

namespace veilcore {

inline constexpr double VIDEO_PREVIEW_INTERVAL_SEC = 0.75;
inline constexpr double VIDEO_TIMELINE_PREVIEW_INTERVAL_SEC = 3.0;
inline constexpr int VIDEO_PREVIEW_MAX_DIMENSION = 960;
inline constexpr int VIDEO_PREVIEW_JPEG_QUALITY = 72;
inline constexpr double VIDEO_PROGRESS_INTERVAL_SEC = 0.5;

// The counters of an export as the frame loop keeps them.
struct VideoExportCounters {
  long long frames_processed = 0;   // sampled frames handled
  long long frames_written = 0;     // frames submitted to the encoder
  long long regions_processed = 0;  // regions of the sampled frames
};

// The per-frame and final reports of one export, through the request's event context (batch
// items map progress into their share of the batch).
class VideoExportReporter {
 public:
  // Seconds on a steady clock; tests give their own.
  using Clock = std::function<double()>;
  static double steady_seconds();

  // `pixel_aspect`: the width of a displayed pixel to its height, which previews are shown with.
  VideoExportReporter(const Json& request, long long total_frames, double source_fps, int frame_stride,
                      Clock clock = steady_seconds, double pixel_aspect = 1.0);

  // The frame phase starts now: the next frame reports whatever the intervals say.
  void start();
  double started_at() const noexcept { return started_at_; }
  double now() const { return clock_(); }

  // After frame number `counters.frames_written` (from 1) went to the encoder. `processed`
  // is only read. An unencodable preview is skipped without an event.
  void report_frame(const cv::Mat& processed, const VideoExportCounters& counters,
                    const VideoTimelineAnalyzer& analyzer);

  // The event at 100 after a completed export; `frames_written` is the writer's count.
  void report_complete(const VideoExportCounters& counters, double processing_time_sec);

 private:
  const Json& request_;
  long long total_frames_;
  double source_fps_;
  int frame_stride_;
  Clock clock_;
  double pixel_aspect_;
  double started_at_ = 0.0;
  std::optional<double> last_progress_at_;
  std::optional<double> last_preview_at_;
  std::optional<double> last_timeline_preview_at_;
};

}  // namespace veilcore
