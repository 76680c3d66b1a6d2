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

// `text` without leading and trailing white space and line breaks.
std::string_view trim_whitespace(std::string_view text) noexcept;

// `text` with A–Z lowered; every other byte as it is.
std::string ascii_lower(std::string_view text);

// Writes every `from` in `text` as `to`, left to right; what is written is not searched again.
void replace_all(std::string& text, std::string_view from, std::string_view to);

// `text` without leading and trailing Unicode white space (U+0085, U+00A0, U+2000…U+200A, U+3000
// and the rest of the White_Space set besides the ASCII ones); a malformed byte is not space.
std::string_view trim_unicode_whitespace(std::string_view text);

// A NUL-terminated buffer filled by a C interface, up to its first NUL (or its end), as text with
// ill-formed sequences replaced and surrounding white space trimmed.
std::string text_from_c_buffer(const char* buffer, std::size_t capacity);

}  // namespace vsys
