// The Vellumo Camera as every process of the chain knows it: its fixed UID and name, and how a
// client finds its device and streams on the bus. The producer library, the extension and the
// app's extension manager all go by these.
#pragma once

#include <cstdint>
#include <string>

#include "camera_bus/camera_bus.h"

namespace camera_bus {

inline constexpr char kVellumoCameraUid[] = "157A284F-1830-4DFD-8479-5388C931C467";
inline constexpr char kVellumoCameraName[] = "Vellumo Camera";

// The first device whose UID is `uid` byte for byte and as a whole (another case or extra
// characters are another device), or 0. A bus error or a missing value moves on to the next.
ObjectId find_device(Bus& bus, const std::string& uid = kVellumoCameraUid);
// The device's first stream of `direction` (kDirectionSink or kDirectionSource), or 0.
ObjectId find_stream(Bus& bus, ObjectId device, std::uint32_t direction);

}  // namespace camera_bus
