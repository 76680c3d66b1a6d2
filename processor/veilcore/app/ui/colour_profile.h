// The ICC colour profile of a picture: read from a JPEG, PNG or WebP file and put into the bytes
// an encoder made in one of those formats, so that a redacted copy shows as its source did.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veilcore {

// The profile `encoded` (a whole JPEG, PNG or WebP file) carries: JPEG's APP2 "ICC_PROFILE"
// segments joined in their order, PNG's iCCP chunk inflated, WebP's ICCP chunk. None for
// another format, a picture without one, and a profile that is damaged or describes no RGB
// colours (a grey or CMYK picture's, which says nothing of the colour frame it is read into).
std::optional<std::string> colour_profile_in(std::string_view encoded);

// `encoded` (a JPEG, PNG or WebP file an encoder made, without a profile) with `profile` added:
// APP2 segments after the JFIF header, an iCCP chunk after IHDR, or an ICCP chunk in WebP's
// extended form. Pixels are left as they are. A vsys::ValueError for another format, or for
// bytes that are not such a file.
std::string with_colour_profile(std::string_view encoded, std::string_view profile);

}  // namespace veilcore
