// The models the frame engine builds and the process-wide session caches it clears, seen
// through small interfaces: the production set wires the real detectors, tests pass doubles.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <string>
#include <vector>

#include "veilcore/app/detectors/detection_record.h"
#include "veilcore/app/detectors/face_models.h"
#include "veilcore/app/tracking/bot_tracker.h"

namespace veilcore {

// A head detector of either family: YOLOX (tiers "standard" and "ultra") or DEIMv2
// ("ultra_super"). Its tracker and target are touched only under the engine's inference lock.
class HeadDetectorModel {
 public:
  virtual ~HeadDetectorModel() = default;

  // How construction went.
  virtual bool loaded() const = 0;
  virtual std::exception_ptr init_error() const = 0;  // why the model did not load, when known
  virtual std::string model_path() const = 0;
  virtual bool is_deimv2() const = 0;  // the concrete class, not merely the family
  virtual BoTSORT* tracker() = 0;      // nullptr when tracking is off or its set-up failed

  // The target the selection follows ("face", "head" or "body"); written directly by the
  // engine around a selection, without the checks of set_detection_target.
  virtual std::string& _detection_target() = 0;
  virtual int _face_class_id() const = 0;
  virtual int _head_class_id() const = 0;
  virtual int _body_class_id() const = 0;
  virtual std::string class_name_for_id(std::optional<int> class_id) const = 0;

  // Ignored unless the target is "face", "head" or "body".
  virtual void set_detection_target(const std::string& target) = 0;
  // Ignored outside 0..1.
  virtual void set_confidence_threshold(double threshold) = 0;
  virtual void set_class_thresholds(double face, double head, double body) = 0;

  // The inference service's one raw pass over every class; no value for a detector that offers
  // no raw pass. No threshold means the service's own.
  virtual std::optional<std::vector<DetectionRecord>> detect_sync(const cv::Mat& image,
                                                                  std::optional<double> confidence_threshold) = 0;
  // The records of the current target among `detections` of an image of that size, with the
  // cascade's derived records; no inference.
  virtual std::vector<DetectionRecord> _select_detections(const std::vector<DetectionRecord>& detections,
                                                          int image_height, int image_width,
                                                          std::optional<double> face_threshold,
                                                          std::optional<double> head_threshold,
                                                          std::optional<double> body_threshold) = 0;
  // Its own inference and selection for the current target; the tracker only when asked.
  virtual std::vector<DetectionRecord> detect_faces(const cv::Mat& image, bool use_tracking) = 0;
  // Where the raw pass's input of a frame can be made ahead; none when it cannot.
  virtual std::shared_ptr<FrameInputStage> input_stage() { return nullptr; }
};

// The licence-plate detector; loads its model on first need.
class PlateDetectorModel {
 public:
  virtual ~PlateDetectorModel() = default;
  // Loads the model unless loaded; a failure is a RuntimeError naming the model and the next
  // call tries again.
  virtual void _ensure_loaded() = 0;
  // Loads first; no threshold means the detector's own.
  virtual std::vector<DetectionRecord> detect(const cv::Mat& frame, std::optional<double> conf_threshold) = 0;
};

// What a head detector is built with; the rest keeps the detector's own defaults.
struct HeadDetectorOptions {
  std::string detection_model = "standard";  // the YOLOX tier; DEIMv2 serves one tier only
  double confidence_threshold = 0.35;
  bool enable_tracking = true;
  std::string detection_target = "face";
  bool allow_target_fallback = false;
};

// Builds the engine's models and releases the process-wide sessions behind them.
class FaceBlurModels {
 public:
  virtual ~FaceBlurModels() = default;

  virtual std::unique_ptr<HeadDetectorModel> create_yolox_head_detector(const HeadDetectorOptions& options) = 0;
  virtual std::unique_ptr<HeadDetectorModel> create_deimv2_head_detector(const HeadDetectorOptions& options) = 0;
  // The SCRFD model of a normalised tier, fetched first where the tier needs it.
  virtual std::filesystem::path resolve_scrfd_model_path(const std::string& detection_model) = 0;
  virtual std::unique_ptr<FaceDetectorModel> create_scrfd_detector(const std::string& model_path) = 0;
  virtual std::unique_ptr<PlateDetectorModel> create_plate_detector() = 0;
  // The identity models: ArcFace on `model_path`, and FastReID on the body re-identification
  // model, which the resolver downloads first when it is not stored yet (ModelDownloadError).
  virtual std::unique_ptr<FaceEmbedderModel> create_arcface_embedder(const std::string& model_path) = 0;
  virtual std::filesystem::path resolve_body_reid_model_path() = 0;
  virtual std::unique_ptr<BodyEmbedderModel> create_fastreid_embedder(const std::string& model_path) = 0;

  // Each drops the cached sessions of every model path not in `keep_paths` (all when empty).
  virtual void clear_yolox_session_cache(const std::vector<std::string>& keep_paths) = 0;
  virtual void clear_deimv2_session_cache(const std::vector<std::string>& keep_paths) = 0;
  virtual void clear_scrfd_session_cache(const std::vector<std::string>& keep_paths) = 0;
};

// The real detectors and session caches, one set shared by every engine of the process.
std::shared_ptr<FaceBlurModels> default_face_blur_models();

}  // namespace veilcore
