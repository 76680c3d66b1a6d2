// The app's side of a live session's control file: the revisions it stamps requests with and
// the document a session starts from.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vellumo {

// A new virtual-camera revision "<ms>-<n>", never the same twice in one run of the app.
std::string next_live_virtual_camera_revision();

// The first control file of a session: not recording, the virtual camera as asked, a fresh
// virtual-camera revision. The system's error text when it cannot be written.
std::optional<std::string> write_initial_live_control_file(const std::filesystem::path& path, bool virtual_camera);

}  // namespace vellumo
