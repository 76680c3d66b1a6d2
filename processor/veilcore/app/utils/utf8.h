// Text from bytes that should be, but may not be, UTF-8: child-process output, file names.
#pragma once

#include <string>
#include <string_view>

namespace veilcore {

inline constexpr std::string_view UTF8_REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// `bytes` with each byte of an ill-formed sequence replaced by `replacement` (empty: dropped).
std::string utf8_sanitized(std::string_view bytes, std::string_view replacement = UTF8_REPLACEMENT_CHARACTER);

}  // namespace veilcore
