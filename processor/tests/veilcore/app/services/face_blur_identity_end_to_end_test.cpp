// Selective blur end to end on the shipped models: an ffmpeg-made clip of two moving fixture
// people, one of them in the staff folder, redacted by the video job and checked frame by
// frame, for faces and for bodies, under both staff policies; and the review crops it leaves.
#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <set>
#include <string>
#include <vector>

#include "../../../process_media/job_test_support.h"
#include "media_files.h"
#include "process_media/video.h"
#include "system/env.h"
#include "system/errors.h"
#include "test_frames.h"
#include "testsupport.h"
#include "veilcore/app/core/paths.h"

namespace veilcore {
namespace {

namespace fs = std::filesystem;
using testsupport::FixtureBody;
using testsupport::FixtureFace;

// Review crops go to the user data folder, which is fixed once per process.
const bool kUserData = testsupport::before_tests_of(__FILE__, [] { testsupport::temporary_user_data_dir(); });

constexpr int kFrames = 12;
const cv::Size kSize(640, 480);

// The background: dark, with corners for the tracker's camera-motion estimate to hold on.
cv::Mat background() { return testsupport::textured_frame(kSize) * 0.3; }

cv::Point staff_face_at(int i) { return {180 + 6 * i, 250}; }
cv::Point other_face_at(int i) { return {470, 210 + 4 * i}; }
cv::Rect face_area(cv::Point centre) { return {centre.x - 40, centre.y - 50, 80, 100}; }  // inside the white block
cv::Rect staff_body_at(int i) { return {110 + 5 * i, 120, 100, 240}; }
cv::Rect other_body_at(int i) { return {400, 110 + 3 * i, 100, 240}; }
cv::Rect body_area(const cv::Rect& body) { return {body.x + 15, body.y + 20, body.width - 30, body.height - 40}; }

using testsupport::mean_change;

std::vector<cv::Mat> decoded(const fs::path& path) {
  std::vector<cv::Mat> frames;
  cv::VideoCapture capture(path.string(), cv::CAP_FFMPEG);
  for (cv::Mat frame; capture.read(frame);) frames.push_back(frame.clone());
  return frames;
}

// The frames drawn, then encoded by ffmpeg into an H.264 clip.
fs::path make_clip(const fs::path& dir, bool bodies) {
  for (int i = 0; i < kFrames; ++i) {
    cv::Mat frame = background();
    if (bodies) {
      testsupport::draw_fixture_body(frame, FixtureBody::red_head, staff_body_at(i));
      testsupport::draw_fixture_body(frame, FixtureBody::blue_legs, other_body_at(i));
    } else {
      testsupport::draw_fixture_face(frame, FixtureFace::red_head, staff_face_at(i));
      testsupport::draw_fixture_face(frame, FixtureFace::bare, other_face_at(i));
    }
    char name[32];
    std::snprintf(name, sizeof name, "frame_%02d.png", i);
    cv::imwrite((dir / name).string(), frame);
  }
  const fs::path clip = dir / "clip.mp4";
  testsupport::make_media({"-framerate", "10", "-i", (dir / "frame_%02d.png").string(), "-c:v", "libx264", "-pix_fmt",
                           "yuv420p", "-crf", "10", clip.string()});
  return clip;
}

// The staff folder as a user fills it: Alice's photo (Hat's for bodies) in its own folder.
fs::path make_staff_folder(const fs::path& dir, bool bodies) {
  const fs::path root = dir / "staff";
  if (bodies) {
    cv::Mat photo(220, 100, CV_8UC3, cv::Scalar(25, 20, 30));
    testsupport::draw_fixture_body(photo, FixtureBody::red_head, {10, 11, 80, 198});
    fs::create_directories(root / "bodies/Hat");
    cv::imwrite((root / "bodies/Hat/1.png").string(), photo);
  } else {
    cv::Mat photo(480, 640, CV_8UC3, cv::Scalar(25, 20, 30));
    testsupport::draw_fixture_face(photo, FixtureFace::red_head, {320, 240});
    fs::create_directories(root / "Alice");
    cv::imwrite((root / "Alice/1.png").string(), photo);
  }
  return root;
}

Json request(const fs::path& clip, const fs::path& out, const fs::path& staff, const std::string& policy, bool bodies) {
  Json detection = {{"selectiveBlur", true}, {"staffPolicy", policy}};
  if (bodies) {
    detection["targets"] = {"body"};
    detection["selectiveBlurTarget"] = "body";
  }
  return {{"operation", "redact_video"},
          {"input_path", clip.string()},
          {"staff_gallery_dir", staff.string()},
          {"save_review_crops", true},
          {"settings", {{"detection", detection}, {"blur", {{"blurType", "solid"}}}, {"export", {{"outputFolder", out.string()}}}}}};
}

std::set<fs::path> review_crops() {
  std::set<fs::path> files;
  const fs::path root = USER_DATA_DIR() / "review_crops";
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files.insert(entry.path());
  }
  return files;
}

// Share of pure-red pixels: the staff member's head (or hat) colour, which the other person lacks.
double red_share(const cv::Mat& image) {
  cv::Mat red;
  cv::inRange(image, cv::Scalar(0, 0, 150), cv::Scalar(80, 80, 255), red);
  return cv::countNonZero(red) / static_cast<double>(image.total());
}

struct Case {
  bool bodies;
  const char* policy;
};
void PrintTo(const Case& c, std::ostream* out) { *out << (c.bodies ? "bodies, " : "faces, ") << c.policy; }

class SelectiveBlurEndToEnd : public testing::TestWithParam<Case> {};

TEST_P(SelectiveBlurEndToEnd, TheStaffMemberIsTreatedByThePolicyFromTheFrameTheirTrackResolves) {
  const auto [bodies, policy] = GetParam();
  const bool keep_staff = std::string(policy) == "keep_visible";
  const testsupport::TempDir dir;
  job_test_support::ProtocolCapture protocol;
  const fs::path clip = make_clip(dir.path(), bodies);
  const fs::path staff = make_staff_folder(dir.path(), bodies);
  const std::set<fs::path> crops_before = review_crops();

  const Json result = process_video(request(clip, dir / "out", staff, policy, bodies));
  ASSERT_EQ(result["status"], "complete") << result.dump();
  const auto input = decoded(clip);
  const auto output = decoded(dir / "out/clip_blurred.mp4");
  ASSERT_EQ(input.size(), static_cast<std::size_t>(kFrames));
  ASSERT_EQ(output.size(), input.size());

  // Who the policy shows: the staff member, or everyone else. Until their track resolves they
  // are hidden; from then on they are shown, while the other is hidden in every frame.
  std::optional<int> resolved;
  for (int i = 0; i < kFrames; ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const cv::Rect staff_area = bodies ? body_area(staff_body_at(i)) : face_area(staff_face_at(i));
    const cv::Rect other_area = bodies ? body_area(other_body_at(i)) : face_area(other_face_at(i));
    const double staff_change = mean_change(input[i], output[i], staff_area);
    const double other_change = mean_change(input[i], output[i], other_area);
    // Shown: only the two encodings' own shift of the colours (about 4 levels on white).
    const bool staff_shown = staff_change < 12.0;
    const bool other_shown = other_change < 12.0;
    EXPECT_TRUE(staff_shown || staff_change > 40.0) << staff_change;  // either kept or hidden
    EXPECT_TRUE(other_shown || other_change > 40.0) << other_change;
    const bool shown = keep_staff ? staff_shown : other_shown;
    const bool hidden_one_shown = keep_staff ? other_shown : staff_shown;
    if (!resolved && shown) resolved = i;
    if (resolved) {
      EXPECT_TRUE(shown) << "once known, stays visible";
    }
    EXPECT_FALSE(hidden_one_shown) << "hidden in every frame";
  }
  ASSERT_TRUE(resolved.has_value());
  EXPECT_LE(*resolved, 2) << "the track resolves within its first frames";

  // One crop per tracked person who is not staff, taken from the frame; never the staff member.
  std::vector<fs::path> crops;
  for (const fs::path& file : review_crops()) {
    if (!crops_before.contains(file)) crops.push_back(file);
  }
  ASSERT_EQ(crops.size(), 1u);
  const cv::Mat crop = cv::imread(crops[0].string());
  ASSERT_FALSE(crop.empty());
  EXPECT_LT(red_share(crop), 0.01) << crops[0];
  EXPECT_GT(crop.total(), 1000u) << crops[0];
  EXPECT_TRUE(crops[0].filename().string().starts_with("track_")) << crops[0];
}

INSTANTIATE_TEST_SUITE_P(FacesAndBodies, SelectiveBlurEndToEnd,
                         testing::Values(Case{false, "keep_visible"}, Case{false, "blur_staff"},
                                         Case{true, "keep_visible"}, Case{true, "blur_staff"}),
                         [](const auto& info) {
                           return std::string(info.param.bodies ? "Bodies" : "Faces") +
                                  (std::string(info.param.policy) == "keep_visible" ? "KeepStaffVisible" : "BlurStaff");
                         });

TEST(SelectiveBlurEndToEndFailures, AJobThatBlursStaffFailsWithoutItsStaffFolderAndWritesNothing) {
  const testsupport::TempDir dir;
  job_test_support::ProtocolCapture protocol;
  const fs::path clip = make_clip(dir.path(), false);
  testsupport::expect_error<vsys::RuntimeError>(
      [&] { process_video(request(clip, dir / "out", dir / "nobody", "blur_staff", false)); },
      "The staff photo folder could not be loaded, so staff cannot be blurred: " + (dir / "nobody").string() +
          " does not exist.");
  EXPECT_TRUE(testsupport::files_beside(dir / "out/clip_blurred.mp4").empty());
  EXPECT_FALSE(fs::exists(dir / "out/clip_blurred.mp4"));

  // Keeping staff visible needs no staff: everyone is hidden.
  const Json kept = process_video(request(clip, dir / "out", dir / "nobody", "keep_visible", false));
  EXPECT_EQ(kept["status"], "complete") << kept.dump();
}

}  // namespace
}  // namespace veilcore
