// Activating the camera extension: a request for an extension identifier is submitted to the
// system's extension manager, which answers through the request's delegate, always on the
// request's own queue. The Linux manager is in linux/, a scripted one for tests in fake/.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "dispatch/queue.h"

namespace extension_activation {

struct ActivationRequest;

// Request results of a finished activation.
inline constexpr long long kRequestCompleted = 0;
inline constexpr long long kRequestWillCompleteAfterReboot = 1;
// The answer to a version of the extension that is installed already.
inline constexpr long long kReplacementActionReplace = 1;

class RequestDelegate {
 public:
  virtual ~RequestDelegate() = default;

  virtual long long action_for_replacing_extension(const ActivationRequest& request) = 0;
  virtual void request_needs_user_approval(const ActivationRequest& request) = 0;
  virtual void request_did_finish_with_result(const ActivationRequest& request, long long result) = 0;
  virtual void request_did_fail_with_error(const ActivationRequest& request, const std::string& description) = 0;
};

struct ActivationRequest {
  std::string extension_identifier;
  std::shared_ptr<vdispatch::Queue> queue;   // where the delegate hears of it
  std::weak_ptr<RequestDelegate> delegate;  // a delegate gone by then hears nothing
};

class SystemExtensionManager {
 public:
  virtual ~SystemExtensionManager() = default;

  // The running app and where it must be installed for the system to activate its extension.
  virtual std::filesystem::path running_app_path() = 0;
  virtual std::filesystem::path installed_app_path() = 0;
  virtual void submit_request(std::shared_ptr<const ActivationRequest> request) = 0;
  // From the extension's first successful activation on, calls `returned` on a thread of the
  // manager's each time the camera's device comes back on the bus after it had gone (an
  // extension that was restarted). A later call replaces the earlier one.
  virtual void watch_camera_returns(std::function<void()> returned) = 0;
};

// Runs `call` with the request's delegate on the request's queue, unless the delegate has gone.
template <typename Call>
void deliver(const std::shared_ptr<const ActivationRequest>& request, Call call) {
  request->queue->async([request, call = std::move(call)] {
    if (auto delegate = request->delegate.lock()) call(*delegate, *request);
  });
}

}  // namespace extension_activation
