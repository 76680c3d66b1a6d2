/*
 * Runs a PipeWire daemon, and on request a session bus and session manager, as child processes
 * around one runtime folder. Starting goes bus, daemon, manager, and waits for each listening
 * socket before launching what relies on it; stopping goes the other way. The children share an
 * environment pointing into the folder, which is also where clients have to look for the daemon's
 * socket.
 */
#include "pipewire_daemon.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "system/process.h"

namespace testsupport {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every path derives from `runtime`, so daemons with different folders share neither sockets nor
// state. PIPEWIRE_RUNTIME_DIR is listed because PipeWire prefers it to XDG_RUNTIME_DIR.
vsys::ProcessOptions options_for(std::vector<std::string> argv, const fs::path& runtime) {
  vsys::ProcessOptions options;
  options.argv = std::move(argv);
  // Ctrl-C in a terminal signals the foreground process group, which the children are then not
  // part of.
  options.new_process_group = true;
  options.stdout_null = true;
  options.stderr_null = true;
  options.env_overrides = {
      {"XDG_RUNTIME_DIR", runtime.string()},
      {"XDG_CONFIG_HOME", (runtime / "config").string()},
      {"XDG_STATE_HOME", (runtime / "state").string()},
      // The private session bus when there is one; never the user's, nor the system's services.
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime / "session-bus").string()},
      {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (runtime / "no-system-bus").string()},
      {"DISPLAY", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"PIPEWIRE_RUNTIME_DIR", std::nullopt},
      {"PIPEWIRE_REMOTE", std::nullopt},
      {"PIPEWIRE_CONFIG_DIR", std::nullopt},
  };
  return options;
}

// Connecting is a stronger test than looking for the file, which can exist with nobody listening.
// The probe connection is closed at once.
bool socket_answers(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and the copy stops one byte short, so the path stays NUL-terminated;
  // on Linux that leaves 107 bytes for it, so runtime folders need short paths.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return answered;
}

// Waits until the child's socket takes connections; a socket a last run left behind does not.
void wait_for_socket(vsys::ChildProcess& child, const fs::path& socket, std::chrono::steady_clock::time_point deadline,
                     const std::string& what) {
  while (!socket_answers(socket)) {
    // Checking the child on each round reports an early exit at once instead of after the whole
    // timeout.
    if (!child.running()) throw std::runtime_error("The private " + what + " ended before it listened.");
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("The private " + what + " did not listen in time.");
    }
    std::this_thread::sleep_for(20ms);
  }
}

// An empty pointer is skipped and a finished child is reset, so stop() may run twice, as when the
// destructor follows an explicit stop.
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
  // Both waits share this deadline: with the default 20 s, a bus that needs 5 s leaves the daemon
  // 15.
  const auto deadline = std::chrono::steady_clock::now() + options_.start_timeout;
  if (options_.session_manager) {
    const fs::path bus = runtime_ / "session-bus";
    session_bus_ = std::make_unique<vsys::ChildProcess>(options_for(
        {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus.string()}, runtime_));
    wait_for_socket(*session_bus_, bus, deadline, "session bus");
  }
  daemon_ = std::make_unique<vsys::ChildProcess>(options_for({"pipewire"}, runtime_));
  wait_for_socket(*daemon_, runtime_ / "pipewire-0", deadline, "PipeWire daemon");
  if (options_.session_manager) {
    // Nothing waits for the session manager, so it may still be starting when start() returns; a
    // test that needs its links has to wait for them.
    session_manager_ = std::make_unique<vsys::ChildProcess>(options_for({"wireplumber"}, runtime_));
  }
}

void PipeWireDaemon::stop() {
  // Clients end before the servers they are connected to, so none of them sees its connection drop
  // first.
  end(session_manager_);
  end(daemon_);
  end(session_bus_);
}

}  // namespace testsupport
