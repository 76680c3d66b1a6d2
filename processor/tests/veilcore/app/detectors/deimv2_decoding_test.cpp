// The DEIMv2 per-frame path without a session: the stretched, normalised input tensor and the
// decoding of hand-built model outputs.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>

#include "system/errors.h"
#include "testsupport.h"
#include "veilcore/app/detectors/deimv2_onnx_detector.h"

namespace veilcore {
namespace {

using testsupport::expect_error;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Decoding and preprocessing read only the service's configuration; its model need not exist.
struct Service {
  explicit Service(SizePair input_size = {640, 640}) : service(dir / "absent.enc", 0.35, input_size) {}
  testsupport::TempDir dir;
  DEIMv2ONNXService service;
};

// A hand-built model output of `rows` rows of `cols` values, every row an unused class with no
// score, as the model's unmatched queries are.
struct Output {
  explicit Output(std::vector<std::int64_t> shape_arg = {1, 1240, 6}) : shape(std::move(shape_arg)) {
    std::size_t count = 1;
    for (auto d : shape) count *= static_cast<std::size_t>(d);
    values.assign(count, 0.0f);
    for (std::size_t i = 0; i < count; i += static_cast<std::size_t>(shape.back())) values[i] = 1.0f;
  }
  void set(std::size_t row, std::vector<float> v) {
    std::copy(v.begin(), v.end(), values.begin() + static_cast<std::ptrdiff_t>(row * shape.back()));
  }
  DEIMv2OutputView view() const { return {values.data(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, shape}; }

  std::vector<float> values;
  std::vector<std::int64_t> shape;
};

struct Found {
  BBox bbox;
  double confidence;
  int class_id;
  bool operator==(const Found&) const = default;
};

std::vector<Found> found(const std::vector<DetectionRecord>& records) {
  std::vector<Found> out;
  for (const auto& r : records) {
    EXPECT_FALSE(r.integer_bbox);
    EXPECT_FALSE(r.track_id.has_value());
    EXPECT_EQ(r.class_name, DEIMV2_CLASS_MAP.at(r.class_id.value()));
    out.push_back({r.bbox, r.confidence, r.class_id.value()});
  }
  return out;
}

TEST(Deimv2Classes, TheVocabularyNamesTheThreeKeptRoles) {
  EXPECT_EQ(DEIMV2_CLASSES.size(), 49u);
  EXPECT_EQ(DEIMV2_CLASSES[48], "bone");
  EXPECT_EQ(DEIMV2_CLASS_MAP, (ClassMap{{0, "body"}, {7, "head"}, {16, "face"}}));
  EXPECT_EQ(DEIMV2_KEEP_CLASS_IDS_, (std::array<int, 3>{0, 7, 16}));
}

TEST(Deimv2Decoding, BoxesMapFromNormalisedOrInputPixelsToTheSource) {
  struct Case {
    const char* what;
    SizePair source;
    std::vector<float> corners;
    std::optional<BBox> bbox;
  };
  const std::vector<Case> cases = {
      {"normalised", {1920, 1080}, {0.125f, 0.25f, 0.5f, 0.75f}, BBox{240.0, 270.0, 960.0, 810.0}},
      {"input pixels", {1920, 1080}, {64, 32, 320, 640}, BBox{192.0, 54.0, 960.0, 1080.0}},
      {"largest corner exactly 1.5 is normalised, then clipped",
       {100, 100},
       {0.5f, 0.5f, 1.5f, 1.5f},
       BBox{50.0, 50.0, 100.0, 100.0}},
      {"just above 1.5 is in input pixels", {640, 640}, {0.5f, 0.5f, 1.5f, 1.5001f}, BBox{0.5, 0.5, 1.5, 1.5001f}},
      {"past the right and bottom edge clips to the size itself",
       {1920, 1080},
       {320, 320, 700, 660},
       BBox{960.0, 540.0, 1920.0, 1080.0}},
      {"negative corners clip to zero", {200, 100}, {-0.25f, -0.5f, 0.5f, 0.5f}, BBox{0.0, 0.0, 100.0, 50.0}},
      {"wholly outside", {1920, 1080}, {700, 100, 800, 200}, std::nullopt},
      {"x2 equal to x1", {640, 640}, {0.5f, 0.1f, 0.5f, 0.2f}, std::nullopt},
      {"inverted", {640, 640}, {0.6f, 0.1f, 0.5f, 0.2f}, std::nullopt},
  };
  Service s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Output out;
    std::vector<float> row = {16};
    row.insert(row.end(), c.corners.begin(), c.corners.end());
    row.push_back(0.5f);
    out.set(3, row);
    const auto records = found(s.service.postprocess_detections(out.view(), c.source));
    if (!c.bbox) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(records[0].bbox[i], (*c.bbox)[i]) << "corner " << i;
  }
}

TEST(Deimv2Decoding, ClassValuesTruncateTowardZeroAndOnlyThreeClassesStay) {
  const std::vector<std::pair<float, std::optional<int>>> cases = {{16.9f, 16},
                                                                   {7.0f, 7},
                                                                   {-0.5f, 0},
                                                                   {0.0f, 0},
                                                                   {6.99f, std::nullopt},
                                                                   {3.0f, std::nullopt},
                                                                   {17.0f, std::nullopt},
                                                                   {-1.0f, std::nullopt},
                                                                   {1e30f, std::nullopt}};
  Service s;
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    Output out;
    out.set(0, {value, 0.1f, 0.1f, 0.2f, 0.2f, 0.9f});
    const auto records = found(s.service.postprocess_detections(out.view(), {640, 640}));
    if (!want) {
      EXPECT_TRUE(records.empty());
    } else {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].class_id, *want);
    }
  }
}

TEST(Deimv2Decoding, ThresholdKeepsEqualScoresAndDefaultsToTheServiceThreshold) {
  Service s;
  Output out;
  out.set(10, {7, 0.1f, 0.1f, 0.2f, 0.2f, 0.25f});
  out.set(20, {16, 0.3f, 0.3f, 0.4f, 0.4f, 0.5f});
  EXPECT_EQ(found(s.service.postprocess_detections(out.view(), {100, 100})).size(), 1u) << "0.35 by default";
  EXPECT_EQ(found(s.service.postprocess_detections(out.view(), {100, 100}, 0.25)).size(), 2u) << "equal passes";
  EXPECT_TRUE(s.service.postprocess_detections(out.view(), {100, 100}, 0.6).empty());
  s.service.confidence_threshold = 0.2;
  EXPECT_EQ(found(s.service.postprocess_detections(out.view(), {100, 100})).size(), 2u);
}

TEST(Deimv2Decoding, RecordsFollowTheModelsRowOrderWithoutSuppression) {
  Service s;
  Output out;
  out.set(5, {7, 0.1f, 0.1f, 0.3f, 0.3f, 0.4f});
  out.set(6, {7, 0.11f, 0.11f, 0.31f, 0.31f, 0.9f});  // the same head again, scored higher
  out.set(900, {0, 0.0f, 0.0f, 0.5f, 1.0f, 0.6f});
  out.set(1239, {16, 0.15f, 0.15f, 0.25f, 0.25f, 0.7f});
  const auto records = found(s.service.postprocess_detections(out.view(), {1000, 500}));
  std::vector<double> scores;
  for (const auto& r : records) scores.push_back(r.confidence);
  EXPECT_EQ(scores, (std::vector<double>{0.4f, 0.9f, 0.6f, 0.7f}));
  EXPECT_EQ(records[2], (Found{{0.0, 0.0, 500.0, 500.0}, 0.6f, 0}));
}

TEST(Deimv2Decoding, RowsWithScoresOrCornersThatAreNotNumbersAreDropped) {
  Service s;
  Output out;
  out.set(0, {16, 0.1f, 0.1f, 0.2f, 0.2f, kNaN});
  out.set(1, {16, 0.1f, 0.1f, 0.2f, 0.2f, kInf});
  out.set(2, {7, kNaN, 0.1f, 0.2f, 0.2f, 0.9f});
  out.set(3, {7, 0.1f, 0.1f, kInf, 0.2f, 0.9f});
  out.set(4, {0, 0.1f, -kInf, 0.2f, 0.2f, 0.9f});
  out.set(5, {kNaN, 0.1f, 0.1f, 0.2f, kNaN, 0.9f});  // no usable box: gone before its class is read
  out.set(6, {16, 0.5f, 0.5f, 0.75f, 0.75f, 0.8f});
  EXPECT_EQ(found(s.service.postprocess_detections(out.view(), {100, 100})),
            (std::vector<Found>{{{50.0, 50.0, 75.0, 75.0}, 0.8f, 16}}));
  EXPECT_EQ(found(s.service.postprocess_detections(out.view(), {100, 100}, kNaN)).size(), 1u)
      << "a threshold that is not a number is not checked and lets every finite row through";
}

TEST(Deimv2Decoding, AClassThatIsNotANumberFailsOnlyWhenItsScorePasses) {
  for (const float cls : {kNaN, kInf, -kInf}) {
    SCOPED_TRACE(cls);
    Service s;
    Output out;
    out.set(0, {16, 0.1f, 0.1f, 0.2f, 0.2f, 0.9f});
    out.set(1, {cls, 0.1f, 0.1f, 0.2f, 0.2f, 0.3f});
    EXPECT_EQ(found(s.service.postprocess_detections(out.view(), {100, 100})).size(), 1u) << "below threshold";
    expect_error<vsys::ValueError>(
        [&] {
          s.service.postprocess_detections(out.view(), {100, 100}, 0.3);
        },
        "DEIMv2 output row holds a class value that is not a finite number");
  }
}

TEST(Deimv2Decoding, RowsOfSixOrMoreDecodeAndOtherShapesFailNamingTheModel) {
  Service s;
  const std::vector<float> face = {16, 0.1f, 0.1f, 0.2f, 0.2f, 0.9f};
  struct Case {
    std::vector<std::int64_t> shape;
    std::size_t records;
  };
  for (const auto& c : std::vector<Case>{{{1240, 6}, 1}, {{2, 1240, 6}, 1}, {{1, 10, 8}, 1}, {{1, 0, 6}, 0}}) {
    SCOPED_TRACE(::testing::PrintToString(c.shape));
    Output out(c.shape);
    if (c.records) out.set(0, face);
    EXPECT_EQ(s.service.postprocess_detections(out.view(), {100, 100}).size(), c.records);
  }
  // A model that returns these is broken: reading on would miss faces or read past the tensor.
  const struct {
    std::vector<std::int64_t> shape;
    const char* problem;
  } broken[] = {
      {{1, 1240, 5}, "(1, 1240, 5), rows of fewer than the 6 values decoding reads."},
      {{7440}, "(7440,), not rows of values (two or three dimensions)."},
      {{1, 1, 1240, 6}, "(1, 1, 1240, 6), not rows of values (two or three dimensions)."},
      {{0, 1240, 6}, "(0, 1240, 6), a batch without an image."},
  };
  for (const auto& c : broken) {
    Output out(c.shape);
    expect_error<vsys::ValueError>([&] { s.service.postprocess_detections(out.view(), {100, 100}); },
                                   std::string("DEIMv2 model absent.enc returned an output of shape ") + c.problem);
  }
  EXPECT_TRUE(s.service.postprocess_detections(std::nullopt, {100, 100}).empty());

  Output batch({2, 4, 6});
  batch.set(4, face);  // the second image's first row
  EXPECT_TRUE(s.service.postprocess_detections(batch.view(), {100, 100}).empty()) << "only the first image";
}

TEST(Deimv2Decoding, Float16OutputsDecodeLikeFloat32) {
  Service s;
  Output out;
  out.set(2, {16.5f, 0.25f, 0.125f, 0.5f, 0.75f, 0.875f});
  out.set(3, {7, 64, 32, 320, 640, 0.5f});
  out.set(4, {7, 64, 32, 320, 640, 0.25f});
  out.set(5, {0, 0.1f, 0.1f, 0.2f, 0.2f, kNaN});
  out.set(6, {0, 0.1f, 65504.0f * 2, 0.2f, 0.2f, 0.9f});  // beyond float16: infinite there
  std::vector<Ort::Float16_t> halves;
  for (float v : out.values) halves.emplace_back(v);
  const DEIMv2OutputView half{halves.data(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16, out.shape};
  const auto records = found(s.service.postprocess_detections(half, {1920, 1080}));
  EXPECT_EQ(records,
            (std::vector<Found>{{{480.0, 135.0, 960.0, 810.0}, 0.875, 16}, {{192.0, 54.0, 960.0, 1080.0}, 0.5, 7}}));

  halves[6 * 2] = Ort::Float16_t(kNaN);
  expect_error<vsys::ValueError>(
      [&] {
        s.service.postprocess_detections(half, {1920, 1080});
      },
      "DEIMv2 output row holds a class value that is not a finite number");
}

TEST(Deimv2Decoding, ARunsFirstOutputIsViewedAsFloat32OrFloat16Only) {
  const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
  std::array<std::int64_t, 3> shape = {1, 2, 6};
  std::array<float, 12> floats{};
  std::array<Ort::Float16_t, 12> halves{};
  std::array<double, 12> doubles{};
  const auto f32 = deimv2_output_view(Ort::Value::CreateTensor(memory, floats.data(), floats.size(), shape.data(), 3));
  ASSERT_TRUE(f32);
  EXPECT_EQ(f32->dtype, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  EXPECT_EQ(f32->shape, (std::vector<std::int64_t>{1, 2, 6}));
  EXPECT_EQ(f32->data, floats.data());
  const auto f16 = deimv2_output_view(Ort::Value::CreateTensor(memory, halves.data(), halves.size(), shape.data(), 3));
  ASSERT_TRUE(f16);
  EXPECT_EQ(f16->dtype, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16);
  EXPECT_FALSE(deimv2_output_view(Ort::Value(nullptr)));
  expect_error<vsys::ValueError>(
      [&] { deimv2_output_view(Ort::Value::CreateTensor(memory, doubles.data(), doubles.size(), shape.data(), 3)); },
      "DEIMv2 output must hold float32 or float16 values, got element type 11");
}

TEST(Deimv2Geometry, InputSizeShapeAndElementTypeFromTheModelsDescription) {
  using S = DEIMv2ONNXService;
  const SizePair fallback = {320, 256};
  EXPECT_EQ(S::_infer_input_size(std::vector<std::int64_t>{1, 3, 480, 640}, fallback), (SizePair{640, 480}));
  EXPECT_EQ(S::_infer_input_size(std::vector<std::int64_t>{1, 3, -1, 640}, fallback), fallback);
  EXPECT_EQ(S::_infer_input_size(std::vector<std::int64_t>{1, 3, 480}, fallback), fallback);
  EXPECT_EQ(S::_static_tensor_shape(std::vector<std::int64_t>{1, 1240, 6}), (std::vector<std::int64_t>{1, 1240, 6}));
  EXPECT_FALSE(S::_static_tensor_shape(std::vector<std::int64_t>{-1, 1240, 6}));
  EXPECT_FALSE(S::_static_tensor_shape(std::vector<std::int64_t>{1, 0, 6}));
  EXPECT_FALSE(S::_static_tensor_shape(std::vector<std::int64_t>{}));
  EXPECT_EQ(S::_onnx_tensor_dtype(ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  EXPECT_EQ(S::_onnx_tensor_dtype(ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16);
  EXPECT_FALSE(S::_onnx_tensor_dtype(ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE));
  EXPECT_FALSE(S::_onnx_tensor_dtype(ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16));
}

// ----- Preprocessing -----

float expected_value(std::uint8_t v, int channel) {
  constexpr float mean[3] = {0.485f, 0.456f, 0.406f};
  constexpr float std_dev[3] = {0.229f, 0.224f, 0.225f};
  float x = static_cast<float>(v) / 255.0f;
  x = x - mean[channel];
  return x / std_dev[channel];
}

TEST(Deimv2Preprocess, StretchesToTheInputAndNormalisesRgbPlanes) {
  Service s({4, 2});
  // 8 x 2 frame of four colour pairs: stretching by 1/2 in x averages each pair exactly.
  cv::Mat frame(2, 8, CV_8UC3);
  for (int x = 0; x < 8; ++x) {
    for (int y = 0; y < 2; ++y)
      frame.at<cv::Vec3b>(y, x) = {static_cast<uchar>(10 * x), static_cast<uchar>(100 + y),
                                   static_cast<uchar>(255 - x)};
  }
  cv::Mat expected_resize;
  cv::resize(frame, expected_resize, cv::Size(4, 2), 0, 0, cv::INTER_LINEAR);

  InputTensor& tensor = s.service.preprocess_image(frame);
  EXPECT_EQ(tensor.shape(), (std::vector<std::int64_t>{1, 3, 2, 4}));
  EXPECT_EQ(tensor.dtype(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  const float* values = tensor.values<float>();
  for (int c = 0; c < 3; ++c) {
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 4; ++x) {
        const std::uint8_t source = expected_resize.at<cv::Vec3b>(y, x)[2 - c];
        EXPECT_EQ(values[(c * 2 + y) * 4 + x], expected_value(source, c)) << c << " " << y << " " << x;
      }
    }
  }
  EXPECT_EQ(&s.service.preprocess_image(frame(cv::Rect(0, 0, 3, 1))), &tensor) << "the same tensor each call";
}

TEST(Deimv2Preprocess, BuffersFollowTheFramesElementTypeOnly) {
  Service s({8, 8});
  const cv::Mat bytes(16, 24, CV_8UC3, cv::Scalar(0, 51, 255));
  s.service.preprocess_image(bytes);
  const InputTensor* tensor = s.service._input_buffer.get();
  const uchar* resize = s.service._resize_buffer.data;
  s.service.preprocess_image(cv::Mat(5, 7, CV_8UC3, cv::Scalar::all(1)));
  EXPECT_EQ(s.service._input_buffer.get(), tensor) << "another size allocates nothing";
  EXPECT_EQ(s.service._resize_buffer.data, resize);

  cv::Mat floats;
  bytes.convertTo(floats, CV_32F);
  const float* values = s.service.preprocess_image(floats).values<float>();
  EXPECT_EQ(s.service._resize_buffer.type(), CV_32FC3);
  EXPECT_EQ(values[0], expected_value(255, 0)) << "float frames are also divided by 255";
  EXPECT_EQ(values[64], expected_value(51, 1));
  EXPECT_EQ(values[128], expected_value(0, 2));
  s.service.preprocess_image(bytes);
  EXPECT_EQ(s.service._resize_buffer.type(), CV_8UC3) << "the next 8-bit frame reallocates again";

  expect_error<vsys::ValueError>([&] { s.service.preprocess_image(cv::Mat()); },
                                 "Cannot prepare an empty frame (0x0) for DEIMv2");
  expect_error<vsys::ValueError>([&] { s.service.preprocess_image(cv::Mat(4, 4, CV_8UC1)); },
                                 "DEIMv2 frames must have three channels, got 1");
}

TEST(Deimv2Preprocess, AServiceThatDidNotLoadDetectsNothing) {
  Service s;
  EXPECT_FALSE(s.service.loaded);
  EXPECT_TRUE(s.service.detect_sync(cv::Mat()).empty()) << "the image is not looked at";
  EXPECT_TRUE(s.service.detect_sync(cv::Mat(64, 64, CV_8UC3, cv::Scalar::all(255))).empty());
}

}  // namespace
}  // namespace veilcore
