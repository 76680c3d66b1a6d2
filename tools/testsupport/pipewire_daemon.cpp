#include "pipewire_daemon.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include "system/process.h"

namespace testsupport {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

vsys::ProcessOptions options_for(const std::string& program, const fs::path& runtime) {
  vsys::ProcessOptions options;
  options.argv = {program};
  options.new_process_group = true;
  options.stdout_null = true;
  options.stderr_null = true;
  options.env_overrides = {
      {"XDG_RUNTIME_DIR", runtime.string()},
      {"XDG_CONFIG_HOME", (runtime / "config").string()},
      {"XDG_STATE_HOME", (runtime / "state").string()},
      // Buses that are not there: nothing reaches the user's session or the system's services.
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime / "no-session-bus").string()},
      {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (runtime / "no-system-bus").string()},
      {"DISPLAY", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"PIPEWIRE_RUNTIME_DIR", std::nullopt},
      {"PIPEWIRE_REMOTE", std::nullopt},
      {"PIPEWIRE_CONFIG_DIR", std::nullopt},
  };
  return options;
}

bool socket_answers(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return answered;
}

void end(std::unique_ptr<vsys::ChildProcess>& child) {
  if (!child) return;
  child->signal(SIGTERM);
  if (!child->wait_for(5s)) child->kill_and_wait();
  child.reset();
}

}  // namespace

PipeWireDaemon::PipeWireDaemon(fs::path runtime, Options options) : runtime_(std::move(runtime)), options_(options) {
  fs::create_directories(runtime_);
  ::chmod(runtime_.c_str(), 0700);
  start();
}

PipeWireDaemon::~PipeWireDaemon() { stop(); }

void PipeWireDaemon::start() {
  daemon_ = std::make_unique<vsys::ChildProcess>(options_for("pipewire", runtime_));
  const auto deadline = std::chrono::steady_clock::now() + options_.start_timeout;
  // A socket the last run left behind may be there already: only a connection counts.
  while (!socket_answers(runtime_ / "pipewire-0")) {
    if (!daemon_->running()) throw std::runtime_error("The private PipeWire daemon ended before it listened.");
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("The private PipeWire daemon did not listen in time.");
    }
    std::this_thread::sleep_for(20ms);
  }
  if (options_.session_manager) {
    session_manager_ = std::make_unique<vsys::ChildProcess>(options_for("wireplumber", runtime_));
  }
}

void PipeWireDaemon::stop() {
  end(session_manager_);
  end(daemon_);
}

}  // namespace testsupport
