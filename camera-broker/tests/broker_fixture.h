// A broker test's world: its own install tree (the test producer waiting as the installed
// processor, chain helper copies as the app and, unless the test program stands as the extension
// itself, as the extension), its runtime folder, and the settings injected into this process.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "camera_broker_internal.h"
#include "camera_processes.h"
#include "code_identity/fake/injected_settings.h"
#include "identity_tree.h"
#include "system/env.h"
#include "system/process.h"
#include "system/sha256.h"
#include "testsupport.h"

namespace broker_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using camera_tools::ChainProcess;

inline fs::path this_program() { return fs::read_symlink("/proc/self/exe"); }

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 2000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct Answer {
  std::int32_t status;
  std::string message;
  bool operator==(const Answer&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Answer& a) { return out << a.status << " " << a.message; }

class BrokerWorld {
 public:
  // With `test_is_extension` the test program's own executable is the installed extension, so
  // its raw requests and its own authorisations come from the extension.
  explicit BrokerWorld(bool test_is_extension = true)
      : tree_(dir_.path(), test_is_extension ? std::optional<fs::path>(this_program()) : std::nullopt),
        runtime_("XDG_RUNTIME_DIR", tree_.runtime().string()) {
    code_identity::inject_identity_settings(tree_.settings());
  }

  ~BrokerWorld() {
    for (const std::int32_t pid : registered_) vellumo_camera_broker_unregister_worker(pid);
    eventually([] { return vl_server_threads == 0; });
  }

  const camera_tools::IdentityTree& tree() const { return tree_; }
  const code_identity::IdentitySettings& settings() const { return tree_.settings(); }
  const fs::path& runtime() const { return tree_.runtime(); }

  // The test producer, waiting; at the processor's install path unless told otherwise.
  ChainProcess start_producer(std::optional<fs::path> at = std::nullopt) const {
    const fs::path program = at.value_or(settings().processor.install_path);
    return ChainProcess({program.string(), camera_tools::producer_library().string(), "--hold"}, runtime(), true);
  }

  // A chain helper copy as the app, serving `pid`; its "registered" line is in `answer`.
  ChainProcess start_app(pid_t pid, Answer& answer, std::optional<fs::path> at = std::nullopt,
                         const std::string& role = "app", const std::string& mode = "") const {
    const fs::path program = at.value_or(settings().app.install_path);
    std::vector<std::string> argv{program.string(), role, std::to_string(pid)};
    if (!mode.empty()) argv.push_back(mode);
    ChainProcess app(argv, runtime(), true);
    const auto line = app.wait_for("registered");
    answer = line ? Answer{line->value("status", -1), line->value("message", "")} : Answer{-1, "no answer"};
    return app;
  }

  // In this process, as the host.
  Answer register_worker(std::int32_t pid) {
    char message[1024] = {};  // the app's size: a refusal names two paths
    const std::int32_t status = vellumo_camera_broker_register_worker(pid, message, sizeof message);
    if (status == CAMERA_BROKER_OK) registered_.push_back(pid);
    return {status, message};
  }

  // In this process, as the extension.
  static Answer authorize(std::int32_t pid) {
    char message[256] = {};
    const std::int32_t status = vellumo_camera_broker_authorize_producer(pid, message, sizeof message);
    return {status, message};
  }

  static std::string service_name(std::int32_t pid) {
    char name[128];
    return vl_format_service_name(pid, name) ? name : "";
  }

 private:
  testsupport::TempDir dir_;
  camera_tools::IdentityTree tree_;
  vsys::env::ScopedVar runtime_;
  std::vector<std::int32_t> registered_;
};

// A connection to `pid`'s name in this process's namespace, closed at scope end.
struct RawConnection {
  bootstrap::Port root = bootstrap::kNullPort;
  bootstrap::Port port = bootstrap::kNullPort;

  explicit RawConnection(std::int32_t pid) {
    root = bootstrap::root_namespace().value_or(bootstrap::kNullPort);
    bootstrap::look_up(root, BrokerWorld::service_name(pid), port);
  }
  ~RawConnection() {
    bootstrap::deallocate(port);
    bootstrap::deallocate(root);
  }
};

// A request as the extension builds it, for raw tests to spoil.
// The sender's port numbers mean nothing to the receiver; only a reply port's presence does.
inline CameraBrokerMessage genuine_request(std::int32_t pid) {
  constexpr bootstrap::Port reply_port = 0x103;
  CameraBrokerMessage request = vl_build_request(pid, reply_port, reply_port);
  for (int i = 0; i < 16; ++i) request.nonce[i] = static_cast<std::uint8_t>(0xA0 + i);
  return request;
}

// Sends `size` bytes of the request to `served`'s name; the reply as delivered, or none.
inline std::optional<CameraBrokerMessage> raw_exchange(std::int32_t served, const CameraBrokerMessage& request,
                                                       std::size_t size = kVlMessageSize) {
  RawConnection connection(served);
  if (connection.port == bootstrap::kNullPort) return std::nullopt;
  std::vector<std::uint8_t> bytes(size, 0);
  std::memcpy(bytes.data(), &request, std::min(size, sizeof request));
  if (bootstrap::send_message(connection.port, bytes.data(), bytes.size(), 500ms) != bootstrap::Result::ok) {
    return std::nullopt;
  }
  alignas(8) std::uint8_t buffer[bootstrap::kReceiveBufferSize] = {};
  if (bootstrap::receive_message(connection.port, connection.port, 2000ms, buffer) != bootstrap::Result::ok) {
    return std::nullopt;
  }
  CameraBrokerMessage reply;
  std::memcpy(&reply, buffer, sizeof reply);
  return reply;
}

}  // namespace broker_test
