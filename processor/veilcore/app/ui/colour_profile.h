// The ICC colour profile of a picture: read from a JPEG, PNG or WebP file and put into the bytes
// an encoder made in one of those formats, so that a redacted copy shows as its source did.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veilcore {

// The profile `encoded` (a whole JPEG, PNG or WebP file) carries: JPEG's APP2 "ICC_PROFILE"
// segments joined in their order, PNG's iCCP chunk inflated, WebP's ICCP chunk; given as
// colour_only_profile rebuilds it. None for another format, a picture without one, and a
// profile that is damaged or describes no RGB colours (a grey or CMYK picture's, which says
// nothing of the colour frame it is read into). One over 1 MiB is left out with a warning.
std::optional<std::string> colour_profile_in(std::string_view encoded);

// An RGB profile rebuilt from its colour tags alone (white and black points, adaptation,
// primaries, tone curves, the tables of a table-based profile), each as it was stored, with a
// neutral description and copyright and the header's maker, device, platform, date, creator and
// ID zeroed, so nothing in it tells one source from another. None, with a warning, when it is
// damaged, is no RGB profile, or lacks the tags that make it usable.
std::optional<std::string> colour_only_profile(std::string_view profile);

// `encoded` (a JPEG, PNG or WebP file an encoder made, without a profile) with `profile` added:
// APP2 segments after the JFIF header, an iCCP chunk after IHDR, or an ICCP chunk in WebP's
// extended form. Pixels are left as they are. A vsys::ValueError for another format, or for
// bytes that are not such a file.
std::string with_colour_profile(std::string_view encoded, std::string_view profile);

}  // namespace veilcore
