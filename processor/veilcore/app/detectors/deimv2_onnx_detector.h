// The DEIMv2 detector of the ultra_super tier: one shared, verified and warmed-up session per model
// file, frames stretched and normalised into its input, its rows turned into records; and the head
// detector over it, which is the YOLOX one with this service and the DEIMv2 classes.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veilcore/app/core/inference_session.h"
#include "veilcore/app/core/model_manager.h"
#include "veilcore/app/detectors/detection_record.h"
#include "veilcore/app/detectors/detector_service.h"
#include "veilcore/app/detectors/yolox_onnx_detector.h"
#include "veilcore/app/utils/bilinear_resize.h"

namespace veilcore {

// The model's class vocabulary, index = class id.
inline constexpr std::array<std::string_view, 49> DEIMV2_CLASSES = {
    "body", "adult", "child", "male", "female", "body_with_wheelchair", "body_with_crutches", "head", "front",
    "right_front", "right_side", "right_back", "back", "left_back", "left_side", "left_front", "face", "eye", "nose",
    "mouth", "ear", "collarbone", "shoulder", "shoulder_left", "shoulder_right", "solar_plexus", "elbow",
    "elbow_left", "elbow_right", "wrist", "wrist_left", "wrist_right", "hand", "hand_left", "hand_right", "abdomen",
    "hip_joint", "hip_joint_left", "hip_joint_right", "knee", "knee_left", "knee_right", "ankle", "ankle_left",
    "ankle_right", "foot", "foot_left", "foot_right", "bone"};

inline constexpr int DEIMV2_BODY_CLASS_ID = 0;
inline constexpr int DEIMV2_HEAD_CLASS_ID = 7;
inline constexpr int DEIMV2_FACE_CLASS_ID = 16;
inline const ClassMap DEIMV2_CLASS_MAP = {{DEIMV2_BODY_CLASS_ID, std::string(DEIMV2_CLASSES[DEIMV2_BODY_CLASS_ID])},
                                          {DEIMV2_HEAD_CLASS_ID, std::string(DEIMV2_CLASSES[DEIMV2_HEAD_CLASS_ID])},
                                          {DEIMV2_FACE_CLASS_ID, std::string(DEIMV2_CLASSES[DEIMV2_FACE_CLASS_ID])}};
// The only classes reported; every other row is dropped while decoding.
inline constexpr std::array<int, 3> DEIMV2_KEEP_CLASS_IDS_ = {DEIMV2_BODY_CLASS_ID, DEIMV2_HEAD_CLASS_ID,
                                                              DEIMV2_FACE_CLASS_ID};
// Per-channel normalisation of the RGB input planes.
inline constexpr std::array<float, 3> DEIMV2_IMAGENET_MEAN_ = {0.485f, 0.456f, 0.406f};
inline constexpr std::array<float, 3> DEIMV2_IMAGENET_STD_ = {0.229f, 0.224f, 0.225f};

// What one model path's session is, shared by every service built from it. Fixed once stored.
struct DEIMv2SessionEntry {
  std::shared_ptr<InferenceSession> session;
  std::shared_ptr<std::mutex> run_lock;  // the model path's run lock, outlives the entry
  std::string input_name;
  std::string output_name;
  SizePair input_size{};  // (input_w, input_h)
  std::optional<std::string> primary_provider;
  std::optional<std::vector<std::int64_t>> output_shape;  // absent unless fully static
  std::optional<ONNXTensorElementDataType> output_dtype;  // float32 or float16, else absent
};

// A model output of float32 or float16 values, row-major, with its shape (no ownership).
struct DEIMv2OutputView {
  const void* data = nullptr;
  ONNXTensorElementDataType dtype = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  std::vector<std::int64_t> shape;
};

// The first output of a run as a view; nothing when the run gave no tensor. ValueError for an
// element type other than float32 and float16.
std::optional<DEIMv2OutputView> deimv2_output_view(const Ort::Value& output);

class DEIMv2ONNXService : public DetectorService {
 public:
  // Never fails because of the model, the runtime or the hardware: such errors leave the
  // service not loaded with the error in `_init_error`. Only a path the system cannot make
  // absolute fails the construction.
  explicit DEIMv2ONNXService(const std::filesystem::path& model_path, double confidence_threshold = 0.35,
                             SizePair input_size = {640, 640});

  // (shape[3], shape[2]) when both are fixed, else `fallback`.
  static SizePair _infer_input_size(std::span<const std::int64_t> shape, SizePair fallback);
  // The dimensions when every one is fixed and positive; absent for an empty shape.
  static std::optional<std::vector<std::int64_t>> _static_tensor_shape(std::span<const std::int64_t> shape);
  // float32 and float16 pass; any other element type is absent.
  static std::optional<ONNXTensorElementDataType> _onnx_tensor_dtype(ONNXTensorElementDataType tensor_type);

  // A resize buffer of `resize_depth` (an OpenCV depth) and a float32 input tensor, both of
  // `input_size`, contents undefined.
  void _allocate_preprocess_buffers(int resize_depth = CV_8U);

  // ----- Per frame -----

  // The frame stretched to the input size, RGB planes normalised with the ImageNet mean and
  // deviation: the service's own tensor, overwritten by its next call. Holds `_input_lock`.
  InputTensor& preprocess_image(const cv::Mat& image_bgr);

  // Rows [class, x1, y1, x2, y2, score] of the first batch entry to records of the three kept
  // classes with real-valued boxes in source pixels, in row order. `orig_size` is (w, h); no
  // threshold means `confidence_threshold`. Rows with a score or corner that is not a finite
  // number are dropped; a class value that is not finite on a passing row is a ValueError.
  std::vector<DetectionRecord> postprocess_detections(const std::optional<DEIMv2OutputView>& output, SizePair orig_size,
                                                      std::optional<double> confidence_threshold = std::nullopt) const;
  // The same records written into `records` (cleared first), which keeps its capacity: a caller
  // that holds on to the vector decodes without allocating.
  void postprocess_detections_into(const std::optional<DEIMv2OutputView>& output, SizePair orig_size,
                                   std::optional<double> confidence_threshold,
                                   std::vector<DetectionRecord>& records) const;

  // Whether the next run may go through an I/O binding. Binding is not built here, so this is
  // always false; a DirectML service also stops asking.
  bool _ensure_io_binding(const InputTensor& input_tensor);

  // One session run asking for the first output; the caller holds `_run_lock`.
  Ort::Value _run_inference(const InputTensor& input_tensor);

  // Records of faces, heads and bodies; none when the service is not loaded.
  std::vector<DetectionRecord> detect_sync(const cv::Mat& image,
                                           std::optional<double> confidence_threshold = std::nullopt) override;

  // ----- Attributes -----
  // (model_path, confidence_threshold, loaded and _init_error are the DetectorService's.)

  SizePair input_size;  // the model's own size once loaded
  bool cache_hit = false;
  std::shared_ptr<InferenceSession> _session;
  std::shared_ptr<std::mutex> _run_lock = std::make_shared<std::mutex>();
  std::optional<std::string> _input_name;
  std::optional<std::string> _output_name;
  std::recursive_mutex _input_lock;  // guards the buffers from preprocessing to decoding
  cv::Mat _resize_buffer;
  BilinearResizer _resizer;  // keeps its tables, so preprocessing allocates nothing per frame
  std::unique_ptr<InputTensor> _input_buffer;
  std::optional<std::string> _primary_provider;
  std::optional<std::vector<std::int64_t>> _output_shape;
  std::optional<ONNXTensorElementDataType> _output_dtype;
  bool _io_binding_disabled = false;

 private:
  void load_session();
  std::shared_ptr<const DEIMv2SessionEntry> create_entry(const std::shared_ptr<std::mutex>& run_lock) const;
};

// Drops every cached session whose path is not among `keep_paths` (made absolute with symbolic
// links resolved; absent items are ignored). Run locks stay, and so do built services.
void clear_deimv2_session_cache(const std::vector<std::optional<std::filesystem::path>>& keep_paths = {});

// ===== The head detector =====

// The DEIMv2 head detector's constructor arguments, passed by name. There is no tier: it serves
// the ultra_super tier alone.
struct DEIMv2HeadDetectorOptions {
  std::optional<std::string> model_path = std::nullopt;  // absent or empty: the ultra-super model, fetched when missing
  double confidence_threshold = 0.35;
  SizePair input_size = {640, 640};
  bool enable_tracking = true;
  int track_buffer = 30;
  int fps = 30;
  std::string detection_target = "face";
  bool allow_target_fallback = false;  // accepted and stored; nothing depends on it
  int face_class_id = DEIMV2_FACE_CLASS_ID;
  int head_class_id = DEIMV2_HEAD_CLASS_ID;
  int body_class_id = DEIMV2_BODY_CLASS_ID;
  std::optional<ClassMap> class_map = std::nullopt;  // absent or empty: DEIMV2_CLASS_MAP, as it is
};

// The head detector of the ultra_super tier: selection, cascade, tracking and setters are the
// YOLOX head detector's, over a DEIMv2 service and the DEIMv2 class ids.
class DEIMv2ONNXHeadDetector : public YOLOXONNXHeadDetector {
 public:
  // Resolves the model file (fetching a missing ultra-super model here, on the calling thread)
  // unless one is given, builds the service and, when it loaded and tracking is on, the tracker.
  explicit DEIMv2ONNXHeadDetector(const DEIMv2HeadDetectorOptions& options = {});

 private:
  explicit DEIMv2ONNXHeadDetector(std::pair<std::shared_ptr<DetectorService>, HeadDetectorSetup> parts);
};

// ----- Module state, declared for tests -----

// Guards both maps; held through the whole creation of a missing session.
extern std::mutex DEIMV2_SESSION_CACHE_LOCK_;
extern std::map<std::string, std::shared_ptr<const DEIMv2SessionEntry>> DEIMV2_SESSION_CACHE_;
// One run lock per model path, never removed.
extern std::map<std::string, std::shared_ptr<std::mutex>> DEIMV2_RUN_LOCKS_;

}  // namespace veilcore
