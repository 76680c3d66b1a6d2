// Linux has no per-app camera permission. The stand-in keeps a decision in camera-permission.json
// in the user-data folder ({"status": <n>}); one that cannot be read (damaged, of another type, no
// regular file) counts as denied. Without one, access counts as denied when video device nodes
// exist and none can be opened for reading, and as authorised otherwise (no video device at all
// included). Each refusal names its cause: the file that holds it, a damaged file, or the devices
// this user cannot read.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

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
  std::optional<std::string> refusal_reason() override;

 private:
  struct Reading {
    long long status;
    std::optional<std::string> reason;  // why access is off, when it is
  };
  struct Devices {
    long long status;                           // 2 when video nodes exist and none opens, else 3
    std::optional<std::filesystem::path> node;  // the first that did not open, when refused
  };

  // The decision as things stand; `log` tells of a decision that cannot be read.
  Reading read_decision(bool log) const;
  Devices device_status() const;
  static std::string device_refusal(const std::filesystem::path& node);

  std::function<std::filesystem::path()> user_data_folder_;
  std::function<std::filesystem::path()> device_folder_;
};

}  // namespace camera_permission
