#include "live_control/macos_virtual_camera.h"

namespace vellumo {

// The virtual camera cannot be fed in this build yet: nothing is ever registered.
std::optional<std::string> register_macos_virtual_camera_worker(std::uint32_t) {
  return "Vellumo Camera is not available in this build yet.";
}

void unregister_active_macos_virtual_camera_worker(vsys::PoisonableMutex<WorkerSlot>&) {}

}  // namespace vellumo
