// The broker's insides, shared by its host and client sides and their tests: the message's
// constants and texts, the host's record of a served worker, and the vl_ steps of both sides.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "bootstrap/bootstrap.h"
#include "camera_broker.h"
#include "code_identity/code_identity.h"

static_assert(sizeof(CameraBrokerMessage) == 56, "the broker's message is 56 bytes on the wire");

inline constexpr std::uint32_t kVlRequestBits = 0x00001513;  // copy-send (19), make-send-once (21)
inline constexpr std::uint32_t kVlReplyBits = 0x00000012;    // move-send-once (18)
inline constexpr std::int32_t kVlRequestId = 0x564C0101;
inline constexpr std::int32_t kVlReplyId = 0x564C0102;
inline constexpr std::uint32_t kVlMagic = 0x564C4252;  // "VLBR"
inline constexpr std::uint16_t kVlVersion = 1;
inline constexpr std::uint16_t kVlKindAuthorize = 1;
inline constexpr std::size_t kVlMessageSize = sizeof(CameraBrokerMessage);
inline constexpr char kVlServiceSuffix[] = ".com.orvenlab.vellumo.camera-producer-auth";

inline constexpr char kVlNotVerified[] = "Vellumo processor could not be verified.";
inline constexpr char kVlReady[] = "Vellumo Camera authorization is ready.";
inline constexpr char kVlUnavailable[] = "Vellumo Camera authorization is unavailable.";
inline constexpr char kVlDenied[] = "Vellumo Camera authorization was denied.";
inline constexpr char kVlTimedOut[] = "Vellumo Camera authorization timed out.";
inline constexpr char kVlHostDenied[] = "Vellumo Camera host identity was denied.";
inline constexpr char kVlProducerDenied[] = "Vellumo Camera producer authorization was denied.";
inline constexpr char kVlAuthorized[] = "authorized";

// The host's record of the worker it serves; allocated zeroed, freed by its service thread.
struct CameraBrokerServer {
  std::int32_t pid;
  bootstrap::Port receive_port;    // the name's listening socket
  bootstrap::Port bootstrap_port;  // the root namespace it is registered in
  bool bootstrap_owned;
  char service_name[128];
  bool active;
};

// Guards vl_current_server and every record's `active`.
extern std::mutex vl_server_lock;
extern CameraBrokerServer* vl_current_server;
// Service threads still running, for tests that wait for one to end.
extern std::atomic<int> vl_server_threads;

// Both sides.
// A request as the client sends it (the nonce left zero) and the reply to one, echoing its
// reply port, pid and nonce.
CameraBrokerMessage vl_build_request(std::int32_t pid, bootstrap::Port service, bootstrap::Port reply_port);
CameraBrokerMessage vl_build_reply(const CameraBrokerMessage& request, std::int32_t status);
void vl_copy_message(const char* text, char* message, std::size_t capacity);
bool vl_copy_root_bootstrap(bootstrap::Port* port, bool* owned);
// "<team>.com.orvenlab.vellumo.camera-producer-auth.<pid>"; false unless 1 to 127 characters.
bool vl_format_service_name(std::int32_t pid, char (&name)[128]);
// The names of every pid start with this.
std::string vl_service_name_prefix();

// Host side.
bool vl_validate_worker(std::int32_t pid);
// Why the process is not the installed processor (the file and the check), none when it is.
std::optional<std::string> vl_worker_refusal(std::int32_t pid);
void vl_stop_server_locked(CameraBrokerServer* server);
void vl_server_receive_loop(CameraBrokerServer* server);
std::int32_t vl_authorize_request(CameraBrokerServer* server, const CameraBrokerMessage& request,
                                  const bootstrap::AuditTrailer* trailer);

// Client side. The raw monotonic clock in nanoseconds, 0 when it cannot be read.
std::uint64_t vl_raw_clock_ns();
std::uint32_t vl_remaining_timeout(std::uint64_t deadline_ns);
// The same against a given now.
std::uint32_t vl_remaining_timeout_at(std::uint64_t deadline_ns, std::uint64_t now_ns);
// The replying process, as the code identity sees it.
using VlTask = code_identity::ProcessCode;
bool vl_audit_token_is_authorized_host(const std::uint8_t* audit_token);
bool vl_task_entitlement_matches_string(const VlTask& task, const char* key, const std::string& text);
bool vl_task_application_groups_match_host(const VlTask& task);
bool vl_task_entitlement_is_absent_or_false(const VlTask& task, const char* key);
void vl_client_failure(const char* text, char* message, std::size_t capacity);
