// The app's side of a live session's control file: the document the processor re-reads after
// every frame. The app reads it whole, replaces only the members a command owns and writes it
// back whole; every write goes through a private partial file renamed over the old one, so the
// processor never sees half a document and a failed write leaves the previous one in place.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "commands/json_document.h"

namespace vellumo {

// A new revision "<ms>-<n>" of its kind, never the same twice in one run of the app.
std::string next_live_settings_revision();
std::string next_live_virtual_camera_revision();

// The document as an object; {"recording": false} when it cannot be read, is not JSON or is
// not an object.
Json read_live_control(const std::filesystem::path& path);

// Writes the object compactly with its keys in byte order, mode 0600; the system's error text
// when it cannot be written.
std::optional<std::string> write_live_control(const std::filesystem::path& path, const Json& document);

// The first control file of a session: not recording, the virtual camera as asked, a fresh
// virtual-camera revision. The system's error text when it cannot be written.
std::optional<std::string> write_initial_live_control_file(const std::filesystem::path& path, bool virtual_camera);

}  // namespace vellumo
