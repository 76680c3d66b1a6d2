// Scripted stand-ins for the frame engine's models, recording how the engine calls them.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "system/errors.h"
#include "veilcore/app/services/face_blur_models.h"

namespace face_blur_doubles {

using veilcore::DetectionRecord;

// The box is stored as given and integer_bbox is set to true whatever its values, so nothing here
// rounds a fractional box. Fields not set here keep DetectionRecord's defaults.
inline DetectionRecord record(std::array<double, 4> box, double confidence, int class_id,
                              const std::string& class_name) {
  DetectionRecord r;
  r.bbox = box;
  r.integer_bbox = true;
  r.confidence = confidence;
  r.class_id = class_id;
  r.class_name = class_name;
  return r;
}

// Selective blur of faces and of bodies, and a copy of settings with more keys.
inline const veilcore::Json kSelectiveFaces = {{"selective_blur", true}};
// Body selection needs its own target and body detection switched on beside selective_blur; the
// face settings above name no target and so rely on the default one.
inline const veilcore::Json kSelectiveBodies = {
    {"selective_blur", true}, {"selective_blur_target", "body"}, {"enable_body_detection", true}};
// config is taken by value, so the shared constants above stay as they are. A key present in both
// takes its value from more: kSelectiveFaces with {"selective_blur": false} gives a copy that
// holds false.
inline veilcore::Json with(veilcore::Json config, const veilcore::Json& more) {
  config.update(more);
  return config;
}

// Answers come from public fields that a test fills, and each detecting or setting call first
// notes its arguments. Thresholds handed to the setters and to detect_sync are only recorded;
// _select_detections filters solely by the thresholds passed to it.
class FakeHeadDetector : public veilcore::HeadDetectorModel {
 public:
  // The initial target is read from options, not from built_with, which has been moved from by
  // then. This relies on options being declared before target, because members are initialised in
  // declaration order.
  explicit FakeHeadDetector(veilcore::HeadDetectorOptions built_with, bool deimv2)
      : options(std::move(built_with)), deimv2_(deimv2), target(options.detection_target) {}

  bool loaded() const override { return is_loaded; }
  std::exception_ptr init_error() const override { return error; }
  std::string model_path() const override { return path; }
  bool is_deimv2() const override { return deimv2_; }
  // Null unless a test or FakeModels gave this head a tracker; the head keeps ownership of it.
  veilcore::BoTSORT* tracker() override { return own_tracker.get(); }
  // Hands out the stored target itself, so a caller can write through the reference. Such a write
  // skips both the record in target_calls and the check in set_detection_target.
  std::string& _detection_target() override { return target; }
  // The class ids depend on the model kind and must agree with the two maps in class_name_for_id:
  // a face is 16 for deimv2 and 3 otherwise, a head 7 or 1, a body 0 for both.
  int _face_class_id() const override { return deimv2_ ? 16 : 3; }
  int _head_class_id() const override { return deimv2_ ? 7 : 1; }
  int _body_class_id() const override { return 0; }
  std::string class_name_for_id(std::optional<int> class_id) const override {
    // A missing id is answered before the map lookup, which needs a value to dereference.
    if (!class_id) return "unknown";
    const veilcore::ClassMap yolox = {{0, "body"}, {1, "head"}, {2, "hand"}, {3, "face"}};
    const veilcore::ClassMap deimv2 = {{0, "body"}, {7, "head"}, {16, "face"}};
    return veilcore::class_name_for(deimv2_ ? deimv2 : yolox, *class_id);
  }
  void set_detection_target(const std::string& value) override {
    // Recorded before the value is checked, so a refused target such as "plate" still shows up in
    // target_calls while the target in force stays unchanged.
    target_calls.push_back(value);
    // As the real detector: only the three head-detector targets are taken.
    if (value == "face" || value == "head" || value == "body") target = value;
  }
  void set_confidence_threshold(double threshold) override { confidence_calls.push_back(threshold); }
  void set_class_thresholds(double face, double head, double body) override {
    class_threshold_calls.push_back({face, head, body});
  }
  std::optional<std::vector<DetectionRecord>> detect_sync(const cv::Mat&, std::optional<double> threshold) override {
    // The threshold is noted but not applied: raw comes back whole, low scores included. A test
    // that wants weak records dropped has to look at the later selection step.
    detect_sync_calls.push_back(threshold);
    return raw;
  }
  // The records of the target's class that reach its threshold (none or zero: 0.1), without
  // the real cascade's estimates.
  std::vector<DetectionRecord> _select_detections(const std::vector<DetectionRecord>& detections, int, int,
                                                  std::optional<double> face, std::optional<double> head,
                                                  std::optional<double> body) override {
    // Noted before the scripted error is thrown, so a failing selection is still counted, together
    // with the target in force at that moment.
    selections.push_back({target, face, head, body});
    if (select_error) std::rethrow_exception(select_error);
    // A target other than "face" or "head" falls through to the body class, here and in the choice
    // of threshold below, so the class and its threshold stay paired.
    const int class_id = target == "face" ? _face_class_id() : target == "head" ? _head_class_id() : _body_class_id();
    const std::optional<double> given = target == "face" ? face : target == "head" ? head : body;
    // Zero counts as not given. With a face threshold of 0.0 the floor is 0.1, so a face at 0.1 is
    // kept and one at 0.09 is dropped; with 0.6 given, 0.6 itself still passes.
    const double floor = given && *given != 0.0 ? *given : 0.1;
    std::vector<DetectionRecord> selected;
    for (const auto& detection : detections) {
      if (detection.class_id == class_id && detection.confidence >= floor) selected.push_back(detection);
    }
    return selected;
  }
  // Returns the scripted faces as they are, whether tracking was asked for or not; the flag is
  // only recorded.
  std::vector<DetectionRecord> detect_faces(const cv::Mat&, bool use_tracking) override {
    detect_faces_calls.push_back(use_tracking);
    return faces;
  }

  // The options this head was built with. Later setter calls do not change them, so they keep
  // showing what the engine asked for at construction.
  veilcore::HeadDetectorOptions options;
  bool is_loaded = true;
  std::exception_ptr error;
  std::string path = "/models/core.enc";
  std::unique_ptr<veilcore::BoTSORT> own_tracker;
  std::vector<DetectionRecord> faces;  // what detect_faces answers
  // What the one raw pass answers; no value: a detector without a raw pass.
  std::optional<std::vector<DetectionRecord>> raw = std::vector<DetectionRecord>{};
  std::exception_ptr select_error;

  // One call of _select_detections: the target in force and the three thresholds exactly as
  // passed, before zero or no value is turned into 0.1.
  struct Selection {
    std::string target;
    std::optional<double> face, head, body;
  };

  std::vector<std::string> target_calls;
  std::vector<std::array<double, 3>> class_threshold_calls;
  std::vector<double> confidence_calls;
  std::vector<bool> detect_faces_calls;
  std::vector<std::optional<double>> detect_sync_calls;  // the threshold of each raw pass
  std::vector<Selection> selections;

 private:
  bool deimv2_;
  std::string target;
};

// Each call is recorded first and then answered from the first source that applies: error, the
// front of script, or result. While error is set, script is not consumed.
class FakeFaceDetector : public veilcore::FaceDetectorModel {
 public:
  // Describes the image by size, type and largest value instead of keeping it, so a test can tell
  // what kind of image arrived without holding its pixels.
  struct Call {
    cv::Size image_size;
    int image_type = 0;
    double image_max = 0.0;
    std::optional<std::array<std::int64_t, 2>> input_size;
    std::optional<double> det_thresh;
  };

  FakeFaceDetector(std::string model_path, bool cache_hit) : path_(std::move(model_path)), hit_(cache_hit) {}
  std::string model_path() const override { return path_; }
  bool cache_hit() const override { return hit_; }
  veilcore::FaceDetectorResult detect(const cv::Mat& img, std::optional<std::array<std::int64_t, 2>> input_size,
                                      std::optional<double> det_thresh) override {
    double image_max = 0.0;
    // reshape(1) views all channels as one, since minMaxLoc does not search multi-channel images
    // for a maximum. A picture filled with (90, 100, 110) is recorded as 110.
    cv::minMaxLoc(img.reshape(1), nullptr, &image_max);
    calls.push_back({img.size(), img.type(), image_max, input_size, det_thresh});
    if (error) std::rethrow_exception(error);
    if (!script.empty()) {
      std::optional<veilcore::FaceDetectorResult> next = std::move(script.front());
      // Removed before the failure check, so a scripted failure uses up one entry and the next
      // call moves on to the one after it.
      script.pop_front();
      if (!next) throw vsys::RuntimeError("the face detector broke");
      // Copying a cv::Mat shares its pixels, so the detections are cloned; a caller that scales or
      // edits its answer cannot alter the scripted one.
      return {next->det.clone(), next->kpss};
    }
    return {result.det.clone(), result.kpss};
  }

  std::vector<Call> calls;
  std::exception_ptr error;
  // Zero rows and no key points: by default no face is found.
  veilcore::FaceDetectorResult result{cv::Mat(0, 5, CV_32F), std::nullopt};  // what detect answers
  // Answers for the next calls, before `result`; no value: that call fails.
  std::deque<std::optional<veilcore::FaceDetectorResult>> script;

 private:
  std::string path_;
  bool hit_;
};

// Embedders that answer zeros (or what `answer` gives), fail their next `failures` calls, and
// record what they were given.
class FakeFaceEmbedder : public veilcore::FaceEmbedderModel {
 public:
  using Answer = std::function<veilcore::FaceEmbedding(const cv::Mat&, const veilcore::FaceKeypoints&)>;
  bool cache_hit() const override { return hit; }
  veilcore::FaceEmbedding get_embedding(const cv::Mat& img, const veilcore::FaceKeypoints& kps) override {
    double image_max = 0.0;
    cv::minMaxLoc(img.reshape(1), nullptr, &image_max);
    // The call is recorded before the failure check, so calls also counts the attempts that threw.
    calls.push_back({img.size(), img.type(), image_max, kps, img.data});
    if (failures > 0) {
      // Counts down to zero: with failures = 2 the first two calls throw and the third gets an
      // embedding.
      --failures;
      throw vsys::RuntimeError("no embedding for this face");
    }
    // Without an answer function the result is 512 zeros, the same for any face.
    return answer ? answer(img, kps) : veilcore::FaceEmbedding(512, 0.0f);
  }
  struct Call {
    cv::Size image_size;
    int image_type = 0;
    double image_max = 0.0;
    veilcore::FaceKeypoints kps{};
    // An address for comparing only. It does not keep the image alive, so it must not be read
    // through once the call is over.
    const void* pixels = nullptr;  // where the image's first pixel lies: shows views and copies
  };
  std::vector<Call> calls;
  Answer answer;
  int failures = 0;
  bool hit = false;
};

// Works like the face embedder above, but takes only the crop, fails with ValueError instead of
// RuntimeError, and answers 2048 zeros by default.
class FakeBodyEmbedder : public veilcore::BodyEmbedderModel {
 public:
  using Answer = std::function<veilcore::BodyEmbedding(const cv::Mat&)>;
  bool cache_hit() const override { return hit; }
  veilcore::BodyEmbedding get_embedding(const cv::Mat& body_crop) override {
    double image_max = 0.0;
    cv::minMaxLoc(body_crop.reshape(1), nullptr, &image_max);
    calls.push_back({body_crop.size(), body_crop.type(), image_max, body_crop.data});
    if (failures > 0) {
      --failures;
      throw vsys::ValueError("no embedding for this body");
    }
    return answer ? answer(body_crop) : veilcore::BodyEmbedding(2048, 0.0f);
  }
  struct Call {
    cv::Size image_size;
    int image_type = 0;
    double image_max = 0.0;
    const void* pixels = nullptr;
  };
  std::vector<Call> calls;
  Answer answer;
  int failures = 0;
  bool hit = false;
};

class FakePlateDetector : public veilcore::PlateDetectorModel {
 public:
  // Counted before the scripted error is thrown, so load_calls includes failed loads. detect does
  // not call this, so a load error shows only when the caller asks for loading itself.
  void _ensure_loaded() override {
    ++load_calls;
    if (load_error) std::rethrow_exception(load_error);
  }
  // The threshold is recorded and not applied; the scripted plates are returned whatever their
  // confidence.
  std::vector<DetectionRecord> detect(const cv::Mat&, std::optional<double> conf_threshold) override {
    thresholds.push_back(conf_threshold);
    return plates;
  }

  std::vector<DetectionRecord> plates;
  int load_calls = 0;
  std::exception_ptr load_error;
  std::vector<std::optional<double>> thresholds;
};

// Builds fakes and records every build and cache clear; the latest of each is kept reachable.
class FakeModels : public veilcore::FaceBlurModels {
 public:
  std::unique_ptr<veilcore::HeadDetectorModel> create_yolox_head_detector(
      const veilcore::HeadDetectorOptions& options) override {
    return make_head(options, false);
  }
  std::unique_ptr<veilcore::HeadDetectorModel> create_deimv2_head_detector(
      const veilcore::HeadDetectorOptions& options) override {
    return make_head(options, true);
  }
  std::filesystem::path resolve_scrfd_model_path(const std::string& detection_model) override {
    // Keeps the tier name as requested. The path is built from it, so "standard" gives
    // "/models/scrfd_standard.enc", and a test can follow that path into scrfd_paths.
    scrfd_tiers.push_back(detection_model);
    return "/models/scrfd_" + detection_model + ".enc";
  }
  std::unique_ptr<veilcore::FaceDetectorModel> create_scrfd_detector(const std::string& model_path) override {
    // Recorded before the scripted error, so failed builds appear here too. After a failure
    // last_scrfd still holds its earlier value.
    scrfd_paths.push_back(model_path);
    if (scrfd_error) std::rethrow_exception(scrfd_error);
    auto scrfd = std::make_unique<FakeFaceDetector>(model_path, scrfd_cache_hit);
    // The script is copied in at build time, so scrfd_result must be set before the engine builds
    // its detector; afterwards a test has to change the fake through last_scrfd.
    scrfd->result = scrfd_result;
    // Taken before ownership passes to the caller. The raw pointer is valid only while the engine
    // keeps that detector.
    last_scrfd = scrfd.get();
    return scrfd;
  }
  std::unique_ptr<veilcore::PlateDetectorModel> create_plate_detector() override {
    auto plate = std::make_unique<FakePlateDetector>();
    plate->plates = plates;
    // The build itself succeeds; the error is handed to the fake and thrown when _ensure_loaded is
    // called.
    plate->load_error = plate_load_error;
    last_plate = plate.get();
    return plate;
  }
  std::unique_ptr<veilcore::FaceEmbedderModel> create_arcface_embedder(const std::string& model_path) override {
    arcface_paths.push_back(model_path);
    if (arcface_error) std::rethrow_exception(arcface_error);
    auto arcface = std::make_unique<FakeFaceEmbedder>();
    // Only the answer and the cache flag are passed on. Scripted failures have to be set on the
    // built embedder through last_arcface.
    arcface->answer = arcface_answer;
    arcface->hit = embedder_cache_hit;
    last_arcface = arcface.get();
    return arcface;
  }
  std::filesystem::path resolve_body_reid_model_path() override {
    // Counted before the error, so repeated attempts to find a missing body model can be seen.
    ++body_reid_resolutions;
    if (body_reid_error) std::rethrow_exception(body_reid_error);
    return "/models/aux3.enc";
  }
  std::unique_ptr<veilcore::BodyEmbedderModel> create_fastreid_embedder(const std::string& model_path) override {
    fastreid_paths.push_back(model_path);
    auto fastreid = std::make_unique<FakeBodyEmbedder>();
    fastreid->answer = fastreid_answer;
    fastreid->hit = embedder_cache_hit;
    last_fastreid = fastreid.get();
    return fastreid;
  }
  void clear_yolox_session_cache(const std::vector<std::string>& keep) override { clear("yolox", keep); }
  void clear_deimv2_session_cache(const std::vector<std::string>& keep) override { clear("deimv2", keep); }
  void clear_scrfd_session_cache(const std::vector<std::string>& keep) override { clear("scrfd", keep); }

  // Scripting.
  bool head_loads = true;
  std::exception_ptr head_error;
  std::vector<DetectionRecord> head_faces;
  std::optional<std::vector<DetectionRecord>> head_raw = std::vector<DetectionRecord>{};
  bool head_with_tracker = false;
  std::exception_ptr scrfd_error;
  bool scrfd_cache_hit = false;
  veilcore::FaceDetectorResult scrfd_result{cv::Mat(0, 5, CV_32F), std::nullopt};
  std::vector<DetectionRecord> plates;
  std::exception_ptr plate_load_error;
  // Names one cache at most; while empty, it matches none of the three names and no clear throws.
  std::string failing_cache;  // "yolox", "deimv2" or "scrfd": that clear throws
  FakeFaceEmbedder::Answer arcface_answer;  // given to every ArcFace embedder built
  FakeBodyEmbedder::Answer fastreid_answer;
  std::exception_ptr arcface_error;
  std::exception_ptr body_reid_error;  // the body model cannot be had
  bool embedder_cache_hit = false;

  // Records.
  std::vector<FakeHeadDetector*> heads;  // every head built, in order (owned by the engine)
  std::vector<std::string> scrfd_tiers;
  std::vector<std::string> scrfd_paths;
  FakeFaceDetector* last_scrfd = nullptr;  // owned by the engine
  FakePlateDetector* last_plate = nullptr;
  std::vector<std::pair<std::string, std::vector<std::string>>> cache_clears;
  std::vector<std::string> arcface_paths;
  std::vector<std::string> fastreid_paths;
  int body_reid_resolutions = 0;
  FakeFaceEmbedder* last_arcface = nullptr;  // owned by the engine
  FakeBodyEmbedder* last_fastreid = nullptr;

 private:
  // Both kinds of head are the same fake, told apart by the flag and by the path. The scripted
  // values are copied now, so later changes to them reach only heads built afterwards.
  std::unique_ptr<veilcore::HeadDetectorModel> make_head(const veilcore::HeadDetectorOptions& options, bool deimv2) {
    auto head = std::make_unique<FakeHeadDetector>(options, deimv2);
    head->is_loaded = head_loads;
    head->error = head_error;
    head->faces = head_faces;
    head->raw = head_raw;
    if (deimv2) head->path = "/models/ultra_super.enc";
    // Each head gets a tracker of its own, so no tracking state is shared between heads.
    if (head_with_tracker) head->own_tracker = std::make_unique<veilcore::BoTSORT>();
    heads.push_back(head.get());
    return head;
  }
  void clear(const std::string& cache, const std::vector<std::string>& keep) {
    // Recorded before the throw, so a test can see that the failing clear was tried and whether
    // the other caches were still cleared after it.
    cache_clears.emplace_back(cache, keep);
    if (cache == failing_cache) throw std::runtime_error(cache + " cache is busy");
  }
};

}  // namespace face_blur_doubles
