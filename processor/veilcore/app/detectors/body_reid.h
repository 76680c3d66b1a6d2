// Body re-identification: FastReID appearance vectors on a process-wide shared session, the
// registry that numbers bodies as body_person_<n>, and the body staff gallery.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <string>
#include <vector>

#include "veilcore/app/core/inference_session.h"
#include "veilcore/app/detectors/face_models.h"
#include "veilcore/app/detectors/identity_matching.h"

namespace veilcore {

// ----- FastReID body embeddings -----

// Per-channel normalisation of the network input, in R, G, B order.
inline constexpr std::array<float, 3> IMAGENET_MEAN_ = {0.485f, 0.456f, 0.406f};
inline constexpr std::array<float, 3> IMAGENET_STD_ = {0.229f, 0.224f, 0.225f};

// What every embedder of one model file shares; never changed once cached.
struct FastReIDSessionRecord {
  std::shared_ptr<InferenceSession> session;
  std::shared_ptr<std::mutex> run_lock;  // serialises every run of `session`
  std::string input_name;
  std::vector<std::int64_t> shape;  // the first input's declared N x C x H x W
};

// Resolved model path to its record; only added to, held for a whole load.
inline std::mutex FASTREID_SESSION_CACHE_LOCK_;
inline std::map<std::string, std::shared_ptr<const FastReIDSessionRecord>> FASTREID_SESSION_CACHE_;

class FastReIDEmbedder final : public BodyEmbedderModel {
 public:
  // Builds or reuses the session of `model_path`; errors of reading, session creation and the
  // provider check pass through and cache nothing.
  explicit FastReIDEmbedder(const std::filesystem::path& model_path);

  // 1 x 3 x 256 x 128 CV_32F: `crop` (8-bit BGR, at least 1 x 1) squeezed to 128 x 256, in R, G,
  // B order, ImageNet-normalised. A crop without pixels fails in the resize.
  static cv::Mat _preprocess_crop(const cv::Mat& crop);

  bool cache_hit() const override { return cache_hit_; }
  // The model's first output, flattened. Any thread may call.
  BodyEmbedding get_embedding(const cv::Mat& body_crop) override;

  std::string model_path;  // resolved
  std::shared_ptr<InferenceSession> _session;
  std::shared_ptr<std::mutex> _run_lock;
  std::string _input_name;

 private:
  bool cache_hit_ = false;
};

// ----- Identities and the staff gallery -----

// body_person_1, body_person_2, ... from `first_id` on.
class BodyIdentityRegistry : public EmbeddingRegistry {
 public:
  explicit BodyIdentityRegistry(double match_threshold = 0.35, std::int64_t first_id = 1)
      : EmbeddingRegistry("body_person_", match_threshold, first_id) {}
};

// Resolved folder to its rows; see GalleryCache.
inline std::mutex BODY_STAFF_GALLERY_CACHE_LOCK_;
inline GalleryCache BODY_STAFF_GALLERY_CACHE_;

// Whole-body photos, one row each, embedded without detection.
class BodyStaffGallery : public EmbeddingGallery {
 public:
  explicit BodyStaffGallery(const std::optional<std::string>& gallery_dir, double match_threshold = 0.35);

  // Walks the folder unless the cache holds it as it is on disk; a photo the
  // embedder rejects is skipped with a debug line.
  void load(BodyEmbedderModel& embedder);

  std::optional<std::string> _gallery_dir;  // normalised folder text
};

}  // namespace veilcore
