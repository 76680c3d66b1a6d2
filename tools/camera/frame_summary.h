// What the camera tools print about a frame (a checksum of its pixels and a few probe pixels),
// and the pattern the test producer sends, so tests can tell what each process saw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "camera_bus/camera_bus.h"
#include "desktop_camera/frame_conversion.h"

namespace camera_tools {

// FNV-1a (64 bits) over each row's width x 4 bytes, row padding left out, as 16 hex digits.
std::string checksum_bgra(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                          std::size_t bytes_per_row);
// The same over each plane of a packed frame in a desktop format, plane after plane: a BGRx
// frame's is its BGRA image's.
std::string checksum_frame(desktop_camera::PixelFormat format, const std::uint8_t* frame, std::uint32_t width,
                           std::uint32_t height);

struct Point {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};
// The corners, the centre, and on the middle row the columns either side of 640x480's bars.
std::vector<Point> default_probes(std::uint32_t width, std::uint32_t height);

std::string four_cc_text(camera_bus::FourCC code);

// {"host_time_ns", "sequence", "width", "height", "format", "bytes_per_row", "flags",
//  "presentation", "duration", "checksum", "probe": [[x, y, b, g, r, a], ...]}
nlohmann::json summarize(const camera_bus::SampleBuffer& sample, const std::vector<Point>& probes);
// The frame's presentation time in host nanoseconds (0 when it has none): "host_time_ns" above.
std::int64_t presentation_ns(const camera_bus::SampleBuffer& sample);

// The test pattern: blue, green, red of pixel (x, y) in frame `frame`. Red is at least 128, so
// no pattern pixel looks like a bar.
struct Bgr {
  std::uint8_t b, g, r;
};
Bgr pattern_pixel(std::uint32_t x, std::uint32_t y, std::uint64_t frame);
std::vector<std::uint8_t> pattern_frame(std::uint32_t width, std::uint32_t height, std::uint64_t frame);

// What the camera must show for frame `frame` of the 640 x 480 pattern: the image 960 x 720 at
// column 160, source column floor(2k / 3) and row floor(2j / 3), bars of 22, 22, 22, 255.
std::vector<std::uint8_t> letterboxed_pattern_640x480(std::uint64_t frame);
std::string letterboxed_pattern_checksum_640x480(std::uint64_t frame);

// What the camera shows with no producer: 1280 x 720 of 22, 22, 22, 255.
std::vector<std::uint8_t> placeholder_frame();
std::string placeholder_checksum();

}  // namespace camera_tools
