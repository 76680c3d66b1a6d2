/*
 * Turns the results of the camera extension bridge and the producer broker into values the app can
 * show, and registers the process of the current worker with the broker. Registering copies the
 * worker out of its slot, checks under the child's lock that it still runs, calls the broker, then
 * looks at the slot again and undoes the registration if the worker changed meanwhile. Neither the
 * slot's nor the child's lock is held during a broker call. Unregistering takes the same path to
 * the pid but reports nothing.
 */
#include "live_control/macos_virtual_camera.h"

#include <array>
#include <exception>

#include "activation_coordinator.h"
#include "camera_broker.h"
#include "camera_extension_bridge.h"
#include "host/app_config.h"
#include "live_control/live_steering.h"
#include "processor_client/processor_worker.h"
#include "system/utf8.h"

namespace vellumo {
namespace {

constexpr std::size_t kMessageCapacity = 1024;
constexpr std::int32_t kActivationWaitMs = 15000;
constexpr char kSlotPoisoned[] = "local processor worker mutex poisoned";

// The worker in the slot, copied out so the slot's lock is let go before its child's is taken.
std::optional<LocalProcessorWorker> copy_of_worker(vsys::PoisonableMutex<WorkerSlot>& worker_slot, bool& usable) {
  auto slot = worker_slot.lock();
  // Tells the caller a poisoned lock from an empty slot, since both return nothing.
  usable = slot.has_value();
  if (!slot || !**slot) return std::nullopt;
  // The stars go through the optional lock result, then the guard, then the slot's own optional.
  return ***slot;
}

}  // namespace

const CameraBrokerCalls& system_camera_broker() {
  // Built on the first call and kept until the program exits, so the returned reference stays
  // valid for the default arguments that use it.
  static const CameraBrokerCalls calls{vellumo_camera_broker_register_worker, vellumo_camera_broker_unregister_worker};
  return calls;
}

VirtualCameraActivation virtual_camera_activation_from(std::int32_t bridge_state, const std::string& message) {
  using State = VirtualCameraActivation::State;
  struct Mapping {
    State state;
    std::string fallback;
  };
  // Built anew on each call, because one text depends on what install_location() returns.
  const std::array<Mapping, 6> kMappings{{
      {State::ready, "Vellumo Camera is installed and ready."},
      {State::activating, "Vellumo Camera activation is still in progress."},
      {State::needs_approval, "Approve Vellumo Camera in System Settings, then try again."},
      {State::restart_required, "Restart the computer to finish installing Vellumo Camera."},
      {State::not_in_applications, vellumo_camera_wrong_location_message(install_location())},
      {State::failed, "Vellumo Camera activation failed."},
  }};
  // Compared as unsigned: -1 and everything past 5 are failures.
  const auto raw = static_cast<std::uint32_t>(bridge_state);
  // Two bridge states share the "activating" row, so later ones move down by one: 0 gives row 0, 1
  // and 2 give row 1, 3 gives 2, 4 gives 3 and 5 gives 4. A 6 gives row 5, and so does -1, which
  // is 4294967295 here.
  const std::size_t index = raw == 0 ? 0 : raw <= 2 ? 1 : raw <= 5 ? raw - 1 : 5;
  const Mapping& mapping = kMappings[index];
  // A message of blanks alone is trimmed to nothing and gives way to the row's own text.
  const std::string text(vsys::trim_whitespace(message));
  return {mapping.state, text.empty() ? mapping.fallback : text};
}

VirtualCameraActivation ensure_macos_virtual_camera_active() {
  // Filled with zeros, so a bridge that writes no message leaves an empty text, which selects the
  // fallback.
  std::array<char, kMessageCapacity> buffer{};
  const std::int32_t state =
      vellumo_camera_extension_ensure_active(kActivationWaitMs, buffer.data(), static_cast<std::int32_t>(buffer.size()));
  return virtual_camera_activation_from(state, vsys::text_from_c_buffer(buffer.data(), buffer.size()));
}

std::optional<std::string> register_macos_virtual_camera_worker(std::uint32_t pid, const CameraBrokerCalls& broker) {
  // A value above 2147483647 turns negative, for example 4294967295 into -1, and is refused with
  // 0, so the broker gets positive ids only.
  const auto signed_pid = static_cast<std::int32_t>(pid);
  if (signed_pid <= 0) return "Vellumo Camera received an invalid processor identifier.";
  std::array<char, kMessageCapacity> buffer{};
  const std::int32_t status = broker.register_worker(signed_pid, buffer.data(), buffer.size());
  if (status == 0) return std::nullopt;
  std::string text = vsys::text_from_c_buffer(buffer.data(), buffer.size());
  return text.empty() ? "Vellumo Camera could not authorize the local processor." : text;
}

WorkerRegistration register_active_macos_virtual_camera_worker(vsys::PoisonableMutex<WorkerSlot>& worker_slot,
                                                               const CameraBrokerCalls& broker) {
  bool usable = false;
  const auto worker = copy_of_worker(worker_slot, usable);
  if (!usable) return {std::nullopt, kSlotPoisoned};
  if (!worker) return {std::nullopt, "Start a live preview before enabling Vellumo Camera."};

  std::int32_t pid = 0;
  {
    // The exit check and the pid are read under one lock, and the braces let it go before the
    // broker is called.
    auto child = worker->child->lock();
    if (!child) return {std::nullopt, kSlotPoisoned};
    try {
      // An exited worker is turned away here, before its pid can be registered.
      if ((*child)->try_wait()) return {std::nullopt, "The local processor stopped before Vellumo Camera started."};
    } catch (const std::exception& failure) {
      return {std::nullopt, failure.what()};
    }
    pid = static_cast<std::int32_t>((*child)->pid());
  }

  if (auto refused = register_macos_virtual_camera_worker(static_cast<std::uint32_t>(pid), broker)) {
    return {std::nullopt, std::move(*refused)};
  }

  bool still_there = false;
  {
    // The slot was unlocked during the broker call, so the worker may have been replaced or
    // removed; only the same worker makes the registration count.
    auto slot = worker_slot.lock();
    usable = slot.has_value();
    still_there = slot && **slot && (**slot)->same_worker(*worker);
  }
  if (still_there) return {pid, {}};
  // A registration that is not reported as one may not stay behind.
  if (pid > 0) broker.unregister_worker(pid);
  return {std::nullopt, usable ? "The local processor changed while Vellumo Camera was starting." : kSlotPoisoned};
}

void follow_macos_virtual_camera_returns(const ProcessingJobs& jobs) {
  // The callback can run after this function has returned, so it holds its own copy of `jobs`
  // rather than a reference.
  VellumoCameraExtensionCoordinator::shared().watchCameraReturns(
      [jobs] { raise_live_virtual_camera_revisions(jobs); });
}

void unregister_active_macos_virtual_camera_worker(vsys::PoisonableMutex<WorkerSlot>& worker_slot,
                                                   const CameraBrokerCalls& broker) {
  bool usable = false;
  const auto worker = copy_of_worker(worker_slot, usable);
  // An empty slot and a poisoned one both end here in silence, as there is no pid to remove.
  if (!worker) return;
  std::int32_t pid = 0;
  {
    auto child = worker->child->lock();
    if (!child) return;
    // There is no exit check as in registering: a worker that has already stopped must lose its
    // registration too.
    pid = static_cast<std::int32_t>((*child)->pid());
  }
  if (pid > 0) broker.unregister_worker(pid);
}

}  // namespace vellumo
