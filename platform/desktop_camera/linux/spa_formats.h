// The camera's pixel formats under their PipeWire names, for the publication and for readers.
#pragma once

#include <spa/param/video/raw.h>

#include <cstdint>
#include <optional>

#include "desktop_camera/frame_conversion.h"

namespace desktop_camera {

inline constexpr PixelFormat kOfferedFormats[] = {PixelFormat::bgrx, PixelFormat::i420, PixelFormat::yuy2};

inline spa_video_format spa_format_of(PixelFormat format) noexcept {
  switch (format) {
    case PixelFormat::bgrx:
      return SPA_VIDEO_FORMAT_BGRx;
    case PixelFormat::i420:
      return SPA_VIDEO_FORMAT_I420;
    case PixelFormat::yuy2:
      return SPA_VIDEO_FORMAT_YUY2;
  }
  return SPA_VIDEO_FORMAT_UNKNOWN;
}

inline std::optional<PixelFormat> pixel_format_of(std::uint32_t spa_format) noexcept {
  for (const PixelFormat format : kOfferedFormats) {
    if (spa_format_of(format) == spa_format) return format;
  }
  return std::nullopt;
}

}  // namespace desktop_camera
