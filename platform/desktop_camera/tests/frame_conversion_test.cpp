// The camera's BGRA frames in the formats it offers the desktop: the packed layouts consumers
// expect, BGRx unchanged but for row padding, and I420 and YUY2 with the BT.601 limited-range
// values of known colours, chroma from the mean of the pixels it covers, odd sizes included.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "desktop_camera/frame_conversion.h"

namespace {

using desktop_camera::frame_layout;
using desktop_camera::PixelFormat;

using Bgra = std::array<std::uint8_t, 4>;
constexpr Bgra kRed{0, 0, 255, 255};
constexpr Bgra kGreen{0, 255, 0, 255};
constexpr Bgra kBlue{255, 0, 0, 255};
constexpr Bgra kBlack{0, 0, 0, 255};
constexpr Bgra kWhite{255, 255, 255, 255};
constexpr Bgra kPlaceholder{0x16, 0x16, 0x16, 0xFF};

// Rows of pixels, each row followed by `padding` bytes of 0xEE the conversion must not read into.
std::vector<std::uint8_t> image(const std::vector<std::vector<Bgra>>& rows, std::size_t padding = 0) {
  std::vector<std::uint8_t> bytes;
  for (const auto& row : rows) {
    for (const Bgra& pixel : row) bytes.insert(bytes.end(), pixel.begin(), pixel.end());
    bytes.insert(bytes.end(), padding, 0xEE);
  }
  return bytes;
}

std::vector<std::uint8_t> convert(const std::vector<std::vector<Bgra>>& rows, PixelFormat format,
                                  std::size_t padding = 0) {
  const auto width = static_cast<std::uint32_t>(rows.front().size());
  const auto height = static_cast<std::uint32_t>(rows.size());
  const auto bytes = image(rows, padding);
  // One guard byte past the frame shows nothing is written beyond it.
  std::vector<std::uint8_t> out(frame_layout(format, width, height).size + 1, 0xAA);
  desktop_camera::convert_bgra(bytes.data(), std::size_t{width} * 4 + padding, width, height, format, out.data());
  EXPECT_EQ(out.back(), 0xAA) << "written past the frame";
  out.pop_back();
  return out;
}

TEST(FrameConversion, LayoutsArePackedPlanesWithOddSizesRoundedUp) {
  struct Case {
    PixelFormat format;
    std::uint32_t width, height;
    std::size_t planes, size;
    std::array<std::size_t, 3> offset, stride;
  };
  const Case cases[] = {
      {PixelFormat::bgrx, 1280, 720, 1, 3'686'400, {0, 0, 0}, {5120, 0, 0}},
      {PixelFormat::i420, 1280, 720, 3, 1'382'400, {0, 921'600, 1'152'000}, {1280, 640, 640}},
      {PixelFormat::yuy2, 1280, 720, 1, 1'843'200, {0, 0, 0}, {2560, 0, 0}},
      {PixelFormat::i420, 3, 3, 3, 17, {0, 9, 13}, {3, 2, 2}},
      {PixelFormat::yuy2, 3, 1, 1, 8, {0, 0, 0}, {8, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(desktop_camera::name_of(c.format)) + " " + std::to_string(c.width) + "x" +
                 std::to_string(c.height));
    const auto layout = frame_layout(c.format, c.width, c.height);
    EXPECT_EQ(layout.planes, c.planes);
    EXPECT_EQ(layout.size, c.size);
    for (std::size_t plane = 0; plane < c.planes; ++plane) {
      EXPECT_EQ(layout.offset[plane], c.offset[plane]) << "plane " << plane;
      EXPECT_EQ(layout.stride[plane], c.stride[plane]) << "plane " << plane;
    }
  }
}

TEST(FrameConversion, FormatNamesAreTheOnesConsumersUse) {
  for (const auto format : {PixelFormat::bgrx, PixelFormat::i420, PixelFormat::yuy2}) {
    EXPECT_EQ(desktop_camera::pixel_format_named(desktop_camera::name_of(format)), format);
  }
  EXPECT_EQ(desktop_camera::name_of(PixelFormat::bgrx), "BGRx");
  EXPECT_FALSE(desktop_camera::pixel_format_named("BGRA"));
  EXPECT_FALSE(desktop_camera::pixel_format_named("i420"));
}

TEST(FrameConversion, BgrxIsTheCamerasBytesWithoutRowPadding) {
  const std::vector<std::vector<Bgra>> rows{{kRed, kGreen}, {kBlue, kPlaceholder}};
  EXPECT_EQ(convert(rows, PixelFormat::bgrx, 8), image(rows));
  EXPECT_EQ(convert(rows, PixelFormat::bgrx), image(rows));
}

TEST(FrameConversion, KnownColoursTakeTheirBt601LimitedRangeValues) {
  struct Case {
    const char* name;
    Bgra colour;
    std::uint8_t y, u, v;
  };
  const Case cases[] = {
      {"black", kBlack, 16, 128, 128},   {"white", kWhite, 235, 128, 128}, {"red", kRed, 82, 90, 240},
      {"green", kGreen, 144, 54, 34},    {"blue", kBlue, 41, 240, 110},
      {"placeholder grey", kPlaceholder, 35, 128, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::vector<Bgra>> block{{c.colour, c.colour}, {c.colour, c.colour}};
    EXPECT_EQ(convert(block, PixelFormat::i420),
              (std::vector<std::uint8_t>{c.y, c.y, c.y, c.y, c.u, c.v}));
    EXPECT_EQ(convert({{c.colour, c.colour}}, PixelFormat::yuy2), (std::vector<std::uint8_t>{c.y, c.u, c.y, c.v}));
  }
}

TEST(FrameConversion, ChromaIsTheMeanOfThePixelsItCovers) {
  // Half red, half blue: the mean is blue 128, green 0, red 128, whose chroma is 165 and 175.
  EXPECT_EQ(convert({{kRed, kBlue}, {kBlue, kRed}}, PixelFormat::i420, 4),
            (std::vector<std::uint8_t>{82, 41, 41, 82, 165, 175}));
  EXPECT_EQ(convert({{kRed, kBlue}}, PixelFormat::yuy2, 4), (std::vector<std::uint8_t>{82, 165, 41, 175}));
}

TEST(FrameConversion, AnOddLastRowOrColumnIsItsOwnChroma) {
  // 3 x 3: the right column and the bottom row take chroma from their own pixels alone.
  const std::vector<std::vector<Bgra>> rows{
      {kRed, kRed, kBlue}, {kRed, kRed, kBlue}, {kWhite, kWhite, kBlack}};
  EXPECT_EQ(convert(rows, PixelFormat::i420, 4), (std::vector<std::uint8_t>{
                                                      82, 82, 41, 82, 82, 41, 235, 235, 16,  // Y
                                                      90, 240, 128, 128,                     // U
                                                      240, 110, 128, 128,                    // V
                                                  }));
  EXPECT_EQ(convert({{kRed, kRed, kBlue}}, PixelFormat::yuy2),
            (std::vector<std::uint8_t>{82, 90, 82, 240, 41, 240, 41, 110}));
}

}  // namespace
