#include "veilcore/app/utils/image_files.h"

#include <limits>
#include <opencv2/imgcodecs.hpp>

#include "system/file_read.h"

namespace veilcore {

cv::Mat decode_image(std::string_view bytes, int flags) {
  // OpenCV sizes a buffer in ints.
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return {};
  // A header over the bytes, never written through: the codec only reads it.
  const cv::Mat buffer(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<char*>(bytes.data()));
  return cv::imdecode(buffer, flags);
}

cv::Mat read_image_file(const std::filesystem::path& path, int flags) {
  return decode_image(vsys::read_file_bytes(path), flags);
}

}  // namespace veilcore
