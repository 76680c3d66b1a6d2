/*
 * Brings the camera extension to an active state and reports the result as a state with a message.
 * ensureActive() checks the app's location, submits a request to the manager if none is pending,
 * then waits on a condition variable. The manager answers through the delegate methods, whose
 * outcomes go through settle() to be stored and to wake the waiters. The C entry at the end wraps
 * this for the shared coordinator and copies the message into the caller's buffer.
 */
#include "activation_coordinator.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "camera_extension_bridge.h"
#include "extension_activation/linux/linux_extension_manager.h"
#include "system/paths.h"
#include "system/utf8.h"

namespace {

// The same file, whatever links or spellings lead to it; an unresolvable path matches nothing.
bool same_location(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a.empty() || b.empty()) return false;
  try {
    return vsys::resolved_path(a) == vsys::resolved_path(b);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::string vellumo_camera_wrong_location_message(const std::filesystem::path& installed_app) {
  return "Vellumo Camera works only in the installed Vellumo (" + installed_app.string() +
         "). Install it with sudo cmake --install build or its Debian package, then start it from the applications "
         "menu or with the vellumo command.";
}

VellumoCameraExtensionCoordinator::VellumoCameraExtensionCoordinator(
    extension_activation::SystemExtensionManager& manager)
    : manager_(manager),
      callbackQueue(std::make_shared<vdispatch::SerialQueue>("com.orvenlab.vellumo.camera-extension.activation")) {}

std::shared_ptr<VellumoCameraExtensionCoordinator> VellumoCameraExtensionCoordinator::make(
    extension_activation::SystemExtensionManager& manager) {
  return std::make_shared<VellumoCameraExtensionCoordinator>(manager);
}

VellumoCameraExtensionCoordinator& VellumoCameraExtensionCoordinator::shared() {
  // The manager outlives the coordinator: it is made first and so goes last.
  static extension_activation::LinuxExtensionManager manager;
  static const std::shared_ptr<VellumoCameraExtensionCoordinator> coordinator = make(manager);
  return *coordinator;
}

std::pair<VellumoCameraExtensionCoordinator::State, std::string> VellumoCameraExtensionCoordinator::ensureActive(
    std::int32_t timeoutMilliseconds) {
  // Checked before the lock and without touching the stored state, so the answer follows the
  // manager's current paths on each call. An empty installed path counts as the wrong location
  // too.
  if (const auto installed = manager_.installed_app_path(); !same_location(manager_.running_app_path(), installed)) {
    return {State::wrongLocation, vellumo_camera_wrong_location_message(installed)};
  }

  std::unique_lock lock(mutex_);
  // Waiting cannot help here: approval needs the user, and a reboot outcome stands, so both return
  // at once. A ready or failed state has no pending request and falls through to submit a new one.
  if ((state == State::awaitingApproval && request) || state == State::rebootRequired) return {state, message};
  if (!request) {
    state = State::activating;
    message = "Activating Vellumo Camera.";
    auto submitted = std::make_shared<extension_activation::ActivationRequest>();
    submitted->extension_identifier = kVellumoCameraExtensionIdentifier;
    submitted->queue = callbackQueue;
    // The weak reference needs a coordinator owned by a shared_ptr, which make() provides; on any
    // other object it would be empty and no answer could arrive.
    submitted->delegate = weak_from_this();
    request = submitted;
    // settle() takes the same non-recursive mutex, so an answer given during submission would
    // deadlock if the lock were held. If the answer is already in when the lock is retaken, the
    // loop below does not wait.
    lock.unlock();
    manager_.submit_request(std::move(submitted));
    lock.lock();
  }

  // A timeout of 100 gives 0.25 seconds and 3000 gives 3; zero and negative values get the 0.25
  // floor too.
  const auto limit = std::max(std::chrono::duration<double>(timeoutMilliseconds / 1000.0),
                              std::chrono::duration<double>(0.25));
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
  while (state == State::activating) {
    // Rechecking the state after a timeout keeps an answer that arrived at the deadline from being
    // overwritten by this message.
    if (condition.wait_until(lock, deadline) == std::cv_status::timeout && state == State::activating) {
      message = "Vellumo Camera activation is still in progress.";
      break;  // the request stays in flight for the next call
    }
  }
  return {state, message};
}

void VellumoCameraExtensionCoordinator::watchCameraReturns(std::function<void()> returned) {
  manager_.watch_camera_returns(std::move(returned));
}

void VellumoCameraExtensionCoordinator::copyMessage(const std::string& message, char* into, std::int32_t capacity) {
  if (into == nullptr || capacity <= 0) return;
  // One byte is held back for the NUL: with capacity 8, "Vellumo Camera" becomes "Vellumo". The
  // check above keeps a negative capacity from turning into a huge size.
  const std::size_t count = std::min(static_cast<std::size_t>(capacity) - 1, message.size());
  std::memcpy(into, message.data(), count);
  into[count] = '\0';
}

// The fields change under one lock, so a waiter sees them together. Clearing the request lets the
// next ensureActive() submit again, except after rebootRequired.
void VellumoCameraExtensionCoordinator::settle(State next, std::string text, bool clear_request) {
  std::lock_guard lock(mutex_);
  state = next;
  message = std::move(text);
  if (clear_request) request.reset();
  condition.notify_all();
}

long long VellumoCameraExtensionCoordinator::action_for_replacing_extension(
    const extension_activation::ActivationRequest&) {
  return extension_activation::kReplacementActionReplace;  // the app's version always wins
}

void VellumoCameraExtensionCoordinator::request_needs_user_approval(const extension_activation::ActivationRequest&) {
  // The request is kept because it can still finish after approval; ensureActive() sees it and
  // does not submit a second one.
  settle(State::awaitingApproval, "Approve Vellumo Camera in System Settings > Privacy & Security, then try again.",
         false);
}

void VellumoCameraExtensionCoordinator::request_did_finish_with_result(const extension_activation::ActivationRequest&,
                                                                       long long result) {
  if (result == extension_activation::kRequestCompleted) {
    settle(State::ready, "Vellumo Camera is installed and ready.", true);
  } else if (result == extension_activation::kRequestWillCompleteAfterReboot) {
    settle(State::rebootRequired, "Restart the computer to finish installing Vellumo Camera.", true);
  } else {
    settle(State::failed, "The system returned an unknown Vellumo Camera activation result.", true);
  }
}

void VellumoCameraExtensionCoordinator::request_did_fail_with_error(const extension_activation::ActivationRequest&,
                                                                    const std::string& description) {
  const std::string reason(vsys::trim_whitespace(description));
  settle(State::failed, reason.empty() ? "Vellumo Camera activation failed." : "Vellumo Camera activation failed: " + reason,
         true);
}

extern "C" int32_t vellumo_camera_extension_ensure_active(int32_t timeout_ms, char* message, int32_t capacity) {
  const auto [state, text] = VellumoCameraExtensionCoordinator::shared().ensureActive(timeout_ms);
  VellumoCameraExtensionCoordinator::copyMessage(text, message, capacity);
  return static_cast<int32_t>(state);
}
