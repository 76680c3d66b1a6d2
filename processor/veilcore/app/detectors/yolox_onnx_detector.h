// The YOLOX detector service (one shared, verified and warmed-up session per model file, frames
// turned into its input and its output into records) and the head detector built on a service.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "veilcore/app/core/gpu_provider.h"
#include "veilcore/app/core/inference_session.h"
#include "veilcore/app/core/model_manager.h"
#include "veilcore/app/detectors/detection_record.h"
#include "veilcore/app/detectors/detector_service.h"
#include "veilcore/app/detectors/staged_input.h"
#include "veilcore/app/tracking/bot_tracker.h"
#include "veilcore/app/utils/bilinear_resize.h"
#include "veilcore/app/utils/box_utils.h"

namespace veilcore {

inline const ClassMap DEFAULT_YOLOX_CLASSES = {{0, "body"}, {1, "head"}, {2, "hand"}, {3, "face"}};
inline const ClassMap& YOLOX_CLASSES = DEFAULT_YOLOX_CLASSES;

inline constexpr std::string_view STANDARD_YOLOX_CONTRACT_ = "standard_yolox_batch1_640x480";
inline constexpr std::string_view PLATE_YOLOX_DML_CONTRACT_ = "plate_yolox_batch1_640x640";

// (pad_w, pad_h): the image's left and top offset inside the input tensor.
using Padding = std::array<std::int64_t, 2>;

// What one model path's session is, shared by every service built from it. Fixed once stored.
struct YOLOXSessionEntry {
  std::shared_ptr<InferenceSession> session;
  std::shared_ptr<std::mutex> run_lock;  // serialises runs of `session` across services
  std::string input_name;
  std::string output_name;
  ONNXTensorElementDataType input_dtype = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  std::int64_t input_height = 0;
  std::int64_t input_width = 0;
  std::string input_layout;  // "NCHW" or "NHWC"
  bool input_fixed_size = false;
  std::string preprocess_mode;  // "letterbox" or "resize"
  SizePair output_coord_size{};
  FreeDimensionOverrides free_dimension_overrides;
  SizePair requested_input_size{};
  SizePair effective_input_size{};
  std::optional<std::string> execution_contract;
  std::optional<std::vector<std::int64_t>> execution_input_shape;
  std::optional<std::vector<std::int64_t>> execution_output_shape;
  std::string primary_provider;
};

// The model input a service owns. Its memory stays where it is until the wanted shape or
// element type changes, so the session feed made over it is reused from frame to frame.
class InputTensor {
 public:
  InputTensor(std::vector<std::int64_t> shape, ONNXTensorElementDataType dtype);
  InputTensor(const InputTensor&) = delete;
  InputTensor& operator=(const InputTensor&) = delete;

  const std::vector<std::int64_t>& shape() const noexcept { return shape_; }
  ONNXTensorElementDataType dtype() const noexcept { return dtype_; }
  std::byte* data() noexcept { return data_.get(); }
  const std::byte* data() const noexcept { return data_.get(); }
  std::size_t byte_size() const noexcept { return bytes_; }
  template <typename T>
  const T* values() const noexcept {
    return reinterpret_cast<const T*>(data_.get());
  }

  // The one-value input list of a session run, a view of this memory.
  const std::vector<Ort::Value>& feed() const noexcept { return feed_; }

 private:
  std::vector<std::int64_t> shape_;
  ONNXTensorElementDataType dtype_;
  std::size_t bytes_ = 0;
  std::unique_ptr<std::byte[]> data_;
  std::vector<Ort::Value> feed_;
};

// Letterbox: both factors are the one scale s, except on a side kept at one pixel, which reports
// its own. Resize mode: output size over frame size per axis.
struct YOLOXScale {
  double x = 1.0;
  double y = 1.0;
};

struct YOLOXPreprocessResult {
  // The service's own input buffer: overwritten by its next preprocessing.
  InputTensor* input_tensor = nullptr;
  YOLOXScale scale;
  Padding pad{};
};

// A float32 model output: row-major values and their shape (no ownership).
struct OutputTensorView {
  const float* data = nullptr;
  std::vector<std::int64_t> shape;
};

// The anchor tables of one input size, in anchor order (strides 8, 16, 32; cells row by row).
struct YOLOXGrids {
  std::vector<float> grids;    // per anchor: the cell's top-left corner (x * s, y * s)
  std::vector<float> strides;  // per anchor: (s, s)
  std::size_t anchor_count() const noexcept { return grids.size() / 2; }
};

// What preprocessing reads of the service, fixed once its session is adopted.
struct YOLOXInputGeometry {
  std::optional<SizePair> input_size;
  std::optional<std::int64_t> input_width;
  std::optional<std::int64_t> input_height;
  ONNXTensorElementDataType dtype = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  std::string layout = "NCHW";
  std::string mode = "letterbox";
  std::optional<SizePair> output_coord_size;
  bool operator==(const YOLOXInputGeometry&) const = default;
};

// The buffers one preparation writes: the service's own, or those of an input staged ahead.
struct YOLOXInputBuffers {
  cv::Mat resize_buffer;
  cv::Mat canvas_buffer;
  std::unique_ptr<InputTensor> input_buffer;
  BilinearResizer resizer;  // its tables stay between frames, so preprocessing allocates nothing
};

// A frame's input made ahead: its buffers, the scale and padding found, the geometry followed.
struct YOLOXStagedInput {
  YOLOXInputGeometry geometry;
  YOLOXInputBuffers buffers;
  YOLOXScale scale;
  Padding pad{};
};

// Input geometry as a model declares it; height comes before width here.
struct YOLOXInputConfig {
  std::string layout;
  std::int64_t input_height = 0;
  std::int64_t input_width = 0;
  bool input_fixed_size = false;

  bool operator==(const YOLOXInputConfig&) const = default;
};

class YOLOXONNXService : public DetectorService {
 public:
  // Never fails because of the model, the runtime or the hardware: such errors leave the
  // service not loaded with the error in `_init_error`. A non-positive `input_size` is refused.
  explicit YOLOXONNXService(const std::filesystem::path& model_path, double confidence_threshold = 0.35,
                            std::optional<SizePair> input_size = std::nullopt);

  // ----- Per frame -----

  // Records of every class, integer boxes in frame pixels; none when the service is not loaded.
  // No threshold means `confidence_threshold` as it is now.
  std::vector<DetectionRecord> detect_sync(const cv::Mat& image,
                                           std::optional<double> confidence_threshold = std::nullopt) override;

  // One run of the session on prepared input, asking for the first output only; holds the
  // shared run lock. The caller holds `_input_lock`, since the input is the service's buffer.
  std::vector<Ort::Value> _run_session(const InputTensor& input);

  // Raw grid output (more than 7 values per row) or decoded rows, mapped to the frame.
  std::vector<DetectionRecord> postprocess_detections(const std::optional<OutputTensorView>& output,
                                                      SizePair orig_size, YOLOXScale scale,
                                                      std::optional<double> confidence_threshold = std::nullopt,
                                                      Padding pad = {0, 0}) const;
  // The same records written into `records` (cleared first). Decoding keeps its working memory
  // in the service and `records` keeps its capacity, so a caller that holds on to the vector
  // decodes frame after frame without allocating.
  void postprocess_detections_into(const std::optional<OutputTensorView>& output, SizePair orig_size,
                                   YOLOXScale scale, std::optional<double> confidence_threshold, Padding pad,
                                   std::vector<DetectionRecord>& records) const;

  // Raw grid rows of one image (anchors x values) decoded, mapped and suppressed per class;
  // `scale_inv` takes output pixels (padding removed) to frame pixels, one factor or one per axis.
  std::vector<DetectionRecord> _postprocess_raw_output(const OutputTensorView& output, std::int64_t orig_w,
                                                       std::int64_t orig_h, double scale_inv, double threshold,
                                                       int num_classes, Padding pad = {0, 0}) const;
  std::vector<DetectionRecord> _postprocess_raw_output(const OutputTensorView& output, std::int64_t orig_w,
                                                       std::int64_t orig_h, YOLOXScale scale_inv, double threshold,
                                                       int num_classes, Padding pad = {0, 0}) const;

  // Shared read-only tables, the 8 most recently asked sizes kept.
  static std::shared_ptr<const YOLOXGrids> _make_grids(std::int64_t input_h, std::int64_t input_w);

  // The letterboxed or resized frame in the input buffer, with the scale and padding that map
  // the model's boxes back. Holds `_input_lock`. A frame staged ahead with the same geometry
  // brings its input along instead.
  YOLOXPreprocessResult preprocess_image(const cv::Mat& image);

  // Where a frame's input is made ahead, on any thread, while this service runs the frame before,
  // by its geometry as it is now.
  std::shared_ptr<FrameInputStage> input_stage() override;

  // ----- Input geometry (once per session) -----

  static std::optional<std::int64_t> _static_dim(std::int64_t value);
  static YOLOXInputConfig _infer_input_config(std::span<const std::int64_t> shape,
                                              std::optional<SizePair> requested_input_size);
  static std::string _infer_preprocess_mode(std::span<const std::int64_t> output_shape, const std::string& input_layout,
                                            bool input_fixed_size);
  static std::optional<SizePair> _infer_pre_resize_size_from_model_bytes(std::string_view model_bytes);
  static SizePair _infer_output_coord_size(std::int64_t input_width, std::int64_t input_height,
                                           std::span<const std::int64_t> output_shape, const std::string& input_layout,
                                           bool input_fixed_size,
                                           std::optional<std::string_view> model_bytes = std::nullopt);
  // A model input's element type; types other than the five served read as float32.
  static ONNXTensorElementDataType _onnx_dtypes_to_np(ONNXTensorElementDataType type);

  // ----- Preparation -----

  YOLOXInputGeometry _input_geometry() const;
  // The frame letterboxed (or resized) into `buffers` as `geometry` says: the scale and padding.
  // Touches nothing but its arguments, so a staged input is made by the same steps.
  static std::pair<YOLOXScale, Padding> _prepare_input(const cv::Mat& image, const YOLOXInputGeometry& geometry,
                                                       YOLOXInputBuffers& buffers);

  // ----- Attributes, read directly by the detectors built on the service -----
  // (model_path, confidence_threshold, loaded and _init_error are the DetectorService's.)

  std::optional<SizePair> input_size;
  SizePair _requested_input_size{};
  bool cache_hit = false;
  std::shared_ptr<InferenceSession> _session;
  std::shared_ptr<std::mutex> _run_lock = std::make_shared<std::mutex>();
  std::recursive_mutex _input_lock;  // guards the buffers; never shared
  std::optional<std::string> _input_name;
  std::optional<std::string> _output_name;
  std::optional<std::int64_t> _input_height;
  std::optional<std::int64_t> _input_width;
  ONNXTensorElementDataType _input_dtype = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  std::string _input_layout = "NCHW";
  bool _input_fixed_size = false;
  std::optional<SizePair> _output_coord_size;
  FreeDimensionOverrides _free_dimension_overrides;
  std::optional<std::string> _execution_contract;
  std::optional<std::string> _primary_provider;
  YOLOXInputBuffers _buffers;  // guarded by `_input_lock`
  std::string _preprocess_mode = "letterbox";

 private:
  // Raw decoding's working memory, kept from frame to frame; guarded by `decode_lock_`.
  struct DecodeScratch {
    std::vector<std::vector<double>> candidates;  // per class: rows of x1, y1, x2, y2, score
    NmsScratch nms;
    std::vector<int> keep;
  };
  void decode_raw_into(const float* data, std::int64_t n, std::int64_t cols, std::int64_t orig_w,
                       std::int64_t orig_h, YOLOXScale scale_inv, double threshold, int num_classes, Padding pad,
                       std::vector<DetectionRecord>& records) const;
  mutable std::mutex decode_lock_;
  mutable DecodeScratch decode_scratch_;

  void load_session();
  std::shared_ptr<const YOLOXSessionEntry> create_entry() const;
  void adopt(const YOLOXSessionEntry& entry);

  // Made on first need, for the geometry then; replaced when the geometry changed. Guarded by
  // `_input_lock`.
  std::shared_ptr<StagedInputs<YOLOXStagedInput>> staged_inputs_;
  std::optional<YOLOXInputGeometry> staged_geometry_;

  // Run names, made once when the session is adopted.
  std::vector<std::string> run_input_names_;
  std::vector<std::string> run_output_names_;
};

// The first output of a session run as float32 values; nothing when the run gave no tensor.
// ValueError for any other element type.
std::optional<OutputTensorView> first_float_output(const std::vector<Ort::Value>& outputs);

// Drops every cached session whose path is not among `keep_paths` (normalised as the service
// normalises its model path). Services that hold a dropped session keep using it.
// Absent items are ignored.
void clear_yolox_session_cache(const std::vector<std::optional<std::filesystem::path>>& keep_paths = {});

// ===== The head detector =====

// The text form of the standard model path (core.enc in the shipped model folder).
const std::string& DEFAULT_YOLOX_MODEL();

// A frame's shape as an array lists it: height, width, then channels.
using ImageShape = std::vector<int>;
ImageShape shape_of(const cv::Mat& image);

// Minimum scores per role for `_select_detections`; absent or zero means 0.1.
struct ClassThresholds {
  std::optional<double> face_threshold = std::nullopt;
  std::optional<double> head_threshold = std::nullopt;
  std::optional<double> body_threshold = std::nullopt;
};

// The YOLOX head detector's constructor arguments, passed by name.
struct YOLOXHeadDetectorOptions {
  std::optional<std::string> model_path = std::nullopt;  // wins over everything else when not empty
  // Absent or empty: YOLOX_MODEL_QUALITY, else "standard".
  std::optional<std::string> detection_model = std::string(MODEL_STANDARD);
  double confidence_threshold = 0.35;
  std::optional<SizePair> input_size = SizePair{640, 480};
  bool enable_tracking = true;
  int track_buffer = 30;
  int fps = 30;
  std::string detection_target = "face";
  bool allow_target_fallback = false;  // accepted and stored; nothing depends on it
  int face_class_id = 3;
  int head_class_id = 1;
  int body_class_id = 0;
  std::optional<ClassMap> class_map = std::nullopt;  // taken as given when present, even empty
};

// A head detector's make-up once its model family has chosen it: the model, the roles' class
// ids and names, the service's arguments and the tracker's.
struct HeadDetectorSetup {
  std::string detection_model = {};
  std::string model_path = {};
  std::string detection_target = "face";
  bool allow_target_fallback = false;
  int face_class_id = 3;
  int head_class_id = 1;
  int body_class_id = 0;
  ClassMap class_map = {};
  double confidence_threshold = 0.35;
  std::optional<SizePair> input_size = std::nullopt;
  bool enable_tracking = true;
  int track_buffer = 30;
  int fps = 30;
};

// Faces, heads or bodies, as the detection target asks, from one service run per frame: a face
// the model missed is estimated inside its head, a head inside its body. Optionally tracked.
// No lock of its own: the frame engine serialises every call, and with it the tracker.
class YOLOXONNXHeadDetector {
 public:
  // Resolves the tier and model file (fetching a missing tier model here, on the calling
  // thread), builds the YOLOX service and, when it loaded and tracking is on, the tracker.
  explicit YOLOXONNXHeadDetector(const YOLOXHeadDetectorOptions& options = {});
  // A head detector over a service another model family has built: stores the setup, takes
  // `loaded` from the service and makes the tracker.
  YOLOXONNXHeadDetector(std::shared_ptr<DetectorService> service, HeadDetectorSetup setup);
  virtual ~YOLOXONNXHeadDetector() = default;
  YOLOXONNXHeadDetector(const YOLOXONNXHeadDetector&) = delete;
  YOLOXONNXHeadDetector& operator=(const YOLOXONNXHeadDetector&) = delete;

  // An explicit path in normalised text form; else YOLOX_ONNX_PATH unless it names the standard
  // model itself; else the tier's model, fetched when missing.
  static std::string _resolve_model_path(const std::optional<std::string>& model_path,
                                         const std::string& detection_model);

  // The records of the detection target: the direct ones in input order, then the estimates
  // from the next larger part that overlap nothing already kept. Records of any other class
  // never pass. The input is left untouched.
  std::vector<DetectionRecord> _select_detections(const std::vector<DetectionRecord>& detections,
                                                  const ImageShape& image_shape,
                                                  const ClassThresholds& thresholds = {}) const;

  // ----- The cascade -----

  // The middle 80 % of the head's width, from 15 % below its top to 5 % above its bottom.
  static BBox _estimate_face_from_head(const BBox& head_bbox);
  // 35 % of the body's width about its centre, the top 15 % of its height.
  static BBox _estimate_head_from_body(const BBox& body_bbox);
  // Left and top edges floored at 0, right and bottom capped at w and h; nothing reordered.
  static BBox _clamp_bbox(const BBox& bbox, int w, int h);
  // Intersection over the smaller area (areas floored at 1): 1 for a box inside the other.
  static double _bbox_iomin(const BBox& a, const BBox& b);
  // Whether the box overlaps any record's box by an IoMin strictly above `thresh`.
  bool _overlaps_existing(const BBox& bbox, const std::vector<DetectionRecord>& existing, double thresh = 0.4) const;

  // ----- Per frame -----

  // One run, the selection, and with `use_tracking` one tracker update when a tracker exists
  // and something was selected. Records: bbox, confidence, track_id, class_id, class_name.
  // `frame` is the picture for camera-motion compensation (the image when absent).
  std::vector<DetectionRecord> detect_faces(const cv::Mat& image, const std::optional<cv::Mat>& frame = std::nullopt,
                                            bool use_tracking = true);
  // One run, the selection and always one tracker update (also without detections, so tracks
  // age); the tracker's confirmed tracks. Nothing without a tracker.
  STrackList detect_and_track(const cv::Mat& image, const std::optional<cv::Mat>& frame = std::nullopt);

  // ----- Face boxes -----

  // A height x width mask, 255 inside the ellipse inscribed in the (padded, clamped) box.
  static cv::Mat create_face_mask_from_bbox(double x1, double y1, double x2, double y2, const ImageShape& image_shape,
                                            double padding = 0.0);
  // The box grown by `padding` times its size on each side, truncated and clamped to [0, w] x
  // [0, h]. A box wholly outside the frame comes back inverted (x1 > x2 or y1 > y2).
  static std::array<int, 4> get_face_bbox_from_bbox(double x1, double y1, double x2, double y2,
                                                    const ImageShape& image_shape, double padding = 0.1);
  // The points' bounding box grown by `padding` and clamped to the last pixel, as a 4 x 1
  // CV_32SC2 contour (clockwise from the top-left); a hull without points comes back as it is.
  static cv::Mat _expand_bbox_hull(const cv::Mat& hull, double padding, cv::Size frame_size);

  // ----- Settings -----

  // Only 0 to 1: the overall threshold, the service's and the three class thresholds.
  void set_confidence_threshold(double threshold);
  // The class thresholds, the overall one and the service's following the face threshold; a
  // value that is not finite is ignored, so a role can never be switched off by accident.
  void set_class_thresholds(double face, double head, double body);
  // The class map's name, "class_<id>" for an unmapped id, "unknown" for none; ids truncate.
  std::string class_name_for_id(std::optional<double> class_id) const;
  // Only "face", "head" or "body"; anything else keeps the current target.
  void set_detection_target(std::string_view target);

  // ----- Attributes -----

  std::string detection_model;
  std::string model_path;
  std::string _detection_target;
  bool _allow_target_fallback = false;
  int _face_class_id = 3;
  int _head_class_id = 1;
  int _body_class_id = 0;
  ClassMap _class_map;
  double confidence_threshold = 0.35;
  std::optional<SizePair> input_size;
  bool enable_tracking = true;
  double face_threshold = 0.1;
  double head_threshold = 0.1;
  double body_threshold = 0.1;
  std::shared_ptr<DetectorService> detector;
  bool loaded = false;
  std::unique_ptr<BoTSORT> tracker;

 private:
  explicit YOLOXONNXHeadDetector(std::pair<std::shared_ptr<DetectorService>, HeadDetectorSetup> parts);
  // The service's records of one frame at the lowest class threshold, then the selection.
  std::vector<DetectionRecord> detect_and_select(const cv::Mat& image);
  void make_tracker(int track_buffer, int fps);
};

}  // namespace veilcore
