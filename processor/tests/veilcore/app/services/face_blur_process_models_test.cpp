// The frame engine on the process's real model set: each tier's head detector, SCRFD and the
// plate detector through the shipped synthetic models, and the detector sessions it releases.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "system/env.h"
#include "test_frames.h"
#include "veilcore/app/core/model_manager.h"
#include "veilcore/app/detectors/arcface_onnx.h"
#include "veilcore/app/detectors/deimv2_onnx_detector.h"
#include "veilcore/app/detectors/yolox_onnx_detector.h"
#include "veilcore/app/services/face_blur_service_lite.h"
#include "veilcore/app/ui/blur_config.h"

namespace veilcore {
namespace {

// Channels are in OpenCV's BGR order, so (0, 255, 255) is yellow. The colour is what sets the two
// blobs apart: the first test expects a white one reported as a face and a yellow one as a plate.
const cv::Scalar kWhite = cv::Scalar::all(255), kYellow(0, 255, 255);

// Whether a new session of the model would come from its process-wide cache.
bool yolox_cached(const std::filesystem::path& model) { return YOLOXONNXService(model).cache_hit; }
bool deimv2_cached() { return DEIMv2ONNXService(ULTRA_SUPER_COREML_MODEL()).cache_hit; }

// Compares a JSON box of two corners with a rect of origin and size: a face at (260, 180, 64, 64)
// must read 260, 180, 324, 244, each within the tolerance. A failed ASSERT leaves only this
// helper, and the calling test runs on.
void expect_box(const Json& box, const cv::Rect& want, double tolerance, const std::string& what) {
  ASSERT_TRUE(box.is_array() && box.size() == 4) << what;
  const double corners[] = {static_cast<double>(want.x), static_cast<double>(want.y), static_cast<double>(want.br().x),
                            static_cast<double>(want.br().y)};
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_NEAR(box[i].get<double>(), corners[i], tolerance) << what << " [" << i << "]";
}

// Session caches outlive an engine because they belong to the process, so each test begins and
// ends by emptying them. Otherwise a session left by one test could turn up as a cache hit in the
// next.
class FaceBlurProcessModels : public ::testing::Test {
 protected:
  FaceBlurProcessModels() { release_all(); }
  ~FaceBlurProcessModels() override { release_all(); }
  static void release_all() {
    clear_yolox_session_cache();
    clear_deimv2_session_cache();
    clear_scrfd_session_cache();
  }
  // As a member it is constructed before the constructor's body runs and destroyed after the
  // destructor's body, so both cache releases happen within its scope.
  vsys::env::ScopedVar onnx_path_{"YOLOX_ONNX_PATH", std::nullopt};
};

TEST_F(FaceBlurProcessModels, EveryTierInitialisesAndDetectOnlyFindsTheFaceAndThePlate) {
  // The blobs lie well apart, the face at y 180 to 244 and the plate at y 380 to 420, so neither
  // covers the other.
  const cv::Rect face(260, 180, 64, 64), plate(80, 380, 160, 40);
  const cv::Mat image = testsupport::blob_frame({640, 480}, {{face, kWhite}, {plate, kYellow}});
  const struct {
    std::string tier;
    bool deimv2;
    std::filesystem::path model;
  } tiers[] = {{"standard", false, STANDARD_YOLOX_MODEL()},
               {"ultra", false, ULTRA_YOLOX_MODEL()},
               {"ultra_super", true, ULTRA_SUPER_COREML_MODEL()}};
  for (const auto& t : tiers) {
    SCOPED_TRACE(t.tier);
    FaceBlurServiceLite engine;
    engine.initialize(t.tier);
    ASSERT_TRUE(engine._initialized);
    ASSERT_TRUE(engine.head_detector->loaded());
    EXPECT_EQ(engine.head_detector->is_deimv2(), t.deimv2);
    EXPECT_EQ(engine.head_detector->model_path(), t.model.string());
    EXPECT_NE(engine.head_detector->tracker(), nullptr);

    const Json config = {{"detection_model", t.tier}, {"selective_blur", true}, {"enable_plate_detection", true}};
    const DetectOnlyResult result = engine.detect_only(image, config);
    ASSERT_NE(engine._scrfd, nullptr) << "faces need SCRFD";
    // Only the standard tier has its own SCRFD model; ultra and ultra_super share one. The
    // expected path is made canonical first, unlike the head detector's, which is compared as
    // given.
    EXPECT_EQ(engine._scrfd->model_path(),
              std::filesystem::canonical(t.tier == "standard" ? STANDARD_SCRFD_MODEL() : ULTRA_SCRFD_MODEL()).string());
    // Plates count towards total_faces and come after the faces. The ASSERT also guards the
    // indexing of entries 0 and 1 below.
    ASSERT_EQ(result.total_faces, 2) << result.faces.dump();
    EXPECT_EQ(result.faces[0]["class_name"], "face");
    expect_box(result.faces[0]["bbox"], face, 3.0, "face");
    EXPECT_GT(result.faces[0]["confidence"].get<double>(), 0.5);
    EXPECT_EQ(result.faces[1]["class_name"], "plate");
    expect_box(result.faces[1]["bbox"], plate, 3.0, "plate");
    engine.close();
  }
}

TEST_F(FaceBlurProcessModels, ATierChangeKeepsOnlyTheActiveSessionAndCloseReleasesEveryOne) {
  FaceBlurServiceLite engine;
  engine.initialize("standard");
  // The caches start empty, so without this check the later expectation that the standard session
  // is gone would also hold if it had never been cached.
  ASSERT_TRUE(yolox_cached(STANDARD_YOLOX_MODEL()));

  engine.prepare_for_config({{"detection_model", "ultra_super"}});
  ASSERT_TRUE(engine.head_detector->is_deimv2());
  EXPECT_FALSE(yolox_cached(STANDARD_YOLOX_MODEL())) << "the standard session is released";
  EXPECT_TRUE(deimv2_cached()) << "the active one is kept";
  // No frame has been processed in this test, so SCRFD must exist through initialize and
  // prepare_for_config alone.
  ASSERT_NE(engine._scrfd, nullptr);
  EXPECT_TRUE(SCRFDDetector(ULTRA_SCRFD_MODEL()).cache_hit);

  engine.close();
  EXPECT_FALSE(deimv2_cached());
  EXPECT_FALSE(SCRFDDetector(ULTRA_SCRFD_MODEL()).cache_hit);
}


TEST_F(FaceBlurProcessModels, AFrameStagedBesideAnothersDetectionIsRedactedAsItWouldBeWithoutAndTakesNoLock) {
  const auto frame_with_face_at = [](int x) {
    return testsupport::blob_frame({640, 480}, {{cv::Rect(x, 180, 64, 64), kWhite}});
  };
  const cv::Mat first = frame_with_face_at(200);
  const cv::Mat second = frame_with_face_at(230);
  const BlurConfigDict config = BlurConfig{}.to_dict();

  // The reference engine takes the same two frames in the same order with no staging between them,
  // so state carried over from the first frame is alike in both engines.
  FaceBlurServiceLite plain;
  plain.process_frame(first, config);
  const FrameResult expected = plain.process_frame(second, config);

  FaceBlurServiceLite engine;
  engine.process_frame(first, config);
  EXPECT_EQ(engine._input_stages.size(), 2u) << "the head detector's and SCRFD's, which the frame ran";
  // Staging runs beside a locked step: it must not wait for the inference lock.
  std::atomic<bool> staged{false};
  std::unique_lock held(engine._inference_lock);
  std::thread stager([&] {
    engine.stage_frame(second);
    staged = true;
  });
  // The wait is bounded, so a stager stuck on the lock fails the expectation after ten seconds
  // instead of hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!staged && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // This has to be an EXPECT: an ASSERT would return while the thread is still joinable, and
  // destroying such a thread terminates the process.
  EXPECT_TRUE(staged) << "staging waited for the inference lock";
  held.unlock();  // a stager that does wait still ends
  stager.join();
  const FrameResult result = engine.process_frame(second, config);
  EXPECT_TRUE(testsupport::same_pixels(result.processed_frame, expected.processed_frame));
  EXPECT_EQ(Json(result.faces), Json(expected.faces));
  EXPECT_EQ(result.total_faces, 1);
}

TEST_F(FaceBlurProcessModels, AnUndrawnFrameDrawsLaterAndWithoutTheLockWhatTheFrameStepDraws) {
  const auto frame_with_face_at = [](int x) {
    return testsupport::blob_frame({640, 480}, {{cv::Rect(x, 180, 64, 64), kWhite}});
  };
  const std::vector<cv::Mat> frames = {frame_with_face_at(200), frame_with_face_at(230), frame_with_face_at(260)};
  // One rect spanning x 20 to 120 and y 20 to 90, clear of the faces, which start at x 200 and y
  // 180.
  const Json manual = Json::array({{{"type", "rect"}, {"points", {{20, 20}, {120, 90}}}}});
  const struct {
    const char* name;
    Json settings;
  } cases[] = {
      {"gaussian", Json::object()},
      {"pixelated, selective blur", {{"blur_type", "pixelated"}, {"selective_blur", true}}},
      {"solid, a hand-drawn region", {{"blur_type", "solid"}, {"manual_blur_regions", manual}}},
      {"overlay", {{"blur_type", "overlay"}, {"overlay_id", "builtin_smiley"}, {"overlay_ids", {"builtin_smiley"}}}},
  };
  // With a render frame, its pixels are made only after the engine went on to later frames, as
  // a live frame's background blur is made beside its detection.
  for (const auto& c : cases) {
    for (const bool render_frame : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (render_frame ? ", a render frame made later" : ""));
      BlurConfigDict config = BlurConfig{}.to_dict();
      config.update(c.settings);
      // New engines for every combination keep tracks and other state of one case out of the next.
      // Both then see the three frames in the same order.
      FaceBlurServiceLite drawing_engine;
      FaceBlurServiceLite engine;
      std::vector<FrameResult> expected;
      std::vector<UndrawnFrame> undrawn;
      std::vector<cv::Mat> bases;    // what is drawn on
      std::vector<cv::Mat> renders;  // handed to the engine before their pixels are made
      for (const cv::Mat& frame : frames) {
        if (render_frame) {
          // The base differs visibly from the frame, a white pixel becoming about (158, 188, 218),
          // so drawing on the detection frame instead of the render frame would show in the
          // comparison.
          bases.push_back(frame * 0.5 + cv::Scalar(30, 60, 90));
          // Black for now, but already of the final size and type. Copying a cv::Mat shares its
          // pixels, so growth of the vector does not move them.
          renders.emplace_back(frame.size(), frame.type(), cv::Scalar::all(0));
          expected.push_back(drawing_engine.process_frame(frame, config, true, bases.back()));
          undrawn.push_back(engine.process_frame_undrawn(frame, config, true, renders.back()));
        } else {
          bases.push_back(frame);
          expected.push_back(drawing_engine.process_frame(frame, config));
          undrawn.push_back(engine.process_frame_undrawn(frame, config));
        }
      }
      // Size and type match, so copyTo fills the existing buffers rather than allocating new ones,
      // and a header kept since the earlier call sees the new pixels. Without render frames the
      // loop has nothing to do.
      for (std::size_t n = 0; n < renders.size(); ++n) bases[n].copyTo(renders[n]);
      // Drawn only once the engine has gone on to later frames, while its lock is held elsewhere.
      std::lock_guard held(engine._inference_lock);
      for (std::size_t n = 0; n < frames.size(); ++n) {
        EXPECT_TRUE(undrawn[n].result.processed_frame.empty());
        const cv::Mat drawn = undrawn[n].draw();
        EXPECT_TRUE(testsupport::same_pixels(drawn, expected[n].processed_frame)) << "frame " << n;
        // Without this, two engines that both drew nothing would agree and pass.
        EXPECT_FALSE(testsupport::same_pixels(drawn, bases[n])) << "frame " << n << " was drawn on";
        // Track ids count across the process, so the two engines' differ.
        const auto without_track_ids = [](const std::vector<FaceResultRecord>& records) {
          Json faces(records);
          for (Json& face : faces) face.erase("track_id");
          return faces;
        };
        EXPECT_EQ(without_track_ids(undrawn[n].result.faces), without_track_ids(expected[n].faces));
        EXPECT_EQ(undrawn[n].result.total_faces, expected[n].total_faces);
      }
      // Without a render frame, bases[0] shares its pixels with frames[0], so a write would change
      // both; only a newly built frame can reveal it.
      EXPECT_TRUE(testsupport::same_pixels(frames[0], frame_with_face_at(200))) << "the frame was written";
    }
  }
}

}  // namespace
}  // namespace veilcore
