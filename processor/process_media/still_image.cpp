#include "process_media/still_image.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "system/errors.h"
#include "system/file_read.h"
#include "system/logging.h"
#include "veilcore/app/ui/colour_profile.h"
#include "veilcore/app/utils/image_files.h"
#include "veilcore/app/utils/picture_header.h"

namespace veilcore {

namespace fs = std::filesystem;

namespace {

const vsys::Logger& logger() { return vsys::get_logger("process_media"); }

// An animated PNG says how many frames it holds in its acTL chunk, which comes before the image data.
long long png_frames(ByteReader& in) {
  while (true) {
    const auto length = in.number(4, true);
    std::array<char, 4> type{};
    if (!length || !in.read(type.data(), 4)) return 1;
    const std::string_view name(type.data(), 4);
    if (name == "IDAT" || name == "IEND") return 1;
    if (name == "acTL") {
      const auto frames = in.number(4, true);
      return frames ? std::max<long long>(1, static_cast<long long>(*frames)) : 1;
    }
    if (!in.skip(*length + 4)) return 1;  // the data and its CRC
  }
}

// An animated WebP holds one ANMF chunk per frame.
long long webp_frames(ByteReader& in) {
  long long frames = 0;
  while (true) {
    std::array<char, 4> type{};
    if (!in.read(type.data(), 4)) break;
    const auto payload = in.number(4, false);
    if (!payload) break;
    if (std::string_view(type.data(), 4) == "ANMF") ++frames;
    if (!in.skip(*payload + (*payload & 1))) break;  // chunks are padded to even sizes
  }
  return std::max<long long>(1, frames);
}

bool skip_gif_sub_blocks(ByteReader& in) {
  while (const auto size = in.byte()) {
    if (*size == 0) return true;
    if (!in.skip(*size)) return false;
  }
  return false;
}

bool skip_gif_colour_table(ByteReader& in, std::uint8_t flags) {
  return (flags & 0x80) == 0 || in.skip(3u << ((flags & 0x07) + 1));
}

// A GIF is a run of blocks: images (0x2C), extensions (0x21) and the trailer (0x3B).
long long gif_frames(ByteReader& in) {
  std::array<std::uint8_t, 7> screen{};
  if (!in.read(screen.data(), screen.size()) || !skip_gif_colour_table(in, screen[4])) return 1;
  long long frames = 0;
  while (const auto block = in.byte()) {
    if (*block == 0x2C) {
      std::array<std::uint8_t, 9> descriptor{};
      if (!in.read(descriptor.data(), descriptor.size()) || !skip_gif_colour_table(in, descriptor[8]) ||
          !in.skip(1) || !skip_gif_sub_blocks(in)) {
        break;
      }
      ++frames;
    } else if (*block == 0x21) {
      if (!in.skip(1) || !skip_gif_sub_blocks(in)) break;
    } else {
      break;
    }
  }
  return std::max<long long>(1, frames);
}

}  // namespace

long long picture_frame_count(std::string_view bytes) {
  ByteReader in(bytes);
  switch (picture_format_of(bytes)) {
    case PictureFormat::png: return png_frames(in.at(8));
    case PictureFormat::webp: return webp_frames(in.at(12));
    case PictureFormat::gif: return gif_frames(in.at(6));
    default: return 1;
  }
}

namespace {

// The picture's bytes and their decoding, with the refusal naming `path`.
struct StillRead {
  std::string bytes;
  cv::Mat image;
};

StillRead read_still(const fs::path& path) {
  const std::string refusal = "Failed to read image: " + path.string();
  // Read once, counted and decoded from memory: only a regular file is read, so a FIFO or a
  // device given as the picture fails the job at once instead of holding the worker.
  StillRead read;
  try {
    read.bytes = read_picture_bytes(path);
  } catch (const vsys::OSError& error) {
    logger().warning("%s", error.what());
    throw vsys::ValueError(refusal);
  } catch (const vsys::ValueError& error) {
    throw vsys::ValueError(refusal + ". " + error.what());
  }
  if (const long long frames = picture_frame_count(read.bytes); frames > 1) {
    throw vsys::ValueError(refusal + " (an animated picture of " + std::to_string(frames) +
                           " frames; only still pictures can be redacted)");
  }
  try {
    read.image = decode_image(read.bytes, cv::IMREAD_COLOR);
  } catch (const vsys::ValueError& error) {
    throw vsys::ValueError(refusal + ". " + error.what());
  } catch (const cv::Exception& error) {
    // An oversized header makes the codec library raise; the job's own message follows.
    logger().warning("Could not decode %s: %s", path.c_str(), error.what());
  }
  if (read.image.empty()) throw vsys::ValueError(refusal);
  return read;
}

}  // namespace

cv::Mat read_still_image(const fs::path& path) { return read_still(path).image; }

StillPicture read_still_picture(const fs::path& path) {
  StillRead read = read_still(path);
  // The profile comes from the bytes the pixels were decoded from, so it says what colours they are.
  return {std::move(read.image), colour_profile_in(read.bytes).value_or("")};
}

}  // namespace veilcore
