/*
 * Turns loosely typed JSON settings into usable values: one group of functions selects among
 * candidate keys, another converts the chosen value, and the rest trim, lower, count and quote
 * UTF-8 text. A candidate is a pointer that is null when the key is absent, so the result of
 * _member can be passed straight to the selectors. Selectors return references into the caller's
 * JSON or to a shared static value, so a result must not outlive its document. The number readers
 * trim strings before parsing and answer nothing for unusable input, which _float_value turns into
 * its fallback.
 */
#include "veilcore/app/utils/json_values.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>

#include "system/errors.h"
#include "veilcore/app/services/face_blur_settings.h"
#include "veilcore/app/utils/utf8.h"

namespace veilcore {

namespace {

// A static value gives the selectors something to refer to when no candidate qualifies; a
// temporary would dangle.
const Json& null_value() {
  static const Json value;
  return value;
}

const Json& empty_object() {
  static const Json value = Json::object();
  return value;
}

// What "trimmed" removes: space separators and the white-space, segment and paragraph
// separator classes.
bool is_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

bool is_printable(char32_t cp) {
  // The plain space belongs to the space-separator class refused below, so it has to be let
  // through first.
  if (cp == U' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_UNASSIGNED:
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number: optional sign, digits with an optional fraction (or a fraction alone),
// optional exponent. Words such as nan and inf are not numbers here.
bool is_decimal_number(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  // Counts digits on both sides of the point, so "5." and ".5" pass while "." alone does not.
  std::size_t digits = 0;
  while (i < n && is_digit(text[i])) ++i, ++digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && is_digit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < n && is_digit(text[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == n;
}

std::optional<double> parse_decimal(std::string_view text) {
  // The shape is checked first because from_chars would also accept words such as inf and nan.
  if (!is_decimal_number(text)) return std::nullopt;
  // from_chars takes a leading minus but no plus.
  if (text.front() == '+') text.remove_prefix(1);
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A well-formed number outside the range of double, such as 1e999, also ends here as nothing.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<long long> parse_whole_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit)) return std::nullopt;
  long long value = 0;
  for (char c : text) {
    const int digit = c - '0';
    // Tests before multiplying, so the sum never overflows: at 922337203685477580 a next digit 7
    // still fits and reaches LLONG_MAX, while an 8 saturates. With a minus sign that 8 yields
    // LLONG_MIN, which is also the exact value.
    if (value > (LLONG_MAX - digit) / 10) return negative ? LLONG_MIN : LLONG_MAX;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

long long saturate_to_long_long(double value) {
  const double truncated = std::trunc(value);
  // The cast is undefined outside the range of long long, so magnitudes from 9.2e18, just under
  // 2^63, go to the limit instead.
  if (truncated >= 9.2e18) return LLONG_MAX;
  if (truncated <= -9.2e18) return LLONG_MIN;
  return static_cast<long long>(truncated);
}

void append_hex_escape(std::string& out, char prefix, char32_t cp, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

}  // namespace

// --- Combining candidate keys -------------------------------------------------------------

const Json& _first_defined(std::initializer_list<const Json*> candidates) {
  for (const Json* candidate : candidates) {
    // Both an absent key and an explicit null are passed over; false, zero and empty text count as
    // defined.
    if (candidate != nullptr && !candidate->is_null()) return *candidate;
  }
  return null_value();
}

const Json& _first_non_empty(std::initializer_list<const Json*> candidates) {
  const Json* last = nullptr;
  for (const Json* candidate : candidates) {
    if (!_is_empty(candidate)) return *candidate;
    // When all candidates are empty the last one decides the result, even if it is absent and an
    // earlier one was present.
    last = candidate;
  }
  return last != nullptr ? *last : null_value();
}

const Json& _first_key(std::initializer_list<const Json*> candidates) {
  for (const Json* candidate : candidates) {
    // Only presence counts here, so an explicit null wins over later candidates.
    if (candidate != nullptr) return *candidate;
  }
  return null_value();
}

const Json* _member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  // A key holding null still gives a non-null pointer; only a missing key or a non-object gives
  // nullptr.
  return found == object.end() ? nullptr : &*found;
}

const Json& _section(const Json& object, std::string_view key) {
  const Json* value = _member(object, key);
  // A value of another type reads as an empty section, so nested lookups can be chained without
  // checks.
  return value != nullptr && value->is_object() ? *value : empty_object();
}


// --- Readers --------------------------------------------------------

bool _bool_value(const Json& value, bool fallback) {
  if (value.is_null()) return fallback;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return !_is_empty(value);
  if (value.is_string()) {
    const std::string text = _lower(_trim(value.get_ref<const std::string&>()));
    if (text == "yes" || text == "true" || text == "1" || text == "on") return true;
    if (text.empty() || text == "off" || text == "no" || text == "0" || text == "false") return false;
    // Unknown words count as on, so the fallback applies to null alone and not to unrecognised
    // text.
    return true;
  }
  return !_is_empty(value);
}

double _float_value(const Json& value, double fallback, std::optional<double> minimum,
                    std::optional<double> maximum) {
  const auto number = _number_value(value);
  if (!number) return fallback;
  double result = *number;
  if (minimum) result = std::max(*minimum, result);
  // The maximum is applied last and wins if the limits cross. The fallback returned above is not
  // clamped.
  if (maximum) result = std::min(*maximum, result);
  return result;
}

// --- Value helpers ----------------------------------------------------------------------------

// The engine's switch rule, seen from the other side.
bool _is_empty(const Json& value) { return !is_switch_on(value); }

bool _is_empty(const Json* value) { return value == nullptr || _is_empty(*value); }

std::string _text_form(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Compact JSON; the replace handler substitutes invalid UTF-8, where the default one would
  // throw. Strings returned above keep their bytes unchanged.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::filesystem::path _path_value(const Json& value, std::string_view key) {
  std::string text = _text_form(value);
  // System calls read a path as a C string and would stop at the NUL, naming a different file.
  if (text.find('\0') != std::string::npos) {
    throw vsys::ValueError(std::string(key) + " must not contain a NUL character.");
  }
  return std::filesystem::path(std::move(text));
}

std::optional<double> _number_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      // Integers beyond 2^53 may be rounded, since a double cannot hold each of them.
      return value.get<double>();
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      if (!std::isfinite(number)) return std::nullopt;
      return number;
    }
    case Json::value_t::string:
      return parse_decimal(_trim(value.get_ref<const std::string&>()));
    default:
      return std::nullopt;
  }
}

std::optional<long long> _integer_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return value.get<long long>();
    case Json::value_t::number_unsigned:
      // The minimum is taken while still unsigned, so a value above LLONG_MAX saturates instead of
      // turning negative.
      return static_cast<long long>(std::min<unsigned long long>(value.get<unsigned long long>(), LLONG_MAX));
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      if (!std::isfinite(number)) return std::nullopt;
      return saturate_to_long_long(number);
    }
    case Json::value_t::string:
      // Text must be a whole number: "3.7" gives nothing, whereas the JSON number 3.7 gives 3.
      return parse_whole_number(_trim(value.get_ref<const std::string&>()));
    default:
      return std::nullopt;
  }
}

std::string _trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    const auto cp = utf8_next_code_point(text, next);
    if (!cp || !is_space(*cp)) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Steps back over continuation bytes to the lead byte; U+3000, stored as E3 80 80, takes two
    // steps.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t next = start;
    const auto cp = utf8_next_code_point(text, next);
    // The decoded character must finish exactly at end. For a space followed by a stray 0x80,
    // decoding stops one byte short, so neither is removed.
    if (!cp || next != end || !is_space(*cp)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string _lower(std::string_view text) {
  if (is_ascii(text)) {
    std::string lowered(text);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
  }
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string lowered;
  unicode.toUTF8String(lowered);
  return lowered;
}

std::size_t _char_count(std::string_view text) {
  // Counts every byte that is not a continuation byte, so a two-byte letter counts once. This
  // gives code points, not visible characters, and does not validate the text.
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string _quoted_literal(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes are used only when they avoid escaping: it's becomes "it's", but text with both
  // kinds gets single quotes with its single ones escaped.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto cp = utf8_next_code_point(text, pos);
    if (!cp) {  // a stray byte: shown as its value
      append_hex_escape(out, 'x', static_cast<unsigned char>(text[start]), 2);
      // Moves on by exactly one byte whatever the failed decode did to pos, so the loop ends and
      // later valid characters are still read.
      pos = start + 1;
      continue;
    }
    const char32_t c = *cp;
    if (c == static_cast<char32_t>(quote) || c == U'\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      append_hex_escape(out, 'x', c, 2);
    } else if (c < 0x7F || is_printable(c)) {
      out.append(text.substr(start, pos - start));
    } else if (c <= 0xFF) {
      // The shortest escape that fits is used, so U+00A0 becomes \xa0. A stray byte A0 looks the
      // same, so the output is for reading, not for parsing back.
      append_hex_escape(out, 'x', c, 2);
    } else if (c <= 0xFFFF) {
      append_hex_escape(out, 'u', c, 4);
    } else {
      append_hex_escape(out, 'U', c, 8);
    }
  }
  out += quote;
  return out;
}

// Follows the current floating-point rounding mode, which is half to even by default: 2.5 gives 2
// and 3.5 gives 4.
double _round_half_even(double value) { return std::nearbyint(value); }

}  // namespace veilcore
