#include "frame_summary.h"

#include <cstdio>

namespace camera_tools {

namespace {

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ull;

std::uint64_t fnv_rows(std::uint64_t hash, const std::uint8_t* pixels, std::size_t row_bytes, std::uint32_t rows,
                       std::size_t stride) {
  for (std::uint32_t y = 0; y < rows; ++y) {
    const std::uint8_t* row = pixels + std::size_t{y} * stride;
    for (std::size_t i = 0; i < row_bytes; ++i) {
      hash ^= row[i];
      hash *= 0x100000001b3ull;
    }
  }
  return hash;
}

std::string hex(std::uint64_t hash) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

}  // namespace

std::string checksum_bgra(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                          std::size_t bytes_per_row) {
  return hex(fnv_rows(kFnvOffset, pixels, std::size_t{width} * 4, height, bytes_per_row));
}

std::string checksum_frame(desktop_camera::PixelFormat format, const std::uint8_t* frame, std::uint32_t width,
                           std::uint32_t height) {
  const auto layout = desktop_camera::frame_layout(format, width, height);
  std::uint64_t hash = kFnvOffset;
  for (std::size_t plane = 0; plane < layout.planes; ++plane) {
    hash = fnv_rows(hash, frame + layout.offset[plane], layout.stride[plane], layout.rows[plane], layout.stride[plane]);
  }
  return hex(hash);
}

std::vector<Point> default_probes(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return {};
  const std::uint32_t mid = height / 2;
  std::vector<Point> points{{0, 0}, {width - 1, 0}, {0, height - 1}, {width - 1, height - 1}, {width / 2, mid}};
  for (std::uint32_t x : {159u, 160u, 1119u, 1120u}) {
    if (x < width) points.push_back({x, mid});
  }
  return points;
}

std::string four_cc_text(camera_bus::FourCC code) {
  std::string text(4, ' ');
  for (int i = 0; i < 4; ++i) text[i] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
  return text;
}

std::int64_t presentation_ns(const camera_bus::SampleBuffer& sample) {
  const auto& pts = sample.timing.presentation;
  return pts.timescale > 0 ? static_cast<std::int64_t>(static_cast<__int128>(pts.value) * 1'000'000'000 / pts.timescale)
                           : 0;
}

nlohmann::json summarize(const camera_bus::SampleBuffer& sample, const std::vector<Point>& probes) {
  const auto& image = *sample.image;
  const std::uint8_t* pixels = sample.image->base_address();
  const auto& pts = sample.timing.presentation;
  nlohmann::json out;
  out["host_time_ns"] = presentation_ns(sample);
  out["sequence"] = sample.sequence;
  out["width"] = image.width();
  out["height"] = image.height();
  out["format"] = four_cc_text(image.pixel_format());
  out["bytes_per_row"] = image.bytes_per_row();
  out["flags"] = sample.discontinuity;
  out["presentation"] = {pts.value, pts.timescale};
  out["duration"] = {sample.timing.duration.value, sample.timing.duration.timescale};
  out["checksum"] = checksum_bgra(pixels, image.width(), image.height(), image.bytes_per_row());
  auto& probe = out["probe"] = nlohmann::json::array();
  for (const auto& p : probes) {
    if (p.x >= image.width() || p.y >= image.height()) continue;
    const std::uint8_t* px = pixels + std::size_t{p.y} * image.bytes_per_row() + std::size_t{p.x} * 4;
    probe.push_back({p.x, p.y, px[0], px[1], px[2], px[3]});
  }
  return out;
}

Bgr pattern_pixel(std::uint32_t x, std::uint32_t y, std::uint64_t frame) {
  return {static_cast<std::uint8_t>(x * 3 + frame), static_cast<std::uint8_t>(y * 5),
          static_cast<std::uint8_t>(0x80 | ((x / 64 + y / 64 + frame) & 0x7F))};
}

std::vector<std::uint8_t> pattern_frame(std::uint32_t width, std::uint32_t height, std::uint64_t frame) {
  std::vector<std::uint8_t> bgr(std::size_t{width} * height * 3);
  std::size_t i = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const Bgr p = pattern_pixel(x, y, frame);
      bgr[i++] = p.b;
      bgr[i++] = p.g;
      bgr[i++] = p.r;
    }
  }
  return bgr;
}

std::vector<std::uint8_t> letterboxed_pattern_640x480(std::uint64_t frame) {
  std::vector<std::uint8_t> bgra(1280 * 720 * 4);
  for (std::uint32_t y = 0; y < 720; ++y) {
    for (std::uint32_t x = 0; x < 1280; ++x) {
      std::uint8_t* p = bgra.data() + (y * 1280 + x) * 4;
      if (x < 160 || x >= 1120) {
        p[0] = p[1] = p[2] = 22;
      } else {
        const auto s = pattern_pixel((x - 160) * 2 / 3, y * 2 / 3, frame);
        p[0] = s.b;
        p[1] = s.g;
        p[2] = s.r;
      }
      p[3] = 255;
    }
  }
  return bgra;
}

std::vector<std::uint8_t> placeholder_frame() {
  std::vector<std::uint8_t> bgra(1280 * 720 * 4);
  for (std::size_t i = 0; i < bgra.size(); i += 4) {
    bgra[i] = bgra[i + 1] = bgra[i + 2] = 22;
    bgra[i + 3] = 255;
  }
  return bgra;
}

std::string letterboxed_pattern_checksum_640x480(std::uint64_t frame) {
  return checksum_bgra(letterboxed_pattern_640x480(frame).data(), 1280, 720, 1280 * 4);
}

std::string placeholder_checksum() { return checksum_bgra(placeholder_frame().data(), 1280, 720, 1280 * 4); }

}  // namespace camera_tools
