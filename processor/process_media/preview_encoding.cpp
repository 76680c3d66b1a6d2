/*
 * Turns a frame into a JPEG data URL. The frame's displayed shape is worked out from its pixel
 * aspect, then the size limit is applied to that shape, so at most one resize runs before encoding
 * and base64.
 */
#include "process_media/preview_encoding.h"

#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace veilcore {

std::pair<int, int> _frame_size(const cv::Mat& frame, int width, int height) {
  if (frame.dims >= 2) return {frame.cols, frame.rows};
  return {width, height};
}

std::optional<std::string> _encoded_preview_src(const cv::Mat& frame, int quality, std::optional<int> max_dimension,
                                                double pixel_aspect) {
  const int limit = max_dimension.value_or(0);
  cv::Mat preview = frame;  // a header only: a frame inside the limit is encoded as it is
  const auto [width, height] = _frame_size(frame, 0, 0);
  double shown_width = width;
  double shown_height = height;
  if (std::isfinite(pixel_aspect) && pixel_aspect > 0.0 && std::abs(pixel_aspect - 1.0) > 1e-6) {
    // The short direction is stretched, not the long one shrunk: 1440x1080 at aspect 4/3 is shown
    // as 1920x1080.
    if (pixel_aspect > 1.0) {
      shown_width *= pixel_aspect;
    } else {
      shown_height /= pixel_aspect;
    }
  }
  const double longest_edge = std::max(shown_width, shown_height);
  // The limit applies to the displayed shape: 1920x1080 with limit 640 scales by 1/3 to 640x360. A
  // limit of 0 or less means none.
  const double scale = limit > 0 && longest_edge > limit ? limit / longest_edge : 1.0;
  const int resized_width = std::max(1, static_cast<int>(std::nearbyint(shown_width * scale)));
  const int resized_height = std::max(1, static_cast<int>(std::nearbyint(shown_height * scale)));
  if (width > 0 && height > 0 && (resized_width != width || resized_height != height)) {
    // Area averaging where a side shrinks; a widened side is interpolated.
    const bool shrinks = resized_width <= width && resized_height <= height;
    // The target size differs from the frame's, so resize gives preview a new buffer and the
    // caller's pixels stay untouched.
    cv::resize(frame, preview, cv::Size(resized_width, resized_height), 0, 0, shrinks ? cv::INTER_AREA : cv::INTER_LINEAR);
  }
  std::vector<unsigned char> jpeg;
  if (!cv::imencode(".jpg", preview, jpeg, _preview_jpeg_params(quality))) return std::nullopt;
  return _jpeg_data_url(jpeg);
}

std::vector<int> _preview_jpeg_params(int quality) { return {cv::IMWRITE_JPEG_QUALITY, std::clamp(quality, 1, 95)}; }

std::string _jpeg_data_url(const std::vector<unsigned char>& jpeg) {
  std::string url = IMAGE_DATA_URL_PREFIX;
  const std::size_t prefix = url.size();
  // This length counts the terminating NUL: 3 bytes need 4 characters plus 1.
  const std::size_t encoded = sodium_base64_ENCODED_LEN(jpeg.size(), sodium_base64_VARIANT_ORIGINAL);
  url.resize(prefix + encoded);
  sodium_bin2base64(url.data() + prefix, encoded, jpeg.data(), jpeg.size(), sodium_base64_VARIANT_ORIGINAL);
  url.resize(prefix + encoded - 1);  // the encoder's terminating NUL
  return url;
}

}  // namespace veilcore
