// The camera's pixel formats under their PipeWire names, and the format a stream offers or asks
// for, for the publication and for readers.
#pragma once

#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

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

// Raw video in `format` at this fixed size and frames per second, built into `builder`.
inline const spa_pod* enum_format(spa_pod_builder& builder, PixelFormat format, std::uint32_t width,
                                  std::uint32_t height, std::uint32_t frames_per_second) {
  spa_rectangle size{width, height};
  spa_fraction rate{frames_per_second, 1};
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_Id(spa_format_of(format)), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
      SPA_POD_Fraction(&rate)));
}

}  // namespace desktop_camera
