// The frame engine's identity models on scripted models: loaded once per kind, galleries from
// the typed subfolders, what a reload replaces, a staff folder changed between jobs, what a
// failure leaves, the numbering across replaced registries, and the refusal to blur staff without
// a usable staff gallery.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../detectors/identity_doubles.h"
#include "face_blur_doubles.h"
#include "system/errors.h"
#include "testsupport.h"
#include "veilcore/app/core/model_manager.h"
#include "veilcore/app/core/paths.h"
#include "veilcore/app/detectors/body_reid.h"
#include "veilcore/app/detectors/insightface_detector.h"
#include "veilcore/app/services/face_blur_service_lite.h"

namespace veilcore {
namespace {

namespace fs = std::filesystem;
using face_blur_doubles::FakeModels;
using identity_doubles::code_of;
using identity_doubles::one_hot;
using identity_doubles::write_photo;

const Json& kFaces = face_blur_doubles::kSelectiveFaces;
const Json& kBodies = face_blur_doubles::kSelectiveBodies;
using face_blur_doubles::with;

// One face per picture to the face analysis; every embedder answers one_hot(the picture's code),
// so gallery photos are told apart by what write_photo put into them.
struct Engine {
  // The answers are scripted before initialize(), so models the engine loads later already carry
  // them. The detector reports one 8 by 8 face with score 0.9 for whatever picture it gets.
  // ArcFace's script ignores the key points, so their place does not matter.
  Engine() {
    FaceKeypoints kps{};
    for (auto& point : kps) point = {2.0f, 2.0f};
    models->scrfd_result.det = (cv::Mat_<float>(1, 5) << 0, 0, 8, 8, 0.9f);
    models->scrfd_result.kpss = std::vector<FaceKeypoints>{kps};
    // code_of reads back the number write_photo stored, so photo 1 embeds as one_hot(1) and photo
    // 2 as one_hot(2). Different codes give vectors at right angles, which score 0 and stay below
    // the thresholds used here; the same code scores 1.
    models->arcface_answer = [](const cv::Mat& img, const FaceKeypoints&) { return one_hot(code_of(img)); };
    models->fastreid_answer = [](const cv::Mat& crop) { return one_hot(code_of(crop)); };
    models->head_with_tracker = true;
    engine.initialize();
  }
  // Declared before the engine because the engine's initializer takes it: members are built in the
  // order of their declaration. The test and the engine share the one object, so an error set
  // after construction still reaches the engine, and the counters it keeps can be read here.
  std::shared_ptr<FakeModels> models = std::make_shared<FakeModels>();
  FaceBlurServiceLite engine{models};
};

// The search goes on one character after the last hit, so overlapping hits count too: aa is found
// twice in aaa.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Both loads are asked for twice with different arguments, and the results must be those of the
// first call. A load that ran again would show up as a second path, a second resolution or a
// threshold of 0.9 or 0.1.
TEST(FaceBlurIdentityModels, EachKindLoadsOnceWithItsFileAndThreshold) {
  Engine f;
  f.engine._ensure_embedding_models(std::nullopt, 0.4);
  f.engine._ensure_embedding_models("/elsewhere", 0.9);  // ready: ignored
  EXPECT_EQ(f.models->arcface_paths, (std::vector<std::string>{(MODELS_DIR() / "onnx/aux2.enc").string()}));
  EXPECT_EQ(f.models->scrfd_tiers, (std::vector<std::string>{"standard", "standard"}));  // the detector, then the analysis's path
  ASSERT_TRUE(f.engine._staff_gallery && f.engine._identity_registry);
  EXPECT_EQ(f.engine._staff_gallery->match_threshold, 0.4);
  // The registry takes the same threshold as the gallery, so a run-time person is recognised as
  // strictly as a staff member.
  EXPECT_EQ(f.engine._identity_registry->match_threshold, 0.4);
  EXPECT_EQ(f.engine._staff_gallery->root_dir, std::nullopt);
  EXPECT_EQ(f.engine._arcface.get(), f.models->last_arcface);

  f.engine._ensure_body_embedding_models("/staff/b", 0.6);
  f.engine._ensure_body_embedding_models("/elsewhere", 0.1);
  EXPECT_EQ(f.models->body_reid_resolutions, 1);
  EXPECT_EQ(f.models->fastreid_paths, std::vector<std::string>{"/models/aux3.enc"});
  ASSERT_TRUE(f.engine._body_staff_gallery && f.engine._body_identity_registry);
  EXPECT_EQ(f.engine._body_staff_gallery->match_threshold, 0.6);
  EXPECT_EQ(f.engine._body_identity_registry->match_threshold, 0.6);
  EXPECT_EQ(f.engine._last_staff_gallery_dir, std::nullopt) << "the body load leaves the face folder alone";
}

// A root with a typed subfolder is read by kind, faces from faces and bodies from bodies; a root
// without one serves both kinds with the same person folders. The codes play no part here, since
// the labels come from the folder names.
TEST(FaceBlurIdentityModels, GalleriesComeFromTheirTypedSubfolders) {
  const testsupport::TempDir dir;
  write_photo(dir / "typed/faces/Alice/1.png", 1);
  write_photo(dir / "typed/bodies/Bob/1.png", 2);
  // One typed subfolder is enough to make the root typed. If the face gallery fell back to the
  // root here, it could take bodies for a person's name instead of staying empty.
  write_photo(dir / "bodies_only/bodies/Bob/1.png", 2);
  write_photo(dir / "plain/Carol/1.png", 3);
  const struct {
    const char* root;
    std::vector<std::string> faces, bodies;
  } cases[] = {
      {"typed", {"Alice"}, {"Bob"}},
      {"bodies_only", {}, {"Bob"}},  // its faces folder is missing, so the face gallery stays empty
      {"plain", {"Carol"}, {"Carol"}},
  };
  for (const auto& c : cases) {
    // A fresh engine for each root, because an engine whose models are ready ignores a further
    // folder.
    Engine f;
    const std::string root = (dir / c.root).string();
    f.engine._ensure_embedding_models(root, 0.35);
    f.engine._ensure_body_embedding_models(root, 0.5);
    EXPECT_EQ(f.engine._staff_gallery->_labels, c.faces) << c.root;
    EXPECT_EQ(f.engine._body_staff_gallery->_labels, c.bodies) << c.root;
  }
}

TEST(FaceBlurIdentityModels, AReloadReplacesArcFaceAndTheRegistryButKeepsFastReID) {
  Engine f;
  const testsupport::TempDir dir;
  write_photo(dir / "a/Alice/1.png", 1);
  write_photo(dir / "b/Bob/1.png", 2);
  f.engine.prepare_for_config(with(kFaces, {{"staff_gallery_dir", (dir / "a").string()}}));
  // prepare_for_config loads and also warms. _handle_config_changes further down loads without
  // warming, which is why the flag can be seen false after the reload.
  ASSERT_TRUE(f.engine._arcface_warmed);
  const auto first_registry = f.engine._identity_registry;
  const std::string log = testsupport::stderr_of(
      [&] { f.engine._handle_config_changes(with(kFaces, {{"staff_gallery_dir", (dir / "b").string()}})); });
  EXPECT_NE(log.find("Staff gallery changed, reloading face embedding models"), std::string::npos) << log;
  EXPECT_EQ(f.models->arcface_paths.size(), 2u);
  EXPECT_EQ(f.engine._arcface.get(), f.models->last_arcface);
  EXPECT_FALSE(f.engine._arcface_warmed) << "the new embedder is warmed again";
  EXPECT_NE(f.engine._identity_registry, first_registry);
  EXPECT_EQ(f.engine._staff_gallery->_labels, std::vector<std::string>{"Bob"});

  f.engine.prepare_for_config(with(kBodies, {{"staff_gallery_dir", (dir / "a").string()}}));
  ASSERT_TRUE(f.engine._fastreid_warmed);
  const auto fastreid = f.engine._fastreid;
  const auto body_registry = f.engine._body_identity_registry;
  f.engine.force_reload_gallery((dir / "b").string(), 0.35, "body", 0.7);
  EXPECT_EQ(f.engine._fastreid, fastreid);
  EXPECT_TRUE(f.engine._fastreid_warmed);
  EXPECT_EQ(f.models->fastreid_paths.size(), 1u);
  EXPECT_NE(f.engine._body_identity_registry, body_registry);
  EXPECT_EQ(f.engine._body_staff_gallery->match_threshold, 0.7);
  EXPECT_EQ(f.engine._body_staff_gallery->_labels, std::vector<std::string>{"Bob"});
  EXPECT_EQ(f.models->arcface_paths.size(), 2u) << "a body reload leaves the face models alone";
}

// Each job starts on the staff folder as it is on disk: a folder changed since the last job is
// loaded again for its kind, an unchanged one costs nothing, and a job refused for want of staff
// runs once photos are added.
TEST(FaceBlurIdentityModels, EachJobStartsOnTheStaffFolderAsItIsOnDisk) {
  // One root serves both kinds here, so a change under faces must reload the faces and leave the
  // bodies alone. Pointers to the galleries tell whether a reload took place: an unchanged folder
  // must leave the same object in place.
  Engine f;
  const testsupport::TempDir dir;
  write_photo(dir / "staff/faces/Alice/1.png", 1);
  write_photo(dir / "staff/faces/Bob/1.png", 2);
  write_photo(dir / "staff/bodies/Bob/1.png", 2);
  const Json faces = with(kFaces, {{"staff_gallery_dir", (dir / "staff").string()}});
  const Json bodies = with(kBodies, {{"staff_gallery_dir", (dir / "staff").string()}});
  f.engine.prepare_for_config(faces);
  f.engine.prepare_for_config(bodies);
  const auto face_gallery = f.engine._staff_gallery;
  const auto body_gallery = f.engine._body_staff_gallery;
  const std::string unchanged = testsupport::stderr_of([&] {
    f.engine.prepare_for_config(faces);
    f.engine.prepare_for_config(bodies);
  });
  EXPECT_EQ(f.engine._staff_gallery, face_gallery);
  EXPECT_EQ(f.engine._body_staff_gallery, body_gallery);
  EXPECT_EQ(unchanged.find("changed on disk"), std::string::npos) << unchanged;
  // Vector 1 is the code in Alice's photo. Staff take no run-time number, so person_1 is still
  // free for the check after the removal.
  EXPECT_EQ(f.engine._resolve_identity(one_hot(1)).first, "staff:Alice");

  // Alice's folder stays behind, empty. A folder without photos gives no label, so Bob alone
  // remains.
  fs::remove(dir / "staff/faces/Alice/1.png");
  std::string log = testsupport::stderr_of([&] { f.engine.prepare_for_config(faces); });
  EXPECT_NE(log.find("Staff gallery changed on disk, reloading face embedding models"), std::string::npos) << log;
  EXPECT_EQ(f.engine._staff_gallery->_labels, std::vector<std::string>{"Bob"});
  EXPECT_EQ(f.engine._resolve_identity(one_hot(1)).first, "person_1") << "Alice is no longer staff";
  EXPECT_EQ(f.engine._body_staff_gallery, body_gallery) << "the body folder did not change";

  write_photo(dir / "staff/bodies/Carol/1.png", 3);
  log = testsupport::stderr_of([&] { f.engine.prepare_for_config(bodies); });
  EXPECT_NE(log.find("Body staff gallery changed on disk, reloading body embedding models"), std::string::npos) << log;
  EXPECT_EQ(f.engine._body_staff_gallery->_labels, (std::vector<std::string>{"Bob", "Carol"}));

  const std::string empty = dir.mkdir("empty").string();
  const Json blur_staff = with(kFaces, {{"staff_gallery_dir", empty}, {"staff_policy", "blur_staff"}});
  EXPECT_EQ(testsupport::error_of([&] { f.engine.prepare_for_config(blur_staff); }),
            "RuntimeError: The staff photo folder could not be loaded, so staff cannot be blurred: "
            "no usable photo in " + empty + ".");
  // A photo straight under the root takes its label from the file name, here Alice. Configuration
  // and path are the same as in the refused job, so the retry succeeds because the disk is looked
  // at again and the earlier refusal does not stick.
  write_photo(fs::path(empty) / "Alice.png", 1);
  EXPECT_EQ(testsupport::error_of([&] { f.engine.prepare_for_config(blur_staff); }), "no error");
  EXPECT_EQ(f.engine._staff_gallery->_labels, std::vector<std::string>{"Alice"});
}

TEST(FaceBlurIdentityModels, AGalleryWithoutUsablePhotosStillMakesTheModelsReadyWithOneWarning) {
  Engine f;
  const testsupport::TempDir dir;
  write_photo(dir / "staff/Alice/1.png", 1);
  // Zero rows with the five columns kept: a valid answer that holds no face, as opposed to a
  // detector that fails.
  f.models->scrfd_result.det = cv::Mat(0, 5, CV_32F);  // no face in any photo
  const std::string log = testsupport::stderr_of([&] { f.engine._ensure_embedding_models((dir / "staff").string()); });
  EXPECT_TRUE(f.engine._embedding_initialized);
  EXPECT_TRUE(f.engine._staff_gallery->_labels.empty());
  EXPECT_EQ(count_of(log, " warning "), 1u) << log;
  EXPECT_NE(log.find("Staff gallery empty: " + (dir / "staff").string()), std::string::npos) << log;
  // The reason is kept for later: under blur_staff it becomes the end of the error that refuses
  // the job, while keep_visible runs in spite of it.
  EXPECT_EQ(f.engine._face_staff_gallery_problem, "no usable photo in " + (dir / "staff").string());
  // Run-time identities work as usual.
  EXPECT_EQ(f.engine._resolve_identity(one_hot(4)).first, "person_1");
}

// A failed load must leave the engine not ready, since a ready flag would make the next call skip
// the load and run without identities. The same configuration is then passed again, so the retry
// hangs on that flag and not on a changed setting.
TEST(FaceBlurIdentityModels, FailuresToGetAModelReachTheCallerAndAreTriedAgain) {
  Engine f;
  f.models->body_reid_error = std::make_exception_ptr(ModelDownloadError("body ReID model download failed: offline"));
  testsupport::expect_error<ModelDownloadError>([&] { f.engine._handle_config_changes(kBodies); },
                                                "body ReID model download failed: offline");
  EXPECT_FALSE(f.engine._body_embedding_initialized);
  EXPECT_EQ(f.engine._body_identity_registry, nullptr);
  f.models->body_reid_error = nullptr;
  f.engine._handle_config_changes(kBodies);
  EXPECT_TRUE(f.engine._body_embedding_initialized);

  Engine no_scrfd;
  // SCRFD comes first in the face load: without it the load stops before the ArcFace file is asked
  // for. The detector's own text, no such model, is replaced by one that names the need.
  no_scrfd.models->scrfd_error = std::make_exception_ptr(vsys::RuntimeError("no such model"));
  testsupport::expect_error<vsys::RuntimeError>([&] { no_scrfd.engine._handle_config_changes(kFaces); },
                                                "SCRFD is required for face identity embeddings");
  EXPECT_FALSE(no_scrfd.engine._embedding_initialized);
  EXPECT_EQ(no_scrfd.engine._arcface, nullptr);
  EXPECT_TRUE(no_scrfd.models->arcface_paths.empty());
  no_scrfd.models->scrfd_error = nullptr;
  no_scrfd.models->arcface_error = std::make_exception_ptr(vsys::RuntimeError("aux2.enc is damaged"));
  testsupport::expect_error<vsys::RuntimeError>([&] { no_scrfd.engine._handle_config_changes(kFaces); },
                                                "aux2.enc is damaged");
  EXPECT_FALSE(no_scrfd.engine._embedding_initialized);
}

// close() drops the models and must also clear the ready flags: otherwise the next configuration
// would find the engine ready and run on null embedders. Two paths per kind prove the second
// build.
TEST(FaceBlurIdentityModels, AClosedEngineBuildsItsModelsAgain) {
  Engine f;
  f.engine.prepare_for_config(kFaces);
  f.engine.prepare_for_config(kBodies);
  f.engine.close();
  EXPECT_EQ(f.engine._arcface, nullptr);
  EXPECT_EQ(f.engine._fastreid, nullptr);
  f.engine.prepare_for_config(kFaces);
  f.engine.prepare_for_config(kBodies);
  EXPECT_EQ(f.models->arcface_paths.size(), 2u);
  EXPECT_EQ(f.models->fastreid_paths.size(), 2u);
  ASSERT_NE(f.engine._arcface, nullptr);
  EXPECT_EQ(f.engine._arcface.get(), f.models->last_arcface);
  EXPECT_EQ(f.engine._fastreid.get(), f.models->last_fastreid);
  EXPECT_TRUE(f.engine._arcface_warmed && f.engine._fastreid_warmed);
}

// Replaced registries go on counting, so a policy entry for an earlier person never meets a
// newcomer with the same id.
TEST(FaceBlurIdentityModels, RunTimeNumbersNeverRepeatWithinAnEngine) {
  Engine f;
  // The folders need not hold anything; two different names are enough to cause a reload. The
  // registry that replaces the old one starts empty but at the old one's next number: vector 1 was
  // person_1, is unknown afterwards and becomes person_3.
  f.engine._handle_config_changes(with(kFaces, {{"staff_gallery_dir", "/staff/a"}}));
  EXPECT_EQ(f.engine._resolve_identity(one_hot(1)).first, "person_1");
  EXPECT_EQ(f.engine._resolve_identity(one_hot(2)).first, "person_2");
  f.engine._handle_config_changes(with(kFaces, {{"staff_gallery_dir", "/staff/b"}}));  // a reload
  EXPECT_EQ(f.engine._resolve_identity(one_hot(1)).first, "person_3") << "the new registry forgot person_1";
  f.engine.force_reload_gallery(std::nullopt, 0.35);
  EXPECT_EQ(f.engine._resolve_identity(one_hot(5)).first, "person_4");

  f.engine._handle_config_changes(kBodies);
  EXPECT_EQ(f.engine._resolve_identity(one_hot(1), 0, "body").first, "body_person_1");
  // A detection target change drops the body registry (twice here); the next one goes on from 2.
  f.engine._handle_config_changes(with(kBodies, {{"detection_target", "body"}}));
  f.engine._handle_config_changes(kBodies);
  EXPECT_EQ(f.engine._resolve_identity(one_hot(1), 0, "body").first, "body_person_2");
  // The face count survives close() as well: four numbers were given, so the next is 5.
  f.engine.close();
  f.engine._handle_config_changes(kFaces);
  EXPECT_EQ(f.engine._resolve_identity(one_hot(1)).first, "person_5");
}

// Blurring staff needs staff to find: a gallery that cannot give any fails the job's
// configuration check instead of showing everyone. Keeping staff visible needs nothing.
TEST(FaceBlurIdentityModels, StaffAreBlurredOnlyWithAUsableGalleryOfTheActiveKind) {
  const testsupport::TempDir dir;
  write_photo(dir / "good/faces/Alice/1.png", 1);
  write_photo(dir / "good/bodies/Bob/1.png", 2);
  dir.mkdir("empty");
  write_photo(dir / "unusable/Alice/1.txt", 1);  // not a photo
  const std::string message = "The staff photo folder could not be loaded, so staff cannot be blurred: ";
  const struct {
    const char* state;
    const char* folder;  // under dir; "" for none given
    std::string face_reason, body_reason;  // "" when the job may run
  } galleries[] = {
      {"usable", "good", "", ""},
      {"missing", "missing", (dir / "missing").string() + " does not exist", (dir / "missing").string() + " does not exist"},
      {"empty", "empty", "no usable photo in " + (dir / "empty").string(), "no usable photo in " + (dir / "empty").string()},
      {"no photos", "unusable", "no usable photo in " + (dir / "unusable").string(),
       "no usable photo in " + (dir / "unusable").string()},
      {"none given", "", "", ""},
  };
  // Five states of the folder, two policies and two kinds make 20 cases, each on an engine of its
  // own, so no gallery or stored reason carries over.
  for (const auto& gallery : galleries) {
    for (const char* policy : {"keep_visible", "blur_staff"}) {
      for (const bool body : {false, true}) {
        SCOPED_TRACE(std::string(gallery.state) + " " + policy + (body ? " body" : " face"));
        Engine f;
        Json config = with(body ? kBodies : kFaces, {{"staff_policy", policy}});
        // An empty name leaves the setting out of the configuration altogether, which is not the
        // same as naming the empty folder.
        if (*gallery.folder) config["staff_gallery_dir"] = (dir / gallery.folder).string();
        const std::string& reason = body ? gallery.body_reason : gallery.face_reason;
        const std::string expected =
            std::string(policy) == "blur_staff" && !reason.empty() ? "RuntimeError: " + message + reason + "." : "no error";
        EXPECT_EQ(testsupport::error_of([&] { f.engine.prepare_for_config(config); }), expected);
        // Every frame checks again, while identities are still wanted.
        EXPECT_EQ(testsupport::error_of([&] { f.engine.process_frame(cv::Mat(32, 32, CV_8UC3), config); }), expected);
        // With embeddings skipped the frame asks for no identities, so the gallery is not needed
        // and a frame that was refused above goes through.
        Json skipping = config;
        skipping["skip_embeddings"] = true;
        EXPECT_EQ(testsupport::error_of([&] { f.engine.process_frame(cv::Mat(32, 32, CV_8UC3), skipping); }), "no error");
      }
    }
  }
}

}  // namespace
}  // namespace veilcore
