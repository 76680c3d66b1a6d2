/*
 * Checks how detection records (boxes and face landmarks held as JSON) are carried from one video
 * frame to another by measured image motion. The early tests pin the building blocks: cleaning
 * boxes and landmarks, shrinking a frame to grey, and shifting or widening one record. The later
 * ones drive the whole propagation, where each record ends up marked "optical_flow" with its
 * motion or "expanded_fallback" with a wider box. Real textures exercise the actual flow routine,
 * while exact limits are tested by swapping in a scripted one. That routine is shared state set
 * through a setter that returns the previous one, so a test that replaces it has to put the old
 * one back.
 */
#include "process_media/motion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "test_frames.h"

using veilcore::DetectionBox;
using veilcore::Json;

namespace {

Json J(const char* text) { return Json::parse(text); }

// JSON text has no spelling for NaN or infinity, so the cases that need them build their arrays
// from these constants instead of parsing a string.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The texture moved by (dx, dy) pixels, edges repeated.
cv::Mat shifted(const cv::Mat& image, double dx, double dy) {
  cv::Mat moved;
  // Without the inverse-map flag, warpAffine reads this matrix as source to destination: what was
  // at x lands at x + dx. A positive dx therefore moves the picture right, the same sign the
  // propagation is expected to report.
  const cv::Mat transform = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, dy);
  // The reflecting border fills the uncovered strip with mirrored texture, so the shift adds no
  // flat black band that would itself look like a change in the picture.
  cv::warpAffine(image, moved, transform, image.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
  return moved;
}

cv::Mat gray_texture(cv::Size size, int seed = 7) {
  cv::Mat gray;
  cv::cvtColor(testsupport::textured_frame(size, seed), gray, cv::COLOR_BGR2GRAY);
  return gray;
}

// Reads integers and fractions alike as double, so boxes can be compared with a tolerance however
// their numbers are stored.
std::vector<double> numbers(const Json& list) {
  std::vector<double> values;
  for (const Json& v : list) values.push_back(v.get<double>());
  return values;
}

}  // namespace

TEST(SafeBbox, ClampsOrdersAndRejectsWhatIsNoBox) {
  // Corners are sorted per axis and then held inside the frame: [50, 20, 10, 80] becomes 10, 20,
  // 50, 80. Values that convert to numbers count, so "12.5" is 12.5 and true is 1, which then
  // sorts ahead of the 2 on the y axis. A box squeezed to zero width is still a box; too few
  // values, text that is no number, NaN and infinity give none.
  const struct {
    Json value;
    int width, height;
    std::optional<DetectionBox> box;
  } cases[] = {
      {J("[50, 20, 10, 80]"), 100, 100, DetectionBox{10, 20, 50, 80}},
      {J("[-20, -5, 130, 90]"), 100, 80, DetectionBox{0, 0, 100, 80}},
      {J("[-50, 10, -10, 20]"), 100, 100, DetectionBox{0, 10, 0, 20}},  // collapses onto the edge
      {J("[1, 2, 3, 4, \"ignored\"]"), 100, 100, DetectionBox{1, 2, 3, 4}},
      {J("[\"12.5\", 2, 30, true]"), 100, 100, DetectionBox{12.5, 1, 30, 2}},
      {J("[1, 2, 3]"), 100, 100, std::nullopt},
      {J("{\"x\": 1}"), 100, 100, std::nullopt},
      {J("[\"abc\", 2, 3, 4]"), 100, 100, std::nullopt},
      {Json::array({1.0, kNaN, 3.0, 4.0}), 100, 100, std::nullopt},
      {Json::array({1.0, 2.0, kInf, 4.0}), 100, 100, std::nullopt},
      {Json(), 100, 100, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(veilcore::_safe_bbox(c.value, c.width, c.height), c.box) << c.value.dump();
}

TEST(SafeFaceLandmarks, FivePointsClampedToTheLastPixelWithEyesApart) {
  // Only the second eye moves; the first stays at (10, 10). The two calls below put the eyes 1.96
  // and 2.0 pixels apart, so the limit lies between them and 2.0 itself must pass.
  const auto five = [](double second_eye_x) {
    return Json::array({Json::array({10.0, 10.0}), Json::array({second_eye_x, 10.0}), Json::array({15, 15}),
                        Json::array({11, 20}), Json::array({19, 20})});
  };
  EXPECT_FALSE(veilcore::_safe_face_landmarks(five(11.96), 100, 100));
  EXPECT_TRUE(veilcore::_safe_face_landmarks(five(12.0), 100, 100));

  // Points are held to the last pixel index, unlike boxes, which may reach the full width. In
  // 100x80, x = 100 becomes 99 and (-3, 120) becomes (0, 79).
  const auto clamped = veilcore::_safe_face_landmarks(J("[[0, 0], [100, 5, 0.9], [50, 50], [-3, 120], [60, 70]]"), 100, 80);
  ASSERT_TRUE(clamped);
  EXPECT_EQ((*clamped)[1], (std::array<double, 2>{99, 5}));  // width − 1, and a score is ignored
  EXPECT_EQ((*clamped)[3], (std::array<double, 2>{0, 79}));

  // One bad point rejects the whole set. In order: four points, six points, a point with one
  // coordinate, a coordinate that is text, a null value, and a NaN.
  for (const Json& bad : {J("[[0,0],[9,0],[5,5],[2,8]]"), J("[[0,0],[9,0],[5,5],[2,8],[8,8],[1,1]]"),
                          J("[[0,0],[9],[5,5],[2,8],[8,8]]"), J("[[0,0],[9,0],[5,\"x\"],[2,8],[8,8]]"), Json(),
                          Json::array({Json::array({0.0, 0.0}), Json::array({kNaN, 0.0}), Json::array({5, 5}),
                                       Json::array({2, 8}), Json::array({8, 8})})}) {
    EXPECT_FALSE(veilcore::_safe_face_landmarks(bad, 100, 100)) << bad.dump();
  }
}

TEST(MotionGrayFrame, LongestEdgeAtMost640WithItsScale) {
  const struct {
    int width, height;
    int gray_width, gray_height;
    double scale;
  } cases[] = {
      {1920, 1080, 640, 360, 1.0 / 3.0},
      {640, 480, 640, 480, 1.0},
      {1280, 5, 640, 2, 0.5},   // 2.5 rounds to the even 2
      {6400, 5, 640, 1, 0.1},   // 0.5 rounds to 0 and is raised to 1
  };
  // The picture is one flat colour because only size, type and scale matter here. The scale is
  // grey size over frame size, so 1920 wide gives 640 / 1920 = 1/3.
  for (const auto& c : cases) {
    const auto motion = veilcore::_motion_gray_frame(cv::Mat(c.height, c.width, CV_8UC3, cv::Scalar(10, 20, 30)));
    ASSERT_FALSE(motion.gray.empty()) << c.width;
    EXPECT_EQ(motion.gray.size(), cv::Size(c.gray_width, c.gray_height)) << c.width;
    EXPECT_EQ(motion.gray.type(), CV_8UC1);
    EXPECT_TRUE(motion.gray.isContinuous());
    EXPECT_DOUBLE_EQ(motion.scale, c.scale) << c.width;
  }

  const cv::Mat gray(240, 320, CV_8UC1, cv::Scalar(9));
  const auto same = veilcore::_motion_gray_frame(gray);
  EXPECT_EQ(same.gray.data, gray.data);  // nothing to change: no copy
  EXPECT_EQ(same.scale, 1.0);

  // Two channels, no picture at all, and a picture with no rows. They yield an empty grey frame
  // with scale 1.0 rather than an exception, and the propagation test below shows an empty frame
  // leading to the fallback.
  for (const cv::Mat& unusable : {cv::Mat(480, 640, CV_8UC2), cv::Mat(), cv::Mat(0, 640, CV_8UC3)}) {
    const auto none = veilcore::_motion_gray_frame(unusable);
    EXPECT_TRUE(none.gray.empty());
    EXPECT_EQ(none.scale, 1.0);
  }
}

TEST(StrideMotionAdjustment, WorkedExamplesIn640x480) {
  const struct {
    const char* box;
    double dx, dy;
    bool fallback;
    std::vector<double> expected;
  } cases[] = {
      {"[100, 100, 150, 200]", 10, -5, false, {106.0, 87.0, 164.0, 203.0}},
      {"[100, 100, 150, 200]", 0, 0, true, {87.5, 75.0, 162.5, 225.0}},
      {"[10, 10, 20, 15]", 0, 0, true, {4.0, 4.0, 26.0, 21.0}},
      {"[620, 400, 630, 470]", 15, 0, false, {633.0, 394.4, 640.0, 475.6}},
      {"[300, 300, 300, 300]", 0, 0, false, {298.0, 298.0, 302.0, 302.0}},  // zero size grows by the floor
  };
  // The box is shifted, then grown on each side by 8% of its own width or height, at least 2
  // pixels. The first case has size 50x100: x goes 100 + 10 - 4 = 106 and y goes 100 - 5 - 8 = 87.
  // The fallback grows by 25% instead, at least 6 pixels, so a 10x5 box gains 6 on every side.
  // Results are held to the frame: 630 + 15 + 2 = 647 becomes 640.
  for (const auto& c : cases) {
    const Json face = {{"raw_bbox", J(c.box)}, {"class_name", "face"}};
    const Json moved = veilcore::_adjust_detection_for_stride_motion(face, 640, 480, c.fallback, c.dx, c.dy);
    const auto box = numbers(moved["raw_bbox"]);
    ASSERT_EQ(box.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(box[i], c.expected[i], 1e-9) << c.box;
    EXPECT_EQ(moved["_stride_motion"], c.fallback ? "expanded_fallback" : "optical_flow");
    // The motion is stored only when it was measured, so a reader can't mistake a fallback for a
    // measured motion of zero.
    EXPECT_EQ(moved.contains("_stride_motion_dx"), !c.fallback);
    EXPECT_EQ(moved["class_name"], "face");
  }
}

TEST(StrideMotionAdjustment, KeyPointsMoveUnlessTheMotionIsAFallback) {
  const Json kps = J("[[100, 100], [120, 100], [110, 110], [102, 120], [118, 120]]");
  const Json face = {{"bbox", J("[90, 90, 130, 130]")}, {"scrfd_kps", kps}, {"track_id", 4}};

  // The record has key points only under "scrfd_kps", yet the result carries them as "landmarks".
  // A shift of 530 takes x = 100 to 630, while 120 would reach 650 and is held at 639.
  const Json moved = veilcore::_adjust_detection_for_stride_motion(face, 640, 480, false, 530, -2);
  EXPECT_EQ(moved["landmarks"][0], J("[630.0, 98.0]"));
  EXPECT_EQ(moved["landmarks"][1], J("[639.0, 98.0]"));  // clamped to the last pixel, not the width
  EXPECT_EQ(moved["landmarks_count"], 5);
  EXPECT_EQ(moved["track_id"], 4);

  // Feeds the moved record back in, so there are landmarks to lose. With the motion unknown their
  // positions no longer hold, and both key point fields go while the count drops to 0.
  const Json widened = veilcore::_adjust_detection_for_stride_motion(moved, 640, 480, true);
  EXPECT_FALSE(widened.contains("landmarks"));
  EXPECT_FALSE(widened.contains("scrfd_kps"));
  EXPECT_EQ(widened["landmarks_count"], 0);
  EXPECT_TRUE(moved.contains("landmarks"));  // the input is never changed
  EXPECT_EQ(face, (Json{{"bbox", J("[90, 90, 130, 130]")}, {"scrfd_kps", kps}, {"track_id", 4}}));
}

TEST(StrideMotionAdjustment, WithoutAUsableBoxTheWholeFrameIsCovered) {
  // The first record has landmarks but no box, the second has one box that is too short and one
  // that is not numeric. The call passes a measured motion of (5, 5), but with nothing to shift
  // the result is a fallback over the full frame, without landmarks.
  for (const Json& face : {J(R"({"class_name": "face", "landmarks": [[1,1],[9,1],[5,5],[2,8],[8,8]]})"),
                           J(R"({"raw_bbox": [1, 2, 3], "bbox": ["a", "b", "c", "d"]})")}) {
    const Json moved = veilcore::_adjust_detection_for_stride_motion(face, 320, 240, false, 5, 5);
    EXPECT_EQ(moved["raw_bbox"], J("[0.0, 0.0, 320.0, 240.0]"));
    EXPECT_EQ(moved["bbox"], J("[0.0, 0.0, 320.0, 240.0]"));
    EXPECT_EQ(moved["_stride_motion"], "expanded_fallback");
    EXPECT_FALSE(moved.contains("_stride_motion_dx"));
    EXPECT_FALSE(moved.contains("landmarks"));
    EXPECT_EQ(moved["landmarks_count"], 0);
  }
  // One usable box is moved, the unusable one is left as it was.
  const Json mixed = veilcore::_adjust_detection_for_stride_motion(J(R"({"raw_bbox": [10, 10, 60, 60], "bbox": "x"})"),
                                                                   320, 240, false, 1, 0);
  EXPECT_EQ(mixed["bbox"], "x");
  // Size 50 gives a margin of 4: 10 + 1 - 4 = 7 on the left, and 60 + 1 + 4 = 65 on the right.
  EXPECT_EQ(mixed["raw_bbox"], J("[7.0, 6.0, 65.0, 64.0]"));
}

TEST(StrideMotionFallback, EveryRecordWidenedInOrder) {
  EXPECT_EQ(veilcore::_stride_motion_fallback(Json::array(), 10, 10), Json::array());
  // The middle record has no box at all. It must still come out in its place, since the output is
  // matched to the input by position.
  const Json faces = J(R"([{"face_id": 0, "bbox": [1,1,5,5]}, {"face_id": 1}, {"face_id": 2, "bbox": [2,2,4,4]}])");
  const Json widened = veilcore::_stride_motion_fallback(faces, 10, 10);
  ASSERT_EQ(widened.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(widened[i]["face_id"], i);
    EXPECT_EQ(widened[i]["_stride_motion"], "expanded_fallback");
  }
}

TEST(OpticalFlowPropagation, NoRecordsNeedNoFrames) {
  // The frames are empty and would be unusable, but with no records the result is an empty list,
  // not an error.
  EXPECT_EQ(veilcore::_propagate_detections_with_optical_flow(cv::Mat(), cv::Mat(), Json::array(), 640, 360, 1.0),
            Json::array());
}

TEST(OpticalFlowPropagation, UnusableFramesWidenEveryRecord) {
  const cv::Mat gray = gray_texture({640, 360});
  const Json faces = J(R"([{"face_id": 0, "raw_bbox": [100, 100, 200, 200]}, {"face_id": 1, "bbox": [300, 50, 380, 150]}])");
  cv::Mat as_float;
  gray.convertTo(as_float, CV_32F);  // the flow routine refuses it
  // An empty frame on either side, a scale that is zero or negative, sizes that differ by a single
  // column, and a pixel type the flow refuses. Each spoils the motion for the whole call, so both
  // records are widened and keep their order.
  const struct {
    cv::Mat previous, current;
    double scale;
  } cases[] = {
      {cv::Mat(), gray, 1.0},
      {gray, cv::Mat(), 1.0},
      {gray, gray, 0.0},
      {gray, gray, -1.0},
      {gray, gray_texture({639, 360}), 1.0},
      {as_float, as_float, 1.0},
  };
  for (const auto& c : cases) {
    const Json moved = veilcore::_propagate_detections_with_optical_flow(c.previous, c.current, faces, 640, 360, c.scale);
    ASSERT_EQ(moved.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(moved[i]["face_id"], i);
      EXPECT_EQ(moved[i]["_stride_motion"], "expanded_fallback");
    }
  }
}

TEST(OpticalFlowPropagation, RecordsFollowATranslatedTextureInFullFramePixels) {
  // A 1280x720 video seen through 640x360 motion frames: 3, -2 grey pixels are 6, -4 frame pixels.
  const cv::Mat previous = gray_texture({640, 360});
  const cv::Mat current = shifted(previous, 3.0, -2.0);
  // Boxes are in full-frame pixels. Record 0 has two usable boxes, record 1 is half a pixel wide,
  // and record 2 has an empty "raw_bbox", so its motion has to be measured from "bbox".
  const Json faces = Json::array({
      Json{{"face_id", 0}, {"class_name", "face"}, {"raw_bbox", {400, 300, 560, 460}}, {"bbox", {380, 280, 580, 480}}},
      Json{{"face_id", 1}, {"class_name", "body"}, {"raw_bbox", {10, 10, 10.5, 50}}},  // too narrow for points
      Json{{"face_id", 2}, {"class_name", "plate"}, {"raw_bbox", Json::array()}, {"bbox", {800, 200, 960, 320}}},
  });
  const Json before = faces;

  const Json moved = veilcore::_propagate_detections_with_optical_flow(previous, current, faces, 1280, 720, 0.5);
  ASSERT_EQ(moved.size(), 3u);
  for (int i : {0, 2}) {
    EXPECT_EQ(moved[i]["_stride_motion"], "optical_flow") << i;
    // This motion is really measured, hence the tolerance. Dividing by the scale brings it to
    // frame pixels: 3 / 0.5 = 6 across and -2 / 0.5 = -4 down.
    EXPECT_NEAR(moved[i]["_stride_motion_dx"].get<double>(), 6.0, 0.5) << i;
    EXPECT_NEAR(moved[i]["_stride_motion_dy"].get<double>(), -4.0, 0.5) << i;
  }
  // One record without trackable points falls back alone; its neighbours keep their measured
  // motion.
  EXPECT_EQ(moved[1]["_stride_motion"], "expanded_fallback");
  EXPECT_EQ(moved[2]["class_name"], "plate");
  // Moved by the measured motion, then grown by the small margin.
  const auto box = numbers(moved[0]["raw_bbox"]);
  // The box is checked against the motion the record reports rather than the ideal 6, so the
  // arithmetic can be held to 1e-9 despite the flow's small error. The margin is 8% of the width
  // of 160, which is 12.8.
  const double dx = moved[0]["_stride_motion_dx"].get<double>();
  EXPECT_NEAR(box[0], 400 + dx - 12.8, 1e-9);
  EXPECT_NEAR(box[2], 560 + dx + 12.8, 1e-9);
  EXPECT_EQ(faces, before);
}

TEST(OpticalFlowPropagation, ACutToAFeaturelessFrameGivesTheFallback) {
  const Json faces = J(R"([{"raw_bbox": [100, 100, 220, 220]}])");
  // A uniform frame has no detail to lock onto, so points from the textured frame can't be
  // followed there and back.
  const cv::Mat flat(360, 640, CV_8UC1, cv::Scalar(128));
  const Json moved = veilcore::_propagate_detections_with_optical_flow(gray_texture({640, 360}), flat, faces, 640, 360, 1.0);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0]["_stride_motion"], "expanded_fallback");
}

namespace {

// One tracked point as a scripted flow routine answers it: its motion, where tracking it back
// lands (relative to where it started), and whether both directions found it.
struct FlowAnswer {
  double dx = 0, dy = 0;
  // Offset from the starting point, not from where the forward step landed: (0, 0) is a perfect
  // round trip, and the length of this vector is the backtrack error.
  double back_x = 0, back_y = 0;
  bool found = true;
};

// Installs a flow routine that answers each point of the forward call as `answers` says (in
// order), and each point of the backward call where its answer lands it.
class ScriptedFlow {
 public:
  // The installed routine captures this object, so the object must outlive its installation and
  // can't be copied. Each instance serves one forward call and the backward calls that follow,
  // which is enough for one record; use a new instance for each case.
  explicit ScriptedFlow(std::vector<FlowAnswer> answers) : answers_(std::move(answers)) {
    previous_ = veilcore::set_optical_flow_routine(
        [this](const cv::Mat&, const cv::Mat&, const std::vector<cv::Point2f>& points, std::vector<cv::Point2f>& next,
               std::vector<unsigned char>& status) {
          // The first call finds no stored starts and is taken as the forward one. Later calls
          // count as backward, so a second record would be answered wrongly.
          const bool forward = starts_.empty();
          if (forward) starts_ = points;
          next.clear();
          status.clear();
          for (std::size_t i = 0; i < points.size(); ++i) {
            // The answers repeat if there are more points than answers.
            const FlowAnswer& a = answers_[i % answers_.size()];
            // Backward answers are built from the stored starts by index, so the backward call
            // must pass the points in the same order and no more of them than the forward call
            // did.
            const cv::Point2f& start = starts_[i];
            next.emplace_back(forward ? cv::Point2f(static_cast<float>(start.x + a.dx), static_cast<float>(start.y + a.dy))
                                      : cv::Point2f(static_cast<float>(start.x + a.back_x),
                                                    static_cast<float>(start.y + a.back_y)));
            status.push_back(a.found ? 1 : 0);
          }
        });
  }
  ~ScriptedFlow() { veilcore::set_optical_flow_routine(previous_); }
  ScriptedFlow(const ScriptedFlow&) = delete;
  ScriptedFlow& operator=(const ScriptedFlow&) = delete;

 private:
  std::vector<FlowAnswer> answers_;
  // Points of the forward call; being non-empty also marks that the forward call has happened.
  std::vector<cv::Point2f> starts_;
  veilcore::OpticalFlowRoutine previous_;
};

}  // namespace

TEST(OpticalFlowPropagation, TheRulesAtTheirBoundaries) {
  const cv::Mat gray = gray_texture({640, 360});
  // Reported with status 0 in both directions, so it never counts as reliable.
  const FlowAnswer lost{0, 0, 0, 0, false};
  const FlowAnswer moved{3, -1};
  struct Case {
    const char* name;
    std::vector<FlowAnswer> points;  // five, in the order of the box's points
    Json box;
    std::optional<std::pair<double, double>> motion;  // none: the fallback
  };
  // The spread limit is a fifth of the shorter side, so 40 gives 8, with a floor of 2 because a
  // fifth of 4 would be only 0.8.
  const Json box = {100, 100, 140, 140};   // shorter side 40: spread up to 8
  const Json small = {100, 100, 104, 104};  // shorter side 4: the floor of 2
  // Backtrack error is a straight distance: (1.5, 2.0) gives the square root of 2.25 + 4, exactly
  // 2.5, and still passes. For the spread, x motions of -5, 3 and 11 lie 8 from their median 3 and
  // pass; -5.5 and 11.5 lie 8.5 away and fail. With 1, 2, 4 and 9 the motion is (2 + 4) / 2 = 3,
  // where a plain mean would give 4.
  const std::vector<Case> cases = {
      {"exactly three reliable points move it", {moved, moved, moved, lost, lost}, box, std::pair{3.0, -1.0}},
      {"two reliable points are too few", {moved, moved, lost, lost, lost}, box, std::nullopt},
      {"a backtrack error of exactly 2.5 keeps the point", {moved, moved, {3, -1, 1.5, 2.0}, lost, lost}, box,
       std::pair{3.0, -1.0}},
      {"a backtrack error just above 2.5 drops it", {moved, moved, {3, -1, 1.5, 2.001}, lost, lost}, box, std::nullopt},
      {"a spread equal to its limit is accepted", {{-5, -1}, moved, {11, -1}, lost, lost}, box, std::pair{3.0, -1.0}},
      {"a spread above its limit is not", {{-5.5, -1}, moved, {11.5, -1}, lost, lost}, box, std::nullopt},
      {"a small box still allows a spread of 2", {{-2, 0}, {0, 0}, {2, 0}, lost, lost}, small, std::pair{0.0, 0.0}},
      {"four points take the mean of the middle two", {{1, 0}, {2, 0}, {4, 0}, {9, 0}, lost}, box, std::pair{3.0, 0.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScriptedFlow flow(c.points);
    // Both frames are the same valid picture: the scripted routine ignores them, but they must be
    // usable for the call to reach it. At scale 1.0 the scripted motions come back unchanged, so
    // they can be compared exactly.
    const Json result = veilcore::_propagate_detections_with_optical_flow(
        gray, gray, Json::array({Json{{"raw_bbox", c.box}}}), 640, 360, 1.0);
    ASSERT_EQ(result.size(), 1u);
    if (!c.motion) {
      EXPECT_EQ(result[0]["_stride_motion"], "expanded_fallback");
      continue;
    }
    EXPECT_EQ(result[0]["_stride_motion"], "optical_flow");
    EXPECT_EQ(result[0]["_stride_motion_dx"], c.motion->first);
    EXPECT_EQ(result[0]["_stride_motion_dy"], c.motion->second);
  }
}

TEST(OpticalFlowPropagation, AFlowRoutineThatFailsWidensEveryRecord) {
  const cv::Mat gray = gray_texture({640, 360});
  const Json faces = J(R"([{"raw_bbox": [100, 100, 200, 200]}, {"raw_bbox": [300, 50, 380, 150]}])");
  // One routine throws, the other returns normally but leaves both output lists empty, so there is
  // no answer for any point. Neither may escape as an error; both records come back widened.
  const std::vector<std::pair<const char*, veilcore::OpticalFlowRoutine>> routines = {
      {"raises", [](const cv::Mat&, const cv::Mat&, const std::vector<cv::Point2f>&, std::vector<cv::Point2f>&,
                    std::vector<unsigned char>&) { throw cv::Exception(0, "no flow", "flow", __FILE__, __LINE__); }},
      {"answers nothing", [](const cv::Mat&, const cv::Mat&, const std::vector<cv::Point2f>&, std::vector<cv::Point2f>& next,
                             std::vector<unsigned char>& status) { next.clear(), status.clear(); }},
  };
  for (const auto& [name, routine] : routines) {
    SCOPED_TRACE(name);
    const auto previous = veilcore::set_optical_flow_routine(routine);
    const Json result = veilcore::_propagate_detections_with_optical_flow(gray, gray, faces, 640, 360, 1.0);
    // Put back before the assertion, because a failing ASSERT_EQ returns from the test at once and
    // would leave the failing routine installed for later tests.
    veilcore::set_optical_flow_routine(previous);
    ASSERT_EQ(result.size(), 2u);
    for (const Json& record : result) EXPECT_EQ(record["_stride_motion"], "expanded_fallback");
  }
}
