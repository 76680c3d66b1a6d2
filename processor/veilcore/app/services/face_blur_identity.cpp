// The frame engine's identity step: once per frame, tracked people of the selective target get
// one identity each (a staff label or a run-time id) from an embedding of their box; every
// record is then blurred or shown by the blur decision. Also the on-demand policy registration
// and the forced gallery reload.
#include <algorithm>
#include <cmath>
#include <exception>

#include "system/errors.h"
#include "system/logging.h"
#include "veilcore/app/core/config.h"
#include "veilcore/app/detectors/body_reid.h"
#include "veilcore/app/detectors/insightface_detector.h"
#include "veilcore/app/services/face_blur_service_lite.h"
#include "veilcore/app/services/face_blur_settings.h"
#include "veilcore/app/services/latency_logger.h"
#include "veilcore/app/utils/literal_notation.h"
#include "veilcore/app/utils/number_format.h"

namespace veilcore {

namespace {

const vsys::Logger& logger() { return vsys::get_logger("veilcore.app.services.face_blur_service_lite"); }

// A box as the identity log writes it: each value truncated toward zero, [12, 40, 96, 150].
// Printed from the double, so a value no integer type holds is written, never cast.
std::string box_text(const std::array<double, 4>& box) {
  std::vector<std::string> values;
  // Adding 0.0 matters for small negatives: trunc(-0.4) is -0.0, and -0.0 + 0.0 is 0.0, so the log
  // shows 0.
  for (const double value : box) values.push_back(format_fixed(std::trunc(value) + 0.0, 0));  // + 0.0: no "-0"
  return list_literal(values);
}

// Rows y1..y2 and columns x1..x2 of `image` (ends excluded), each bound truncated toward zero
// and clamped to the image; a view into it. No pixels when a bound is not finite or a high bound
// is not above its low one: a box that drifted out of the frame, or a broken one, gives nothing
// rather than an undefined cast or a wrapped range.
cv::Mat image_region(const cv::Mat& image, double x1, double y1, double x2, double y2) {
  // The clamps below would hide a NaN instead of rejecting it: max(0.0, NaN) gives 0.0 and
  // min(cols, NaN) gives cols, so a broken box would select the full image.
  if (!std::isfinite(x1) || !std::isfinite(y1) || !std::isfinite(x2) || !std::isfinite(y2)) return cv::Mat();
  // On an image 640 wide, x1 = -12.7 and x2 = 700.2 become columns 0 to 640. All of this stays in
  // double, because casting a huge value to int first would be undefined.
  const double low_x = std::max(0.0, std::trunc(x1));
  const double low_y = std::max(0.0, std::trunc(y1));
  const double high_x = std::min(static_cast<double>(image.cols), std::trunc(x2));
  const double high_y = std::min(static_cast<double>(image.rows), std::trunc(y2));
  // A box from 10.2 to 10.9 truncates to 10 on both sides and ends here. Past this check 0 <= low
  // < high <= image size holds, which is what makes the int casts and the ranges below valid.
  if (high_x <= low_x || high_y <= low_y) return cv::Mat();
  // The row range comes first, then the columns. The result shares its pixels with `image`, so
  // drawing into it would change the frame as well.
  return image(cv::Range(static_cast<int>(low_y), static_cast<int>(high_y)),
               cv::Range(static_cast<int>(low_x), static_cast<int>(high_x)));
}

// Debug crop tags carry the padding with one decimal, so the two paddings keep separate files.
std::string padding_text(double padding) { return format_fixed(padding, 1); }

}  // namespace

// ----- The identity pass -----

void FaceBlurServiceLite::_resolve_identities(const cv::Mat& frame, const STrackList& stracks,
                                              const DetectionRecordList& face_dicts, const BlurConfigDict& blur_config,
                                              bool effective_tracking) {
  if (!setting_switch(blur_config, "selective_blur", false)) return;
  if (setting_switch(blur_config, "skip_embeddings", false)) return;
  const std::optional<std::string> active_target = _active_selective_blur_target(blur_config);
  // An empty optional compares unequal to both strings, so having no active target also leaves
  // here, and the dereference below is valid.
  if (active_target != "face" && active_target != "body") return;
  const std::string& target = *active_target;
  const std::int64_t limit = settings().EMBEDDING_MAX_ATTEMPTS;
  const bool save_review_crops = setting_switch(blur_config, "save_review_crops", false);
  const bool debug = debug_identity_enabled();
  // With the target "face", a detection of class "head" counts too; with the target "body", only
  // "body" does.
  const auto takes_part = [&](const std::string& class_name) {
    return class_name == target || (target == "face" && class_name == "head");
  };

  // Tracked frames store identities on the tracks and in `_track_cache`, keyed by track id, and
  // return before the record loop further down.
  if (effective_tracking && !stracks.empty()) {
    LatencyTimer timer = latency_logger().timer("embedding");
    std::int64_t new_embeds = 0;
    for (const auto& track_ptr : stracks) {
      STrack& track = *track_ptr;
      const std::int64_t id = track.track_id;
      // Without a head detector the class is "unknown", which matches neither target, so the track
      // is skipped.
      if (!takes_part(head_detector ? head_detector->class_name_for_id(track.class_id) : "unknown")) continue;
      // Any entry ends the work for a track, even an empty one, so a resolved track is not
      // embedded again while its entry stays in the cache.
      if (_track_cache.contains(id)) continue;
      const std::string track_text = debug ? "track=" + std::to_string(id) : std::string();
      // With a limit of 3, three failed frames raise the counter to 3, and the next visit stores
      // an empty entry without trying again. That entry has neither identity nor label, and it
      // makes the check above skip the track from then on.
      if (track._embedding_attempts >= limit) {
        _track_cache.insert_or_assign(id, TrackIdentityEntry{});
        if (debug) {
          _dbg(track_text + " GAVE_UP attempts=" + std::to_string(track._embedding_attempts) + "/" +
               std::to_string(limit) + " \u2192 will blur");
        }
        continue;
      }
      const std::array<double, 4> box = track.tlbr();
      const bool face = target == "face";
      if (face && !track._scrfd_kps) {
        // Not an attempt: the track waits until detection gives it key points.
        if (debug) _dbg(track_text + " SKIP_NO_KPSS bbox=" + box_text(box));
        continue;
      }
      if (debug) {
        _dbg(track_text + " attempt=" + std::to_string(track._embedding_attempts) + "/" + std::to_string(limit) +
             " bbox=" + box_text(box) + " kps=cached");
      }
      // The attempt number only labels debug output in the extraction. For a body target the
      // track's key points are withheld, so without FastReID the face is searched around the box
      // instead.
      TrackEmbeddingResult extracted = _extract_embedding_for_track(
          frame, box, id, track._embedding_attempts, face ? track._scrfd_kps : std::nullopt, target);

      if (extracted.embedding) {
        track.embedding = extracted.embedding;
        // The identity goes to both the track and the cache, and the two must stay equal: the
        // cache is what later frames and `register_face_policy` consult.
        auto [identity, staff_label] = _resolve_identity(extracted.embedding, id, target);
        track.identity_id = identity;
        track.staff_label = staff_label;
        _track_cache.insert_or_assign(id, TrackIdentityEntry{identity, staff_label});
        if (identity && _recent_identities.contains(*identity)) _recent_identities.erase(*identity);
        ++new_embeds;
        if (debug) _dbg(track_text + " RESOLVED id=" + optional_text(identity) + " staff=" + optional_text(staff_label));
        // Staff are never saved for review; everyone else once per track.
        if (save_review_crops && !staff_label && !_review_saved_track_ids.contains(id)) {
          // The track is marked as saved even when no crop came back, so a resolved track is
          // considered for review just once.
          if (extracted.face_crop) _save_review_crop(*extracted.face_crop, id, track._embedding_attempts);
          _review_saved_track_ids.insert(id);
        }
      } else {
        // Raised before the logging and saving below, so the first failure is reported and stored
        // as attempt 1.
        ++track._embedding_attempts;
        if (debug) {
          _dbg(track_text + " EMBED_FAILED attempt=" + std::to_string(track._embedding_attempts) + "/" +
               std::to_string(limit));
        }
        // A crop without an embedding arises, for example, when the search finds a face but
        // ArcFace then throws. Marking the track here keeps a later success from saving a second
        // crop.
        if (save_review_crops && extracted.face_detected && extracted.face_crop &&
            !_review_saved_track_ids.contains(id)) {
          _save_review_crop(*extracted.face_crop, id, track._embedding_attempts);
          _review_saved_track_ids.insert(id);
        }
      }
    }
    timer.set_metadata({{"new_embeds", new_embeds}, {"cached", _track_cache.size()}});
    return;
  }

  // Without tracking there is no cache and no attempt limit: each matching record is embedded anew
  // on every frame, and people keep their identity across frames only through gallery and registry
  // matching. With tracking on but no tracks, nothing is resolved.
  if (effective_tracking || face_dicts.empty()) return;
  LatencyTimer timer = latency_logger().timer("embedding");
  for (const DetectionRecordPtr& record_ptr : face_dicts) {
    DetectionRecord& record = *record_ptr;
    // A record without a class name is treated as a face, so a body target passes over it.
    if (!takes_part(record.class_name.value_or("face"))) continue;
    std::optional<std::vector<float>> embedding;
    if (record.scrfd_kps) {
      // No track stands behind a record, so id and attempt are 0; both serve only as debug labels.
      embedding = _extract_embedding_for_track(frame, record.bbox, 0, 0, record.scrfd_kps).embedding;
    } else {
      // Without key points a record can be embedded only as a body, and only when FastReID is
      // loaded.
      if (target == "face" || !_fastreid) continue;
      const auto [x1, y1, x2, y2] = record.bbox;
      // The margins are whole numbers, so truncating first changes the result only for negative
      // bounds: a box from -30.5 to -0.5 has a margin of 3 and ends at column 3 here, but at 2 on
      // the tracks' path.
      const double margin_x = std::trunc((x2 - x1) * 0.1);
      const double margin_y = std::trunc((y2 - y1) * 0.1);
      // The bounds are truncated before the margins are applied, unlike on the tracks' body path.
      const cv::Mat crop = image_region(frame, std::trunc(x1) - margin_x, std::trunc(y1) - margin_y,
                                        std::trunc(x2) + margin_x, std::trunc(y2) + margin_y);
      if (crop.empty()) continue;
      try {
        // A failure costs this one record its identity; the loop goes on with the next.
        embedding = _fastreid->get_embedding(crop);
      } catch (...) {
        logger().debug("Body-mode FastReID failed: %s", vsys::describe(std::current_exception()).c_str());
        continue;
      }
    }
    if (!embedding) continue;
    std::tie(record.identity_id, record.staff_label) = _resolve_identity(embedding, 0, target);
  }
  // Counts all records of the frame, including those skipped above.
  timer.set_metadata({{"faces", face_dicts.size()}});
}

// ----- Track embeddings -----

TrackEmbeddingResult FaceBlurServiceLite::_extract_embedding_for_track(const cv::Mat& frame,
                                                                       const std::array<double, 4>& bbox,
                                                                       std::int64_t track_id, int attempt,
                                                                       const std::optional<FaceKeypoints>& scrfd_kps,
                                                                       const std::string& detection_target) {
  const auto [x1, y1, x2, y2] = bbox;
  const double bw = x2 - x1;
  const double bh = y2 - y1;

  // With FastReID present a body never falls back to the face models, even if its embedding fails.
  // Without it, a body target continues into the face path below.
  if (detection_target == "body" && _fastreid) {
    const double pad_x = std::trunc(bw * 0.1);
    const double pad_y = std::trunc(bh * 0.1);
    const cv::Mat region = image_region(frame, x1 - pad_x, y1 - pad_y, x2 + pad_x, y2 + pad_y);
    if (region.empty()) return {};
    try {
      // The padded body region itself is returned as the crop, as a view into the frame.
      return {_fastreid->get_embedding(region), true, region};
    } catch (...) {
      logger().debug("FastReID body embedding failed: %s", vsys::describe(std::current_exception()).c_str());
      return {};
    }
  }

  if (!_scrfd || !_arcface) return {};

  // These key points are in frame coordinates, so ArcFace gets the whole frame. The crop is only
  // for the caller: a box of 100 x 120 yields up to 200 x 240 pixels.
  if (scrfd_kps) {
    try {
      FaceEmbedding embedding = _arcface->get_embedding(frame, *scrfd_kps);
      return {std::move(embedding), true, image_region(frame, x1 - bw * 0.5, y1 - bh * 0.5, x2 + bw * 0.5, y2 + bh * 0.5)};
    } catch (...) {
      logger().debug("ArcFace embedding failed: %s", vsys::describe(std::current_exception()).c_str());
      return {};
    }
  }

  // No key points: the face is searched in two ever larger regions around the box.
  TrackEmbeddingResult result;
  const bool debug = debug_identity_enabled();
  const auto line_start = [&](double padding) {
    return "track=" + std::to_string(track_id) + " attempt=" + std::to_string(attempt) + " pad=" + padding_text(padding);
  };
  // The padding is a multiple of the box size on each side: a box 100 wide is searched in 400
  // columns, then in 600, less whatever lies outside the frame. The second region is tried only if
  // the first gave no embedding.
  for (const double padding : {1.5, 2.5}) {
    const cv::Mat region =
        image_region(frame, x1 - bw * padding, y1 - bh * padding, x2 + bw * padding, y2 + bh * padding);
    if (region.empty()) continue;
    try {
      const FaceDetectorResult found = _scrfd->detect(region, std::array<std::int64_t, 2>{320, 320}, 0.3);
      if (found.det.rows == 0 || !found.kpss) {
        if (debug) {
          _dbg(line_start(padding) + " SCRFD=no_face crop=" + shape_text(region));
          _dbg_save_crop("noface_p" + padding_text(padding), region, track_id, attempt);
        }
        continue;
      }
      // Guards the raw reads below: columns 0 to 3 are the face box, column 4 its score, and each
      // row needs its own key-point set. The throw is caught inside this same loop, so the wider
      // region still gets its turn.
      if (found.det.type() != CV_32F || found.det.cols < 5 || found.kpss->size() != static_cast<std::size_t>(found.det.rows)) {
        throw vsys::ValueError("The face detector answered " + std::to_string(found.det.rows) + " rows of " +
                               std::to_string(found.det.cols) + " values with " + std::to_string(found.kpss->size()) +
                               " key-point sets");
      }
      // Detection and crop are recorded before ArcFace runs, so they survive in `result` if it
      // throws, and the caller can tell a found face from none.
      result.face_detected = true;
      // The strict comparison keeps the earlier row on a tie: scores 0.6, 0.8, 0.8 select row 1.
      int best = 0;
      for (int row = 1; row < found.det.rows; ++row) {
        if (found.det.at<float>(row, 4) > found.det.at<float>(best, 4)) best = row;
      }
      const double score = found.det.at<float>(best, 4);
      const float* face = found.det.ptr<float>(best);
      // Box and key points are relative to the searched region, not the frame, so both the crop
      // and the embedding must be taken from `region`.
      result.face_crop = image_region(region, face[0], face[1], face[2], face[3]);
      FaceEmbedding embedding = _arcface->get_embedding(region, (*found.kpss)[static_cast<std::size_t>(best)]);
      if (debug) {
        _dbg(line_start(padding) + " SCRFD=ok score=" + format_fixed(score, 3) + " crop=" + shape_text(region));
        _dbg_save_crop("ok_p" + padding_text(padding) + "_s" + format_fixed(score, 2), region, track_id, attempt);
      }
      result.embedding = std::move(embedding);
      return result;
    } catch (...) {
      const std::string error = vsys::describe(std::current_exception());
      if (debug) _dbg(line_start(padding) + " ERROR=" + error);
      logger().debug("Embedding extraction failed (pad=%.1f): %s", padding, error.c_str());
    }
  }
  return result;
}

// ----- Matching and the blur decision -----

std::pair<std::optional<IdentityId>, std::optional<std::string>> FaceBlurServiceLite::_resolve_identity(
    const std::optional<std::vector<float>>& embedding, std::int64_t track_id, const std::string& detection_target) {
  if (!embedding) return {};
  const bool body = detection_target == "body";
  // Faces and bodies have separate galleries and registries, so an embedding is compared only
  // within its own kind.
  const EmbeddingGallery* gallery = body ? static_cast<const EmbeddingGallery*>(_body_staff_gallery.get())
                                         : static_cast<const EmbeddingGallery*>(_staff_gallery.get());
  EmbeddingRegistry* registry = body ? static_cast<EmbeddingRegistry*>(_body_identity_registry.get())
                                     : static_cast<EmbeddingRegistry*>(_identity_registry.get());
  const bool debug = debug_identity_enabled();
  const std::string track_text = debug ? "track=" + std::to_string(track_id) : std::string();

  if (gallery) {
    auto [label, score] = gallery->match(*embedding);
    if (debug) {
      _dbg(track_text + (body ? " body_staff_match label=" : " staff_match label=") + optional_text(label) +
           " score=" + format_fixed(score, 3) + (body ? "" : " thresh=" + format_real(gallery->match_threshold)));
    }
    // Staff are matched first and return here, so they never create a registry identity. A label
    // "desk" gives "staff:desk" for a face and "body_staff:desk" for a body; an empty label counts
    // as no match.
    if (label && !label->empty()) return {(body ? "body_staff:" : "staff:") + *label, label};
  }
  if (!registry) return {};
  // The call may create a new identity, so the registry's next number is copied back to the member
  // for this target straight afterwards.
  auto [identity, score] = registry->match_or_create(*embedding);
  (body ? _next_body_identity_number : _next_face_identity_number) = registry->next_id();
  if (debug) {
    _dbg(track_text + (body ? " body_registry_match id=" : " registry_match id=") + identity +
         " score=" + format_fixed(score, 3));
  }
  return {std::move(identity), std::nullopt};
}

// True means blur. The order of the checks is the priority: selective mode off, explicit policy,
// pending embedding, then the staff rule.
bool FaceBlurServiceLite::_compute_blur_decision(bool selective_blur, const std::string& staff_policy,
                                                 const IdentityPolicy& identity_policy,
                                                 const std::optional<IdentityId>& identity_id,
                                                 const std::optional<std::string>& staff_label, bool embedding_pending,
                                                 const std::optional<std::string>& track_key) {
  if (!selective_blur) return true;
  // The identity's policy wins over the track's: "show" for the identity and "blur" for the track
  // leaves the person visible. A value other than "blur" means show.
  for (const auto& key : {identity_id, track_key}) {
    if (!key || key->empty()) continue;
    if (const auto entry = identity_policy.find(*key); entry != identity_policy.end()) return entry->second == "blur";
  }
  // Someone not yet identified stays blurred while the embedding is pending, unless a policy on
  // the track key has already decided above.
  if (embedding_pending && !identity_id) return true;
  const bool keep_visible = staff_policy == "keep_visible";
  // With "keep_visible" staff are shown and everyone else is blurred; with another policy value it
  // is the reverse, staff blurred and the rest shown.
  if (staff_label && !staff_label->empty()) return !keep_visible;
  return keep_visible;
}

// ----- On-demand operations -----

std::optional<IdentityId> FaceBlurServiceLite::register_face_policy(const cv::Mat& frame,
                                                                    const std::array<double, 4>& bbox,
                                                                    const std::string& policy,
                                                                    std::optional<std::int64_t> track_id) {
  // The gallery reload takes the same lock, so the models cannot be swapped between the extraction
  // and the matching below.
  std::lock_guard lock(_inference_lock);
  if (!_initialized || !_embedding_initialized) return std::nullopt;
  if (track_id) {
    // A cached track answers at once, without a new embedding. If its entry is the empty one left
    // after too many failures, the answer is empty too.
    if (const auto cached = _track_cache.find(*track_id); cached != _track_cache.end()) return cached->second.identity_id;
  }
  const TrackEmbeddingResult extracted = _extract_embedding_for_track(frame, bbox, track_id.value_or(0));
  if (!extracted.embedding) return std::nullopt;
  auto [identity, staff_label] = _resolve_identity(extracted.embedding);
  if (!identity) return std::nullopt;
  // Cached only once an identity exists, so the frame pass reuses it instead of embedding the
  // track; after a failure here the track remains open to further attempts.
  if (track_id) _track_cache.insert_or_assign(*track_id, TrackIdentityEntry{identity, staff_label});
  if (debug_identity_enabled()) {
    // `policy` is only logged here. The returned identity is the key under which the blur decision
    // looks a policy up.
    _dbg("register_face_policy track=" + (track_id ? std::to_string(*track_id) : std::string(NONE_LITERAL)) +
         " id=" + *identity + " policy=" + policy);
  }
  return identity;
}

void FaceBlurServiceLite::force_reload_gallery(const std::optional<std::string>& staff_gallery_dir,
                                               double staff_match_threshold, const std::string& detection_target,
                                               double body_reid_threshold) {
  std::lock_guard lock(_inference_lock);
  logger().info("Force-reloading staff gallery: %s", optional_text(staff_gallery_dir).c_str());
  if (detection_target == "body") {
    // The flag is cleared before the models are ensured again. Each branch uses its own threshold
    // and ignores the other one.
    _body_embedding_initialized = false;
    _ensure_body_embedding_models(staff_gallery_dir, body_reid_threshold);
  } else {
    // `register_face_policy` needs this flag, so it returns nothing if the reload below does not
    // set it again.
    _embedding_initialized = false;
    _ensure_embedding_models(staff_gallery_dir, staff_match_threshold);
  }
}

}  // namespace veilcore
