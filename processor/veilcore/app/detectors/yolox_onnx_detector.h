// The YOLOX detector service: one shared, verified and warmed-up session per model file, the
// model's input geometry, frames turned into its input tensor, and its output turned into records.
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

// Letterbox: both factors are the one scale s. Resize mode: output size over frame size per axis.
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

// Input geometry as a model declares it; height comes before width here.
struct YOLOXInputConfig {
  std::string layout;
  std::int64_t input_height = 0;
  std::int64_t input_width = 0;
  bool input_fixed_size = false;

  bool operator==(const YOLOXInputConfig&) const = default;
};

class YOLOXONNXService {
 public:
  // Never fails because of the model, the runtime or the hardware: such errors leave the
  // service not loaded with the error in `_init_error`. A non-positive `input_size` is refused.
  explicit YOLOXONNXService(const std::filesystem::path& model_path, double confidence_threshold = 0.35,
                            std::optional<SizePair> input_size = std::nullopt);
  YOLOXONNXService(const YOLOXONNXService&) = delete;
  YOLOXONNXService& operator=(const YOLOXONNXService&) = delete;

  // ----- Per frame -----

  // Records of every class, integer boxes in frame pixels; none when the service is not loaded.
  // No threshold means `confidence_threshold` as it is now.
  std::vector<DetectionRecord> detect_sync(const cv::Mat& image,
                                           std::optional<double> confidence_threshold = std::nullopt);

  // Raw grid output (more than 7 values per row) or decoded rows, mapped to the frame.
  std::vector<DetectionRecord> postprocess_detections(const std::optional<OutputTensorView>& output,
                                                      SizePair orig_size, YOLOXScale scale,
                                                      std::optional<double> confidence_threshold = std::nullopt,
                                                      Padding pad = {0, 0}) const;

  // Raw grid rows of one image (anchors x values) decoded, mapped and suppressed per class.
  std::vector<DetectionRecord> _postprocess_raw_output(const OutputTensorView& output, std::int64_t orig_w,
                                                       std::int64_t orig_h, double scale_inv, double threshold,
                                                       int num_classes, Padding pad = {0, 0}) const;

  // Shared read-only tables, the 8 most recently asked sizes kept.
  static std::shared_ptr<const YOLOXGrids> _make_grids(std::int64_t input_h, std::int64_t input_w);

  // The letterboxed or resized frame in the input buffer, with the scale and padding that map
  // the model's boxes back. Holds `_input_lock`.
  YOLOXPreprocessResult preprocess_image(const cv::Mat& image);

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

  // ----- Reusable buffers (called with `_input_lock` held) -----

  InputTensor& _ensure_input_buffer();
  cv::Mat& _ensure_resize_buffer(int height, int width, int depth);
  cv::Mat& _ensure_canvas_buffer(int height, int width);
  InputTensor& _write_input_tensor(const cv::Mat& image_hwc);

  // ----- Attributes, read directly by the detectors built on the service -----

  std::string model_path;
  double confidence_threshold;
  std::optional<SizePair> input_size;
  SizePair _requested_input_size{};
  bool loaded = false;
  bool cache_hit = false;
  std::exception_ptr _init_error;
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
  cv::Mat _resize_buffer;
  cv::Mat _canvas_buffer;
  std::unique_ptr<InputTensor> _input_buffer;
  std::string _preprocess_mode = "letterbox";

 private:
  void load_session();
  std::shared_ptr<const YOLOXSessionEntry> create_entry() const;
  void adopt(const YOLOXSessionEntry& entry);

  // Run names, made once when the session is adopted.
  std::vector<std::string> run_input_names_;
  std::vector<std::string> run_output_names_;
};

// Drops every cached session whose path is not among `keep_paths` (normalised as the service
// normalises its model path). Services that hold a dropped session keep using it.
// Absent items are ignored.
void clear_yolox_session_cache(const std::vector<std::optional<std::filesystem::path>>& keep_paths = {});

}  // namespace veilcore
