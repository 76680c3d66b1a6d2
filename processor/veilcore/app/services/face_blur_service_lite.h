// The frame engine: one still image or video/live frame plus the job's settings map in, the
// redacted frame and one record per detection out; it owns the job's models and tracking state.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "veilcore/app/core/shared_types.h"
#include "veilcore/app/domains/face_blur/blur_processor.h"
#include "veilcore/app/domains/face_blur/overlay_manager.h"
#include "veilcore/app/services/detection_cache.h"
#include "veilcore/app/services/face_blur_models.h"
#include "veilcore/app/services/face_blur_results.h"
#include "veilcore/app/services/face_result_record.h"
#include "veilcore/app/services/frame_engine.h"
#include "veilcore/app/tracking/bot_tracker.h"
#include "veilcore/app/utils/bounded_queue.h"
#include "veilcore/app/utils/insertion_ordered_map.h"

namespace veilcore {

// ----- Module set-up -----

// The engine module's one-time set-up: the asset bootstrap, then the identity debug log when
// VELLUMO_DEBUG_IDENTITY is "1" (folder "debug_identity" of the user data folder, "identity.log"
// truncated). It sets environment variables, so the processor calls it at start-up before any
// thread runs. Every engine constructor calls it too: a failed set-up is tried again and its
// error raised, so no engine exists without assets.
void setup_face_blur_service_module();

// Appends "<epoch seconds, 3 decimals>  <msg>" to the identity debug log when it is open; write
// errors are ignored.
void _dbg(const std::string& msg);
// Whether the identity debug log is open: callers test it before building a line, so the
// frame loop builds no text while it is off.
bool debug_identity_enabled() noexcept;

// Writes `crop` as "t<track_id>_a<attempt>_<tag>.jpg" in the identity debug folder, replacing a
// file of that name; nothing when the debug log is off or the crop is empty. A failed write is
// logged at debug level; an image the encoder cannot take raises its error.
void _dbg_save_crop(const std::string& tag, const cv::Mat& crop, std::int64_t track_id, int attempt);

// The local date and time on a clock without zones: the review-crop sessions' clock, on which a
// week is always 7 x 24 hours of the dial, whatever daylight saving did in between.
std::chrono::local_seconds local_wall_clock_now();

// Deletes the review-crop sessions in `review_dir` whose folder name ("%Y-%m-%d_%H-%M-%S", local
// time) lies strictly before `now` (local wall-clock time, the current one when not given) less
// `max_age_days` days. Anything else stays: other names, plain files, links. A folder that cannot
// be listed or inspected raises; errors while deleting are only logged.
void _cleanup_old_sessions(const std::filesystem::path& review_dir, int max_age_days = 7,
                           std::optional<std::chrono::local_seconds> now = std::nullopt);

// ----- Values of a frame -----

// Which detector families the settings want; all false only in manual-only mode.
struct DetectionFlags {
  bool face_enabled = false;  // faces and heads
  bool body_enabled = false;
  bool plate_enabled = false;
  bool operator==(const DetectionFlags&) const = default;
};

// The face family split into faces and heads.
struct FaceHeadFlags {
  bool face_enabled = false;
  bool head_enabled = false;
  bool operator==(const FaceHeadFlags&) const = default;
};

// What the detection pass hands on: the tracks to render (tracked frames), the detection records
// (untracked frames, plates included) and the plate records.
struct DetectionPass {
  STrackList stracks;
  DetectionRecordList face_dicts;
  DetectionRecordList plate_dicts;
  bool cache_hit = false;
};

// What the pipeline works out once per frame for drawing.
struct RenderSettings {
  int effective_intensity = 0;  // Gaussian kernel size, mosaic cell size or the intensity as given
  bool use_rect = false;
};

struct DetectOnlyResult {
  Json faces = Json::array();
  std::int64_t total_faces = 0;
};

// The identity outcome kept per track id; its presence marks a track's resolution as finished.
struct TrackIdentityEntry {
  std::optional<IdentityId> identity_id;
  std::optional<std::string> staff_label;
  bool operator==(const TrackIdentityEntry&) const = default;
};

// What embedding one box gave: the embedding (none when it failed), whether a face (or the
// body region) was found, and the region looked at, which is a view into the frame.
struct TrackEmbeddingResult {
  std::optional<std::vector<float>> embedding;  // a FaceEmbedding or a BodyEmbedding
  bool face_detected = false;
  std::optional<cv::Mat> face_crop;
};

// One crop handed to the review-crop saver.
struct ReviewCropItem {
  cv::Mat image;
  std::int64_t track_id = 0;
  int attempt = 0;
  std::int64_t timestamp_ms = 0;
};
// No value is the saver's end marker.
using ReviewCropQueue = BoundedQueue<std::optional<ReviewCropItem>>;
// Puts one crop file on disk; the saver thread's only contact with the disk.
using ReviewCropWriter = std::function<void(const std::filesystem::path&, const cv::Mat&)>;

class StaffGallery;
class IdentityRegistry;
class BodyStaffGallery;
class BodyIdentityRegistry;

// ----- The engine -----

// One per worker. `process_image`, `process_frame`, `detect_only`, `prepare_for_config`,
// `reset_tracking`, `set_detection_threshold`, `close`, `register_face_policy` and
// `force_reload_gallery` hold the inference lock for their whole work; nothing that runs under
// it takes it again. `initialize` takes no lock: the processing calls run it before locking.
// Fields are public so that the engine's own parts, in several sources, and tests reach them.
class FaceBlurServiceLite : public FrameEngine {
 public:
  FaceBlurServiceLite();
  explicit FaceBlurServiceLite(std::shared_ptr<FaceBlurModels> models);
  FaceBlurServiceLite(const FaceBlurServiceLite&) = delete;
  FaceBlurServiceLite& operator=(const FaceBlurServiceLite&) = delete;
  ~FaceBlurServiceLite() override;

  // ----- Lifecycle -----

  // Releases the models and the process-wide detector sessions; a later processing call
  // initialises again.
  void close() override;
  // Loads the head detector of the tier (normalised; anything else is "standard") and the
  // renderer; does nothing when initialised. A detector that does not load is a RuntimeError
  // "<tier> detection model failed to initialize[: <cause>]" chained to the cause.
  void initialize(const Json& detection_model = "standard") override;
  void set_detection_threshold(double threshold) override;
  // Clears tracking and identity state between jobs; models stay loaded.
  void reset_tracking() override;
  // Applies configuration changes and warms the auxiliary models the settings use; returns
  // their names, from "scrfd", "plate", "arcface", "fastreid" in that order.
  std::vector<std::string> prepare_for_config(const BlurConfigDict& blur_config) override;

  // ----- Identity operations -----

  std::optional<IdentityId> register_face_policy(const cv::Mat& frame, const std::array<double, 4>& bbox,
                                                 const std::string& policy,
                                                 std::optional<std::int64_t> track_id = std::nullopt);
  void force_reload_gallery(const std::optional<std::string>& staff_gallery_dir, double staff_match_threshold,
                            const std::string& detection_target = "face", double body_reid_threshold = 0.5);

  // ----- Frames -----

  FrameResult process_image(const cv::Mat& image, const BlurConfigDict& blur_config) override;
  // `render_frame`, when given, must have the frame's shape; the blur is drawn on a copy of it
  // while detection works on `frame`.
  FrameResult process_frame(const cv::Mat& frame, const BlurConfigDict& blur_config, bool use_tracking = true,
                            const std::optional<cv::Mat>& render_frame = std::nullopt) override;
  // The same frame step with the drawing left to the caller; the drawing holds the frame (or the
  // render frame) and reads its pixels only when it draws.
  UndrawnFrame process_frame_undrawn(const cv::Mat& frame, const BlurConfigDict& blur_config,
                                     bool use_tracking = true,
                                     const std::optional<cv::Mat>& render_frame = std::nullopt) override;
  // Detections only, nothing drawn; only with selective blur on.
  DetectOnlyResult detect_only(const cv::Mat& frame, const BlurConfigDict& blur_config);
  // Hands the frame to the input stages of the head detector and SCRFD as the last locked step
  // left them; takes only `_input_stages_lock`.
  void stage_frame(const cv::Mat& frame) override;

  // ----- Model sessions -----

  std::unique_ptr<HeadDetectorModel> _create_head_detector(const Json& detection_model,
                                                           const std::string& detection_target = "face");
  std::shared_ptr<FaceDetectorModel> _create_scrfd_detector(const Json& detection_model);
  // The shared SCRFD detector, loaded on first need; no value after a tolerated load failure.
  std::shared_ptr<FaceDetectorModel> _ensure_scrfd_detector(const std::optional<std::string>& detection_model = std::nullopt);
  void _release_inactive_detector_sessions();
  // The RuntimeError "<tier> detection model failed to initialize[: <cause>]", chained to the
  // detector's recorded cause.
  [[noreturn]] static void _raise_detector_load_failure(const std::string& tier, const HeadDetectorModel& detector);

  // ----- Frame pipeline -----

  FrameResult _process(const cv::Mat& frame, const BlurConfigDict& blur_config, bool use_tracking,
                       const std::optional<cv::Mat>& render_frame = std::nullopt);
  std::mutex& _ensure_lock() { return _inference_lock; }
  FrameResult _process_locked(const cv::Mat& frame, const BlurConfigDict& blur_config, bool use_tracking,
                              const std::optional<cv::Mat>& render_frame = std::nullopt);
  // The locked step up to the drawing, which `drawing` is left holding; a frame without a loaded
  // detector gets its fallback frame as the result's processed frame and no drawing.
  FrameResult _plan_locked(const cv::Mat& frame, const BlurConfigDict& blur_config, bool use_tracking,
                           const std::optional<cv::Mat>& render_frame, std::optional<FrameDrawing>& drawing);
  // TypeError "render_frame must be a numpy array" for an empty image, ValueError "render_frame
  // must have the same shape as the detection frame ((h, w, c) != (h, w, c))" for another shape.
  static void _validate_render_frame(const cv::Mat& frame, const std::optional<cv::Mat>& render_frame);
  DetectOnlyResult _detect_only_locked(const cv::Mat& frame, const BlurConfigDict& blur_config);
  // Gaussian: the odd kernel max(3, i) | 1; pixelated: the cell max(2, trunc(i / 4) + 2); else i.
  static int _effective_intensity(const std::string& blur_type, std::int64_t intensity);

  // ----- Result step -----

  FrameResult _build_result(const cv::Mat& frame, const STrackList& stracks, const DetectionRecordList& face_dicts,
                            const DetectionRecordList& plate_dicts, const BlurConfigDict& blur_config,
                            const RenderSettings& computed, bool effective_tracking,
                            const std::optional<cv::Mat>& render_frame = std::nullopt);
  // _build_result up to the drawing, which it leaves in `drawing`.
  FrameResult _plan_result(const cv::Mat& frame, const STrackList& stracks, const DetectionRecordList& face_dicts,
                           const DetectionRecordList& plate_dicts, const BlurConfigDict& blur_config,
                           const RenderSettings& computed, bool effective_tracking,
                           const std::optional<cv::Mat>& render_frame, FrameDrawing& drawing);
  // The user-facing count: with faces and bodies both detected, max(faces and heads, bodies)
  // plus every other record, so one person seen twice counts once; else every record.
  static std::int64_t _result_detection_count(const std::vector<FaceResultRecord>& face_detections,
                                              const BlurConfigDict& blur_config);
  // Moves the identity cache entries of tracks the tracker no longer holds into the recent
  // identities (at most 50, earliest dropped first).
  void _cleanup_stale_tracks();
  // One record per detection (tracks when tracking, else records) and the regions to blur.
  std::pair<std::vector<FaceResultRecord>, std::vector<BlurRegion>> _collect_detection_blur_candidates(
      const cv::Mat& frame, const STrackList& stracks, const DetectionRecordList& face_dicts, double face_padding,
      bool selective_blur, const std::string& staff_policy, const IdentityPolicy& identity_policy, bool use_rect,
      bool is_tracking, const std::optional<std::string>& active_selective_target = std::nullopt,
      bool embedding_grace_enabled = true);
  // Five finite key points whose eyes lie at least 2 pixels apart (measured in float), widened
  // to doubles; no value otherwise.
  static std::optional<RecordLandmarks> _normalized_render_landmarks(const std::optional<FaceKeypoints>& value);
  // The (image, placement) layers of the configured overlays, from `manager` or else the
  // process-wide catalogue; empty when they do not resolve or the catalogue cannot be built.
  static std::vector<OverlayLayer> _resolved_overlay_layers(const Json& overlay_ids, const Json& overlay_id,
                                                            OverlayManager* manager = nullptr);
  // Appends one "plate:<i>" record per plate to `face_detections` and returns the plates'
  // rectangle regions. Every plate is blurred; a record says so when its box has a pixel in `frame`.
  static std::vector<BlurRegion> _collect_plate_blur_candidates(const cv::Mat& frame,
                                                                const DetectionRecordList& plate_dicts,
                                                                std::vector<FaceResultRecord>& face_detections);
  // Draws the hand-drawn shapes as one mask in one pass; "overlay" and unknown types blur.
  void _apply_manual_regions(cv::Mat& frame, const Json& manual_regions, const std::string& blur_type,
                             int effective_intensity, double blur_feather = 8.0);

  // ----- Configuration changes and warm-ups -----

  void _handle_config_changes(const BlurConfigDict& blur_config);
  void _warm_scrfd(double threshold);
  void _warm_plate_detector();
  void _warm_arcface();
  void _warm_fastreid();

  // ----- Detection flags and thresholds (pure functions of the settings) -----

  static DetectionFlags _effective_detection_flags(const BlurConfigDict& blur_config);
  static FaceHeadFlags _selected_face_head_flags(const BlurConfigDict& blur_config, bool family_enabled);
  static double _scrfd_detection_threshold(const BlurConfigDict& blur_config);
  static std::optional<std::string> _active_selective_blur_target(const BlurConfigDict& blur_config);
  static std::vector<std::string> _active_auxiliary_models(const BlurConfigDict& blur_config);
  static double _yolox_raw_threshold(const BlurConfigDict& blur_config);

  // ----- Detection pass -----

  // Manual only, plates only, tracked, or untracked through the still-image cache; one
  // "detection" latency sample per pass that detects.
  DetectionPass _run_detection(const cv::Mat& frame, const BlurConfigDict& blur_config, bool effective_tracking);
  // The head detector's one inference of a frame, every class at the lowest used threshold; no
  // value without a loaded detector that offers it.
  std::optional<std::vector<DetectionRecord>> _run_yolox_raw_once(const cv::Mat& frame, const BlurConfigDict& blur_config);
  // The cascade's records of one target from a raw result, as new records of the target's
  // class; the detector's own target is restored afterwards, also on failure.
  DetectionRecordList _select_yolox_target(const std::vector<DetectionRecord>& raw_detections, int image_height,
                                           int image_width, const std::string& target, const BlurConfigDict& blur_config);
  // Faces, then heads, then bodies of a frame, capped fairly; at most one head detector run
  // and one SCRFD run.
  DetectionRecordList _detect_selected_image_targets(const cv::Mat& frame, const BlurConfigDict& blur_config,
                                                     bool face_enabled, bool body_enabled, bool enable_360,
                                                     double scrfd_threshold, double ensemble_nms_iou,
                                                     std::int64_t max_faces);
  // At most `max_faces` records: each populated class (faces, heads, bodies) first gets an
  // equal share of its most confident ones, the rest goes to the best left; input order kept.
  static DetectionRecordList _cap_face_body_detections(const DetectionRecordList& face_dicts,
                                                       const DetectionRecordList& body_dicts, std::int64_t max_faces);
  PlateDetectorModel& _ensure_plate_detector();
  // The plate detector's threshold: absent is the process setting; null or anything that is no
  // number is the detector's own; a number goes as it is, unchecked.
  static std::optional<double> _plate_threshold(const BlurConfigDict& blur_config);
  DetectionPass _detect_plates_only(const cv::Mat& frame, const BlurConfigDict& blur_config, bool effective_tracking);
  // `scrfd_raw` holds N x 5 CV_32F rows (x1, y1, x2, y2, score); `kpss` one key-point set per row.
  // Faces take the head detector's face class id, so they are "face" on every tier.
  DetectionRecordList _scrfd_face_dicts(const cv::Mat& scrfd_raw, const std::optional<std::vector<FaceKeypoints>>& kpss);
  // The head detector's faces and the SCRFD rows suppressed together; survivors take the key
  // points of the SCRFD face they overlap best. ValueError when `kpss` does not match the rows.
  DetectionRecordList _nms_merge_ensemble(const DetectionRecordList& yolox_faces, const cv::Mat& scrfd_arr,
                                          double iou_thresh, const std::optional<std::vector<FaceKeypoints>>& kpss);
  // A head takes the points of the one SCRFD face inside it, when that face lies in no other head.
  static void _attach_head_landmarks(const DetectionRecordList& heads, const DetectionRecordList& faces);
  // Feeds the records to the head detector's tracker and gives its rendered tracks the key
  // points of their best-overlapping record of the same class. RuntimeError without a tracker.
  STrackList _track_detection_dicts(const cv::Mat& frame, const DetectionRecordList& detection_dicts,
                                    std::int64_t max_faces);
  // Adds lost tracks last updated at most three frames ago (identified ones, or all of them
  // with `retain_unidentified`) while there is room.
  STrackList _supplement_lost_tracks(const STrackList& stracks, std::int64_t max_faces, bool retain_unidentified = false);

  // ----- Identity -----

  // Gives each track of the selective target's class one identity (at most
  // EMBEDDING_MAX_ATTEMPTS failed tries, then a give-up entry), or, untracked, every record of
  // that class; hands review crops to the saver. Nothing without selective blur and embeddings.
  void _resolve_identities(const cv::Mat& frame, const STrackList& stracks, const DetectionRecordList& face_dicts,
                           const BlurConfigDict& blur_config, bool effective_tracking);
  // One box's embedding: FastReID on the padded body ("body" with FastReID loaded), ArcFace from
  // the given key points, else ArcFace on the best face SCRFD finds around the box. Model
  // failures are logged and give no embedding; the crop is a view into `frame`.
  TrackEmbeddingResult _extract_embedding_for_track(const cv::Mat& frame, const std::array<double, 4>& bbox,
                                                    std::int64_t track_id = 0, int attempt = 0,
                                                    const std::optional<FaceKeypoints>& scrfd_kps = std::nullopt,
                                                    const std::string& detection_target = "face");
  // (identity, staff label): the staff gallery of the kind first ("staff:" / "body_staff:" and
  // the label), else the kind's registry; nothing without an embedding or a registry.
  std::pair<std::optional<IdentityId>, std::optional<std::string>> _resolve_identity(
      const std::optional<std::vector<float>>& embedding, std::int64_t track_id = 0,
      const std::string& detection_target = "face");
  // A job that blurs staff cannot run on a staff gallery that failed, is missing or is empty:
  // RuntimeError "The staff photo folder could not be loaded, so staff cannot be blurred: ...".
  void _require_staff_gallery_for_blurring(const BlurConfigDict& blur_config) const;
  static bool _compute_blur_decision(bool selective_blur, const std::string& staff_policy,
                                     const IdentityPolicy& identity_policy, const std::optional<IdentityId>& identity_id,
                                     const std::optional<std::string>& staff_label, bool embedding_pending = false,
                                     const std::optional<std::string>& track_key = std::nullopt);
  void _ensure_embedding_models(const std::optional<std::string>& staff_gallery_dir = std::nullopt,
                                double staff_match_threshold = 0.35);
  void _ensure_body_embedding_models(const std::optional<std::string>& staff_gallery_dir = std::nullopt,
                                     double match_threshold = 0.35);
  // Marks the identity models of each kind whose staff folder is no longer as its gallery was
  // loaded from it as not built, so the configuration step builds them on what is on disk now.
  // Run at each job's start, never per frame: it lists the folders.
  void _forget_galleries_changed_on_disk();

  // ----- Review crops -----

  // Queues a private copy of `face_crop` for the saver thread and returns at once; the first crop
  // starts the session. Empty crops are ignored; a crop that finds 32 waiting is dropped. A
  // failure to create the session folders or to prune reaches the caller, and the next crop
  // tries again.
  void _save_review_crop(const cv::Mat& face_crop, std::int64_t track_id, int attempt);
  // Starts a session (folders, pruning, queue, thread) unless the saver is alive or stopping.
  void _ensure_review_crop_worker();
  // The saver thread: writes queued crops in order until the end marker.
  void _review_crop_worker();
  // Stops the saver for good once every queued crop is written; a second call does nothing.
  void _stop_review_crop_worker();

  // ----- Fields, in declaration order -----

  bool _initialized = false;
  std::mutex _inference_lock;
  std::unique_ptr<HeadDetectorModel> head_detector;
  std::unique_ptr<BlurProcessor> blur_processor;
  DetectionCache _detection_cache;
  bool _target_detector_available = true;
  std::shared_ptr<FaceDetectorModel> _scrfd;
  bool _scrfd_warmed = false;
  std::shared_ptr<FaceEmbedderModel> _arcface;
  std::shared_ptr<StaffGallery> _staff_gallery;
  std::shared_ptr<IdentityRegistry> _identity_registry;
  bool _embedding_initialized = false;
  bool _arcface_warmed = false;
  std::shared_ptr<BodyEmbedderModel> _fastreid;
  std::shared_ptr<BodyStaffGallery> _body_staff_gallery;
  std::shared_ptr<BodyIdentityRegistry> _body_identity_registry;
  bool _body_embedding_initialized = false;
  bool _fastreid_warmed = false;
  InsertionOrderedMap<std::int64_t, TrackIdentityEntry> _track_cache;
  std::set<std::int64_t> _review_saved_track_ids;
  std::shared_ptr<ReviewCropQueue> _review_crop_queue;
  std::thread _review_crop_thread;  // not joinable: no saver thread
  std::optional<std::filesystem::path> _review_crop_session_dir;
  std::mutex _review_crop_lock;  // guards the three saver fields above
  std::atomic<bool> _review_crop_stopping{false};
  // The saver thread clears it as its last step: a std::thread cannot tell whether it has ended.
  std::atomic<bool> _review_crop_thread_alive{false};
  ReviewCropWriter _review_crop_writer;  // read by each saver thread at its start; none: JPEG files
  InsertionOrderedMap<IdentityId, TrackIdentityEntry> _recent_identities;
  std::optional<std::string> _last_detection_target;
  std::optional<std::string> _last_selective_blur_target;
  std::optional<Json> _last_selective_blur;  // unconverted: only exactly true and false count
  std::optional<std::string> _last_staff_gallery_dir;
  std::optional<bool> _last_enable_plate_detection;
  std::optional<std::string> _last_detection_model;
  std::unique_ptr<PlateDetectorModel> _plate_detector;
  bool _plate_warmed = false;

  // The staff folders the loaded face and body galleries were built from.
  std::optional<std::string> _face_staff_gallery_dir_loaded;
  std::optional<std::string> _body_staff_gallery_dir_loaded;
  // Why the loaded gallery of each kind holds no staff (failed, missing or empty folder); none
  // when it holds some or no folder was given.
  std::optional<std::string> _face_staff_gallery_problem;
  std::optional<std::string> _body_staff_gallery_problem;
  // The next run-time number of each kind: a replacing registry goes on from it, so no two
  // people of one engine ever share an id.
  std::int64_t _next_face_identity_number = 1;
  std::int64_t _next_body_identity_number = 1;

  // Where the models come from.
  std::shared_ptr<FaceBlurModels> _models;

  // The input stages of the detectors a frame runs through, published at the end of each locked
  // step for stage_frame, which may run beside the next one. Guarded by `_input_stages_lock`,
  // which is never held while the inference lock is awaited.
  std::vector<std::shared_ptr<FrameInputStage>> _input_stages;
  std::mutex _input_stages_lock;
  // Which inputs the last detection pass prepared: the head detector's raw pass, SCRFD's.
  struct PassInputs {
    bool head_raw_pass = false;
    bool scrfd = false;
  };
  PassInputs _last_pass_inputs;
  // Publishes the stages of the detectors the last pass ran; the caller holds the inference lock.
  void _publish_input_stages();
};

}  // namespace veilcore
