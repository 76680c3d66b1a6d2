// What a video export detected, and when: detector samples turned online, in bounded memory,
// into intervals on three lanes (detections, visible staff, near-threshold review); and the
// export's processing rate and remaining-time estimate.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "veilcore/app/core/shared_types.h"
#include "veilcore/app/ui/blur_config.h"

namespace veilcore {

// A detection whose confidence is at most its class threshold plus this (capped at 1.0) is
// flagged for review.
inline constexpr double VIDEO_TIMELINE_REVIEW_MARGIN = 0.1;
// Most closed intervals kept per lane, and most intervals per lane in one snapshot.
inline constexpr std::size_t VIDEO_TIMELINE_MAX_INTERVALS_PER_LANE = 4096;

struct VideoProcessingMetrics {
  double processing_fps = 0.0;
  std::optional<double> remaining_sec;  // none without a frame count or a rate
};

// Frames written per second of `elapsed_sec` (0, negative or non-finite counts as 0.001 s) and
// the seconds left for the remaining frames of `total_frames` (0 or less: unknown).
VideoProcessingMetrics _video_processing_metrics(long long frames_written, long long total_frames,
                                                 double elapsed_sec);

// "face" (also for "head" and for an empty value), "body", "plate", or none for a class the
// timeline does not track.
std::optional<std::string> _timeline_class_name(const Json& value);

// Any value as a confidence in [0, 1]; unreadable and non-finite values give 0.0.
double _timeline_confidence(const Json& value);

class VideoTimelineAnalyzer {
 public:
  static constexpr std::array<const char*, 3> LANE_NAMES{"detections", "staff", "review"};

  // The slot of a source frame on the export's grid: the output video's frame that shows it.
  using FrameSlot = std::function<long long(long long frame)>;

  // `total_frames` 0 when the source gives no count; the stride and the thresholds come from
  // the job's settings. Samples are observed by their source frame; a snapshot gives frames as
  // their slots through `frame_slot` (by default the frame itself, as on a constant-rate grid)
  // and times as slot / fps, so a sample lasts until the slot of the frame after its span, over
  // the pauses of a variable-rate source too. `length_ms` is how long the container says the
  // frames last, where it says so; else they last their count at `source_fps`, which falls
  // short for a variable rate read on a grid finer than its mean.
  VideoTimelineAnalyzer(double source_fps, long long total_frames, const BlurConfig& config, FrameSlot frame_slot = {},
                        std::optional<double> length_ms = std::nullopt);

  // One detector sample at source frame `frame_index`: its records (FaceResultRecord objects;
  // anything else is skipped, a non-array counts as no records).
  void observe(long long frame_index, const Json& detections);

  // The TimelineAnalysis as it stands; open intervals are included, cut to the duration. The
  // duration is the frame count when known (its length the container's, and never short of the
  // sampled frames in it), else `duration_frames`, else the furthest sample.
  Json snapshot(std::optional<long long> duration_frames = std::nullopt) const;
  // The TimelineAnalysis once the source ended after `source_frames` decoded frames: a source
  // that decoded fewer than its count lasts those frames on the frame clock. A container that
  // repeats a frame by empty packets counts each repeat, though only the frame is decoded.
  Json final_snapshot(long long source_frames) const;

  double source_fps() const noexcept { return source_fps_; }
  long long total_frames() const noexcept { return total_frames_; }
  long long frame_stride() const noexcept { return frame_stride_; }
  double detection_threshold() const noexcept { return detection_threshold_; }
  long long sampled_frames() const noexcept { return sampled_frames_; }

 private:
  // One interval record; `key` is the class name, or the staff label on the staff lane.
  struct Interval {
    std::string key;
    double min_confidence = 0.0;
    double max_confidence = 0.0;
    std::optional<long long> peak_count;  // detections lane
    std::optional<double> threshold;      // review lane
    long long start_frame = 0;
    long long end_frame = 0;
  };
  struct Entry {
    double confidence;
    double threshold;
  };
  // Per key, in the order the keys first occurred.
  using Grouping = std::vector<std::pair<std::string, std::vector<Entry>>>;

  struct Lane {
    std::vector<Interval> closed;
    std::vector<Interval> active;  // one per key, in the order they were opened
    long long dropped = 0;
  };

  long long _sample_end_frame(long long frame_index) const;
  void _update_lane(std::size_t lane, long long frame_index, long long end_frame, const std::vector<Interval>& current);
  void _append_closed(std::size_t lane, Interval interval);
  static std::pair<double, double> _confidence_summary(const std::vector<Entry>& items);
  std::pair<Json, long long> _lane_snapshot(std::size_t lane, long long duration_frames) const;
  Json _serialize_interval(std::size_t lane, const Interval& interval, long long duration_frames) const;
  Json analysis(long long duration_frames, double duration_ms) const;
  double class_threshold(const std::string& raw_class, const std::string& timeline_class) const;
  long long slot(long long frame) const;
  double frame_ms(long long frame) const;

  double source_fps_;
  FrameSlot frame_slot_;
  std::optional<double> length_ms_;
  long long total_frames_;
  long long frame_stride_;
  double detection_threshold_;
  std::array<std::pair<const char*, double>, 4> class_thresholds_;
  long long sampled_frames_ = 0;
  long long max_observed_end_frame_ = 0;
  std::array<Lane, 3> lanes_;
};

}  // namespace veilcore
