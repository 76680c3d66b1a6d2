// The face and body models the identity layer runs through: the face detector and the two
// embedders. The real ones sit on SCRFD, ArcFace and FastReID sessions; tests pass doubles.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <string>
#include <vector>

#include "veilcore/app/core/shared_types.h"
#include "veilcore/app/detectors/staged_input.h"

namespace veilcore {

// Faces of one image: `det` N x 5 CV_32F rows (x1, y1, x2, y2, score), best first; `kpss` one
// key-point set per row, no value for a model without key points.
struct FaceDetectorResult {
  cv::Mat det;
  std::optional<std::vector<FaceKeypoints>> kpss;
};

// A face detector with five key points per face (SCRFD in production).
class FaceDetectorModel {
 public:
  virtual ~FaceDetectorModel() = default;
  virtual std::string model_path() const = 0;
  virtual bool cache_hit() const = 0;  // its session came from the process-wide cache
  // `input_size` is (width, height), no value for the model's own; no threshold means the
  // detector's own.
  virtual FaceDetectorResult detect(const cv::Mat& img, std::optional<std::array<std::int64_t, 2>> input_size,
                                    std::optional<double> det_thresh) = 0;
  // Where a frame's input at `input_size` can be made ahead of its detection; none for a
  // detector that prepares every frame itself.
  virtual std::shared_ptr<FrameInputStage> input_stage(const std::array<std::int64_t, 2>& /*input_size*/) {
    return nullptr;
  }
};

// The five points a face is aligned to in a 112 x 112 embedder crop, in FaceKeypoints order.
inline constexpr FaceKeypoints ARCFACE_REF_LANDMARKS = {{{38.2946f, 51.6963f},
                                                         {73.5318f, 51.5014f},
                                                         {56.0252f, 71.7366f},
                                                         {41.5493f, 92.3655f},
                                                         {70.7299f, 92.2041f}}};

// The face embedder: a face aligned by its five key points to one embedding (512 values for the
// shipped model), not normalised.
class FaceEmbedderModel {
 public:
  virtual ~FaceEmbedderModel() = default;
  virtual bool cache_hit() const = 0;  // its session came from the process-wide cache
  virtual FaceEmbedding get_embedding(const cv::Mat& img, const FaceKeypoints& kps) = 0;
};

// The body re-identification embedder: a body crop to one embedding (2048 values for the
// shipped model), not normalised again.
class BodyEmbedderModel {
 public:
  virtual ~BodyEmbedderModel() = default;
  virtual bool cache_hit() const = 0;  // its session came from the process-wide cache
  virtual BodyEmbedding get_embedding(const cv::Mat& body_crop) = 0;
};

}  // namespace veilcore
