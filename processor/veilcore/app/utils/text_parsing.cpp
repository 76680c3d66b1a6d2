/*
 * Parses a complete string as a decimal integer or real, allowing blanks around it, a sign and
 * single underscores between digits. Both parsers strip the text, take the sign, gather the digits
 * into a plain string and give that to std::from_chars, which accepts neither a plus sign nor
 * underscores and ignores the locale. Leftover characters make the result empty. Out-of-range
 * input differs: parse_int returns nothing, parse_float an infinity or a signed zero.
 */
#include "veilcore/app/utils/text_parsing.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace veilcore {
namespace {

bool is_space(char c) {
  // ASCII whitespace and the four separator controls (0x1c to 0x1f) count as blank.
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads digits with single underscores between them, appending the digits to `out`; stops at
// the first character that does not continue the group (an underscore that is not between
// two digits included, so the caller sees it as trailing junk).
void read_digit_group(std::string_view text, size_t& pos, std::string& out) {
  // "1_000" appends "1000"; "1__0" appends "1" and leaves `pos` on the first underscore.
  while (pos < text.size()) {
    const char c = text[pos];
    if (is_digit(c)) {
      out += c;
      ++pos;
    } else if (c == '_' && pos > 0 && is_digit(text[pos - 1]) && pos + 1 < text.size() && is_digit(text[pos + 1])) {
      ++pos;
    } else {
      break;
    }
  }
}

// Folds only ASCII capitals in `text`; `word` must already be lower case.
bool equals_lower(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// The decimal exponent of the leading significant digit, for telling overflow from underflow.
long long leading_exponent(const std::string& whole, const std::string& fraction, const std::string& exponent) {
  long long exp = 0;
  // An empty exponent parses as nothing and leaves `exp` at 0.
  const auto [end, ec] = std::from_chars(exponent.data(), exponent.data() + exponent.size(), exp);
  (void)end;
  if (ec == std::errc::result_out_of_range) {
    // Half the limit keeps the sign of a huge exponent while leaving room to add the digit counts
    // below without overflow.
    exp = (!exponent.empty() && exponent[0] == '-') ? std::numeric_limits<long long>::min() / 2
                                                     : std::numeric_limits<long long>::max() / 2;
  }
  const auto first = whole.find_first_not_of('0');
  // For "12e400" this is 400 + 2 - 1 = 401.
  if (first != std::string::npos) return exp + static_cast<long long>(whole.size() - first) - 1;
  const auto first_fraction = fraction.find_first_not_of('0');
  // For ".001" the first significant digit has index 2, giving 0 - 2 - 1 = -3.
  return exp - static_cast<long long>(first_fraction) - 1;
}

}  // namespace

std::string_view strip_whitespace(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  // The result is a view into the caller's text, and empty when the text is all blanks.
  return text.substr(begin, end - begin);
}

std::optional<std::int64_t> parse_int(std::string_view text) {
  text = strip_whitespace(text);
  size_t pos = 0;
  std::string digits;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    if (text[pos] == '-') digits += '-';
    ++pos;
  }
  // Comparing with this length afterwards catches a sign that has no digits behind it.
  const size_t sign_length = digits.size();
  read_digit_group(text, pos, digits);
  if (pos != text.size() || digits.size() == sign_length) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Values beyond 64 bits end here: 9223372036854775808 is refused, yet accepted with a minus
  // sign.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_float(std::string_view text) {
  text = strip_whitespace(text);
  size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  // The special words must fill all the remaining text, so "info" is not an infinity. The sign
  // applies to infinities and is dropped for "nan".
  const auto word = text.substr(pos);
  if (equals_lower(word, "inf") || equals_lower(word, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equals_lower(word, "nan")) return std::numeric_limits<double>::quiet_NaN();

  std::string whole;
  std::string fraction;
  std::string exponent;
  read_digit_group(text, pos, whole);
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    // The group reader looks one character back for a digit; a fraction starts afresh.
    if (pos < text.size() && is_digit(text[pos])) read_digit_group(text, pos, fraction);
  }
  // One side of the point is enough: "5." and ".5" pass, "." alone does not.
  if (whole.empty() && fraction.empty()) return std::nullopt;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
      if (text[pos] == '-') exponent += '-';
      ++pos;
    }
    const size_t sign_length = exponent.size();
    if (pos < text.size() && is_digit(text[pos])) read_digit_group(text, pos, exponent);
    // "1e" and "1e+" are refused rather than read as 1.
    if (exponent.size() == sign_length) return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  std::string clean = negative ? "-" : "";
  // Rebuilds the number in the form from_chars takes: ".5" becomes "0.5" and "+1_0.5E+3" becomes
  // "10.5e3".
  clean += whole.empty() ? "0" : whole;
  if (!fraction.empty()) clean += "." + fraction;
  if (!exponent.empty()) clean += "e" + exponent;
  double value = 0.0;
  const auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), value);
  // from_chars reports too large and too small with the same code, so the leading digit's exponent
  // decides: "1e400" becomes infinity, "-1e-400" negative zero.
  if (ec == std::errc::result_out_of_range) {
    const double magnitude =
        leading_exponent(whole, fraction, exponent) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
  }
  if (ec != std::errc() || end != clean.data() + clean.size()) return std::nullopt;
  return value;
}

}  // namespace veilcore
