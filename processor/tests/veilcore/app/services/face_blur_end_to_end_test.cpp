// The frame engine from frame to redacted frame on the process's real models (the shipped
// synthetic ones, which find coloured squares): a tracked sequence and a still with a plate.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>

#include <opencv2/imgproc.hpp>

#include "system/env.h"
#include "system/errors.h"
#include "test_frames.h"
#include "testsupport.h"
#include "veilcore/app/detectors/arcface_onnx.h"
#include "veilcore/app/services/face_blur_models.h"
#include "veilcore/app/services/face_blur_service_lite.h"

namespace veilcore {
namespace {

// OpenCV colours are in blue, green, red order, so (0, 255, 255) is yellow.
const cv::Scalar kWhite = cv::Scalar::all(255), kYellow(0, 255, 255);

// A dark textured picture: dark enough for the colour detectors, with corners for the
// tracker's camera-motion estimate to hold still on.
cv::Mat scene(std::initializer_list<testsupport::Blob> blobs) {
  // The texture is darkened before the shapes are drawn, so the shapes keep their full colour: a
  // background value of 200 drops to 60 while white stays 255.
  cv::Mat frame = testsupport::textured_frame({640, 480}) * 0.3;
  for (const auto& [box, colour] : blobs) cv::rectangle(frame, box, colour, cv::FILLED);
  return frame;
}

using testsupport::mean_change;

// Compares left, top, right and bottom one by one, each within the tolerance in pixels. The right
// and bottom edges are position plus size: a square of 64 at (260, 180) must give 260, 180, 324,
// 244.
void expect_near_box(const std::array<double, 4>& got, const cv::Rect& want, double tolerance, const std::string& what) {
  const double corners[] = {double(want.x), double(want.y), double(want.br().x), double(want.br().y)};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(got[i], corners[i], tolerance) << what << " [" << i << "]";
}

class FaceBlurEndToEnd : public ::testing::Test {
 protected:
  // Overrides the variable with no value while a test runs, so a model path set on the developer's
  // machine cannot replace the shipped model. GoogleTest builds a new fixture, and so a new
  // override, for each test.
  vsys::env::ScopedVar onnx_path_{"YOLOX_ONNX_PATH", std::nullopt};
};

TEST_F(FaceBlurEndToEnd, TrackedFacesKeepTheirIdsAndAreBlurredWhereTheyAre) {
  // Lies clear of both paths: over the eight frames the squares reach no further than x = 476 and
  // y = 211.
  const cv::Rect untouched(560, 400, 60, 60);
  for (const std::string tier : {"standard", "ultra_super"}) {
    SCOPED_TRACE(tier);
    // A new engine for each tier, so tracks of the first model cannot carry over to the second.
    FaceBlurServiceLite engine;
    const Json config = {{"detection_model", tier}, {"selective_blur", true}, {"enable_detection_cache", false}};
    engine.prepare_for_config(config);
    engine.reset_tracking();
    std::map<int, std::int64_t> id_of;  // square -> its track id
    for (int step = 0; step < 8; ++step) {
      SCOPED_TRACE("frame " + std::to_string(step));
      // The first square moves 6 pixels right per frame and the second 5 pixels down. The steps
      // are small against sizes of 48 and 56, so each square overlaps its last position widely and
      // a tracker can link them.
      const cv::Rect squares[] = {{80 + 6 * step, 100, 48, 48}, {420, 120 + 5 * step, 56, 56}};
      const cv::Mat frame = scene({{squares[0], kWhite}, {squares[1], kWhite}});
      // A deep copy is needed: plain cv::Mat copies share pixels, and the check below that the
      // engine left its input alone would then compare the frame with itself.
      const cv::Mat original = frame.clone();
      const FrameResult result = engine.process_frame(frame, config, true);
      EXPECT_TRUE(result.detector_available);
      EXPECT_EQ(cv::norm(frame, original, cv::NORM_INF), 0.0);
      ASSERT_EQ(result.faces.size(), 2u);
      for (const FaceResultRecord& record : result.faces) {
        // Assigns the record to the square with the nearer left edge. The left edges stay at least
        // 298 pixels apart (420 against 122 in the last frame), so an error of a few pixels cannot
        // swap them.
        const int square = std::abs(record.raw_bbox[0] - squares[0].x) < std::abs(record.raw_bbox[0] - squares[1].x) ? 0 : 1;
        expect_near_box(record.raw_bbox, squares[square], 6.0, "square " + std::to_string(square));
        EXPECT_EQ(record.class_name, "face");
        EXPECT_TRUE(record.landmarks.has_value()) << "key points from SCRFD";
        EXPECT_TRUE(record.blurred);
        ASSERT_TRUE(record.track_id.has_value());
        // emplace inserts only when the square has no entry yet. The first frame therefore fixes
        // the id, and later frames get that first id back to compare with.
        const auto [known, fresh] = id_of.emplace(square, *record.track_id);
        EXPECT_EQ(known->second, *record.track_id) << "square " << square << " changed its track";
      }
      // Fails on the first frame if both records fell on the same square, which the count of two
      // faces alone would not show.
      ASSERT_EQ(id_of.size(), 2u);
      EXPECT_NE(id_of[0], id_of[1]);
      // Each square must change clearly, while the far corner must stay identical to the last bit,
      // so an engine that blurs the whole frame fails as well.
      for (const auto& square : squares) EXPECT_GT(mean_change(original, result.processed_frame, square), 20.0);
      EXPECT_EQ(mean_change(original, result.processed_frame, untouched), 0.0);
    }
    engine.close();
  }
}

TEST_F(FaceBlurEndToEnd, AStillWithAFaceAndAPlateHidesBoth) {
  // The three areas do not overlap, so a change in one cannot come from hiding another.
  const cv::Rect face(260, 180, 64, 64), plate(80, 380, 160, 40), untouched(500, 20, 100, 100);
  const cv::Mat image = scene({{face, kWhite}, {plate, kYellow}});
  FaceBlurServiceLite engine;
  // A single still goes through process_image, with neither preparation nor a tracking reset
  // beforehand.
  const FrameResult result = engine.process_image(image, {{"enable_plate_detection", true}, {"blur_type", "solid"}});
  ASSERT_EQ(result.faces.size(), 2u);
  EXPECT_EQ(result.total_faces, 2);
  EXPECT_EQ(result.faces[0].class_name, "face");
  expect_near_box(result.faces[0].raw_bbox, face, 3.0, "face");
  EXPECT_EQ(result.faces[1].class_name, "plate");
  expect_near_box(result.faces[1].raw_bbox, plate, 3.0, "plate");
  // The key counts the place in the list of results and keeps the "face" prefix even for a plate:
  // the plate comes second, so its key ends in 1.
  EXPECT_EQ(result.faces[1].policy_key, "face:1");
  for (const FaceResultRecord& record : result.faces) EXPECT_TRUE(record.blurred) << record.class_name;
  EXPECT_GT(mean_change(image, result.processed_frame, face), 20.0);
  EXPECT_GT(mean_change(image, result.processed_frame, plate), 20.0);
  EXPECT_EQ(mean_change(image, result.processed_frame, untouched), 0.0);
}

// Pixels of `area` within 3 of `colour` in every channel.
int pixels_like(const cv::Mat& frame, const cv::Rect& area, const cv::Vec3b& colour) {
  cv::Mat near;
  // Both bounds are inclusive: for (92, 55, 28) the first channel may be 89 to 95, the second 52
  // to 58 and the third 25 to 31. The area must lie inside the frame, or OpenCV throws when taking
  // the view.
  cv::inRange(frame(area), cv::Scalar(colour[0] - 3, colour[1] - 3, colour[2] - 3),
              cv::Scalar(colour[0] + 3, colour[1] + 3, colour[2] + 3), near);
  return cv::countNonZero(near);
}

TEST_F(FaceBlurEndToEnd, FacesWearTheRequestedAccessoriesAndAnUnknownOverlayBlurs) {
  // The process-wide catalogue is built at first use, from these folders.
  testsupport::TempDir overlays;
  // Both variables must be set before the first image is processed, because the catalogue reads
  // the folders only once.
  vsys::env::ScopedVar presets("OVERLAYS_PRESETS_DIR", (overlays / "presets").string());
  vsys::env::ScopedVar custom("OVERLAYS_CUSTOM_DIR", (overlays / "custom").string());
  const cv::Rect faces[] = {{120, 160, 80, 80}, {400, 180, 96, 96}};
  const cv::Mat image = scene({{faces[0], kWhite}, {faces[1], kWhite}});
  FaceBlurServiceLite engine;

  const Json dressed = {{"blur_type", "overlay"}, {"overlay_ids", {"builtin_cap", "builtin_sunglasses"}}};
  const FrameResult result = engine.process_image(image, dressed);
  ASSERT_EQ(result.faces.size(), 2u);
  const cv::Vec3b crown(92, 55, 28);
  for (const cv::Rect& face : faces) {
    SCOPED_TRACE(face.x);
    // The loop runs by reference, so the address difference is the face's index. This also
    // requires the results to come in the same order as the faces array.
    ASSERT_TRUE(result.faces[&face - faces].landmarks.has_value());
    // Dark lenses over the white face's eye line, and the cap's crown above the face.
    const cv::Rect eyes(face.x, face.y + face.height / 5, face.width, face.height / 3);
    cv::Mat dark;
    cv::inRange(result.processed_frame(eyes), cv::Scalar::all(0), cv::Scalar::all(90), dark);
    // For the 80 pixel face the band is 80 by 26, or 2080 pixels, of which more than 520 must be
    // dark. The band lies within the white square, so the dark background cannot supply them.
    EXPECT_GT(cv::countNonZero(dark), eyes.area() / 4);
    // Twice the face's width and as high as the face, directly above it. For the face at (120,
    // 160) this is 160 by 80 from (80, 80), so more than 1280 pixels must match the crown.
    const cv::Rect above(face.x - face.width / 2, face.y - face.height, 2 * face.width, face.height);
    EXPECT_GT(pixels_like(result.processed_frame, above, crown), above.area() / 10);
  }

  // One unknown id spoils the whole list: the cap is valid, yet it must not be drawn either, and
  // the face has to be blurred instead of being left visible.
  const FrameResult unknown =
      engine.process_image(image, {{"blur_type", "overlay"}, {"overlay_ids", {"builtin_cap", "builtin_nothing"}}});
  for (const cv::Rect& face : faces) {
    EXPECT_GT(mean_change(image, unknown.processed_frame, face), 20.0);
    const cv::Rect above(face.x - face.width / 2, face.y - face.height, 2 * face.width, face.height);
    // Zero is a fair demand: the crown needs a first channel of at least 89, and the darkened
    // background does not get above about 77.
    EXPECT_EQ(pixels_like(unknown.processed_frame, above, crown), 0);
  }
}

// The process's models, but SCRFD from a broken model file.
class HostileScrfdModels final : public FaceBlurModels {
 public:
  explicit HostileScrfdModels(std::string file) : file_(std::move(file)) {}
  std::unique_ptr<HeadDetectorModel> create_yolox_head_detector(const HeadDetectorOptions& options) override {
    return real_->create_yolox_head_detector(options);
  }
  std::unique_ptr<HeadDetectorModel> create_deimv2_head_detector(const HeadDetectorOptions& options) override {
    return real_->create_deimv2_head_detector(options);
  }
  // The only answer that differs from the real models: whatever tier is asked for, the path leads
  // to the given fixture. The engine then hands that path to create_scrfd_detector, so the real
  // loading and decoding code runs on the broken file.
  std::filesystem::path resolve_scrfd_model_path(const std::string&) override {
    return testsupport::source_dir() / "processor/tests/fixtures/hostile" / file_;
  }
  std::unique_ptr<FaceDetectorModel> create_scrfd_detector(const std::string& model_path) override {
    return real_->create_scrfd_detector(model_path);
  }
  std::unique_ptr<PlateDetectorModel> create_plate_detector() override { return real_->create_plate_detector(); }
  std::unique_ptr<FaceEmbedderModel> create_arcface_embedder(const std::string& model_path) override {
    return real_->create_arcface_embedder(model_path);
  }
  std::filesystem::path resolve_body_reid_model_path() override { return real_->resolve_body_reid_model_path(); }
  std::unique_ptr<BodyEmbedderModel> create_fastreid_embedder(const std::string& model_path) override {
    return real_->create_fastreid_embedder(model_path);
  }
  void clear_yolox_session_cache(const std::vector<std::string>& keep) override { real_->clear_yolox_session_cache(keep); }
  void clear_deimv2_session_cache(const std::vector<std::string>& keep) override { real_->clear_deimv2_session_cache(keep); }
  void clear_scrfd_session_cache(const std::vector<std::string>& keep) override { real_->clear_scrfd_session_cache(keep); }

 private:
  std::string file_;
  // Shared ownership keeps the real models alive as long as this wrapper, which forwards every
  // other call to them.
  std::shared_ptr<FaceBlurModels> real_ = default_face_blur_models();
};

// No model output can crash the engine or leave a face visible that its record calls blurred.
TEST_F(FaceBlurEndToEnd, BrokenFaceModelsNeverLeaveAReportedBlurredFaceVisible) {
  // An even colour, so any face reported below comes from the broken SCRFD model. No channel is
  // zero, which lets a black fill be told from the original.
  const cv::Mat image(640, 640, CV_8UC3, cv::Scalar(90, 100, 110));  // nothing for the head detector
  const Json config = {{"blur_type", "solid"}, {"ignore_small_faces", true}, {"enable_detection_cache", false}};

  {
    // The NaN row scores highest: dropped, it can neither hide the face nor take its place.
    FaceBlurServiceLite engine(std::make_shared<HostileScrfdModels>("scrfd_nan_row.onnx"));
    const FrameResult result = engine.process_image(image, config);
    ASSERT_EQ(result.faces.size(), 1u);
    EXPECT_TRUE(result.faces[0].blurred);
    EXPECT_EQ(Json(result.faces[0])["bbox"], Json::parse("[288,288,352,352]"));
    // A black fill changes the channels by 100 on average here, so 90 asks for an almost complete
    // cover. The probed area lies well inside the reported box.
    EXPECT_GT(mean_change(image, result.processed_frame, cv::Rect(300, 300, 40, 40)), 90.0);
    engine.close();
  }
  {
    // A box of +-8e35 pixels covers the frame: the record shows the frame, the frame is hidden.
    FaceBlurServiceLite engine(std::make_shared<HostileScrfdModels>("scrfd_huge_box.onnx"));
    const FrameResult result = engine.process_image(image, config);
    ASSERT_EQ(result.faces.size(), 1u);
    EXPECT_TRUE(result.faces[0].blurred);
    EXPECT_EQ(Json(result.faces[0])["bbox"], Json::parse("[0,0,640,640]"));
    // countNonZero takes a single channel, hence the reshape. One channel value left above zero
    // anywhere fails the check.
    EXPECT_EQ(cv::countNonZero(result.processed_frame.reshape(1)), 0) << "every pixel filled";
    engine.close();
  }
  {
    FaceBlurServiceLite engine(std::make_shared<HostileScrfdModels>("scrfd_empty_batch.onnx"));
    // An output without an image must be an error and not an empty result, which would pass for a
    // picture without faces. The message has to name the file, the shape and the output.
    testsupport::expect_error<vsys::ValueError>(
        [&] { engine.process_image(image, config); },
        "SCRFD model scrfd_empty_batch.onnx returned an output of shape (0, 12800, 1), a batch without an image "
        "(output score_8).");
    // Closing must still work after a failed image.
    engine.close();
  }
  // The session cache outlives the engines, so sessions of the broken files are dropped before
  // other tests in this process run.
  clear_scrfd_session_cache();
}

}  // namespace
}  // namespace veilcore
