#include "extension_activation/linux/linux_extension_manager.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "camera_bus/camera_device.h"
#include "camera_bus/linux/transport.h"
#include "camera_bus/linux/wire.h"
#include "code_identity/code_identity.h"
#include "system/errors.h"
#include "system/file_read.h"
#include "system/logging.h"
#include "system/paths.h"
#include "system/pinned_process.h"
#include "system/runtime_dir.h"
#include "system/utf8.h"

namespace extension_activation {

namespace fs = std::filesystem;

namespace {

const vsys::Logger& logger() { return vsys::get_logger("extension_activation"); }

// A new host binds the socket before it publishes its device: how long it may take to appear,
// and how often the bus is asked meanwhile.
constexpr int kReturnLimitMs = 5000;
constexpr int kReturnPollMs = 50;

// Waits up to `ms` for `fd` to turn readable; true when it did.
bool readable_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, ms);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

// The decision kept in the state file, or empty when there is none.
std::string recorded_state(const fs::path& file) {
  if (!vsys::entry_exists(file)) return {};
  try {
    const auto record = nlohmann::json::parse(vsys::read_file_bytes(file));
    if (record.is_object() && record.contains("state") && record["state"].is_string()) {
      return record["state"].get<std::string>();
    }
  } catch (const std::exception& failure) {
    logger().warning("%s cannot be read (%s); the extension is activated", file.c_str(), failure.what());
  }
  return {};
}

// A host that was asked to end gets this long before it is killed, and as long again to go.
constexpr int kStaleHostStopMs = 3000;

// The process listening on the camera bus's socket, as the kernel recorded it when it listened:
// a same-user program, so its word is good enough to tell a stale or foreign host by.
std::optional<pid_t> bus_host_pid() {
  namespace linux_bus = camera_bus::linux_bus;
  const fs::path socket_path = linux_bus::runtime_folder() / camera_bus::wire::kSocketName;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.native().size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.native().size());
  const linux_bus::UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!socket || ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::nullopt;
  }
  const pid_t pid = linux_bus::peer_pid(socket.get());
  return pid > 0 ? std::optional<pid_t>(pid) : std::nullopt;
}

// An executable as /proc names it, without the mark of a deleted file.
fs::path without_deleted_mark(fs::path executable) {
  constexpr std::string_view kDeleted = " (deleted)";
  const std::string& text = executable.native();
  if (text.size() > kDeleted.size() && text.ends_with(kDeleted)) {
    return fs::path(text.substr(0, text.size() - kDeleted.size()));
  }
  return executable;
}

// Waits up to `ms` for the pinned process to exit; true when it did.
bool exits_within(const vsys::PinnedProcess& process, int ms) {
  return readable_within(process.pidfd(), ms) || process.exited();
}

// Ends a host by its pidfd, so a pid used again meanwhile is never signalled: SIGTERM (it takes
// its camera off the bus and the desktop), then SIGKILL. True once it has gone.
bool end_host(const vsys::PinnedProcess& host) {
  const auto send = [&](int signal) { return ::syscall(SYS_pidfd_send_signal, host.pidfd(), signal, nullptr, 0) == 0; };
  if (send(SIGTERM) && exits_within(host, kStaleHostStopMs)) return true;
  send(SIGKILL);
  return exits_within(host, kStaleHostStopMs);
}

// A log line without its time, level and logger name ("<date> <time> <level> <name>: <text>").
std::string message_of(std::string_view line) {
  line = vsys::trim_whitespace(line);
  if (const auto colon = line.find(": "); colon != std::string_view::npos) line.remove_prefix(colon + 2);
  return std::string(line);
}

}  // namespace

bool camera_device_on_bus() {
  const auto bus = camera_bus::connect_bus();
  return camera_bus::find_device(*bus) != 0;
}

LinuxExtensionManager::LinuxExtensionManager() : LinuxExtensionManager(Settings{}) {}

LinuxExtensionManager::LinuxExtensionManager(Settings settings) : settings_(std::move(settings)) {
  if (!settings_.user_data_folder) settings_.user_data_folder = [] { return vsys::user_data_dir(); };
}

LinuxExtensionManager::~LinuxExtensionManager() {
  std::vector<Activation> activations;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    activations.swap(activations_);
  }
  for (auto& activation : activations) activation.thread.join();
  if (watcher_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(watcher_stop_, &one, sizeof one);
    watcher_.join();
  }
  if (watcher_stop_ >= 0) ::close(watcher_stop_);
  std::lock_guard lock(mutex_);
  if (host_) host_->kill_and_wait();
  if (host_log_reader_.joinable()) host_log_reader_.join();
}

fs::path LinuxExtensionManager::running_app_path() { return vsys::executable_path(); }

fs::path LinuxExtensionManager::installed_app_path() { return settings_.identity().app.install_path; }

void LinuxExtensionManager::submit_request(std::shared_ptr<const ActivationRequest> request) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  std::erase_if(activations_, [](Activation& activation) {
    if (!activation.done->load()) return false;
    activation.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, request = std::move(request), done] {
    try {
      activate(request);
    } catch (const std::exception& failure) {  // an unreadable setting, a refused folder
      deliver(request, [description = std::string(failure.what())](RequestDelegate& d, const ActivationRequest& r) {
        d.request_did_fail_with_error(r, description);
      });
    }
    done->store(true);
  });
  activations_.push_back({std::move(thread), std::move(done)});
}

void LinuxExtensionManager::activate(const std::shared_ptr<const ActivationRequest>& request) {
  const auto finish = [&](long long result) {
    deliver(request, [result](RequestDelegate& d, const ActivationRequest& r) { d.request_did_finish_with_result(r, result); });
  };
  const auto fail = [&](std::string description) {
    deliver(request, [description](RequestDelegate& d, const ActivationRequest& r) {
      d.request_did_fail_with_error(r, description);
    });
  };

  const std::string state = recorded_state(settings_.user_data_folder() / "camera-extension.json");
  if (state == "needs_approval") {
    deliver(request, [](RequestDelegate& d, const ActivationRequest& r) { d.request_needs_user_approval(r); });
    return;
  }
  if (state == "restart_required") return finish(kRequestWillCompleteAfterReboot);
  const auto ready = [&] {
    start_watching();
    finish(kRequestCompleted);
  };
  if (camera_device_on_bus()) {
    if (auto refusal = clear_bus_of_other_hosts()) return fail(*refusal);
    if (camera_device_on_bus()) return ready();
  }
  if (auto error = start_host()) return fail(*error);

  const auto deadline = std::chrono::steady_clock::now() + settings_.appear_limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (camera_device_on_bus()) return ready();
    std::string last_line;
    if (const auto status = host_exit(last_line)) {
      return fail(last_line.empty() ? "Vellumo Camera stopped with status " + std::to_string(*status) + "."
                                    : last_line);
    }
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  fail("Vellumo Camera did not appear on the camera bus in time.");
}

std::optional<std::string> LinuxExtensionManager::clear_bus_of_other_hosts() {
  const auto pid = bus_host_pid();
  if (!pid) return std::nullopt;  // gone meanwhile: the device check tells
  {
    std::lock_guard lock(mutex_);
    if (host_ && host_->pid() == *pid && host_->running()) return std::nullopt;  // ours, started from the install
  }
  const auto host = vsys::PinnedProcess::pin(*pid);
  if (!host) return std::nullopt;
  const auto identity = settings_.identity();
  const auto code = code_identity::identify(*pid, identity);
  if (code && code->program == identity.extension) return std::nullopt;
  if (!code) {
    if (host->exited()) return std::nullopt;
    return "the camera bus is held by process " + std::to_string(*pid) + ", whose program cannot be read. End it, then "
           "enable Vellumo Camera again.";
  }
  const fs::path executable = without_deleted_mark(code->executable);
  if (executable.filename() != identity.extension.install_path.filename()) {
    logger().warning("The camera bus is held by %s (pid %d), which is not Vellumo's camera extension",
                     code->executable.c_str(), static_cast<int>(*pid));
    return code->executable.string() + " (pid " + std::to_string(*pid) +
           ") publishes a camera in Vellumo Camera's place and is not Vellumo's camera extension. Quit it, then "
           "enable Vellumo Camera again.";
  }
  // A copy of the extension from an earlier install, another tree or started by hand: this
  // install's extension takes its place.
  logger().info("Ending the camera extension %s (pid %d): it is not this install's %s", code->executable.c_str(),
                static_cast<int>(*pid), identity.extension.install_path.c_str());
  if (!end_host(*host)) {
    return "an earlier Vellumo Camera extension (" + code->executable.string() + ", pid " + std::to_string(*pid) +
           ") did not end. End it, then enable Vellumo Camera again.";
  }
  return std::nullopt;
}

std::optional<std::string> LinuxExtensionManager::start_host() {
  std::lock_guard lock(mutex_);
  if (stopping_) return "Vellumo is quitting.";
  if (host_ && host_->running()) return std::nullopt;
  if (host_log_reader_.joinable()) host_log_reader_.join();
  host_.reset();

  vsys::ProcessOptions options;
  options.argv = {settings_.identity().extension.install_path.string()};
  options.new_process_group = true;
  // It ends with the app however the app ends (its exit path leaves by _exit, a crash, SIGKILL);
  // SIGTERM lets it take its camera off the bus and the desktop first.
  options.parent_death_signal = SIGTERM;
  options.pipe_stderr = true;
  options.stdout_null = true;
  try {
    host_.emplace(options);
  } catch (const std::exception& failure) {
    return std::string(failure.what());
  }
  logger().info("Started the camera extension host %s (pid %d)", options.argv[0].c_str(), static_cast<int>(host_->pid()));

  // Its log is drained for as long as it runs, keeping the last line for a failure's text.
  host_last_line_ = std::make_shared<std::string>();
  host_log_mutex_ = std::make_shared<std::mutex>();
  host_log_reader_ = std::thread([fd = host_->release_stderr(), last = host_last_line_, guard = host_log_mutex_] {
    std::string pending;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(chunk, static_cast<std::size_t>(n));
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        if (std::string line = message_of(std::string_view(pending).substr(0, end)); !line.empty()) {
          std::lock_guard lock(*guard);
          *last = std::move(line);
        }
        pending.erase(0, end + 1);
      }
    }
    if (std::string line = message_of(pending); !line.empty()) {
      std::lock_guard lock(*guard);
      *last = std::move(line);
    }
    ::close(fd);
  });
  return std::nullopt;
}

std::optional<int> LinuxExtensionManager::host_exit(std::string& last_line) {
  std::lock_guard lock(mutex_);
  if (!host_) return std::nullopt;
  const auto status = host_->poll();
  if (!status) return std::nullopt;
  if (host_log_reader_.joinable()) host_log_reader_.join();  // its log ends with it
  std::lock_guard log_lock(*host_log_mutex_);
  last_line = vsys::utf8_sanitized(*host_last_line_);
  return status;
}

void LinuxExtensionManager::watch_camera_returns(std::function<void()> returned) {
  std::lock_guard lock(mutex_);
  returned_ = std::move(returned);
}

void LinuxExtensionManager::start_watching() {
  std::lock_guard lock(mutex_);
  if (stopping_ || watcher_.joinable()) return;
  if (watcher_stop_ < 0) watcher_stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (watcher_stop_ < 0) {
    logger().warning("cannot watch for the camera's return: %s", std::strerror(errno));
    return;
  }
  try {
    watcher_ = std::thread([this, stop = watcher_stop_] { watch(stop); });
  } catch (const std::system_error& failure) {
    logger().warning("cannot watch for the camera's return: %s", failure.what());
  }
}

void LinuxExtensionManager::watch(int stop_event) {
  const int events = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  fs::path folder;
  try {
    folder = vsys::camera_runtime_dir();
  } catch (const std::exception& failure) {
    logger().warning("cannot watch for the camera's return: %s", failure.what());
  }
  if (events < 0 || folder.empty() || ::inotify_add_watch(events, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
    if (events >= 0) ::close(events);
    if (!folder.empty()) logger().warning("cannot watch %s for the camera's return", folder.c_str());
    return;
  }
  for (;;) {
    pollfd fds[2] = {{stop_event, POLLIN, 0}, {events, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;
    if (fds[1].revents == 0) continue;
    alignas(inotify_event) char buffer[4096];
    bool claimed = false;
    for (ssize_t n; (n = ::read(events, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && std::strcmp(event->name, camera_bus::wire::kSocketName) == 0) claimed = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    if (!claimed) continue;
    // A socket made anew: the camera is back once the host that made it publishes its device.
    bool back = false;
    for (int waited = 0; waited <= kReturnLimitMs && !back; waited += kReturnPollMs) {
      back = camera_device_on_bus();
      if (!back && readable_within(stop_event, kReturnPollMs)) break;
    }
    if (!back) continue;
    std::function<void()> returned;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      returned = returned_;
    }
    logger().info("Vellumo Camera is back on the camera bus");
    if (returned) returned();
  }
  ::close(events);
}

}  // namespace extension_activation
