// Persistent portrait segmentation and background-blur compositing for live video: one verified
// model session per worker, a person matte per frame smoothed over time, and the blur of only
// the pixels behind the person.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "system/cancel.h"
#include "system/errors.h"
#include "veilcore/app/core/inference_session.h"
#include "veilcore/app/core/model_manager_download.h"
#include "veilcore/app/core/shared_types.h"

namespace veilcore {

inline constexpr const char* MODEL_FILENAME = "portrait_segmentation.enc";
inline constexpr const char* MODEL_INPUT_NAME = "x";
inline constexpr const char* MODEL_OUTPUT_NAME = "save_infer_model/scale_0.tmp_1";
inline constexpr std::array<std::int64_t, 4> MODEL_INPUT_SHAPE = {1, 3, 192, 192};
inline constexpr std::array<std::int64_t, 4> MODEL_OUTPUT_SHAPE = {1, 2, 192, 192};

inline constexpr float MASK_TRANSITION_LOW = 0.3F;
inline constexpr float MASK_TRANSITION_HIGH = 0.7F;
inline constexpr float TEMPORAL_CURRENT_WEIGHT = 0.7F;
inline constexpr int PORTRAIT_MATTE_MAX_DIMENSION = 640;

inline constexpr int DEFAULT_BACKGROUND_BLUR_STRENGTH = 50;
inline constexpr int BACKGROUND_BLUR_MAX_DIMENSION = 640;

// Raised when the requested portrait segmentation model cannot be used.
class PortraitSegmentationUnavailable : public vsys::RuntimeError {
 public:
  using vsys::RuntimeError::RuntimeError;
  const char* kind() const noexcept override { return "PortraitSegmentationUnavailable"; }
};

// Raised when portrait model acquisition is cancelled by the live job.
class PortraitSegmentationCancelled : public vsys::RuntimeError {
 public:
  using vsys::RuntimeError::RuntimeError;
  const char* kind() const noexcept override { return "PortraitSegmentationCancelled"; }
};

// A normalised tensor shape: a positive size, or no value where the dimension is unknown.
using MetadataShape = std::vector<std::optional<std::int64_t>>;

// The replaceable components through which the service reaches the catalogue and the runtime.
using PortraitModelResolver = std::function<std::filesystem::path(
    const vsys::CancelSource* cancel_event, const ModelDownloadProgressCallback& progress_callback)>;
using PortraitModelReader = std::function<std::string(const std::filesystem::path& model_path)>;
using PortraitRuntimeConfig = std::function<SessionConfig()>;
using PortraitProviderVerifier = std::function<std::string(const InferenceSession& session, const std::string& label)>;

struct PortraitSegmentationComponents {
  std::unique_ptr<InferenceSession> session;
  PortraitModelResolver model_resolver;  // empty: the defaults below
  PortraitModelReader model_reader;
  PortraitRuntimeConfig runtime_config;
  SessionFactory session_factory;
  PortraitProviderVerifier provider_verifier;
};

// Own one provider-aware ONNX session and a temporal matte across live frames.
class PortraitSegmentationService {
 public:
  // Touches no file and starts nothing.
  explicit PortraitSegmentationService(std::optional<std::filesystem::path> model_path = std::nullopt,
                                       PortraitSegmentationComponents components = {});
  PortraitSegmentationService(const PortraitSegmentationService&) = delete;
  PortraitSegmentationService& operator=(const PortraitSegmentationService&) = delete;

  // Prepares, verifies, validates and warms the session; a no-op once initialised. Raises
  // PortraitSegmentationCancelled or PortraitSegmentationUnavailable and then stays uninitialised.
  PortraitSegmentationService& initialize(const vsys::CancelSource* cancel_event = nullptr,
                                          const ModelDownloadProgressCallback& progress_callback = {});
  bool initialized() const noexcept { return initialized_.load(std::memory_order_acquire); }
  // The provider the session runs on ("unknown" before the first preparation).
  std::string provider() const;
  std::optional<std::filesystem::path> model_path() const;

  void reset_temporal_state();
  // Release the optional Core ML session when the worker shuts down.
  void close();

  // The person matte of `frame` (float, the frame's size, 1 = person), blended with the
  // previous frame's matte of the same size.
  cv::Mat segment_foreground(const cv::Mat& frame);
  // The matte, then the blur of everything behind the person; the lock is held for the matte only.
  cv::Mat apply_background_blur(const cv::Mat& frame, const Json& strength);

  // The planar RGB input tensor (1, 3, 192, 192) of a BGR frame; reads no field.
  static cv::Mat _preprocess(const cv::Mat& frame);
  void _validate_session_and_warm();

 private:
  void set_provider(std::string provider);

  mutable std::recursive_mutex lock_;  // guards every field below but the two atomics' readers
  std::optional<std::filesystem::path> model_path_;
  std::unique_ptr<InferenceSession> session_;
  PortraitModelResolver model_resolver_;
  PortraitModelReader model_reader_;
  PortraitRuntimeConfig runtime_config_;
  SessionFactory session_factory_;
  PortraitProviderVerifier provider_verifier_;
  std::string input_name_ = MODEL_INPUT_NAME;
  std::string output_name_ = MODEL_OUTPUT_NAME;
  std::optional<cv::Mat> previous_mask_;  // an own copy, never handed out
  std::optional<std::pair<int, int>> previous_frame_shape_;  // (height, width)
  std::atomic<bool> initialized_{false};
  mutable std::mutex provider_lock_;  // provider_ is read without the service lock
  std::string provider_ = "unknown";
};

// Person probability (192 x 192 floats in 0..1) from the model's first output.
cv::Mat _decode_person_probability(const Ort::Value& raw_output);
// Sizes of at most 0 are unknown; an absent shape is "model tensor shape is unavailable".
MetadataShape _metadata_shape(const std::optional<std::vector<std::int64_t>>& shape);
void _validate_tensor_metadata(const TensorInfo& metadata, const std::string& expected_name,
                               std::span<const std::int64_t> expected_shape, const std::string& label);
// (1, 3, None, 192), (192,), ().
std::string _shape_text(const MetadataShape& shape);

std::filesystem::path _default_model_path(const vsys::CancelSource* cancel_event = nullptr,
                                          const ModelDownloadProgressCallback& progress_callback = {});
std::string _default_model_reader(const std::filesystem::path& model_path);
SessionConfig _default_runtime_config();
std::unique_ptr<InferenceSession> _default_session_factory(std::span<const std::uint8_t> model_bytes,
                                                           const SessionConfig& config);
std::string _default_provider_verifier(const InferenceSession& session, const std::string& label);

// Return aspect-preserving matte dimensions bounded by the live work limit: (width, height).
std::pair<int, int> _bounded_matte_dimensions(std::int64_t width, std::int64_t height);
// The probability resized to width x height, ramped between the transition bounds and feathered.
cv::Mat _spatially_refine_mask(const cv::Mat& probability, int width, int height);

// A whole number 0..100; DEFAULT_BACKGROUND_BLUR_STRENGTH for anything that is not a finite number.
int normalize_background_blur_strength(const Json& value);
// Blur only background pixels while preserving the already-redacted subject. Returns a new frame.
cv::Mat composite_background_blur(const cv::Mat& foreground_frame, const cv::Mat& foreground_mask,
                                  const Json& strength);

// What one composite works in. Kept by a caller that composites frame after frame, so that a
// frame of the size before allocates nothing.
struct BackgroundBlurBuffers {
  cv::Mat background;
  cv::Mat blurred_background;
  cv::Mat full_size_blur;
  cv::Mat foreground_weight;
  cv::Mat background_weight;
};
// The same composite made in `composited`, whose pixels are reused when it has the frame's
// size and type.
void composite_background_blur(const cv::Mat& foreground_frame, const cv::Mat& foreground_mask, const Json& strength,
                               cv::Mat& composited, BackgroundBlurBuffers& buffers);

}  // namespace veilcore
