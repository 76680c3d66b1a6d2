// Text from bytes that should be, but may not be, UTF-8: child-process output, file names.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vsys {

inline constexpr std::string_view UTF8_REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// `bytes` with each byte of an ill-formed sequence replaced by `replacement` (empty: dropped).
std::string utf8_sanitized(std::string_view bytes, std::string_view replacement = UTF8_REPLACEMENT_CHARACTER);

// Decodes the code point at `pos` and advances past it; nothing (and `pos` unchanged) for a
// malformed sequence: overlong forms, surrogates and values past U+10FFFF included.
std::optional<char32_t> utf8_next_code_point(std::string_view text, std::size_t& pos);

bool is_valid_utf8(std::string_view text);

}  // namespace vsys
