// What the camera's objects share: the fixed frame duration, the UUIDs of the extension's
// information dictionary (Info.json beside its executable), host times in nanoseconds, the
// stream property checks, and the error the extension stops with when it cannot build itself.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "camera_bus/host.h"
#include "dispatch/queue.h"

// Construction failures the process cannot run without: the program prints the message and
// stops.
class VellumoCameraFatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class VellumoCameraConstants {
 public:
  VellumoCameraConstants() = delete;

  // 1/30 s, both streams' only frame duration.
  static const camera_bus::Time& frameDuration();
  // The UUID under `key` in the information dictionary, as upper-case text; a value that is
  // missing or not a UUID text throws the fatal error naming the key.
  static std::string requiredUUID(const std::string& key);
  static std::string requiredUUID(const std::string& key, const nlohmann::json& infoDictionary);
  // Info.json beside the executable, read once; an empty dictionary when it cannot be read.
  static const nlohmann::json& infoDictionary();
};

namespace vellumo_camera {

inline constexpr char kErrorDomain[] = "com.orvenlab.vellumo.camera-extension";
inline constexpr std::uint32_t kWidth = 1280;
inline constexpr std::uint32_t kHeight = 720;

// Equal as CoreMedia compares times: both valid and the same rational number of seconds.
bool sameTime(const camera_bus::Time& a, const camera_bus::Time& b);
// At timescale 1 000 000 000, halves rounded away from zero; 0 when negative or invalid.
std::uint64_t nanosecondsOf(const camera_bus::Time& time);
// The host clock's time as a time in nanoseconds.
camera_bus::Time timeOf(const vdispatch::Clock& clock);
// The checks of a stream's property change: format index 0, frame duration 1/30 s, each only
// when given; the error carries the stream's code.
std::optional<camera_bus::Error> validateStreamProperties(const camera_bus::Properties& values, int code);
// The requested ones of `values`.
camera_bus::Properties requestedOf(const camera_bus::Properties& values, const camera_bus::PropertySet& requested);

}  // namespace vellumo_camera
