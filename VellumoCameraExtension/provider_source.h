// The extension's provider: it reads the camera's identity from the information dictionary,
// builds the device and its streams, and publishes the device on the camera bus. Every client
// may connect; one that goes away releases the sink.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "camera_bus/host.h"
#include "constants.h"
#include "device_source.h"
#include "extension_services.h"

class VellumoCameraProviderSource final : public camera_bus::ProviderSource {
 public:
  VellumoCameraProviderSource() = delete;
  // Throws the fatal error the process stops with: a missing or malformed UUID, no format, or
  // streams or a device that could not be published.
  explicit VellumoCameraProviderSource(const ExtensionServices& services,
                                       const nlohmann::json& infoDictionary = VellumoCameraConstants::infoDictionary());
  // Stops the service before the device and its streams go.
  ~VellumoCameraProviderSource() override;

  bool connect_client(const camera_bus::Client&) override { return true; }
  void disconnect_client(const camera_bus::Client& client) override;
  camera_bus::PropertySet available_properties() const override;
  camera_bus::Properties properties(const camera_bus::PropertySet& requested) const override;
  std::optional<camera_bus::Error> set_properties(const camera_bus::Properties&) override { return std::nullopt; }

  std::unique_ptr<camera_bus::Provider> provider;
  std::unique_ptr<VellumoCameraDeviceSource> deviceSource;
};
