// Multi-object tracker: BoTSORT keeps stable track ids for a frame's detections across
// frames, with a Kalman motion model, camera-motion compensation and IoU association.
#pragma once

#include <Eigen/Core>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veilcore/app/core/shared_types.h"
#include "veilcore/app/tracking/gmc.h"
#include "veilcore/app/tracking/kalman_filter.h"

namespace veilcore {

class STrack;
// Tracks are shared: the tracker's lists and every caller hold the same objects.
using STrackList = std::vector<std::shared_ptr<STrack>>;

// One detection handed to the tracker.
struct TrackerDetection {
  std::array<double, 4> box{};  // x1, y1, x2, y2 in frame pixels
  double score = 0.0;
  int class_id = 0;
};

// Rows of x1, y1, x2, y2, track_id, score, class_id, one per confirmed track (0 x 7 when none).
using TrackerOutput = Eigen::Matrix<double, Eigen::Dynamic, 7, Eigen::RowMajor>;

class BoTSORT {
 public:
  explicit BoTSORT(double track_high_thresh = 0.25, double track_low_thresh = 0.1,
                   double new_track_thresh = 0.25, int track_buffer = 30, double match_thresh = 0.8,
                   bool fuse_score = true, int frame_rate = 30, const std::string& cmc_method = "sparseOptFlow");

  // One frame: predicts, compensates camera motion (when `frame` is given), associates in
  // three passes, starts and ages tracks. Returns the confirmed tracks.
  TrackerOutput update(const std::vector<TrackerDetection>& detections,
                       const std::optional<cv::Mat>& frame = std::nullopt);
  // Empties the lists and restarts the process-wide track ids at 1.
  void reset();
  // Confirmed tracks only, in list order.
  STrackList get_active_stracks() const;
  // Everything to hide in this frame: confirmed tracks and tracks started in this update.
  STrackList get_render_stracks() const;

  // With `match_same_class_only`, sets the cost of every cross-class pair to 1.0 in place.
  Eigen::MatrixXd& _gate_cross_class_matches(Eigen::MatrixXd& distances, const STrackList& tracks,
                                             const STrackList& detections) const;

  double track_high_thresh;
  double track_low_thresh;
  double new_track_thresh;
  int track_buffer;
  double match_thresh;
  bool fuse_score;
  int frame_rate;
  std::shared_ptr<const KalmanFilter> kalman_filter;
  GMC gmc;
  int frame_id = 0;
  STrackList tracked_stracks;
  STrackList lost_stracks;
  STrackList removed_stracks;
  // Set by the caller between updates; `reset` leaves both alone.
  std::optional<int> max_reactivation_gap;
  bool match_same_class_only = false;
  int max_time_lost;
};

enum class TrackState : int { New = 0, Tracked = 1, Lost = 2, Removed = 3 };

// The member's name as spelled: "New", "Tracked", "Lost" or "Removed".
constexpr std::string_view name(TrackState state) {
  switch (state) {
    case TrackState::New: return "New";
    case TrackState::Tracked: return "Tracked";
    case TrackState::Lost: return "Lost";
    case TrackState::Removed: return "Removed";
  }
  return "";
}

// One followed object. Boxes are doubles in frame pixels, tlwh = x, y, w, h and
// tlbr = x1, y1, x2, y2, without a one-pixel term.
class STrack {
 public:
  STrack(const std::array<double, 4>& tlwh, double score, int class_id);

  // Advances the process-wide id counter and returns the new id.
  static std::int64_t next_id();

  void activate(std::shared_ptr<const KalmanFilter> kalman_filter, int frame_id);
  void re_activate(const STrack& new_track, int frame_id, bool new_id = false);
  void update(const STrack& new_track, int frame_id);
  void predict();
  // Applies a 2x3 warp to the Kalman state; an empty or otherwise shaped matrix changes nothing.
  void camera_update(const cv::Mat& warp_matrix);
  // Forgets the identity fields; key points, id, state and motion stay.
  void clear_identity();

  std::array<double, 4> tlwh() const;
  std::array<double, 4> tlbr() const;
  int end_frame() const { return frame_id; }
  static std::array<double, 4> tlwh_to_xywh(const std::array<double, 4>& tlwh);
  static std::array<double, 4> tlbr_to_tlwh(const std::array<double, 4>& tlbr);

  // Used by `predict` for a track without a filter of its own.
  static const KalmanFilter shared_kalman;
  // The last id issued, shared by every tracker of the process; a tracker's reset sets it to 0.
  static inline std::atomic<std::int64_t> _count{0};

  std::array<double, 4> _tlwh;
  std::shared_ptr<const KalmanFilter> kalman_filter;
  std::optional<KalmanMean> mean;
  std::optional<KalmanCovariance> covariance;
  bool is_activated = false;
  double score;
  int class_id;
  int tracklet_len = 0;
  std::int64_t track_id = 0;
  TrackState state = TrackState::New;
  std::vector<std::array<double, 4>> history;
  int start_frame = 0;
  int frame_id = 0;
  int time_since_update = 0;
  // Identity fields, written by the identity step and kept through lost periods.
  std::optional<std::vector<float>> embedding;  // a FaceEmbedding or a BodyEmbedding
  std::optional<IdentityId> identity_id;
  std::optional<std::string> staff_label;
  std::optional<std::string> blur_override;
  int _embedding_attempts = 0;
  std::optional<FaceKeypoints> _scrfd_kps;

 private:
  const KalmanFilter& filter_for_correction() const;
};

// Union by track id: all of `tlista`, then the tracks of `tlistb` with an id not seen yet.
STrackList joint_stracks(const STrackList& tlista, const STrackList& tlistb);
// The tracks of `tlista` whose id occurs in no track of `tlistb`; a repeated id keeps its
// first place and its last track.
STrackList sub_stracks(const STrackList& tlista, const STrackList& tlistb);
// Drops, from either list, tracks that overlap a track of the other by IoU above 0.85; the
// older one survives, and on equal age the one of `stracksb`.
std::pair<STrackList, STrackList> remove_duplicate_stracks(const STrackList& stracksa, const STrackList& stracksb,
                                                           bool same_class_only = false);

}  // namespace veilcore
