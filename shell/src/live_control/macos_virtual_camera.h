// The app's side of the virtual camera: registering the processor worker with the producer
// authorisation broker, so that only it may feed the camera. Callers hold the camera control
// lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "processor_client/processing_jobs.h"

namespace vellumo {

// Nothing on success, else the user-facing error text.
std::optional<std::string> register_macos_virtual_camera_worker(std::uint32_t pid);

// Removes the registration of the worker in the slot, if any.
void unregister_active_macos_virtual_camera_worker(vsys::PoisonableMutex<WorkerSlot>& worker_slot);

}  // namespace vellumo
