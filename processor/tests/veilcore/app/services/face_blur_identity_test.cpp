// The identity pass, track embeddings and identity matching on scripted models. The identity
// debug log is switched once per process, so it is on for this whole program and the tests read
// the lines each case adds.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../detectors/identity_doubles.h"
#include "face_blur_doubles.h"
#include "system/env.h"
#include "system/errors.h"
#include "system/logging.h"
#include "testsupport.h"
#include "veilcore/app/core/config.h"
#include "veilcore/app/core/paths.h"
#include "veilcore/app/detectors/body_reid.h"
#include "veilcore/app/detectors/insightface_detector.h"
#include "veilcore/app/services/face_blur_service_lite.h"
#include "veilcore/app/services/latency_logger.h"

namespace veilcore {
namespace {

namespace fs = std::filesystem;
using face_blur_doubles::FakeFaceEmbedder;
using face_blur_doubles::FakeModels;
using identity_doubles::one_hot;

// Before anything reads the paths or sets up the engine module.
const bool kDebugLogOn = testsupport::before_tests_of(__FILE__, [] {
  testsupport::temporary_user_data_dir();
  vsys::env::set("VELLUMO_DEBUG_IDENTITY", "1");
});

// Class ids as the tracks carry them. The face target takes faces and heads, the body target takes
// bodies; still-image records go by class name instead.
constexpr int kFace = 3;
constexpr int kHead = 1;
constexpr int kBody = 0;

const Json& kFaces = face_blur_doubles::kSelectiveFaces;
const Json& kBodies = face_blur_doubles::kSelectiveBodies;
using face_blur_doubles::with;

// The lines the identity debug log gets from now on, without their time stamps.
class IdentityLog {
 public:
  // Marks the present end of the log. Create the object right before the step under test: whatever
  // was written earlier in the process is left out, and nothing needs to be deleted between tests.
  IdentityLog() : start_(size()) {}
  std::vector<std::string> lines() const {
    std::ifstream in(file(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(start_));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find("  ") + 2));
    return out;
  }

 private:
  static fs::path file() { return USER_DATA_DIR() / "debug_identity/identity.log"; }
  static std::uintmax_t size() {
    // The error_code form reports a missing file instead of throwing. It counts as size 0, so a
    // log that is first created during the step is read from its beginning.
    std::error_code ec;
    const auto bytes = fs::file_size(file(), ec);
    return ec ? 0 : bytes;
  }
  std::uintmax_t start_;
};

// Five points in the order of SCRFD, two eyes, nose and two mouth corners, within 8 by 9 pixels.
// The first point is exactly (x, y), because the scripted ArcFace turns its x into the embedding.
FaceKeypoints points_at(float x, float y) {
  return {{{x, y}, {x + 8, y}, {x + 4, y + 5}, {x + 1, y + 9}, {x + 7, y + 9}}};
}

// SCRFD rows (x1, y1, x2, y2, score) with key points whose first x is the row's x1.
FaceDetectorResult faces_found(const std::vector<std::array<float, 5>>& rows) {
  // Without rows this gives a 0 by 5 matrix and an empty but present list of key points, the
  // answer for no face found. The list runs parallel to the rows, one entry for each.
  FaceDetectorResult result{cv::Mat(static_cast<int>(rows.size()), 5, CV_32F), std::vector<FaceKeypoints>{}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::copy(rows[i].begin(), rows[i].end(), result.det.ptr<float>(static_cast<int>(i)));
    result.kpss->push_back(points_at(rows[i][0], rows[i][1]));
  }
  return result;
}

std::shared_ptr<STrack> track(std::int64_t id, std::array<double, 4> tlbr, int class_id,
                              std::optional<FaceKeypoints> kps = std::nullopt) {
  // STrack wants left, top, width and height, so the corners {100, 60, 140, 100} become {100, 60,
  // 40, 40}. The id is set by hand, as no tracker runs here, and the pass later finds its cache
  // entry by it.
  auto t = std::make_shared<STrack>(STrack::tlbr_to_tlwh(tlbr), 0.8, class_id);
  t->track_id = id;
  t->_scrfd_kps = kps;
  return t;
}

std::shared_ptr<DetectionRecord> record(std::array<double, 4> box, const std::string& class_name,
                                        std::optional<FaceKeypoints> kps = std::nullopt) {
  auto r = std::make_shared<DetectionRecord>();
  r->bbox = box;
  r->class_name = class_name;
  r->scrfd_kps = kps;
  return r;
}

// A face embeds as one_hot(its first key point's x); a body crop as one_hot(its width).
struct Engine {
  explicit Engine(bool load_models = true) {
    models->arcface_answer = [](const cv::Mat&, const FaceKeypoints& kps) {
      // The remainder keeps the index inside the vector's 32 places: key point x 3 gives
      // one_hot(3), and a body crop 72 wide gives one_hot(8).
      return one_hot(static_cast<std::size_t>(kps[0][0]) % 32);
    };
    models->fastreid_answer = [](const cv::Mat& crop) { return one_hot(static_cast<std::size_t>(crop.cols) % 32); };
    // Notes the name and size of each crop instead of storing a picture. The lock guards the list
    // because the engine's saver may call this from another thread than the one that reads it.
    engine._review_crop_writer = [this](const fs::path& path, const cv::Mat& image) {
      std::lock_guard lock(saved_lock);
      saved.push_back({path.filename().string(), image.size()});
    };
    if (!load_models) return;
    engine.initialize();
    engine._ensure_embedding_models();
    engine._ensure_body_embedding_models();
  }
  FakeFaceEmbedder& arcface() { return *models->last_arcface; }
  face_blur_doubles::FakeFaceDetector& scrfd() { return *models->last_scrfd; }
  // The review crops written so far: file name and size.
  std::vector<std::pair<std::string, cv::Size>> crops() {
    engine.close();  // drains the saver
    std::lock_guard lock(saved_lock);
    return saved;
  }

  std::shared_ptr<FakeModels> models = std::make_shared<FakeModels>();
  FaceBlurServiceLite engine{models};
  std::mutex saved_lock;
  std::vector<std::pair<std::string, cv::Size>> saved;
};

// Rows come first in cv::Mat: the frame is 320 wide and 240 high. The clipped boxes expected below
// rest on these two numbers.
const cv::Mat kFrame(240, 320, CV_8UC3, cv::Scalar(40, 40, 40));

// ----- Track embeddings -----

TEST(TrackEmbedding, EachPathFindsItsRegionAndEveryFailureIsAnEmptyResult) {
  // The expected crops, worked by hand: a body 100 by 200 at (50, 20) grows by 10 and 20 on each
  // side to x 40..160, y 0..240. With key points the box doubles: 40 by 40 at (100, 60) becomes 80
  // by 80 at (80, 40). The search cuts its first region at (40, 0), so a face found at (50, 50)
  // inside it lies at (90, 50) in the frame.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct Case {
    const char* what;
    std::array<double, 4> box;
    const char* target;
    std::optional<FaceKeypoints> kps;
    std::function<void(Engine&)> script;
    bool embedding;
    bool face_detected;
    std::optional<cv::Rect> crop;  // in frame pixels
    const char* debug_line;        // "" for none
  } cases[] = {
      {"body: padded by a tenth", {50, 20, 150, 220}, "body", std::nullopt, nullptr, true, true,
       cv::Rect(40, 0, 120, 240), ""},
      {"body at the edge: clipped", {250, 150, 330, 250}, "body", std::nullopt, nullptr, true, true,
       cv::Rect(242, 140, 78, 100), ""},
      {"body wholly outside", {400, 10, 500, 60}, "body", std::nullopt, nullptr, false, false, std::nullopt, ""},
      {"body with a broken box", {nan, 10, 50, 60}, "body", std::nullopt, nullptr, false, false, std::nullopt, ""},
      {"body embedder fails", {50, 20, 150, 220}, "body", std::nullopt,
       [](Engine& f) { f.models->last_fastreid->failures = 1; }, false, false, std::nullopt,
       "FastReID body embedding failed: no embedding for this body"},
      {"body without FastReID searches a face", {100, 60, 140, 100}, "body", std::nullopt,
       [](Engine& f) {
         // Without FastReID the body target falls back to the face search, so the crop is the face
         // at (60, 60) in the region and not the padded body.
         f.engine._fastreid.reset();
         f.scrfd().script = {faces_found({{60, 60, 100, 100, 0.9f}})};
       },
       true, true, cv::Rect(100, 60, 40, 40), ""},
      {"key points: the box doubled", {100, 60, 140, 100}, "face", points_at(110, 70), nullptr, true, true,
       cv::Rect(80, 40, 80, 80), ""},
      {"key points at the edge", {290, 200, 330, 240}, "face", points_at(300, 210), nullptr, true, true,
       cv::Rect(270, 180, 50, 60), ""},
      {"key points without SCRFD", {100, 60, 140, 100}, "face", points_at(110, 70),
       [](Engine& f) { f.engine._scrfd.reset(); }, false, false, std::nullopt, ""},
      {"key points, ArcFace fails", {100, 60, 140, 100}, "face", points_at(110, 70),
       [](Engine& f) { f.arcface().failures = 1; }, false, false, std::nullopt,
       "ArcFace embedding failed: no embedding for this face"},
      {"search: a face at the first padding", {100, 60, 140, 100}, "face", std::nullopt,
       [](Engine& f) { f.scrfd().script = {faces_found({{50, 50, 110, 100, 0.8f}})}; }, true, true,
       cv::Rect(90, 50, 60, 50), ""},
      {"search: the best score, wherever it is", {100, 60, 140, 100}, "face", std::nullopt,
       [](Engine& f) { f.scrfd().script = {faces_found({{60, 60, 100, 100, 0.6f}, {0, 0, 30, 40, 0.9f}})}; }, true,
       true, cv::Rect(40, 0, 30, 40), ""},
      {"search: a face over the region's corner is cut", {100, 60, 140, 100}, "face", std::nullopt,
       [](Engine& f) { f.scrfd().script = {faces_found({{-10, -5, 20, 30, 0.9f}})}; }, true, true,
       cv::Rect(40, 0, 20, 30), ""},
      {"search: found at 1.5, embedding fails, nothing at 2.5", {100, 60, 140, 100}, "face", std::nullopt,
       [](Engine& f) {
         // One answer for each padding. At 1.5 a face is found but its single embedding fails; at
         // 2.5 there is none. The face of the first round must survive the empty second one, hence
         // no embedding but a detected face and its crop.
         f.scrfd().script = {faces_found({{60, 60, 100, 100, 0.9f}}), faces_found({})};
         f.arcface().failures = 1;
       },
       false, true, cv::Rect(100, 60, 40, 40), "Embedding extraction failed (pad=1.5): no embedding for this face"},
      {"search: the detector fails, then finds nothing", {100, 60, 140, 100}, "face", std::nullopt,
       [](Engine& f) { f.scrfd().script = {std::nullopt, faces_found({})}; }, false, false, std::nullopt,
       "Embedding extraction failed (pad=1.5): the face detector broke"},
      {"search: no key points is no face", {100, 60, 140, 100}, "face", std::nullopt,
       [](Engine& f) {
         FaceDetectorResult rows = faces_found({{60, 60, 100, 100, 0.9f}});
         rows.kpss.reset();
         f.scrfd().script = {rows, rows};
       },
       false, false, std::nullopt, ""},
      {"search: a broken box", {nan, 60, 140, 100}, "face", std::nullopt, nullptr, false, false, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Engine f;
    // Must come before the script: several scripts write to the detector or take it away, and it
    // has to exist for that.
    f.engine._ensure_scrfd_detector();
    if (c.script) c.script(f);
    const vsys::Logger& log = vsys::get_logger("veilcore.app.services.face_blur_service_lite");
    log.set_debug_enabled(true);
    TrackEmbeddingResult result;
    const std::string err = testsupport::stderr_of(
        [&] { result = f.engine._extract_embedding_for_track(kFrame, c.box, 4, 1, c.kps, c.target); });
    log.set_debug_enabled(false);
    EXPECT_EQ(result.embedding.has_value(), c.embedding);
    EXPECT_EQ(result.face_detected, c.face_detected);
    if (c.crop) {
      ASSERT_TRUE(result.face_crop.has_value());
      // Equal data pointers mean that the crop shares the frame's pixels; a copy of the same size
      // would fail here.
      EXPECT_EQ(result.face_crop->data, kFrame(*c.crop).data) << "a view of the frame, at its place";
      EXPECT_EQ(result.face_crop->size(), c.crop->size());
    } else {
      EXPECT_FALSE(result.face_crop.has_value() && !result.face_crop->empty());
    }
    if (*c.debug_line) {
      EXPECT_NE(err.find(c.debug_line), std::string::npos) << err;
    } else {
      EXPECT_EQ(err.find(" debug "), std::string::npos) << err;
    }
  }
}

TEST(TrackEmbedding, KeyPointsEmbedTheWholeFrameAndTheSearchRunsSmallAndLowThenTheRegion) {
  Engine f;
  f.engine._ensure_scrfd_detector();
  const auto result = f.engine._extract_embedding_for_track(kFrame, {100, 60, 140, 100}, 0, 0, points_at(7, 70));
  ASSERT_EQ(f.arcface().calls.size(), 1u);
  EXPECT_EQ(f.arcface().calls[0].pixels, kFrame.data) << "no copy and no cut";
  EXPECT_EQ(f.arcface().calls[0].image_size, kFrame.size());
  EXPECT_EQ(result.embedding, one_hot(7));
  EXPECT_TRUE(f.scrfd().calls.empty());

  f.scrfd().script = {faces_found({}), faces_found({{5, 6, 30, 40, 0.9f}})};
  const IdentityLog log;
  const auto searched = f.engine._extract_embedding_for_track(kFrame, {100, 60, 140, 100}, 9, 2);
  ASSERT_EQ(f.scrfd().calls.size(), 2u);
  for (const auto& call : f.scrfd().calls) {
    EXPECT_EQ(call.input_size, (std::array<std::int64_t, 2>{320, 320}));
    EXPECT_EQ(call.det_thresh, 0.3);
  }
  // A padding p adds p times the side on both ends, so the side becomes 1 + 2p times as long. For
  // the 40 pixel box that is 160 at 1.5 and 240 at 2.5; the second region would start 40 pixels
  // above the frame and is cut to a height of 200.
  EXPECT_EQ(f.scrfd().calls[0].image_size, cv::Size(160, 160));  // 4 times the box, clipped at the top
  EXPECT_EQ(f.scrfd().calls[1].image_size, cv::Size(240, 200));  // 6 times
  // The second region starts at x 100 - 100 = 0 and at the top, so its first pixel is the frame's
  // own; the size below is what tells the region from the whole frame.
  EXPECT_EQ(f.arcface().calls.back().pixels, kFrame.data) << "ArcFace on the region, which starts at the corner";
  EXPECT_EQ(f.arcface().calls.back().image_size, cv::Size(240, 200));
  EXPECT_EQ(searched.embedding, one_hot(5));
  // The log gives rows before columns, so the region of size 240 by 200 appears as (200, 240, 3).
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"track=9 attempt=2 pad=1.5 SCRFD=no_face crop=(160, 160, 3)",
                                                   "track=9 attempt=2 pad=2.5 SCRFD=ok score=0.900 crop=(200, 240, 3)"}));
  const fs::path debug = USER_DATA_DIR() / "debug_identity";
  EXPECT_TRUE(fs::exists(debug / "t9_a2_noface_p1.5.jpg"));
  EXPECT_TRUE(fs::exists(debug / "t9_a2_ok_p2.5_s0.90.jpg"));

  // Nothing at either padding: two lines and two crops that do not overwrite each other.
  f.scrfd().script = {faces_found({}), faces_found({})};
  const IdentityLog again;
  f.engine._extract_embedding_for_track(kFrame, {100, 60, 140, 100}, 9, 3);
  EXPECT_EQ(again.lines().size(), 2u);
  EXPECT_TRUE(fs::exists(debug / "t9_a3_noface_p1.5.jpg"));
  EXPECT_TRUE(fs::exists(debug / "t9_a3_noface_p2.5.jpg"));
}

// ----- Matching -----

TEST(IdentityMatching, TheGalleryOfTheKindComesFirstThenItsRegistry) {
  Engine f;
  // Fills a gallery without photos: a single row of 32 values that is 1 at the index, and one
  // label to go with that one row.
  const auto gallery_of = [](auto& gallery, const std::string& label, std::size_t index) {
    auto rows = std::make_shared<cv::Mat>(cv::Mat(1, 32, CV_32F, cv::Scalar(0)));
    rows->at<float>(0, static_cast<int>(index)) = 1.0f;
    gallery._embeddings = rows;
    gallery._labels = {label};
  };
  // Both galleries hold the same vector under different names, so the answer shows which of them
  // was asked.
  gallery_of(*f.engine._staff_gallery, "Alice", 1);
  gallery_of(*f.engine._body_staff_gallery, "Bob", 1);
  using Pair = std::pair<std::optional<IdentityId>, std::optional<std::string>>;
  const IdentityLog log;
  EXPECT_EQ(f.engine._resolve_identity(one_hot(1), 5), (Pair{"staff:Alice", "Alice"}));
  EXPECT_EQ(f.engine._identity_registry->next_id(), 1) << "staff take no run-time id";
  EXPECT_EQ(f.engine._resolve_identity(one_hot(1), 5, "body"), (Pair{"body_staff:Bob", "Bob"}));
  // Vector 2 is at right angles to the staff row, scores 0 and falls through to the registry,
  // which gives a new id. Faces and bodies number their people apart, so both get 1.
  EXPECT_EQ(f.engine._resolve_identity(one_hot(2), 6), (Pair{"person_1", std::nullopt}));
  EXPECT_EQ(f.engine._resolve_identity(one_hot(2), 6, "body"), (Pair{"body_person_1", std::nullopt}));
  EXPECT_EQ(f.engine._resolve_identity(std::nullopt, 7), Pair{});
  // A staff match ends the lookup after one line; a stranger leaves two, gallery and registry. The
  // call without an embedding adds none, so five calls make six lines.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "track=5 staff_match label=Alice score=1.000 thresh=0.35",
                             "track=5 body_staff_match label=Bob score=1.000",
                             "track=6 staff_match label=None score=0.000 thresh=0.35",
                             "track=6 registry_match id=person_1 score=0.000",
                             "track=6 body_staff_match label=None score=0.000",
                             "track=6 body_registry_match id=body_person_1 score=0.000",
                         }));

  Engine bare(/*load_models=*/false);
  const IdentityLog silent;
  EXPECT_EQ(bare.engine._resolve_identity(one_hot(1)), Pair{});
  EXPECT_EQ(bare.engine._resolve_identity(one_hot(1), 0, "body"), Pair{});
  EXPECT_TRUE(silent.lines().empty());
}

TEST(IdentityMatching, RegisteringAFacePolicy) {
  Engine uninitialised(/*load_models=*/false);
  EXPECT_EQ(uninitialised.engine.register_face_policy(kFrame, {100, 60, 140, 100}, "unblur", 3), std::nullopt);

  Engine f;
  f.engine._ensure_scrfd_detector();
  // Put straight into the cache: for a track that is known, the stored id is returned and the
  // picture is not searched.
  f.engine._track_cache.insert_or_assign(3, {"person_9", std::nullopt});
  EXPECT_EQ(f.engine.register_face_policy(kFrame, {100, 60, 140, 100}, "unblur", 3), "person_9");
  EXPECT_TRUE(f.scrfd().calls.empty()) << "a known track is not embedded again";

  // No key points: the face is searched around the box.
  f.scrfd().result = faces_found({{12, 20, 60, 70, 0.9f}});
  const IdentityLog log;
  EXPECT_EQ(f.engine.register_face_policy(kFrame, {100, 60, 140, 100}, "unblur"), "person_1");
  EXPECT_EQ(f.engine._track_cache.size(), 1u) << "without a track nothing is stored";
  EXPECT_EQ(f.scrfd().calls.size(), 1u);
  // The same face again, now with a track: the registry recognises it, and the result is stored
  // under 8, where the identity pass finds it without a new embedding.
  EXPECT_EQ(f.engine.register_face_policy(kFrame, {100, 60, 140, 100}, "blur", 8), "person_1");
  EXPECT_EQ(f.engine._track_cache.find(8)->second, (TrackIdentityEntry{"person_1", std::nullopt}));
  const auto lines = log.lines();
  EXPECT_EQ(lines.back(), "register_face_policy track=8 id=person_1 policy=blur");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "register_face_policy track=None id=person_1 policy=unblur"),
            lines.end());

  // This answer holds for both paddings, so the search ends without a face. The failure must leave
  // no entry, because a cached entry, even an empty one, keeps the identity pass from trying the
  // track.
  f.scrfd().result = faces_found({});
  EXPECT_EQ(f.engine.register_face_policy(kFrame, {100, 60, 140, 100}, "unblur", 11), std::nullopt);
  EXPECT_FALSE(f.engine._track_cache.contains(11));
}

TEST(IdentityModelsLog, TheLoadWritesTheFolderThresholdAndLabels) {
  const IdentityLog log;
  Engine f(/*load_models=*/false);
  f.engine.initialize();
  f.engine._ensure_embedding_models();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INIT staff_dir=None threshold=0.35", "INIT staff_gallery EMPTY"}));

  const testsupport::TempDir dir;
  identity_doubles::write_photo(dir / "faces/Alice/1.png", 1);
  identity_doubles::write_photo(dir / "faces/Bob/1.png", 2);
  f.models->last_scrfd->result = faces_found({{0, 0, 8, 8, 0.9f}});
  // By the first key point's x both photos would embed as one_hot(0) and be the same person to the
  // gallery; reading the code from the picture keeps Alice and Bob apart.
  f.models->arcface_answer = [](const cv::Mat& img, const FaceKeypoints&) {
    return one_hot(static_cast<std::size_t>(identity_doubles::code_of(img)));
  };
  const IdentityLog reload;
  f.engine.force_reload_gallery(dir.path().string(), 0.4);
  EXPECT_EQ(reload.lines(), (std::vector<std::string>{"INIT staff_dir=" + (dir / "faces").string() + " threshold=0.4",
                                                      "INIT staff_gallery labels=['Alice', 'Bob'] count=2"}));
}

// ----- The pass -----

TEST(IdentityPass, AFailingTrackTriesThreeTimesThenGivesUpForGood) {
  Engine f;
  f.arcface().failures = 100;
  const auto face = track(7, {100, 60, 140, 100}, kFace, points_at(3, 70));
  const IdentityLog log;
  // A pass makes one attempt for the track, so three passes reach the limit of 3; the others show
  // that nothing is tried again.
  for (int frame = 0; frame < 5; ++frame) f.engine._resolve_identities(kFrame, {face}, {}, kFaces, true);
  EXPECT_EQ(f.arcface().calls.size(), 3u);
  EXPECT_EQ(face->_embedding_attempts, 3);
  // Giving up stores an empty entry. It marks the track as handled, which ends the attempts, and
  // the log says that a track without identity is blurred.
  EXPECT_EQ(f.engine._track_cache.find(7)->second, TrackIdentityEntry{});
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "track=7 attempt=0/3 bbox=[100, 60, 140, 100] kps=cached",
                             "track=7 EMBED_FAILED attempt=1/3",
                             "track=7 attempt=1/3 bbox=[100, 60, 140, 100] kps=cached",
                             "track=7 EMBED_FAILED attempt=2/3",
                             "track=7 attempt=2/3 bbox=[100, 60, 140, 100] kps=cached",
                             "track=7 EMBED_FAILED attempt=3/3",
                             "track=7 GAVE_UP attempts=3/3 \u2192 will blur",
                         }));
}

// Checks made in the child process would not reach this test, so they are folded into its exit
// code: 0 for a give-up without any ArcFace call, 1 otherwise. The limit is tested before an
// attempt, hence 0/0 in the log.
TEST(IdentityPass, WithALimitOfZeroEveryTrackGivesUpOnFirstSight) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the limit is read once per process
  EXPECT_EXIT(
      {
        vsys::env::set("EMBEDDING_MAX_ATTEMPTS", "0");
        Engine f;
        const auto face = track(7, {100, 60, 140, 100}, kFace, points_at(3, 70));
        const IdentityLog log;
        f.engine._resolve_identities(kFrame, {face}, {}, kFaces, true);
        const bool gave_up = f.engine._track_cache.contains(7) && f.arcface().calls.empty() &&
                             log.lines() == std::vector<std::string>{"track=7 GAVE_UP attempts=0/0 \u2192 will blur"};
        std::exit(gave_up ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(IdentityPass, OnlyTheTargetsClassesTakePartAndFacesWaitForKeyPoints) {
  Engine f;
  const auto head = track(1, {10, 10, 50, 50}, kHead, points_at(4, 12));
  const auto body = track(2, {60, 10, 120, 200}, kBody);
  const auto waiting = track(3, {130, 10, 170, 50}, kFace);
  const IdentityLog log;
  // Four passes, one more than the attempt limit: the waiting face must still have used none, so
  // it can be embedded once key points arrive.
  for (int frame = 0; frame < 4; ++frame) f.engine._resolve_identities(kFrame, {head, body, waiting}, {}, kFaces, true);
  EXPECT_EQ(head->identity_id, "person_1") << "a head is embedded like a face";
  EXPECT_EQ(head->embedding, one_hot(4));
  EXPECT_FALSE(f.engine._track_cache.contains(2));
  EXPECT_FALSE(f.engine._track_cache.contains(3));
  EXPECT_EQ(waiting->_embedding_attempts, 0);
  const auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "track=3 SKIP_NO_KPSS bbox=[130, 10, 170, 50]"), 4);
  EXPECT_EQ(f.arcface().calls.size(), 1u);

  // The body target takes the body without key points, and leaves the faces alone.
  f.engine._resolve_identities(kFrame, {head, body, waiting}, {}, kBodies, true);
  EXPECT_EQ(body->identity_id, "body_person_1");
  ASSERT_EQ(f.models->last_fastreid->calls.size(), 1u);
  // The box is 60 by 190, so it grows by 6 and 19: x 54..126 is 72 wide, and y -9..219 is cut to
  // 0..219.
  EXPECT_EQ(f.models->last_fastreid->calls[0].image_size, cv::Size(72, 219));  // grown by a tenth, cut at the top
}

TEST(IdentityPass, AResolvedTrackStoresItsIdentityAndLeavesTheRecentOnes) {
  Engine f;
  // Both entries are planted. A registry's first person is person_1, so the track will resolve to
  // that id and must take it out of the list, while person_7 belongs to nobody in this frame and
  // stays.
  f.engine._recent_identities.insert_or_assign("person_1", {});
  f.engine._recent_identities.insert_or_assign("person_7", {});
  const auto face = track(4, {100, 60, 140, 100}, kFace, points_at(3, 70));
  const IdentityLog log;
  f.engine._resolve_identities(kFrame, {face}, {}, kFaces, true);
  EXPECT_EQ(face->identity_id, "person_1");
  EXPECT_EQ(face->staff_label, std::nullopt);
  EXPECT_EQ(face->embedding, one_hot(3));
  EXPECT_EQ(f.engine._track_cache.find(4)->second, (TrackIdentityEntry{"person_1", std::nullopt}));
  EXPECT_FALSE(f.engine._recent_identities.contains("person_1"));
  EXPECT_TRUE(f.engine._recent_identities.contains("person_7"));
  EXPECT_EQ(log.lines().back(), "track=4 RESOLVED id=person_1 staff=None");
  f.engine._resolve_identities(kFrame, {face}, {}, kFaces, true);
  EXPECT_EQ(f.arcface().calls.size(), 1u) << "known: not embedded again";
}

TEST(IdentityPass, ReviewCropsOncePerNonStaffTrackAndForFailuresOnlyWithAFace) {
  Engine f;
  auto rows = std::make_shared<cv::Mat>(cv::Mat(1, 32, CV_32F, cv::Scalar(0)));
  rows->at<float>(0, 5) = 1.0f;
  f.engine._staff_gallery->_embeddings = rows;
  f.engine._staff_gallery->_labels = {"Alice"};
  const Json config = with(kFaces, {{"save_review_crops", true}});
  const auto stranger = track(1, {100, 60, 140, 100}, kFace, points_at(3, 70));
  const auto staff = track(2, {200, 60, 240, 100}, kFace, points_at(5, 70));
  const auto failing = track(3, {20, 150, 60, 190}, kFace, points_at(9, 160));
  const auto other = track(4, {250, 150, 290, 190}, kFace, points_at(11, 160));
  // Track 3 fails on each pass. A failure on cached key points reports no detected face, so this
  // track uses up its attempts without leaving a crop.
  f.arcface().answer = [](const cv::Mat&, const FaceKeypoints& kps) {
    if (kps[0][0] == 9.0f) throw vsys::RuntimeError("cannot embed");
    return one_hot(static_cast<std::size_t>(kps[0][0]));
  };
  for (int frame = 0; frame < 3; ++frame) f.engine._resolve_identities(kFrame, {stranger, staff, failing}, {}, config, true);
  f.engine._resolve_identities(kFrame, {other}, {}, config, true);
  EXPECT_EQ(staff->identity_id, "staff:Alice");
  EXPECT_EQ(f.engine._review_saved_track_ids, (std::set<std::int64_t>{1, 4}));
  const auto crops = f.crops();
  ASSERT_EQ(crops.size(), 2u);
  EXPECT_TRUE(crops[0].first.starts_with("track_1_attempt_0_")) << crops[0].first;
  EXPECT_EQ(crops[0].second, cv::Size(80, 80));  // the box doubled
  EXPECT_TRUE(crops[1].first.starts_with("track_4_attempt_0_")) << crops[1].first;

  // A failed search that found a face keeps that face, with the failed attempt's count.
  Engine search;
  search.engine._fastreid.reset();  // the body target then searches a face
  search.engine._ensure_scrfd_detector();
  search.scrfd().result = faces_found({{60, 60, 100, 100, 0.9f}});
  // Two failures cover the two paddings of the first attempt. That pass ends with a face but no
  // embedding and saves the face as attempt 1; the next one resolves the track, which has had its
  // crop and gets no second.
  search.arcface().failures = 2;
  const auto body = track(6, {100, 60, 140, 100}, kBody);
  for (int frame = 0; frame < 3; ++frame) {
    search.engine._resolve_identities(kFrame, {body}, {}, with(kBodies, {{"save_review_crops", true}}), true);
  }
  EXPECT_EQ(body->identity_id, "body_person_1") << "the face found around the body, known as a body";
  const auto searched = search.crops();
  ASSERT_EQ(searched.size(), 1u);
  EXPECT_TRUE(searched[0].first.starts_with("track_6_attempt_1_")) << searched[0].first;
  EXPECT_EQ(searched[0].second, cv::Size(40, 40));

  // Without the setting nothing is saved.
  Engine quiet;
  quiet.engine._resolve_identities(kFrame, {track(1, {100, 60, 140, 100}, kFace, points_at(3, 70))}, {}, kFaces, true);
  EXPECT_TRUE(quiet.engine._review_saved_track_ids.empty());
  EXPECT_TRUE(quiet.crops().empty());
}

TEST(IdentityPass, TheEmbeddingStageIsTimedOnlyWhenThePassRuns) {
  Engine f;
  std::vector<std::string> lines;
  latency_logger().enable();
  // With an interval of 0 a summary is due after each timed stage, so a pass that runs gives one
  // line at once.
  latency_logger().set_summary_interval(0.0);
  latency_logger().set_sink([&](const std::string& line) { lines.push_back(line); });
  const auto known = track(1, {100, 60, 140, 100}, kFace, points_at(3, 70));
  f.engine._track_cache.insert_or_assign(9, TrackIdentityEntry{});  // a give-up entry counts as cached
  // Three settings under which no identities are wanted: selective blur off, embeddings skipped,
  // and plates as the target. Tracks and records are both passed, yet nothing may be timed or
  // resolved.
  for (const Json& off : {Json{{"selective_blur", false}}, with(kFaces, {{"skip_embeddings", true}}),
                          with(kFaces, {{"detection_target", "plate"}})}) {
    f.engine._resolve_identities(kFrame, {known}, {record({0, 0, 9, 9}, "face")}, off, true);
  }
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(known->identity_id);
  f.engine._resolve_identities(kFrame, {known}, {}, kFaces, true);
  f.engine._resolve_identities(kFrame, {known}, {}, kFaces, true);
  f.engine._resolve_identities(kFrame, {}, {record({0, 0, 9, 9}, "face"), record({0, 0, 9, 9}, "plate")}, kFaces, false);
  // The logger outlives the test and the sink refers to the local lines, so it is taken off before
  // they go.
  latency_logger().set_sink(std::nullopt);
  latency_logger().set_summary_interval(1.0);
  latency_logger().disable();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with(" new_embeds=1 cached=2")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" new_embeds=0 cached=2")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(" faces=2")) << lines[2];
}

TEST(IdentityPass, StillImagesResolveEveryRecordAgain) {
  Engine f;
  const cv::Mat frame(100, 120, CV_8UC3, cv::Scalar(40, 40, 40));
  const auto face = record({10, 10, 30, 30}, "face", points_at(6, 12));
  const auto head = record({40, 10, 60, 30}, "head", points_at(7, 12));
  const auto bare = record({70, 10, 90, 30}, "face");  // no key points: left alone
  // The last argument chooses records instead of tracks. Nothing is cached for a record, so both
  // calls embed face and head anew, which makes four embeddings, and the registry gives the same
  // ids the second time.
  for (int call = 0; call < 2; ++call) f.engine._resolve_identities(frame, {}, {face, head, bare}, kFaces, false);
  EXPECT_EQ(face->identity_id, "person_1");
  EXPECT_EQ(head->identity_id, "person_2");
  EXPECT_EQ(bare->identity_id, std::nullopt);
  EXPECT_EQ(f.arcface().calls.size(), 4u);
  EXPECT_TRUE(f.engine._track_cache.empty());

  // Bodies without key points are cut with a margin of a tenth, clipped to the frame.
  const auto edge = record({90, 50, 120, 100}, "body");
  // Starts 10 pixels right of the 120 wide frame, and its margin of 2 does not reach back into it.
  const auto outside = record({130, 10, 150, 30}, "body");
  const auto broken = record({std::numeric_limits<double>::infinity(), 10, 150, 30}, "body");
  const auto failing = record({10, 40, 40, 100}, "body");
  f.models->last_fastreid->answer = [](const cv::Mat& crop) {
    // 36 is the crop width of the failing record: 30 plus a margin of 3 on both sides.
    if (crop.cols == 36) throw vsys::ValueError("cannot embed");
    return one_hot(static_cast<std::size_t>(crop.cols) % 32);
  };
  const vsys::Logger& log = vsys::get_logger("veilcore.app.services.face_blur_service_lite");
  log.set_debug_enabled(true);
  const std::string err = testsupport::stderr_of(
      [&] { f.engine._resolve_identities(frame, {}, {edge, outside, broken, failing}, kBodies, false); });
  log.set_debug_enabled(false);
  ASSERT_EQ(f.models->last_fastreid->calls.size(), 2u);
  EXPECT_EQ(f.models->last_fastreid->calls[0].image_size, cv::Size(33, 55));  // x 87..120, y 45..100
  EXPECT_EQ(edge->identity_id, "body_person_1");
  EXPECT_FALSE(outside->identity_id || broken->identity_id || failing->identity_id);
  EXPECT_NE(err.find("Body-mode FastReID failed: cannot embed"), std::string::npos) << err;
}

}  // namespace
}  // namespace veilcore
