/*
 * Recognises a picture by its leading bytes and reads the declared width and height from its
 * header without decoding pixels. declared_picture_size asks picture_format_of for the format and
 * hands the bytes to the matching parser: binary headers are walked with a ByteReader, the two
 * text-based ones with HeaderWords. A short read leaves the reader failed, so parsers may read
 * several fields in a row and test them together afterwards. Sizes come back as the header states
 * them, zero included, and callers must apply their own limits.
 */
#include "veilcore/app/utils/picture_header.h"

#include <cctype>
#include <string>

namespace veilcore {

namespace {

bool starts_with_any(std::string_view bytes, std::initializer_list<std::string_view> signatures) {
  return std::any_of(signatures.begin(), signatures.end(), [&](std::string_view s) { return bytes.starts_with(s); });
}

// "P<digit>" and a white-space byte, as the portable formats begin.
bool portable_signature(std::string_view bytes, char low, char high) {
  // The length test comes first because the three index reads depend on it. The cast is needed
  // since isspace is undefined for negative char values.
  return bytes.size() >= 3 && bytes[0] == 'P' && bytes[1] >= low && bytes[1] <= high &&
         std::isspace(static_cast<unsigned char>(bytes[2]));
}

std::optional<PictureSize> size_of(std::optional<std::uint64_t> width, std::optional<std::uint64_t> height) {
  // Only a missing side is refused; a declared zero is a value and passes through.
  if (!width || !height) return std::nullopt;
  return PictureSize{*width, *height};
}

std::optional<PictureSize> png_size(ByteReader in) {
  std::array<char, 4> type{};
  // Offset 12 lies past the 8 signature bytes and the first chunk's 4-byte length, where the chunk
  // type must be IHDR.
  if (!in.at(12).read(type.data(), 4) || std::string_view(type.data(), 4) != "IHDR") return std::nullopt;
  // Width gets its own statement because C++ leaves the evaluation order of arguments open; two
  // reads in one call could swap the sides.
  const auto width = in.number(4, true);
  return size_of(width, in.number(4, true));
}

// The first frame header (SOFn) ahead of the first scan.
std::optional<PictureSize> jpeg_size(ByteReader in) {
  // Steps over the two-byte start-of-image marker; from here on the loop expects a marker at each
  // turn.
  in.at(2);
  while (true) {
    const auto mark = in.byte();
    if (!mark || *mark != 0xFF) return std::nullopt;
    auto marker = in.byte();
    while (marker && *marker == 0xFF) marker = in.byte();  // fill bytes
    // Start of scan or end of image: no frame header came before it, so there is no size to
    // report.
    if (!marker || *marker == 0xDA || *marker == 0xD9) return std::nullopt;
    // These markers stand alone, with no length field; reading one would take the following marker
    // for a length.
    if (*marker == 0x01 || (*marker >= 0xD0 && *marker <= 0xD7)) continue;
    const auto length = in.number(2, true);
    // The length counts its own two bytes. A value below 2 would wrap around in the unsigned
    // subtraction that skips the segment.
    if (!length || *length < 2) return std::nullopt;
    // C4, C8 and CC fall inside the SOF range but are not frame headers: Huffman tables, a
    // reserved code and arithmetic conditioning.
    const bool frame = *marker >= 0xC0 && *marker <= 0xCF && *marker != 0xC4 && *marker != 0xC8 && *marker != 0xCC;
    if (frame) {
      if (!in.skip(1)) return std::nullopt;  // sample precision
      // JPEG stores the height ahead of the width, so it is read first and passed second.
      const auto height = in.number(2, true);
      return size_of(in.number(2, true), height);
    }
    // Two of the counted bytes are already read: a segment of length 16 has 14 left to skip.
    if (!in.skip(*length - 2)) return std::nullopt;
  }
}

// The first chunk says it all: a lossy frame, a lossless one, or the canvas of the extended form.
std::optional<PictureSize> webp_size(ByteReader in) {
  std::array<char, 4> type{};
  // The first 12 bytes are "RIFF", the file size and "WEBP". The skip passes the chunk's size
  // field, leaving the reader at its payload.
  if (!in.at(12).read(type.data(), 4) || !in.skip(4)) return std::nullopt;
  const std::string_view chunk(type.data(), 4);
  if (chunk == "VP8 ") {
    std::array<std::uint8_t, 3> start{};
    // A key frame has a 3-byte frame tag and then this fixed start code; without it the next bytes
    // are not the dimensions.
    if (!in.skip(3) || !in.read(start.data(), 3) || start != std::array<std::uint8_t, 3>{0x9D, 0x01, 0x2A}) {
      return std::nullopt;
    }
    const auto width = in.number(2, false);
    const auto height = in.number(2, false);
    if (!width || !height) return std::nullopt;
    // The low 14 bits hold the size and the top two a scaling hint, so 0x4280 gives 0x0280, a
    // width of 640.
    return PictureSize{*width & 0x3FFF, *height & 0x3FFF};
  }
  if (chunk == "VP8L") {
    const auto signature = in.byte();
    const auto bits = in.number(4, false);
    if (!signature || *signature != 0x2F || !bits) return std::nullopt;
    // Both sides are packed less one, 14 bits each, width lowest. For bits = 7848575 the low part
    // is 639 and the next 479, giving 640 by 480.
    return PictureSize{(*bits & 0x3FFF) + 1, ((*bits >> 14) & 0x3FFF) + 1};
  }
  if (chunk == "VP8X") {
    if (!in.skip(4)) return std::nullopt;  // flags
    const auto width = in.number(3, false);
    const auto height = in.number(3, false);
    if (!width || !height) return std::nullopt;
    // The canvas sides are 24-bit numbers stored less one, so a stored 0 means 1 pixel.
    return PictureSize{*width + 1, *height + 1};
  }
  return std::nullopt;
}

// The old OS/2 header has 16-bit sizes; every later one 32-bit, the height negative top-down.
std::optional<PictureSize> bmp_size(ByteReader in) {
  // The file header takes 14 bytes; the number after it is the size of the information header,
  // which tells the two layouts apart.
  const auto header = in.at(14).number(4, false);
  if (!header) return std::nullopt;
  if (*header == 12) {
    const auto width = in.number(2, false);
    return size_of(width, in.number(2, false));
  }
  const auto width = in.number(4, false);
  const auto height = in.number(4, false);
  if (!width || !height) return std::nullopt;
  const auto magnitude = [](std::uint64_t value) {
    // Narrowing to 32 bits first brings the sign back: 0xFFFFFE20 becomes -480 and is returned as
    // 480. The negation is done in 64 bits because the lowest 32-bit value has no positive
    // counterpart in 32.
    const auto as_signed = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    return static_cast<std::uint64_t>(as_signed < 0 ? -static_cast<std::int64_t>(as_signed) : as_signed);
  };
  return PictureSize{magnitude(*width), magnitude(*height)};
}

// The image width and length tags of the first directory, stored as SHORT or LONG.
std::optional<PictureSize> tiff_size(ByteReader in) {
  // "MM" files are big-endian and "II" files little-endian; the signature check has already
  // limited the first byte to these two.
  const bool big = in.at(0).byte() == std::optional<std::uint8_t>('M');
  const auto directory = in.at(4).number(4, big);
  if (!directory) return std::nullopt;
  // A directory offset beyond the end fails the reader, so the entry count is empty and the walk
  // never starts.
  const auto entries = in.at(*directory).number(2, big);
  if (!entries) return std::nullopt;
  std::optional<std::uint64_t> width;
  std::optional<std::uint64_t> height;
  for (std::uint64_t i = 0; i < *entries; ++i) {
    const auto tag = in.number(2, big);
    const auto type = in.number(2, big);
    if (!tag || !type || !in.skip(4)) return std::nullopt;
    // The value field is 4 bytes wide even when a SHORT fills only two. Remembering its start and
    // moving to value_at + 4 keeps the walk on 12-byte entries whatever the type.
    const std::size_t value_at = in.offset();
    std::optional<std::uint64_t> value;
    if (*type == 3) value = in.number(2, big);
    if (*type == 4) value = in.number(4, big);
    in.at(value_at + 4);
    // A tag of another type stores an empty value, which yields no size; when a tag is repeated,
    // the last entry counts.
    if (*tag == 256) width = value;
    if (*tag == 257) height = value;
  }
  return size_of(width, height);
}

// Text after the signature: numbers separated by white space, with comments from '#' to the
// end of their line.
class HeaderWords {
 public:
  HeaderWords(std::string_view bytes, std::size_t at) : bytes_(bytes), at_(at) {}

  // Skips blanks and comments, then returns a view of the next word, or nothing at the end. A '#'
  // also ends a word, so "640#wide" gives "640".
  std::optional<std::string_view> next() {
    while (at_ < bytes_.size()) {
      const char c = bytes_[at_];
      if (c == '#') {
        while (at_ < bytes_.size() && bytes_[at_] != '\n' && bytes_[at_] != '\r') ++at_;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        ++at_;
      } else {
        break;
      }
    }
    const std::size_t start = at_;
    while (at_ < bytes_.size() && !std::isspace(static_cast<unsigned char>(bytes_[at_])) && bytes_[at_] != '#') ++at_;
    if (start == at_) return std::nullopt;
    return bytes_.substr(start, at_ - start);
  }

  // The word is consumed even when it is not a number.
  std::optional<std::uint64_t> number() {
    const auto word = next();
    return word ? number_in(*word) : std::nullopt;
  }

  static std::optional<std::uint64_t> number_in(std::string_view word) {
    // Twelve digits stay far below the 64-bit limit, so the loop needs no overflow check.
    if (word.empty() || word.size() > 12) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : word) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
  }

 private:
  std::string_view bytes_;
  std::size_t at_;
};

std::optional<PictureSize> pnm_size(std::string_view bytes) {
  // Reading starts just after 'P' and its digit: "P6 640 480 255" gives 640 and then 480.
  HeaderWords words(bytes, 2);
  const auto width = words.number();
  return size_of(width, words.number());
}

std::optional<PictureSize> pam_size(std::string_view bytes) {
  HeaderWords words(bytes, 2);
  std::optional<std::uint64_t> width;
  std::optional<std::uint64_t> height;
  // Unknown keywords and their values pass by as ordinary words. The size is returned only at
  // ENDHDR, so WIDTH and HEIGHT may come in either order.
  while (const auto word = words.next()) {
    if (*word == "ENDHDR") return size_of(width, height);
    if (*word == "WIDTH") width = words.number();
    if (*word == "HEIGHT") height = words.number();
  }
  return std::nullopt;
}

// The code stream's size marker: the reference grid less its offset.
std::optional<PictureSize> codestream_size(ByteReader in) {
  const auto start = in.number(4, true);
  if (!start || *start != 0xFF4FFF51 || !in.skip(4)) return std::nullopt;  // its length and capabilities
  const auto x = in.number(4, true);
  const auto y = in.number(4, true);
  const auto x_offset = in.number(4, true);
  const auto y_offset = in.number(4, true);
  // An offset larger than its grid side would wrap the unsigned subtraction below; a grid of 700
  // with offset 60 gives 640.
  if (!x || !y || !x_offset || !y_offset || *x_offset > *x || *y_offset > *y) return std::nullopt;
  return PictureSize{*x - *x_offset, *y - *y_offset};
}

// The boxes of the JP2 form up to the code stream's.
std::optional<PictureSize> jpeg2000_size(std::string_view bytes) {
  ByteReader in(bytes);
  // A bare code stream has no boxes around it and is read from its first byte.
  if (bytes.starts_with("\xFF\x4F\xFF\x51")) return codestream_size(in);
  while (in.left() > 0) {
    const std::size_t box = in.offset();
    const auto length = in.number(4, true);
    std::array<char, 4> type{};
    if (!length || !in.read(type.data(), 4)) return std::nullopt;
    std::uint64_t size = *length;
    std::size_t header = 8;
    // Length 1 announces the real one in 8 bytes after the type, which makes the box header 16
    // bytes long.
    if (size == 1) {
      const auto large = in.number(8, true);
      if (!large) return std::nullopt;
      size = *large;
      header = 16;
    }
    // Tested ahead of the size check because a code stream box may have length 0, meaning it runs
    // to the end of the file.
    if (std::string_view(type.data(), 4) == "jp2c") return codestream_size(ByteReader(bytes).at(box + header));
    if (size < header) return std::nullopt;  // 0: the last box, and not the code stream
    in.at(box + size);
  }
  return std::nullopt;
}

}  // namespace

PictureFormat picture_format_of(std::string_view bytes) {
  if (bytes.starts_with("\xFF\xD8\xFF")) return PictureFormat::jpeg;
  if (bytes.starts_with("\x89PNG\r\n\x1A\n")) return PictureFormat::png;
  // RIFF also wraps other media, such as WAV, so the form type at offset 8 decides.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return PictureFormat::webp;
  if (bytes.starts_with("BM")) return PictureFormat::bmp;
  // The explicit lengths keep the NUL bytes, at which a view made from a plain literal would end.
  if (starts_with_any(bytes, {std::string_view("II*\0", 4), std::string_view("MM\0*", 4)})) return PictureFormat::tiff;
  if (portable_signature(bytes, '1', '6')) return PictureFormat::pnm;
  if (portable_signature(bytes, '7', '7')) return PictureFormat::pam;
  if (starts_with_any(bytes, {std::string_view("\0\0\0\x0CjP  \r\n\x87\n", 12), "\xFF\x4F\xFF\x51"})) {
    return PictureFormat::jpeg2000;
  }
  if (starts_with_any(bytes, {"GIF87a", "GIF89a"})) return PictureFormat::gif;
  if (starts_with_any(bytes, {"#?RADIANCE", "#?RGBE"})) return PictureFormat::radiance_hdr;
  if (bytes.size() >= 3 && bytes[0] == 'P' && (bytes[1] == 'F' || bytes[1] == 'f') &&
      std::isspace(static_cast<unsigned char>(bytes[2]))) {
    return PictureFormat::pfm;
  }
  if (bytes.starts_with("\x59\xA6\x6A\x95")) return PictureFormat::sun_raster;
  if (bytes.starts_with("\x76\x2F\x31\x01")) return PictureFormat::openexr;
  return PictureFormat::unknown;
}

std::string_view picture_format_name(PictureFormat format) {
  switch (format) {
    case PictureFormat::jpeg: return "JPEG";
    case PictureFormat::png: return "PNG";
    case PictureFormat::webp: return "WebP";
    case PictureFormat::bmp: return "BMP";
    case PictureFormat::tiff: return "TIFF";
    case PictureFormat::pnm: return "portable bitmap";
    case PictureFormat::pam: return "portable arbitrary map";
    case PictureFormat::jpeg2000: return "JPEG 2000";
    case PictureFormat::gif: return "GIF";
    case PictureFormat::radiance_hdr: return "Radiance HDR";
    case PictureFormat::pfm: return "portable float map";
    case PictureFormat::sun_raster: return "Sun Raster";
    case PictureFormat::openexr: return "OpenEXR";
    // Leaving the switch here, with no default, lets compilers warn when a new enumerator has no
    // name.
    case PictureFormat::unknown: break;
  }
  return "unknown";
}

bool decoded_from_memory(PictureFormat format) {
  switch (format) {
    case PictureFormat::jpeg:
    case PictureFormat::png:
    case PictureFormat::webp:
    case PictureFormat::bmp:
    case PictureFormat::tiff:
    case PictureFormat::pnm:
    case PictureFormat::pam:
    case PictureFormat::jpeg2000: return true;
    // A format counts as not decodable from memory until it is listed above.
    default: return false;
  }
}

std::optional<PictureSize> declared_picture_size(std::string_view bytes) {
  // Each binary parser takes its reader by value and moves its own copy. The formats handled below
  // are the ones decoded_from_memory accepts, so an addition there needs a parser here.
  const ByteReader in(bytes);
  switch (picture_format_of(bytes)) {
    case PictureFormat::jpeg: return jpeg_size(in);
    case PictureFormat::png: return png_size(in);
    case PictureFormat::webp: return webp_size(in);
    case PictureFormat::bmp: return bmp_size(in);
    case PictureFormat::tiff: return tiff_size(in);
    case PictureFormat::pnm: return pnm_size(bytes);
    case PictureFormat::pam: return pam_size(bytes);
    case PictureFormat::jpeg2000: return jpeg2000_size(bytes);
    default: return std::nullopt;
  }
}

}  // namespace veilcore
