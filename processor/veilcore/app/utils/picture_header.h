// What a picture's first bytes say before any decoder sees them: its format, known by its
// signature, and the width and height its header declares.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace veilcore {

enum class PictureFormat {
  unknown,
  jpeg,
  png,
  webp,
  bmp,
  tiff,
  pnm,  // PBM, PGM, PPM
  pam,
  jpeg2000,
  gif,
  radiance_hdr,
  pfm,
  sun_raster,
  openexr,
};

// The format by the picture's signature; unknown for anything else, bytes cut short included.
PictureFormat picture_format_of(std::string_view bytes);

// The format's name as a sentence gives it ("Radiance HDR").
std::string_view picture_format_name(PictureFormat format);

// Whether the codec library decodes the format from memory. It writes the others to a file in
// the temporary folder first, which is why they are never handed to it.
bool decoded_from_memory(PictureFormat format);

struct PictureSize {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  bool operator==(const PictureSize&) const = default;
};

// The width and height the header of a picture decoded from memory declares (the first picture
// of a TIFF, the canvas of an extended WebP, the code stream of a JPEG 2000); none when the
// header is cut short or damaged, or the format is another.
std::optional<PictureSize> declared_picture_size(std::string_view bytes);

// Forward reads and skips over a picture's bytes; a short read leaves it failed, which ends
// every walk over them.
class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}

  bool read(void* out, std::size_t size) {
    if (failed_ || size > bytes_.size() - at_) return fail();
    std::copy_n(bytes_.data() + at_, size, static_cast<char*>(out));
    at_ += size;
    return true;
  }
  bool skip(std::uint64_t size) {
    if (failed_ || size > bytes_.size() - at_) return fail();
    at_ += static_cast<std::size_t>(size);
    return true;
  }
  ByteReader& at(std::uint64_t offset) {
    if (offset > bytes_.size()) {
      fail();
    } else {
      at_ = static_cast<std::size_t>(offset);
    }
    return *this;
  }
  std::optional<std::uint8_t> byte() {
    std::uint8_t value = 0;
    if (!read(&value, 1)) return std::nullopt;
    return value;
  }
  // An unsigned number of `size` bytes (1 to 8), most significant first or last.
  std::optional<std::uint64_t> number(std::size_t size, bool big_endian) {
    std::array<std::uint8_t, 8> b{};
    if (size == 0 || size > b.size() || !read(b.data(), size)) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value |= std::uint64_t{b[i]} << (8 * (big_endian ? size - 1 - i : i));
    return value;
  }
  std::size_t offset() const { return at_; }
  std::size_t left() const { return failed_ ? 0 : bytes_.size() - at_; }

 private:
  bool fail() {
    failed_ = true;
    return false;
  }

  std::string_view bytes_;
  std::size_t at_ = 0;
  bool failed_ = false;
};

}  // namespace veilcore
