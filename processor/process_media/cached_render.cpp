#include "process_media/cached_render.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

#include "process_media/motion.h"
#include "process_media/preview_support.h"
#include "process_media/review_policy.h"
#include "process_media/values.h"
#include "system/errors.h"
#include "system/logging.h"
#include "veilcore/app/domains/face_blur/overlay_manager.h"
#include "veilcore/app/domains/face_blur/person_policy.h"

namespace veilcore {

namespace {

const vsys::Logger& logger() { return vsys::get_logger("process_media"); }

// Far beyond any frame, so truncating a box value to an integer is always defined.
constexpr double kCoordinateLimit = 1e15;

std::int64_t truncated(double value) {
  return static_cast<std::int64_t>(std::trunc(std::clamp(value, -kCoordinateLimit, kCoordinateLimit)));
}

// The record's source box: `raw_bbox` when not empty, else `bbox`; unclamped, because bodies
// and plates are drawn from their box as given. Nothing unless it holds four finite numbers.
std::optional<DetectionBox> source_box(const Json& face, const Json*& source) {
  const Json* raw = _member(face, "raw_bbox");
  source = _is_empty(raw) ? _member(face, "bbox") : raw;
  if (!source || !source->is_array() || source->size() < 4) return std::nullopt;
  DetectionBox box{};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto number = _number_value((*source)[i]);
    if (!number) return std::nullopt;
    box[i] = *number;
  }
  return box;
}

std::string class_text(const Json& face) {
  const Json* value = _member(face, "class_name");
  return _is_empty(value) ? "face" : _text_form(*value);
}

std::optional<FaceKeypoints> render_landmarks(const Json& face, int width, int height) {
  const Json* value = _member(face, "landmarks");
  const auto points = value ? _safe_face_landmarks(*value, width, height) : std::nullopt;
  if (!points) return std::nullopt;
  FaceKeypoints keypoints{};
  for (std::size_t i = 0; i < points->size(); ++i) {
    keypoints[i] = {static_cast<float>((*points)[i][0]), static_cast<float>((*points)[i][1])};
  }
  return keypoints;
}

bool forces_plain_blur(const Json& face) {
  const Json* lost = _member(face, "track_lost");
  const Json* motion = _member(face, "_stride_motion");
  return (lost && lost->is_boolean() && lost->get<bool>()) ||
         (motion && motion->is_string() && *motion == STRIDE_MOTION_EXPANDED_FALLBACK);
}

std::vector<OverlayLayer> requested_overlay_layers(const BlurConfig& config) {
  std::vector<OverlayLayer> layers;
  if (config.blur_type != BLUR_OVERLAY) return layers;
  try {
    const Json overlay_id = config.overlay_id ? Json(*config.overlay_id) : Json(nullptr);
    for (auto& layer : overlay_manager().resolve_layers(Json(config.overlay_ids), overlay_id)) {
      layers.push_back({std::move(layer.image), std::move(layer.placement), std::move(layer.prepared)});
    }
  } catch (const std::exception& error) {
    // Without layers every region gets the plain blur, which still hides it.
    logger().warning("Overlay layers could not be resolved: %s", error.what());
    layers.clear();
  }
  return layers;
}

}  // namespace

CachedDetectionRender _plan_cached_detection_render(const Json& faces, int width, int height,
                                                    const BlurConfig& config) {
  CachedDetectionRender plan;
  if (!faces.is_array()) return plan;
  const double padding = std::isfinite(config.face_padding) ? config.face_padding : 0.0;

  // First pass: policy and geometry; per record whether it has a box, is a visible person
  // and is drawn as a rectangle.
  std::vector<bool> has_box;
  std::vector<bool> blur_rect;
  std::vector<RegionBox> region_boxes;  // what is drawn: a face's whole padded box, cut by the renderer
  std::vector<Json> visible_detections;
  long long index = 0;
  for (const Json& face : faces) {
    if (!face.is_object()) throw vsys::TypeError("Detection records must be objects.");
    const auto state = _cached_detection_blur_state(face, index++, config);
    Json record = face;
    const Json* source = nullptr;
    const auto box = source_box(face, source);
    bool visible = false;
    if (box) {
      const auto [x1, y1, x2, y2] = *box;
      const std::string class_name = class_text(face);
      const bool rect_class = class_name == "plate" || class_name == "body";
      Json drawing_box;
      std::array<std::int64_t, 4> whole{};
      if (rect_class || padding <= 0.0) {
        whole = {truncated(x1), truncated(y1), truncated(x2), truncated(y2)};
        drawing_box = Json::array({whole[0], whole[1], whole[2], whole[3]});
      } else {
        const double bw = x2 - x1;
        const double bh = y2 - y1;
        whole = {truncated(x1 - bw * padding), truncated(y1 - bh * padding), truncated(x2 + bw * padding),
                 truncated(y2 + bh * padding)};
        drawing_box = Json::array({std::max<std::int64_t>(0, whole[0]), std::max<std::int64_t>(0, whole[1]),
                                   std::min<std::int64_t>(width, whole[2]), std::min<std::int64_t>(height, whole[3])});
      }
      region_boxes.push_back({static_cast<double>(whole[0]), static_cast<double>(whole[1]),
                              static_cast<double>(whole[2]), static_cast<double>(whole[3])});
      record["bbox"] = std::move(drawing_box);
      record["raw_bbox"] = *source;
      visible = state.policy == POLICY_UNBLUR && _class_uses_selective_blur(class_name, config);
      blur_rect.push_back(config.use_rect || rect_class);
    } else {
      blur_rect.push_back(true);
      region_boxes.emplace_back();
    }
    has_box.push_back(box.has_value());
    record["identity_id"] = state.identity_id ? Json(*state.identity_id) : Json();
    record["policy_key"] = state.policy_key;
    record["blurred"] = state.blurred;
    record["policy"] = state.policy;
    if (visible) visible_detections.push_back(record);
    plan.faces.push_back(std::move(record));
  }

  // Second pass: the person rule, then one region per record that stays blurred.
  const Json active_selective_target = config.selective_blur_target.empty() ? "face" : config.selective_blur_target;
  for (std::size_t i = 0; i < plan.faces.size(); ++i) {
    Json& record = plan.faces[i];
    if (!record["blurred"].get<bool>()) continue;
    if (!has_box[i]) {
      // Blurred but nowhere to draw: the whole frame is covered rather than the person left visible.
      record["bbox"] = Json::array({0, 0, width, height});
      plan.blur_regions.push_back({{0.0, 0.0, static_cast<double>(width), static_cast<double>(height)}, true});
      plan.overlay_landmarks.emplace_back();
      plan.overlay_force_blur.push_back(true);
      continue;
    }
    if (suppresses_blur_for_visible_person(record, visible_detections, active_selective_target)) {
      record["blurred"] = false;
      record["policy"] = POLICY_UNBLUR;
      record["suppressed_by_person_policy"] = true;
      continue;
    }
    const RegionBox& region = region_boxes[i];
    if (!BlurProcessor::_draws_pixels({width, height}, region)) {
      record["blurred"] = false;  // nothing of it in the frame: nothing drawn, nothing claimed
      continue;
    }
    plan.blur_regions.push_back({region, blur_rect[i]});
    const std::string lowered = _lower(class_text(record));
    plan.overlay_landmarks.push_back(lowered == "face" || lowered == "head" ? render_landmarks(record, width, height)
                                                                            : std::nullopt);
    plan.overlay_force_blur.push_back(forces_plain_blur(record));
  }
  return plan;
}

std::pair<cv::Mat, Json> _render_preview_from_cached_detections(const cv::Mat& frame, const Json& faces,
                                                                const BlurConfig& config) {
  cv::Mat processed = frame.clone();
  const int height = processed.rows;
  const int width = processed.cols;
  CachedDetectionRender plan = _plan_cached_detection_render(faces, width, height, config);
  const int intensity = _effective_blur_intensity(config);

  const std::vector<OverlayLayer> layers = requested_overlay_layers(config);
  const cv::Mat overlay_image = layers.empty() ? cv::Mat() : layers.front().image;
  const std::optional<std::string> overlay_placement =
      layers.empty() ? std::nullopt : layers.front().placement;
  BlurProcessor renderer;
  renderer.apply_regions(processed, plan.blur_regions, config.blur_type, intensity, overlay_image, overlay_placement,
                         layers, plan.overlay_landmarks, plan.overlay_force_blur, config.blur_feather);

  _draw_debug_boxes_if_enabled(processed, plan.faces, config);

  // Drawn last, so debug boxes inside a hand-drawn region are hidden too. The pieces come from the
  // renderer's cache: the regions are the same on every frame of a video.
  if (!config.manual_blur_regions.empty()) {
    const auto groups =
        BlurProcessor::_manual_region_groups(height, width, config.manual_blur_regions, config.blur_feather);
    if (!groups->empty()) renderer._apply_manual_region_groups(processed, *groups, config.blur_type, intensity);
  }
  return {std::move(processed), std::move(plan.faces)};
}

}  // namespace veilcore
