// Pictures from files the processor did not write itself (staff photos, custom overlays, the
// images a job redacts): read through the regular-file reader, so a FIFO or a device among them
// fails at once instead of holding the job, bounded in bytes and in declared pixels, and decoded
// from memory only, so no copy of one ever lands in a temporary folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <opencv2/core/mat.hpp>
#include <string_view>

namespace veilcore {

// The most a picture file may hold, and the most pixels its header may declare (build settings).
extern const std::uint64_t MOST_PICTURE_FILE_BYTES;
extern const std::uint64_t MOST_PICTURE_PIXELS;

// The bytes decoded with `flags` (cv::IMREAD_*); empty when they hold no picture of a format
// read here, or one whose header cannot be read. vsys::ValueError, a sentence saying why, for a
// format known but not read here (the codec library would copy it to a temporary file) and for
// a header declaring more than MOST_PICTURE_PIXELS. A cv::Exception from the codec (an
// oversized header) reaches the caller.
cv::Mat decode_image(std::string_view bytes, int flags);

// The file's bytes, read once from the descriptor that was checked: vsys::OSError when the file
// is no regular file or cannot be read, vsys::ValueError naming its size when it is over
// MOST_PICTURE_FILE_BYTES, by the descriptor's word or because it grew while it was read.
std::string read_picture_bytes(const std::filesystem::path& path);

// decode_image of read_picture_bytes, with the errors of both.
cv::Mat read_image_file(const std::filesystem::path& path, int flags);

}  // namespace veilcore
