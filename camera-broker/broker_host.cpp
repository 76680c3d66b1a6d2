// The host side: the app serves one name for the worker it registered, on a thread of the
// name's own, and answers each request for that worker's pid from the installed extension.
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "camera_broker_internal.h"

std::mutex vl_server_lock;
CameraBrokerServer* vl_current_server = nullptr;
std::atomic<int> vl_server_threads{0};

namespace {

using namespace std::chrono_literals;

constexpr auto kReceiveTimeout = 1000ms;
constexpr auto kRequestReadTimeout = 100ms;
constexpr auto kReplySendTimeout = 100ms;

void release_bootstrap(CameraBrokerServer* server) {
  if (server->bootstrap_owned) bootstrap::deallocate(server->bootstrap_port);
  server->bootstrap_owned = false;
}

bool still_served(CameraBrokerServer* server) {
  std::lock_guard lock(vl_server_lock);
  return vl_current_server == server && server->active;
}

bool header_is_request(const CameraBrokerMessage& m, bootstrap::Port receive_port) {
  return m.message_size == kVlMessageSize && (m.header_bits & bootstrap::kComplexBit) == 0 &&
         m.message_id == kVlRequestId && m.local_port == receive_port &&
         (m.header_bits & 0x1f) == bootstrap::kPortSendOnce && m.remote_port != bootstrap::kNullPort;
}

}  // namespace

bool vl_validate_worker(std::int32_t pid) {
  if (pid <= 0) return false;
  const auto settings = code_identity::identity_settings();
  return code_identity::passes_as(pid, settings.processor, settings);
}

void vl_stop_server_locked(CameraBrokerServer* server) {
  if (!server->active) return;
  server->active = false;
  // Withdrawing unlinks only a name that could have been registered, and always wakes the thread.
  const std::size_t length = ::strnlen(server->service_name, sizeof server->service_name);
  bootstrap::withdraw_name(server->bootstrap_port, std::string(server->service_name, length), server->receive_port);
}

std::int32_t vl_authorize_request(CameraBrokerServer* server, const CameraBrokerMessage& request,
                                  const bootstrap::AuditTrailer* trailer) {
  if (trailer == nullptr) return CAMERA_BROKER_MALFORMED;
  bool active;
  {
    std::lock_guard lock(vl_server_lock);
    if (vl_current_server != server) return CAMERA_BROKER_DENIED;
    active = server->active;
  }
  if (!active || request.pid != server->pid) return CAMERA_BROKER_DENIED;
  // The checks run unlocked; an unregister meanwhile turns the answer into a refusal below.
  const auto settings = code_identity::identity_settings();
  const auto sender = static_cast<pid_t>(trailer->audit_token[bootstrap::kAuditTokenPid]);
  if (!code_identity::passes_as(sender, settings.extension, settings)) return CAMERA_BROKER_DENIED;
  if (!vl_validate_worker(request.pid)) return CAMERA_BROKER_DENIED;
  std::lock_guard lock(vl_server_lock);
  return vl_current_server == server && server->active ? CAMERA_BROKER_OK : CAMERA_BROKER_DENIED;
}

void vl_server_receive_loop(CameraBrokerServer* server) {
  alignas(8) std::uint8_t buffer[bootstrap::kReceiveBufferSize];
  while (true) {
    std::memset(buffer, 0, sizeof buffer);
    bootstrap::Port connection = bootstrap::kNullPort;
    const auto accepted = bootstrap::accept_connection(server->receive_port, kReceiveTimeout, connection);
    if (accepted == bootstrap::Result::timed_out) {
      if (!still_served(server)) break;
      continue;
    }
    if (accepted != bootstrap::Result::ok) break;
    // A client that connects and sends nothing, or goes, costs one short wait.
    if (bootstrap::receive_message(connection, server->receive_port, kRequestReadTimeout, buffer) ==
        bootstrap::Result::ok) {
      CameraBrokerMessage request;
      std::memcpy(&request, buffer, sizeof request);
      if (header_is_request(request, server->receive_port)) {
        std::int32_t status = CAMERA_BROKER_MALFORMED;
        if (request.magic == kVlMagic && request.version == kVlVersion && request.kind == kVlKindAuthorize &&
            request.reserved == 0 && request.pid > 0) {
          bootstrap::AuditTrailer trailer;
          std::memcpy(&trailer, buffer + kVlMessageSize, sizeof trailer);
          const bool valid = trailer.type == 0 && trailer.size >= sizeof trailer;
          status = vl_authorize_request(server, request, valid ? &trailer : nullptr);
        }
        const CameraBrokerMessage reply = vl_build_reply(request, status);
        bootstrap::send_message(connection, &reply, sizeof reply, kReplySendTimeout);
      }
    }
    bootstrap::deallocate(connection);
    if (!still_served(server)) break;
  }
  {
    std::lock_guard lock(vl_server_lock);
    if (vl_current_server == server) vl_current_server = nullptr;
    vl_stop_server_locked(server);
  }
  bootstrap::deallocate(server->receive_port);
  release_bootstrap(server);
  std::free(server);
  --vl_server_threads;
}

extern "C" CameraBrokerStatus vellumo_camera_broker_register_worker(std::int32_t pid, char* message,
                                                                    std::size_t capacity) {
  vl_copy_message(kVlNotVerified, message, capacity);
  if (pid <= 0) return CAMERA_BROKER_INVALID_PID;
  if (!vl_validate_worker(pid)) return CAMERA_BROKER_DENIED;

  std::unique_lock lock(vl_server_lock);
  if (vl_current_server != nullptr) {
    if (vl_current_server->active && vl_current_server->pid == pid) {
      lock.unlock();
      vl_copy_message(kVlReady, message, capacity);
      return CAMERA_BROKER_OK;
    }
    CameraBrokerServer* previous = std::exchange(vl_current_server, nullptr);
    vl_stop_server_locked(previous);  // its thread frees it
  }

  auto* server = static_cast<CameraBrokerServer*>(std::calloc(1, sizeof(CameraBrokerServer)));
  if (server == nullptr) {
    vl_copy_message(kVlUnavailable, message, capacity);
    return CAMERA_BROKER_RESOURCE_FAILURE;
  }
  server->pid = pid;
  const bool registered = vl_format_service_name(pid, server->service_name) &&
                          vl_copy_root_bootstrap(&server->bootstrap_port, &server->bootstrap_owned) &&
                          bootstrap::register_name(server->bootstrap_port, server->service_name,
                                                   vl_service_name_prefix(),
                                                   server->receive_port) == bootstrap::Result::ok;
  if (!registered) {
    release_bootstrap(server);
    std::free(server);
    vl_copy_message(kVlUnavailable, message, capacity);
    return CAMERA_BROKER_UNAVAILABLE;
  }

  server->active = true;
  vl_current_server = server;
  ++vl_server_threads;
  try {
    std::thread(vl_server_receive_loop, server).detach();
  } catch (const std::system_error&) {
    --vl_server_threads;
    vl_current_server = nullptr;
    vl_stop_server_locked(server);
    bootstrap::deallocate(server->receive_port);
    release_bootstrap(server);
    std::free(server);
    vl_copy_message(kVlUnavailable, message, capacity);
    return CAMERA_BROKER_RESOURCE_FAILURE;
  }
  vl_copy_message(kVlReady, message, capacity);
  return CAMERA_BROKER_OK;
}

extern "C" void vellumo_camera_broker_unregister_worker(std::int32_t pid) {
  if (pid <= 0) return;
  std::lock_guard lock(vl_server_lock);
  if (vl_current_server != nullptr && vl_current_server->pid == pid) {
    CameraBrokerServer* served = std::exchange(vl_current_server, nullptr);
    vl_stop_server_locked(served);
  }
}
