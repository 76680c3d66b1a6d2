#include "camera_permission/linux/linux_camera_permission.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "system/file_read.h"
#include "system/logging.h"
#include "system/paths.h"

namespace camera_permission {

namespace fs = std::filesystem;

LinuxCameraPermission::LinuxCameraPermission(std::function<fs::path()> user_data_folder,
                                             std::function<fs::path()> device_folder)
    : user_data_folder_(std::move(user_data_folder)), device_folder_(std::move(device_folder)) {}

long long LinuxCameraPermission::authorization_status() {
  const fs::path state = user_data_folder_() / "camera-permission.json";
  std::error_code error;
  // A link that leads nowhere is something at that place, so it is read (and fails) too.
  if (fs::symlink_status(state, error).type() == fs::file_type::not_found) return device_status();
  // Whatever stands there decides now: a decision that cannot be read counts as the refusal it
  // may have been, so a broken or swapped file never widens access.
  try {
    const auto record = nlohmann::json::parse(vsys::read_file_bytes(state));
    if (record.is_object() && record.contains("status") && record["status"].is_number_integer()) {
      return record["status"].get<long long>();
    }
    vsys::get_logger("camera_permission").warning("%s holds no integer status; camera access counts as denied",
                                                  state.c_str());
  } catch (const std::exception& failure) {
    vsys::get_logger("camera_permission").warning("%s cannot be read (%s); camera access counts as denied",
                                                  state.c_str(), failure.what());
  }
  return 2;
}

long long LinuxCameraPermission::device_status() const {
  bool any_node = false;
  std::error_code error;
  for (fs::directory_iterator entry(device_folder_(), error), end; !error && entry != end; entry.increment(error)) {
    if (entry->path().filename().string().rfind("video", 0) != 0) continue;
    any_node = true;
    const int fd = ::open(entry->path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
      ::close(fd);
      return 3;
    }
  }
  return any_node ? 2 : 3;
}

void LinuxCameraPermission::request_access(AccessCompletion completion) {
  const bool granted = device_status() == 3;
  std::thread([completion = std::move(completion), granted] { completion(granted); }).detach();
}

CameraPermissionPlatform& system_camera_permission() {
  static LinuxCameraPermission platform([] { return vsys::user_data_dir(); }, [] { return fs::path("/dev"); });
  return platform;
}

}  // namespace camera_permission
