/*
 * Pins the helpers that previews rely on: the output path, the detection signature, the cache key
 * built on that signature, the effective blur strength and the debug boxes. The functions are
 * called directly, without a worker or a model, and the inputs are mostly paths and settings made
 * up in the test. Fixed digests guard the stored keys: if the hashed text changes, detections
 * filed earlier are no longer found. The cache key test works on a real folder, because that key
 * follows the files in it.
 */
#include "process_media/preview_support.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <functional>
#include <set>

#include "system/runtime_dir.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using veilcore::BlurConfig;
using veilcore::Json;

TEST(PreviewOutputPath, AnExplicitPathElseAStableFileInThePreviewFolder) {
  const Json both = {{"preview_output_path", "/x/p.jpg"}, {"output_path", "/x/o.jpg"}};
  EXPECT_EQ(veilcore::_preview_output_path_for(both, "/in/a.jpg"), "/x/p.jpg");
  // An empty preview_output_path counts as not given, so output_path is next in line. The relative
  // path comes back as written.
  const Json output_only = {{"preview_output_path", ""}, {"output_path", "rel/o.jpg"}};
  EXPECT_EQ(veilcore::_preview_output_path_for(output_only, "/in/a.jpg"), "rel/o.jpg");

  // With neither field set, the name is the stem, 12 digits of a digest of the input path, and
  // "-preview.jpg". The input need not exist.
  EXPECT_EQ(veilcore::_preview_output_path_for(Json::object(), "/no/such/dir/clip.mp4"),
            vsys::private_runtime_dir() / "previews" / "clip-5e4b11f23e1d-preview.jpg");
  // Only the last extension is dropped: the stem of "archive.tar.gz" is "archive.tar", which
  // together with the dash makes the 12 characters compared.
  EXPECT_EQ(veilcore::_preview_output_path_for(Json::object(), "/no/such/archive.tar.gz").filename().string().substr(0, 12),
            "archive.tar-");

  // Two inputs with the same file name in different folders must not overwrite each other's
  // preview.
  testsupport::TempDir dir;
  const auto first = dir.write("a/photo.jpg", "1");
  const auto second = dir.write("b/photo.jpg", "2");
  fs::create_symlink(first, dir / "link.jpg");
  const auto path_of = [](const fs::path& input) { return veilcore::_preview_output_path_for(Json::object(), input); };
  EXPECT_NE(path_of(first), path_of(second));
  // A link resolves to its target's digest; its own name still gives the stem.
  const std::string digest = path_of(first).filename().string().substr(6, 12);
  // "photo-" is 6 characters long, so the digest taken above starts at position 6.
  EXPECT_EQ(path_of(dir / "link.jpg").filename(), "link-" + digest + "-preview.jpg");
  EXPECT_EQ(path_of(dir / "a/../a/./photo.jpg"), path_of(first));
}

TEST(PreviewDetectionSignature, HashesTheDetectionSettingsAndTheResolvedInput) {
  const fs::path input = "/no/such/dir/clip.mp4";
  // The accented folder name makes the digest depend on the escaping of non-ASCII text.
  const BlurConfig base{.staff_gallery_dir = "/galerie/\u00e9quipe"};
  // The digest of the sorted, ASCII-escaped JSON text of the 22 detection settings.
  EXPECT_EQ(veilcore::_preview_detection_signature(Json::object(), base, input),
            "609e45ce8e4a30f6ee40b6ddd85b96c82f30f9f6");

  const auto signature = [&](const BlurConfig& config, const fs::path& path = "/no/such/dir/clip.mp4") {
    return veilcore::_preview_detection_signature(Json::object(), config, path);
  };
  const std::string reference = signature(base);
  // Settings that only steer the rendering, or who is blurred, leave the signature alone, so
  // changing them does not force a new detection.
  for (const BlurConfig& same : {BlurConfig{.blur_type = "solid", .blur_intensity = 3, .staff_gallery_dir = "/galerie/\u00e9quipe"},
                                 BlurConfig{.overlay_ids = {"builtin_smiley"}, .face_padding = 0.4,
                                            .identity_policy = {{"person_1", "unblur"}},
                                            .staff_gallery_dir = "/galerie/\u00e9quipe"}}) {
    EXPECT_EQ(signature(same), reference);
  }
  // Each copy differs from the base in one setting, so a failure points at the field that is no
  // longer hashed.
  std::vector<BlurConfig> different(8, base);
  different[0].face_threshold = 0.31;
  different[1].max_faces = 49;
  different[2].frame_stride = 2;
  different[3].detection_model = "ultra";
  different[4].enable_plate_detection = true;
  different[5].staff_gallery_dir.reset();
  // Unset, false and true are three different values here: the base leaves the field unset, and
  // both explicit values must differ from it.
  different[6].enable_head_detection = false;
  different[7].enable_head_detection = true;
  std::set<std::string> seen = {reference};
  for (const auto& config : different) EXPECT_TRUE(seen.insert(signature(config)).second);
  EXPECT_NE(signature(base, "/no/such/other/clip.mp4"), reference);
  EXPECT_EQ(signature(base, "/no/such/dir/../dir/clip.mp4"), reference);

  EXPECT_EQ(veilcore::_preview_detection_signature({{"preview_detection_signature", "abc"}}, base, input), "abc");
  EXPECT_EQ(veilcore::_preview_detection_signature({{"preview_detection_signature", ""}}, base, input), reference);
}

// Stored detections are filed under the gallery content they were matched against: what the
// user does to a staff photo gives another key, an untouched folder the same one.
TEST(DetectionCacheKey, FollowsTheStaffFoldersContentWhileStaffAreMatched) {
  testsupport::TempDir dir;
  const auto staff = dir.mkdir("staff");
  dir.write("staff/faces/Alice/1.png", "alice");
  dir.write("staff/bodies/Bob/1.png", "bob");
  // Matching takes three things together: Selective Blur on, a staff folder named and embeddings
  // not skipped. Each config in the loop below lacks one of them.
  const BlurConfig matching{.selective_blur = true, .staff_gallery_dir = staff.string()};
  const auto key = [](const BlurConfig& config) { return veilcore::_detection_cache_key("sig", config); };

  for (const BlurConfig& unmatched : {BlurConfig{.staff_gallery_dir = staff.string()},
                                      BlurConfig{.selective_blur = true, .staff_gallery_dir = staff.string(),
                                                 .skip_embeddings = true},
                                      BlurConfig{.selective_blur = true},
                                      BlurConfig{.selective_blur = true, .staff_gallery_dir = ""}}) {
    EXPECT_EQ(key(unmatched), "sig") << "no gallery is consulted";
  }
  const std::string first = key(matching);
  EXPECT_EQ(first.substr(0, 3), "sig");
  EXPECT_NE(first, "sig");
  EXPECT_EQ(key(matching), first) << "an untouched folder";
  dir.write("staff/faces/notes.txt", "no photo");
  EXPECT_EQ(key(matching), first) << "what is no photo is no part of it";

  std::set<std::string> seen = {first};
  // The steps build on each other and must run in this order. Putting back the same bytes under
  // the same name must still give a key not seen before.
  const struct {
    const char* name;
    std::function<void()> change;
  } changes[] = {
      {"a face photo removed", [&] { fs::remove(staff / "faces/Alice/1.png"); }},
      {"a face photo put back", [&] { dir.write("staff/faces/Alice/1.png", "alice"); }},
      {"a body photo swapped for another with its size and time",
       [&] {
         // "BOB" is as long as "bob" and gets the old time, so a key built from name, size and
         // modification time alone would miss the swap.
         const auto modified = fs::last_write_time(staff / "bodies/Bob/1.png");
         const auto copy = dir.write("copy.png", "BOB");
         fs::last_write_time(copy, modified);
         fs::rename(copy, staff / "bodies/Bob/1.png");
       }},
      {"a face folder renamed", [&] { fs::rename(staff / "faces/Alice", staff / "faces/Ann"); }},
  };
  for (const auto& change : changes) {
    change.change();
    EXPECT_TRUE(seen.insert(key(matching)).second) << change.name;
  }
}

TEST(EffectiveBlurIntensity, FollowsTheRenderersScale) {
  // Gaussian strengths go up to the next odd number, at least 3: 50 gives 51 and 51 stays. The
  // pixelated rows fit 2 + intensity / 4 in whole numbers, with negatives taken as 0: 50 gives 2 +
  // 12 = 14.
  const struct {
    const char* type;
    int intensity;
    int strength;
  } cases[] = {
      {"gaussian", 100, 101}, {"gaussian", 50, 51}, {"gaussian", 51, 51},   {"gaussian", 4, 5},
      {"gaussian", 2, 3},     {"gaussian", 0, 3},   {"gaussian", -7, 3},    {"pixelated", 100, 27},
      {"pixelated", 50, 14},  {"pixelated", 8, 4},  {"pixelated", 7, 3},    {"pixelated", 4, 3},
      {"pixelated", 3, 2},    {"pixelated", 0, 2},  {"pixelated", -100, 2}, {"solid", 100, 100},
      {"overlay", 37, 37},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(veilcore::_effective_blur_intensity(BlurConfig{.blur_type = c.type, .blur_intensity = c.intensity}),
              c.strength)
        << c.type << " " << c.intensity;
  }
}

TEST(DebugBoxesIfEnabled, DrawsOnlyWhenAskedAndThereAreRecords) {
  const Json records = Json::parse(R"([{"bbox": [2, 10, 30, 30], "track_id": 1}])");
  const auto drawn = [&](bool enabled, const Json& faces) {
    cv::Mat frame(40, 40, CV_8UC3, cv::Scalar(0, 0, 0));
    cv::Mat& result = veilcore::_draw_debug_boxes_if_enabled(frame, faces, BlurConfig{.draw_debug_boxes = enabled});
    EXPECT_EQ(&result, &frame);
    // countNonZero takes a single channel only, so the three colour channels are laid out as one.
    return cv::countNonZero(frame.reshape(1)) > 0;
  };
  EXPECT_TRUE(drawn(true, records));
  EXPECT_FALSE(drawn(true, Json::array()));
  EXPECT_FALSE(drawn(false, records));
}
