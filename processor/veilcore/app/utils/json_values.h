// Tolerant readers of request values: settings arrive under several keys and with any JSON
// type, and these turn them into words, numbers and flags. Shared by the jobs and the renderer.
#pragma once

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "veilcore/app/core/shared_types.h"

namespace veilcore {

// --- Combining candidate keys -------------------------------------------------------------
// A candidate is a pointer to a value inside the request; nullptr means the key is absent.
// Each combination returns a reference into the request, or a null value for "absent".

// The first candidate that is present and not null.
const Json& _first_defined(std::initializer_list<const Json*> candidates);
// The first non-empty candidate; when all are empty, the last one unchanged.
const Json& _first_non_empty(std::initializer_list<const Json*> candidates);
// The first candidate whose key is present, even when its value is null.
const Json& _first_key(std::initializer_list<const Json*> candidates);

// The value under `key`, or nullptr when `object` is not an object or lacks the key.
const Json* _member(const Json& object, std::string_view key);
// The value under `key` when it is an object, else an empty object (sections of a request).
const Json& _section(const Json& object, std::string_view key);

// --- Readers --------------------------------------------------------

bool _bool_value(const Json& value, bool fallback = false);
double _float_value(const Json& value, double fallback, std::optional<double> minimum = std::nullopt,
                    std::optional<double> maximum = std::nullopt);

// --- Value helpers ----------------------------------------------------------------------------

// Absent-like: null, false, a numeric zero, "", [] or {}. The strings "0" and "false" are not.
bool _is_empty(const Json& value);
bool _is_empty(const Json* value);

// A string unchanged; any other value written out as JSON text.
std::string _text_form(const Json& value);

// The text form of a request value taken as a file-system path. The C interfaces underneath
// end a path at its first NUL character and would act on another file, so a value holding one
// is a vsys::ValueError naming `key`: "<key> must not contain a NUL character."
std::filesystem::path _path_value(const Json& value, std::string_view key);

// A finite double from a number, a boolean (1 or 0) or a string holding one decimal number
// (surrounding white space allowed); nothing for every other value, and for non-finite ones.
std::optional<double> _number_value(const Json& value);

// An integer from a number (cut toward zero), a boolean or a string holding one whole number;
// out-of-range values saturate, so callers can clamp them. Nothing for every other value.
std::optional<long long> _integer_value(const Json& value);

// White space trimmed from both ends: the ASCII controls \t..\r and \x1c..\x1f, space, and
// the Unicode space and line/paragraph separators.
std::string _trim(std::string_view text);
// Full Unicode lower case.
std::string _lower(std::string_view text);
// Length in code points.
std::size_t _char_count(std::string_view text);
// `text` as a quoted literal: single quotes (double quotes when it holds a single quote and no
// double quote), with backslashes, the quote and non-printable characters escaped.
std::string _quoted_literal(std::string_view text);

// Nearest integer with halves to the even neighbour, for values already known to be finite.
double _round_half_even(double value);

}  // namespace veilcore
