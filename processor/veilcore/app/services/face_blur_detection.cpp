// The frame engine's detection pass: which detectors a frame's settings want, one raw head
// detector run shared by faces, heads and bodies, the SCRFD face ensemble, the fair cap,
// plates, and the hand-over to the tracker with its lost-track supplement.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>

#include <opencv2/core.hpp>

#include "system/errors.h"
#include "veilcore/app/core/config.h"
#include "veilcore/app/services/face_blur_service_lite.h"
#include "veilcore/app/services/face_blur_settings.h"
#include "veilcore/app/services/latency_logger.h"
#include "veilcore/app/utils/box_utils.h"

namespace veilcore {

namespace {

// The face class of the models before the head detector names its own.
constexpr int kDefaultFaceClassId = 3;

// Key points come from SCRFD; the frame engine runs it at this one size.
constexpr std::array<std::int64_t, 2> kScrfdInputSize = {640, 640};

// How close a supplemented lost track's last update must be, in frames.
constexpr int kLostTrackGap = 3;

// Takes the list by value, so a caller's own list stays whole and a moved-in one is cut without
// copying. The order is kept; nothing is sorted by score here.
template <typename List>
List first(List list, std::int64_t count) {
  list.resize(first_count(count, list.size()));
  return list;
}

// Moves each record into a shared object, so that several lists, and the detection cache, can
// refer to the same one.
DetectionRecordList shared_records(std::vector<DetectionRecord> records) {
  DetectionRecordList out;
  out.reserve(records.size());
  for (auto& record : records) out.push_back(std::make_shared<DetectionRecord>(std::move(record)));
  return out;
}

// A class threshold for the selection: absent takes `absent`; a value that is no number (null
// included) is no threshold, which the selection reads as its floor.
std::optional<double> selection_threshold(const BlurConfigDict& blur_config, std::string_view key, double absent) {
  const Json* value = find_setting(blur_config, key);
  return value == nullptr ? std::optional<double>(absent) : to_number(*value);
}

// A face record as SCRFD and the ensemble build it: real boxes, no track.
DetectionRecord face_record(const float* row, int face_class_id) {
  DetectionRecord record;
  record.bbox = {row[0], row[1], row[2], row[3]};
  record.confidence = row[4];
  record.class_id = face_class_id;
  record.class_name = "face";
  record.track_id.emplace();
  return record;
}

// SCRFD boxes as N x 5 CV_32F rows; anything else is a malformed result.
cv::Mat scrfd_rows(const cv::Mat& boxes) {
  // An empty matrix may have any type or column count, so it is replaced by a well-formed 0 x 5
  // one before the shape check can reject it.
  if (boxes.empty()) return cv::Mat(0, 5, CV_32F);
  if (boxes.dims != 2 || boxes.cols != 5 || boxes.channels() != 1) {
    throw vsys::ValueError("SCRFD boxes must be rows of five values (x1, y1, x2, y2, score); got " +
                           std::to_string(boxes.rows) + " x " + std::to_string(boxes.cols) + " x " +
                           std::to_string(boxes.channels()) + ".");
  }
  // Shares the pixels of the input instead of copying them, so writing to the returned rows would
  // change the detector's result.
  if (boxes.type() == CV_32F) return boxes;
  cv::Mat rows;
  boxes.convertTo(rows, CV_32F);
  return rows;
}

// Ranking score of the fair cap: a value that is not finite ranks below every finite one.
double ranking_score(const DetectionRecord& record) {
  // NaN must not reach the sort: it compares false with everything, which breaks the strict
  // ordering that stable_sort requires. Positive infinity is also ranked last.
  return std::isfinite(record.confidence) ? record.confidence : -std::numeric_limits<double>::infinity();
}

}  // namespace

// ----- Detection flags and thresholds -----

DetectionFlags FaceBlurServiceLite::_effective_detection_flags(const BlurConfigDict& blur_config) {
  // Leaves before the last rule of this method, which would otherwise switch faces on when nothing
  // else is selected.
  if (setting_switch(blur_config, "manual_only", false)) return {};
  const std::optional<std::string> target = setting_text(blur_config, "detection_target", "face");
  const Json* face_switch = find_setting(blur_config, "enable_face_detection");
  const Json* body_switch = find_setting(blur_config, "enable_body_detection");
  // An explicit switch wins over detection_target, which counts only while the switch is absent.
  // The face flag stands for faces and heads together, so a "head" target turns it on too.
  bool face = face_switch ? is_switch_on(*face_switch) : (target == "face" || target == "head");
  bool body = body_switch ? is_switch_on(*body_switch) : target == "body";
  bool plate = setting_switch(blur_config, "enable_plate_detection", false);
  const Json* head = find_setting(blur_config, "enable_head_detection");
  const bool head_set = head != nullptr && !head->is_null();
  // A head switch that is on enables the shared flag even with faces switched off. With
  // enable_face_detection false and enable_head_detection true, face becomes true here, and
  // _selected_face_head_flags later narrows it to heads only.
  if (head_set) face = face || is_switch_on(*head);
  // A "plate" target overrides the face and body switches, but only while the head switch is unset
  // or null. Once a head switch is given, even one that is off, the individual switches decide.
  if (target == "plate" && !head_set) {
    face = false;
    body = false;
    plate = true;
  }
  // A request that selects nothing falls back to faces, so past this point at least one flag is
  // set.
  if (!face && !body && !plate) face = true;
  return {face, body, plate};
}

// Splits the shared face flag into its two halves. Without a head switch exactly one half can be
// on, chosen by the detection target; with one, both can be on, and neither if both switches are
// off.
FaceHeadFlags FaceBlurServiceLite::_selected_face_head_flags(const BlurConfigDict& blur_config, bool family_enabled) {
  const Json* head = find_setting(blur_config, "enable_head_detection");
  if (head == nullptr || head->is_null()) {
    const bool head_target = setting_text(blur_config, "detection_target", std::nullopt) == "head";
    return {family_enabled && !head_target, family_enabled && head_target};
  }
  // An absent face switch counts as on here, so turning on heads alone by enable_head_detection
  // yields faces and heads. Heads only needs enable_face_detection set to off as well.
  return {family_enabled && setting_switch(blur_config, "enable_face_detection", true),
          family_enabled && is_switch_on(*head)};
}

// Brings the threshold into 0 to 1: 1.7 becomes 1.0 and -0.2 becomes 0.0. The finite test has to
// come before the clamp, since NaN would pass through std::min as 1.0 and filter out nearly every
// face.
double FaceBlurServiceLite::_scrfd_detection_threshold(const BlurConfigDict& blur_config) {
  const double fallback = settings().SCRFD_ENSEMBLE_THRESHOLD;
  double threshold = setting_number(blur_config, "face_threshold", fallback);
  if (!std::isfinite(threshold)) threshold = fallback;
  return std::max(0.0, std::min(1.0, threshold));
}

// Chooses which part of a person identities are matched on, or nothing when selective blur is off
// or neither faces nor bodies are detected. A preference is honoured only if its part is being
// detected: "body" with bodies off and faces on gives "face".
std::optional<std::string> FaceBlurServiceLite::_active_selective_blur_target(const BlurConfigDict& blur_config) {
  if (!setting_switch(blur_config, "selective_blur", false)) return std::nullopt;
  const DetectionFlags flags = _effective_detection_flags(blur_config);
  std::optional<std::string> preferred = setting_text(blur_config, "selective_blur_target", std::nullopt);
  // Any other text, "auto" included, and an absent setting are replaced by a choice made from the
  // detection target.
  if (preferred != "face" && preferred != "body") {
    preferred = setting_text(blur_config, "detection_target", std::nullopt) == "body" ? "body" : "face";
  }
  if (preferred == "body" && flags.body_enabled) return "body";
  if (preferred == "face" && flags.face_enabled) return "face";
  if (flags.face_enabled) return "face";
  if (flags.body_enabled) return "body";
  return std::nullopt;
}

// Lists the models a configuration needs besides the head detector, using the same flag helpers as
// the detection pass so that the two agree. Without a selective target no identity model is named.
std::vector<std::string> FaceBlurServiceLite::_active_auxiliary_models(const BlurConfigDict& blur_config) {
  const DetectionFlags flags = _effective_detection_flags(blur_config);
  const FaceHeadFlags selected = _selected_face_head_flags(blur_config, flags.face_enabled);
  const std::optional<std::string> target = _active_selective_blur_target(blur_config);
  const bool embeddings_enabled = !setting_switch(blur_config, "skip_embeddings", false);
  const bool face_matching = embeddings_enabled && target == "face";
  std::vector<std::string> models;
  // Face matching needs SCRFD even when only heads are detected, because the heads borrow its key
  // points. Heads only with a face target therefore gives scrfd and arcface.
  if (selected.face_enabled || face_matching) models.emplace_back("scrfd");
  if (flags.plate_enabled) models.emplace_back("plate");
  if (face_matching) {
    models.emplace_back("arcface");
  } else if (embeddings_enabled && target == "body") {
    models.emplace_back("fastreid");
  }
  return models;
}

// Finds the score down to which the single raw run must report boxes, so that each later selection
// still finds what it needs. Raising this value above a class threshold would lose boxes that the
// selection can no longer recover.
double FaceBlurServiceLite::_yolox_raw_threshold(const BlurConfigDict& blur_config) {
  const DetectionFlags flags = _effective_detection_flags(blur_config);
  const FaceHeadFlags selected = _selected_face_head_flags(blur_config, flags.face_enabled);
  std::vector<std::string_view> keys;
  if (flags.body_enabled) keys.push_back("body_threshold");
  // Heads bring in the body threshold, and 360-degree faces the head threshold, so the result can
  // lie below the threshold of the wanted class. For heads alone with 0.5 for heads and 0.4 for
  // bodies it is 0.4.
  if (selected.head_enabled) {
    keys.push_back("head_threshold");
    keys.push_back("body_threshold");
  }
  if (selected.face_enabled && setting_switch(blur_config, "enable_360_blur", true)) {
    keys.push_back("face_threshold");
    keys.push_back("head_threshold");
  }
  double lowest = 0.1;
  bool any = false;
  for (const std::string_view key : keys) {
    const Json* value = find_setting(blur_config, key);
    const std::optional<double> number = value ? to_number(*value) : std::nullopt;
    // A threshold that is absent, not a number or outside 0 to 1 counts as 0.1. One such key is
    // enough to pull the whole run down: a face threshold of 0.6 with no head threshold gives 0.1.
    const double threshold = number && std::isfinite(*number) && *number >= 0.0 && *number <= 1.0 ? *number : 0.1;
    // The first key replaces the starting value instead of being compared with it; otherwise
    // thresholds of 0.5 and 0.7 would give 0.1 rather than 0.5. With no keys the result stays 0.1.
    // A repeated key does not change a minimum.
    lowest = any ? std::min(lowest, threshold) : threshold;
    any = true;
  }
  return lowest;
}

// ----- The detection pass of a frame -----

void FaceBlurServiceLite::_publish_input_stages() {
  // Only the detectors this frame ran: the next frame's settings are the same in a video.
  std::vector<std::shared_ptr<FrameInputStage>> stages;
  // Reads the marks left by the latest _run_detection call, so it has to run after that call and
  // before the next one clears them.
  if (_last_pass_inputs.head_raw_pass && head_detector && head_detector->loaded()) {
    if (auto stage = head_detector->input_stage()) stages.push_back(std::move(stage));
  }
  if (_last_pass_inputs.scrfd && _scrfd) {
    if (auto stage = _scrfd->input_stage(kScrfdInputSize)) stages.push_back(std::move(stage));
  }
  // The new list is built before the lock is taken, so readers wait only for the exchange.
  std::lock_guard lock(_input_stages_lock);
  _input_stages = std::move(stages);
}

// Runs one frame from settings to results. With tracking, detections go through the tracker and
// come back as tracks; without it, they stay records and may come from the cache. Plates and the
// size filter follow, then the image result is stored. With plates alone a shorter path is taken
// that uses neither tracker nor cache.
DetectionPass FaceBlurServiceLite::_run_detection(const cv::Mat& frame, const BlurConfigDict& blur_config,
                                                  bool effective_tracking) {
  // Cleared before the manual_only exit, so a frame that runs no detector does not leave the marks
  // of the previous frame behind.
  _last_pass_inputs = {};
  if (setting_switch(blur_config, "manual_only", false)) return {};
  // Assumed true until _detect_selected_image_targets finds that a wanted face or head source is
  // missing.
  _target_detector_available = true;

  const std::int64_t max_faces = setting_integer(blur_config, "max_faces", settings().FACE_MESH_MAX_FACES);
  const DetectionFlags flags = _effective_detection_flags(blur_config);
  const bool ignore_small_faces = setting_switch(blur_config, "ignore_small_faces", false);
  const double min_face_size_pct = setting_number(blur_config, "min_face_size_pct", 2.0);
  const bool enable_360 = setting_switch(blur_config, "enable_360_blur", true);
  const double scrfd_threshold = _scrfd_detection_threshold(blur_config);
  const double ensemble_nms_iou = settings().ENSEMBLE_NMS_IOU;
  const bool cache_enabled = setting_switch(blur_config, "enable_detection_cache", true);
  DetectionPass pass;

  LatencyTimer timer = latency_logger().timer("detection");
  // Returns before the tracker is touched, so its tracks do not age on such a frame, and before
  // the size filter and the cache as well.
  if (flags.plate_enabled && !flags.face_enabled && !flags.body_enabled) {
    DetectionPass plates = _detect_plates_only(frame, blur_config, effective_tracking);
    // The plate records sit in a different list for each mode, so the count has to follow the same
    // choice.
    const std::size_t count = (effective_tracking ? plates.plate_dicts : plates.face_dicts).size();
    timer.set_metadata({{"faces", count},
                        {"cache_hit", false},
                        {"tracking", effective_tracking},
                        {"target", "plate"},
                        {"bbox", "none"}});
    return plates;
  }

  // Wrapped in a lambda so that the detectors run only when needed: on a cache hit it is not
  // called.
  const auto detect_targets = [&] {
    return _detect_selected_image_targets(frame, blur_config, flags.face_enabled, flags.body_enabled, enable_360,
                                          scrfd_threshold, ensemble_nms_iou, max_faces);
  };
  if (effective_tracking) {
    if (head_detector) {
      // Set again for each tracked frame, before the tracker is updated, because the tracker
      // outlives the frame and the settings may differ. Clearing the gap matters as much as
      // setting it, or an earlier frame's limit would stay in force.
      if (BoTSORT* tracker = head_detector->tracker()) {
        const bool retain = setting_switch(blur_config, "retain_lost_tracks", false);
        tracker->max_reactivation_gap = retain ? std::optional<int>(kLostTrackGap) : std::nullopt;
        tracker->match_same_class_only = true;
      }
    }
    const DetectionRecordList detection_dicts = detect_targets();
    // The update has to come before the supplement, which reads the tracker's lost list and frame
    // number as this update leaves them.
    pass.stracks = _track_detection_dicts(frame, detection_dicts, max_faces);
    pass.stracks =
        _supplement_lost_tracks(pass.stracks, max_faces, setting_switch(blur_config, "retain_lost_tracks", false));
  } else {
    std::shared_ptr<const CachedResult> cached;
    if (cache_enabled) cached = _detection_cache.get_cached_result(frame, blur_config);
    if (cached) {
      pass.face_dicts = cached->faces;  // the cached records themselves
      pass.cache_hit = true;
    } else {
      pass.face_dicts = detect_targets();
    }
  }

  // A hit skips plates, size filter and storing, because the entry was stored after these steps
  // and already contains their effect. Running them again would add the plates a second time.
  if (flags.plate_enabled && !pass.cache_hit) {
    pass.plate_dicts = shared_records(_ensure_plate_detector().detect(frame, _plate_threshold(blur_config)));
    // Image mode draws plates from the detection records: the same records sit in both lists.
    if (!effective_tracking) pass.face_dicts.insert(pass.face_dicts.end(), pass.plate_dicts.begin(), pass.plate_dicts.end());
  }

  if (ignore_small_faces && min_face_size_pct > 0 && !pass.cache_hit) {
    // A percentage of the frame height: 2 percent of 1080 rows is 21.6 pixels, so a box 21 pixels
    // high is dropped and one 22 high stays.
    const double min_height = frame.rows * (min_face_size_pct / 100.0);
    if (effective_tracking) {
      std::erase_if(pass.stracks, [&](const auto& track) {
        const auto box = track->tlbr();
        // Written as a negated test so that a box with a NaN edge is removed too; a plain "less
        // than" would keep it.
        return !(box[3] - box[1] >= min_height);
      });
    } else {
      // In image mode the plates have already been appended to this list, so the minimum height
      // applies to them as well. With tracking they stay in their own list and are not measured.
      std::erase_if(pass.face_dicts,
                    [&](const auto& record) { return !(record->bbox[3] - record->bbox[1] >= min_height); });
    }
  }

  if (cache_enabled && !effective_tracking && !pass.cache_hit) {
    _detection_cache.store_result(frame, pass.face_dicts, blur_config);
  }

  Json first_bbox = "none";
  std::size_t total = 0;
  if (effective_tracking) {
    total = pass.stracks.size();
    if (!pass.stracks.empty()) {
      first_bbox = Json::array();
      for (const double v : pass.stracks.front()->tlbr()) {
        const auto edge = truncated_edge(v);
        // An edge without an integer form is logged as null, which keeps the four positions in
        // place.
        first_bbox.push_back(edge ? Json(*edge) : Json());
      }
    }
  } else {
    total = pass.face_dicts.size();
    if (!pass.face_dicts.empty()) first_bbox = to_json(*pass.face_dicts.front())["bbox"];
  }
  timer.set_metadata({{"faces", total},
                      {"cache_hit", pass.cache_hit},
                      {"tracking", effective_tracking},
                      {"target", setting_value(blur_config, "detection_target", "face")},
                      {"bbox", std::move(first_bbox)}});
  return pass;
}

// ----- One raw head detector run, selected per target -----

std::optional<std::vector<DetectionRecord>> FaceBlurServiceLite::_run_yolox_raw_once(const cv::Mat& frame,
                                                                                     const BlurConfigDict& blur_config) {
  // No value means the detector could not run, while an empty list means it ran and found nothing.
  // The caller depends on this difference to report a missing detector.
  if (!head_detector || !head_detector->loaded()) return std::nullopt;
  head_detector->set_class_thresholds(setting_number(blur_config, "face_threshold", 0.3),
                                      setting_number(blur_config, "head_threshold", 0.5),
                                      setting_number(blur_config, "body_threshold", 0.7));
  // One inference at the lowest threshold any used class needs; the selection filters per class.
  return head_detector->detect_sync(frame, _yolox_raw_threshold(blur_config));
}

// Filters the shared raw detections for one target. The detector's selection reads its target from
// a member, so this method sets that member for the call and puts the old value back afterwards,
// also when the selection throws. Two selections on the same detector must therefore not overlap
// in time.
DetectionRecordList FaceBlurServiceLite::_select_yolox_target(const std::vector<DetectionRecord>& raw_detections,
                                                              int image_height, int image_width,
                                                              const std::string& target,
                                                              const BlurConfigDict& blur_config) {
  if (!head_detector) return {};
  std::string& detector_target = head_detector->_detection_target();
  // Must be a copy, since detector_target is a reference and the next line overwrites what it
  // refers to.
  const std::string previous = detector_target;
  detector_target = target;
  std::vector<DetectionRecord> selected;
  try {
    selected = head_detector->_select_detections(raw_detections, image_height, image_width,
                                                 selection_threshold(blur_config, "face_threshold", 0.3),
                                                 selection_threshold(blur_config, "head_threshold", 0.5),
                                                 selection_threshold(blur_config, "body_threshold", 0.7));
  } catch (...) {
    detector_target = previous;
    throw;
  }
  detector_target = previous;

  // Any target other than "face" and "head" takes the body class id.
  const int class_id = target == "face"   ? head_detector->_face_class_id()
                       : target == "head" ? head_detector->_head_class_id()
                                          : head_detector->_body_class_id();
  DetectionRecordList records;
  records.reserve(selected.size());
  for (const DetectionRecord& source : selected) {
    // Each selection builds new records, because the same raw list serves faces, heads and bodies
    // in turn. Only box and confidence are carried over; the class is the one asked for.
    auto record = std::make_shared<DetectionRecord>();
    record->bbox = source.bbox;
    record->confidence = source.confidence;
    record->track_id.emplace();
    record->track_id_after_confidence = true;
    record->class_id = class_id;
    record->class_name = target;
    records.push_back(std::move(record));
  }
  return records;
}

// Collects faces, heads and bodies for one frame. The head detector runs at most one shared raw
// pass and SCRFD at most once; each wanted target then takes its part from these results. Faces
// and heads share one list and bodies have another, so that the final cap can be split fairly
// between them.
DetectionRecordList FaceBlurServiceLite::_detect_selected_image_targets(const cv::Mat& frame,
                                                                        const BlurConfigDict& blur_config,
                                                                        bool face_enabled, bool body_enabled,
                                                                        bool enable_360, double scrfd_threshold,
                                                                        double ensemble_nms_iou,
                                                                        std::int64_t max_faces) {
  DetectionRecordList face_dicts;
  DetectionRecordList body_dicts;
  std::optional<std::vector<DetectionRecord>> raw;

  const FaceHeadFlags split = _selected_face_head_flags(blur_config, face_enabled);
  const bool faces_wanted = split.face_enabled;
  const bool heads_wanted = split.head_enabled;
  // Heads matched by face identity need the five face points only SCRFD gives.
  const bool head_matching = heads_wanted && !setting_switch(blur_config, "skip_embeddings", false) &&
                             _active_selective_blur_target(blur_config) == "face";
  const bool needs_yolox_face_fallback = faces_wanted && !_scrfd;

  // The raw pass is skipped when SCRFD alone can answer: faces only, without 360-degree detection
  // and with SCRFD present.
  if (head_detector && (body_enabled || heads_wanted || (faces_wanted && enable_360) || needs_yolox_face_fallback)) {
    raw = _run_yolox_raw_once(frame, blur_config);
    _last_pass_inputs.head_raw_pass = true;
  }
  // An empty list that outlives the call, so the reference below can bind to it without copying
  // the raw detections.
  static const std::vector<DetectionRecord> kNoRecords;
  const std::vector<DetectionRecord>& raw_or_none = raw ? *raw : kNoRecords;

  FaceDetectorResult scrfd_result{cv::Mat(0, 5, CV_32F), std::nullopt};
  DetectionRecordList scrfd_faces;
  // May run for heads alone. The faces it finds then do not join the result; they only lend key
  // points to the heads.
  if (_scrfd && (faces_wanted || head_matching)) {
    _last_pass_inputs.scrfd = true;
    scrfd_result = _scrfd->detect(frame, kScrfdInputSize, scrfd_threshold);
    scrfd_faces = _scrfd_face_dicts(scrfd_result.det, scrfd_result.kpss);
  }

  if (faces_wanted) {
    // Faces come from one of four cases: both detectors merged, SCRFD alone, the raw pass alone,
    // or no source at all, which is reported as an unavailable detector. In the merged case a
    // missing raw pass counts as an empty list, so the SCRFD faces still come through.
    if (enable_360 && _scrfd) {
      const DetectionRecordList yolox_faces = _select_yolox_target(raw_or_none, frame.rows, frame.cols, "face", blur_config);
      const cv::Mat scrfd_arr = scrfd_result.det.rows > 0 ? scrfd_result.det : cv::Mat(0, 5, CV_32F);
      const DetectionRecordList merged = _nms_merge_ensemble(yolox_faces, scrfd_arr, ensemble_nms_iou, scrfd_result.kpss);
      face_dicts.insert(face_dicts.end(), merged.begin(), merged.end());
    } else if (_scrfd) {
      // Cut to max_faces already here, in SCRFD's own order, before heads and bodies compete for
      // places.
      const DetectionRecordList best = first(scrfd_faces, max_faces);
      face_dicts.insert(face_dicts.end(), best.begin(), best.end());
    } else if (raw) {
      const DetectionRecordList faces = _select_yolox_target(*raw, frame.rows, frame.cols, "face", blur_config);
      face_dicts.insert(face_dicts.end(), faces.begin(), faces.end());
    } else {
      _target_detector_available = false;
    }
  }

  if (heads_wanted) {
    if (!raw) _target_detector_available = false;
    const DetectionRecordList heads = _select_yolox_target(raw_or_none, frame.rows, frame.cols, "head", blur_config);
    // Writes into the head records themselves, which the list below shares, so the points travel
    // with them to the cap and the tracker.
    if (head_matching) _attach_head_landmarks(heads, scrfd_faces);
    face_dicts.insert(face_dicts.end(), heads.begin(), heads.end());
  }

  if (body_enabled) {
    if (raw) {
      body_dicts = _select_yolox_target(*raw, frame.rows, frame.cols, "body", blur_config);
    } else if (head_detector) {
      // Reached when the raw pass gave no value although the detector exists. Tracking is off for
      // this call because the frame's tracker update happens later, in _track_detection_dicts.
      // These records keep the class the detector gave them.
      body_dicts = shared_records(head_detector->detect_faces(frame, /*use_tracking=*/false));
    }
  }

  return _cap_face_body_detections(face_dicts, body_dicts, max_faces);
}

// ----- Fair cap -----

DetectionRecordList FaceBlurServiceLite::_cap_face_body_detections(const DetectionRecordList& face_dicts,
                                                                   const DetectionRecordList& body_dicts,
                                                                   std::int64_t max_faces) {
  // Faces and heads come first and bodies after them; the grouping below relies on this order to
  // recognise bodies by index alone.
  DetectionRecordList combined = face_dicts;
  combined.insert(combined.end(), body_dicts.begin(), body_dicts.end());
  // A limit of zero or less means no detections, not an unlimited number. The test also has to
  // precede the cast, which would turn -1 into a huge capacity.
  if (max_faces <= 0) return {};
  const std::size_t capacity = static_cast<std::size_t>(max_faces);
  if (combined.size() <= capacity) return combined;

  std::vector<std::vector<std::size_t>> groups(3);  // faces, heads, bodies
  for (std::size_t i = 0; i < combined.size(); ++i) {
    const bool family = i < face_dicts.size();
    // Anything in the face family not named "head" counts as a face, and bodies are recognised by
    // position, whatever their class name.
    groups[!family ? 2 : (combined[i]->class_name == "head" ? 1 : 0)].push_back(i);
  }
  // Empty classes are dropped so that places are shared only among the classes present: with 10
  // places, faces and bodies get 5 each instead of 3.
  std::erase_if(groups, [](const auto& group) { return group.empty(); });
  // A single class has nobody to share with, so it keeps its first entries in the order given and
  // is not ranked by score.
  if (groups.size() == 1) return first(std::move(combined), max_faces);

  std::vector<double> scores(combined.size());
  for (std::size_t i = 0; i < combined.size(); ++i) scores[i] = ranking_score(*combined[i]);
  std::vector<bool> selected(combined.size(), false);
  std::size_t selected_count = 0;
  // The `limit` best of `indices` by score, earlier index first on a tie.
  const auto take_best = [&](std::vector<std::size_t> indices, std::size_t limit) {
    // Sorts its own copy of the indices, so the groups and the combined list keep their order.
    std::stable_sort(indices.begin(), indices.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
    for (std::size_t k = 0; k < std::min(limit, indices.size()); ++k) {
      selected[indices[k]] = true;
      ++selected_count;
    }
  };
  // Rounded down: 10 places for three classes give a quota of 3. If each class fills it, 9 are
  // taken and the tenth goes to the best remaining score of any class. With 2 places for three
  // classes the quota is 0, and score alone decides.
  const std::size_t per_class_quota = capacity / groups.size();
  for (const auto& group : groups) take_best(group, per_class_quota);
  if (selected_count < capacity) {
    // Holds only what has not been chosen yet, so no record is counted twice and the total cannot
    // pass the capacity. Places a small class left unused are given out here too.
    std::vector<std::size_t> leftovers;
    for (std::size_t i = 0; i < combined.size(); ++i) {
      if (!selected[i]) leftovers.push_back(i);
    }
    take_best(std::move(leftovers), capacity - selected_count);
  }

  DetectionRecordList kept;
  kept.reserve(selected_count);
  // Walks the original order rather than the ranking, so the kept faces and heads still precede
  // the bodies.
  for (std::size_t i = 0; i < combined.size(); ++i) {
    if (selected[i]) kept.push_back(combined[i]);
  }
  return kept;
}

// ----- Plates -----

PlateDetectorModel& FaceBlurServiceLite::_ensure_plate_detector() {
  // Created at the first frame that needs plates and kept for later ones, so settings without
  // plates do not pay for the model.
  if (!_plate_detector) _plate_detector = _models->create_plate_detector();
  return *_plate_detector;
}

std::optional<double> FaceBlurServiceLite::_plate_threshold(const BlurConfigDict& blur_config) {
  const Json* value = find_setting(blur_config, "plate_threshold");
  if (value == nullptr) return settings().PLATE_CONFIDENCE_THRESHOLD;
  return to_number(*value);  // null or no number: the detector's own threshold
}

DetectionPass FaceBlurServiceLite::_detect_plates_only(const cv::Mat& frame, const BlurConfigDict& blur_config,
                                                       bool effective_tracking) {
  DetectionRecordList plates;
  // Absent counts as on here, unlike in the flags: a "plate" target leads to this path without any
  // plate switch. Only a switch that is explicitly off leaves the result empty.
  if (setting_switch(blur_config, "enable_plate_detection", true)) {
    plates = shared_records(_ensure_plate_detector().detect(frame, _plate_threshold(blur_config)));
  }
  DetectionPass pass;
  (effective_tracking ? pass.plate_dicts : pass.face_dicts) = std::move(plates);
  return pass;
}

// ----- SCRFD faces, the ensemble and head landmarks -----

DetectionRecordList FaceBlurServiceLite::_scrfd_face_dicts(const cv::Mat& scrfd_raw,
                                                           const std::optional<std::vector<FaceKeypoints>>& kpss) {
  const cv::Mat rows = scrfd_rows(scrfd_raw);
  // The head detector's own face class, so tracks of these faces are named "face" on every tier.
  const int face_class_id = head_detector ? head_detector->_face_class_id() : kDefaultFaceClassId;
  DetectionRecordList records;
  records.reserve(static_cast<std::size_t>(rows.rows));
  for (int i = 0; i < rows.rows; ++i) {
    auto record = std::make_shared<DetectionRecord>(face_record(rows.ptr<float>(i), face_class_id));
    // Key points belong to boxes by row number. A row beyond the end of the point list gets a
    // record without points instead of failing.
    if (kpss && static_cast<std::size_t>(i) < kpss->size()) record->scrfd_kps = (*kpss)[static_cast<std::size_t>(i)];
    records.push_back(std::move(record));
  }
  return records;
}

// Puts the faces of both detectors into one table, lets non-maximum suppression remove the
// duplicates, and rebuilds records from the surviving rows. The input records are not reused, so
// nothing but box and confidence of a head detector face survives.
DetectionRecordList FaceBlurServiceLite::_nms_merge_ensemble(const DetectionRecordList& yolox_faces,
                                                             const cv::Mat& scrfd_arr, double iou_thresh,
                                                             const std::optional<std::vector<FaceKeypoints>>& kpss) {
  const cv::Mat scrfd = scrfd_rows(scrfd_arr);
  const std::size_t scrfd_count = static_cast<std::size_t>(scrfd.rows);
  // The counts must agree because points are looked up by the row number of the matching SCRFD
  // box; a shorter list would be read past its end or give a face another one's points.
  if (kpss && scrfd_count > 0 && kpss->size() != scrfd_count) {
    throw vsys::ValueError("The SCRFD result has key points for " + std::to_string(kpss->size()) + " of its " +
                           std::to_string(scrfd_count) + " faces.");
  }
  cv::Mat combined(static_cast<int>(yolox_faces.size()), 5, CV_32F);
  for (std::size_t i = 0; i < yolox_faces.size(); ++i) {
    const DetectionRecord& face = *yolox_faces[i];
    float* row = combined.ptr<float>(static_cast<int>(i));
    for (int c = 0; c < 4; ++c) row[c] = static_cast<float>(face.bbox[static_cast<std::size_t>(c)]);
    row[4] = static_cast<float>(face.confidence);
  }
  // Remembered before the tables are joined, as it marks where the SCRFD rows begin. With 3 head
  // detector faces and 2 from SCRFD, rows 0 to 2 are the former and rows 3 and 4 the references.
  const int yolox_rows = combined.rows;
  if (yolox_rows == 0 && scrfd_count == 0) return {};
  if (yolox_rows == 0) {
    // A deep copy, because scrfd may still share its memory with the detector's result.
    combined = scrfd.clone();
  } else if (scrfd_count > 0) {
    cv::vconcat(combined, scrfd, combined);
  }

  const cv::Mat kept = nms(combined, iou_thresh);
  if (kept.rows == 0) return {};
  // Every SCRFD row is a reference for key points, suppressed or not.
  const cv::Mat references = combined.rowRange(yolox_rows, combined.rows);
  const int face_class_id = head_detector ? head_detector->_face_class_id() : kDefaultFaceClassId;

  DetectionRecordList records;
  records.reserve(static_cast<std::size_t>(kept.rows));
  for (int i = 0; i < kept.rows; ++i) {
    const float* row = kept.ptr<float>(i);
    auto record = std::make_shared<DetectionRecord>(face_record(row, face_class_id));
    if (kpss && references.rows > 0) {
      // Points are matched by overlap, not by origin, so a head detector box that suppressed the
      // SCRFD box of the same face can still receive its points. Without a match the record has
      // none.
      if (const FaceKeypoints* points = match_by_iou(record->bbox, references, *kpss)) record->scrfd_kps = *points;
    }
    records.push_back(std::move(record));
  }
  return records;
}

// Lends the key points of a face to the head around it. Candidate pairs are gathered first and
// judged afterwards, since the count for a head or a face can still grow until the last pair has
// been seen.
void FaceBlurServiceLite::_attach_head_landmarks(const DetectionRecordList& heads, const DetectionRecordList& faces) {
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  std::map<std::size_t, int> faces_per_head;
  std::map<std::size_t, int> heads_per_face;
  for (std::size_t h = 0; h < heads.size(); ++h) {
    const auto& [hx1, hy1, hx2, hy2] = heads[h]->bbox;
    for (std::size_t f = 0; f < faces.size(); ++f) {
      const DetectionRecord& face = *faces[f];
      if (!face.scrfd_kps) continue;
      const auto& [fx1, fy1, fx2, fy2] = face.bbox;
      const double area = (fx2 - fx1) * (fy2 - fy1);
      // Drops boxes without area, and NaN ones, before the area is used as a divisor.
      if (!(area > 0.0)) continue;
      const double inter = std::max(0.0, std::min(hx2, fx2) - std::max(hx1, fx1)) *
                           std::max(0.0, std::min(hy2, fy2) - std::max(hy1, fy1));
      const double cx = (fx1 + fx2) / 2;
      const double cy = (fy1 + fy2) / 2;
      const bool centre_inside = hx1 <= cx && cx <= hx2 && hy1 <= cy && cy <= hy2;
      // Besides the centre, 80 percent of the face must lie in the head. For a head of
      // 0,0,100,100, a face of 20,30,60,80 lies fully inside and pairs. A face of 70,40,120,80 has
      // its centre inside, but only 1200 of its 2000 square pixels, 0.6, so it does not.
      if (centre_inside && inter / area >= 0.8) {
        pairs.emplace_back(h, f);
        ++faces_per_head[h];
        ++heads_per_face[f];
      }
    }
  }
  // Only a pairing that is unambiguous both ways lends its points; there is no tie-break.
  for (const auto& [h, f] : pairs) {
    // If two heads both contain one face, neither receives its points, and the same holds for one
    // head with two faces: wrong points would be worse for matching than none.
    if (faces_per_head[h] == 1 && heads_per_face[f] == 1) heads[h]->scrfd_kps = faces[f]->scrfd_kps;
  }
}

// ----- Tracking glue -----

STrackList FaceBlurServiceLite::_track_detection_dicts(const cv::Mat& frame, const DetectionRecordList& detection_dicts,
                                                       std::int64_t max_faces) {
  // Tracking cannot go on without a tracker, so this method throws, whereas
  // _supplement_lost_tracks just returns its input.
  BoTSORT* tracker = head_detector ? head_detector->tracker() : nullptr;
  if (tracker == nullptr) {
    throw vsys::RuntimeError("Tracking is unavailable because the head detector has no tracker.");
  }
  // Records without a class are faces, in the head detector's own face class.
  const int face_class_id = head_detector->_face_class_id();
  const auto class_of = [&](const DetectionRecord& record) { return record.class_id.value_or(face_class_id); };

  std::vector<TrackerDetection> detections;
  detections.reserve(detection_dicts.size());
  for (const auto& record : detection_dicts) detections.push_back({record->bbox, record->confidence, class_of(*record)});
  tracker->update(detections, frame);  // also without detections, so tracks age

  STrackList stracks = tracker->get_render_stracks();
  // Track objects live across frames, so points from an earlier frame are removed first; a track
  // without a match now must not keep old ones.
  for (const auto& track : stracks) track->_scrfd_kps.reset();

  std::vector<const DetectionRecord*> candidates;
  for (const auto& record : detection_dicts) {
    if (record->scrfd_kps) candidates.push_back(record.get());
  }
  if (!candidates.empty()) {
    for (const auto& track : stracks) {
      // A track takes points only from records of its own class: a head track from heads.
      std::vector<FaceKeypoints> points;
      std::vector<BBox> boxes;
      for (const DetectionRecord* candidate : candidates) {
        if (class_of(*candidate) != track->class_id) continue;
        // Boxes and points are appended together, so that a row number in one is valid in the
        // other.
        boxes.push_back(candidate->bbox);
        points.push_back(*candidate->scrfd_kps);
      }
      if (boxes.empty()) continue;
      // Wraps the vector's memory without copying, which needs boxes to stay alive and unchanged
      // in size while box_rows is in use.
      const cv::Mat box_rows(static_cast<int>(boxes.size()), 4, CV_64F, boxes.data());
      if (const FaceKeypoints* matched = match_by_iou(track->tlbr(), box_rows, points)) track->_scrfd_kps = *matched;
    }
  }
  // The cap comes last, so the tracker has seen all detections and only the returned list is
  // shortened.
  return first(std::move(stracks), max_faces);
}

// Adds tracks that were lost a moment ago, so that a short detection gap does not make a person
// drop out of the results. Unless retain_unidentified is set, only tracks with an entry in
// _track_cache qualify.
STrackList FaceBlurServiceLite::_supplement_lost_tracks(const STrackList& stracks, std::int64_t max_faces,
                                                        bool retain_unidentified) {
  BoTSORT* tracker = head_detector ? head_detector->tracker() : nullptr;
  if (tracker == nullptr) return stracks;
  const int current_frame = tracker->frame_id;
  std::unordered_set<std::int64_t> active;
  for (const auto& track : stracks) active.insert(track->track_id);

  STrackList kept;
  for (const auto& track : tracker->lost_stracks) {
    if (!retain_unidentified && !_track_cache.contains(track->track_id)) continue;
    // A track that is already in the list must not appear twice.
    if (active.contains(track->track_id)) continue;
    // At frame 50, a track last updated in frame 47 is still added, while one from frame 46 is too
    // old.
    if (current_frame - track->end_frame() > kLostTrackGap) continue;
    kept.push_back(track);
  }
  if (kept.empty()) return stracks;
  // Current tracks come first, so the cap removes lost ones before them: with a limit of 5, four
  // current and three lost tracks leave room for one lost track.
  STrackList combined = stracks;
  combined.insert(combined.end(), kept.begin(), kept.end());
  return first(std::move(combined), max_faces);
}

}  // namespace veilcore
