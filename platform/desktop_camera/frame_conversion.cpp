#include "frame_conversion.h"

#include <cstring>

namespace desktop_camera {

namespace {

// BT.601, limited range, in the integer form cameras use: every sample in [16, 235] or [16, 240].
inline std::uint8_t luma(int b, int g, int r) noexcept {
  return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}
inline std::uint8_t chroma_blue(int b, int g, int r) noexcept {
  return static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
}
inline std::uint8_t chroma_red(int b, int g, int r) noexcept {
  return static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

void to_i420(const std::uint8_t* bgra, std::size_t bytes_per_row, std::uint32_t width, std::uint32_t height,
             const FrameLayout& layout, std::uint8_t* out) noexcept {
  std::uint8_t* y_plane = out + layout.offset[0];
  std::uint8_t* u_plane = out + layout.offset[1];
  std::uint8_t* v_plane = out + layout.offset[2];
  for (std::uint32_t y = 0; y < height; y += 2) {
    const std::uint8_t* top = bgra + std::size_t{y} * bytes_per_row;
    const bool pair = y + 1 < height;
    // An odd last row or column stands in for its missing neighbour, so every block is a mean of four.
    const std::uint8_t* bottom = pair ? top + bytes_per_row : top;
    std::uint8_t* y_top = y_plane + std::size_t{y} * layout.stride[0];
    std::uint8_t* y_bottom = y_top + layout.stride[0];
    std::uint8_t* u = u_plane + std::size_t{y / 2} * layout.stride[1];
    std::uint8_t* v = v_plane + std::size_t{y / 2} * layout.stride[2];
    for (std::uint32_t x = 0; x < width; x += 2) {
      const std::size_t left = std::size_t{x} * 4;
      const std::size_t right = x + 1 < width ? left + 4 : left;
      const std::uint8_t* a = top + left;
      const std::uint8_t* b = top + right;
      const std::uint8_t* c = bottom + left;
      const std::uint8_t* d = bottom + right;
      y_top[x] = luma(a[0], a[1], a[2]);
      if (x + 1 < width) y_top[x + 1] = luma(b[0], b[1], b[2]);
      if (pair) {
        y_bottom[x] = luma(c[0], c[1], c[2]);
        if (x + 1 < width) y_bottom[x + 1] = luma(d[0], d[1], d[2]);
      }
      const int blue = (a[0] + b[0] + c[0] + d[0] + 2) >> 2;
      const int green = (a[1] + b[1] + c[1] + d[1] + 2) >> 2;
      const int red = (a[2] + b[2] + c[2] + d[2] + 2) >> 2;
      u[x / 2] = chroma_blue(blue, green, red);
      v[x / 2] = chroma_red(blue, green, red);
    }
  }
}

void to_yuy2(const std::uint8_t* bgra, std::size_t bytes_per_row, std::uint32_t width, std::uint32_t height,
             const FrameLayout& layout, std::uint8_t* out) noexcept {
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = bgra + std::size_t{y} * bytes_per_row;
    std::uint8_t* line = out + std::size_t{y} * layout.stride[0];
    for (std::uint32_t x = 0; x < width; x += 2) {
      const std::uint8_t* a = row + std::size_t{x} * 4;
      const std::uint8_t* b = x + 1 < width ? a + 4 : a;
      const int blue = (a[0] + b[0] + 1) >> 1;
      const int green = (a[1] + b[1] + 1) >> 1;
      const int red = (a[2] + b[2] + 1) >> 1;
      std::uint8_t* pair = line + std::size_t{x} * 2;
      pair[0] = luma(a[0], a[1], a[2]);
      pair[1] = chroma_blue(blue, green, red);
      pair[2] = luma(b[0], b[1], b[2]);
      pair[3] = chroma_red(blue, green, red);
    }
  }
}

}  // namespace

std::string_view name_of(PixelFormat format) noexcept {
  switch (format) {
    case PixelFormat::bgrx:
      return "BGRx";
    case PixelFormat::i420:
      return "I420";
    case PixelFormat::yuy2:
      return "YUY2";
  }
  return {};
}

std::optional<PixelFormat> pixel_format_named(std::string_view name) noexcept {
  for (const PixelFormat format : {PixelFormat::bgrx, PixelFormat::i420, PixelFormat::yuy2}) {
    if (name_of(format) == name) return format;
  }
  return std::nullopt;
}

FrameLayout frame_layout(PixelFormat format, std::uint32_t width, std::uint32_t height) noexcept {
  FrameLayout layout;
  const std::uint32_t half_width = width / 2 + width % 2;
  const std::uint32_t half_height = height / 2 + height % 2;
  switch (format) {
    case PixelFormat::bgrx:
      layout.planes = 1;
      layout.stride[0] = std::size_t{width} * 4;
      layout.rows[0] = height;
      break;
    case PixelFormat::i420:
      layout.planes = 3;
      layout.stride[0] = width;
      layout.stride[1] = layout.stride[2] = half_width;
      layout.rows[0] = height;
      layout.rows[1] = layout.rows[2] = half_height;
      break;
    case PixelFormat::yuy2:
      layout.planes = 1;
      layout.stride[0] = std::size_t{half_width} * 4;
      layout.rows[0] = height;
      break;
  }
  for (std::size_t plane = 0; plane < layout.planes; ++plane) {
    layout.offset[plane] = layout.size;
    layout.size += layout.stride[plane] * layout.rows[plane];
  }
  return layout;
}

void convert_bgra(const std::uint8_t* bgra, std::size_t bytes_per_row, std::uint32_t width, std::uint32_t height,
                  PixelFormat format, std::uint8_t* out) noexcept {
  const FrameLayout layout = frame_layout(format, width, height);
  switch (format) {
    case PixelFormat::bgrx:
      // The camera's BGRA is BGRx already; its alpha byte rides along as the unused one.
      if (bytes_per_row == layout.stride[0]) {
        std::memcpy(out, bgra, layout.size);
      } else {
        for (std::uint32_t y = 0; y < height; ++y) {
          std::memcpy(out + y * layout.stride[0], bgra + y * bytes_per_row, layout.stride[0]);
        }
      }
      return;
    case PixelFormat::i420:
      to_i420(bgra, bytes_per_row, width, height, layout, out);
      return;
    case PixelFormat::yuy2:
      to_yuy2(bgra, bytes_per_row, width, height, layout, out);
      return;
  }
}

}  // namespace desktop_camera
