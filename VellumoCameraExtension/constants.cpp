/*
 * Supplies the fixed values and checks that the device, streams and provider rely on. An identity
 * lookup goes from a key through the parsed dictionary to a validated UUID text, and throws if a
 * step yields nothing. Durations are compared as exact fractions, so the stream check accepts
 * equal times written differently. The only state is two function-local statics, set on first use.
 */
#include "constants.h"

#include <filesystem>

#include "system/file_read.h"
#include "system/uuid.h"

namespace {

using camera_bus::Time;

}  // namespace

const Time& VellumoCameraConstants::frameDuration() {
  static const Time duration{1, 30, Time::kValid};
  return duration;
}

std::string VellumoCameraConstants::requiredUUID(const std::string& key) {
  return requiredUUID(key, infoDictionary());
}

std::string VellumoCameraConstants::requiredUUID(const std::string& key, const nlohmann::json& infoDictionary) {
  if (infoDictionary.is_object()) {
    const auto value = infoDictionary.find(key);
    if (value != infoDictionary.end() && value->is_string()) {
      // A dictionary that is no object, an absent key, a non-string value and a text that is no
      // UUID all reach the same throw below.
      if (auto uuid = vsys::canonical_uuid_text(value->get<std::string>())) return *uuid;
    }
  }
  throw VellumoCameraFatalError("Vellumo Camera is missing its required " + key + " value.");
}

const nlohmann::json& VellumoCameraConstants::infoDictionary() {
  // A read or parse failure is not reported here; it surfaces later, as the fatal error for the
  // first UUID asked for.
  static const nlohmann::json dictionary = [] {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    try {
      auto parsed = nlohmann::json::parse(vsys::read_file_bytes(executable.parent_path() / "Info.json"));
      if (parsed.is_object()) return parsed;
    } catch (const std::exception&) {
    }
    return nlohmann::json::object();
  }();
  return dictionary;
}

namespace vellumo_camera {

bool sameTime(const Time& a, const Time& b) {
  if (!a.valid() || !b.valid() || a.timescale <= 0 || b.timescale <= 0) return false;
  // Cross-multiplying avoids rounding: 2/60 equals 1/30 because 2 * 30 = 1 * 60. The 128-bit
  // products leave room for large values such as host nanoseconds.
  return static_cast<__int128>(a.value) * b.timescale == static_cast<__int128>(b.value) * a.timescale;
}

std::uint64_t nanosecondsOf(const Time& time) {
  if (!time.valid() || time.timescale <= 0 || time.value < 0) return 0;
  const __int128 scaled = static_cast<__int128>(time.value) * 1'000'000'000;
  __int128 whole = scaled / time.timescale;
  // 1/30 s leaves remainder 10 of 30 and stays 33333333; 2/30 s leaves 20 of 30 and becomes
  // 66666667.
  if ((scaled % time.timescale) * 2 >= time.timescale) whole += 1;
  return whole > static_cast<__int128>(UINT64_MAX) ? UINT64_MAX : static_cast<std::uint64_t>(whole);
}

Time timeOf(const vdispatch::Clock& clock) { return {clock.now().count(), 1'000'000'000, Time::kValid}; }

// Other keys pass without an error. A value of the wrong type is refused like a wrong number,
// because get_if returns null for it.
std::optional<camera_bus::Error> validateStreamProperties(const camera_bus::Properties& values, int code) {
  using camera_bus::Property;
  if (const auto index = values.find(Property::stream_active_format_index); index != values.end()) {
    const auto* number = std::get_if<std::int64_t>(&index->second);
    if (number == nullptr || *number != 0) {
      return camera_bus::Error{kErrorDomain, code, "Vellumo Camera supports only format index 0."};
    }
  }
  if (const auto duration = values.find(Property::stream_frame_duration); duration != values.end()) {
    const auto* time = std::get_if<Time>(&duration->second);
    if (time == nullptr || !sameTime(*time, VellumoCameraConstants::frameDuration())) {
      return camera_bus::Error{kErrorDomain, code, "Vellumo Camera supports a fixed 30 fps frame duration."};
    }
  }
  return std::nullopt;
}

camera_bus::Properties requestedOf(const camera_bus::Properties& values, const camera_bus::PropertySet& requested) {
  camera_bus::Properties answer;
  for (const auto& [key, value] : values) {
    if (requested.count(key) != 0) answer.emplace(key, value);
  }
  return answer;
}

}  // namespace vellumo_camera
