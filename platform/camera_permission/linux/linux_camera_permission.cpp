#include "camera_permission/linux/linux_camera_permission.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "system/file_read.h"
#include "system/logging.h"
#include "system/paths.h"

namespace camera_permission {

namespace fs = std::filesystem;

namespace {

const vsys::Logger& logger() { return vsys::get_logger("camera_permission"); }

// The name of group `gid` or of this process's user; nothing when the system has none.
std::optional<std::string> group_name(gid_t gid) {
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return std::string(found->gr_name);
}

// Whether this process counts as a member of group `gid` (a group joined since the user signed in
// does not count yet).
bool member_of(gid_t gid) {
  if (::getegid() == gid) return true;
  const int count = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(count > 0 ? static_cast<std::size_t>(count) : 0);
  const int got = count > 0 ? ::getgroups(count, groups.data()) : 0;
  for (int i = 0; i < got; ++i) {
    if (groups[static_cast<std::size_t>(i)] == gid) return true;
  }
  return false;
}

std::optional<std::string> user_name() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_name);
}

}  // namespace

LinuxCameraPermission::LinuxCameraPermission(std::function<fs::path()> user_data_folder,
                                             std::function<fs::path()> device_folder)
    : user_data_folder_(std::move(user_data_folder)), device_folder_(std::move(device_folder)) {}

long long LinuxCameraPermission::authorization_status() { return read_decision(true).status; }

std::optional<std::string> LinuxCameraPermission::refusal_reason() { return read_decision(false).reason; }

LinuxCameraPermission::Reading LinuxCameraPermission::read_decision(bool log) const {
  const fs::path state = user_data_folder_() / "camera-permission.json";
  const auto by_devices = [this] {
    const Devices devices = device_status();
    return Reading{devices.status, devices.node ? std::optional(device_refusal(*devices.node)) : std::nullopt};
  };
  std::error_code error;
  // A link that leads nowhere is something at that place, so it is read (and fails) too.
  if (fs::symlink_status(state, error).type() == fs::file_type::not_found) return by_devices();
  // Whatever stands there decides now: a decision that cannot be read counts as the refusal it
  // may have been, so a broken or swapped file never widens access. Only the user's removing it
  // lets the camera be asked for again.
  const std::string remove = " Remove that file, then try again.";
  try {
    const auto record = nlohmann::json::parse(vsys::read_file_bytes(state));
    if (record.is_object() && record.contains("status") && record["status"].is_number_integer()) {
      const auto status = record["status"].get<long long>();
      if (status == 2) return {2, "Camera access is turned off for Vellumo in " + state.string() + "." + remove};
      if (status == 1) return {1, "Camera access is restricted for Vellumo in " + state.string() + "." + remove};
      // Undecided: the prompt's answer comes from the devices.
      if (status == 0) return {0, by_devices().reason};
      return {status, std::nullopt};
    }
    if (log) logger().warning("%s holds no integer status; camera access counts as denied", state.c_str());
  } catch (const std::exception& failure) {
    if (log) logger().warning("%s cannot be read (%s); camera access counts as denied", state.c_str(), failure.what());
  }
  return {2, "The camera permission file " + state.string() +
                 " is damaged, so camera access stays turned off for Vellumo." + remove};
}

LinuxCameraPermission::Devices LinuxCameraPermission::device_status() const {
  std::optional<fs::path> refused;
  std::error_code error;
  for (fs::directory_iterator entry(device_folder_(), error), end; !error && entry != end; entry.increment(error)) {
    if (entry->path().filename().string().rfind("video", 0) != 0) continue;
    const int fd = ::open(entry->path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
      ::close(fd);
      return {3, std::nullopt};
    }
    if (!refused || entry->path() < *refused) refused = entry->path();
  }
  return {refused ? 2 : 3, refused};
}

std::string LinuxCameraPermission::device_refusal(const fs::path& node) {
  struct stat info {};
  const bool known = ::stat(node.c_str(), &info) == 0;
  const auto group = known && !member_of(info.st_gid) ? group_name(info.st_gid) : std::nullopt;
  if (!group) {
    return "Vellumo cannot read any camera device: " + node.string() +
           " cannot be opened by this user. Ask for read access to it, then try again.";
  }
  return "Vellumo cannot read any camera device: " + node.string() + " belongs to the group " + *group +
         ", which this user is not in. Join it (sudo usermod -aG " + *group + " " + user_name().value_or("$USER") +
         "), sign out and in again, then try again.";
}

void LinuxCameraPermission::request_access(AccessCompletion completion) {
  const bool granted = device_status().status == 3;
  std::thread([completion = std::move(completion), granted] { completion(granted); }).detach();
}

CameraPermissionPlatform& system_camera_permission() {
  static LinuxCameraPermission platform([] { return vsys::user_data_dir(); }, [] { return fs::path("/dev"); });
  return platform;
}

}  // namespace camera_permission
