// The live job's steering document, read before its first frame and twice per frame: the app
// rewrites it whole, so a read either sees a complete document or reports no change.
#pragma once

#include <optional>
#include <string>

#include "veilcore/app/core/shared_types.h"

namespace veilcore {

struct LiveRecordingControl {
  bool enabled = false;
  std::optional<std::string> output_dir;
  bool virtual_camera_enabled = false;
  std::optional<Json> settings;            // an object
  std::optional<Json> enterprise_payload;  // an object
  std::optional<Json> settings_revision;        // opaque, compared for equality only
  std::optional<Json> virtual_camera_revision;  // likewise

  bool operator==(const LiveRecordingControl&) const = default;
};

// The control, or nothing meaning "no change": no path, a missing, unreadable or linked file,
// anything but a regular file (never waited for), bytes that are not UTF-8, a byte-order
// mark, text that is not one JSON object. Never fails.
std::optional<LiveRecordingControl> read_live_recording_control(const std::optional<std::string>& path);

}  // namespace veilcore
