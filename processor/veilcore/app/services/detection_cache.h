// The still-image detection cache: one detection result, reused when the same picture comes
// back with the same detection settings (for instance re-rendered with another blur).
#pragma once

#include <memory>
#include <mutex>
#include <opencv2/core/mat.hpp>
#include <string>
#include <vector>

#include "veilcore/app/core/shared_types.h"
#include "veilcore/app/detectors/detection_record.h"

namespace veilcore {

// The engine's records are shared: the cache, the detection pass and the identity step hold
// the same objects, so identities written into a record later are part of a cache hit.
using DetectionRecordPtr = std::shared_ptr<DetectionRecord>;
using DetectionRecordList = std::vector<DetectionRecordPtr>;

struct CachedResult {
  DetectionRecordList faces;
  std::string frame_hash;  // 32 lower-case hex digits
  // The plain settings as stored (absent keys took the cache's defaults), compared as values.
  Json detector_mode;
  Json detection_model;
  double detection_threshold = 0.25;
  Json max_faces;
  Json detection_target = "face";
  std::string detection_options_key;
  // The boxes are in this frame's pixels: a hit needs the same size and element type, which
  // the thumbnail fingerprint alone cannot tell.
  int frame_rows = 0;
  int frame_cols = 0;
  int frame_type = 0;
};

// Thread-safe; every public operation holds the cache's own mutex for its whole duration, so
// invalidating from another thread never frees an entry that a frame is using (entries are shared).
class DetectionCache {
 public:
  // The entry when the frame and every detection setting match; nothing otherwise (the entry stays).
  std::shared_ptr<const CachedResult> get_cached_result(const cv::Mat& frame, const BlurConfigDict& blur_config);
  // Replaces the entry; keeps `faces` as given, no copies of the records.
  void store_result(const cv::Mat& frame, DetectionRecordList faces, const BlurConfigDict& blur_config);
  void invalidate();

  // MD5 of the frame's 64 x 64 INTER_AREA thumbnail bytes; an empty frame fails.
  std::string _compute_frame_hash(const cv::Mat& frame) const;
  static bool _config_matches(const CachedResult& cached, const Json& detector_mode, const Json& detection_model,
                              double detection_threshold, const Json& max_faces, const Json& detection_target = "face",
                              const std::string& detection_options_key = "");
  // The value as a number in ".6f" form; `fallback` when it is missing or does not convert.
  static std::string _float_key(const Json* value, double fallback = 0.0);
  // Seven flags, the head switch, the identity target and five thresholds joined by "|".
  static std::string _detection_options_key(const BlurConfigDict& blur_config);

 private:
  std::mutex _lock;
  std::shared_ptr<const CachedResult> _cached;
  cv::Size _downsample_size{64, 64};
};

}  // namespace veilcore
