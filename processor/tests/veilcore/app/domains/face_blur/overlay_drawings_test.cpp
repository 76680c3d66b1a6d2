// The built-in drawings, probed at points well inside their shapes (anti-aliased edges differ
// between OpenCV versions), at the catalogue's sizes and at sizes that exercise the truncation
// and minimum rules.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "veilcore/app/domains/face_blur/overlay_manager.h"

namespace veilcore {
namespace {

using OM = OverlayManager;

// One expected pixel, with x as the column and y as the row. The colour is given as the four
// stored channels, alpha last.
struct Probe {
  int x;
  int y;
  cv::Vec4b colour;
};

// One row of the test table. The test checks the type, size and corners of the picture before it
// reads the probes.
struct Drawing {
  std::string name;
  // Held as a function and not as a finished picture, so that the test can draw twice and compare
  // the results.
  std::function<cv::Mat()> draw;
  cv::Size size;
  std::vector<Probe> probes;
};

// Clear means zero in the colour channels too, so a pixel with alpha 0 but leftover colour fails
// the comparison.
const cv::Vec4b CLEAR(0, 0, 0, 0);

// Builds the whole table. Short probe lists are written in place, and the longer ones are
// generated by the loops below before the table takes them.
std::vector<Drawing> drawings() {
  const cv::Vec4b smiley_face(0, 200, 255, 255), smiley_rim(0, 140, 190, 220), smiley_dark(20, 20, 20, 255),
      white(255, 255, 255, 255);
  const cv::Vec4b sun_lens(18, 22, 28, 215), sun_rim(8, 10, 14, 255);
  const cv::Vec4b round_lens(45, 48, 52, 185), round_frame(92, 156, 220, 255);
  const cv::Vec4b aviator_lens(44, 47, 52, 225), aviator_frame(205, 205, 205, 255);
  const cv::Vec4b cap_crown(92, 55, 28, 255), cap_brim(74, 42, 22, 255);
  const cv::Vec4b beanie_crown(28, 28, 30, 255), beanie_cuff(20, 20, 22, 255), beanie_rib(42, 42, 45, 210);
  const cv::Vec4b hat_crown(72, 137, 198, 255), hat_brim(64, 123, 184, 255), hat_band(38, 55, 78, 255);
  const cv::Vec4b cloth(82, 44, 18, 255), ring(225, 225, 215, 225);

  std::vector<Probe> cap_probes = {{150, 60, cap_crown}, {256, 200, cap_brim}};
  // Probes the centre column row by row, 131 points from 20 to 150 inclusive, so a gap of a single
  // row would fail. The expected value has alpha 210, which means the line's own colour is stored
  // as it stands and not blended with the opaque crown.
  for (int y = 20; y <= 150; ++y) cap_probes.push_back({256, y, cv::Vec4b(115, 76, 42, 210)});

  // Ribs every 16 px from 36 through 420 (436 is not below 430), cuff between them.
  std::vector<Probe> beanie_probes = {{229, 150, beanie_crown}, {44, 340, beanie_cuff}, {436, 340, beanie_cuff}};
  // This gives 25 ribs. The cuff probe at 44 lies midway between the ribs at 36 and 52, and the
  // one at 436 sits where one more step would land.
  for (int x = 36; x <= 420; x += 16) beanie_probes.push_back({x, 340, beanie_rib});
  // Width 200: the spacing is at least 8, ribs from 16 through 184.
  std::vector<Probe> narrow_beanie_probes = {{20, 340, beanie_cuff}, {188, 340, beanie_cuff}};
  // This gives 22 ribs. The cuff probe at 20 is midway between the ribs at 16 and 24, and 188 lies
  // 4 px past the last rib.
  for (int x = 16; x <= 184; x += 8) narrow_beanie_probes.push_back({x, 340, beanie_rib});

  // Column 229 is half of the 458 px width, so these points run down the middle of the hat: crown
  // at 200, band at 296 and 300, brim at 380.
  std::vector<Probe> high_hat_probes = {{229, 380, hat_brim}, {229, 296, hat_band}, {229, 300, hat_band},
                                        {229, 200, hat_crown}};
  // Probes 22 rows, 0 to 147 in steps of 7, to show that the middle of the crown stays below this
  // part of the picture.
  for (int y = 0; y < 150; y += 7) high_hat_probes.push_back({229, y, CLEAR});

  // Entries that call a drawing without arguments also pin its default size, given as width then
  // height. Many probes come in mirrored pairs: at width 512, x = 138 and x = 373 add up to 511,
  // so they lie equally far from the middle, and a shape missing on one side is caught.
  return {
      {"smiley 128", [] { return OM::_make_smiley(); }, {128, 128},
       {{64, 64, smiley_face}, {45, 50, smiley_dark}, {83, 50, smiley_dark}, {48, 47, white}, {86, 47, white},
        {64, 94, smiley_dark}, {64, 6, smiley_rim}}},
      // r 26, eyes of the minimum radius 3, highlights of radius 1, mouth stroke 2.
      {"smiley 64", [] { return OM::_make_smiley(64); }, {64, 64},
       {{32, 20, smiley_face}, {24, 26, smiley_dark}, {40, 26, smiley_dark}, {25, 25, white}, {41, 25, white},
        {32, 45, smiley_dark}, {32, 6, smiley_rim}, {32, 3, CLEAR}}},
      {"anonymous 128", [] { return OM::_make_anonymous(); }, {128, 128},
       {{64, 40, cv::Vec4b(230, 232, 228, 255)}, {64, 1, CLEAR}, {46, 55, cv::Vec4b(25, 28, 27, 255)},
        {81, 55, cv::Vec4b(25, 28, 27, 255)}}},
      {"redact 128", [] { return OM::_make_redact(); }, {128, 128}, {{64, 10, cv::Vec4b(20, 20, 20, 255)}}},
      {"redact 64", [] { return OM::_make_redact(64); }, {64, 64},
       {{32, 6, cv::Vec4b(20, 20, 20, 255)}, {32, 2, CLEAR}}},
      {"redact 256", [] { return OM::_make_redact(256); }, {256, 256},
       {{128, 6, cv::Vec4b(20, 20, 20, 255)}, {128, 2, CLEAR}}},
      {"sunglasses", [] { return OM::_make_sunglasses(); }, {512, 172},
       {{138, 91, sun_lens}, {373, 91, sun_lens}, {256, 91, sun_rim}}},
      // The bridge arches above the lens row, its top at y = 71.
      {"round glasses", [] { return OM::_make_round_glasses(); }, {512, 172},
       {{138, 91, round_lens}, {373, 91, round_lens}, {256, 91, CLEAR}, {256, 71, round_frame}, {20, 91, round_frame},
        {492, 91, round_frame}}},
      {"round glasses 200x100", [] { return OM::_make_round_glasses(200, 100); }, {200, 100},
       {{54, 53, round_lens}, {146, 53, round_lens}, {100, 53, CLEAR}, {100, 41, round_frame}, {9, 53, round_frame},
        {190, 53, round_frame}}},
      {"aviators", [] { return OM::_make_aviators(); }, {512, 172},
       {{130, 100, aviator_lens}, {381, 100, aviator_lens}, {256, 48, aviator_frame}, {256, 18, aviator_frame}}},
      {"aviators 100x40", [] { return OM::_make_aviators(100, 40); }, {100, 40},
       {{24, 20, aviator_lens}, {75, 20, aviator_lens}, {50, 11, aviator_frame}, {50, 4, aviator_frame}}},
      {"cap", [] { return OM::_make_cap(); }, {512, 250}, cap_probes},
      {"beanie", [] { return OM::_make_beanie(); }, {458, 424}, beanie_probes},
      {"beanie width 200", [] { return OM::_make_beanie(200, 424); }, {200, 424}, narrow_beanie_probes},
      {"cowboy hat", [] { return OM::_make_cowboy_hat(); }, {458, 424}, high_hat_probes},
      // Below 228 rows the band keeps its minimum stroke 5: 6 rows under it shows the brim.
      {"cowboy hat 458x200", [] { return OM::_make_cowboy_hat(458, 200); }, {458, 200}, {{229, 146, hat_brim}}},
      {"mask", [] { return OM::_make_mask(); }, {512, 350},
       {{256, 100, cv::Vec4b(235, 218, 202, 245)}, {256, 203, cv::Vec4b(205, 170, 145, 220)},
        {256, 17, cv::Vec4b(180, 135, 105, 255)}}},
      {"respirator", [] { return OM::_make_respirator(); }, {512, 250},
       {{256, 150, cv::Vec4b(238, 238, 238, 250)}, {256, 55, cv::Vec4b(150, 150, 150, 255)},
        {5, 137, cv::Vec4b(225, 225, 225, 255)}, {506, 137, cv::Vec4b(225, 225, 225, 255)}, {81, 137, CLEAR},
        {430, 137, CLEAR}}},
      {"bandana", [] { return OM::_make_bandana(); }, {512, 250},
       {{56, 109, cloth}, {455, 109, cloth}, {256, 92, cloth}, {256, 107, cloth}, {271, 107, ring}}},
      // Ties (14, 70), (1, 120), (18, 137) and their mirror about column 49.5.
      {"bandana width 100", [] { return OM::_make_bandana(100, 250); }, {100, 250},
       {{8, 110, cloth}, {91, 110, cloth}, {5, 80, CLEAR}, {94, 80, CLEAR}}},
  };
}

// Turns a colour into text such as "(0, 200, 255, 255)". The channels are bytes, which to_string
// promotes to int, so a failed check prints numbers and not characters.
std::string describe(const cv::Vec4b& v) {
  return "(" + std::to_string(v[0]) + ", " + std::to_string(v[1]) + ", " + std::to_string(v[2]) + ", " +
         std::to_string(v[3]) + ")";
}

TEST(OverlayDrawings, ProbesHoldAndEveryCallDrawsTheSamePixelsAfresh) {
  for (const Drawing& drawing : drawings()) {
    SCOPED_TRACE(drawing.name);
    const cv::Mat image = drawing.draw();
    // Type and size are asserted, not just expected, because the pixel reads below assume four
    // byte channels and coordinates inside the picture.
    ASSERT_EQ(image.type(), CV_8UC4);
    ASSERT_EQ(image.size(), drawing.size);
    for (const cv::Point corner : {cv::Point(0, 0), cv::Point(image.cols - 1, 0), cv::Point(0, image.rows - 1),
                                   cv::Point(image.cols - 1, image.rows - 1)}) {
      // Reading by cv::Point takes x first, whereas the probe loop below passes the row first.
      // Swapping them would go unnoticed on square pictures with symmetrical shapes.
      EXPECT_EQ(image.at<cv::Vec4b>(corner), CLEAR) << corner;
    }
    for (const Probe& probe : drawing.probes) {
      EXPECT_EQ(describe(image.at<cv::Vec4b>(probe.y, probe.x)), describe(probe.colour))
          << "at (" << probe.x << ", " << probe.y << ")";
    }
    const cv::Mat again = drawing.draw();
    // The first picture is still alive here, so its buffer can't have been reused. Different
    // addresses therefore prove that the second call allocated its own pixels.
    EXPECT_NE(again.data, image.data);
    // NORM_INF is the largest difference in any channel, so zero means the two pictures are
    // identical.
    EXPECT_EQ(cv::norm(again, image, cv::NORM_INF), 0.0);
  }
}

TEST(OverlayDrawings, TheSmileyHoldsExactlyFiveColours) {
  const cv::Mat smiley = OM::_make_smiley();
  // Colours are held as vectors of int because a std::set needs an ordering, which cv::Vec4b
  // doesn't offer.
  const std::set<std::vector<int>> allowed = {
      {0, 0, 0, 0}, {0, 200, 255, 255}, {0, 140, 190, 220}, {20, 20, 20, 255}, {255, 255, 255, 255}};
  std::set<std::vector<int>> seen;
  for (int y = 0; y < smiley.rows; ++y) {
    for (int x = 0; x < smiley.cols; ++x) {
      const cv::Vec4b v = smiley.at<cv::Vec4b>(y, x);
      seen.insert({v[0], v[1], v[2], v[3]});
    }
  }
  // Equality works both ways: a blended edge pixel would add a sixth colour, and a part that
  // wasn't drawn would leave one out.
  EXPECT_EQ(seen, allowed);
}

// The disc's edge is hard; the text sits centred at the scale and stroke its size gives
// (0.25 and 1 at 64, 0.5 and 2 at 128, 1.0 and 4 at 256).
TEST(OverlayDrawings, TheRedactDiscIsHardEdgedAndItsTextScalesWithItsSize) {
  for (const auto& [size, scale, thickness] :
       {std::tuple{64, 0.25, 1}, std::tuple{128, 0.5, 2}, std::tuple{256, 1.0, 4}}) {
    SCOPED_TRACE(size);
    const cv::Mat image = OM::_make_redact(size);
    const double c = size / 2;
    // The disc stops 4 px short of the picture's edge: radius 28 at size 64, 60 at 128 and 124 at
    // 256.
    const double radius = c - 4;
    cv::Mat light(image.size(), CV_8UC1, cv::Scalar(0));
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        const cv::Vec4b v = image.at<cv::Vec4b>(y, x);
        // Checks from 6 px inside the rim out to the corners, for example beyond 22 px from the
        // centre at size 64. A half-transparent pixel there would mean a smoothed edge.
        if (std::hypot(x - c, y - c) > radius - 6) {
          EXPECT_TRUE(v[3] == 0 || v[3] == 255) << x << ", " << y;
        }
        // Marks the text: the disc is 20 in this channel and the clear area 0, so values above 120
        // come from the lettering. Faint edge pixels of the letters may be left out.
        if (v[0] > 120) light.at<uchar>(y, x) = 255;
      }
    }
    int baseline = 0;
    const cv::Size text = cv::getTextSize("REDACTED", cv::FONT_HERSHEY_DUPLEX, scale, thickness, &baseline);
    // On a one-channel mask, boundingRect gives the smallest box around the non-zero pixels, which
    // here is the extent of the drawn text.
    const cv::Rect drawn = cv::boundingRect(light);
    // The measured size includes the stroke's margin.
    EXPECT_NEAR(drawn.width, text.width, thickness + 2);
    // Compares the middle of the box with the middle of the picture: a box starting at 10 and 108
    // wide has its middle at 64, right for size 128.
    EXPECT_NEAR(drawn.x + drawn.width / 2.0, size / 2.0, 2.5);
    EXPECT_NEAR(drawn.y + drawn.height / 2.0, size / 2.0, 2.5);
  }
}

}  // namespace
}  // namespace veilcore
