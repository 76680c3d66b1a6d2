// Linux has no per-app camera permission. The stand-in keeps a decision in camera-permission.json
// in the user-data folder ({"status": <n>}); one that cannot be read (damaged, of another type, no
// regular file) counts as denied. Without one, access counts as denied when video device nodes
// exist and none can be opened for reading, and as authorised otherwise (no video device at all
// included).
#pragma once

#include <filesystem>
#include <functional>

#include "camera_permission/camera_permission.h"

namespace camera_permission {

class LinuxCameraPermission final : public CameraPermissionPlatform {
 public:
  // Both folders are asked for at every check, so a changed setting counts at once.
  LinuxCameraPermission(std::function<std::filesystem::path()> user_data_folder,
                        std::function<std::filesystem::path()> device_folder);

  bool has_capture_device_class() override { return true; }
  bool has_video_media_type() override { return true; }
  long long authorization_status() override;
  // Answers at once from a thread of its own: granted unless video nodes exist and none is readable.
  void request_access(AccessCompletion completion) override;

 private:
  // 2 when video nodes exist and none opens for reading, else 3.
  long long device_status() const;

  std::function<std::filesystem::path()> user_data_folder_;
  std::function<std::filesystem::path()> device_folder_;
};

}  // namespace camera_permission
