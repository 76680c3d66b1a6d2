// The frame engine's result step (records, regions, overlays, plates, hand-drawn regions, the
// frame result), its configuration changes and the auxiliary models' warm-ups.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "system/errors.h"
#include "system/logging.h"
#include "veilcore/app/core/config.h"
#include "veilcore/app/core/model_manager.h"
#include "veilcore/app/domains/face_blur/person_policy.h"
#include "veilcore/app/services/face_blur_results.h"
#include "veilcore/app/services/face_blur_service_lite.h"
#include "veilcore/app/services/face_blur_settings.h"
#include "veilcore/app/services/latency_logger.h"
#include "veilcore/app/utils/literal_notation.h"

namespace veilcore {

namespace {

const vsys::Logger& logger() { return vsys::get_logger("veilcore.app.services.face_blur_service_lite"); }

// These classes get a straight rectangle whatever the shape setting says, and their boxes are not
// padded.
bool is_rect_class(const std::string& class_name) { return class_name == "body" || class_name == "plate"; }

// The hand-drawn shapes as mask groups for a frame of `rows` x `cols`; null when there are none.
std::shared_ptr<const std::vector<std::vector<ExpandedMask>>> manual_groups_of(const Json& manual_regions, int rows,
                                                                              int cols, double blur_feather) {
  // The type is checked before get_ref, which throws on a value that is not an array. A null
  // result lets callers skip the manual step altogether.
  if (!manual_regions.is_array() || manual_regions.empty()) return nullptr;
  return BlurProcessor::_manual_region_groups(rows, cols, manual_regions.get_ref<const Json::array_t&>(), blur_feather);
}
bool has_landmark_class(const std::string& class_name) { return class_name == "face" || class_name == "head"; }

// Makes an empty text count as absent, so that the next source of an identity or label is tried.
std::optional<std::string> non_empty(const std::optional<std::string>& value) {
  return value && !value->empty() ? value : std::nullopt;
}

// The settings' policy map; entries that are not texts say nothing.
IdentityPolicy identity_policy_of(const BlurConfigDict& blur_config) {
  // A missing or malformed map gives an empty policy instead of an error, and the decisions then
  // rest on the other settings.
  IdentityPolicy policy;
  const Json* value = find_setting(blur_config, "identity_policy");
  if (value == nullptr || !value->is_object()) return policy;
  for (const auto& [key, entry] : value->items()) {
    if (entry.is_string()) policy.emplace(key, entry.get<std::string>());
  }
  return policy;
}

// An empty entry counts as no entry, so the lookup in displayed_policy moves on to the next key.
std::optional<std::string> policy_entry(const IdentityPolicy& policy, const std::string& key) {
  const auto it = policy.find(key);
  return it != policy.end() && !it->second.empty() ? std::optional<std::string>(it->second) : std::nullopt;
}

// The policy the user sees: the entry for the record's key, else for its track or face key,
// else what the decision did.
std::string displayed_policy(const IdentityPolicy& policy, const std::string& key, const std::string& fallback_key,
                             bool blurred) {
  // The identity's own entry wins over the track's. If the identity has no entry and "track:7"
  // says "blur", the answer is "blur". This text is for display and does not change the decision.
  if (auto entry = policy_entry(policy, key)) return *entry;
  if (auto entry = policy_entry(policy, fallback_key)) return *entry;
  return blurred ? "blur" : "unblur";
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// What the identity decision is about: a record of the one class identities apply to, or of
// any class when there is none.
bool is_selective_class(const std::optional<std::string>& active_selective_target, const std::string& class_name) {
  // A head counts as a face here, but not the other way round: with target "face" a head passes
  // and a body does not, with target "head" a face does not pass.
  return !active_selective_target || class_name == *active_selective_target ||
         (*active_selective_target == "face" && class_name == "head");
}

// A record that would be blurred, with the region it would get.
struct Candidate {
  // An index into the records, because the person rule may still rewrite the record after the
  // region has been made.
  std::size_t record_index = 0;
  BlurRegion region;
};

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The face's padded box, whole: each side moved out by `padding` times the box's width (left,
// right) or height (top, bottom) and truncated toward zero. The renderer shapes the region on it;
// the record shows it clamped to the frame. Nothing when an edge is not a number.
std::optional<RegionBox> padded_face_box(const std::array<double, 4>& box, double padding) {
  // A padding that is infinite or not a number is treated as no padding, so a bad setting does not
  // cost the face its region.
  if (!std::isfinite(padding)) padding = 0.0;
  // An infinite side with no padding moves by nothing (not by infinity times 0).
  const auto grow = [padding](double size) { return padding == 0.0 ? 0.0 : size * padding; };
  // Both margins come from the original box. For (100, 50, 200, 170) and padding 0.25 they are 25
  // and 30, which gives (75, 20, 225, 200).
  const double dx = grow(box[2] - box[0]);
  const double dy = grow(box[3] - box[1]);
  RegionBox padded = {box[0] - dx, box[1] - dy, box[2] + dx, box[3] + dy};
  for (double& edge : padded) {
    // Tested before the clamp, which would let a NaN through. Infinite edges do pass and end at
    // the coordinate limit.
    if (std::isnan(edge)) return std::nullopt;
    edge = std::clamp(std::trunc(edge), -BlurProcessor::MAX_REGION_COORDINATE, BlurProcessor::MAX_REGION_COORDINATE);
  }
  return padded;
}

// The padded box clamped to 0 on the left and top and to the frame's width and height on the right
// and bottom; a box wholly outside stays inverted.
RecordBox record_box_in(const RegionBox& padded, int frame_height, int frame_width) {
  // In a 640 by 480 frame (-12, 20, 650, 200) becomes (0, 20, 640, 200). A box from 700 to 750
  // keeps its left edge at 700 but gets 640 on the right, so it comes out inverted. The limit set
  // in padded_face_box keeps the casts within range.
  const auto edge = [](double value) { return static_cast<std::int64_t>(value); };  // whole and bounded already
  return RecordBox::integers(edge(std::max(0.0, padded[0])), edge(std::max(0.0, padded[1])),
                             edge(std::min(static_cast<double>(frame_width), padded[2])),
                             edge(std::min(static_cast<double>(frame_height), padded[3])));
}


}  // namespace

// ----- Helpers shared with tests -----

RegionOverlayInputs region_overlay_inputs(const std::vector<FaceResultRecord>& records) {
  // Builds two lists that run in step with the regions: the n-th entry belongs to the n-th region.
  // That holds because blurred records and their regions are kept in the same order. With three
  // records of which the second is not blurred, entries 0 and 1 stand for records 0 and 2.
  RegionOverlayInputs inputs;
  for (const FaceResultRecord& record : records) {
    if (!record.blurred) continue;
    std::optional<FaceKeypoints> points;
    if (record.landmarks) {
      points.emplace();
      for (std::size_t i = 0; i < points->size(); ++i) {
        (*points)[i] = {static_cast<float>((*record.landmarks)[i][0]), static_cast<float>((*record.landmarks)[i][1])};
      }
    }
    // A record without landmarks still adds an empty entry; leaving it out would shift the points
    // of all later regions.
    inputs.landmarks.push_back(points);
    // A lost track has no fresh landmarks, so its region is marked for forced blur.
    inputs.force_blur.push_back(record.track_lost);
  }
  return inputs;
}

// ----- Result step -----

void FaceBlurServiceLite::_raise_detector_load_failure(const std::string& tier, const HeadDetectorModel& detector) {
  // Does not return. The detector's own error is added to the message and also attached as the
  // cause, so a caller can still inspect it.
  const std::exception_ptr cause = detector.init_error();
  std::string message = tier + " detection model failed to initialize";
  if (cause) message += ": " + vsys::describe(cause);
  throw vsys::RuntimeError(message, cause);
}

// Works on a copy, so the base frame stays as it was and the same plan can be drawn again.
cv::Mat FrameDrawing::draw() const {
  cv::Mat output = base.clone();
  // A renderer of its own, so that drawing needs nothing from the engine beyond what the plan
  // holds.
  BlurProcessor renderer;
  // The first layer also serves as the single overlay image. Without layers an empty image is
  // passed.
  const cv::Mat overlay_image = layers.empty() ? cv::Mat() : layers.front().image;
  const std::optional<std::string> overlay_placement = layers.empty() ? std::nullopt : layers.front().placement;
  renderer.apply_regions(output, regions, blur_type, intensity, overlay_image, overlay_placement, layers,
                         per_region.landmarks, per_region.force_blur, feather);
  // Hand-drawn shapes come last and therefore work on pixels that the detected regions have
  // already changed.
  if (manual_groups && !manual_groups->empty()) renderer._apply_manual_region_groups(output, *manual_groups, blur_type, intensity);
  return output;
}

// Plans and draws in one go. Callers that want to draw later use _plan_result and keep the
// FrameDrawing.
FrameResult FaceBlurServiceLite::_build_result(const cv::Mat& frame, const STrackList& stracks,
                                               const DetectionRecordList& face_dicts,
                                               const DetectionRecordList& plate_dicts,
                                               const BlurConfigDict& blur_config, const RenderSettings& computed,
                                               bool effective_tracking, const std::optional<cv::Mat>& render_frame) {
  FrameDrawing drawing;
  FrameResult result = _plan_result(frame, stracks, face_dicts, plate_dicts, blur_config, computed, effective_tracking,
                                    render_frame, drawing);
  result.processed_frame = drawing.draw();
  return result;
}

// Decides everything about the frame without changing a pixel: it collects records and regions,
// then fills `drawing` with all that draw() needs. The result's processed_frame is left for the
// caller to set.
FrameResult FaceBlurServiceLite::_plan_result(const cv::Mat& frame, const STrackList& stracks,
                                              const DetectionRecordList& face_dicts,
                                              const DetectionRecordList& plate_dicts,
                                              const BlurConfigDict& blur_config, const RenderSettings& computed,
                                              bool effective_tracking, const std::optional<cv::Mat>& render_frame,
                                              FrameDrawing& drawing) {
  const std::string blur_type = setting_text(blur_config, "blur_type", BLUR_GAUSSIAN).value_or("");
  const double blur_feather = setting_number(blur_config, "blur_feather", 8.0);
  const double face_padding = setting_number(blur_config, "face_padding", 0.0);
  const bool selective_blur = setting_switch(blur_config, "selective_blur", false);
  const std::string staff_policy = setting_text(blur_config, "staff_policy", "keep_visible").value_or("");
  const IdentityPolicy identity_policy = identity_policy_of(blur_config);
  const std::optional<std::string> active_target = _active_selective_blur_target(blur_config);

  _validate_render_frame(frame, render_frame);
  // Refuses an engine that has not been initialized, even though draw() makes a renderer of its
  // own.
  if (!blur_processor) throw vsys::RuntimeError("The frame engine has no renderer; it must be initialized first.");
  // Only the base's size matters to the plan; its pixels are read by the drawing alone.
  const cv::Mat& base = render_frame ? *render_frame : frame;

  std::vector<FaceResultRecord> records;
  {
    // Measures the choice of regions, not the pixel work, which happens later in
    // FrameDrawing::draw.
    LatencyTimer timer = latency_logger().timer("blur_apply");
    auto [collected, regions] = _collect_detection_blur_candidates(
        base, stracks, face_dicts, face_padding, selective_blur, staff_policy, identity_policy, computed.use_rect,
        effective_tracking, active_target, !setting_switch(blur_config, "skip_embeddings", false));
    records = std::move(collected);
    // Plates are added behind the other detections in both lists, which keeps records and regions
    // in step for region_overlay_inputs. Without tracking, plate_dicts is not read here.
    if (effective_tracking) {
      const std::vector<BlurRegion> plate_regions = _collect_plate_blur_candidates(base, plate_dicts, records);
      regions.insert(regions.end(), plate_regions.begin(), plate_regions.end());
    }
    // Layers are looked up for the overlay type alone; for other types the list stays empty and so
    // does the overlay image in draw().
    if (blur_type == BLUR_OVERLAY) {
      drawing.layers = _resolved_overlay_layers(setting_value(blur_config, "overlay_ids"),
                                                setting_value(blur_config, "overlay_id"));
    }
    drawing.regions = std::move(regions);
    // Has to wait for the person rule and the plates, since it reads the final blurred flags.
    drawing.per_region = region_overlay_inputs(records);
    timer.set_metadata({{"faces", records.size()}, {"blur_type", blur_type}, {"padding", face_padding}});
  }

  // Comes after the collection, which still reads the track cache that this call prunes.
  if (effective_tracking) _cleanup_stale_tracks();
  const Json* manual_regions = find_setting(blur_config, "manual_blur_regions");
  if (manual_regions != nullptr) {
    drawing.manual_groups = manual_groups_of(*manual_regions, base.rows, base.cols, blur_feather);
  }
  // Copies the image header and not the pixels, so the frame must stay unchanged until the drawing
  // is done.
  drawing.base = base;
  drawing.blur_type = blur_type;
  drawing.intensity = computed.effective_intensity;
  drawing.feather = blur_feather;

  FrameResult result;
  // Counted before the next line moves the records away.
  result.total_faces = _result_detection_count(records, blur_config);
  result.faces = std::move(records);
  return result;
}

// With faces and bodies both detected, one person can give a record of each kind, so the larger
// count stands for the people. Three faces, two bodies and one plate give max(3, 2) + 1 = 4.
std::int64_t FaceBlurServiceLite::_result_detection_count(const std::vector<FaceResultRecord>& face_detections,
                                                          const BlurConfigDict& blur_config) {
  const DetectionFlags flags = _effective_detection_flags(blur_config);
  // With one of the two kinds off there are no pairs to merge, and each record counts once.
  if (!flags.face_enabled || !flags.body_enabled) return static_cast<std::int64_t>(face_detections.size());
  std::int64_t faces = 0;
  std::int64_t bodies = 0;
  std::int64_t others = 0;
  for (const FaceResultRecord& record : face_detections) {
    // A record without a class counts as a face.
    const std::string& class_name = record.class_name.empty() ? std::string("face") : record.class_name;
    if (class_name == "face" || class_name == "head") {
      ++faces;
    } else if (class_name == "body") {
      ++bodies;
    } else {
      ++others;
    }
  }
  return std::max(faces, bodies) + others;
}

// Drops cached identities of tracks the tracker no longer holds, neither as tracked nor as lost.
// Those with an identity move to _recent_identities, which is then cut back to 50 entries from its
// beginning. Without a tracker nothing is dropped, as there is no list to judge by.
void FaceBlurServiceLite::_cleanup_stale_tracks() {
  if (!head_detector) return;
  const BoTSORT* tracker = head_detector->tracker();
  if (tracker == nullptr) return;
  const auto is_valid = [&](std::int64_t track_id) {
    const auto holds = [&](const STrackList& tracks) {
      return std::any_of(tracks.begin(), tracks.end(), [&](const auto& track) { return track->track_id == track_id; });
    };
    return holds(tracker->tracked_stracks) || holds(tracker->lost_stracks);
  };
  // The ids are gathered first, because erasing inside the loop over the cache would invalidate
  // its iterator.
  std::vector<std::int64_t> stale;
  for (const auto& [track_id, entry] : _track_cache) {
    if (!is_valid(track_id)) stale.push_back(track_id);
  }
  for (const std::int64_t track_id : stale) {
    const auto it = _track_cache.find(track_id);
    // A copy, since the erase on the next line destroys the entry that `it` points to.
    const TrackIdentityEntry entry = it->second;
    _track_cache.erase(track_id);
    // A newer entry replaces an older one of the same identity. Tracks that were never identified
    // leave nothing behind.
    if (entry.identity_id && !entry.identity_id->empty()) _recent_identities.insert_or_assign(*entry.identity_id, entry);
  }
  while (_recent_identities.size() > 50) _recent_identities.erase(_recent_identities.begin()->first);
}

std::pair<std::vector<FaceResultRecord>, std::vector<BlurRegion>> FaceBlurServiceLite::_collect_detection_blur_candidates(
    const cv::Mat& frame, const STrackList& stracks, const DetectionRecordList& face_dicts, double face_padding,
    bool selective_blur, const std::string& staff_policy, const IdentityPolicy& identity_policy, bool use_rect,
    bool is_tracking, const std::optional<std::string>& active_selective_target, bool embedding_grace_enabled) {
  // Works in two passes. The first makes one record per detection, decides on its blur and notes a
  // candidate region; the second withdraws candidates that belong to a visible person. It needs
  // all records, because the visible part may come after the hidden one in the list.
  std::vector<FaceResultRecord> records;
  std::vector<Candidate> candidates;
  std::vector<bool> person_visible;
  // One source is used per call: the tracks when tracking, otherwise the plain detections. The
  // other list is not read.
  const std::size_t count = is_tracking ? stracks.size() : face_dicts.size();
  records.reserve(count);

  for (std::size_t i = 0; i < count; ++i) {
    FaceResultRecord record;
    record.face_id = static_cast<std::int64_t>(i);
    std::array<double, 4> box{};
    RecordBox given_box;
    std::string key;
    std::string fallback_key;
    bool blurred = false;
    bool visible = false;

    if (is_tracking) {
      const STrack& track = *stracks[i];
      box = track.tlbr();
      given_box = RecordBox::reals(box[0], box[1], box[2], box[3]);
      const auto cached = _track_cache.find(track.track_id);
      const bool has_entry = cached != _track_cache.end();
      // The cache entry comes first and the track's own fields are the fallback, for the identity
      // here and for the staff label below.
      std::optional<std::string> identity = has_entry ? non_empty(cached->second.identity_id) : std::nullopt;
      if (!identity) identity = non_empty(track.identity_id);
      std::optional<std::string> staff_label = has_entry ? non_empty(cached->second.staff_label) : std::nullopt;
      if (!staff_label) staff_label = track.staff_label;
      // Pending means that an identity may still come: embeddings are on, the track has no cache
      // entry and has tries left. With a limit of 3, a track after 2 attempts is pending and after
      // 3 it is not.
      const bool pending = embedding_grace_enabled && !has_entry &&
                           track._embedding_attempts < settings().EMBEDDING_MAX_ATTEMPTS;
      // Lets a policy be set for a track that has no identity yet, such as "track:7".
      fallback_key = "track:" + std::to_string(track.track_id);
      key = identity.value_or(fallback_key);
      // The tracked path needs a head detector, which names the classes.
      record.class_name = head_detector->class_name_for_id(track.class_id);

      const std::string state = lower(name(track.state));
      record.track_lost = state == "lost";
      record.track_active = state != "lost" && state != "removed";
      record.track_confirmed = track.is_activated;
      // A lost track gets no landmarks here, and region_overlay_inputs turns its track_lost flag
      // into forced blur.
      if (has_landmark_class(record.class_name) && !record.track_lost) {
        record.landmarks = _normalized_render_landmarks(track._scrfd_kps);
      }

      const bool selective_class = is_selective_class(active_selective_target, record.class_name);
      const bool passed_pending = selective_class && pending;
      // A record outside the target class is decided as if selective blur were off, so identity
      // rules for faces do not spill over to bodies.
      blurred = _compute_blur_decision(selective_blur && selective_class, staff_policy, identity_policy,
                                       identity, staff_label, passed_pending, fallback_key);
      if (debug_identity_enabled()) {
        _dbg("BLUR track=" + std::to_string(track.track_id) + " blur=" + bool_text(blurred) +
             " id=" + optional_text(identity) + " staff=" + optional_text(staff_label) +
             " pending=" + bool_text(passed_pending) + " staff_policy=" + staff_policy +
             " cached=" + bool_text(has_entry) + " attempts=" + std::to_string(track._embedding_attempts));
      }
      // A lost or removed track does not count as visible, so it cannot reveal the paired part of
      // a person.
      visible = record.track_active && selective_class && !blurred;
      record.confidence = track.score;
      record.track_id = track.track_id;
      record.identity_id = key;
      record.staff_label = staff_label;
    } else {
      const DetectionRecord& detection = *face_dicts[i];
      box = detection.bbox;
      // Keeps the mark that says whether the detector gave whole numbers, whereas tracked boxes
      // are real numbers.
      given_box = RecordBox{detection.bbox, detection.integer_bbox};
      const std::optional<std::string> identity = non_empty(detection.identity_id);
      // "unknown" is neither a rectangle class nor one with landmarks, so such a record gets a
      // padded box without points.
      record.class_name = detection.class_name.value_or("unknown");
      if (has_landmark_class(record.class_name)) record.landmarks = _normalized_render_landmarks(detection.scrfd_kps);
      // The number is the position in this frame's list, so "face:2" may be another person in the
      // next frame.
      fallback_key = "face:" + std::to_string(i);
      key = identity.value_or(fallback_key);
      const bool selective_class = is_selective_class(active_selective_target, record.class_name);
      // Pending is false here: a plain detection has no track on which an identity could arrive
      // later.
      blurred = _compute_blur_decision(selective_blur && selective_class, staff_policy, identity_policy, identity,
                                       detection.staff_label, false, fallback_key);
      visible = selective_class && !blurred;
      record.confidence = detection.confidence;
      record.identity_id = key;
      record.staff_label = detection.staff_label;
    }

    const bool rect = use_rect || is_rect_class(record.class_name);
    std::optional<RegionBox> region_box;
    if (is_rect_class(record.class_name)) {
      record.bbox = given_box;
      region_box = box;
    } else {
      // A box with an edge that is not a number yields no region. Its record then shows the box as
      // given and is not marked as blurred.
      region_box = padded_face_box(box, face_padding);
      record.bbox = region_box ? record_box_in(*region_box, frame.rows, frame.cols)
                               : RecordBox::reals(box[0], box[1], box[2], box[3]);
    }
    record.raw_bbox = box;
    record.landmarks_count = record.landmarks ? 5 : 0;
    record.policy_key = key;
    record.policy = displayed_policy(identity_policy, key, fallback_key, blurred);
    // The decision stands for the person rule below; the record says blurred only when pixels of
    // its region will change, so a region with no pixel in the frame is not reported as hidden.
    record.blurred = blurred && region_box && BlurProcessor::_draws_pixels(frame.size(), *region_box);
    // `i` is also the record's position, because every turn of the loop adds exactly one record.
    if (record.blurred) candidates.push_back({i, BlurRegion{*region_box, rect}});
    records.push_back(std::move(record));
    // Runs in step with the records. It notes the decision itself, not record.blurred, which is
    // also false for a region outside the frame.
    person_visible.push_back(visible);
  }

  // A visible part of a person reveals the paired part: the two are matched by different
  // models and never share an identity.
  std::vector<Json> visible_records;
  // Fixed before the second pass starts, so a record revealed there does not go on to reveal
  // others.
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (person_visible[i]) visible_records.push_back(records[i]);
  }
  const Json target = active_selective_target ? Json(*active_selective_target) : Json(nullptr);
  std::vector<BlurRegion> regions;
  regions.reserve(candidates.size());
  for (const Candidate& candidate : candidates) {
    FaceResultRecord& record = records[candidate.record_index];
    // Record and region change together: the region is left out and the record says "unblur". If
    // one were changed alone, the lists would fall out of step in region_overlay_inputs.
    if (!visible_records.empty() && suppresses_blur_for_visible_person(record, visible_records, target)) {
      record.blurred = false;
      record.policy = "unblur";
      record.suppressed_by_person_policy = true;
    } else {
      regions.push_back(candidate.region);
    }
  }
  return {std::move(records), std::move(regions)};
}

// ----- Landmarks, overlays, plates and hand-drawn regions -----

std::vector<OverlayLayer> FaceBlurServiceLite::_resolved_overlay_layers(const Json& overlay_ids, const Json& overlay_id,
                                                                        OverlayManager* manager) {
  std::vector<ResolvedOverlayLayer> resolved;
  // Any failure ends in an empty list and not in an error, so a broken overlay does not cost the
  // frame its redaction.
  try {
    // Inside the guard: building the process-wide catalogue can fail too.
    OverlayManager& catalogue = manager ? *manager : overlay_manager();
    resolved = catalogue.resolve_layers(overlay_ids, overlay_id);
  } catch (...) {
    // No overlay: the renderer's plain-blur fallback hides the regions.
    return {};
  }
  std::vector<OverlayLayer> layers;
  layers.reserve(resolved.size());
  for (auto& layer : resolved) {
    // Image, placement and prepared data are moved, since `resolved` is not used afterwards.
    layers.push_back(OverlayLayer{std::move(layer.image), std::move(layer.placement), std::move(layer.prepared)});
  }
  return layers;
}

// Plates go through no identity, staff or person rule: each is blurred whenever its box touches
// the frame. Numbering goes on after the existing records, so with 4 records the second plate gets
// face_id 5 and the key "plate:1".
std::vector<BlurRegion> FaceBlurServiceLite::_collect_plate_blur_candidates(const cv::Mat& frame,
                                                                            const DetectionRecordList& plate_dicts,
                                                                            std::vector<FaceResultRecord>& face_detections) {
  std::vector<BlurRegion> regions;
  const std::size_t offset = face_detections.size();
  for (std::size_t i = 0; i < plate_dicts.size(); ++i) {
    const DetectionRecord& plate = *plate_dicts[i];
    // A plate outside the frame gets a record but no region, and its record says that it was not
    // blurred.
    const bool drawn = BlurProcessor::_draws_pixels(frame.size(), plate.bbox);
    if (drawn) regions.push_back(BlurRegion{plate.bbox, true});
    FaceResultRecord record;
    record.face_id = static_cast<std::int64_t>(offset + i);
    record.bbox = RecordBox{plate.bbox, plate.integer_bbox};
    record.raw_bbox = plate.bbox;
    record.confidence = plate.confidence;
    record.class_name = "plate";
    record.identity_id = "plate:" + std::to_string(i);
    record.policy_key = record.identity_id;
    record.blurred = drawn;
    record.policy = "blur";
    face_detections.push_back(std::move(record));
  }
  return regions;
}

// Changes the given frame itself, unlike FrameDrawing::draw, which works on a copy.
void FaceBlurServiceLite::_apply_manual_regions(cv::Mat& frame, const Json& manual_regions,
                                                const std::string& blur_type, int effective_intensity,
                                                double blur_feather) {
  const auto groups = manual_groups_of(manual_regions, frame.rows, frame.cols, blur_feather);
  // Returns before the renderer check, so a call without shapes works on an engine that has none.
  if (!groups || groups->empty()) return;
  if (!blur_processor) throw vsys::RuntimeError("The frame engine has no renderer; it must be initialized first.");
  blur_processor->_apply_manual_region_groups(frame, *groups, blur_type, effective_intensity);
}

// ----- Configuration changes -----

void FaceBlurServiceLite::_handle_config_changes(const BlurConfigDict& blur_config) {
  // Compares the settings with those remembered from the last call and resets just what each
  // change makes invalid. The order matters: the tier comes first, because SCRFD and the identity
  // models further down are built for it. The staff check comes last, when the galleries have been
  // loaded.
  const std::string detection_model =
      normalize_detection_model(setting_value(blur_config, "detection_model", std::string(MODEL_STANDARD)));
  const std::optional<std::string> detection_target = setting_text(blur_config, "detection_target", "face");
  const Json selective_blur = setting_value(blur_config, "selective_blur", false);
  const bool selective_on = is_switch_on(selective_blur);
  const std::optional<std::string> active_target = _active_selective_blur_target(blur_config);
  const bool enable_plates = setting_switch(blur_config, "enable_plate_detection", false);
  const std::optional<std::string> staff_gallery_dir = setting_text(blur_config, "staff_gallery_dir", std::nullopt);
  const double staff_match_threshold = setting_number(blur_config, "staff_match_threshold", 0.35);
  // These caches describe tracks and identities of the current run, so they go together when the
  // tracker restarts or the detector changes.
  const auto clear_identity_caches = [this] {
    _track_cache.clear();
    _recent_identities.clear();
    _review_saved_track_ids.clear();
  };
  const auto reset_tracker = [this] {
    if (!head_detector) return;
    if (BoTSORT* tracker = head_detector->tracker()) tracker->reset();
  };

  // The first call remembers the tier without building a detector; the comparison starts with the
  // second call.
  if (!_last_detection_model) {
    _last_detection_model = detection_model;
  } else if (detection_model != *_last_detection_model) {
    logger().info("Detection model changed: %s -> %s", _last_detection_model->c_str(), detection_model.c_str());
    // The new detector is built while the old one is still in place. If this throws, the
    // remembered tier is unchanged and the next call tries again.
    std::unique_ptr<HeadDetectorModel> detector = _create_head_detector(detection_model, detection_target.value_or("face"));
    // A tier that does not load must not silently replace the working detector: redaction
    // would stop with the change reported as done, and nothing would try again.
    if (!detector->loaded()) _raise_detector_load_failure(detection_model, *detector);
    head_detector = std::move(detector);
    // The SCRFD model depends on the tier, so the old one goes, and cached detections of the
    // former head detector go with it.
    _scrfd.reset();
    _scrfd_warmed = false;
    _detection_cache.invalidate();
    clear_identity_caches();
    _last_detection_model = detection_model;
    _release_inactive_detector_sessions();
  }

  const std::vector<std::string> auxiliary = _active_auxiliary_models(blur_config);
  // Follows the tier change, so an SCRFD detector dropped above is built again here for the new
  // tier.
  if (std::find(auxiliary.begin(), auxiliary.end(), "scrfd") != auxiliary.end()) _ensure_scrfd_detector(detection_model);

  if (_last_detection_target && detection_target != _last_detection_target) {
    logger().info("Detection target changed: %s -> %s", _last_detection_target->c_str(),
                  optional_text(detection_target).c_str());
    if (head_detector) {
      // An absent target is not passed to the detector, but the tracker is reset all the same,
      // since its tracks belong to the old target.
      if (detection_target) head_detector->set_detection_target(*detection_target);
      reset_tracker();
    }
    clear_identity_caches();
    // The body registry and gallery are dropped as well. The body step further down builds them
    // again in this same call if bodies are the active target and embeddings are on.
    _body_identity_registry.reset();
    _body_staff_gallery.reset();
    _body_embedding_initialized = false;
    _body_staff_gallery_dir_loaded.reset();
  }
  _last_detection_target = detection_target;

  // Cached detections were made with the old plate setting, so they would lack plates or still
  // contain them. On the first call there is nothing to compare with.
  if (_last_enable_plate_detection && *_last_enable_plate_detection != enable_plates) {
    logger().info("Plate detection changed: %s -> %s", bool_text(*_last_enable_plate_detection), bool_text(enable_plates));
    _detection_cache.invalidate();
  }
  _last_enable_plate_detection = enable_plates;

  // The remembered switch is compared by identity: only a real true or false counts.
  const bool was_on = _last_selective_blur && *_last_selective_blur == Json(true);
  const bool was_off = _last_selective_blur && *_last_selective_blur == Json(false);
  if (was_on && !selective_on) {
    logger().info("Selective blur disabled, clearing identity data");
    clear_identity_caches();
    if (head_detector) {
      if (BoTSORT* tracker = head_detector->tracker()) {
        // Clearing the caches is not enough: after a cache miss the collection falls back to the
        // identity stored on the track, so that has to go too.
        for (const auto& track : tracker->tracked_stracks) track->clear_identity();
      }
    }
  }
  // Starts from fresh tracks, so that identities are gathered from the beginning and not joined to
  // tracks made without them.
  if (selective_on && was_off) {
    logger().info("Selective blur enabled, resetting tracker");
    reset_tracker();
    clear_identity_caches();
  }
  // Identities of the former target say nothing about the new one, as faces and bodies use
  // different models and registries.
  if (selective_on && _last_selective_blur_target && active_target != _last_selective_blur_target) {
    logger().info("Selective blur target changed: %s -> %s", _last_selective_blur_target->c_str(),
                  optional_text(active_target).c_str());
    reset_tracker();
    clear_identity_caches();
  }

  // Identity models are built when embeddings are wanted and not before, and just for the active
  // target.
  const bool embeddings_on = selective_on && !setting_switch(blur_config, "skip_embeddings", false);
  const double body_reid_threshold = setting_number(blur_config, "body_reid_threshold", 0.5);
  if (embeddings_on && active_target == "face" && !_embedding_initialized) {
    _ensure_embedding_models(staff_gallery_dir, staff_match_threshold);
  }
  if (embeddings_on && active_target == "body" && !_body_embedding_initialized) {
    _ensure_body_embedding_models(staff_gallery_dir, body_reid_threshold);
  }
  // Each kind's models are compared with the folder they were really built from, so a folder
  // seen while they could not be reloaded is not taken as loaded.
  if (embeddings_on && detection_target != "plate") {
    if (active_target == "face" && _embedding_initialized && staff_gallery_dir != _face_staff_gallery_dir_loaded) {
      logger().info("Staff gallery changed, reloading face embedding models");
      // The flag goes down first, because _ensure_embedding_models returns at once while it is up.
      _embedding_initialized = false;
      _ensure_embedding_models(staff_gallery_dir, staff_match_threshold);
    }
    if (active_target == "body" && _body_embedding_initialized && staff_gallery_dir != _body_staff_gallery_dir_loaded) {
      logger().info("Staff gallery changed, reloading body embedding models");
      _body_embedding_initialized = false;
      _ensure_body_embedding_models(staff_gallery_dir, body_reid_threshold);
    }
  }

  // Stored after the model builds. If one of them throws, the old switch is still remembered and
  // the next call sees the same change again.
  _last_selective_blur = selective_blur;
  _last_selective_blur_target = active_target;
  _last_staff_gallery_dir = staff_gallery_dir;
  // Runs on every call and not just after a change, so a job whose gallery stays unusable is
  // refused again each time.
  _require_staff_gallery_for_blurring(blur_config);
}

// ----- Warm-ups: once per model object, on black input -----

void FaceBlurServiceLite::_warm_scrfd(double threshold) {
  // Without a detector there is nothing to warm, and the flag stays down for the one that comes
  // later.
  if (!_scrfd || _scrfd_warmed) return;
  const auto start = std::chrono::steady_clock::now();
  const cv::Mat black(640, 640, CV_8UC3, cv::Scalar::all(0));
  // The threshold is held within 0 to 1, so 1.4 is passed as 1.0.
  _scrfd->detect(black, std::array<std::int64_t, 2>{640, 640}, std::max(0.0, std::min(1.0, threshold)));
  // Raised after the pass: if the detector throws, the next call warms it again.
  _scrfd_warmed = true;
  logger().info("SCRFD warm-up complete (%.0fms)", elapsed_ms(start));
}

void FaceBlurServiceLite::_warm_plate_detector() {
  if (_plate_warmed) return;
  const auto start = std::chrono::steady_clock::now();
  // Creates the detector when needed and loads its model. That is the whole warm-up here, with no
  // picture passed through.
  _ensure_plate_detector()._ensure_loaded();
  _plate_warmed = true;
  logger().info("Plate detector warm-up complete (%.0fms)", elapsed_ms(start));
}

void FaceBlurServiceLite::_warm_arcface() {
  if (!_arcface || _arcface_warmed) return;
  const auto start = std::chrono::steady_clock::now();
  const cv::Mat black(112, 112, CV_8UC3, cv::Scalar::all(0));
  // The reference landmarks stand in for a found face, because a black picture offers none and the
  // embedder needs points to align by.
  const FaceKeypoints kps = ARCFACE_REF_LANDMARKS;
  _arcface->get_embedding(black, kps);
  _arcface_warmed = true;
  logger().info("ArcFace warm-up complete (%.0fms)", elapsed_ms(start));
}

void FaceBlurServiceLite::_warm_fastreid() {
  if (!_fastreid || _fastreid_warmed) return;
  const auto start = std::chrono::steady_clock::now();
  // Rows come first, so this is an upright picture, 256 high and 128 wide, like a standing person.
  const cv::Mat black(256, 128, CV_8UC3, cv::Scalar::all(0));
  _fastreid->get_embedding(black);
  _fastreid_warmed = true;
  logger().info("FastReID warm-up complete (%.0fms)", elapsed_ms(start));
}

}  // namespace veilcore
