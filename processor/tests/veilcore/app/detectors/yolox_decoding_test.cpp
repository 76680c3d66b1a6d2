/*
 * Checks how raw and already decoded YOLOX outputs become detection records, using hand-built
 * tensors and no model file. A test fills a few rows of an otherwise zero Output and hands it to a
 * Decoder's service. It passes image_rows() to reach the raw decoder directly, or view() to go
 * through the entry point that also picks the form of the output. A raw row holds a centre offset
 * and log sizes in units of the stride, then objectness and one score per class; a decoded row
 * holds class, score and corners from its second value on. The anchor tables behind the raw form
 * are checked last, along with their cache.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "system/errors.h"
#include "testsupport.h"
#include "veilcore/app/detectors/yolox_onnx_detector.h"

namespace veilcore {
namespace {

using testsupport::expect_error;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A hand-built model output: `batch` images of `anchors` rows of `cols` values, all zero.
struct Output {
  // The defaults fit a 640x480 input with four classes: 80x60, 40x30 and 20x15 cells make 4800 +
  // 1200 + 300 = 6300 anchors, and a row is 4 box values, objectness and 4 scores.
  explicit Output(std::int64_t anchors = 6300, std::int64_t cols = 9, std::int64_t batch = 1)
      : values(static_cast<std::size_t>(batch * anchors * cols), 0.0f), shape{batch, anchors, cols} {}

  float* row(std::int64_t image, std::int64_t r) { return values.data() + (image * shape[1] + r) * shape[2]; }
  // Nothing checks the length: a vector longer than a row would run on into the next one, and a
  // shorter one leaves the rest of the row as it was.
  void set(std::int64_t r, std::vector<float> v, std::int64_t image = 0) { std::copy(v.begin(), v.end(), row(image, r)); }

  // A raw row at anchor `r` of the 640x480 grid whose box reaches just past the integer corners
  // (x1, y1, x2, y2) in input pixels, so truncation lands on them.
  void box(std::int64_t r, float x1, float y1, float x2, float y2, float obj, std::vector<float> scores) {
    // Inverts the decoding, in which a centre is (offset * stride + cell corner) and a size is
    // exp(value) * stride. Any box can therefore sit at any anchor, but only for the 640x480 grid.
    const auto grids = YOLOXONNXService::_make_grids(480, 640);
    const float gx = grids->grids[2 * r], gy = grids->grids[2 * r + 1], s = grids->strides[2 * r];
    // Corners of 0 and 10 become 0.25 and 10.5. The margins keep rounding in the logarithm and its
    // inverse from pushing a corner below the integer it should truncate to.
    const float left = x1 + 0.25f, top = y1 + 0.25f, right = x2 + 0.5f, bottom = y2 + 0.5f;
    std::vector<float> v = {((left + right) / 2 - gx) / s, ((top + bottom) / 2 - gy) / s,
                            std::log((right - left) / s), std::log((bottom - top) / s), obj};
    v.insert(v.end(), scores.begin(), scores.end());
    set(r, v);
  }

  // Both views point into this object's own values, so the Output has to outlive them. A temporary
  // lasts until the end of the full expression it stands in.
  OutputTensorView view() const { return {values.data(), shape}; }
  OutputTensorView image_rows() const { return {values.data(), {shape[1], shape[2]}}; }

  std::vector<float> values;
  std::vector<std::int64_t> shape;
};

// Decoding reads only the service's configuration; its model need not exist.
struct Decoder {
  Decoder() : service(dir / "absent.onnx") {}
  // Must be declared before the service, because members are initialised in declaration order and
  // the model path is built from this folder.
  testsupport::TempDir dir;
  YOLOXONNXService service;
};

// The part of a detection record that the tests compare. Confidence is a double, so expected
// values are written as floats such as 0.9f and widened exactly as the decoder's are.
struct Box {
  std::array<double, 4> bbox;
  int class_id;
  double confidence;
  bool operator==(const Box&) const = default;
};

// Besides cutting records down to Box, this checks on each one that the box is marked as integer
// and that the name belongs to the class index.
std::vector<Box> boxes(const std::vector<DetectionRecord>& records) {
  std::vector<Box> out;
  for (const auto& r : records) {
    EXPECT_TRUE(r.integer_bbox);
    EXPECT_EQ(r.class_name, class_name_for(YOLOX_CLASSES, r.class_id.value()));
    out.push_back({r.bbox, r.class_id.value(), r.confidence});
  }
  return out;
}

TEST(YoloxRawDecoding, ScoresAreObjectnessTimesClassScoreWithTheLowerClassWinningTies) {
  Decoder d;
  Output out;
  // Classes 1 and 3 tie at 0.75, and 0.5 * 0.75 is 0.375. These are exact binary fractions, so the
  // test can put the threshold right on the score and then just above it.
  out.set(0, {0.5f, 0.5f, 0, 0, 0.5f, 0.25f, 0.75f, 0.125f, 0.75f});
  const auto kept = d.service._postprocess_raw_output(out.image_rows(), 640, 480, 1.0, 0.375, 4);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].class_id, 1);
  EXPECT_EQ(kept[0].class_name, "head");
  EXPECT_EQ(kept[0].confidence, 0.375);
  EXPECT_TRUE(d.service._postprocess_raw_output(out.image_rows(), 640, 480, 1.0, 0.376, 4).empty());
}

TEST(YoloxRawDecoding, MapsAnchorBoxesToTheFrameTruncatingBeforeClamping) {
  const struct {
    const char* name;
    std::vector<float> row;  // written at anchor 0 (stride 8, cell (0, 0))
    // Frame pixels per input pixel, applied after the padding is taken off. In the first case the
    // box spans 0 to 8 both ways; y becomes (0 - 80) * 2 = -160 and (8 - 80) * 2 = -144, both
    // clamped to 0, while x becomes 0 to 16.
    double scale_inv;
    Padding pad;
    std::array<double, 4> bbox;
  } cases[] = {
      {"anchor 0 through padding and scale", {0.5f, 0.5f, 0, 0, 1, 0, 0, 0, 1}, 2.0, {0, 80}, {0, 0, 16, 0}},
      {"-0.7 becomes 0, 12.9 becomes 12", {6.1f / 8, 0.5f, std::log(13.6f / 8), 0, 1, 0, 0, 0, 1}, 1.0, {0, 0},
       {0, 0, 12, 8}},
      {"past the right edge is the width", {85.0f, 0.5f, std::log(40.0f / 8), 0, 1, 0, 0, 0, 1}, 1.0, {0, 0},
       {640, 0, 640, 8}},
      {"wholly left of the frame", {-5.0f, 0.5f, 0, 0, 1, 0, 0, 0, 1}, 1.0, {0, 0}, {0, 0, 0, 8}},
      {"an overflowing size clamps to the frame", {0.5f, 0.5f, 100.0f, 100.0f, 1, 0, 0, 0, 1}, 1.0, {0, 0},
       {0, 0, 640, 480}},
  };
  // A box wholly outside the frame is kept with no width, as at 660 to 700, where both x corners
  // clamp to 640. In the overflow case exp(100) is beyond the range of a float, and the box still
  // has to end as the whole frame.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decoder d;
    Output out;
    out.set(0, c.row);
    const auto kept = d.service._postprocess_raw_output(out.image_rows(), 640, 480, c.scale_inv, 0.5, 4, c.pad);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].bbox, c.bbox);
    EXPECT_EQ(kept[0].class_id, 3);
  }
}

TEST(YoloxRawDecoding, SuppressesOverlapsPerClassOnly) {
  // Each class score is 1 in one place only, so a row's confidence equals the objectness it is
  // given.
  const std::vector<float> face = {0, 0, 0, 1}, head = {0, 1, 0, 0}, body = {1, 0, 0, 0};
  const struct {
    const char* name;
    std::function<void(Output&)> rows;
    std::vector<Box> expected;
  } cases[] = {
      {"IoU of exactly 0.45 keeps both",
       [&](Output& o) {
         // The truncated boxes overlap by 45 of 100. Before truncation it would be about 48.6 of
         // 105.1, or 0.46, so both survive only because overlap is measured on the integer
         // corners.
         o.box(10, 0, 0, 10, 10, 0.9f, face);
         o.box(11, 0, 0, 9, 5, 0.8f, face);
       },
       {{{0, 0, 10, 10}, 3, 0.9f}, {{0, 0, 9, 5}, 3, 0.8f}}},
      {"IoU above 0.45 keeps the higher score",
       [&](Output& o) {
         // The smaller box covers 50 of 100. It comes second but scores higher, so score and not
         // row order decides which one stays.
         o.box(10, 0, 0, 10, 10, 0.8f, face);
         o.box(11, 0, 0, 10, 5, 0.9f, face);
       },
       {{{0, 0, 10, 5}, 3, 0.9f}}},
      {"equal scores keep one box",
       [&](Output& o) {
         o.box(10, 0, 0, 10, 10, 0.7f, face);
         o.box(11, 0, 0, 10, 10, 0.7f, face);
       },
       {{{0, 0, 10, 10}, 3, 0.7f}}},
      {"a face inside a head survives",
       [&](Output& o) {
         // The overlap is 256 of 400, or 0.64, far above the limit. Only the difference in class
         // keeps both.
         o.box(10, 0, 0, 20, 20, 0.9f, head);
         o.box(11, 2, 2, 18, 18, 0.8f, face);
       },
       {{{0, 0, 20, 20}, 1, 0.9f}, {{2, 2, 18, 18}, 3, 0.8f}}},
      {"classes in index order, each by score",
       [&](Output& o) {
         // The rows are deliberately out of order: the body has the lowest score and the last
         // anchor, yet it leads the result because its class index is lowest.
         o.box(10, 100, 100, 120, 120, 0.6f, face);
         o.box(20, 300, 300, 330, 330, 0.9f, face);
         o.box(4900, 0, 0, 50, 200, 0.5f, body);
       },
       {{{0, 0, 50, 200}, 0, 0.5f}, {{300, 300, 330, 330}, 3, 0.9f}, {{100, 100, 120, 120}, 3, 0.6f}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decoder d;
    Output out;
    c.rows(out);
    EXPECT_EQ(boxes(d.service._postprocess_raw_output(out.image_rows(), 640, 480, 1.0, 0.35, 4)), c.expected);
  }
}

TEST(YoloxRawDecoding, DropsRowsWithoutANumericBoxOrScore) {
  Decoder d;
  Output out;
  out.set(0, {kNaN, 0.5f, 0, 0, 1, 0, 0, 0, 1});
  // One score that is not a number spoils the row, even though its face score of 1 would win by
  // itself.
  out.set(1, {0.5f, 0.5f, 0, 0, 1, 0, kNaN, 0, 1});
  out.set(2, {0.5f, 0.5f, 0, 0, 1, 0, 0, 0, 1});
  // Only the third row is left. Its anchor is cell (2, 0) at stride 8, so the centre is (20, 4)
  // and the box runs from (16, 0) to (24, 8).
  EXPECT_EQ(boxes(d.service._postprocess_raw_output(out.image_rows(), 640, 480, 1.0, 0.5, 4)),
            (std::vector<Box>{{{16, 0, 24, 8}, 3, 1.0}}));
}

TEST(YoloxRawDecoding, RefusesOutputsThatDoNotFitTheGridOrTheClasses) {
  Decoder d;
  expect_error<vsys::ValueError>(
      [&] { d.service._postprocess_raw_output(Output(8400).image_rows(), 640, 480, 1.0, 0.5, 4); },
      "Raw YOLOX anchor count does not match the configured input size: got 8400, expected 6300 for 640x480");
  expect_error<vsys::ValueError>(
      [&] { d.service._postprocess_raw_output(Output(6300, 8).image_rows(), 640, 480, 1, 0.5, 4); },
      "Raw YOLOX output rows hold 8 values, fewer than the 9 that 4 classes need");
  expect_error<vsys::ValueError>(
      [&] { d.service._postprocess_raw_output(Output(6300, 5).image_rows(), 640, 480, 1, 0.5, 1); },
      "Raw YOLOX output rows hold 5 values, fewer than the 6 that 1 class needs");
  EXPECT_NO_THROW(d.service._postprocess_raw_output(Output(6300, 6).image_rows(), 640, 480, 1, 0.5, 1));

  // The expected count follows the service's configured input size. At 640x640 the grids give 6400
  // + 1600 + 400 = 8400 anchors, the number refused above.
  d.service._input_width = 640;
  d.service._input_height = 640;
  EXPECT_NO_THROW(d.service._postprocess_raw_output(Output(8400, 6).image_rows(), 640, 640, 1, 0.5, 1));
}

// ----- Form choice, thresholds and decoded rows -----

TEST(YoloxPostprocess, DecodesOnlyTheFirstImageOfABatch) {
  Decoder d;
  Output out(6300, 9, 2);
  out.set(0, {0.5f, 0.5f, 0, 0, 1, 0, 0, 0, 1}, 0);
  // Ten confident body rows in the second image would show up in the result if decoding ran on
  // past the first.
  for (int r = 100; r < 110; ++r) out.set(r, {0.5f, 0.5f, 0, 0, 1, 1, 0, 0, 0}, 1);
  const auto records = d.service.postprocess_detections(out.view(), {640, 480}, {1.0, 1.0});
  EXPECT_EQ(boxes(records), (std::vector<Box>{{{0, 0, 8, 8}, 3, 1.0}}));
}

TEST(YoloxPostprocess, MapsRawRowsByEachAxisFactorOfALetterboxedBanner) {
  // A 20000x30 banner letterboxed into 640x480: 640x1 at (0, 239), x by 0.032 and y by 1/30. A
  // box of 80x1 input pixels centred at (320, 240) covers x 8750 to 11250 and the rows below 15.
  Decoder d;
  Output out;
  // This anchor is column 40 of row 30 at stride 8, whose corner is (320, 240). With zero offsets
  // that is the centre, and the logs of 10 and 0.125 give 80 and 1 pixels.
  out.set(30 * 80 + 40, {0, 0, std::log(10.0f), std::log(0.125f), 1, 0, 0, 0, 1});
  // Less the padding, y runs from 0.5 to 1.5, which is 15 to 45 in the frame and is clamped to its
  // height of 30.
  const auto records = d.service.postprocess_detections(out.view(), {20000, 30}, {0.032, 1.0 / 30}, 0.5, {0, 239});
  EXPECT_EQ(boxes(records), (std::vector<Box>{{{8750, 15, 11250, 30}, 3, 1.0}}));
}

TEST(YoloxPostprocess, GivesNothingForAbsentEmptyOrUnscaledOutput) {
  Decoder d;
  Output out;
  out.set(0, {0.5f, 0.5f, 0, 0, 1, 0, 0, 0, 1});
  EXPECT_TRUE(d.service.postprocess_detections(std::nullopt, {640, 480}, {1, 1}).empty());
  // A single zero factor is enough to give nothing, since mapping back divides by it.
  EXPECT_TRUE(d.service.postprocess_detections(out.view(), {640, 480}, {0.5, 0.0}).empty());
  EXPECT_TRUE(d.service.postprocess_detections(OutputTensorView{out.values.data(), {1, 0, 9}}, {640, 480}, {1, 1}).empty());
  // The same tensor gives a record once the scales are usable, so the empty results above come
  // from the inputs and not from the row.
  EXPECT_EQ(d.service.postprocess_detections(out.view(), {640, 480}, {1, 1}).size(), 1u);
}

TEST(YoloxPostprocess, AnOutputThatHoldsNoImageOrNoRowsFailsNamingTheModelAndShape) {
  Decoder d;
  Output out;
  const std::string model = "YOLOX model " + std::filesystem::path(d.service.model_path).filename().string();
  const struct {
    std::vector<std::int64_t> shape;
    const char* problem;
  } cases[] = {
      {{0, 6300, 9}, "(0, 6300, 9), a batch without an image."},
      {{56700}, "(56700,), not rows of values (two or three dimensions)."},
      {{1, 1, 6300, 9}, "(1, 1, 6300, 9), not rows of values (two or three dimensions)."},
  };
  for (const auto& c : cases) {
    // A batch of zero images is an error, whereas one image with zero rows is simply an empty
    // result.
    testsupport::expect_error<vsys::ValueError>(
        [&] { d.service.postprocess_detections(OutputTensorView{out.values.data(), c.shape}, {640, 480}, {1, 1}); },
        model + " returned an output of shape " + c.problem);
  }
}

TEST(YoloxPostprocess, MapsDecodedRowsWithoutSuppression) {
  Decoder d;
  Output out(4, 7);
  // Corners map as (12 - 2) / 0.5 = 20 and (24 - 4) / 0.25 = 80, then 100 and 240. The class value
  // 3.9 is truncated to 3, not rounded to 4.
  out.set(0, {0, 3.9f, 0.8f, 12, 24, 52, 64});
  out.set(1, {0, 7, 0.7f, 12, 24, 52, 64});
  out.set(2, {0, 0, 0.1f, 0, 0, 10, 10});
  // The left edge maps to (-8 - 2) / 0.5 = -20 and is clamped to 0; the far corner is cut to the
  // 400x300 frame.
  out.set(3, {0, 1, 0.9f, -8, 4, 9000, 9000});
  const auto records = d.service.postprocess_detections(out.view(), {400, 300}, {0.5, 0.25}, 0.5, {2, 4});
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].bbox, (BBox{20, 80, 100, 240}));
  EXPECT_EQ(records[0].class_id, 3);
  EXPECT_EQ(records[0].class_name, "face");
  EXPECT_EQ(records[1].bbox, records[0].bbox) << "overlapping decoded rows are both reported";
  EXPECT_EQ(records[1].class_name, "class_7");
  EXPECT_EQ(records[2].bbox, (BBox{0, 0, 400, 300}));
  // The confidence is a float widened to a double, hence the long decimal, while the box is
  // written as whole numbers.
  EXPECT_EQ(to_json(records[0]).dump(), R"({"bbox":[20,80,100,240],"confidence":0.800000011920929,"class_id":3,"class_name":"face"})");
}

TEST(YoloxPostprocess, UsesTheServiceThresholdUnlessOneIsGiven) {
  Decoder d;
  Output out(3, 7);
  out.set(0, {0, 0, 0.6f, 0, 0, 1, 1});
  out.set(1, {0, 0, 0.59f, 0, 0, 1, 1});
  out.set(2, {0, 0, -0.1f, 0, 0, 1, 1});
  d.service.confidence_threshold = 0.6;
  EXPECT_EQ(d.service.postprocess_detections(out.view(), {10, 10}, {1, 1}).size(), 1u);
  // The threshold given here replaces the service's 0.6, so 0.59 now passes and only the negative
  // score is dropped.
  EXPECT_EQ(d.service.postprocess_detections(out.view(), {10, 10}, {1, 1}, 0.0).size(), 2u);
  // A score of exactly 0 passes a threshold of 0. Had 0.0 been read as "not given", the service's
  // 0.6 would apply and nothing would remain.
  out.set(0, {0, 0, 0, 0, 0, 1, 1});
  EXPECT_EQ(d.service.postprocess_detections(out.view(), {10, 10}, {1, 1}, 0.0).size(), 2u) << "0.0 is a threshold";
}

TEST(YoloxPostprocess, RefusesNarrowRowsAndUnusableClassIndices) {
  Decoder d;
  Output narrow(3, 6);
  expect_error<vsys::ValueError>([&] { d.service.postprocess_detections(narrow.view(), {10, 10}, {1, 1}); },
                                 "Decoded YOLOX output rows need 7 values, got 6");
  // With the grid's full 6300 rows the output is treated as raw, so the complaint is about class
  // scores and not about the 7 values of a decoded row.
  Output raw_narrow(6300, 8);
  expect_error<vsys::ValueError>([&] { d.service.postprocess_detections(raw_narrow.view(), {10, 10}, {1, 1}); },
                                 "Raw YOLOX output rows hold 8 values, fewer than the 9 that 4 classes need");
  Output nan_class(1, 7);
  // The score passes, so the class has to be converted, and NaN has no index to become.
  nan_class.set(0, {0, kNaN, 0.9f, 0, 0, 1, 1});
  EXPECT_THROW(d.service.postprocess_detections(nan_class.view(), {10, 10}, {1, 1}), vsys::ValueError);
}

// ----- Anchor grid tables -----

TEST(YoloxGrids, ListCellCornersStrideByStrideRowByRow) {
  const auto g = YOLOXONNXService::_make_grids(480, 640);
  ASSERT_EQ(g->anchor_count(), 6300u);
  EXPECT_EQ(YOLOXONNXService::_make_grids(640, 640)->anchor_count(), 8400u);
  // Both tables hold two entries per anchor, hence the doubled index. The result is the cell's
  // corner in input pixels and its stride.
  const auto at = [&](std::size_t a) { return std::array<float, 3>{g->grids[2 * a], g->grids[2 * a + 1], g->strides[2 * a]}; };
  EXPECT_EQ(at(0), (std::array<float, 3>{0, 0, 8}));
  EXPECT_EQ(at(1), (std::array<float, 3>{8, 0, 8}));
  EXPECT_EQ(at(80), (std::array<float, 3>{0, 8, 8}));
  EXPECT_EQ(at(4800), (std::array<float, 3>{0, 0, 16}));
  EXPECT_EQ(at(6000), (std::array<float, 3>{0, 0, 32}));
  // The last anchor is column 19, row 14 of the 20x15 grid at stride 32.
  EXPECT_EQ(at(6299), (std::array<float, 3>{19 * 32, 14 * 32, 32}));
}

TEST(YoloxGrids, KeepTheEightMostRecentSizesAndShareTheirTables) {
  const auto first = YOLOXONNXService::_make_grids(96, 96);
  EXPECT_EQ(YOLOXONNXService::_make_grids(96, 96), first);
  const auto kept = YOLOXONNXService::_make_grids(64, 64);
  // Seven further sizes join 96x96 and 64x64, which makes nine for eight places. The width of 200
  // keeps them distinct from the two square sizes.
  for (int i = 1; i <= 7; ++i) {
    YOLOXONNXService::_make_grids(32 * i, 200);
    YOLOXONNXService::_make_grids(64, 64);  // used again: never the least recent
  }
  EXPECT_EQ(YOLOXONNXService::_make_grids(64, 64), kept);
  // The comparison is by pointer. Holding on to the first table keeps its memory in use, so a
  // rebuilt table cannot land at the same address and pass for the old one.
  EXPECT_NE(YOLOXONNXService::_make_grids(96, 96), first) << "the least recently used size was dropped";
}

}  // namespace
}  // namespace veilcore
