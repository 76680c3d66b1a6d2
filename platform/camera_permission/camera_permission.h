// Camera permission as the app asks for it: whether the capture service and its video media type
// exist, the app's authorisation status for video (0 not determined, 1 restricted, 2 denied,
// 3 authorised, anything else unknown) and the request that prompts the user. The Linux stand-in
// is in linux/, a scripted one for tests in fake/.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace camera_permission {

// Called at most once, on a thread of the platform's choosing, with whether access was granted.
// The platform may also drop it without ever calling it.
using AccessCompletion = std::function<void(bool granted)>;

class CameraPermissionPlatform {
 public:
  virtual ~CameraPermissionPlatform() = default;

  virtual bool has_capture_device_class() = 0;
  virtual bool has_video_media_type() = 0;
  virtual long long authorization_status() = 0;
  virtual void request_access(AccessCompletion completion) = 0;

  // The platform's own sentence for the refusal it reports now (a status of 1 or 2, or a request
  // it refused): why access is off on this system and what the user can do about it. Nothing
  // when it has none; the app's general sentence stands then.
  virtual std::optional<std::string> refusal_reason() { return std::nullopt; }
};

// The platform of this build, shared by the whole process.
CameraPermissionPlatform& system_camera_permission();

}  // namespace camera_permission
