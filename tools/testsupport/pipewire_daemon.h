// A private PipeWire daemon for tests: `pipewire` with its socket in a runtime folder of the
// test's own, cut off from the user's session (no D-Bus of the user's or the system's, state kept
// in that folder), and for tests that leave the linking to a session manager, `wireplumber`
// beside it on a private session bus of its own (it stops without one).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

namespace vsys {
class ChildProcess;
}

namespace testsupport {

class PipeWireDaemon {
 public:
  struct Options {
    bool session_manager = false;
    std::chrono::milliseconds start_timeout = std::chrono::seconds(20);
  };

  // Starts the daemon under `runtime` (made 0700 when missing); throws std::runtime_error when
  // its socket does not take a connection within the start timeout.
  explicit PipeWireDaemon(std::filesystem::path runtime, Options options);
  ~PipeWireDaemon();  // stops it
  PipeWireDaemon(const PipeWireDaemon&) = delete;
  PipeWireDaemon& operator=(const PipeWireDaemon&) = delete;

  // Ends the session manager, the daemon and the bus (SIGTERM, then SIGKILL after 5 s) and
  // reaps them: its clients see it go.
  void stop();
  // Starts them again after a stop; throws as the constructor does.
  void start();

  const std::filesystem::path& runtime() const noexcept { return runtime_; }

 private:
  std::filesystem::path runtime_;
  Options options_;
  std::unique_ptr<vsys::ChildProcess> session_bus_;
  std::unique_ptr<vsys::ChildProcess> daemon_;
  std::unique_ptr<vsys::ChildProcess> session_manager_;
};

}  // namespace testsupport
