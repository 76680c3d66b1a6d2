// The one coordinator of the camera extension's activation: it submits at most one request at a
// time, follows the manager's answers on its callback queue and lets callers wait a bounded time
// for the outcome. Every outcome is a state and a message.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "dispatch/serial_queue.h"
#include "extension_activation/extension_activation.h"

enum class VellumoCameraExtensionActivationState : std::int32_t {
  idle = 1,
  activating = 2,
  awaitingApproval = 3,
  rebootRequired = 4,
  ready = 0,
  wrongLocation = 5,
  failed = -1,
};

inline constexpr char kVellumoCameraExtensionIdentifier[] = "com.orvenlab.vellumo.camera-extension";

// The answer of the wrong-location state: the camera works only in the app installed at
// `installed_app`, and how to install and start that one.
std::string vellumo_camera_wrong_location_message(const std::filesystem::path& installed_app);

class VellumoCameraExtensionCoordinator final
    : public extension_activation::RequestDelegate,
      public std::enable_shared_from_this<VellumoCameraExtensionCoordinator> {
 public:
  using State = VellumoCameraExtensionActivationState;

  // The app's coordinator over the Linux manager, made on first use.
  static VellumoCameraExtensionCoordinator& shared();

  static std::shared_ptr<VellumoCameraExtensionCoordinator> make(extension_activation::SystemExtensionManager& manager);

  // Blocks for at most max(timeoutMilliseconds / 1000, 0.25) seconds.
  std::pair<State, std::string> ensureActive(std::int32_t timeoutMilliseconds);

  // The manager's word whenever the camera comes back on the bus after the extension went away.
  void watchCameraReturns(std::function<void()> returned);

  // The first min(capacity - 1, bytes) bytes of `message` and a NUL; nothing without a buffer or
  // room. The cut is by bytes and may split a character.
  static void copyMessage(const std::string& message, char* into, std::int32_t capacity);

  long long action_for_replacing_extension(const extension_activation::ActivationRequest& request) override;
  void request_needs_user_approval(const extension_activation::ActivationRequest& request) override;
  void request_did_finish_with_result(const extension_activation::ActivationRequest& request,
                                      long long result) override;
  void request_did_fail_with_error(const extension_activation::ActivationRequest& request,
                                   const std::string& description) override;

  // Use make().
  explicit VellumoCameraExtensionCoordinator(extension_activation::SystemExtensionManager& manager);

 private:
  void settle(State state, std::string message, bool clear_request);

  extension_activation::SystemExtensionManager& manager_;
  std::shared_ptr<vdispatch::SerialQueue> callbackQueue;
  std::mutex mutex_;  // the condition's lock: guards request, state and message
  std::condition_variable condition;
  std::shared_ptr<const extension_activation::ActivationRequest> request;
  State state = State::idle;
  std::string message = "Vellumo Camera is not active.";
};
