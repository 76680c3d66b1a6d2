// vellumo-camera-chain-helper app PID | authorize PID | fake-host PID nonce|pid|silent|keeper | wait PID
//                             | activate DATA-FOLDER
// The broker's sides as separate processes, for tests and for trying the chain by hand:
//   app PID        registers PID as the app does for its worker and serves it; prints
//                  {"event": "registered", "status": S, "message": M}, unregisters on a line (or
//                  the end) of standard input and prints {"event": "unregistered"}.
//   authorize PID  asks, as the extension does, whether PID may feed the camera; prints
//                  "STATUS MESSAGE".
//   fake-host PID  serves PID's name without any check and answers every request badly: with
//                  another nonce, another pid, or not at all (silent); stops like app. As a
//                  keeper it answers well, from a child it forks ({"event": "keeper", "pid"}),
//                  while the listener itself becomes the installed app (exec, as "wait").
//   wait PID       waits for its standard input to end.
//   activate DATA-FOLDER
//                  activates the camera extension as the app does (DATA-FOLDER is its user-data
//                  folder), prints {"event": "activation", "result": R, "message": M} (R 0 once
//                  ready, -1 on a failure) and leaves by _exit, as the app does, at the first
//                  line of standard input; the extension it started goes with it.
// Copies read their identity settings from identity-settings.json beside them.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "camera_broker_internal.h"
#include "dispatch/serial_queue.h"
#include "extension_activation/linux/linux_extension_manager.h"

namespace {

using namespace std::chrono_literals;

void print(const nlohmann::json& line) { std::cout << line.dump() << std::endl; }

void wait_for_line() {
  std::string line;
  std::getline(std::cin, line);
}

int app(std::int32_t pid) {
  char message[256] = {};
  const std::int32_t status = vellumo_camera_broker_register_worker(pid, message, sizeof message);
  print({{"event", "registered"}, {"status", status}, {"message", message}});
  if (status != CAMERA_BROKER_OK) return 1;
  wait_for_line();
  vellumo_camera_broker_unregister_worker(pid);
  print({{"event", "unregistered"}});
  return 0;
}

int authorize(std::int32_t pid) {
  char message[256] = {};
  const std::int32_t status = vellumo_camera_broker_authorize_producer(pid, message, sizeof message);
  std::cout << status << " " << message << std::endl;
  return 0;
}

// Answers every request on the name well, without any check.
void answer_well(bootstrap::Port service) {
  for (;;) {
    bootstrap::Port connection = bootstrap::kNullPort;
    const auto accepted = bootstrap::accept_connection(service, 200ms, connection);
    if (accepted == bootstrap::Result::timed_out) continue;
    if (accepted != bootstrap::Result::ok) return;
    alignas(8) std::uint8_t buffer[bootstrap::kReceiveBufferSize] = {};
    if (bootstrap::receive_message(connection, service, 100ms, buffer) == bootstrap::Result::ok) {
      CameraBrokerMessage request;
      std::memcpy(&request, buffer, sizeof request);
      const CameraBrokerMessage reply = vl_build_reply(request, CAMERA_BROKER_OK);
      bootstrap::send_message(connection, &reply, sizeof reply, 100ms);
    }
    bootstrap::deallocate(connection);
  }
}

int fake_host(std::int32_t pid, const std::string& mode) {
  if (mode != "nonce" && mode != "pid" && mode != "silent" && mode != "keeper") {
    std::cerr << "vellumo-camera-chain-helper: fake-host answers nonce, pid, silent or keeper\n";
    return 2;
  }
  char name[128];
  bootstrap::Port root = bootstrap::kNullPort, service = bootstrap::kNullPort;
  bool owned = false;
  if (!vl_format_service_name(pid, name) || !vl_copy_root_bootstrap(&root, &owned) ||
      bootstrap::register_name(root, name, vl_service_name_prefix(), service) != bootstrap::Result::ok) {
    print({{"event", "registered"}, {"status", CAMERA_BROKER_UNAVAILABLE}});
    return 1;
  }
  if (mode == "keeper") {
    const pid_t keeper = ::fork();
    if (keeper == 0) {
      answer_well(service);
      std::_Exit(0);
    }
    print({{"event", "keeper"}, {"pid", keeper}});
    print({{"event", "registered"}, {"status", CAMERA_BROKER_OK}});
    // The name's listening socket stays with the keeper; this process becomes the installed app.
    const std::string app = code_identity::identity_settings().app.install_path.string();
    ::execl(app.c_str(), app.c_str(), "wait", "0", static_cast<char*>(nullptr));
    return 1;
  }
  print({{"event", "registered"}, {"status", CAMERA_BROKER_OK}});
  std::atomic<bool> stopping{false};
  std::thread server([&] {
    std::vector<bootstrap::Port> held;  // a silent host keeps its requests unanswered
    while (!stopping) {
      bootstrap::Port connection = bootstrap::kNullPort;
      const auto accepted = bootstrap::accept_connection(service, 200ms, connection);
      if (accepted == bootstrap::Result::timed_out) continue;
      if (accepted != bootstrap::Result::ok) break;
      alignas(8) std::uint8_t buffer[bootstrap::kReceiveBufferSize] = {};
      if (mode == "silent" ||
          bootstrap::receive_message(connection, service, 100ms, buffer) != bootstrap::Result::ok) {
        held.push_back(connection);
        continue;
      }
      CameraBrokerMessage request;
      std::memcpy(&request, buffer, sizeof request);
      CameraBrokerMessage reply = vl_build_reply(request, CAMERA_BROKER_OK);
      if (mode == "pid") reply.pid += 1;
      if (mode == "nonce") reply.nonce[0] ^= 0xFF;
      bootstrap::send_message(connection, &reply, sizeof reply, 100ms);
      bootstrap::deallocate(connection);
    }
    for (const auto port : held) bootstrap::deallocate(port);
  });
  wait_for_line();
  stopping = true;
  bootstrap::withdraw_name(root, name, service);
  server.join();
  bootstrap::deallocate(service);
  if (owned) bootstrap::deallocate(root);
  print({{"event", "unregistered"}});
  return 0;
}

// Prints the manager's answer as the app's coordinator would hear it.
class PrintingDelegate final : public extension_activation::RequestDelegate {
 public:
  long long action_for_replacing_extension(const extension_activation::ActivationRequest&) override {
    return extension_activation::kReplacementActionReplace;
  }
  void request_needs_user_approval(const extension_activation::ActivationRequest&) override {
    print({{"event", "activation"}, {"result", 3}, {"message", "needs approval"}});
  }
  void request_did_finish_with_result(const extension_activation::ActivationRequest&, long long result) override {
    print({{"event", "activation"}, {"result", result}, {"message", ""}});
  }
  void request_did_fail_with_error(const extension_activation::ActivationRequest&,
                                   const std::string& description) override {
    print({{"event", "activation"}, {"result", -1}, {"message", description}});
  }
};

[[noreturn]] void activate(const std::string& data_folder) {
  extension_activation::LinuxExtensionManager::Settings settings;
  settings.user_data_folder = [data_folder] { return std::filesystem::path(data_folder); };
  static extension_activation::LinuxExtensionManager manager(settings);
  static const auto delegate = std::make_shared<PrintingDelegate>();
  auto request = std::make_shared<extension_activation::ActivationRequest>();
  request->extension_identifier = "com.orvenlab.vellumo.camera-extension";
  request->queue = std::make_shared<vdispatch::SerialQueue>("chain-helper.activation");
  request->delegate = delegate;
  manager.submit_request(std::move(request));
  wait_for_line();
  std::cout.flush();
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string usage =
      "usage: vellumo-camera-chain-helper app PID | authorize PID | fake-host PID nonce|pid|silent|keeper | wait PID "
      "| activate DATA-FOLDER\n";
  if (argc < 3) {
    std::cerr << usage;
    return 2;
  }
  const std::string role = argv[1];
  if (role == "activate" && argc == 3) activate(argv[2]);
  std::int32_t pid;
  try {
    pid = static_cast<std::int32_t>(std::stol(argv[2]));
  } catch (const std::exception&) {
    std::cerr << usage;
    return 2;
  }
  if (role == "app" && argc == 3) return app(pid);
  if (role == "authorize" && argc == 3) return authorize(pid);
  if (role == "fake-host" && argc == 4) return fake_host(pid, argv[3]);
  if (role == "wait" && argc == 3) {
    wait_for_line();
    return 0;
  }
  std::cerr << usage;
  return 2;
}
