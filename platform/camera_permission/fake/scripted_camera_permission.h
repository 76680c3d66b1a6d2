// For tests: a camera permission platform that plays a script. Each status read takes the next
// scripted status (the last one repeats); a request is answered as scripted after an optional
// delay, may move the status it leaves behind, and counts how many checks overlapped.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "camera_permission/camera_permission.h"

namespace camera_permission {

class ScriptedCameraPermission final : public CameraPermissionPlatform {
 public:
  enum class Answer { granted, refused, never, dropped };

  bool capture_device_class = true;
  bool video_media_type = true;
  std::deque<long long> statuses{3};
  Answer answer = Answer::granted;
  std::chrono::milliseconds answer_delay{0};
  std::optional<long long> status_after_answer;  // replaces the script once answered

  bool has_capture_device_class() override { return capture_device_class; }
  bool has_video_media_type() override { return video_media_type; }

  long long authorization_status() override {
    std::lock_guard lock(mutex_);
    ++status_reads;
    const long long status = statuses.front();
    if (statuses.size() > 1) statuses.pop_front();
    return status;
  }

  void request_access(AccessCompletion completion) override {
    ++requests;
    if (answer == Answer::dropped) return;  // the completion goes without a call
    if (answer == Answer::never) {
      kept_.push_back(std::move(completion));  // held until the platform goes
      return;
    }
    const bool granted = answer == Answer::granted;
    answers_.emplace_back([this, completion = std::move(completion), granted] {
      std::this_thread::sleep_for(answer_delay);
      if (status_after_answer) {
        std::lock_guard lock(mutex_);
        statuses = {*status_after_answer};
      }
      completion(granted);
    });
  }

  ~ScriptedCameraPermission() override {
    for (auto& thread : answers_) thread.join();
  }

  std::atomic<int> status_reads{0};
  std::atomic<int> requests{0};

 private:
  std::mutex mutex_;
  std::vector<std::thread> answers_;
  std::vector<AccessCompletion> kept_;
};

}  // namespace camera_permission
