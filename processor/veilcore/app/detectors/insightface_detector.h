// Face identities: the registry that numbers faces as person_<n>, the face staff gallery built
// through a face analyser, and a self-contained face detector that labels every face it finds
// with a staff label or a run-time person id.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "veilcore/app/core/model_manager.h"
#include "veilcore/app/core/shared_types.h"
#include "veilcore/app/detectors/arcface_onnx.h"
#include "veilcore/app/detectors/identity_matching.h"
#include "veilcore/app/detectors/yolox_onnx_detector.h"

namespace veilcore {

// ----- Identities and the staff gallery -----

// person_1, person_2, ... from `first_id` on.
class IdentityRegistry : public EmbeddingRegistry {
 public:
  explicit IdentityRegistry(double match_threshold = 0.35, std::int64_t first_id = 1)
      : EmbeddingRegistry("person_", match_threshold, first_id) {}
};

// Resolved folder to its rows; see GalleryCache.
inline std::mutex STAFF_GALLERY_CACHE_LOCK_;
inline GalleryCache STAFF_GALLERY_CACHE_;

// Face photos, one row each: the embedding of the photo's best-scoring face.
class StaffGallery : public EmbeddingGallery {
 public:
  explicit StaffGallery(const std::optional<std::string>& root_dir, double match_threshold = 0.35);

  // Walks the folder unless the cache holds it as it is on disk. A photo without a
  // face, or whose best face has no embedding, is skipped silently; one whose analysis fails is
  // skipped with a debug line.
  void load(FaceAnalyser& app);

  std::optional<std::string> root_dir;  // normalised folder text
};

// ----- The face detector with identities -----

// x1, y1, x2, y2 in image pixels; the end corner is exclusive.
using FaceBox = std::array<int, 4>;

// One reported face.
struct FaceIdentityRecord {
  FaceBox bbox{};
  double confidence = 0.0;
  Json landmarks;  // {"bbox": [x1, y1, x2, y2]}: the form the box functions take
  std::optional<FaceEmbedding> embedding;
  std::optional<IdentityId> identity_id;  // "staff:<label>" or "person_<n>"; none without an embedding
  double identity_score = 0.0;            // the registry's score; 0.0 for staff and unembedded faces
  std::optional<std::string> staff_label;
  double staff_score = 0.0;
};

struct InsightFaceDetectorOptions {
  std::string model_name = "buffalo_s";  // named in the load message only
  double confidence_threshold = 0.35;
  SizePair det_size = {640, 640};
  std::optional<std::string> staff_gallery_dir = std::nullopt;
  double staff_match_threshold = 0.35;
};

class InsightFaceDetector {
 public:
  // Loads the shipped SCRFD and ArcFace models and the staff gallery; a failure of either is
  // logged and kept, never raised.
  explicit InsightFaceDetector(InsightFaceDetectorOptions options = {});
  InsightFaceDetector(const InsightFaceDetector&) = delete;
  InsightFaceDetector& operator=(const InsightFaceDetector&) = delete;

  // Every face at or above the threshold in the analysis's order, each a staff member or a
  // person of this detector's registry. Nothing when the models did not load. Not for
  // concurrent calls.
  std::vector<FaceIdentityRecord> detect_faces(const cv::Mat& image);

  // The box `landmarks` names (the whole frame when it names none), grown by `padding` times its
  // size and clamped to the frame.
  FaceBox get_face_bbox(const Json& landmarks, const ImageShape& image_shape, double padding = 0.1) const;
  // 255 inside that box, 0 elsewhere; all 0 for an empty box.
  cv::Mat create_face_mask(const Json& landmarks, const ImageShape& image_shape, double padding = 0.0) const;

  // Taken only within 0..1; the analysis keeps the threshold it was prepared with.
  void set_confidence_threshold(double threshold);

  // The landmarks' box, clamped: {"bbox": four numbers}, or the first four numbers of an array of
  // at least four; anything else is the whole frame.
  static FaceBox _extract_bbox(const Json& landmarks, const ImageShape& frame_shape);

  std::string model_name;
  double confidence_threshold;
  SizePair det_size;
  bool loaded = false;
  std::exception_ptr _init_error;
  std::unique_ptr<LightFaceAnalysis> _app;
  StaffGallery _staff_gallery;
  IdentityRegistry _identities;
};

// Each value truncated toward zero and clamped to [0, w] or [0, h]; corners not reordered. A
// box of another count than four, a value that is not finite, or a shape without a height and
// a width is a ValueError.
FaceBox _clamp_bbox(std::span<const double> bbox, const ImageShape& frame_shape);

// Grown by `padding` times its width and height (each truncated) on every side and clamped to
// the frame; a negative factor shrinks it and may invert it. A factor that is not finite or
// leaves the integer range is a ValueError.
FaceBox _expand_bbox(const FaceBox& bbox, double padding, const ImageShape& frame_shape);

}  // namespace veilcore
