/*
 * Turns the platform's camera permission state into nothing, which lets the caller go on, or a
 * failure with a status word and a sentence. A check takes one process-wide lock, makes sure the
 * capture service is there, reads the status and prompts only when that status is 0. The prompt's
 * answer crosses threads through an AnswerChannel: the platform's completion holds the sending
 * side while the checking thread waits for an answer, the time limit or the channel's closing.
 * Callers that hold a source type come in through the wrapper, which lets everything but a webcam
 * pass without touching the platform.
 */
#include "live_control/camera_authorization.h"

#include <algorithm>
#include <condition_variable>
#include <memory>

#include "system/utf8.h"

namespace vellumo {
namespace {

CameraAuthorizationFailure unavailable(std::string message) { return {"unavailable", std::move(message)}; }

CameraAuthorizationFailure unknown_state() {
  return unavailable("The system returned an unknown camera permission state for Vellumo.");
}

// Values outside the range go to its nearer end: -1 becomes 0 and so leads to a prompt, while 7
// becomes 4, which failure_for_status reports as an unknown state.
long long clamped(long long status) { return std::clamp(status, 0LL, 4LL); }

// A refusal in the platform's own words when it has them: what holds access off here and what
// the user can do. The status word stays, callers read it.
std::optional<CameraAuthorizationFailure> explained(std::optional<CameraAuthorizationFailure> failure,
                                                    camera_permission::CameraPermissionPlatform& permissions) {
  // No failure means access is granted, and "unavailable" speaks of the service or an unknown
  // state rather than a refusal, so neither takes the platform's refusal text.
  if (!failure || failure->status == "unavailable") return failure;
  if (auto reason = permissions.refusal_reason()) failure->message = std::move(*reason);
  return failure;
}

// A channel for one answer. It closes when the last copy of the sending side goes without having
// sent, which tells a request the platform dropped from one still open.
class AnswerChannel {
 public:
  enum class Outcome { answered, timed_out, closed };

  // Cannot be copied, so the channel closes once: copies of the completion share one Sender
  // through a shared_ptr, and the last to go runs the destructor. The Sender also owns a share of
  // the channel, so an answer that comes after the waiting side gave up still finds it alive.
  class Sender {
   public:
    explicit Sender(std::shared_ptr<AnswerChannel> channel) : channel_(std::move(channel)) {}
    ~Sender() { channel_->close(); }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    void send(bool granted) { channel_->deliver(granted); }

   private:
    std::shared_ptr<AnswerChannel> channel_;
  };

  // The predicate covers an answer that arrived before the wait began as well as spurious wakeups.
  // `granted` is written only when the outcome is `answered`.
  Outcome receive(std::chrono::milliseconds wait, bool& granted) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait, [&] { return answer_.has_value() || closed_; });
    // Looked at before `closed_`: the completion may be destroyed right after it answers, so both
    // can be set when the waiter wakes, and the answer has to win.
    if (answer_) {
      granted = *answer_;
      return Outcome::answered;
    }
    return closed_ ? Outcome::closed : Outcome::timed_out;
  }

 private:
  void deliver(bool granted) {
    std::lock_guard lock(mutex_);
    if (!answer_) answer_ = granted;  // one slot: a second answer is dropped
    changed_.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<bool> answer_;
  bool closed_ = false;
};

}  // namespace

CameraAuthorizationFailure CameraAuthorizationFailure::denied() {
  return {"denied", "Camera access is turned off for Vellumo. Allow camera access for Vellumo, then try again."};
}

CameraAuthorizationFailure CameraAuthorizationFailure::pending() {
  return {"pending",
          "Vellumo is still waiting for a camera permission decision. Choose Allow or Don't Allow in the "
          "permission prompt, then try again."};
}

namespace camera_authorization {

std::optional<CameraAuthorizationFailure> ensure_camera_authorization_for_live_source(
    std::string_view source_type, camera_permission::CameraPermissionPlatform& permissions,
    std::chrono::milliseconds prompt_wait) {
  const std::string_view type = vsys::trim_whitespace(source_type);
  // Given both end iterators, std::equal also compares the lengths, so "webcam2" and "web" do not
  // match. Only the source's letters are folded, since the literal is lower case already.
  const bool webcam = std::equal(type.begin(), type.end(), std::string_view("webcam").begin(),
                                 std::string_view("webcam").end(), [](char a, char b) {
                                   return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
                                 });
  if (!webcam) return std::nullopt;
  return platform::ensure_camera_authorization(permissions, prompt_wait);
}

namespace platform {

std::mutex& authorization_request_lock() {
  static std::mutex lock;
  return lock;
}

std::optional<CameraAuthorizationFailure> failure_for_status(long long status) {
  switch (status) {
    case 0:
      return CameraAuthorizationFailure::pending();
    case 1:
      return CameraAuthorizationFailure{
          "restricted",
          "Camera access is restricted on this system: Vellumo cannot open the camera device. Allow camera access "
          "for Vellumo, then try again."};
    case 2:
      return CameraAuthorizationFailure::denied();
    case 3:
      return std::nullopt;
    default:
      return unknown_state();
  }
}

// The lock is held while the prompt is open, so a second caller waits, then reads the status the
// first one left behind; that time is not counted in its own `prompt_wait`. The mutex is not
// recursive: nothing called from here may start another check on this thread.
std::optional<CameraAuthorizationFailure> ensure_camera_authorization(
    camera_permission::CameraPermissionPlatform& permissions, std::chrono::milliseconds prompt_wait) {
  // A std::mutex is released when a holder leaves by an exception, so later checks go on.
  std::lock_guard lock(authorization_request_lock());
  if (!permissions.has_capture_device_class()) {
    return unavailable("Vellumo could not load the camera authorization service.");
  }
  if (!permissions.has_video_media_type()) {
    return unavailable("Vellumo could not identify the video capture service.");
  }
  const long long status = clamped(permissions.authorization_status());
  // Status 3 leaves here too, as an empty result that means success. Only 0, not decided yet, goes
  // on to the prompt.
  if (status != 0) return explained(failure_for_status(status), permissions);

  auto channel = std::make_shared<AnswerChannel>();
  // If this local copy were kept during the wait, a request the platform dropped would run to the
  // time limit and be reported as pending instead of closed.
  auto sender = std::make_shared<AnswerChannel::Sender>(channel);
  permissions.request_access([sender](bool granted) { sender->send(granted); });
  sender.reset();  // from here only the platform's completion keeps the channel open

  bool granted = false;
  switch (channel->receive(prompt_wait, granted)) {
    case AnswerChannel::Outcome::answered:
      if (granted) return std::nullopt;
      // After a "no" the status is read again for the exact reason, for instance 1 for restricted.
      // Should it read 3 all the same, there is no failure to return, and the denied answer below
      // keeps the refusal from passing as success.
      if (auto failure = failure_for_status(clamped(permissions.authorization_status()))) {
        return explained(std::move(failure), permissions);
      }
      return explained(CameraAuthorizationFailure::denied(), permissions);
    case AnswerChannel::Outcome::timed_out:
      return CameraAuthorizationFailure::pending();
    case AnswerChannel::Outcome::closed:
      break;
  }
  return unavailable("The system closed the camera permission request before returning a decision.");
}

}  // namespace platform
}  // namespace camera_authorization
}  // namespace vellumo
