// The Linux extension manager. The location check compares the real path of the running app with
// the app's install path in the identity settings. A request is answered from
// camera-extension.json in the user-data folder when it holds a decision ({"state":
// "needs_approval"} or "restart_required"); otherwise the manager starts the extension host from
// its install path, as the app's child that ends with it, unless this install's extension
// already publishes the camera device (a stale copy of the extension is ended first, another
// program refused by name), and finishes once the device appears, or fails with the host's last
// log line when the host stops first. Once the device has been seen, it watches the camera
// runtime folder for the bus's socket: a host that claims it anew (a restarted extension) is the
// camera coming back, told once its device is on the bus.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "code_identity/identity_settings.h"
#include "extension_activation/extension_activation.h"
#include "system/process.h"

namespace extension_activation {

class LinuxExtensionManager final : public SystemExtensionManager {
 public:
  struct Settings {
    std::function<code_identity::IdentitySettings()> identity = code_identity::identity_settings;
    std::function<std::filesystem::path()> user_data_folder;  // the user-data folder when empty
    std::chrono::milliseconds appear_limit{20'000};            // for the device after the host starts
  };

  LinuxExtensionManager();
  explicit LinuxExtensionManager(Settings settings);
  // Stops the host it started (the extension goes with the app) and waits for its threads.
  ~LinuxExtensionManager() override;
  LinuxExtensionManager(const LinuxExtensionManager&) = delete;
  LinuxExtensionManager& operator=(const LinuxExtensionManager&) = delete;

  std::filesystem::path running_app_path() override;
  std::filesystem::path installed_app_path() override;
  void submit_request(std::shared_ptr<const ActivationRequest> request) override;
  void watch_camera_returns(std::function<void()> returned) override;

 private:
  void activate(const std::shared_ptr<const ActivationRequest>& request);
  // When the camera's device is on the bus: a host that is neither this manager's nor this
  // install's extension (by the code-identity check of its executable) is ended when it is a
  // copy of the extension (its file name; a stale install, another tree, started by hand), and
  // answered with the text that names it otherwise.
  std::optional<std::string> clear_bus_of_other_hosts();
  // Starts the host unless the one started earlier still runs; the error text when it cannot.
  std::optional<std::string> start_host();
  // The host's exit status once it has gone, with its last log line.
  std::optional<int> host_exit(std::string& last_line);
  // Starts the watch of the bus's socket unless it runs.
  void start_watching();
  void watch(int stop_event);

  Settings settings_;
  std::mutex mutex_;  // guards everything below
  bool stopping_ = false;
  std::optional<vsys::ChildProcess> host_;
  std::thread host_log_reader_;
  std::shared_ptr<std::string> host_last_line_;
  std::shared_ptr<std::mutex> host_log_mutex_;
  struct Activation {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Activation> activations_;  // finished ones are joined at the next submission
  std::function<void()> returned_;
  std::thread watcher_;
  int watcher_stop_ = -1;  // an eventfd that ends the watch
};

// Whether the Vellumo Camera device is published on this user's camera bus now.
bool camera_device_on_bus();

}  // namespace extension_activation
