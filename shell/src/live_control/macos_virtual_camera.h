// The app's side of the virtual camera: activating the camera extension through the bridge, and
// registering the processor worker with the producer authorisation broker so that only it may
// feed the camera. Callers of the registrations hold the camera control lock; every outcome is
// a value, and every wait is bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "live_control/virtual_camera_activation.h"
#include "processor_client/processing_jobs.h"

namespace vellumo {

// The broker's two calls, as the app makes them; tests give their own.
struct CameraBrokerCalls {
  std::function<std::int32_t(std::int32_t pid, char* message, std::size_t capacity)> register_worker;
  std::function<void(std::int32_t pid)> unregister_worker;
};
const CameraBrokerCalls& system_camera_broker();

// The bridge's state value as the app sees it, with the bridge's message (trimmed) or the
// state's own text when it is empty.
VirtualCameraActivation virtual_camera_activation_from(std::int32_t bridge_state, const std::string& message);

// Waits at most 15 s; callers run it on the blocking pool.
VirtualCameraActivation ensure_macos_virtual_camera_active();

// Nothing on success, else the user-facing error text.
std::optional<std::string> register_macos_virtual_camera_worker(std::uint32_t pid,
                                                                const CameraBrokerCalls& broker = system_camera_broker());

// The process id of the worker in the slot once it is registered, or why it is not.
struct WorkerRegistration {
  std::optional<std::int32_t> pid;
  std::string error;
};
WorkerRegistration register_active_macos_virtual_camera_worker(vsys::PoisonableMutex<WorkerSlot>& worker_slot,
                                                               const CameraBrokerCalls& broker = system_camera_broker());

// Removes the registration of the worker in the slot, if any.
void unregister_active_macos_virtual_camera_worker(vsys::PoisonableMutex<WorkerSlot>& worker_slot,
                                                   const CameraBrokerCalls& broker = system_camera_broker());

// Once the extension has been activated, every return of the camera to the bus (an extension
// restarted after it went away) raises the virtual-camera revision of the running sessions that
// ask for the camera, so a session whose camera failed tries again by itself.
void follow_macos_virtual_camera_returns(const ProcessingJobs& jobs);

}  // namespace vellumo
