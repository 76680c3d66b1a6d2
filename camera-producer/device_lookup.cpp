// The sink's format check and the status texts of the library's failures; the device and its
// sink stream are found by the camera bus's lookups.
#include <string>

#include "producer.h"

namespace vlcm {

using camera_bus::Bus;
using camera_bus::ObjectId;
using camera_bus::PropertyAddress;

std::string status_message(const std::string& name, std::int32_t status) {
  return name + " failed (OSStatus " + std::to_string(status) + ").";
}

void Producer::verify_stream_format(Bus& bus, ObjectId stream) {
  camera_bus::FormatDescriptionRef format;
  const camera_bus::Status status = bus.copy_format_property(stream, PropertyAddress{camera_bus::kStreamFormatProperty}, format);
  if (status != camera_bus::kOk || !format) {
    throw BridgeError(-3, status_message("Reading the sink format", status));
  }
  const auto [subtype, width, height] = *format;
  format.reset();
  if (width != static_cast<std::int32_t>(kOutputWidth) || height != static_cast<std::int32_t>(kOutputHeight) ||
      subtype != camera_bus::kPixelFormatBGRA) {
    throw BridgeError(-3, "Vellumo Camera published an incompatible producer format.");
  }
}

}  // namespace vlcm
