#include "veilcore/app/utils/image_files.h"

#include <limits>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "system/errors.h"
#include "system/file_read.h"
#include "veilcore/app/utils/picture_header.h"

namespace veilcore {

const std::uint64_t MOST_PICTURE_FILE_BYTES = VELLUMO_MOST_PICTURE_FILE_BYTES;
const std::uint64_t MOST_PICTURE_PIXELS = VELLUMO_MOST_PICTURE_PIXELS;

namespace {

std::string mebibytes(std::uint64_t bytes) {
  return std::to_string(bytes) + " bytes (" + std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB)";
}

}  // namespace

cv::Mat decode_image(std::string_view bytes, int flags) {
  const PictureFormat format = picture_format_of(bytes);
  if (format == PictureFormat::unknown) return {};
  if (!decoded_from_memory(format)) {
    throw vsys::ValueError("It is in the " + std::string(picture_format_name(format)) +
                           " format, which is not read.");
  }
  // The decoder sizes its image by the header before it reads a pixel, so the header is judged
  // first: a few kilobytes may declare gigabytes.
  const auto size = declared_picture_size(bytes);
  if (!size) return {};
  if (size->width != 0 && size->height > MOST_PICTURE_PIXELS / size->width) {
    throw vsys::ValueError("It declares " + std::to_string(size->width) + "x" + std::to_string(size->height) +
                           " pixels, more than the " + std::to_string(MOST_PICTURE_PIXELS / 1000000) +
                           " megapixels a picture may have.");
  }
  // OpenCV sizes a buffer in ints.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return {};
  // A header over the bytes, never written through: the codec only reads it.
  const cv::Mat buffer(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<char*>(bytes.data()));
  return cv::imdecode(buffer, flags);
}

std::string read_picture_bytes(const std::filesystem::path& path) {
  vsys::ReadOnlyFile file(path);
  if (file.size() > MOST_PICTURE_FILE_BYTES) {
    throw vsys::ValueError("The file is " + mebibytes(file.size()) + ", more than the " +
                           mebibytes(MOST_PICTURE_FILE_BYTES) + " a picture may have.");
  }
  std::string bytes = file.read_up_to(MOST_PICTURE_FILE_BYTES + 1);
  if (bytes.size() > MOST_PICTURE_FILE_BYTES) {
    throw vsys::ValueError("The file grew past the " + mebibytes(MOST_PICTURE_FILE_BYTES) +
                           " a picture may have while it was read.");
  }
  return bytes;
}

cv::Mat read_image_file(const std::filesystem::path& path, int flags) { return decode_image(read_picture_bytes(path), flags); }

}  // namespace veilcore
