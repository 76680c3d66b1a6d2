// SCRFD face detection with five key points on governed, process-wide shared sessions (the
// session records and their cache, the detector, its letterboxed input and the decoding), then
// five-point alignment, ArcFace embeddings and the face analysis that runs both.
#pragma once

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
#include <utility>
#include <vector>

#include "system/errors.h"
#include "veilcore/app/core/gpu_provider.h"
#include "veilcore/app/core/inference_session.h"
#include "veilcore/app/core/model_manager.h"
#include "veilcore/app/core/model_manager_overrides.h"
#include "veilcore/app/core/shared_types.h"
#include "veilcore/app/detectors/face_models.h"
#include "veilcore/app/utils/bilinear_resize.h"

namespace veilcore {

// A failed internal check; it carries no message.
class AssertionError : public vsys::Error {
 public:
  AssertionError() : vsys::Error("") {}
  const char* kind() const noexcept override { return "AssertionError"; }
};

// An image whose side is zero pixels cannot be scaled.
class ZeroDivisionError : public vsys::Error {
 public:
  using vsys::Error::Error;
  const char* kind() const noexcept override { return "ZeroDivisionError"; }
};

// ----- Session records and the shared cache -----

// One governed SCRFD session and what is known about it; never changed after it is built.
struct SCRFDSessionRecord {
  std::shared_ptr<InferenceSession> session;
  std::shared_ptr<std::mutex> run_lock;  // the model path's run lock; the builder never takes it
  TensorInfo input_cfg;
  std::vector<TensorInfo> outputs;
  std::string input_name;
  std::vector<std::string> output_names;
  FreeDimensionOverrides free_dimension_overrides;                                  // empty for a dynamic-shape session
  SizePair requested_input_size{};                                                  // (width, height)
  std::optional<std::array<std::int64_t, 4>> execution_input_shape;                 // static sessions only
  std::optional<std::vector<std::array<std::int64_t, 2>>> execution_output_shapes;  // static sessions only
  std::vector<std::string> requested_providers;        // the provider list in force when it was built
  std::string primary_provider;                        // what ONNX Runtime really activated
  std::optional<std::string> specialization_provider;  // set when built with static dimensions
};

// The cache entry of one model path: a copy of its primary record's fields (same session and
// lock), the primary itself, and the per-size records of a static primary.
struct SCRFDSharedEntry : SCRFDSessionRecord {
  std::shared_ptr<const SCRFDSessionRecord> primary;
  // Guarded by SCRFD_SESSION_CACHE_LOCK_. Empty for a dynamic primary; otherwise the primary
  // under the primary size, plus the CPU records built on demand.
  std::map<SizePair, std::shared_ptr<const SCRFDSessionRecord>> sessions;
};

// Taken before any run lock, never while holding one.
inline std::mutex SCRFD_SESSION_CACHE_LOCK_;
// Resolved model path to its entry.
inline std::map<std::string, std::shared_ptr<SCRFDSharedEntry>> SCRFD_SESSION_CACHE_;
// Resolved model path to its run lock; never removed, so a path keeps one lock for the process.
inline std::map<std::string, std::shared_ptr<std::mutex>> SCRFD_RUN_LOCKS_;

// (640, 640), read from the catalogue on every call.
SizePair _primary_scrfd_execution_size();

struct SCRFDRecordRequest {
  std::optional<std::vector<std::string>> expected_providers = std::nullopt;
  std::optional<std::string> expected_primary_provider = std::nullopt;
  bool use_cpu_dynamic_fallback = false;
};

// Builds a session for `model_path` (resolved) at `requested_input_size` under the provider
// contract and, for a canonical model on Core ML, the static shape contract. Takes no lock and
// stores nothing; every breach is a RuntimeError naming the expected and the actual values.
SCRFDSessionRecord _create_scrfd_session_record(const std::string& model_path, const SizePair& requested_input_size,
                                                const std::shared_ptr<std::mutex>& run_lock,
                                                const SCRFDRecordRequest& request = {});

// Drops every cached entry whose path is not in `keep_paths` (absent items are skipped). Run
// locks stay, and detectors holding a dropped entry keep using it.
void clear_scrfd_session_cache(const std::vector<std::optional<std::filesystem::path>>& keep_paths = {});

// ----- Detection -----

// Faces of one image: `det` is N x 5 CV_32F (x1, y1, x2, y2, score) in descending score order,
// in pixels of that image and not clipped; `kpss` row i holds the key points of `det` row i, and
// is absent for a model without key-point outputs.
struct SCRFDDetectionResult {
  cv::Mat det;
  std::optional<std::vector<FaceKeypoints>> kpss;
};

// One output of a run as decoding reads it: its values (single precision, else none), how many
// the tensor holds, and the shape the run returned (no ownership; valid while the run's values
// live). Decoding refuses a view without values.
struct SCRFDOutputView {
  const float* data = nullptr;
  bool single_precision = false;
  std::size_t element_count = 0;
  std::array<std::int64_t, 4> dims{};
  std::size_t rank = 0;
};

// The view of one returned output; more than four dimensions is a ValueError naming `name`.
SCRFDOutputView scrfd_output_view(const Ort::Value& value, const std::string& name);

// Source to input pixels on each axis: the factor of the side that fills the input, except on a
// side kept at one pixel, which reports its own.
struct SCRFDScale {
  double x = 0.0;
  double y = 0.0;
};

// The persistent preprocessing buffers of one input size.
struct SCRFDPreprocessBuffers {
  // (source height, source width, input height, input width, scaled height, scaled width)
  std::optional<std::array<int, 6>> geometry;
  cv::Mat resize_buffer;               // scaled source; empty before the first use
  cv::Mat det_img_buffer;              // input height x width, CV_8UC3, the scaled source top-left on black
  cv::Mat blob_buffer;                 // 1 x 3 x input height x width, CV_32F
  std::vector<Ort::Value> blob_input;  // the runtime's view of blob_buffer, made once
  BilinearResizer resizer;             // its tables stay, so the resize allocates nothing
};

// A frame's SCRFD input made ahead: its buffers, the scale found, and what it was made for.
struct SCRFDStagedInput {
  SizePair size{};
  double input_mean = 0.0;
  double input_std = 0.0;
  SCRFDScale det_scale;
  SCRFDPreprocessBuffers buffers;
};

class SCRFDDetector {
 public:
  // Binds to the shared entry of `model_path`, building it (and the primary session at 640 x 640)
  // when the path has none; the builder's errors pass through and leave nothing cached.
  explicit SCRFDDetector(const std::filesystem::path& model_path);
  SCRFDDetector(const SCRFDDetector&) = delete;
  SCRFDDetector& operator=(const SCRFDDetector&) = delete;

  // `img` is 8-bit BGR with at least one row and one column; no `input_size` means the model's
  // own, and a model with free spatial dimensions has none (AssertionError). Any thread may call.
  SCRFDDetectionResult detect(const cv::Mat& img, std::optional<SizePair> input_size = std::nullopt,
                              std::optional<double> det_thresh = std::nullopt);

  // The record to run at `input_size`; a static Core ML primary serves only 640 and a lazily built
  // CPU record 320 (square). Takes the cache lock, so never call it under a run or preprocess lock.
  std::shared_ptr<const SCRFDSessionRecord> _runtime_for_input_size(const std::optional<SizePair>& input_size);

  // The letterboxed, normalised input for `input_size` (width, height) and the factors from source
  // to input pixels. The tensor is the detector's own buffer: valid until the next call with that
  // size, and only while `_preprocess_lock` is held.
  std::pair<cv::Mat, SCRFDScale> _preprocess_image(const cv::Mat& img, const SizePair& input_size);

  // Where a frame's input at `input_size` is made ahead, on any thread, while this detector runs
  // the frame before; a detection at that size takes it for that very frame.
  std::shared_ptr<FrameInputStage> input_stage(const SizePair& input_size);

  // Decodes one run's outputs, in the model's output order, for an input of the given size and
  // the preprocessing's scale into `result`. Its matrix and key points keep their capacity and
  // the decoder keeps its working memory, so a caller that holds on to `result` decodes frame
  // after frame without allocating. Any thread may call.
  void _decode_outputs(std::span<const SCRFDOutputView> outputs, int input_height, int input_width,
                       SCRFDScale det_scale, double det_thresh, SCRFDDetectionResult& result);

  // Set once by the constructor.
  std::string model_path;  // resolved
  bool cache_hit = false;
  std::shared_ptr<SCRFDSharedEntry> _session_cache_entry;
  std::shared_ptr<InferenceSession> session;
  std::shared_ptr<std::mutex> _run_lock;
  std::optional<SizePair> input_size;  // (width, height); absent for free spatial dimensions
  std::string input_name;
  std::vector<std::string> output_names;
  bool batched = false;
  double input_mean = 127.5;
  double input_std = 128.0;
  double nms_thresh = 0.4;
  double det_thresh = 0.5;
  // The output layout, by the number of outputs; unset for any count but 6, 9, 10 and 15.
  bool use_kps = false;
  int _num_anchors = 1;
  std::optional<int> fmc;
  std::vector<int> _feat_stride_fpn;

  // Guards `_preprocess_buffers` and their contents.
  std::recursive_mutex _preprocess_lock;
  std::map<SizePair, SCRFDPreprocessBuffers> _preprocess_buffers;

  // (feature height, feature width, stride) to the level's R x 2 CV_32F anchor centres; at most
  // 100 keys, matrices never written once stored.
  std::map<std::array<int, 3>, cv::Mat> _center_cache;
  std::mutex _center_cache_lock;

 private:
  // Decoding's working memory, kept from frame to frame; guarded by `decode_lock_`.
  struct DecodeScratch {
    std::vector<int> positives;          // rows of one level at or above the threshold
    std::vector<float> scores;           // per candidate, levels in order
    std::vector<float> boxes;            // 4 per candidate, input pixels
    std::vector<float> points;           // 10 per candidate, input pixels
    std::vector<int> order;              // candidates by descending score
    std::vector<float> rows;             // 5 per candidate in score order, source pixels
    std::vector<float> areas;
    std::vector<int> pending;
    std::vector<int> rest;
    std::vector<int> keep;
  };

  SCRFDPreprocessBuffers& preprocess_(const cv::Mat& img, const SizePair& input_size, SCRFDScale& det_scale);

  // Guarded by `_preprocess_lock`; made for one size, replaced when another is asked.
  std::shared_ptr<StagedInputs<SCRFDStagedInput>> staged_inputs_;
  SizePair staged_size_{};
  cv::Mat anchor_centers_(int height, int width, int stride);

  std::mutex decode_lock_;
  DecodeScratch decode_scratch_;
};

// (x - left, y - top, x + right, y + bottom) per row of n x 2 centres and n x 4 distances.
cv::Mat _distance2bbox(const cv::Mat& points, const cv::Mat& distance);

// (x + dx0, y + dy0, x + dx1, ...) per row of n x 2 centres and n x 2K distances.
cv::Mat _distance2kps(const cv::Mat& points, const cv::Mat& distance);

// Greedy suppression of n x 5 CV_32F rows (x1, y1, x2, y2, score), areas counted with the +1
// pixel convention; the kept row indices, highest score first. A row whose overlap ratio is not a
// number is dropped.
std::vector<int> _nms(const cv::Mat& dets, double thresh);

// ----- The SCRFD detector as the identity layer's face detector -----

class SCRFDFaceModel final : public FaceDetectorModel {
 public:
  explicit SCRFDFaceModel(const std::filesystem::path& model_path) : detector_(model_path) {}

  std::string model_path() const override { return detector_.model_path; }
  bool cache_hit() const override { return detector_.cache_hit; }
  FaceDetectorResult detect(const cv::Mat& img, std::optional<SizePair> input_size,
                            std::optional<double> det_thresh) override;
  std::shared_ptr<FrameInputStage> input_stage(const SizePair& input_size) override {
    return detector_.input_stage(input_size);
  }

 private:
  SCRFDDetector detector_;
};

// ----- Five-point alignment and ArcFace embeddings -----

// The template's five points (5 x 2 CV_32F) for a square crop of `image_size`: scaled from the
// 112 template for multiples of 112, else from a 128 one with an 8-pixel left margin.
cv::Mat _norm_crop_template(int image_size);

// The `image_size` square of `img` in which the five points of `landmark` (a 5 x 2 matrix of
// CV_32F or CV_64F) land on the template, by a robust similarity fit; black outside `img`. Any
// other landmark shape is an AssertionError; points that give no transform fail in the warp.
cv::Mat norm_crop(const cv::Mat& img, const cv::Mat& landmark, int image_size = 112);

// What every embedder of one model file shares; never changed once cached.
struct ArcFaceSessionRecord {
  std::shared_ptr<InferenceSession> session;
  std::shared_ptr<std::mutex> run_lock;  // serialises every run of `session`
  TensorInfo input_cfg;
  std::vector<TensorInfo> outputs;
  double input_mean = 127.5;
  double input_std = 127.5;
};

// Resolved model path to its record; only added to, held for a whole load, and never taken
// while a run lock is held.
inline std::mutex ARCFACE_SESSION_CACHE_LOCK_;
inline std::map<std::string, std::shared_ptr<const ArcFaceSessionRecord>> ARCFACE_SESSION_CACHE_;

// The ArcFace recognition model: an aligned crop to the model's first output, flattened.
class ArcFaceEmbedder final : public FaceEmbedderModel {
 public:
  // Builds or reuses the session of `model_path`; errors of reading, session creation and the
  // provider check pass through and cache nothing.
  explicit ArcFaceEmbedder(const std::filesystem::path& model_path);

  bool cache_hit() const override { return cache_hit_; }
  // `img` is 8-bit BGR, `kps` the face's points in its pixels. Any thread may call.
  FaceEmbedding get_embedding(const cv::Mat& img, const FaceKeypoints& kps) override;

  // Set once by the constructor.
  std::string model_path;  // resolved
  std::shared_ptr<InferenceSession> session;
  std::shared_ptr<std::mutex> _run_lock;
  std::string input_name;
  SizePair input_size{};  // (width, height)
  std::vector<std::string> output_names;
  double input_mean = 127.5;
  double input_std = 127.5;

 private:
  bool cache_hit_ = false;
};

// ----- Face analysis -----

// One face an analysis found: the detector row's box and score, its key points when the model
// has them, and the embedding when the face had key points and embedding worked.
struct Face_ {
  std::array<float, 4> bbox{};  // x1, y1, x2, y2 in source pixels
  std::optional<FaceKeypoints> kps;
  double det_score = 0.0;
  std::optional<FaceEmbedding> embedding;
};

// What a face gallery needs of an analyser: the faces of an image, in the analyser's order.
class FaceAnalyser {
 public:
  virtual ~FaceAnalyser() = default;
  // `max_num` > 0 keeps that many of the best-scoring faces.
  virtual std::vector<Face_> get(const cv::Mat& img, int max_num = 0) = 0;
};

// SCRFD detection followed by an ArcFace embedding of every face with key points.
class LightFaceAnalysis final : public FaceAnalyser {
 public:
  // A given instance is shared and its path unused; otherwise the detector is built first,
  // then the embedder, and either's error propagates.
  LightFaceAnalysis(const std::filesystem::path& det_model_path, const std::filesystem::path& rec_model_path,
                    std::shared_ptr<FaceDetectorModel> det_instance = nullptr,
                    std::shared_ptr<FaceEmbedderModel> rec_instance = nullptr);

  // Stores the detection settings; `ctx_id` is accepted and ignored.
  void prepare(int ctx_id = 0, SizePair det_size = {640, 640}, double det_thresh = 0.5);

  // Detection errors propagate; a face whose embedding fails keeps none and the others go on.
  // With `max_num` > 0 the faces are cut to the best `max_num` by score (stable), after every
  // face has been embedded.
  std::vector<Face_> get(const cv::Mat& img, int max_num = 0) override;

  std::shared_ptr<FaceDetectorModel> _detector;
  std::shared_ptr<FaceEmbedderModel> _embedder;
  std::optional<SizePair> _det_size;  // none: the detector's own input size
  double _det_thresh = 0.5;
};

}  // namespace veilcore
