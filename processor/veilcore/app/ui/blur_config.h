// The settings record of one job or live stream, and the dictionary form in which the frame
// engine receives it. The record stores what it is given; its writers keep values in range.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "veilcore/app/core/shared_types.h"
#include "veilcore/app/ui/output_quality.h"

namespace veilcore {

// A plain aggregate: any subset of fields can be given by name, e.g.
// BlurConfig{.blur_type = "solid", .max_faces = 5}; the rest keep these defaults.
struct BlurConfig {
  BlurType blur_type = BLUR_GAUSSIAN;
  int blur_intensity = 100;
  double blur_feather = 8.0;
  std::optional<OverlayId> overlay_id{};
  std::vector<OverlayId> overlay_ids{};
  int max_faces = 50;
  std::string detector_mode = "speed";
  std::string detection_model = "standard";
  double detection_threshold = 0.3;
  double face_threshold = 0.3;
  double head_threshold = 0.4;
  double body_threshold = 0.5;
  double face_padding = 0.1;
  bool use_rect = false;
  bool draw_debug_boxes = false;
  bool enable_latency_logging = false;
  bool save_review_crops = false;
  std::string detection_target = "face";
  bool enable_face_detection = true;
  std::optional<bool> enable_head_detection{};  // no value: follow detection_target
  bool enable_body_detection = false;
  bool selective_blur = false;
  std::string selective_blur_target = "face";
  std::string staff_policy = "keep_visible";
  IdentityPolicy identity_policy{};
  std::optional<std::string> staff_gallery_dir{};
  double staff_match_threshold = 0.5;
  double body_reid_threshold = 0.5;
  bool ignore_small_faces = false;
  double min_face_size_pct = 2.0;
  int frame_stride = 1;
  bool enable_360_blur = true;
  std::string vcam_source = "0";
  bool vcam_enabled = false;
  std::optional<std::string> recording_output_dir{};
  int image_output_quality = DEFAULT_IMAGE_OUTPUT_QUALITY;
  int video_output_crf = DEFAULT_VIDEO_OUTPUT_CRF;
  bool enable_plate_detection = false;
  double plate_threshold = 0.4;
  std::vector<ManualBlurRegion> manual_blur_regions{};
  bool manual_only = false;
  bool skip_embeddings = false;

  // A fully independent copy, safe to hand to another thread.
  BlurConfig snapshot() const;

  // Every field but the two export-quality ones, in field order, with containers of its own.
  // The job layer may add "enable_detection_cache" (absent: true) and "retain_lost_tracks"
  // (absent: false).
  BlurConfigDict to_dict() const;
};

}  // namespace veilcore
