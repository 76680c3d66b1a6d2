// Reading the frame engine's settings map: every read names its own default, which applies
// only when the key is absent (a key present with null yields null), plus the switch and number rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "veilcore/app/core/shared_types.h"

namespace veilcore {

// The value under `key`; nullptr when the key is absent or `config` is not a map.
const Json* find_setting(const BlurConfigDict& config, std::string_view key);

// The switch rule: on unless null, false, zero, or an empty text, list or map.
bool is_switch_on(const Json& value);

// The number rule: numbers as they are, booleans as 1 and 0, texts parsed as decimal numbers
// (blanks around them, inf and nan allowed); nothing for null, lists, maps and other texts.
std::optional<double> to_number(const Json& value);

// `key` as a switch; `absent` when the key is missing.
bool setting_switch(const BlurConfigDict& config, std::string_view key, bool absent);

// `key` as a number; `fallback` when the key is missing or its value does not convert.
double setting_number(const BlurConfigDict& config, std::string_view key, double fallback);

// `key` as a number truncated toward zero; `fallback` when missing, not convertible or not finite.
std::int64_t setting_integer(const BlurConfigDict& config, std::string_view key, std::int64_t fallback);

// `key` when it holds a text; `absent` when the key is missing; no value for null and non-texts,
// which equal no target word.
std::optional<std::string> setting_text(const BlurConfigDict& config, std::string_view key,
                                        std::optional<std::string> absent);

// `key`'s value itself, or `absent` when the key is missing.
Json setting_value(const BlurConfigDict& config, std::string_view key, const Json& absent = nullptr);

// How many of `size` items "the first `count`" keeps: none for a count of zero or below.
std::size_t first_count(std::int64_t count, std::size_t size);

}  // namespace veilcore
