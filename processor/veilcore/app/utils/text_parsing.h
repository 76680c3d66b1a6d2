// The text forms the processor accepts in environment variables: surrounding whitespace and
// the number syntax (sign, single underscores between digits, exponents, inf and nan).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace veilcore {

// `text` without the whitespace at both ends.
std::string_view strip_whitespace(std::string_view text);

// A base-10 integer: surrounding whitespace, one optional sign, digits with single underscores
// between them ("1_000"). Nothing for any other text, and for values outside 64 bits.
std::optional<std::int64_t> parse_int(std::string_view text);

// A real number: surrounding whitespace, an optional sign, digits with an optional point,
// fraction and exponent (single underscores between digits), or inf, infinity and nan in any
// letter case. Values too large for a double read as infinite, too small ones as zero.
std::optional<double> parse_float(std::string_view text);

}  // namespace veilcore
