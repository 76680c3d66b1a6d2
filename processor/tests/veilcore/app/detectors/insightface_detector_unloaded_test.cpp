// A face detector with identities whose model files are missing: construction swallows the
// failure, keeps it, loads no gallery, and detection finds nothing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "system/env.h"
#include "testsupport.h"
#include "veilcore/app/core/paths.h"
#include "veilcore/app/detectors/insightface_detector.h"

namespace veilcore {
namespace {

namespace fs = std::filesystem;

// The model folder is fixed on its first use, so this program points it at a folder that does
// not exist before anything reads it.
const fs::path kNoModels = fs::temp_directory_path() / ("vellumo-no-models-" + std::to_string(::getpid()));
const bool kModelsMoved =
    testsupport::before_tests_of(__FILE__, [] { vsys::env::set("VELLUMO_MODELS_DIR", kNoModels.string()); });

TEST(InsightFaceDetectorWithoutModels, KeepsTheErrorLoadsNoGalleryAndFindsNothing) {
  ASSERT_TRUE(kModelsMoved);
  ASSERT_EQ(MODELS_DIR(), kNoModels);
  const testsupport::TempDir dir;
  const std::string log = testsupport::stderr_of([&] {
    InsightFaceDetector detector({.staff_gallery_dir = (dir / "missing").string()});
    EXPECT_FALSE(detector.loaded);
    EXPECT_FALSE(detector._app);
    EXPECT_THROW(std::rethrow_exception(detector._init_error), vsys::OSError);
    EXPECT_FALSE(detector._staff_gallery._embeddings);
    EXPECT_TRUE(detector.detect_faces(cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(255))).empty());
  });
  EXPECT_NE(log.find("error veilcore.app.detectors.insightface_detector: Failed to load InsightFace: "),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Staff gallery"), std::string::npos) << "the gallery is not loaded: " << log;
}

}  // namespace
}  // namespace veilcore
