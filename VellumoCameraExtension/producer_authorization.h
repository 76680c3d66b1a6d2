// Whether a client that starts the camera's sink stream may feed the camera: its signing
// identifier must be the processor's (or "unknown", which the broker then settles), and the
// app's broker must confirm the pid is its verified worker. Every decision is logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "camera_bus/host.h"

class ProducerAuthorization {
 public:
  // vellumo_camera_broker_authorize_producer's form; tests put their own in its place.
  using BrokerCall = std::function<std::int32_t(std::int32_t pid, char* message, std::size_t capacity)>;

  ProducerAuthorization() = delete;

  static bool allows(const camera_bus::Client& client);
  static bool allows(const camera_bus::Client& client, const BrokerCall& broker);
  // Writes the decision's line and returns `allowed`.
  static bool decision(bool allowed, const camera_bus::Client& client, const std::optional<std::string>& signing_id,
                       const std::string& reason, std::int32_t status);
};
