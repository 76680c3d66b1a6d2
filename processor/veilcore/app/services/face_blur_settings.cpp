/*
 * Turns single keys of a settings map into switches, numbers, texts or raw values. The typed
 * readers share one lookup, so a missing key is told apart from a present null before conversion
 * starts. The conversion rules then decide what a present value counts as.
 */
#include "veilcore/app/services/face_blur_settings.h"

#include <algorithm>
#include <cmath>

#include "veilcore/app/utils/text_parsing.h"

namespace veilcore {

// The pointer refers into `config` itself, so it holds only while that map lives unchanged.
const Json* find_setting(const BlurConfigDict& config, std::string_view key) {
  if (!config.is_object()) return nullptr;
  const auto found = config.find(key);
  return found == config.end() ? nullptr : &*found;
}

bool is_switch_on(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      // Only emptiness counts for texts, so "false" and "0" are both on.
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    case Json::value_t::binary:
      return !value.get_binary().empty();
  }
  return false;
}

std::optional<double> to_number(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return value.get<double>();
    case Json::value_t::string:
      return parse_float(value.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

// A present null is off even when `absent` is true, because the default replaces only a missing
// key.
bool setting_switch(const BlurConfigDict& config, std::string_view key, bool absent) {
  const Json* value = find_setting(config, key);
  return value == nullptr ? absent : is_switch_on(*value);
}

double setting_number(const BlurConfigDict& config, std::string_view key, double fallback) {
  const Json* value = find_setting(config, key);
  if (value == nullptr) return fallback;
  return to_number(*value).value_or(fallback);
}

std::int64_t setting_integer(const BlurConfigDict& config, std::string_view key, std::int64_t fallback) {
  const double number = setting_number(config, key, static_cast<double>(fallback));
  // Beyond 2^62 the count means "no limit" for every reader; keep it representable.
  if (!std::isfinite(number)) return fallback;
  // The limit is 2^62. Clamping comes before the cast, since casting a double outside the int64
  // range is undefined: 1e30 gives 2^62, and -2.7 gives -2.
  constexpr double kLimit = 4611686018427387904.0;
  return static_cast<std::int64_t>(std::trunc(std::clamp(number, -kLimit, kLimit)));
}

std::optional<std::string> setting_text(const BlurConfigDict& config, std::string_view key,
                                        std::optional<std::string> absent) {
  const Json* value = find_setting(config, key);
  if (value == nullptr) return absent;
  // A present non-text gives no value instead of `absent`, so null does not bring the default
  // back.
  if (!value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

Json setting_value(const BlurConfigDict& config, std::string_view key, const Json& absent) {
  const Json* value = find_setting(config, key);
  return value == nullptr ? absent : *value;
}

// The sign is tested before the cast, as -1 would turn into a huge unsigned count and keep
// everything. With size 3, a count of 5 gives 3.
std::size_t first_count(std::int64_t count, std::size_t size) {
  return count <= 0 ? 0 : std::min(static_cast<std::size_t>(count), size);
}

}  // namespace veilcore
