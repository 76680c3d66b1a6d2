// Pictures from files the processor did not write itself (staff photos, custom overlays, the
// images a job redacts): read through the regular-file reader, so a FIFO or a device among them
// fails at once instead of holding the job, then decoded from memory.
#pragma once

#include <filesystem>
#include <opencv2/core/mat.hpp>
#include <string_view>

namespace veilcore {

// The bytes decoded with `flags` (cv::IMREAD_*); empty when they hold no picture OpenCV reads.
// A cv::Exception from the codec (an oversized header) reaches the caller.
cv::Mat decode_image(std::string_view bytes, int flags);

// The file's picture, as decode_image gives it; vsys::OSError when the file is no regular file
// or cannot be read.
cv::Mat read_image_file(const std::filesystem::path& path, int flags);

}  // namespace veilcore
