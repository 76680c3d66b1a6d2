/*
 * Checks how the model inventory decides which model files a detection tier, body re-ID or
 * portrait segmentation needs, where each one is looked for and which count as missing. The
 * fixture rebuilds a private copy of the shipped folder and points the download folder at a
 * temporary path; tests then remove, damage or place files and compare the records that come back.
 * A loopback server stands in for the download hosts and counts requests, so a test can also prove
 * that nothing was asked. The remaining tests cover remote sizes, pinned-model validators, hash
 * normalization, cancellation and temporary names. Folders and URLs are passed through environment
 * variables, which the whole process shares, so fixture tests cannot overlap within one process.
 */
#include "veilcore/app/core/model_manager_inventory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "loopback_http.h"
#include "system/env.h"
#include "system/errors.h"
#include "system/file_read.h"
#include "testsupport.h"
#include "veilcore/app/core/detector_release.h"
#include "veilcore/app/core/model_manager.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace veilcore;
using testsupport::HttpRequest;
using testsupport::HttpResponse;
using testsupport::error_of;
using vsys::env::ScopedVar;

namespace {

// Source of the undamaged bytes. Tests copy from here and make their changes on the copies, so a
// damaged file never ends up in the repository.
const fs::path& repository_models() {
  static const fs::path dir = testsupport::source_dir() / "processor/veilcore/assets/models/onnx";
  return dir;
}

// This program's shipped model folder is a copy of the repository's, so tests can take files
// away or damage them; it is fixed before anything reads the directory layout.
testsupport::TempDir& process_tree() {
  // Built on the first call, so the hook below can use it whatever the order of static
  // initialization.
  static testsupport::TempDir tree;
  return tree;
}
// The bool exists so that its initializer registers the hook before main runs. The variable names
// the parent folder; the inventory's own folder is "onnx" below it, which SetUp asserts.
const bool shipped_folder_installed = testsupport::before_tests_of(__FILE__, [] {
  vsys::env::set("VELLUMO_MODELS_DIR", (process_tree().path() / "models").string());
});

std::vector<std::string> labels_of(const std::vector<ModelAssetInfo>& assets) {
  std::vector<std::string> labels;
  for (const auto& asset : assets) labels.push_back(asset.label);
  return labels;
}

std::vector<std::optional<std::int64_t>> sizes_of(const std::vector<ModelAssetInfo>& assets) {
  std::vector<std::optional<std::int64_t>> sizes;
  for (const auto& asset : assets) sizes.push_back(asset.size_bytes);
  return sizes;
}

// Looks up the pinned record by file name. The table is a static, so the returned reference stays
// valid, and an unknown name throws instead of comparing against an empty record.
const ReleaseAsset& release(std::string_view name) {
  static const ReleaseAssets assets = ASSETS();
  for (const auto& [file, asset] : assets) {
    if (file == name) return asset;
  }
  throw std::out_of_range(std::string(name));
}

// Lets a reply omit Content-Length or carry a malformed one, which the server's automatic header
// would otherwise cover up.
HttpResponse without_automatic_length(HttpResponse response) {
  response.automatic_content_length = false;
  return response;
}

// A HEAD server that announces the size of each model path and counts what it was asked.
struct SizeServer {
  // Guards requests, which the handler appends to while a test may be reading. Both members are
  // declared before the server, so they are built before it and destroyed after it; the handler
  // reaches them through this.
  std::mutex mutex;
  std::vector<HttpRequest> requests;
  testsupport::LoopbackHttpServer server{[this](const HttpRequest& request) {
    {
      // The inner block ends the lock before the reply is built.
      std::lock_guard lock(mutex);
      requests.push_back(request);
    }
    const std::string& path = request.target;
    // Leads to the 4242-byte path below, so a client that follows the redirect reports 4242.
    if (path == "/moved") return HttpResponse{302, {{"Location", "/aux1_ultra.enc"}}};
    // The error page has a length of its own, 99, which must not be taken for a model size.
    if (path == "/missing") return HttpResponse{404, {}, std::string(99, 'x')};
    if (path == "/zero") return HttpResponse{200};
    if (path == "/absent") return without_automatic_length(HttpResponse{200, {}, std::string(99, 'x')});
    if (path == "/empty") return without_automatic_length(HttpResponse{200, {{"Content-Length", ""}}});
    if (path == "/text") return without_automatic_length(HttpResponse{200, {{"Content-Length", "twelve"}}});
    // The sizes differ per path, so a size filled into the wrong record shows up. The detector
    // files fall through to 1111, a value no test expects: seeing it would mean a pinned size had
    // been replaced by a remote one.
    if (path == "/aux1_ultra.enc") return HttpResponse{200, {}, std::string(4242, 'x')};
    if (path == "/aux3.enc") return HttpResponse{200, {}, std::string(3333, 'x')};
    if (path == "/portrait.onnx") return HttpResponse{200, {}, std::string(2222, 'x')};
    return HttpResponse{200, {}, std::string(1111, 'x')};
  }};

  std::size_t count() {
    std::lock_guard lock(mutex);
    return requests.size();
  }
};

// Gives each test a complete shipped folder, a download folder that does not exist yet and cleared
// URL overrides. Tests may damage the shipped copy freely because SetUp rebuilds it.
class InventoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must stay ahead of remove_all. If the layout pointed anywhere but the temporary tree, this
    // fatal assertion leaves SetUp before anything is deleted.
    ASSERT_EQ(MODELS_ONNX_DIR(), process_tree().path() / "models" / "onnx");
    // An earlier test in the same process may have removed or damaged files here.
    fs::remove_all(MODELS_ONNX_DIR());
    fs::create_directories(MODELS_ONNX_DIR());
    for (const auto& entry : fs::directory_iterator(repository_models())) {
      fs::copy_file(entry.path(), MODELS_ONNX_DIR() / entry.path().filename());
    }
    // An override left in the caller's environment would change the URLs or the portrait hash that
    // the expected records are built from.
    for (const char* name : {"VELLUMO_STANDARD_MODEL_URL", "VELLUMO_ULTRA_MODEL_URL", "YOLOX_ULTRA_MODEL_URL",
                             "VELLUMO_ULTRA_SUPER_MODEL_URL", "VELLUMO_ULTRA_SCRFD_MODEL_URL", "SCRFD_ULTRA_MODEL_URL",
                             "VELLUMO_BODY_REID_MODEL_URL", "VELLUMO_PORTRAIT_SEGMENTATION_MODEL_URL",
                             "VELLUMO_PORTRAIT_SEGMENTATION_MODEL_SHA256"}) {
      vars.emplace_back(name, std::nullopt);
    }
  }

  // Every download URL pointed at `server` (never at a real host).
  void serve_urls_from(SizeServer& sizes) {
    const auto url = [&](const std::string& path) { return sizes.server.url(path); };
    // These entries are added after the cleared ones from SetUp, so they are the values in force.
    // The server must outlive the calls that use them.
    vars.emplace_back("VELLUMO_STANDARD_MODEL_URL", url("/core.enc"));
    vars.emplace_back("VELLUMO_ULTRA_MODEL_URL", url("/ultra.enc"));
    vars.emplace_back("VELLUMO_ULTRA_SUPER_MODEL_URL", url("/ultra_super.enc"));
    vars.emplace_back("VELLUMO_ULTRA_SCRFD_MODEL_URL", url("/aux1_ultra.enc"));
    vars.emplace_back("VELLUMO_BODY_REID_MODEL_URL", url("/aux3.enc"));
    vars.emplace_back("VELLUMO_PORTRAIT_SEGMENTATION_MODEL_URL", url("/portrait.onnx"));
  }

  static fs::path shipped(const std::string& name) { return MODELS_ONNX_DIR() / name; }
  // Detector files from a release live in a subfolder named after the release. The face, body and
  // portrait models lie directly in the download folder instead.
  fs::path released(const std::string& name) const { return downloads / std::string(RELEASE_ID) / name; }

  // Puts the repository's copy of `name` (or `bytes`) at `path`.
  static fs::path place(const fs::path& path, const std::string& name, std::optional<std::string> bytes = {}) {
    fs::create_directories(path.parent_path());
    // The name selects the content only when no bytes are given; otherwise it is ignored.
    const std::string content = bytes ? *bytes : vsys::read_file_bytes(repository_models() / name);
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the caller looks at it. An existing file is replaced.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }
  // Changes one bit in the middle and keeps the length, so a size check passes and only a look at
  // the content can tell the difference. The file must not be empty.
  static std::string flipped(const std::string& name) {
    std::string bytes = vsys::read_file_bytes(repository_models() / name);
    bytes[bytes.size() / 2] ^= 1;
    return bytes;
  }
  static void remove_shipped(std::initializer_list<const char*> names) {
    // Removing a name that is already gone is not an error.
    for (const char* name : names) fs::remove(shipped(name));
  }

  // These members are initialized in declaration order: the download path is derived from the
  // tree, and the initializer of vars reads that path. Reordering them would read an unbuilt
  // member.
  testsupport::TempDir tree;
  fs::path downloads = tree.path() / "downloads";
  // A list adds entries without moving the existing ones, so the guards stay where they were
  // constructed.
  std::list<ScopedVar> vars = [this] {
    std::list<ScopedVar> list;
    list.emplace_back("VELLUMO_DOWNLOAD_MODELS_DIR", downloads.string());
    return list;
  }();
};

}  // namespace

TEST_F(InventoryTest, TierListsAndTheirRecords) {
  const auto& core = release("core.enc");
  const ModelAssetInfo standard{"Standard detector", core.url, shipped("core.enc"), "VELLUMO_STANDARD_MODEL_URL",
                                core.size, core.sha256};
  // Any value that is not a known tier yields the standard list, including non-strings and near
  // misses: "ultra-super" with a hyphen is not "ultra_super".
  for (const Json& value : {Json("anything"), Json(nullptr), Json(1), Json(""), Json("ultra-super"), Json::array()}) {
    const auto assets = _detection_model_assets(value);
    ASSERT_EQ(assets.size(), 1u) << value.dump();
    EXPECT_EQ(assets[0], standard) << value.dump();
  }

  // Size and hash are left empty in this record, so its size has to be asked from the server, as
  // the remote size test shows. Both ultra tiers share it.
  const ModelAssetInfo ultra_face{"Ultra face detector", DEFAULT_ULTRA_SCRFD_MODEL_URL(), shipped("aux1_ultra.enc"),
                                  "VELLUMO_ULTRA_SCRFD_MODEL_URL"};
  const auto& ultra = release("ultra.enc");
  // Surrounding blanks and letter case do not matter when a tier is matched.
  const auto ultra_assets = _detection_model_assets(" ULTRA ");
  ASSERT_EQ(ultra_assets.size(), 2u);
  EXPECT_EQ(ultra_assets[0], (ModelAssetInfo{"Ultra detector", ultra.url, shipped("ultra.enc"), "VELLUMO_ULTRA_MODEL_URL",
                                             ultra.size, ultra.sha256}));
  EXPECT_EQ(ultra_assets[1], ultra_face);

  const auto super_assets = _detection_model_assets("Ultra_Super");
  ASSERT_EQ(super_assets.size(), 2u);
  // The URL comes from the release table, but size and hash come from their own functions.
  EXPECT_EQ(super_assets[0],
            (ModelAssetInfo{"Ultra Super detector", release("ultra_super.enc").url, shipped("ultra_super.enc"),
                            "VELLUMO_ULTRA_SUPER_MODEL_URL", ULTRA_SUPER_COREML_PROTECTED_SIZE_BYTES(),
                            ULTRA_SUPER_COREML_PROTECTED_SHA256()}));
  EXPECT_EQ(super_assets[1], ultra_face);

  EXPECT_EQ(_body_reid_model_assets().at(0), (ModelAssetInfo{"Body ReID model", DEFAULT_BODY_REID_MODEL_URL(),
                                                             shipped("aux3.enc"), "VELLUMO_BODY_REID_MODEL_URL"}));
  // The hash is known while the size is not, so the two fields cannot be assumed to come as a
  // pair.
  EXPECT_EQ(_portrait_segmentation_model_assets().at(0),
            (ModelAssetInfo{"Portrait segmentation model", DEFAULT_PORTRAIT_SEGMENTATION_MODEL_URL(),
                            shipped("portrait_segmentation.enc"), "VELLUMO_PORTRAIT_SEGMENTATION_MODEL_URL",
                            std::nullopt, PORTRAIT_SEGMENTATION_SOURCE_SHA256()}));

  // Overrides are read at every call.
  ScopedVar override_url("VELLUMO_BODY_REID_MODEL_URL", "http://127.0.0.1:9/aux3.enc");
  EXPECT_EQ(_body_reid_model_assets().at(0).url, "http://127.0.0.1:9/aux3.enc");
}

// Sizes are requested in every call, yet the request count stays at zero because a size is looked
// up only for a missing asset.
TEST_F(InventoryTest, TheShippedSetIsCompleteAndAsksNoServer) {
  SizeServer sizes;
  serve_urls_from(sizes);
  for (const char* tier : {"standard", "ultra", "ultra_super"}) {
    EXPECT_TRUE(missing_detection_model_assets(tier, true).empty()) << tier;
  }
  EXPECT_TRUE(missing_body_reid_model_assets(true).empty());
  EXPECT_TRUE(missing_portrait_segmentation_model_assets(true).empty());
  EXPECT_EQ(sizes.count(), 0u);
}

// Nothing shipped: every file must come from the download folder, where each step below
// leaves a missing, damaged or good file.
TEST_F(InventoryTest, DownloadFolderWithMissingAndCorruptedFiles) {
  remove_shipped({"core.enc", "ultra.enc", "ultra_super.enc", "aux1_ultra.enc", "aux3.enc", "portrait_segmentation.enc"});
  using Inventory = std::function<std::vector<ModelAssetInfo>()>;
  // Each inventory is a function rather than a stored list, so it is evaluated again after every
  // arrangement. No remote sizes are requested here.
  const Inventory standard = [] { return missing_detection_model_assets("standard"); };
  const Inventory ultra = [] { return missing_detection_model_assets("ultra"); };
  const Inventory ultra_super = [] { return missing_detection_model_assets("ultra_super"); };
  const Inventory body = [] { return missing_body_reid_model_assets(); };
  const Inventory portrait = [] { return missing_portrait_segmentation_model_assets(); };

  struct Step {
    std::function<void()> arrange;
    // Refers to one of the named locals above, which outlive the table.
    const Inventory& inventory;
    std::vector<std::string> missing;
  };
  // The steps build on each other and cannot be reordered: files placed by one stay for the next.
  // The ultra_super step, for example, places just its detector and still expects nothing missing,
  // because the step before it left a good face detector.
  const Step steps[] = {
      {[] {}, standard, {"Standard detector"}},
      {[] {}, ultra, {"Ultra detector", "Ultra face detector"}},
      {[] {}, ultra_super, {"Ultra Super detector", "Ultra face detector"}},
      {[] {}, body, {"Body ReID model"}},
      {[] {}, portrait, {"Portrait segmentation model"}},
      // Same size, other content; then a file one byte short (not hashed); then the real file.
      {[&] { place(released("core.enc"), "core.enc", flipped("core.enc")); }, standard, {"Standard detector"}},
      {[&] { place(released("core.enc"), "core.enc", flipped("core.enc").substr(1)); }, standard, {"Standard detector"}},
      {[&] { place(released("core.enc"), "core.enc"); }, standard, {}},
      // A release file directly in the download folder belongs to no release.
      {[&] { place(downloads / "ultra.enc", "ultra.enc"); }, ultra, {"Ultra detector", "Ultra face detector"}},
      {[&] { place(released("ultra.enc"), "ultra.enc"); }, ultra, {"Ultra face detector"}},
      // The ultra face detector is held to its pinned model, so a damaged file stays missing.
      {[&] { place(downloads / "aux1_ultra.enc", "aux1_ultra.enc", flipped("aux1_ultra.enc")); }, ultra,
       {"Ultra face detector"}},
      {[&] { place(downloads / "aux1_ultra.enc", "aux1_ultra.enc"); }, ultra, {}},
      {[&] { place(released("ultra_super.enc"), "ultra_super.enc"); }, ultra_super, {}},
      // A folder, or a damaged body re-ID model, is not a model.
      {[&] { fs::create_directories(downloads / "aux3.enc"); }, body, {"Body ReID model"}},
      {[&] {
         // The previous step left a folder under this name, and a file cannot be written until it
         // is gone. It is empty, so a plain remove is enough.
         fs::remove(downloads / "aux3.enc");
         place(downloads / "aux3.enc", "aux3.enc", flipped("aux3.enc"));
       },
       body,
       {"Body ReID model"}},
      {[&] { place(downloads / "aux3.enc", "aux3.enc"); }, body, {}},
      {[&] { place(downloads / "portrait_segmentation.enc", "portrait_segmentation.enc", flipped("portrait_segmentation.enc")); },
       portrait,
       {"Portrait segmentation model"}},
      {[&] { place(downloads / "portrait_segmentation.enc", "portrait_segmentation.enc"); }, portrait, {}},
  };
  int index = 0;
  for (const auto& step : steps) {
    step.arrange();
    // Steps have no names, so the zero-based index identifies the failing one.
    EXPECT_EQ(labels_of(step.inventory()), step.missing) << "step " << index;
    ++index;
  }
  // With the shipped copies gone, the targets are the download paths, where the steps have by now
  // put good files.
  EXPECT_EQ(body_reid_model_target(), downloads / "aux3.enc");
  EXPECT_EQ(portrait_segmentation_model_target(), downloads / "portrait_segmentation.enc");
}

TEST_F(InventoryTest, AShippedCopyFailingItsPinIsBypassedForTheDownloadFolder) {
  const std::string damaged_face = flipped("aux1_ultra.enc");
  const std::string damaged_body = flipped("aux3.enc");
  place(shipped("aux1_ultra.enc"), "aux1_ultra.enc", damaged_face);
  place(shipped("aux3.enc"), "aux3.enc", damaged_body);
  place(shipped("portrait_segmentation.enc"), "portrait_segmentation.enc", flipped("portrait_segmentation.enc"));

  const auto ultra = missing_detection_model_assets("ultra");
  // The shipped ultra.enc is still intact, so the face detector alone is reported.
  ASSERT_EQ(labels_of(ultra), (std::vector<std::string>{"Ultra face detector"}));
  EXPECT_EQ(ultra[0].target, downloads / "aux1_ultra.enc");
  EXPECT_EQ(body_reid_model_target(), downloads / "aux3.enc");
  EXPECT_EQ(missing_body_reid_model_assets().at(0).target, downloads / "aux3.enc");
  // The portrait target moves even though nothing lies there yet.
  EXPECT_EQ(portrait_segmentation_model_target(), downloads / "portrait_segmentation.enc");
  // Working out targets and missing files creates no folder; the download path is still absent
  // after all the calls above.
  EXPECT_FALSE(fs::exists(downloads));

  // The shipped folder is never written.
  EXPECT_EQ(vsys::read_file_bytes(shipped("aux1_ultra.enc")), damaged_face);
  EXPECT_EQ(vsys::read_file_bytes(shipped("aux3.enc")), damaged_body);
}

TEST_F(InventoryTest, RemoteSizesOnlyForAssetsWithoutAPinnedSize) {
  // ultra_super.enc stays in place because this test does not ask about that tier.
  remove_shipped({"core.enc", "ultra.enc", "aux1_ultra.enc", "aux3.enc", "portrait_segmentation.enc"});
  SizeServer sizes;
  serve_urls_from(sizes);

  // The release table already pins this size, so the asset is reported as missing without a
  // request.
  EXPECT_EQ(sizes_of(missing_detection_model_assets("standard", true)),
            (std::vector<std::optional<std::int64_t>>{release("core.enc").size}));
  EXPECT_EQ(sizes.count(), 0u);
  // The detector keeps its pinned size and the face detector gets 4242 from the server, which
  // costs one request.
  EXPECT_EQ(sizes_of(missing_detection_model_assets("ultra", true)),
            (std::vector<std::optional<std::int64_t>>{release("ultra.enc").size, 4242}));
  EXPECT_EQ(sizes_of(missing_body_reid_model_assets(true)), (std::vector<std::optional<std::int64_t>>{3333}));
  EXPECT_EQ(sizes_of(missing_portrait_segmentation_model_assets(true)), (std::vector<std::optional<std::int64_t>>{2222}));
  // One request each for the face, body and portrait models; the two detectors added none.
  EXPECT_EQ(sizes.count(), 3u);
  // Without the flag the records keep no size and nothing is asked.
  EXPECT_EQ(sizes_of(missing_body_reid_model_assets()), (std::vector<std::optional<std::int64_t>>{std::nullopt}));
  EXPECT_EQ(sizes.count(), 3u);

  // A record filled in is a new record with every other field copied.
  const auto plain = missing_portrait_segmentation_model_assets().at(0);
  const auto sized = _with_remote_size(plain);
  EXPECT_EQ(sized, (ModelAssetInfo{plain.label, plain.url, plain.target, plain.url_env_name, 2222, plain.sha256}));
}

TEST(RemoteSize, ContentLengthOfTheFinalAnswer) {
  SizeServer sizes;
  struct Case {
    std::string path;
    std::optional<std::int64_t> expected;
  };
  // A length of 0 is a real answer and differs from no answer. A missing, empty or non-numeric
  // length gives no size, and so does a 404 even though its body has 99 bytes.
  const Case cases[] = {
      {"/aux3.enc", 3333}, {"/zero", 0},         {"/absent", std::nullopt}, {"/empty", std::nullopt},
      {"/text", std::nullopt}, {"/moved", 4242}, {"/missing", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_remote_size_bytes(sizes.server.url(c.path), 5s), c.expected) << c.path;

  std::lock_guard lock(sizes.mutex);
  // Seven cases make eight requests.
  ASSERT_EQ(sizes.requests.size(), std::size(cases) + 1);  // the redirect costs a second request
  for (const auto& request : sizes.requests) {
    // HEAD keeps a size query from transferring the model itself.
    EXPECT_EQ(request.method, "HEAD");
    EXPECT_EQ(request.headers.at("user-agent"), "Vellumo/1.0");
    EXPECT_TRUE(request.body.empty());
  }
}

TEST(RemoteSize, NoRequestWithoutAUrlAndNoAnswerFromAStalledServer) {
  // No URL, an empty one and text without a scheme all give an empty result rather than an
  // exception.
  EXPECT_EQ(_remote_size_bytes(std::nullopt), std::nullopt);
  EXPECT_EQ(_remote_size_bytes(""), std::nullopt);
  EXPECT_EQ(_remote_size_bytes("no scheme at all"), std::nullopt);

  // Nothing replies on this port, so the 300 ms limit has to end the call. The 5 s bound is
  // deliberately wide, so a slow machine does not fail the test.
  testsupport::SilentLoopbackListener silent;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(_remote_size_bytes("http://127.0.0.1:" + std::to_string(silent.port()) + "/aux3.enc", 300ms), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(PinnedModelValidators, MessagesPerFailure) {
  testsupport::TempDir tree;
  const fs::path missing = tree.path() / "aux1_ultra.enc";
  const std::string face = vsys::read_file_bytes(repository_models() / "aux1_ultra.enc");
  // The model taken out of its container, used below to write unwrapped files.
  const std::string face_model = read_model_bytes(repository_models() / "aux1_ultra.enc");
  std::string damaged_container = face;
  // Damages the container, so validation stops at the protection check and never gets to comparing
  // the model with its pins.
  damaged_container.back() ^= 1;
  // One byte shorter and not wrapped, so no protection check applies and the file fails on its
  // pins. The message then reports the original model size minus one.
  const std::string raw_other = face_model.substr(1);

  struct Case {
    std::function<void(const fs::path&)> validate;
    fs::path path;
    std::string expected;
  };
  // The last case is an intact container holding the wrong model: it opens, then fails the body
  // pins, and the message gives the size of the face model inside.
  const Case cases[] = {
      {validate_ultra_scrfd_model, repository_models() / "aux1_ultra.enc", "no error"},
      {validate_ultra_scrfd_model, tree.write("raw.onnx", face_model), "no error"},  // the same model, not wrapped
      {validate_body_reid_model, repository_models() / "aux3.enc", "no error"},
      {validate_ultra_scrfd_model, missing, "ModelDownloadError: Unable to read Ultra SCRFD model: " + missing.string()},
      {validate_ultra_scrfd_model, tree.write("damaged.enc", damaged_container),
       "ModelDownloadError: Ultra SCRFD model protection verification failed"},
      {validate_ultra_scrfd_model, tree.write("other.onnx", raw_other),
       "ModelDownloadError: Ultra SCRFD model does not match its qualified execution contract (plaintext size " +
           std::to_string(raw_other.size()) + " bytes)"},
      // Each model is held to its own pins.
      {validate_body_reid_model, repository_models() / "aux1_ultra.enc",
       "ModelDownloadError: Body ReID model does not match its qualified execution contract (plaintext size " +
           std::to_string(face_model.size()) + " bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { c.validate(c.path); }), c.expected) << c.path;
}

TEST(NormalizedSha256, Table) {
  const std::string hex64(64, 'a');
  const std::string env = "VELLUMO_PORTRAIT_SEGMENTATION_MODEL_SHA256";
  const std::string not_configured =
      "ModelDownloadError: portrait segmentation model SHA-256 is not configured; set " + env;
  const std::string invalid = "ModelDownloadError: portrait segmentation model SHA-256 in " + env + " is invalid";
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  // Blank input counts as not configured, while a wrong length (63 or 65) or a non-hex letter
  // counts as invalid. A good value comes back trimmed and in lower case.
  const Case cases[] = {
      {std::nullopt, not_configured},
      {"", not_configured},
      {" \t\n ", not_configured},
      {std::string(63, 'a'), invalid},
      {std::string(65, 'a'), invalid},
      {std::string(63, 'a') + "g", invalid},
      {"  " + std::string(64, 'A') + " ", hex64},
  };
  for (const auto& c : cases) {
    std::string result;
    const std::string error = error_of([&] {
      // The view points into the table entry, which outlives the call. The explicit optional keeps
      // an absent value distinct from an empty string.
      result = _normalized_sha256(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt,
                                  "portrait segmentation", env);
    });
    // On success the normalized value is compared, otherwise the error text, so one expected
    // string serves both outcomes.
    EXPECT_EQ(error == "no error" ? result : error, c.expected) << c.value.value_or("<none>");
  }
}

TEST(DownloadCancellation, OnlyASetSourceCancels) {
  // Stands for a source that cannot tell whether it is set. Its error must not be reported as a
  // cancellation.
  struct Failing : vsys::CancelSource {
    bool is_set() const override { throw vsys::OSError("cancel file unreadable"); }
  };
  vsys::CancelFlag flag;
  // A null source means the download cannot be cancelled, and an unset flag lets it go on.
  EXPECT_NO_THROW(_raise_if_model_download_cancelled(nullptr));
  EXPECT_NO_THROW(_raise_if_model_download_cancelled(&flag));
  // The flag is set on another thread and joined before the check, so the result does not depend
  // on timing.
  std::thread([&] { flag.set(); }).join();
  EXPECT_EQ(error_of([&] { _raise_if_model_download_cancelled(&flag); }), "ModelDownloadCancelled: Download cancelled.");
  // An error of the source itself passes through.
  const Failing failing;
  EXPECT_EQ(error_of([&] { _raise_if_model_download_cancelled(&failing); }), "OSError: cancel file unreadable");
}

TEST(PortraitTempPath, FreshNameBesideTheTarget) {
  const fs::path target = "/data/models/portrait_segmentation.enc";
  // The target's file name, two numbers joined by a hyphen, 32 lower-case hex digits and ".tmp".
  // The match covers the whole name, so extra text at either end fails.
  const std::regex form(R"(portrait_segmentation\.enc\.[0-9]+-[0-9]+-[0-9a-f]{32}\.tmp)");
  std::set<fs::path> seen;
  for (int i = 0; i < 3; ++i) {
    const fs::path path = _portrait_model_temp_path(target);
    EXPECT_EQ(path.parent_path(), target.parent_path());
    EXPECT_TRUE(std::regex_match(path.filename().string(), form)) << path;
    // The insert reports false for a name seen before, so repeated calls for one target must
    // differ.
    EXPECT_TRUE(seen.insert(path).second);
  }
  fs::path other_thread;
  // A name made on another thread must differ from the earlier ones too.
  std::thread([&] { other_thread = _portrait_model_temp_path(target); }).join();
  EXPECT_TRUE(seen.insert(other_thread).second);
  // Making a name touches no disk. This relies on /data/models not existing on the machine that
  // runs the test.
  EXPECT_FALSE(fs::exists(target.parent_path()));
}
