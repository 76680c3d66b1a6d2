// The worker's memory of its last preview: the decoded photo or video frame and the detections
// found on it, so a preview asked again with other settings skips the decode and the detectors.
#pragma once

#include <cstdint>
#include <memory>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <string>
#include <vector>

#include "veilcore/app/core/shared_types.h"

namespace cv {
class VideoCapture;
}

namespace veilcore {

class VideoDetectionArchive;

// "<resolved path>|<size>|<modification time in ns>"; the path as given when it cannot be
// read. Two signatures are equal only as whole strings.
std::string _image_file_signature(const std::string& path);

// What `frame_for` returns. The frame is the cached image itself, not a copy: read it, give
// the frame engine a copy, never draw on it.
struct PreviewFrame {
  cv::Mat frame;
  std::string input_signature;
  bool frame_reused = false;
  std::optional<double> time_ms;  // the video frame's own time in its source, when known
  // The slot from which a video frame is shown where the capture tells it (shown_from_slot).
  std::optional<std::int64_t> shown_from;
};

// The detection records of a frame (the frame engine's per-detection records, or records
// taken from a video's detection archive).
using PreviewDetections = std::vector<Json>;

namespace preview_cache_detail {

// The state both caches share: one input's frame, and the detections stored for it.
struct Entry {
  std::optional<std::string> input_signature;
  cv::Mat frame;
  std::optional<std::string> detection_signature;
  std::shared_ptr<const PreviewDetections> detections;

  void hold_frame(const std::string& signature, cv::Mat decoded);
  bool holds_detections(const std::string& input, const std::string& detection) const;
  void store(const std::string& input, const std::string& detection, const PreviewDetections& records);
};

}  // namespace preview_cache_detail

// Small in-memory cache for the selected image preview workflow.
class PreviewImageCache {
 public:
  // The cached image when the file is unchanged, else the file decoded (vsys::ValueError
  // "Failed to read image: <path>" when it cannot be; the cache then keeps what it held).
  PreviewFrame frame_for(const std::string& input_path);
  bool can_reuse_detections(const std::string& input_signature, const std::string& detection_signature) const;
  // Keeps its own copy of every record; the held frame is not touched.
  void store_detections(const std::string& input_signature, const std::string& detection_signature,
                        const PreviewDetections& detections);

  const std::optional<std::string>& input_signature() const { return entry_.input_signature; }
  const cv::Mat& frame() const { return entry_.frame; }
  const std::optional<std::string>& detection_signature() const { return entry_.detection_signature; }
  // Null until detections are stored for the current frame.
  std::shared_ptr<const PreviewDetections> detections() const { return entry_.detections; }

 private:
  preview_cache_detail::Entry entry_;
};

// Where the detections of a review frame came from: the detector (no archive), or the sample
// `sample_index` of a completed video's detection archive. Identities are only comparable
// within one detection run, so reuse checks which run.
struct VideoDetectionOrigin {
  std::weak_ptr<const VideoDetectionArchive> archive;
  std::int64_t sample_index = -1;

  // Whether the detections came from `archive` itself (not from another archive of its key).
  bool from(const std::shared_ptr<const VideoDetectionArchive>& other) const;
};

// Keeps the last decoded review frame and its detections in memory.
class PreviewVideoFrameCache {
 public:
  // The cached frame when the file and the index are unchanged (the capture is not touched),
  // else frame `frame_index` read from `capture`, an opened capture of the same file
  // (vsys::ValueError "Failed to read video frame <index>: <path>" when it cannot be).
  PreviewFrame frame_for(const std::string& input_path, int frame_index, cv::VideoCapture& capture);
  bool can_reuse_detections(const std::string& input_signature, int frame_index,
                            const std::string& detection_signature) const;
  void store_detections(const std::string& input_signature, int frame_index,
                        const std::string& detection_signature, const PreviewDetections& detections,
                        VideoDetectionOrigin origin = {});

  const std::optional<std::string>& input_signature() const { return entry_.input_signature; }
  const std::optional<int>& frame_index() const { return frame_index_; }
  const cv::Mat& frame() const { return entry_.frame; }
  const std::optional<std::string>& detection_signature() const { return entry_.detection_signature; }
  std::shared_ptr<const PreviewDetections> detections() const { return entry_.detections; }
  // Meaningful while detections are stored.
  const VideoDetectionOrigin& detection_origin() const { return origin_; }

 private:
  preview_cache_detail::Entry entry_;
  std::optional<int> frame_index_;
  std::optional<double> frame_time_ms_;
  std::optional<std::int64_t> shown_from_;
  VideoDetectionOrigin origin_;
};

}  // namespace veilcore
