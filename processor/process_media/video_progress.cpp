/*
 * Turns an export's frame counters into the progress, preview and completion events the host
 * receives. A caller runs start() first, then report_frame() as frames go to the encoder, and
 * report_complete() at the end. Progress, previews and timeline snapshots each keep their own
 * last-sent time, though a snapshot travels only inside a preview event. The state has no lock, so
 * calls must not overlap.
 */
#include "process_media/video_progress.h"

#include <algorithm>
#include <chrono>

#include "process_media/events.h"
#include "process_media/preview_encoding.h"
#include "system/logging.h"

namespace veilcore {

namespace {

constexpr const char* kOperation = "redact_video";

const vsys::Logger& logger() { return vsys::get_logger("process_media"); }

Json optional_number(const std::optional<double>& value) { return value ? Json(*value) : Json(); }

// An unset time counts as due, so the first call after a reset passes. With an interval of 0.5 and
// a last time of 10.0, 10.4 is too early and 10.5 is due.
bool due(const std::optional<double>& last, double now, double interval) { return !last || now - *last >= interval; }

}  // namespace

double VideoExportReporter::steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The request is kept by reference, so it must outlive the reporter.
VideoExportReporter::VideoExportReporter(const Json& request, long long total_frames, double source_fps,
                                         int frame_stride, Clock clock, double pixel_aspect)
    : request_(request),
      total_frames_(total_frames),
      source_fps_(source_fps),
      frame_stride_(frame_stride),
      clock_(std::move(clock)),
      pixel_aspect_(pixel_aspect) {}

void VideoExportReporter::start() {
  started_at_ = clock_();
  last_progress_at_.reset();
  last_preview_at_.reset();
  last_timeline_preview_at_.reset();
}

void VideoExportReporter::report_frame(const cv::Mat& processed, const VideoExportCounters& counters,
                                       const VideoTimelineAnalyzer& analyzer) {
  const long long n = counters.frames_written;
  const double now = clock_();
  // The floor keeps the elapsed time above zero when a frame arrives on the same clock reading as
  // start().
  const double elapsed = std::max(0.001, now - started_at_);
  const auto metrics = _video_processing_metrics(n, total_frames_, elapsed);
  const Json remaining = optional_number(metrics.remaining_sec);

  // Reaching a known total reports at once, even inside the interval; with an unknown total (0)
  // the interval alone decides.
  if (due(last_progress_at_, now, VIDEO_PROGRESS_INTERVAL_SEC) || (total_frames_ > 0 && n >= total_frames_)) {
    last_progress_at_ = now;
    const long long percent =
        total_frames_ > 0 ? static_cast<long long>(static_cast<double>(n) / static_cast<double>(total_frames_) * 100.0)
                          : 0;
    // Held between 5 and 99, since 100 belongs to report_complete(): 50 of 2000 frames gives 2 and
    // is sent as 5, 2000 of 2000 is sent as 99, and an unknown total stays at 5.
    _emit_progress(request_, kOperation, std::max(5LL, std::min(99LL, percent)),
                   Json{{"frames_processed", counters.frames_processed},
                        {"frames_written", n},
                        {"total_frames", total_frames_},
                        {"regions_processed", counters.regions_processed},
                        {"fps", metrics.processing_fps},
                        {"processing_fps", metrics.processing_fps},
                        {"source_fps", source_fps_},
                        {"remaining_sec", remaining},
                        {"elapsed_sec", elapsed},
                        {"frame_stride", frame_stride_},
                        {"message", "Processing video frames"}});
  }

  if (n != 1 && !due(last_preview_at_, now, VIDEO_PREVIEW_INTERVAL_SEC)) return;
  // Stamped before encoding, so a picture that fails to encode also waits a full interval before
  // the next try.
  last_preview_at_ = now;
  std::optional<std::string> preview;
  // A failed preview costs the host one picture; the exception stops here and the export goes on.
  try {
    preview = _encoded_preview_src(processed, VIDEO_PREVIEW_JPEG_QUALITY, VIDEO_PREVIEW_MAX_DIMENSION, pixel_aspect_);
  } catch (const std::exception& error) {
    logger().debug("Video preview skipped: %s", error.what());
  }
  if (!preview || preview->empty()) return;
  Json event = _request_event_context(request_, kOperation);
  event["preview_data_url"] = std::move(*preview);
  event["frames_written"] = n;
  event["total_frames"] = total_frames_;
  event["processing_fps"] = metrics.processing_fps;
  event["source_fps"] = source_fps_;
  event["remaining_sec"] = remaining;
  // Tested only once a preview has been encoded, so a snapshot waits for the first preview at or
  // after its interval, and a failed preview does not use up its turn.
  if (n == 1 || due(last_timeline_preview_at_, now, VIDEO_TIMELINE_PREVIEW_INTERVAL_SEC)) {
    last_timeline_preview_at_ = now;
    event["timeline_analysis"] = analyzer.snapshot(n);
  }
  _emit_event("video_preview", std::move(event));
}

// The caller supplies the elapsed time, so neither the clock nor the intervals play a part.
void VideoExportReporter::report_complete(const VideoExportCounters& counters, double processing_time_sec) {
  const auto metrics = _video_processing_metrics(counters.frames_written, total_frames_, processing_time_sec);
  _emit_progress(request_, kOperation, 100,
                 Json{{"frames_processed", counters.frames_processed},
                      {"frames_written", counters.frames_written},
                      {"total_frames", total_frames_},
                      {"regions_processed", counters.regions_processed},
                      {"frame_stride", frame_stride_},
                      {"fps", metrics.processing_fps},
                      {"processing_fps", metrics.processing_fps},
                      {"source_fps", source_fps_},
                      {"remaining_sec", 0.0},
                      {"elapsed_sec", processing_time_sec},
                      {"message", "Video complete"}});
}

}  // namespace veilcore
