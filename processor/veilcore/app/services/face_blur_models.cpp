#include "veilcore/app/services/face_blur_models.h"

#include "system/errors.h"
#include "veilcore/app/detectors/yolox_onnx_detector.h"

namespace veilcore {

namespace {

// The production model set. Each detector family is wired in here as it becomes part of the
// build; until then asking for it fails with a clear error.
class ProcessModels final : public FaceBlurModels {
 public:
  std::unique_ptr<HeadDetectorModel> create_yolox_head_detector(const HeadDetectorOptions&) override {
    throw unavailable("The YOLOX head detector");
  }
  std::unique_ptr<HeadDetectorModel> create_deimv2_head_detector(const HeadDetectorOptions&) override {
    throw unavailable("The DEIMv2 head detector");
  }
  std::filesystem::path resolve_scrfd_model_path(const std::string&) override {
    throw unavailable("The SCRFD model catalogue");
  }
  std::unique_ptr<FaceDetectorModel> create_scrfd_detector(const std::string&) override {
    throw unavailable("The SCRFD face detector");
  }
  std::unique_ptr<PlateDetectorModel> create_plate_detector() override {
    throw unavailable("The licence-plate detector");
  }
  void clear_yolox_session_cache(const std::vector<std::string>& keep_paths) override {
    veilcore::clear_yolox_session_cache(as_paths(keep_paths));
  }
  void clear_deimv2_session_cache(const std::vector<std::string>&) override {}
  void clear_scrfd_session_cache(const std::vector<std::string>&) override {}

 private:
  static std::vector<std::optional<std::filesystem::path>> as_paths(const std::vector<std::string>& texts) {
    return {texts.begin(), texts.end()};
  }
  static vsys::RuntimeError unavailable(const std::string& what) {
    return vsys::RuntimeError(what + " is not available in this build of the processor.");
  }
};

}  // namespace

std::shared_ptr<FaceBlurModels> default_face_blur_models() {
  static const std::shared_ptr<FaceBlurModels> models = std::make_shared<ProcessModels>();
  return models;
}

}  // namespace veilcore
