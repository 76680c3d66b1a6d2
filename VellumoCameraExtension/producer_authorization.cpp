/*
 * Decides whether a client may feed the camera, running the cheap local checks before the broker
 * call. Each outcome passes through `decision`, which logs it and hands the verdict back, so a new
 * return path should go through it too. No state is kept between calls, so a repeated request is
 * judged afresh.
 */
#include "producer_authorization.h"

#include <algorithm>
#include <cctype>

#include "camera_broker.h"
#include "code_identity/code_identity.h"
#include "system/logging.h"

namespace {

constexpr std::size_t kBrokerMessageCapacity = 256;

// The subsystem and category the extension logs its decisions under.
const vsys::Logger& logger() {
  return vsys::get_logger("com.orvenlab.vellumo.camera-extension:producer-authorization");
}

bool accepted_signing_id(const std::string& id) {
  return id == code_identity::identity_settings().processor.signing_identifier ||
         id == code_identity::kUnknownSigningIdentifier;
}

}  // namespace

bool ProducerAuthorization::allows(const camera_bus::Client& client) {
  return allows(client, vellumo_camera_broker_authorize_producer);
}

bool ProducerAuthorization::allows(const camera_bus::Client& client, const BrokerCall& broker) {
  const std::optional<std::string>& signing_id = client.signing_id;
  // Refusals made before the broker is asked log a brokerStatus of 0; the reason tells them apart
  // from a broker's answer.
  if (!signing_id || !accepted_signing_id(*signing_id)) return decision(false, client, signing_id, "signing-id", 0);
  if (client.pid <= 0) return decision(false, client, signing_id, "pid", 0);
  // Zeroed so that a broker that writes no message leaves an empty string, which is logged as
  // "broker".
  char message[kBrokerMessageCapacity] = {};
  const std::int32_t status = broker(static_cast<std::int32_t>(client.pid), message, sizeof message);
  const std::string reason = message[0] == '\0' ? "broker" : message;
  // The status alone decides; the message is just the logged reason.
  return decision(status == CAMERA_BROKER_OK, client, signing_id, reason, status);
}

bool ProducerAuthorization::decision(bool allowed, const camera_bus::Client& client,
                                     const std::optional<std::string>& signing_id, const std::string& reason,
                                     std::int32_t status) {
  std::string client_id = client.client_id;
  // Changes a copy, for the log line. The unsigned char parameter matters because toupper is
  // undefined for negative char values.
  std::transform(client_id.begin(), client_id.end(), client_id.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  logger().info("Producer authorization pid=%d clientID=%s signingID=%s allowed=%s reason=%s brokerStatus=%d",
                static_cast<int>(client.pid), client_id.c_str(), signing_id ? signing_id->c_str() : "<missing>",
                allowed ? "true" : "false", reason.c_str(), static_cast<int>(status));
  return allowed;
}
