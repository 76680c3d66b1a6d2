// For tests: an extension manager that records every submitted request and lets the test answer
// it when it likes, on the request's queue as the system would.
#pragma once

#include <mutex>
#include <vector>

#include "extension_activation/extension_activation.h"

namespace extension_activation {

class ScriptedExtensionManager final : public SystemExtensionManager {
 public:
  std::filesystem::path running_path = "/opt/Vellumo/Vellumo";
  std::filesystem::path installed_path = "/opt/Vellumo/Vellumo";

  std::filesystem::path running_app_path() override { return running_path; }
  std::filesystem::path installed_app_path() override { return installed_path; }
  void submit_request(std::shared_ptr<const ActivationRequest> request) override {
    std::lock_guard lock(mutex_);
    submitted_.push_back(std::move(request));
  }
  void watch_camera_returns(std::function<void()> returned) override {
    std::lock_guard lock(mutex_);
    returned_ = std::move(returned);
  }
  // As the system would when the camera's device comes back.
  void camera_returned() {
    std::function<void()> returned;
    {
      std::lock_guard lock(mutex_);
      returned = returned_;
    }
    if (returned) returned();
  }

  std::size_t submitted() {
    std::lock_guard lock(mutex_);
    return submitted_.size();
  }
  std::shared_ptr<const ActivationRequest> last() {
    std::lock_guard lock(mutex_);
    return submitted_.empty() ? nullptr : submitted_.back();
  }

  // Answers on the last request's queue and waits until the answer has been delivered.
  void needs_approval() {
    answer([](RequestDelegate& d, const ActivationRequest& r) { d.request_needs_user_approval(r); });
  }
  void finish(long long result) {
    answer([result](RequestDelegate& d, const ActivationRequest& r) { d.request_did_finish_with_result(r, result); });
  }
  void fail(std::string description) {
    answer([description](RequestDelegate& d, const ActivationRequest& r) { d.request_did_fail_with_error(r, description); });
  }
  long long replacement_action() {
    long long action = -1;
    answer([&](RequestDelegate& d, const ActivationRequest& r) { action = d.action_for_replacing_extension(r); });
    return action;
  }

 private:
  template <typename Call>
  void answer(Call call) {
    const auto request = last();
    request->queue->sync([&] {
      if (auto delegate = request->delegate.lock()) call(*delegate, *request);
    });
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<const ActivationRequest>> submitted_;
  std::function<void()> returned_;
};

}  // namespace extension_activation
