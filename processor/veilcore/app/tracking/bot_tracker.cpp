/*
 * Follows detections from frame to frame by matching them to the positions a Kalman filter
 * predicts. BoTSORT::update splits the detections by score, predicts the known tracks, shifts them
 * by the camera motion, matches in three passes and then rebuilds its lists. An STrack serves both
 * as a detection (raw box, no filter state, id 0) and, once activated, as a followed object with a
 * mean and covariance. The lists point to the same objects, so a state set in one step is seen by
 * the next, while the list operations compare tracks by id. The lists have no lock, so calls on
 * one tracker must not overlap.
 */
#include "veilcore/app/tracking/bot_tracker.h"

#include <algorithm>
#include <exception>
#include <unordered_map>
#include <unordered_set>

#include "system/errors.h"
#include "veilcore/app/tracking/matching.h"

namespace veilcore {

namespace {

// The filter measures centre and size, so the corner-based box is converted here for initiate and
// for both kinds of correction.
KalmanMeasurement xywh_measurement(const std::array<double, 4>& tlwh) {
  const auto xywh = STrack::tlwh_to_xywh(tlwh);
  return KalmanMeasurement(xywh[0], xywh[1], xywh[2], xywh[3]);
}

// Position i of the result is the track at indices[i]. A later assignment made on the picked list
// therefore returns positions in that list, not in the original one. Indices are not
// range-checked.
STrackList pick(const STrackList& tracks, const std::vector<std::int64_t>& indices) {
  STrackList picked;
  picked.reserve(indices.size());
  for (const auto index : indices) picked.push_back(tracks[static_cast<size_t>(index)]);
  return picked;
}

void append(STrackList& target, const STrackList& tracks) { target.insert(target.end(), tracks.begin(), tracks.end()); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// STrack

const KalmanFilter STrack::shared_kalman{};

// Holds only the raw box: no filter state, no id and state New until activate runs.
STrack::STrack(const std::array<double, 4>& tlwh, double score_, int class_id_)
    : _tlwh(tlwh), score(score_), class_id(class_id_) {}

// The atomic increment gives concurrent trackers different ids. The first id after a reset is 1,
// which leaves 0 for tracks that were never activated.
std::int64_t STrack::next_id() { return ++_count; }

// Turns a detection into a track. The null check comes first so that a refused call uses up no id.
// The raw box becomes the filter's starting state, and from then on tlwh() reads the mean instead
// of _tlwh.
void STrack::activate(std::shared_ptr<const KalmanFilter> filter, int frame) {
  if (!filter) throw vsys::ValueError("A track can only be activated with a Kalman filter.");
  kalman_filter = std::move(filter);
  track_id = next_id();
  std::tie(mean, covariance) = kalman_filter->initiate(xywh_measurement(_tlwh));
  tracklet_len = 0;
  state = TrackState::Tracked;
  // Tracks born on the tracker's first frame are confirmed at once.
  if (frame == 1) is_activated = true;
  frame_id = frame;
  start_frame = frame;
}

// Guards the dereferences in update and re_activate. Both call it before they change a field, so a
// throw leaves the track as it was.
const KalmanFilter& STrack::filter_for_correction() const {
  if (!kalman_filter || !mean || !covariance) {
    throw vsys::RuntimeError("Only an activated track can be corrected by a detection.");
  }
  return *kalman_filter;
}

// Brings a lost track back with a detection. Unlike update it restarts tracklet_len at 0, and it
// can hand out a fresh id. The detection has no mean, so its tlwh() is the raw box, which is what
// the filter must measure. class_id is not taken over: a track keeps the class it was born with.
void STrack::re_activate(const STrack& new_track, int frame, bool new_id) {
  std::tie(mean, covariance) = filter_for_correction().update(*mean, *covariance, xywh_measurement(new_track.tlwh()));
  tracklet_len = 0;
  state = TrackState::Tracked;
  is_activated = true;
  frame_id = frame;
  if (new_id) track_id = next_id();
  score = new_track.score;
}

// Continues a track that was not lost, or confirms one started in an earlier frame. Setting
// frame_id moves end_frame(), from which the tracker computes how long a track has gone unseen.
void STrack::update(const STrack& new_track, int frame) {
  const KalmanFilter& filter = filter_for_correction();
  frame_id = frame;
  tracklet_len += 1;
  std::tie(mean, covariance) = filter.update(*mean, *covariance, xywh_measurement(new_track.tlwh()));
  state = TrackState::Tracked;
  is_activated = true;
  score = new_track.score;
}

// Moves the state one frame ahead without a measurement. The velocities are zeroed in a copy,
// which becomes the new mean only through the filter's result. Without a mean there is nothing to
// advance.
void STrack::predict() {
  if (!mean || !covariance) return;
  KalmanMean mean_state = *mean;
  // Off the live state the size stops changing; the centre drifts on.
  if (state != TrackState::Tracked) {
    mean_state(6) = 0;
    mean_state(7) = 0;
  }
  const KalmanFilter& filter = kalman_filter ? *kalman_filter : shared_kalman;
  std::tie(mean, covariance) = filter.predict(mean_state, *covariance);
}

// Carries the filter state from the previous frame's coordinates into the current one's, using the
// warp's 2x2 part R and its shift t. For a pure shift of (5, -3), R is the identity: the centre
// moves by (5, -3), while size, velocities and covariance stay as they are.
void STrack::camera_update(const cv::Mat& warp_matrix) {
  if (!mean || !covariance || warp_matrix.empty()) return;
  if (warp_matrix.dims != 2 || warp_matrix.rows != 2 || warp_matrix.cols != 3 || warp_matrix.channels() != 1) return;
  // The elements are read as doubles below, so a float matrix has to be converted first.
  cv::Mat warp;
  warp_matrix.convertTo(warp, CV_64F);
  Eigen::Matrix2d r;
  r << warp.at<double>(0, 0), warp.at<double>(0, 1), warp.at<double>(1, 0), warp.at<double>(1, 1);
  const Eigen::Vector2d t(warp.at<double>(0, 2), warp.at<double>(1, 2));

  // M = I4 ⊗ R: every (x, y) pair of the state, and every 2x2 covariance block, goes through R.
  Eigen::Matrix<double, 8, 8> m = Eigen::Matrix<double, 8, 8>::Zero();
  for (int k = 0; k < 4; ++k) m.block<2, 2>(2 * k, 2 * k) = r;
  // The shift is added to the centre alone, since sizes and velocities are differences and do not
  // depend on where the origin lies.
  KalmanMean warped = m * *mean;
  warped.head<2>() += t;
  mean = warped;
  covariance = KalmanCovariance(m * *covariance * m.transpose());
}

void STrack::clear_identity() {
  embedding.reset();
  identity_id.reset();
  staff_label.reset();
  blur_override.reset();
  _embedding_attempts = 0;
}

// An activated track reports the filtered box, others the raw one. The mean holds the centre, so
// (50, 40, 20, 10) becomes x 40, y 35, w 20, h 10.
std::array<double, 4> STrack::tlwh() const {
  if (!mean) return _tlwh;
  const KalmanMean& m = *mean;
  return {m(0) - m(2) / 2, m(1) - m(3) / 2, m(2), m(3)};
}

std::array<double, 4> STrack::tlbr() const {
  const auto [x, y, w, h] = tlwh();
  return {x, y, x + w, y + h};
}

std::array<double, 4> STrack::tlwh_to_xywh(const std::array<double, 4>& tlwh) {
  return {tlwh[0] + tlwh[2] / 2, tlwh[1] + tlwh[3] / 2, tlwh[2], tlwh[3]};
}

// The corners (10, 20, 40, 80) give x 10, y 20, w 30, h 60.
std::array<double, 4> STrack::tlbr_to_tlwh(const std::array<double, 4>& tlbr) {
  return {tlbr[0], tlbr[1], tlbr[2] - tlbr[0], tlbr[3] - tlbr[1]};
}

// ---------------------------------------------------------------------------------------------
// Track list operations

STrackList joint_stracks(const STrackList& tlista, const STrackList& tlistb) {
  // Ids 1, 2 joined with 2, 3 give 1, 2, 3, where track 2 is the object from the first list. Ids
  // repeated within the first list are all kept; only the second list is filtered.
  std::unordered_set<std::int64_t> exists;
  STrackList res;
  res.reserve(tlista.size() + tlistb.size());
  for (const auto& track : tlista) {
    exists.insert(track->track_id);
    res.push_back(track);
  }
  for (const auto& track : tlistb) {
    if (exists.insert(track->track_id).second) res.push_back(track);
  }
  return res;
}

STrackList sub_stracks(const STrackList& tlista, const STrackList& tlistb) {
  // An insertion-ordered map: a repeated id keeps its first place and holds the later track.
  STrackList slots;
  // Runs parallel to slots. Clearing a flag instead of erasing keeps the positions in slot_of
  // valid and the order unchanged.
  std::vector<bool> kept;
  std::unordered_map<std::int64_t, size_t> slot_of;
  for (const auto& track : tlista) {
    const auto [it, inserted] = slot_of.emplace(track->track_id, slots.size());
    if (inserted) {
      slots.push_back(track);
      kept.push_back(true);
    } else {
      slots[it->second] = track;
    }
  }
  for (const auto& track : tlistb) {
    const auto it = slot_of.find(track->track_id);
    if (it != slot_of.end()) kept[it->second] = false;
  }
  STrackList res;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (kept[i]) res.push_back(slots[i]);
  }
  return res;
}

std::pair<STrackList, STrackList> remove_duplicate_stracks(const STrackList& stracksa, const STrackList& stracksb,
                                                           bool same_class_only) {
  // The cost is one minus the IoU, so the limit of 0.15 below stands for an IoU above 0.85.
  const Eigen::MatrixXd pdist = iou_distance(stracksa, stracksb);
  std::vector<bool> dupa(stracksa.size(), false);
  std::vector<bool> dupb(stracksb.size(), false);
  for (Eigen::Index p = 0; p < pdist.rows(); ++p) {
    for (Eigen::Index q = 0; q < pdist.cols(); ++q) {
      if (!(pdist(p, q) < 0.15)) continue;
      const STrack& a = *stracksa[static_cast<size_t>(p)];
      const STrack& b = *stracksb[static_cast<size_t>(q)];
      if (same_class_only && a.class_id != b.class_id) continue;
      // Age counts from the first frame to the last match. A track of frames 10 to 40 has age 30
      // and beats one of frames 35 to 40 with age 5, so the latter is dropped.
      const int timep = a.frame_id - a.start_frame;
      const int timeq = b.frame_id - b.start_frame;
      if (timep > timeq) {
        dupb[static_cast<size_t>(q)] = true;
      } else {
        dupa[static_cast<size_t>(p)] = true;
      }
    }
  }
  // Tracks are only marked during the comparison and filtered here, so the row and column numbers
  // of pdist stay valid throughout.
  std::pair<STrackList, STrackList> res;
  for (size_t i = 0; i < stracksa.size(); ++i) {
    if (!dupa[i]) res.first.push_back(stracksa[i]);
  }
  for (size_t i = 0; i < stracksb.size(); ++i) {
    if (!dupb[i]) res.second.push_back(stracksb[i]);
  }
  return res;
}

// ---------------------------------------------------------------------------------------------
// BoTSORT

BoTSORT::BoTSORT(double track_high_thresh_, double track_low_thresh_, double new_track_thresh_, int track_buffer_,
                 double match_thresh_, bool fuse_score_, int frame_rate_, const std::string& cmc_method)
    : track_high_thresh(track_high_thresh_),
      track_low_thresh(track_low_thresh_),
      new_track_thresh(new_track_thresh_),
      track_buffer(track_buffer_),
      match_thresh(match_thresh_),
      fuse_score(fuse_score_),
      frame_rate(frame_rate_),
      kalman_filter(std::make_shared<const KalmanFilter>()),
      gmc(cmc_method),
      max_time_lost(static_cast<int>(frame_rate_ / 30.0 * track_buffer_)) {}

// With frame_id back at 0 the next update is frame 1 again, whose new tracks are confirmed at
// once.
void BoTSORT::reset() {
  tracked_stracks.clear();
  lost_stracks.clear();
  removed_stracks.clear();
  frame_id = 0;
  STrack::_count = 0;
}

STrackList BoTSORT::get_active_stracks() const {
  STrackList active;
  for (const auto& track : tracked_stracks) {
    if (track->is_activated) active.push_back(track);
  }
  return active;
}

STrackList BoTSORT::get_render_stracks() const {
  STrackList render;
  for (const auto& track : tracked_stracks) {
    if (track->state == TrackState::Tracked) render.push_back(track);
  }
  return render;
}

// A cost of 1.0 equals no overlap at all, so a pair of different classes looks as far apart as two
// boxes that never touch. The rows must follow tracks and the columns detections, as iou_distance
// lays them out.
Eigen::MatrixXd& BoTSORT::_gate_cross_class_matches(Eigen::MatrixXd& distances, const STrackList& tracks,
                                                    const STrackList& detections) const {
  if (!match_same_class_only || distances.size() == 0) return distances;
  for (Eigen::Index i = 0; i < distances.rows(); ++i) {
    for (Eigen::Index j = 0; j < distances.cols(); ++j) {
      if (tracks[static_cast<size_t>(i)]->class_id != detections[static_cast<size_t>(j)]->class_id) {
        distances(i, j) = 1.0;
      }
    }
  }
  return distances;
}

// The passes depend on their order: each works on what the one before left over. The matching
// steps change track states and collect the affected tracks in local lists, and the member lists
// are rebuilt only after the last pass.
TrackerOutput BoTSORT::update(const std::vector<TrackerDetection>& detections, const std::optional<cv::Mat>& frame) {
  frame_id += 1;
  STrackList activated_stracks;
  STrackList refind_stracks;
  STrackList lost_now;
  STrackList removed_now;

  // High detections can start tracks; low ones can only keep a tracked track alive.
  STrackList detections_high;
  STrackList detections_low;
  std::vector<std::array<double, 4>> high_boxes;
  for (const auto& detection : detections) {
    // With thresholds 0.25 and 0.1, a score of 0.25 is high, 0.18 is low, and 0.1 is dropped
    // because the lower bound is exclusive.
    const bool high = detection.score >= track_high_thresh;
    const bool low = detection.score > track_low_thresh && detection.score < track_high_thresh;
    if (!high && !low) continue;
    auto track = std::make_shared<STrack>(STrack::tlbr_to_tlwh(detection.box), detection.score, detection.class_id);
    if (high) {
      detections_high.push_back(std::move(track));
      high_boxes.push_back(detection.box);
    } else {
      detections_low.push_back(std::move(track));
    }
  }

  STrackList unconfirmed;
  STrackList confirmed;
  for (const auto& track : tracked_stracks) {
    (track->is_activated ? confirmed : unconfirmed).push_back(track);
  }

  // Without a gap limit every lost track may be found again. With one, a track unseen for longer
  // is removed right here and never reaches the pool. For a limit of 10, a track last matched in
  // frame 20 is still eligible in frame 30 but not in frame 31.
  STrackList eligible_lost_stracks;
  if (!max_reactivation_gap) {
    eligible_lost_stracks = lost_stracks;
  } else {
    for (const auto& track : lost_stracks) {
      if (frame_id - track->end_frame() <= *max_reactivation_gap) {
        eligible_lost_stracks.push_back(track);
      } else {
        track->state = TrackState::Removed;
        removed_now.push_back(track);
      }
    }
  }

  // Lost tracks are predicted too, so their boxes keep drifting and can meet a returning object.
  // Unconfirmed tracks stay out of the pool; they keep their filtered position and get only the
  // camera warp.
  const STrackList strack_pool = joint_stracks(confirmed, eligible_lost_stracks);
  for (const auto& track : strack_pool) track->predict();

  // Compensation comes after the prediction and before the first IoU cost, so that tracks and
  // detections are compared in the same frame's coordinates. The high boxes let the estimator
  // leave the moving objects out.
  if (frame) {
    cv::Mat warp_matrix;
    try {
      warp_matrix = gmc.apply(frame, high_boxes);
    } catch (const std::exception&) {
      // A failed estimate only costs this frame its compensation.
      warp_matrix = cv::Mat::eye(2, 3, CV_64F);
    }
    for (const auto& track : strack_pool) track->camera_update(warp_matrix);
    for (const auto& track : unconfirmed) track->camera_update(warp_matrix);
  }

  // IoU cost, class gate before any score fusion, then the thresholded assignment.
  const auto associate = [this](const STrackList& tracks, const STrackList& dets, double thresh, bool fuse) {
    Eigen::MatrixXd dists = iou_distance(tracks, dets);
    _gate_cross_class_matches(dists, tracks, dets);
    // The namespace is spelled out because the member flag fuse_score hides the function of the
    // same name.
    if (fuse) dists = veilcore::fuse_score(dists, dets);
    return linear_assignment(dists, thresh);
  };

  // First association: confirmed and re-findable lost tracks against high detections.
  const AssignmentResult first = associate(strack_pool, detections_high, match_thresh, fuse_score);
  for (const auto& [itracked, idet] : first.matches) {
    const auto& track = strack_pool[static_cast<size_t>(itracked)];
    const auto& det = detections_high[static_cast<size_t>(idet)];
    // The pool mixes tracked and lost tracks, and the state still tells them apart here. A lost
    // one returns under its old id.
    if (track->state == TrackState::Tracked) {
      track->update(*det, frame_id);
      activated_stracks.push_back(track);
    } else {
      track->re_activate(*det, frame_id, false);
      refind_stracks.push_back(track);
    }
  }

  // Second association: tracked tracks left over against low detections, without fusion.
  STrackList r_tracked_stracks;
  // Lost tracks that found no match are left out: a low detection is not enough to revive them,
  // and they simply remain in lost_stracks.
  for (const auto index : first.unmatched_a) {
    const auto& track = strack_pool[static_cast<size_t>(index)];
    if (track->state == TrackState::Tracked) r_tracked_stracks.push_back(track);
  }
  const AssignmentResult second = associate(r_tracked_stracks, detections_low, 0.5, false);
  for (const auto& [itracked, idet] : second.matches) {
    const auto& track = r_tracked_stracks[static_cast<size_t>(itracked)];
    track->update(*detections_low[static_cast<size_t>(idet)], frame_id);
    activated_stracks.push_back(track);
  }
  for (const auto index : second.unmatched_a) {
    const auto& track = r_tracked_stracks[static_cast<size_t>(index)];
    if (track->state != TrackState::Lost) {
      track->state = TrackState::Lost;
      lost_now.push_back(track);
    }
  }

  // Unconfirmed tracks get one chance, against the high detections nobody took.
  const STrackList u_detections_high = pick(detections_high, first.unmatched_b);
  const AssignmentResult third = associate(unconfirmed, u_detections_high, 0.7, fuse_score);
  for (const auto& [itracked, idet] : third.matches) {
    const auto& track = unconfirmed[static_cast<size_t>(itracked)];
    track->update(*u_detections_high[static_cast<size_t>(idet)], frame_id);
    activated_stracks.push_back(track);
  }
  // One miss ends an unconfirmed track, so a detection that shows up in a single frame never
  // appears in the output, except for tracks born on frame 1.
  for (const auto index : third.unmatched_a) {
    const auto& track = unconfirmed[static_cast<size_t>(index)];
    track->state = TrackState::Removed;
    removed_now.push_back(track);
  }

  // What is still unmatched may start a track, but only from new_track_thresh upwards. Outside
  // frame 1 the new track stays unconfirmed until the third pass of the next update matches it.
  for (const auto index : third.unmatched_b) {
    const auto& track = u_detections_high[static_cast<size_t>(index)];
    if (track->score < new_track_thresh) continue;
    track->activate(kalman_filter, frame_id);
    activated_stracks.push_back(track);
  }

  // Runs after the matching, because a track found again has the current frame as its end frame
  // and so a gap of 0. With max_time_lost 30, a track last matched in frame 10 is removed in frame
  // 41.
  for (const auto& track : lost_stracks) {
    if (frame_id - track->end_frame() > max_time_lost) {
      track->state = TrackState::Removed;
      removed_now.push_back(track);
    }
  }

  // Drops the tracks that turned Lost or Removed above. Matched ones appear here and in
  // activated_stracks, and the join by id keeps one entry for each.
  STrackList still_tracked;
  for (const auto& track : tracked_stracks) {
    if (track->state == TrackState::Tracked) still_tracked.push_back(track);
  }
  tracked_stracks = joint_stracks(still_tracked, activated_stracks);
  tracked_stracks = joint_stracks(tracked_stracks, refind_stracks);
  // Takes the tracks found again out of the lost list, as they are now in tracked_stracks.
  lost_stracks = sub_stracks(lost_stracks, tracked_stracks);
  append(lost_stracks, lost_now);
  // Must precede the next subtraction, which is what takes the tracks removed in this frame off
  // the lost list.
  append(removed_stracks, removed_now);
  lost_stracks = sub_stracks(lost_stracks, removed_stracks);
  std::tie(tracked_stracks, lost_stracks) =
      remove_duplicate_stracks(tracked_stracks, lost_stracks, match_same_class_only);
  constexpr size_t kRemovedHistory = 1000;
  // Trimmed only after the subtraction above has used the whole list. The oldest entries go first,
  // leaving the latest 1000.
  if (removed_stracks.size() > kRemovedHistory) {
    removed_stracks.erase(removed_stracks.begin(),
                          removed_stracks.end() - static_cast<std::ptrdiff_t>(kRemovedHistory));
  }

  // Taken from the rebuilt lists, so tracks dropped as duplicates no longer show up. Tracks lost
  // in this frame give no row either.
  const STrackList active = get_active_stracks();
  TrackerOutput output(static_cast<Eigen::Index>(active.size()), 7);
  for (size_t i = 0; i < active.size(); ++i) {
    const auto box = active[i]->tlbr();
    output.row(static_cast<Eigen::Index>(i)) << box[0], box[1], box[2], box[3],
        static_cast<double>(active[i]->track_id), active[i]->score, static_cast<double>(active[i]->class_id);
  }
  return output;
}

}  // namespace veilcore
