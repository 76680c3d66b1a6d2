#include "veilcore/app/ui/colour_profile.h"

#include <lcms2.h>
#include <webp/mux.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <type_traits>
#include <vector>

#include "system/errors.h"
#include "system/logging.h"

namespace veilcore {

namespace {

const vsys::Logger& logger() { return vsys::get_logger("veilcore.app.ui.colour_profile"); }

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
constexpr std::string_view kJpegIccName{"ICC_PROFILE\0", 12};
// A JPEG segment holds 65535 bytes with its length, the name, its number and the count.
constexpr std::size_t kJpegIccChunk = 65535 - 2 - kJpegIccName.size() - 2;
// The most a JPEG can carry (255 segments), so a profile read from any format can be written to any.
constexpr std::size_t kMostProfileBytes = 255 * kJpegIccChunk;
// The most a source's profile may be: colour takes a few kilobytes, tables some hundreds.
constexpr std::size_t kMostSourceProfileBytes = 1 << 20;
constexpr std::size_t kIccHeaderBytes = 128;

enum class Format { none, jpeg, png, webp };

Format format_of(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xff\xd8\xff") return Format::jpeg;
  if (bytes.starts_with(kPngSignature)) return Format::png;
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return Format::webp;
  return Format::none;
}

std::uint32_t big_endian(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
  return (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
}

void put_big_endian(std::string& out, std::uint32_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// A whole profile of the size its header declares, for RGB data.
bool usable(std::string_view profile) {
  if (profile.size() < kIccHeaderBytes + 4 || profile.size() > kMostSourceProfileBytes) return false;
  return big_endian(profile, 0) == profile.size() && profile.substr(36, 4) == "acsp" && profile.substr(16, 4) == "RGB ";
}

// The tags that say what colours the numbers are: white and black points, the adaptation to the
// connection space, the primaries and tone curves of a matrix profile, the tables of a table one.
constexpr std::array kColourTags = {
    cmsSigMediaWhitePointTag, cmsSigMediaBlackPointTag, cmsSigChromaticAdaptationTag, cmsSigChromaticityTag,
    cmsSigRedColorantTag,     cmsSigGreenColorantTag,   cmsSigBlueColorantTag,        cmsSigRedTRCTag,
    cmsSigGreenTRCTag,        cmsSigBlueTRCTag,         cmsSigAToB0Tag,               cmsSigAToB1Tag,
    cmsSigAToB2Tag,           cmsSigBToA0Tag,           cmsSigBToA1Tag,               cmsSigBToA2Tag,
    cmsSigDToB0Tag,           cmsSigDToB1Tag,           cmsSigDToB2Tag,               cmsSigBToD0Tag,
    cmsSigBToD1Tag,           cmsSigBToD2Tag,
};
constexpr std::array kMatrixTags = {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag,
                                    cmsSigRedTRCTag,      cmsSigGreenTRCTag,      cmsSigBlueTRCTag};

// The texts every profile must have, saying nothing of where it came from.
constexpr const char* kNeutralDescription = "RGB colour profile";
constexpr const char* kNeutralCopyright = "No copyright";

struct ContextDeleter {
  void operator()(cmsContext context) const { cmsDeleteContext(context); }
};
struct ProfileDeleter {
  void operator()(void* profile) const { cmsCloseProfile(profile); }
};
struct TransformDeleter {
  void operator()(void* transform) const { cmsDeleteTransform(transform); }
};
struct TextDeleter {
  void operator()(cmsMLU* text) const { cmsMLUfree(text); }
};
using Context = std::unique_ptr<std::remove_pointer_t<cmsContext>, ContextDeleter>;
using Profile = std::unique_ptr<void, ProfileDeleter>;
using Transform = std::unique_ptr<void, TransformDeleter>;
using Text = std::unique_ptr<cmsMLU, TextDeleter>;

bool write_text_tag(cmsHPROFILE profile, cmsContext context, cmsTagSignature tag, const char* text) {
  const Text mlu(cmsMLUalloc(context, 1));
  return mlu && cmsMLUsetASCII(mlu.get(), "en", "US", text) && cmsWriteTag(profile, tag, mlu.get());
}

// The saved header's fields that name a maker, a device, a platform, a time or the profile
// itself, zeroed: what stays is the size, version, class, colour spaces, intent and illuminant.
void zero_identity_fields(std::string& profile) {
  constexpr std::pair<std::size_t, std::size_t> kFields[] = {
      {4, 4},    // preferred colour management module
      {24, 12},  // creation date and time
      {40, 4},   // platform
      {44, 4},   // flags
      {48, 16},  // device maker, model and attributes
      {80, 4},   // creator
      {84, 16},  // profile ID
  };
  for (const auto& [at, size] : kFields) std::fill_n(profile.begin() + static_cast<std::ptrdiff_t>(at), size, '\0');
}

// `source` rebuilt from its colour tags alone, each checked by reading it and the whole by making
// a transform with it; the reason when it cannot be.
struct Rebuilt {
  std::optional<std::string> profile;
  std::string reason;
};

Rebuilt rebuilt_from_colour_tags(std::string_view source) {
  const auto refused = [](std::string reason) { return Rebuilt{std::nullopt, std::move(reason)}; };
  const Context context(cmsCreateContext(nullptr, nullptr));
  if (!context) return refused("the colour library could not start");
  // The library's complaints about a damaged profile are what this check is for, not news.
  cmsSetLogErrorHandlerTHR(context.get(), [](cmsContext, cmsUInt32Number, const char*) {});
  const Profile from(cmsOpenProfileFromMemTHR(context.get(), source.data(), static_cast<cmsUInt32Number>(source.size())));
  if (!from) return refused("it is damaged");
  if (cmsGetColorSpace(from.get()) != cmsSigRgbData) return refused("it does not describe RGB colours");

  const Profile to(cmsCreateProfilePlaceholder(context.get()));
  if (!to) return refused("the colour library could not start");
  cmsSetEncodedICCversion(to.get(), cmsGetEncodedICCversion(from.get()));
  cmsSetDeviceClass(to.get(), cmsGetDeviceClass(from.get()));
  cmsSetColorSpace(to.get(), cmsSigRgbData);
  cmsSetPCS(to.get(), cmsGetPCS(from.get()));
  cmsSetHeaderRenderingIntent(to.get(), cmsGetHeaderRenderingIntent(from.get()));
  for (const cmsTagSignature tag : kColourTags) {
    if (!cmsIsTag(from.get(), tag)) continue;
    // The stored bytes, as they were, once the library has read them as the tag they claim to be.
    const cmsUInt32Number size = cmsReadRawTag(from.get(), tag, nullptr, 0);
    std::vector<char> raw(size);
    if (size == 0 || cmsReadRawTag(from.get(), tag, raw.data(), size) != size || !cmsReadTag(from.get(), tag) ||
        !cmsWriteRawTag(to.get(), tag, raw.data(), size)) {
      return refused("its colour tags are damaged");
    }
  }
  const bool matrix = std::all_of(kMatrixTags.begin(), kMatrixTags.end(), [&](cmsTagSignature tag) { return cmsIsTag(to.get(), tag); });
  if (!matrix && !cmsIsTag(to.get(), cmsSigAToB0Tag) && !cmsIsTag(to.get(), cmsSigDToB0Tag)) {
    return refused("it has no colour tags");
  }
  if (!write_text_tag(to.get(), context.get(), cmsSigProfileDescriptionTag, kNeutralDescription) ||
      !write_text_tag(to.get(), context.get(), cmsSigCopyrightTag, kNeutralCopyright)) {
    return refused("the colour library could not write its texts");
  }
  cmsUInt32Number size = 0;
  if (!cmsSaveProfileToMem(to.get(), nullptr, &size) || size < kIccHeaderBytes) return refused("it could not be rebuilt");
  std::string out(size, '\0');
  if (!cmsSaveProfileToMem(to.get(), out.data(), &size)) return refused("it could not be rebuilt");
  out.resize(size);
  zero_identity_fields(out);

  // What a colour-managed viewer does with it: read it and convert with it.
  const Profile reread(cmsOpenProfileFromMemTHR(context.get(), out.data(), static_cast<cmsUInt32Number>(out.size())));
  const Profile srgb(cmsCreate_sRGBProfileTHR(context.get()));
  const Transform transform(reread && srgb ? cmsCreateTransformTHR(context.get(), reread.get(), TYPE_RGB_8, srgb.get(),
                                                                   TYPE_RGB_8, INTENT_PERCEPTUAL, 0)
                                           : nullptr);
  if (!transform) return refused("its colour tags do not make a usable profile");
  return {std::move(out), {}};
}

// The APP2 segments before the first scan, each "ICC_PROFILE\0", its number from 1 and the
// count, joined by number; none when one is missing or the numbers disagree.
std::optional<std::string> jpeg_profile(std::string_view bytes) {
  std::map<int, std::string_view> chunks;
  int count = 0;
  std::size_t at = 2;
  while (at + 1 < bytes.size()) {
    if (static_cast<unsigned char>(bytes[at]) != 0xff) return std::nullopt;
    const auto marker = static_cast<unsigned char>(bytes[at + 1]);
    if (marker == 0xff) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0xda || marker == 0xd9) break;
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
      at += 2;
      continue;
    }
    if (at + 4 > bytes.size()) return std::nullopt;
    const std::size_t length = (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]);
    if (length < 2 || at + 2 + length > bytes.size()) return std::nullopt;
    const std::string_view data = bytes.substr(at + 4, length - 2);
    if (marker == 0xe2 && data.size() > kJpegIccName.size() + 2 && data.starts_with(kJpegIccName)) {
      const int number = static_cast<unsigned char>(data[kJpegIccName.size()]);
      const int of = static_cast<unsigned char>(data[kJpegIccName.size() + 1]);
      if (number < 1 || number > of || (count != 0 && of != count) || chunks.count(number)) return std::nullopt;
      count = of;
      chunks[number] = data.substr(kJpegIccName.size() + 2);
    }
    at += 2 + length;
  }
  if (chunks.empty() || static_cast<int>(chunks.size()) != count) return std::nullopt;
  std::string profile;
  for (const auto& [number, chunk] : chunks) profile.append(chunk);
  return profile;
}

// zlib's stream inflated, up to one byte past the most a source's profile may be.
std::optional<std::string> inflated(std::string_view compressed) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return std::nullopt;
  const std::unique_ptr<z_stream, int (*)(z_stream*)> end(&stream, inflateEnd);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  char buffer[16384];
  for (;;) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    const int status = inflate(&stream, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) return std::nullopt;
    out.append(buffer, sizeof buffer - stream.avail_out);
    if (out.size() > kMostSourceProfileBytes) return out.substr(0, kMostSourceProfileBytes + 1);
    if (status == Z_STREAM_END) return out;
    if (stream.avail_in == 0 && stream.avail_out != 0) return std::nullopt;  // cut short
  }
}

std::uint32_t chunk_crc(std::string_view type_and_data) {
  return static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(type_and_data.data()), static_cast<uInt>(type_and_data.size())));
}

// The iCCP chunk ahead of the image data: a name of 1 to 79 bytes, a NUL, method 0 (zlib), the
// compressed profile.
std::optional<std::string> png_profile(std::string_view bytes) {
  std::size_t at = kPngSignature.size();
  while (at + 12 <= bytes.size()) {
    const std::uint32_t length = big_endian(bytes, at);
    if (length > bytes.size() - at - 12) return std::nullopt;
    const std::string_view type = bytes.substr(at + 4, 4);
    if (type == "IDAT" || type == "IEND") return std::nullopt;
    if (type == "iCCP") {
      if (chunk_crc(bytes.substr(at + 4, 4 + length)) != big_endian(bytes, at + 8 + length)) return std::nullopt;
      const std::string_view data = bytes.substr(at + 8, length);
      const std::size_t name_end = data.find('\0');
      if (name_end == 0 || name_end > 79 || name_end == std::string_view::npos || name_end + 1 >= data.size() ||
          data[name_end + 1] != 0) {
        return std::nullopt;
      }
      return inflated(data.substr(name_end + 2));
    }
    at += 12 + length;
  }
  return std::nullopt;
}

struct MuxDeleter {
  void operator()(WebPMux* mux) const { WebPMuxDelete(mux); }
};
using Mux = std::unique_ptr<WebPMux, MuxDeleter>;

Mux webp_mux(std::string_view bytes) {
  const WebPData data{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
  return Mux(WebPMuxCreate(&data, 0));
}

std::optional<std::string> webp_profile(std::string_view bytes) {
  const Mux mux = webp_mux(bytes);
  WebPData chunk{};
  if (!mux || WebPMuxGetChunk(mux.get(), "ICCP", &chunk) != WEBP_MUX_OK) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(chunk.bytes), chunk.size);
}

std::string jpeg_with(std::string_view encoded, std::string_view profile) {
  // After the JFIF (or Exif) header, which readers expect to come first.
  std::size_t at = 2;
  while (at + 4 <= encoded.size() && static_cast<unsigned char>(encoded[at]) == 0xff &&
         (static_cast<unsigned char>(encoded[at + 1]) == 0xe0 || static_cast<unsigned char>(encoded[at + 1]) == 0xe1)) {
    at += 2 + ((static_cast<unsigned char>(encoded[at + 2]) << 8) | static_cast<unsigned char>(encoded[at + 3]));
  }
  if (at > encoded.size()) throw vsys::ValueError("The encoded JPEG is cut short.");
  const std::size_t count = (profile.size() + kJpegIccChunk - 1) / kJpegIccChunk;
  std::string out(encoded.substr(0, at));
  for (std::size_t number = 1; number <= count; ++number) {
    const std::string_view chunk = profile.substr((number - 1) * kJpegIccChunk, kJpegIccChunk);
    out += "\xff\xe2";
    put_big_endian(out, static_cast<std::uint32_t>(2 + kJpegIccName.size() + 2 + chunk.size()), 2);
    out += kJpegIccName;
    out.push_back(static_cast<char>(number));
    out.push_back(static_cast<char>(count));
    out += chunk;
  }
  out += encoded.substr(at);
  return out;
}

std::string png_with(std::string_view encoded, std::string_view profile) {
  // IHDR comes first, and the profile must come before the palette and the image data.
  const std::size_t after_header = kPngSignature.size() + 12 + 13;
  if (encoded.size() < after_header || encoded.substr(kPngSignature.size() + 4, 4) != "IHDR") {
    throw vsys::ValueError("The encoded PNG has no header.");
  }
  uLongf compressed_size = compressBound(static_cast<uLong>(profile.size()));
  std::string compressed(compressed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(compressed.data()), &compressed_size,
                reinterpret_cast<const Bytef*>(profile.data()), static_cast<uLong>(profile.size()),
                Z_BEST_COMPRESSION) != Z_OK) {
    throw vsys::ValueError("The colour profile could not be compressed.");
  }
  compressed.resize(compressed_size);
  std::string chunk = "iCCP";
  chunk += std::string_view("ICC profile\0\0", 13);  // name, its end, method 0
  chunk += compressed;
  std::string out(encoded.substr(0, after_header));
  put_big_endian(out, static_cast<std::uint32_t>(chunk.size() - 4), 4);
  out += chunk;
  put_big_endian(out, chunk_crc(chunk), 4);
  out += encoded.substr(after_header);
  return out;
}

std::string webp_with(std::string_view encoded, std::string_view profile) {
  const Mux mux = webp_mux(encoded);
  const WebPData chunk{reinterpret_cast<const uint8_t*>(profile.data()), profile.size()};
  WebPData assembled{};
  if (!mux || WebPMuxSetChunk(mux.get(), "ICCP", &chunk, 1) != WEBP_MUX_OK ||
      WebPMuxAssemble(mux.get(), &assembled) != WEBP_MUX_OK) {
    WebPDataClear(&assembled);
    throw vsys::ValueError("The colour profile could not be added to the WebP picture.");
  }
  std::string out(reinterpret_cast<const char*>(assembled.bytes), assembled.size);
  WebPDataClear(&assembled);
  return out;
}

}  // namespace

std::optional<std::string> colour_profile_in(std::string_view encoded) {
  std::optional<std::string> profile;
  switch (format_of(encoded)) {
    case Format::jpeg: profile = jpeg_profile(encoded); break;
    case Format::png: profile = png_profile(encoded); break;
    case Format::webp: profile = webp_profile(encoded); break;
    case Format::none: break;
  }
  if (!profile) return std::nullopt;
  if (profile->size() > kMostSourceProfileBytes) {
    logger().warning("The picture's colour profile is left out: it is over 1 MiB.");
    return std::nullopt;
  }
  if (!usable(*profile)) {
    logger().warning("The picture's colour profile is left out: it is damaged or describes no RGB colours.");
    return std::nullopt;
  }
  return colour_only_profile(*profile);
}

std::optional<std::string> colour_only_profile(std::string_view profile) {
  Rebuilt rebuilt = rebuilt_from_colour_tags(profile);
  if (!rebuilt.profile) logger().warning("The picture's colour profile is left out: %s.", rebuilt.reason.c_str());
  return std::move(rebuilt.profile);
}

std::string with_colour_profile(std::string_view encoded, std::string_view profile) {
  if (profile.size() > kMostProfileBytes) throw vsys::ValueError("The colour profile is too large to be written.");
  switch (format_of(encoded)) {
    case Format::jpeg: return jpeg_with(encoded, profile);
    case Format::png: return png_with(encoded, profile);
    case Format::webp: return webp_with(encoded, profile);
    case Format::none: break;
  }
  throw vsys::ValueError("Only JPEG, PNG and WebP pictures carry a colour profile here.");
}

}  // namespace veilcore
