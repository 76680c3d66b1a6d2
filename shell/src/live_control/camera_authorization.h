// Camera permission before a webcam is opened: success, or a status word and a complete sentence
// that the live commands put unchanged into their replies. RTSP sources need no permission.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "camera_permission/camera_permission.h"

namespace vellumo {

struct CameraAuthorizationFailure {
  std::string status;   // "pending", "restricted", "denied" or "unavailable"
  std::string message;

  static CameraAuthorizationFailure denied();
  static CameraAuthorizationFailure pending();
  bool operator==(const CameraAuthorizationFailure&) const = default;
};

namespace camera_authorization {

// How long a permission prompt may stay open.
inline constexpr std::chrono::milliseconds kPromptWait{120'000};

// Only a "webcam" source (trimmed, letter case ignored) is checked; anything else passes.
std::optional<CameraAuthorizationFailure> ensure_camera_authorization_for_live_source(
    std::string_view source_type,
    camera_permission::CameraPermissionPlatform& permissions = camera_permission::system_camera_permission(),
    std::chrono::milliseconds prompt_wait = kPromptWait);

namespace platform {

// Serialises every check of the process, the whole time a prompt is open included.
std::mutex& authorization_request_lock();

// The full check; prompts when the user has not decided yet and waits at most `prompt_wait`.
// Blocks, so callers run it on the blocking pool.
std::optional<CameraAuthorizationFailure> ensure_camera_authorization(
    camera_permission::CameraPermissionPlatform& permissions = camera_permission::system_camera_permission(),
    std::chrono::milliseconds prompt_wait = kPromptWait);

// The failure of a status already limited to 0..4; nothing for 3 (authorised).
std::optional<CameraAuthorizationFailure> failure_for_status(long long status);

}  // namespace platform
}  // namespace camera_authorization
}  // namespace vellumo
