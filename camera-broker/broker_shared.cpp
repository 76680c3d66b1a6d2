// What both sides of the broker share: message copies, the root namespace and the service name.
#include <cstdio>
#include <cstring>

#include "camera_broker_internal.h"

// Builds the fixed-size request and its matching reply, cuts status texts to fit a caller's
// buffer, and forms the per-pid name under which host and client meet. Both builders start from a
// zeroed message, so the voucher and reserved fields stay zero, and so does a request's nonce
// until the caller fills it. The reply repeats the request's pid and nonce, which lets a client
// match the two.
CameraBrokerMessage vl_build_request(std::int32_t pid, bootstrap::Port service, bootstrap::Port reply_port) {
  CameraBrokerMessage request{};
  request.header_bits = kVlRequestBits;
  request.message_size = kVlMessageSize;
  request.remote_port = service;
  request.local_port = reply_port;
  request.message_id = kVlRequestId;
  request.magic = kVlMagic;
  request.version = kVlVersion;
  request.kind = kVlKindAuthorize;
  request.pid = pid;
  return request;
}

CameraBrokerMessage vl_build_reply(const CameraBrokerMessage& request, std::int32_t status) {
  CameraBrokerMessage reply{};
  reply.header_bits = kVlReplyBits;
  reply.message_size = kVlMessageSize;
  reply.remote_port = request.remote_port;
  reply.message_id = kVlReplyId;
  reply.magic = kVlMagic;
  reply.version = kVlVersion;
  reply.status = static_cast<std::uint16_t>(status);
  reply.pid = request.pid;
  std::memcpy(reply.nonce, request.nonce, sizeof reply.nonce);
  return reply;
}

void vl_copy_message(const char* text, char* message, std::size_t capacity) {
  if (message == nullptr || capacity == 0) return;
  if (text == nullptr) text = "";
  // One byte is kept for the terminator, so a longer text is cut: capacity 8 keeps 7 characters.
  const std::size_t length = std::min(std::strlen(text), capacity - 1);
  std::memcpy(message, text, length);
  message[length] = '\0';
}

bool vl_copy_root_bootstrap(bootstrap::Port* port, bool* owned) {
  const auto root = bootstrap::root_namespace();
  if (!root) return false;
  *port = *root;
  *owned = true;
  return true;
}

std::string vl_service_name_prefix() {
  return code_identity::identity_settings().team_identifier + kVlServiceSuffix + ".";
}

bool vl_format_service_name(std::int32_t pid, char (&name)[128]) {
  const std::string prefix = code_identity::identity_settings().team_identifier + kVlServiceSuffix;
  const int length = std::snprintf(name, sizeof name, "%s.%d", prefix.c_str(), static_cast<int>(pid));
  // snprintf returns the length it needed, so 128 or more means the name was cut, and a negative
  // value means it failed.
  return length >= 1 && length <= 127;
}
