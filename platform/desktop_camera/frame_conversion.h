// The camera's BGRA frames in the pixel formats desktop video applications take: BGRx as it is,
// and I420 and YUY2 in BT.601 limited range, written straight into the consumer's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace desktop_camera {

enum class PixelFormat { bgrx, i420, yuy2 };

// The format's own name, as PipeWire and GStreamer write it ("BGRx", "I420", "YUY2").
std::string_view name_of(PixelFormat format) noexcept;
std::optional<PixelFormat> pixel_format_named(std::string_view name) noexcept;

// A frame of a format packed into one block: planes one after the other, each row `stride`
// bytes with no padding. I420's chroma planes and YUY2's pairs round odd sizes up.
struct FrameLayout {
  std::size_t planes = 0;
  std::size_t offset[3] = {};
  std::size_t stride[3] = {};
  std::uint32_t rows[3] = {};
  std::size_t size = 0;
};
FrameLayout frame_layout(PixelFormat format, std::uint32_t width, std::uint32_t height) noexcept;

// Writes the BGRA image into `out`, laid out as frame_layout says. Chroma is taken from the mean
// of the pixels it covers. Allocates nothing.
void convert_bgra(const std::uint8_t* bgra, std::size_t bytes_per_row, std::uint32_t width, std::uint32_t height,
                  PixelFormat format, std::uint8_t* out) noexcept;

}  // namespace desktop_camera
