// How redacted media are written: image quality, the video CRF presets, output names, the
// image writer and the one FFmpeg command of video export.
#pragma once

#include <array>
#include <utility>

namespace veilcore {

inline constexpr int DEFAULT_IMAGE_OUTPUT_QUALITY = 95;  // JPEG and WebP, 1..100
inline constexpr int DEFAULT_VIDEO_OUTPUT_CRF = 23;      // H.264, 0..51, lower is better

// The named video quality choices, in display order.
inline constexpr std::array<std::pair<const char*, int>, 4> VIDEO_QUALITY_PRESETS{{
    {"Smaller file", 28},
    {"Standard (default)", DEFAULT_VIDEO_OUTPUT_CRF},
    {"High", 18},
    {"Near lossless", 12},
}};

}  // namespace veilcore
