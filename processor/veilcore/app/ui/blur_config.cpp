/*
 * Copies the settings record and flattens it into the JSON object handed on as its dictionary
 * form. Neither method changes the record or checks its values, so what the writers stored goes
 * out as it is. The key strings are the contract with whoever reads the dictionary.
 */
#include "veilcore/app/ui/blur_config.h"

namespace veilcore {
namespace {

// Keeps the key present with a null when there is no value, so a reader can tell an unset
// enable_head_detection from false.
template <typename T>
Json optional_value(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

// A new field is picked up here by itself, whereas to_dict needs a line of its own for it.
BlurConfig BlurConfig::snapshot() const {
  // Every member is a value type (strings, vectors, maps, JSON), so a copy shares nothing.
  return *this;
}

BlurConfigDict BlurConfig::to_dict() const {
  // Starting from an explicit object and array keeps an empty policy or region list as an empty
  // container.
  Json policy = Json::object();
  for (const auto& [key, value] : identity_policy) policy[key] = value;
  Json regions = Json::array();
  for (const auto& region : manual_blur_regions) regions.push_back(region);

  BlurConfigDict dict = Json::object();
  dict["blur_type"] = blur_type;
  dict["blur_intensity"] = blur_intensity;
  dict["blur_feather"] = blur_feather;
  dict["overlay_id"] = optional_value(overlay_id);
  dict["overlay_ids"] = overlay_ids;
  dict["max_faces"] = max_faces;
  dict["detector_mode"] = detector_mode;
  dict["detection_model"] = detection_model;
  dict["detection_threshold"] = detection_threshold;
  dict["face_threshold"] = face_threshold;
  dict["head_threshold"] = head_threshold;
  dict["body_threshold"] = body_threshold;
  dict["face_padding"] = face_padding;
  dict["use_rect"] = use_rect;
  dict["draw_debug_boxes"] = draw_debug_boxes;
  dict["enable_latency_logging"] = enable_latency_logging;
  dict["save_review_crops"] = save_review_crops;
  dict["detection_target"] = detection_target;
  dict["enable_face_detection"] = enable_face_detection;
  dict["enable_head_detection"] = optional_value(enable_head_detection);
  dict["enable_body_detection"] = enable_body_detection;
  dict["selective_blur"] = selective_blur;
  dict["selective_blur_target"] = selective_blur_target;
  dict["staff_policy"] = staff_policy;
  // The move empties only the local built above, not the record's identity_policy; the regions
  // below work the same way.
  dict["identity_policy"] = std::move(policy);
  dict["staff_gallery_dir"] = optional_value(staff_gallery_dir);
  dict["staff_match_threshold"] = staff_match_threshold;
  dict["body_reid_threshold"] = body_reid_threshold;
  dict["ignore_small_faces"] = ignore_small_faces;
  dict["min_face_size_pct"] = min_face_size_pct;
  dict["frame_stride"] = frame_stride;
  dict["enable_360_blur"] = enable_360_blur;
  dict["vcam_source"] = vcam_source;
  dict["vcam_enabled"] = vcam_enabled;
  dict["recording_output_dir"] = optional_value(recording_output_dir);
  dict["enable_plate_detection"] = enable_plate_detection;
  dict["plate_threshold"] = plate_threshold;
  dict["manual_blur_regions"] = std::move(regions);
  dict["manual_only"] = manual_only;
  dict["skip_embeddings"] = skip_embeddings;
  return dict;
}

}  // namespace veilcore
