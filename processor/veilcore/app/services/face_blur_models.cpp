/*
 * Connects the engine's small model interfaces to the real detectors and embedders. The engine
 * asks the shared set for a model and gets an adapter that forwards to the wrapped detector, or
 * the concrete model itself where that already fits the interface. Adapters own what they wrap, so
 * trackers and references obtained through them live as long as the adapter. The set keeps no data
 * of its own: path lookups and cache clearing go on to free functions of the same names.
 */
#include "veilcore/app/services/face_blur_models.h"

#include <utility>

#include "veilcore/app/core/model_manager_provisioning.h"
#include "veilcore/app/detectors/arcface_onnx.h"
#include "veilcore/app/detectors/body_reid.h"
#include "veilcore/app/detectors/deimv2_onnx_detector.h"
#include "veilcore/app/detectors/plate_onnx_detector.h"
#include "veilcore/app/detectors/yolox_onnx_detector.h"

namespace veilcore {

namespace {

// Either family's head detector: the DEIMv2 one is the YOLOX one over another service.
class HeadDetectorAdapter final : public HeadDetectorModel {
 public:
  explicit HeadDetectorAdapter(std::unique_ptr<YOLOXONNXHeadDetector> detector) : detector_(std::move(detector)) {}

  bool loaded() const override { return detector_->loaded; }
  // The wrapper can be without its inference service; the answer is then null, which callers read
  // as "reason not known".
  std::exception_ptr init_error() const override {
    return detector_->detector ? detector_->detector->_init_error : nullptr;
  }
  std::string model_path() const override { return detector_->model_path; }
  bool is_deimv2() const override { return dynamic_cast<const DEIMv2ONNXHeadDetector*>(detector_.get()) != nullptr; }
  // The tracker stays owned by the wrapped detector, so this pointer must not be kept across a
  // change of head detector.
  BoTSORT* tracker() override { return detector_->tracker.get(); }

  // Hands out the field itself: the caller's write takes effect at once and lasts until it is
  // written back.
  std::string& _detection_target() override { return detector_->_detection_target; }
  int _face_class_id() const override { return detector_->_face_class_id; }
  int _head_class_id() const override { return detector_->_head_class_id; }
  int _body_class_id() const override { return detector_->_body_class_id; }
  // The wrapped call takes its id as a real number. A missing id stays missing instead of turning
  // into class 0.
  std::string class_name_for_id(std::optional<int> class_id) const override {
    return detector_->class_name_for_id(class_id ? std::optional<double>(*class_id) : std::nullopt);
  }

  void set_detection_target(const std::string& target) override { detector_->set_detection_target(target); }
  void set_confidence_threshold(double threshold) override { detector_->set_confidence_threshold(threshold); }
  void set_class_thresholds(double face, double head, double body) override {
    detector_->set_class_thresholds(face, head, body);
  }

  // Goes straight to the inference service, past the wrapper's selection and tracker. The service
  // must exist here, so callers check loaded() first.
  std::optional<std::vector<DetectionRecord>> detect_sync(const cv::Mat& image,
                                                          std::optional<double> confidence_threshold) override {
    return detector_->detector->detect_sync(image, confidence_threshold);
  }
  std::vector<DetectionRecord> _select_detections(const std::vector<DetectionRecord>& detections, int image_height,
                                                  int image_width, std::optional<double> face_threshold,
                                                  std::optional<double> head_threshold,
                                                  std::optional<double> body_threshold) override {
    // The selection needs the image's size but not its pixels; the shape is height, width and
    // channels, in that order. Naming the three thresholds keeps them from being swapped, since
    // they share one type.
    return detector_->_select_detections(
        detections, ImageShape{image_height, image_width, 3},
        {.face_threshold = face_threshold, .head_threshold = head_threshold, .body_threshold = body_threshold});
  }
  std::vector<DetectionRecord> detect_faces(const cv::Mat& image, bool use_tracking) override {
    return detector_->detect_faces(image, std::nullopt, use_tracking);
  }
  // Null without an inference service, which callers take as "no input can be made ahead".
  std::shared_ptr<FrameInputStage> input_stage() override {
    return detector_->detector ? detector_->detector->input_stage() : nullptr;
  }

 private:
  std::unique_ptr<YOLOXONNXHeadDetector> detector_;
};

// Holds its detector by value, so both live and end together, while loading the model is left to
// _ensure_loaded.
class PlateAdapter final : public PlateDetectorModel {
 public:
  void _ensure_loaded() override { detector_._ensure_loaded(); }
  std::vector<DetectionRecord> detect(const cv::Mat& frame, std::optional<double> conf_threshold) override {
    return detector_.detect(frame, conf_threshold);
  }

 private:
  PlateDetector detector_;
};

// The range constructor turns each text into a filled optional path, in the same order. An empty
// list stays empty, which tells the cache functions to drop everything.
std::vector<std::optional<std::filesystem::path>> as_paths(const std::vector<std::string>& texts) {
  return {texts.begin(), texts.end()};
}

// The production model set: the real detectors on their process-wide session caches.
class ProcessModels final : public FaceBlurModels {
 public:
  std::unique_ptr<HeadDetectorModel> create_yolox_head_detector(const HeadDetectorOptions& options) override {
    // Options are copied by name, so a field added to HeadDetectorOptions has no effect until it
    // is listed here as well.
    return std::make_unique<HeadDetectorAdapter>(std::make_unique<YOLOXONNXHeadDetector>(YOLOXHeadDetectorOptions{
        .detection_model = options.detection_model,
        .confidence_threshold = options.confidence_threshold,
        .enable_tracking = options.enable_tracking,
        .detection_target = options.detection_target,
        .allow_target_fallback = options.allow_target_fallback,
    }));
  }
  // The tier in `options` is not passed on, because this family serves a single tier.
  std::unique_ptr<HeadDetectorModel> create_deimv2_head_detector(const HeadDetectorOptions& options) override {
    return std::make_unique<HeadDetectorAdapter>(std::make_unique<DEIMv2ONNXHeadDetector>(DEIMv2HeadDetectorOptions{
        .confidence_threshold = options.confidence_threshold,
        .enable_tracking = options.enable_tracking,
        .detection_target = options.detection_target,
        .allow_target_fallback = options.allow_target_fallback,
    }));
  }
  std::filesystem::path resolve_scrfd_model_path(const std::string& detection_model) override {
    // The namespace prefix is needed: without it the name would find this very method, which would
    // call itself without end. The same goes for the body model's path below.
    return veilcore::resolve_scrfd_model_path(detection_model);
  }
  std::unique_ptr<FaceDetectorModel> create_scrfd_detector(const std::string& model_path) override {
    return std::make_unique<SCRFDFaceModel>(model_path);
  }
  std::unique_ptr<PlateDetectorModel> create_plate_detector() override { return std::make_unique<PlateAdapter>(); }
  // Every call makes a new embedder object, so a caller that wants to reuse one has to hold on to
  // it.
  std::unique_ptr<FaceEmbedderModel> create_arcface_embedder(const std::string& model_path) override {
    return std::make_unique<ArcFaceEmbedder>(model_path);
  }
  std::filesystem::path resolve_body_reid_model_path() override { return veilcore::resolve_body_reid_model_path(); }
  std::unique_ptr<BodyEmbedderModel> create_fastreid_embedder(const std::string& model_path) override {
    return std::make_unique<FastReIDEmbedder>(model_path);
  }

  // In the three clearing methods the prefix picks the free function, which takes optional paths;
  // as_paths converts the list for it.
  void clear_yolox_session_cache(const std::vector<std::string>& keep_paths) override {
    veilcore::clear_yolox_session_cache(as_paths(keep_paths));
  }
  void clear_deimv2_session_cache(const std::vector<std::string>& keep_paths) override {
    veilcore::clear_deimv2_session_cache(as_paths(keep_paths));
  }
  void clear_scrfd_session_cache(const std::vector<std::string>& keep_paths) override {
    veilcore::clear_scrfd_session_cache(as_paths(keep_paths));
  }
};

}  // namespace

// Built on the first call, which the language makes safe when several threads arrive together.
// Callers share ownership of the same object.
std::shared_ptr<FaceBlurModels> default_face_blur_models() {
  static const std::shared_ptr<FaceBlurModels> models = std::make_shared<ProcessModels>();
  return models;
}

}  // namespace veilcore
