/*
 * Checks BlurProcessor and the shape-to-mask functions on seeded noise pictures, so that a failure
 * can be repeated. The tests climb from small steps (clamping a box, building a feathered alpha
 * mask, blending, choosing a kernel) to whole passes over regions, overlays and hand-drawn masks.
 * Expected pictures are rebuilt here with plain OpenCV calls and compared bit for bit, so a change
 * in rounding, border handling or order of steps shows up as a failure. The drawing calls write
 * into the frame they are given, which is why tests clone the original first and compare against
 * it afterwards. The last test measures how much detail survives a blur instead of comparing
 * pixels.
 */
#include "veilcore/app/domains/face_blur/blur_processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "system/errors.h"

namespace veilcore {
namespace {

using BP = BlurProcessor;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The fixed seed makes two calls with the same size and seed return equal pictures. Height comes
// before width here, while cv::Size takes width first. The upper bound 256 is exclusive for
// uniform filling, so each channel value lies in 0 to 255.
cv::Mat noise_frame(int h, int w, int seed = 7) {
  cv::Mat frame(h, w, CV_8UC3);
  cv::RNG rng(seed);
  rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
  return frame;
}

// Size and type are compared first, because cv::norm throws on matrices that do not match; the &&
// turns a mismatch into a plain false. An infinity norm of 0 means that no channel of any pixel
// differs, so there is no tolerance at all.
bool same(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Every pixel of `window` has the colour of its first one.
bool uniform(const cv::Mat& window) {
  // Needs a non-empty three-channel 8-bit window, because the reference colour is read from its
  // first pixel as a Vec3b.
  cv::Mat diff;
  cv::absdiff(window, cv::Scalar(window.at<cv::Vec3b>(0, 0)), diff);
  // countNonZero accepts a single channel only, so reshape(1) lays the three channels out side by
  // side and counts each one as its own value.
  return cv::countNonZero(diff.reshape(1)) == 0;
}

// Pixels outside `box` of `after` equal those of `before`.
bool unchanged_outside(const cv::Mat& before, const cv::Mat& after, const PixelBox& box) {
  // The box must lie inside the frame, since taking it as a sub-rectangle of the mask throws
  // otherwise. Its right and bottom edges are exclusive, so a box from 10 to 50 leaves column 50
  // among the pixels that must not change.
  cv::Mat outside(before.size(), CV_8UC1, cv::Scalar(255));
  outside(cv::Rect(box.x1, box.y1, box.width(), box.height())).setTo(0);
  cv::Mat diff;
  cv::absdiff(before, after, diff);
  cv::Mat channels_max;
  // The 1x3 matrix of ones adds the three channel differences into one 8-bit value. The sum
  // saturates instead of wrapping, so it is 0 exactly when all three differences are 0.
  cv::transform(diff, channels_max, cv::Matx13f(1, 1, 1));
  return cv::countNonZero(channels_max & outside) == 0;
}

// The window blur as its closed form: reduce by `scale`, filter with the given taps, enlarge back.
cv::Mat expected_gaussian(const cv::Mat& region, int scale, int taps) {
  // The copy cuts the region off from its parent picture. OpenCV filters applied to a
  // sub-rectangle read the real pixels around it, so without the copy a region at scale 1 would be
  // filtered with its neighbours instead of with a mirrored border.
  cv::Mat working = region.clone();
  // The reduced size is rounded up and never falls below 1. A 53 x 37 region at scale 2 becomes 27
  // x 19, and at scale 3 it becomes 18 x 13.
  if (scale > 1) {
    cv::resize(region, working,
               cv::Size(std::max(1, (region.cols + scale - 1) / scale), std::max(1, (region.rows + scale - 1) / scale)),
               0, 0, cv::INTER_AREA);
  }
  // Sigma is half the number of taps, for example 25.5 for 51 taps. The taps apply to the reduced
  // picture, so their reach in the original is about `scale` times as wide.
  const cv::Mat kernel = cv::getGaussianKernel(taps, taps / 2.0, CV_32F);
  cv::Mat filtered;
  cv::sepFilter2D(working, filtered, -1, kernel, kernel);
  if (scale == 1) return filtered;
  cv::Mat restored;
  cv::resize(filtered, restored, region.size(), 0, 0, cv::INTER_LINEAR);
  return restored;
}

// Coordinates are truncated toward zero and then limited to the frame, which is 100 wide and 40
// high. In the first case -5.7 becomes -5 and then 0, 50.9 becomes 50, and 60 is cut to 40. A box
// left without any width or height gives nullopt rather than an empty box.
TEST(BlurMasks, ClampBoxTruncatesAndKeepsToTheFrame) {
  const cv::Mat frame = noise_frame(40, 100);
  struct Case {
    RegionBox box;
    std::optional<PixelBox> expected;
  };
  const Case cases[] = {
      {{-5.7, 10.2, 50.9, 60}, PixelBox{0, 10, 50, 40}},
      {{120, 0, 150, 10}, std::nullopt},
      {{30, 5, 30, 20}, std::nullopt},
      {{10, 10, 20.9, 20.9}, PixelBox{10, 10, 20, 20}},
      {{10.9, 20.9, 30.9, 40.9}, PixelBox{10, 20, 30, 40}},
      {{-1e300, -1e300, 1e300, 1e300}, PixelBox{0, 0, 100, 40}},
      {{1e300, 0, 2e300, 10}, std::nullopt},
      {{-50, -50, -10, -10}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BP::_clamp_bbox(frame, c.box), c.expected) << c.box[0] << "," << c.box[1] << "," << c.box[2];
  }
  // Non-finite coordinates are an error, whereas the finite 1e300 above is merely clamped. The
  // later region tests rely on this difference to tell a bad box from one that is just off the
  // frame.
  for (double bad : {kNaN, kInf, -kInf}) {
    EXPECT_THROW(BP::_clamp_bbox(frame, {0, 0, 10, bad}), vsys::ValueError);
  }
}

// Values that are no finite number fall back to 8 percent, and finite ones are limited to 0 to 40.
// Numeric text counts as a number, even with spaces around it. "1e400" is too large for a double
// and so takes the fallback instead of becoming 40.
TEST(BlurMasks, FeatherPercentReadsAnyValue) {
  const std::pair<Json, double> cases[] = {
      {Json(), 8.0},   {"not a number", 8.0}, {"12.5", 12.5},  {" 12.5 ", 12.5}, {kNaN, 8.0},
      {kInf, 8.0},     {-3, 0.0},             {40, 40.0},      {55, 40.0},       {Json::array(), 8.0},
      {"1e400", 8.0},  {12.5, 12.5},
  };
  for (const auto& [value, expected] : cases) EXPECT_DOUBLE_EQ(BP::_feather_percent(value), expected) << value;
  // Negative infinity gives the default 8, not the lower limit 0, so the check for finite values
  // has to come before the clamping.
  EXPECT_DOUBLE_EQ(BP::_feather_percent(-kInf), 8.0);
  // The radius is a percentage of the shorter side: 8 percent of 60 is 4.8. A side of 0 therefore
  // gives radius 0.
  EXPECT_DOUBLE_EQ(BP::_feather_radius(100, 60, 8.0), 4.8);
  EXPECT_DOUBLE_EQ(BP::_feather_radius(100, 60, 0.0), 0.0);
  EXPECT_DOUBLE_EQ(BP::_feather_radius(0, 60, 8.0), 0.0);
}

TEST(BlurMasks, OutwardMaskFadesAcrossThePadding) {
  const cv::Mat full(100, 60, CV_8UC1, cv::Scalar(255));
  // The padding is the radius rounded up plus 1, here ceil(4.8) + 1 = 6. It is added on all four
  // sides, so a mask 60 wide and 100 high grows to 72 x 112 and the original starts at (6, 6).
  const auto [mask, padding] = BP::_make_outward_mask(full, 8.0);
  ASSERT_EQ(padding, 6);
  ASSERT_EQ(mask.size(), cv::Size(72, 112));
  EXPECT_EQ(cv::countNonZero(mask(cv::Rect(6, 6, 60, 100)) != 255), 0);
  // Alpha at distances 1 to 6 from the core, by smoothstep over radius + 1 = 5.8. At distance 1, t
  // = 1 - 1/5.8 = 0.828 and t * t * (3 - 2t) = 0.921, which times 255 rounds to 235. At distance
  // 6, t is clamped to 0.
  const int fade[] = {235, 185, 121, 58, 13, 0};
  // Walks outward from the middle of each side, where the corners have no influence on the
  // distance. The core covers columns 6 to 65 and rows 6 to 105, so the first faded pixels are at
  // 5 and at 66 or 106.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(mask.at<uchar>(56, 5 - i), fade[i]) << "left " << i;
    EXPECT_EQ(mask.at<uchar>(56, 66 + i), fade[i]) << "right " << i;
    EXPECT_EQ(mask.at<uchar>(5 - i, 36), fade[i]) << "top " << i;
    EXPECT_EQ(mask.at<uchar>(106 + i, 36), fade[i]) << "bottom " << i;
  }

  const auto [unfeathered, no_padding] = BP::_make_outward_mask(full, 0.0);
  EXPECT_EQ(no_padding, 0);
  EXPECT_TRUE(same(unfeathered, full));

  // Without any value of 128 or more, every nonzero pixel is core; at feather 0 all become 255.
  cv::Mat faint = cv::Mat::zeros(10, 10, CV_8UC1);
  faint(cv::Rect(2, 2, 3, 3)).setTo(40);
  const auto [hard, hard_padding] = BP::_make_outward_mask(faint, 0.0);
  EXPECT_EQ(hard_padding, 0);
  // The two counts work together: nine pixels are exactly 255, and no more than nine are nonzero,
  // so nothing of the faint value 40 is left over and nothing has spread.
  EXPECT_EQ(cv::countNonZero(hard == 255), 9);
  EXPECT_EQ(cv::countNonZero(hard), 9);
  const auto [soft, soft_padding] = BP::_make_outward_mask(faint, 40.0);
  EXPECT_EQ(soft_padding, 5);  // radius 4.0
  // The source pixel (3, 3) lies inside the faint square and moves to (8, 8) with the padding of
  // 5. It must be fully opaque although its source value was only 40.
  EXPECT_EQ(soft.at<uchar>(soft_padding + 3, soft_padding + 3), 255);

  // An empty mask must stay empty. Without any core pixel there is nothing to measure a distance
  // from, and a fade drawn anyway would cover pixels nobody selected. The amount of padding is
  // left open here; only its agreement with the size is checked.
  const auto [nothing, nothing_padding] = BP::_make_outward_mask(cv::Mat::zeros(20, 20, CV_8UC1), 8.0);
  EXPECT_EQ(nothing.size(), cv::Size(20 + 2 * nothing_padding, 20 + 2 * nothing_padding));
  EXPECT_EQ(cv::countNonZero(nothing), 0);
}

TEST(BlurMasks, OutwardMaskOfAnEllipseKeepsItsRimAndFadesBeyondIt) {
  // The three shapes cover a wide ellipse, a very flat one at the largest feather, and a tall one
  // with a fractional percentage. Their radii are 4.0, 3.6 and about 4.92, giving paddings of 5, 5
  // and 6.
  for (const auto& [rh, rw, feather] : {std::tuple{50, 100, 8.0}, std::tuple{9, 31, 40.0}, std::tuple{120, 37, 13.3}}) {
    const cv::Mat source = BP::_make_region_mask(rh, rw);
    const double radius = BP::_feather_radius(rh, rw, feather);
    // The fade ends at radius + 1, and the extra pixel of padding makes room for that. For radius
    // 4.0 the padding is 5, so the outermost ring is at least 5 away from the core and its alpha
    // is 0; the mask ends without a visible step.
    const int padding = static_cast<int>(std::ceil(radius)) + 1;
    // Closed form: core = values >= 128; distance to it; smoothstep to 0 at radius + 1; the source
    // values kept where they are higher.
    cv::Mat core = source >= 128;
    cv::Mat padded_core;
    // The border has to be added before distances are measured, or there would be no pixels
    // outside the source to fade across.
    cv::copyMakeBorder(core, padded_core, padding, padding, padding, padding, cv::BORDER_CONSTANT, 0);
    cv::Mat distance;
    // distanceTransform measures the way to the nearest zero pixel, so the core is inverted to
    // make it the zero area.
    cv::distanceTransform(255 - padded_core, distance, cv::DIST_L2, cv::DIST_MASK_5, CV_32F);
    cv::Mat padded_source;
    cv::copyMakeBorder(source, padded_source, padding, padding, padding, padding, cv::BORDER_CONSTANT, 0);
    cv::Mat expected(distance.size(), CV_8UC1);
    for (int y = 0; y < expected.rows; ++y) {
      for (int x = 0; x < expected.cols; ++x) {
        // The arithmetic stays in single precision because the comparison below allows no
        // difference; a double could land on the other side of a rounding step.
        const float t = std::min(std::max(1.0f - distance.at<float>(y, x) / static_cast<float>(radius + 1.0), 0.0f), 1.0f);
        const float fade = padded_core.at<uchar>(y, x) ? 1.0f : t * t * (3.0f - 2.0f * t);
        // The higher of fade and source wins. Antialiased rim pixels below 128 are not part of the
        // core, yet they keep their own value where the fade would be weaker.
        expected.at<uchar>(y, x) = std::max(static_cast<uchar>(std::nearbyint(fade * 255.0f)), padded_source.at<uchar>(y, x));
      }
    }
    const auto [mask, got_padding] = BP::_make_outward_mask(source, feather);
    EXPECT_EQ(got_padding, padding);
    EXPECT_TRUE(same(mask, expected)) << rh << "x" << rw;
    // Building the ellipse and feathering it in a single call must give the same mask as the two
    // separate steps. The flag `false` selects the ellipse, `true` a full rectangle.
    EXPECT_TRUE(same(BP::_make_outward_region_mask(rh, rw, false, feather).first, expected));
  }
}

TEST(BlurMasks, RegionMaskIsAnAntialiasedInscribedEllipse) {
  EXPECT_EQ(BP::_make_region_mask(1, 1).at<uchar>(0, 0), 255);
  EXPECT_EQ(cv::countNonZero(BP::_make_region_mask(13, 31, true) != 255), 0);

  // 100 wide, 50 high: a 400 x 200 canvas, centre (199, 99), axes (192, 98), edge sigma 1.75.
  cv::Mat canvas = cv::Mat::zeros(200, 400, CV_8UC1);
  cv::ellipse(canvas, cv::Point(199, 99), cv::Size(192, 98), 0, 0, 360, cv::Scalar(255), -1);
  cv::Mat expected;
  // The ellipse is drawn at four times the size, so area averaging turns each 4 x 4 block into one
  // pixel. A block half covered by the shape ends up near 128, which is where the soft edge comes
  // from.
  cv::resize(canvas, expected, cv::Size(100, 50), 0, 0, cv::INTER_AREA);
  cv::GaussianBlur(expected, expected, cv::Size(0, 0), 1.75, 1.75);
  EXPECT_TRUE(same(BP::_make_region_mask(50, 100), expected));

  // A shorter side of 7 is left unsmoothed; 8 is smoothed with sigma 1.0.
  for (const auto& [rh, smoothed] : {std::pair{7, false}, std::pair{8, true}}) {
    // The same construction written out for other heights. For a height of 7 the canvas is 80 x
    // 28, the centre (39, 13), and the axes are 38 and 13 after 38.4 and 13.72 are cut to whole
    // numbers.
    cv::Mat small_canvas = cv::Mat::zeros(4 * rh, 80, CV_8UC1);
    cv::ellipse(small_canvas, cv::Point(39, (4 * rh - 1) / 2),
                cv::Size(static_cast<int>(80 * 0.48), static_cast<int>(4 * rh * 0.49)), 0, 0, 360, cv::Scalar(255), -1);
    cv::Mat small_expected;
    cv::resize(small_canvas, small_expected, cv::Size(20, rh), 0, 0, cv::INTER_AREA);
    if (smoothed) cv::GaussianBlur(small_expected, small_expected, cv::Size(0, 0), 1.0, 1.0);
    EXPECT_TRUE(same(BP::_make_region_mask(rh, 20), small_expected)) << rh;
  }
}

TEST(BlurMasks, ExpandedMaskIsCutAtTheFrameEdge) {
  const cv::Mat frame = noise_frame(100, 200);
  const auto inside = BP::_expanded_region_mask(frame, {50, 20, 150, 80}, true, 8.0);
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->box, (PixelBox{44, 14, 156, 86}));  // radius 4.8, padding 6
  const auto edge = BP::_expanded_region_mask(frame, {-30, 20, 70, 80}, false, 8.0);
  ASSERT_TRUE(edge);
  // The whole 100 x 60 box's mask (radius 4.8, padding 6), cut off at the left edge: the face is
  // covered as far as it reaches in, as it would be mid-frame.
  EXPECT_EQ(edge->box, (PixelBox{0, 14, 76, 86}));
  EXPECT_EQ(edge->alpha.size(), cv::Size(76, 72));
  const auto [full, padding] = BP::_make_outward_region_mask(60, 100, false, 8.0);
  // The left 30 columns of the box and the 6 columns of padding before them lie off the frame, so
  // the crop starts at column 36 of the 112 wide mask and keeps 76. A mask built from the clipped
  // box instead would squeeze the ellipse into the visible part.
  EXPECT_TRUE(same(edge->alpha, full(cv::Rect(30 + padding, 0, 76, 72))));
  // A box wholly off the frame yields no mask, so callers must test the optional before using it.
  EXPECT_FALSE(BP::_expanded_region_mask(frame, {300, 0, 400, 10}, false, 8.0));
  // A box reaching far past every edge hides the whole frame, with no mask of its own size.
  const auto huge = BP::_expanded_region_mask(frame, {-8e35, -8e35, 8e35, 8e35}, false, 8.0);
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->box, (PixelBox{0, 0, 200, 100}));
  EXPECT_EQ(cv::countNonZero(huge->alpha != 255), 0);
}

TEST(BlurMasks, BlendTruncatesAndShortcutsFullCover) {
  const cv::Mat region(2, 2, CV_8UC3, cv::Scalar(0, 0, 0));
  const cv::Mat replacement(2, 2, CV_8UC3, cv::Scalar(1, 1, 1));
  const cv::Mat full(2, 2, CV_8UC1, cv::Scalar(255));
  // Comparing the data pointers shows that full cover hands back the replacement itself, not a
  // copy. The result then shares its pixels with the argument, which matters to whoever writes
  // into it later.
  EXPECT_EQ(BP::_blend_region(region, replacement, full).data, replacement.data);
  EXPECT_TRUE(same(BP::_blend_region(region, replacement, cv::Mat::zeros(2, 2, CV_8UC1)), region));
  // Fractions are dropped, not rounded: 1 * 128/255 is 0.502 and becomes 0. Rounding would give 1
  // and the region would change.
  EXPECT_TRUE(same(BP::_blend_region(region, replacement, cv::Mat(2, 2, CV_8UC1, cv::Scalar(128))), region));
  const cv::Mat bright(2, 2, CV_8UC3, cv::Scalar(200, 100, 10));
  const cv::Mat dark(2, 2, CV_8UC3, cv::Scalar(0, 50, 250));
  // 200 * 64/255 = 50.196..., 100 * 64/255 + 50 * 191/255 = 62.549..., 10 * 64/255 + 250 * 191/255 = 189.764...
  const cv::Mat blended = BP::_blend_region(dark, bright, cv::Mat(2, 2, CV_8UC1, cv::Scalar(64)));
  EXPECT_EQ(blended.at<cv::Vec3b>(1, 1), cv::Vec3b(50, 62, 189));
}

TEST(BlurKernels, StrengthAndScaleFollowTheTable) {
  // Sizes below 3 are raised to 3, even ones go up to the next odd number because a kernel needs a
  // centre tap, and everything above 255 is capped there.
  const std::pair<int, int> strengths[] = {{0, 3}, {1, 3}, {2, 3}, {-9, 3}, {4, 5}, {50, 51}, {254, 255}, {1000, 255}};
  for (const auto& [size, expected] : strengths) EXPECT_EQ(BP::_normalized_gaussian_strength(size), expected) << size;

  const cv::Mat region = noise_frame(37, 53);
  struct Case {
    int kernel_size, scale, taps;
  };
  // No row needs more than 65 taps; wider blurs work on a reduced picture. The taps agree with the
  // normalised strength divided by the scale, rounded to nearest and raised to odd: 197/4 = 49.25
  // gives 49, while 131/3 = 43.67 gives 44 and then 45.
  const Case cases[] = {{51, 1, 51},  {65, 1, 65},  {66, 2, 35},  {67, 2, 35},  {101, 2, 51}, {129, 2, 65},
                        {131, 3, 45}, {151, 3, 51}, {197, 4, 49}, {255, 4, 65}, {1000, 4, 65}, {2, 1, 3}};
  for (const Case& c : cases) {
    EXPECT_TRUE(same(BP::_apply_gaussian_kernel(region, c.kernel_size), expected_gaussian(region, c.scale, c.taps)))
        << c.kernel_size;
  }
  // Very small pictures must survive the reduction. A single pixel cannot shrink below 1 x 1, and
  // a height of 3 at scale 3 becomes a single row before it is enlarged again.
  EXPECT_EQ(BP::_apply_gaussian_kernel(noise_frame(1, 1), 255).size(), cv::Size(1, 1));
  EXPECT_EQ(BP::_apply_gaussian_kernel(noise_frame(3, 200), 131).size(), cv::Size(200, 3));
}

TEST(BlurKernels, KernelCacheSharesKernelsAndEvictsTheLeastRecentlyUsed) {
  // 1001 is capped to 255 taps, and so are 1002 and the sizes from 2000 on. All these kernels hold
  // equal numbers, so only the identity of the returned handle tells whether an entry was reused
  // or made anew.
  const auto first = BP::_gaussian_kernel(1001);
  EXPECT_TRUE(same(*first, cv::getGaussianKernel(255, 127.5, CV_32F)));
  EXPECT_EQ(BP::_gaussian_kernel(1001), first);
  const auto kept = BP::_gaussian_kernel(1002);
  for (int i = 0; i < 127; ++i) {
    BP::_gaussian_kernel(2000 + i);
    BP::_gaussian_kernel(1002);  // stays recent
  }
  EXPECT_EQ(BP::_gaussian_kernel(1002), kept);
  // By now 129 different sizes were requested: 1001, 1002 and the 127 from 2000 to 2126. Size 1001
  // was not asked for again after the loop began, so it is the one to go, while 1002 was renewed
  // on each round. Entries go by the requested size; going by the capped strength would leave just
  // one entry here.
  EXPECT_NE(BP::_gaussian_kernel(1001), first);

  // Many threads asking at once all get correct, shared kernels.
  std::vector<std::thread> threads;
  // The threads only count mismatches and the test asserts after the join, which keeps the counter
  // the one variable they all write to. `t` is captured by value because the loop changes it while
  // threads are already running.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 400; ++i) {
        // Gives odd sizes from 3 to 281. Each thread cycles through 20 of them, and threads 0 to 6
        // together reach all 140, while thread 7 repeats the set of thread 0. Entries are
        // therefore both shared and pushed out while other threads are reading.
        const int size = 3 + 2 * ((i * 7 + t) % 140);
        const int strength = BP::_normalized_gaussian_strength(size);
        if (!same(*BP::_gaussian_kernel(size), cv::getGaussianKernel(strength, strength / 2.0, CV_32F))) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Runs each effect twice, the second time with everything outside the feathered window painted
// over. Equal windows prove that the blur mirrors its own edge pixels and never samples beyond the
// window, so neighbouring content cannot tint the result.
TEST(BlurEffects, OnlyTheFeatheredWindowChangesAndItReadsOnlyItself) {
  const cv::Mat original = noise_frame(120, 160);
  const RegionBox box{40, 30, 100, 90};
  const auto expanded = BP::_expanded_region_mask(original, box, false, 8.0);
  ASSERT_TRUE(expanded);
  BlurProcessor blur;
  for (const BlurType type : {"gaussian", "pixelated", "solid"}) {
    cv::Mat frame = original.clone();
    blur.apply(frame, box, type, 51);
    EXPECT_FALSE(same(frame, original)) << type;
    EXPECT_TRUE(unchanged_outside(original, frame, expanded->box)) << type;

    // Other pixels outside the window do not leak into it.
    cv::Mat other = original.clone();
    cv::Mat outside_mask(original.size(), CV_8UC1, cv::Scalar(255));
    outside_mask(cv::Rect(expanded->box.x1, expanded->box.y1, expanded->box.width(), expanded->box.height())).setTo(0);
    other.setTo(cv::Scalar(255, 0, 255), outside_mask);
    blur.apply(other, box, type, 51);
    const cv::Rect window(expanded->box.x1, expanded->box.y1, expanded->box.width(), expanded->box.height());
    EXPECT_TRUE(same(other(window), frame(window))) << type;
  }
}

TEST(BlurEffects, SingleRegionEffectsMatchTheirClosedForms) {
  const cv::Mat original = noise_frame(60, 80);
  BlurProcessor blur;

  cv::Mat solid = original.clone();
  // A rectangle at feather 0 has alpha 255 everywhere and no padding, so the effect can be checked
  // against the exact box without any blending in between.
  blur.apply_solid_blur(solid, {10, 10, 50, 40}, true, 0.0);
  EXPECT_EQ(cv::countNonZero(solid(cv::Rect(10, 10, 40, 30)).reshape(1)), 0);
  EXPECT_TRUE(unchanged_outside(original, solid, {10, 10, 50, 40}));

  // A 40 x 10 window at cell 16 becomes two blocks of 20 x 10.
  cv::Mat mosaic = original.clone();
  blur.apply_pixelated_blur(mosaic, {0, 0, 40, 10}, 16, true, 0.0);
  for (int x0 : {0, 20}) {
    const cv::Mat block = mosaic(cv::Rect(x0, 0, 20, 10));
    EXPECT_TRUE(uniform(block)) << x0;
  }
  // Guards against a mosaic that collapses to one colour, which the two uniform checks alone would
  // accept.
  EXPECT_NE(mosaic.at<cv::Vec3b>(0, 0), mosaic.at<cv::Vec3b>(0, 20));

  // Cells larger than the window, or negative, give one colour.
  for (int cell : {64, -5}) {
    cv::Mat single = original.clone();
    blur.apply_pixelated_blur(single, {5, 5, 25, 15}, cell, true, 0.0);
    const cv::Mat window = single(cv::Rect(5, 5, 20, 10));
    EXPECT_TRUE(uniform(window)) << cell;
  }

  // Kernel sizes below 3 still blur with 3 taps; even sizes blur like the next odd one.
  const RegionBox box{10, 10, 70, 50};
  auto gaussian = [&](int kernel_size) {
    cv::Mat frame = original.clone();
    blur.apply_gaussian_blur(frame, box, kernel_size, false, 8.0);
    return frame;
  };
  const cv::Mat three = gaussian(3);
  EXPECT_FALSE(same(three, original));
  for (int size : {0, 1, 2, -4}) EXPECT_TRUE(same(gaussian(size), three)) << size;
  EXPECT_TRUE(same(gaussian(50), gaussian(51)));
  const cv::Mat widest = gaussian(255);
  EXPECT_TRUE(same(gaussian(254), widest));
  EXPECT_TRUE(same(gaussian(1000), widest));

  // A box off the frame is skipped quietly; it is not an error like a non-finite one.
  cv::Mat outside = original.clone();
  blur.apply_gaussian_blur(outside, {-50, -50, -10, -10});
  EXPECT_TRUE(same(outside, original));
}

TEST(BlurEffects, OnePixelMosaicCellIsDrawnAsTwo) {
  const cv::Mat original = noise_frame(40, 40);
  BlurProcessor blur;
  cv::Mat one = original.clone();
  cv::Mat two = original.clone();
  // Cells of one pixel would reproduce the picture unchanged and hide nothing, so the smallest
  // cell that is drawn is 2.
  blur.apply_pixelated_blur(one, {4, 4, 36, 36}, 1, true, 0.0);
  blur.apply_pixelated_blur(two, {4, 4, 36, 36}, 2, true, 0.0);
  EXPECT_FALSE(same(one, original));
  EXPECT_TRUE(same(one, two));
}

TEST(BlurEffects, ZeroMosaicCellFailsWithoutDrawing) {
  cv::Mat frame = noise_frame(40, 40);
  const cv::Mat original = frame.clone();
  BlurProcessor blur;
  // A cell of 0 is refused, although negative cells are accepted and give one colour. The
  // comparison at the end of this check matters as much as the exception: the frame must not be
  // left half drawn.
  EXPECT_THROW(blur.apply_pixelated_blur(frame, {4, 4, 36, 36}, 0), vsys::ValueError);
  EXPECT_THROW(blur.apply(frame, {4, 4, 36, 36}, "pixelated", 0), vsys::ValueError);
  EXPECT_TRUE(same(frame, original));
  // Frames need three channels; a single-channel one is refused instead of being converted.
  cv::Mat grey(40, 40, CV_8UC1, cv::Scalar(9));
  EXPECT_THROW(blur.apply_gaussian_blur(grey, {4, 4, 36, 36}), vsys::ValueError);
}

TEST(RegionGroups, FeatheredFootprintsThatMeetAreGrouped) {
  // Each box is identified in the result by its left edge x1, so the boxes of one case need
  // different x1 values.
  auto groups_of = [](std::vector<PixelBox> boxes, double feather) {
    std::vector<ClampedRegion> regions;
    for (const PixelBox& box : boxes) regions.push_back({box, false});
    std::vector<std::vector<int>> groups;
    for (const auto& group : BP::_overlapping_region_groups(regions, feather)) {
      auto& ids = groups.emplace_back();
      for (const auto& member : group) ids.push_back(member.box.x1);
    }
    return groups;
  };
  using Groups = std::vector<std::vector<int>>;
  // Feather 0: touching edges join, one empty column separates.
  EXPECT_EQ(groups_of({{0, 0, 10, 10}, {10, 0, 20, 10}}, 0.0), (Groups{{0, 10}}));
  EXPECT_EQ(groups_of({{0, 0, 10, 10}, {11, 0, 21, 10}}, 0.0), (Groups{{0}, {11}}));
  // Feather 8 on 100 x 100 boxes pads each by 9: a gap of 18 joins, 19 does not.
  EXPECT_EQ(groups_of({{0, 0, 100, 100}, {118, 0, 218, 100}}, 8.0), (Groups{{0, 118}}));
  // The padded edges decide. The first box reaches 100 + 9 = 109; a second one at 118 starts at
  // 109 and touches it, but at 119 it starts at 110 and stays apart.
  EXPECT_EQ(groups_of({{0, 0, 100, 100}, {119, 0, 219, 100}}, 8.0), (Groups{{0}, {119}}));
  // NaN behaves like the default 8 and a negative feather like 0, the same reading as for the
  // drawing itself. If grouping used other values, masks could overlap without being merged.
  EXPECT_EQ(groups_of({{0, 0, 100, 100}, {119, 0, 219, 100}}, kNaN), (Groups{{0}, {119}}));
  EXPECT_EQ(groups_of({{0, 0, 100, 100}, {101, 0, 201, 100}}, -5.0), (Groups{{0}, {101}}));
  // A and C overlap, B stands apart: [A, C] then [B]. A chain is one group.
  EXPECT_EQ(groups_of({{0, 0, 10, 10}, {50, 0, 60, 10}, {5, 0, 15, 10}}, 0.0), (Groups{{0, 5}, {50}}));
  // Boxes 0 and 20 do not meet; the third one links them. Members keep their input order, hence 0,
  // 20, 10 and not a sorted list.
  EXPECT_EQ(groups_of({{0, 0, 10, 10}, {20, 0, 30, 10}, {10, 0, 20, 10}}, 0.0), (Groups{{0, 20, 10}}));
  EXPECT_EQ(BP::_region_support_bbox({10, 10, 110, 110}, 8.0), (PixelBox{1, 1, 119, 119}));
}

TEST(RegionRenderer, OverlappingRegionsShareOneReplacementFromUnprocessedPixels) {
  const cv::Mat original = noise_frame(120, 200);
  const std::vector<BlurRegion> regions = {{{20, 20, 80, 90}, false}, {{150, 30, 190, 70}, true}, {{60, 40, 120, 100}, false}};
  for (const auto& [type, intensity] : {std::pair<BlurType, int>{"gaussian", 4}, {"pixelated", 1}, {"solid", 51}}) {
    cv::Mat frame = original.clone();
    BlurProcessor().apply_regions(frame, regions, type, intensity);

    // Expected: A and C blended once through their per-pixel maximum alpha, B on its own.
    cv::Mat expected = original.clone();
    // Draws one group the way the renderer is expected to: union of the boxes, one alpha, one
    // replacement, one blend. It writes into `expected`, so the groups are applied one after
    // another.
    auto render = [&](std::vector<ExpandedMask> masks) {
      PixelBox u = masks[0].box;
      for (const auto& m : masks) u = {std::min(u.x1, m.box.x1), std::min(u.y1, m.box.y1), std::max(u.x2, m.box.x2), std::max(u.y2, m.box.y2)};
      const cv::Rect r(u.x1, u.y1, u.width(), u.height());
      // Starting from zero leaves the corners of the union that no mask covers untouched, because
      // alpha 0 keeps the region's own pixels.
      cv::Mat alpha = cv::Mat::zeros(r.size(), CV_8UC1);
      for (const auto& m : masks) {
        // `sub` is a view into `alpha`, so the maximum is written straight into the shared mask.
        // Taking the maximum instead of blending twice keeps an overlap from being faded twice.
        cv::Mat sub = alpha(cv::Rect(m.box.x1 - u.x1, m.box.y1 - u.y1, m.box.width(), m.box.height()));
        cv::max(sub, m.alpha, sub);
      }
      const cv::Mat source = expected(r).clone();
      cv::Mat replacement;
      if (type == "gaussian") {
        replacement = expected_gaussian(source, 1, 5);
      } else if (type == "pixelated") {
        cv::Mat small;
        // Intensity 1 is drawn with cells of 2, so the sides are halved and rounded down, but to
        // no less than 1.
        cv::resize(source, small, cv::Size(std::max(1, r.width / 2), std::max(1, r.height / 2)), 0, 0, cv::INTER_LINEAR);
        cv::resize(small, replacement, r.size(), 0, 0, cv::INTER_NEAREST);
      } else {
        replacement = cv::Mat::zeros(r.size(), CV_8UC3);
      }
      BP::_blend_region(source, replacement, alpha).copyTo(expected(r));
    };
    render({*BP::_expanded_region_mask(original, regions[0].box, false, 8.0),
            *BP::_expanded_region_mask(original, regions[2].box, false, 8.0)});
    render({*BP::_expanded_region_mask(original, regions[1].box, true, 8.0)});
    EXPECT_TRUE(same(frame, expected)) << type;

    // Blurring the two overlapping regions one after the other differs: their overlap is not done twice.
    if (type == "gaussian") {
      cv::Mat sequential = original.clone();
      for (const auto& region : regions) BlurProcessor().apply(sequential, region.box, type, intensity, {}, region.rect);
      EXPECT_FALSE(same(frame, sequential));
    }
  }
}

TEST(RegionRenderer, AFaceCutByAnyFrameEdgeIsCoveredAsItWouldBeMidFrame) {
  // On a flat grey frame a solid black fill makes each touched pixel visible, and any difference
  // between the two renderings comes from the mask alone.
  const cv::Scalar grey(200, 200, 200);
  const cv::Mat original(160, 200, CV_8UC3, grey);
  // An 80 x 100 ellipse reaching half its size past each edge in turn.
  const struct {
    const char* edge;
    RegionBox box;
  } cases[] = {{"left", {-40, 30, 40, 130}},
               {"top", {60, -50, 140, 50}},
               {"right", {160, 30, 240, 130}},
               {"bottom", {60, 110, 140, 210}}};
  BlurProcessor blur;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edge);
    cv::Mat frame = original.clone();
    blur.apply_regions(frame, std::vector<BlurRegion>{{c.box, false}}, "solid");
    // The same box wholly inside a larger frame is the reference for the part that is visible.
    constexpr int kMargin = 200;
    cv::Mat larger(original.rows + 2 * kMargin, original.cols + 2 * kMargin, CV_8UC3, grey);
    // A margin of 200 moves the box well inside the larger frame. The left case, for instance,
    // starts at -40 + 200 = 160, so nothing of it or its feather is cut off.
    const RegionBox inside = {c.box[0] + kMargin, c.box[1] + kMargin, c.box[2] + kMargin, c.box[3] + kMargin};
    blur.apply_regions(larger, std::vector<BlurRegion>{{inside, false}}, "solid");
    EXPECT_TRUE(same(frame, larger(cv::Rect(kMargin, kMargin, original.cols, original.rows))));
    // Every pixel of the frame inside the whole box's ellipse is hidden.
    const double cx = (c.box[0] + c.box[2]) / 2, cy = (c.box[1] + c.box[3]) / 2;
    const double ax = (c.box[2] - c.box[0]) / 2, ay = (c.box[3] - c.box[1]) / 2;
    int inside_ellipse = 0;
    for (int y = 0; y < frame.rows; ++y) {
      for (int x = 0; x < frame.cols; ++x) {
        // Measures from the pixel's centre, hence the 0.5. The limit of 0.9 keeps the check away
        // from the rim, where the mask is only partly opaque.
        const double u = (x + 0.5 - cx) / ax, v = (y + 0.5 - cy) / ay;
        if (u * u + v * v > 0.9 * 0.9) continue;
        ++inside_ellipse;
        ASSERT_NE(frame.at<cv::Vec3b>(y, x), cv::Vec3b(200, 200, 200)) << x << ", " << y;
      }
    }
    // Keeps the loop from passing without having checked anything. Half of the ellipse scaled by
    // 0.9 holds about pi * 40 * 50 * 0.81 / 2 = 2545 pixels.
    EXPECT_GT(inside_ellipse, 2500);
  }
}

TEST(RegionRenderer, ABadBoxAnywhereFailsBeforeAnyPixelChanges) {
  BlurProcessor blur;
  for (const BlurType type : {"gaussian", "overlay", "no such type"}) {
    for (double bad : {kNaN, kInf}) {
      cv::Mat frame = noise_frame(60, 60);
      const cv::Mat original = frame.clone();
      // The bad box comes last on purpose: all boxes have to be checked before the first is drawn,
      // or the two good ones would already have changed the frame. This holds even for an unknown
      // type that would draw nothing.
      const std::vector<BlurRegion> regions = {{{5, 5, 30, 30}, true}, {{20, 20, 50, 50}, false}, {{10, 10, bad, 40}, false}};
      EXPECT_THROW(blur.apply_regions(frame, regions, type), vsys::ValueError) << type;
      EXPECT_TRUE(same(frame, original)) << type;
    }
  }
}

TEST(RegionRenderer, NothingIsDrawnForNoRegionsBoxesOutsideOrUnknownTypes) {
  const cv::Mat original = noise_frame(50, 50);
  BlurProcessor blur;
  const std::vector<std::vector<BlurRegion>> lists = {{}, {{{-50, -50, -10, -10}, false}, {{10, 10, 10, 40}, true}}};
  for (const auto& regions : lists) {
    for (const BlurType type : {"gaussian", "overlay"}) {
      cv::Mat frame = original.clone();
      blur.apply_regions(frame, regions, type);
      EXPECT_TRUE(same(frame, original));
    }
  }
  // Type names are matched exactly, including case, and an unknown one leaves the frame as it is
  // without an error.
  for (const BlurType type : {"Gaussian", "blur", "mosaic"}) {
    cv::Mat frame = original.clone();
    blur.apply_regions(frame, std::vector<BlurRegion>{{{5, 5, 40, 40}, false}}, type);
    blur.apply(frame, {5, 5, 40, 40}, type);
    blur.apply(frame, {kNaN, 5, 40, 40}, type);  // not even clamped
    EXPECT_TRUE(same(frame, original)) << type;
  }
}

TEST(RegionRenderer, OverlayRegionsWithoutAPictureGetTheFallbackBlurOneByOne) {
  const cv::Mat original = noise_frame(100, 120);
  const std::vector<BlurRegion> regions = {{{10, 10, 70, 70}, false}, {{-40, 0, -5, 30}, false}, {{40, 30, 110, 90}, true}};
  BlurProcessor blur;
  // The fallback blur uses a kernel of at least 51, so intensity 20 is raised to it, while 80
  // passes through and becomes 81 as the next odd size.
  for (const auto& [intensity, kernel] : {std::pair{20, 51}, std::pair{80, 81}}) {
    cv::Mat frame = original.clone();
    blur.apply_regions(frame, regions, "overlay", intensity, {}, std::nullopt, std::nullopt, {}, {}, 8.0);
    cv::Mat expected = original.clone();
    // The two visible regions overlap, and here the second blurs pixels the first has already
    // changed. Overlays are not merged into groups like the other types, so the order of these
    // calls is part of the expected result.
    blur.apply_gaussian_blur(expected, regions[0].box, kernel, false, 8.0);
    blur.apply_gaussian_blur(expected, regions[2].box, kernel, true, 8.0);
    EXPECT_TRUE(same(frame, expected)) << intensity;

    cv::Mat single = original.clone();
    blur.apply(single, regions[0].box, "overlay", intensity);
    cv::Mat single_expected = original.clone();
    blur.apply_gaussian_blur(single_expected, regions[0].box, kernel, false, 8.0);
    EXPECT_TRUE(same(single, single_expected));
  }

  // An accessory on an ellipse: the first region wears the cap above its estimated eyes; the
  // third has force_blur set (its entry stays with it although the second region is dropped)
  // and gets the rectangular fallback blur instead.
  const cv::Mat cap(8, 8, CV_8UC4, cv::Scalar(0, 0, 255, 255));
  const std::vector<bool> force = {false, false, true};
  cv::Mat frame = original.clone();
  const std::vector<BlurRegion> ellipses = {{{10, 10, 70, 70}, false}, {{-40, 0, -5, 30}, false}, {{40, 30, 110, 90}, false}};
  blur.apply_regions(frame, ellipses, "overlay", 51, cap, "cap", std::nullopt, {}, force);
  cv::Mat expected = original.clone();
  ASSERT_TRUE(blur.apply_overlay(expected, ellipses[0].box, cap, false, std::nullopt, "cap"));
  blur.apply_gaussian_blur(expected, ellipses[2].box, 51, true, 8.0);
  EXPECT_TRUE(same(frame, expected));
  // The second visible region begins at row 30 and its padding of 6 reaches up to row 24, so this
  // pixel in row 10 shows the cap alone.
  EXPECT_EQ(frame.at<cv::Vec3b>(10, 40), cv::Vec3b(0, 0, 255)) << "the cap sits above the eyes";
}

TEST(OverlayLayers, StacksAreNormalisedBySlot) {
  const cv::Mat bgra(4, 4, CV_8UC4, cv::Scalar::all(200));
  const cv::Mat bgr(4, 4, CV_8UC3, cv::Scalar::all(100));
  const cv::Mat grey(4, 4, CV_8UC1, cv::Scalar::all(50));
  // Lists the placements in the order they come back, with a stand-alone picture that has no
  // placement shown as "<full>".
  auto placements = [](const std::vector<OverlayLayer>& layers) {
    std::vector<std::string> out;
    for (const auto& layer : layers) out.push_back(layer.placement.value_or("<full>"));
    return out;
  };
  using P = std::vector<std::string>;
  using L = std::vector<OverlayLayer>;
  EXPECT_EQ(placements(BP::_normalized_overlay_layers()), P{});
  EXPECT_EQ(placements(BP::_normalized_overlay_layers(grey)), P{"<full>"});
  EXPECT_EQ(placements(BP::_normalized_overlay_layers(bgra, "glasses")), P{"glasses"});
  // A layer list that is given but empty takes precedence over the single picture, so the result
  // is empty even though `bgra` would be usable.
  EXPECT_EQ(placements(BP::_normalized_overlay_layers(bgra, std::nullopt, L{})), P{});
  EXPECT_EQ(placements(BP::_normalized_overlay_layers({}, std::nullopt, L{{bgr, "glasses"}, {bgra, "beanie"}, {bgra, "beard"}})),
            (P{"beanie", "beard", "glasses"}));
  // Beard and mustache compete for one slot, and here the later one stays. The case above also
  // shows that the result follows a fixed slot order and not the order of the input.
  EXPECT_EQ(placements(BP::_normalized_overlay_layers({}, std::nullopt, L{{bgra, "beard"}, {bgra, "mustache"}})), P{"mustache"});
  // One layer without a placement covers the whole face and displaces the placed ones around it.
  EXPECT_EQ(placements(BP::_normalized_overlay_layers({}, std::nullopt, L{{bgra, "glasses"}, {bgr, std::nullopt}, {bgra, "cap"}})),
            P{"<full>"});
  // One unusable layer empties the whole stack instead of being skipped: here a single-channel
  // picture, below it an unknown placement or an empty image. A single-channel picture is accepted
  // only on its own, as in the second case.
  EXPECT_EQ(placements(BP::_normalized_overlay_layers({}, std::nullopt, L{{bgra, "cap"}, {grey, "glasses"}})), P{});
  EXPECT_EQ(placements(BP::_normalized_overlay_layers({}, std::nullopt, L{{bgra, "cap"}, {bgra, "scarf"}})), P{});
  EXPECT_EQ(placements(BP::_normalized_overlay_layers({}, std::nullopt, L{{cv::Mat(), std::nullopt}})), P{});
}

TEST(ShapeMasks, ShapesDrawTheirPixels) {
  auto pixels = [](const Json& shape) { return shape_to_mask(50, 60, shape); };
  auto filled = [](cv::Rect r) {
    cv::Mat m = cv::Mat::zeros(50, 60, CV_8UC1);
    m(r).setTo(255);
    return m;
  };
  // Corners may come in any order and both are included, so columns 10 to 30 make a width of 21.
  // Coordinates are truncated first: 9.9 and -0.5 become 9 and 0, a width of 10.
  EXPECT_TRUE(same(pixels({{"type", "rect"}, {"points", {{30, 40}, {10, 20}}}}), filled({10, 20, 21, 21})));
  EXPECT_TRUE(same(pixels({{"type", "rect"}, {"points", {{5, 5}, {5, 5}}}}), filled({5, 5, 1, 1})));
  EXPECT_TRUE(same(pixels({{"type", "rect"}, {"points", {{9.9, 0}, {-0.5, 3}}}}), filled({0, 0, 10, 4})));
  // A shape without a type counts as a rectangle, and the part beyond the frame is cut off: 50 to
  // 59 across and 40 to 49 down.
  EXPECT_TRUE(same(pixels({{"points", {{50, 40}, {100, 100}}}}), filled({50, 40, 10, 10})));
  EXPECT_TRUE(same(pixels({{"type", "rectangle"}, {"points", {{30, 40}, {10, 20}}}}), filled({10, 20, 21, 21})));
  EXPECT_TRUE(same(pixels({{"type", "rect"}, {"points", {{-1e15, -1e15}, {1e15, 1e15}}}}), filled({0, 0, 60, 50})));

  // A circle is given by its centre and its two radii. Radii of 0 or less are raised to 1, so even
  // a click without dragging leaves a small dot.
  cv::Mat dot = cv::Mat::zeros(50, 60, CV_8UC1);
  cv::ellipse(dot, cv::Point(20, 20), cv::Size(1, 1), 0, 0, 360, cv::Scalar(255), -1);
  EXPECT_TRUE(same(pixels({{"type", "circle"}, {"points", {{20, 20}, {0, 0}}}}), dot));
  EXPECT_TRUE(same(pixels({{"type", "circle"}, {"points", {{20.7, 20.2}, {-4, -9}}}}), dot));
  cv::Mat triangle = cv::Mat::zeros(50, 60, CV_8UC1);
  cv::fillPoly(triangle, std::vector<std::vector<cv::Point>>{{{5, 5}, {40, 10}, {20, 45}}}, cv::Scalar(255));
  EXPECT_TRUE(same(pixels({{"type", "polygon"}, {"points", {{5.5, 5}, {40, 10.9}, {20, 45}}}}), triangle));

  // These shapes draw nothing and raise no error: unknown or upper-case types, missing or empty
  // points, and shapes far off the frame. A type that is present but null differs from a missing
  // one, which means a rectangle.
  const cv::Mat empty = cv::Mat::zeros(50, 60, CV_8UC1);
  for (const Json& shape : {Json{{"type", "ellipse"}, {"points", {{1, 1}, {9, 9}}}},
                            Json{{"type", "RECT"}, {"points", {{1, 1}, {9, 9}}}},
                            Json{{"type", nullptr}, {"points", {{1, 1}, {9, 9}}}},
                            Json{{"type", "rect"}}, Json{{"type", "circle"}, {"points", Json::array()}},
                            Json{{"type", "circle"}, {"points", {{1e12, 1e12}, {1e12, 1e12}}}},
                            Json{{"type", "polygon"}, {"points", {{-1e12, -1e12}, {-1e12, 1e12}, {-2e12, 0}}}}}) {
    EXPECT_TRUE(same(pixels(shape), empty)) << shape;
  }

  const std::vector<Json> both = {{{"points", {{0, 0}, {9, 9}}}}, {{"points", {{20, 20}, {29, 29}}}}};
  EXPECT_EQ(cv::countNonZero(shapes_to_mask(50, 60, both)), 200);
  EXPECT_EQ(cv::countNonZero(shapes_to_mask(50, 60, {})), 0);
}

// Points that are present but unusable raise an error, in contrast to missing ones, which merely
// leave the mask empty. Covered are a shape that is no object, too few points, points with the
// wrong number of coordinates, text instead of numbers, and non-finite values.
TEST(ShapeMasks, MalformedShapesFailWithoutAMask) {
  const Json bad[] = {
      Json::array({1, 2}),
      Json{{"type", "rect"}, {"points", {{1, 2}}}},
      Json{{"type", "circle"}, {"points", {{1}, {2, 3}}}},
      Json{{"type", "rect"}, {"points", {{"1", 2}, {3, 4}}}},
      Json{{"type", "rect"}, {"points", {{kNaN, 2}, {3, 4}}}},
      Json{{"type", "circle"}, {"points", {{1, 2}, {kInf, 4}}}},
      Json{{"type", "polygon"}, {"points", {{1, 2}, {3, 4, 5}}}},
  };
  for (const Json& shape : bad) EXPECT_THROW(shape_to_mask(20, 20, shape), vsys::Error) << shape;
}

TEST(MaskedBlur, PiecesAreFilledFeatheredAndGrouped) {
  const cv::Mat original = noise_frame(80, 120);
  BlurProcessor blur;

  cv::Mat unchanged = original.clone();
  blur.apply_masked_blur(unchanged, cv::Mat::zeros(80, 120, CV_8UC1));
  blur.apply_masked_blur(unchanged, shape_to_mask(80, 120, {{"points", {{5, 5}, {30, 30}}}}), "mosaic");
  EXPECT_TRUE(same(unchanged, original));

  // A ring at feather 0 is hidden as a full disc with a hard edge.
  cv::Mat ring = cv::Mat::zeros(80, 120, CV_8UC1);
  cv::circle(ring, cv::Point(40, 40), 20, cv::Scalar(255), -1);
  cv::circle(ring, cv::Point(40, 40), 8, cv::Scalar(0), -1);
  cv::Mat disc = cv::Mat::zeros(80, 120, CV_8UC1);
  cv::circle(disc, cv::Point(40, 40), 20, cv::Scalar(255), -1);
  cv::Mat solid = original.clone();
  blur.apply_masked_blur(solid, ring, "solid", 51, {}, 0.0);
  cv::Mat expected = original.clone();
  // Filling with black through the disc gives the expected result: the hole of radius 8 is hidden
  // along with the ring around it.
  expected.setTo(cv::Scalar::all(0), disc);
  EXPECT_TRUE(same(solid, expected));

  // Pieces whose feathered boxes overlap share one replacement; a far piece has its own.
  const std::vector<Json> shapes = {{{"points", {{10, 10}, {39, 39}}}}, {{"points", {{44, 10}, {59, 39}}}},
                                    {{"type", "circle"}, {"points", {{100, 60}, {10, 10}}}}};
  const cv::Mat mask = shapes_to_mask(80, 120, shapes);
  cv::Mat frame = original.clone();
  // At feather 8 the first rectangle is 30 wide, with radius 2.4 and padding 4, so it reaches to
  // 44. The second is 16 wide, with padding 3, and starts at 41, so the two overlap. The circle
  // begins near 87 and stays on its own.
  blur.apply_masked_blur(frame, mask, "gaussian", 4, {}, 8.0);
  cv::Mat regrouped = original.clone();
  std::vector<ExpandedMask> near;
  for (const Json& shape : {shapes[0], shapes[1]}) {
    const cv::Mat piece = shape_to_mask(80, 120, shape);
    // Each piece is cropped to its bounding box before feathering, since the radius follows the
    // shorter side of the mask passed in. The full-frame mask would give a much wider fade.
    const cv::Rect b = cv::boundingRect(piece);
    const auto [alpha, padding] = BP::_make_outward_mask(piece(b), 8.0);
    const PixelBox box{std::max(0, b.x - padding), std::max(0, b.y - padding), b.x + b.width + padding,
                       b.y + b.height + padding};
    // If a padded box were cut at the top or left of the frame, the alpha would have to skip the
    // same rows or columns. Here the boxes start at 6 and 41, so the offset is 0 and the whole
    // alpha is used.
    near.push_back({box, alpha(cv::Rect(box.x1 - (b.x - padding), box.y1 - (b.y - padding), box.width(), box.height()))});
  }
  blur._apply_expanded_mask_group(regrouped, near, "gaussian", 4);
  blur.apply_masked_blur(regrouped, shape_to_mask(80, 120, shapes[2]), "gaussian", 4, {}, 8.0);
  EXPECT_TRUE(same(frame, regrouped));

  // The mask must have the frame's size and a single channel; otherwise the call is refused.
  EXPECT_THROW(blur.apply_masked_blur(frame, cv::Mat::zeros(40, 120, CV_8UC1)), vsys::ValueError);
  EXPECT_THROW(blur.apply_masked_blur(frame, cv::Mat::zeros(80, 120, CV_8UC3)), vsys::ValueError);
}

TEST(MaskedBlur, HandDrawnShapesAreMadeOnceAndDrawnFromTheCacheOnEveryLaterFrame) {
  const Json shapes = Json::parse(R"([{"type": "rect", "points": [[20, 20], [60, 50]]},
                                      {"type": "circle", "points": [[110, 70], [20, 15]]}])");
  const auto groups = [](int h, int w, const Json& regions, double feather) {
    return BP::_manual_region_groups(h, w, regions.get_ref<const Json::array_t&>(), feather);
  };
  // The later comparisons are made on this handle: an equal one means the pieces were reused, an
  // unequal one that they were built again.
  const auto first = groups(120, 160, shapes, 8.0);
  BlurProcessor blur;
  for (int seed = 1; seed <= 3; ++seed) {
    // Every frame of a video: the same pieces, and the pixels of the pass that makes them anew.
    EXPECT_EQ(groups(120, 160, shapes, 8.0), first);
    // Only the pixels change from frame to frame, never the shapes. The cached pieces must
    // therefore give the same picture as building the mask and its groups afresh.
    const cv::Mat frame = noise_frame(120, 160, seed);
    cv::Mat cached = frame.clone();
    blur._apply_masked_blur_groups(cached, *first, "gaussian", 31);
    cv::Mat made = frame.clone();
    blur.apply_masked_blur(made, BP::shapes_to_mask(120, 160, shapes.get_ref<const Json::array_t&>()), "gaussian", 31,
                           cv::Mat(), 8.0);
    EXPECT_TRUE(same(cached, made));
  }
  // Other shapes, another frame size or another feather are other pieces.
  const Json moved = Json::parse(R"([{"type": "rect", "points": [[30, 20], [70, 50]]}])");
  EXPECT_NE(groups(120, 160, moved, 8.0), first);
  EXPECT_NE(groups(120, 200, shapes, 8.0), first);
  EXPECT_NE(groups(120, 160, shapes, 20.0), first);
  // No shapes give a valid handle to an empty list, so a caller can loop over it without a null
  // check.
  EXPECT_TRUE(groups(120, 160, Json::array(), 8.0)->empty());
}

TEST(MaskedBlur, GroupReplacementsFollowTheBlurType) {
  const cv::Mat original = noise_frame(40, 40);
  BlurProcessor blur;
  const cv::Mat full(10, 10, CV_8UC1, cv::Scalar(255));
  // The alpha must have the size of its box, here 10 x 10 for 5 to 15. With full cover the
  // replacement reaches the frame unblended.
  const std::vector<ExpandedMask> group = {{{5, 5, 15, 15}, full}};

  // A union box smaller than one cell comes back as a single colour.
  cv::Mat mosaic = original.clone();
  blur._apply_expanded_mask_group(mosaic, group, "pixelated", 16);
  const cv::Mat window = mosaic(cv::Rect(5, 5, 10, 10));
  EXPECT_TRUE(uniform(window));

  cv::Mat overlay_blur = original.clone();
  // Without a picture, an overlay group is simply blurred with the given intensity, here 5 taps
  // for 4. The minimum of 51 seen in the region fallback does not apply on this path.
  blur._apply_expanded_mask_group(overlay_blur, group, "overlay", 4);
  cv::Mat expected = original.clone();
  expected_gaussian(original(cv::Rect(5, 5, 10, 10)), 1, 5).copyTo(expected(cv::Rect(5, 5, 10, 10)));
  EXPECT_TRUE(same(overlay_blur, expected));

  // A BGRA picture is composited over the region by its own alpha, fractions dropped.
  cv::Mat picture(10, 10, CV_8UC4, cv::Scalar(255, 255, 255, 128));
  cv::Mat black = cv::Mat::zeros(40, 40, CV_8UC3);
  blur._apply_expanded_mask_group(black, group, "overlay", 51, picture);
  // White at alpha 128 over black gives 255 * 128/255 = 128 in each channel.
  EXPECT_EQ(black.at<cv::Vec3b>(9, 9), cv::Vec3b(128, 128, 128));
  EXPECT_EQ(black.at<cv::Vec3b>(20, 20), cv::Vec3b(0, 0, 0));
}

}  // namespace
}  // namespace veilcore

namespace veilcore {
namespace {

// A frame of features at a face's scale: sharp-edged random cells a sixth of the face's side,
// as large as eyes and mouth.
cv::Mat face_features_frame(int frame_side, int face_side, int seed = 11) {
  // Integer arithmetic: a 96 pixel frame around a 60 pixel face gets 96 * 6 / 60 = 9 cells. The
  // minimum of 2 keeps some contrast in the picture if the face is far larger than the frame.
  const int cells = std::max(2, frame_side * 6 / face_side);
  cv::Mat coarse(cells, cells, CV_8UC3);
  cv::RNG rng(seed);
  rng.fill(coarse, cv::RNG::UNIFORM, 0, 256);
  cv::Mat frame;
  // Nearest-neighbour enlargement keeps the cell edges sharp; a smooth one would already remove
  // part of the detail that the blur is meant to remove.
  cv::resize(coarse, frame, cv::Size(frame_side, frame_side), 0, 0, cv::INTER_NEAREST);
  return frame;
}

// The detail a picture keeps at the scale of a face's features: the variance of what a blur of a
// quarter of its side takes away, seen at one size whatever its own.
double feature_detail(const cv::Mat& picture) {
  // Scaling everything to 96 x 96 makes the values of small and large faces comparable. The
  // conversion to float comes before the subtraction because differences can be negative, and
  // 8-bit values would cut those to 0. The sigma of 24 is a quarter of 96.
  cv::Mat grey, small, smooth;
  cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
  cv::resize(grey, small, cv::Size(96, 96), 0, 0, cv::INTER_AREA);
  small.convertTo(small, CV_32F);
  cv::GaussianBlur(small, smooth, cv::Size(0, 0), 24.0);
  cv::Scalar mean, deviation;
  cv::meanStdDev(small - smooth, mean, deviation);
  return deviation[0] * deviation[0];
}

TEST(BlurStrength, AFaceOfAnySizeKeepsNoFeaturesOnEveryPathThatBlurs) {
  // The renderer is handed the kernel of the default strength (100) and of the weakest (1).
  constexpr int kDefaultKernel = 101;
  constexpr int kWeakestKernel = 3;
  const struct {
    const char* path;
    // Draws into the frame it is given; the arguments are the frame, the face's box and the kernel
    // size. Each entry takes another route to a blur, so that none of them can fall behind the
    // others unnoticed.
    std::function<void(cv::Mat&, const RegionBox&, int)> blur;
  } paths[] = {
      {"a single region", [](cv::Mat& frame, const RegionBox& box, int kernel) {
         BlurProcessor().apply(frame, box, BLUR_GAUSSIAN, kernel);
       }},
      {"a face merged with a small one beside it", [](cv::Mat& frame, const RegionBox& box, int kernel) {
         // The small region starts 8 pixels outside the face and reaches a quarter into it, so the
         // two overlap and are rendered as one group.
         const double corner = (box[2] - box[0]) / 4;
         const std::vector<BlurRegion> regions = {{{box[0] - 8, box[1] - 8, box[0] + corner, box[1] + corner}, false},
                                                  {box, false}};
         BlurProcessor().apply_regions(frame, regions, BLUR_GAUSSIAN, kernel);
       }},
      {"an overlay that cannot be drawn", [](cv::Mat& frame, const RegionBox& box, int kernel) {
         // No picture is passed, which sends the overlay to its fallback blur.
         const std::vector<BlurRegion> regions = {{box, false}};
         BlurProcessor().apply_regions(frame, regions, BLUR_OVERLAY, kernel);
       }},
      {"a hand-drawn region", [](cv::Mat& frame, const RegionBox& box, int kernel) {
         cv::Mat mask = cv::Mat::zeros(frame.size(), CV_8UC1);
         mask(cv::Rect(cv::Point(box[0], box[1]), cv::Point(box[2], box[3]))).setTo(255);
         BlurProcessor().apply_masked_blur(frame, mask, BLUR_GAUSSIAN, kernel);
       }},
  };
  // The kernel stays the same for all sizes, which is the point of the test: 101 pixels are wider
  // than a 60 pixel face but only about 7 percent of a 1500 pixel one.
  for (const int side : {60, 120, 360, 720, 1500}) {
    const int frame_side = side * 8 / 5;
    const int at = (frame_side - side) / 2;
    const RegionBox box{double(at), double(at), double(at + side), double(at + side)};
    const cv::Mat original = face_features_frame(frame_side, side);
    // Well inside the face's ellipse.
    const int inset = side * 3 / 10;
    // For a 60 pixel face the inset is 18 and the measured square 24 wide. Its corners stay far
    // from the rim, so the feathered edge does not influence the result.
    const cv::Rect inner(at + inset, at + inset, side - 2 * inset, side - 2 * inset);
    const double source = feature_detail(original(inner));
    for (const auto& p : paths) {
      SCOPED_TRACE(std::string(p.path) + ", " + std::to_string(side) + " px");
      cv::Mat strong = original.clone();
      p.blur(strong, box, kDefaultKernel);
      const double left = feature_detail(strong(inner));
      // At most a tenth of the original variance may remain. The limit is relative to the same
      // square before blurring, as the contrast of the random cells varies from size to size.
      EXPECT_LE(left, 0.10 * source) << left / source;
      cv::Mat weak = original.clone();
      p.blur(weak, box, kWeakestKernel);
      // An overlay's fallback blur has a floor of its own.
      if (std::string(p.path) != "an overlay that cannot be drawn") {
        // The weakest setting must leave more detail than the default, so a blur that ignores its
        // kernel and always runs at full strength fails as well.
        EXPECT_GT(feature_detail(weak(inner)), left);
      }
    }
  }
}

}  // namespace
}  // namespace veilcore
