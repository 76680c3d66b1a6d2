#include "live_control/live_control_file.h"

namespace vellumo {

// Live sessions are not steerable in this build yet: no control file is written, so no live
// job starts.
std::string next_live_virtual_camera_revision() { return {}; }

std::optional<std::string> write_initial_live_control_file(const std::filesystem::path&, bool) {
  return "live session control is not available in this build yet.";
}

}  // namespace vellumo
