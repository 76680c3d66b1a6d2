// The one encoder of the image data URLs that previews, review crops, export progress and live
// frames travel in: an optional area-interpolated reduction, then JPEG at a bounded quality.
#pragma once

#include <opencv2/core/mat.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veilcore {

inline constexpr const char* IMAGE_DATA_URL_PREFIX = "data:image/jpeg;base64,";

// (columns, rows) of a frame that has a pixel shape; (`width`, `height`) for an empty one.
std::pair<int, int> _frame_size(const cv::Mat& frame, int width, int height);

// The frame as "data:image/jpeg;base64,<JPEG>", its longer side reduced to `max_dimension`
// when that is above 0 (never enlarged; sides rounded half to even, at least 1), at quality
// clamped to 1..95. A `pixel_aspect` (a pixel's width to its height) other than 1 first gives the
// picture its displayed shape: wider pixels widen it, taller ones make it taller. None when the
// encoder reports failure; the frame itself is not changed.
std::optional<std::string> _encoded_preview_src(const cv::Mat& frame, int quality,
                                                std::optional<int> max_dimension = std::nullopt,
                                                double pixel_aspect = 1.0);

// The JPEG encoder parameters of a data URL at `quality` (clamped to 1..95).
std::vector<int> _preview_jpeg_params(int quality);

// "data:image/jpeg;base64,<JPEG>" of bytes already encoded.
std::string _jpeg_data_url(const std::vector<unsigned char>& jpeg);

}  // namespace veilcore
