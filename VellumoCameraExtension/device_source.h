// The "Vellumo Camera" device: its model and transport, its two streams sharing one 1280 x 720
// 'BGRA' format at 1/30 s, and the hook through which the sink hands frames to the source.
#pragma once

#include <memory>
#include <string>

#include "camera_bus/host.h"
#include "extension_services.h"
#include "sink_stream.h"
#include "source_stream.h"

class VellumoCameraDeviceSource final : public camera_bus::DeviceSource {
 public:
  VellumoCameraDeviceSource() = delete;
  // The UUIDs as upper-case text; the device's is published as its UID. Throws the fatal error
  // when the format or the streams cannot be made.
  VellumoCameraDeviceSource(const std::string& localizedName, const std::string& deviceUUID,
                            const std::string& sourceStreamUUID, const std::string& sinkStreamUUID,
                            const ExtensionServices& services);

  camera_bus::PropertySet available_properties() const override;
  camera_bus::Properties properties(const camera_bus::PropertySet& requested) const override;
  std::optional<camera_bus::Error> set_properties(const camera_bus::Properties&) override { return std::nullopt; }

  std::shared_ptr<camera_bus::Device> device;
  std::shared_ptr<VellumoCameraSourceStream> sourceStream;
  std::shared_ptr<VellumoCameraSinkStream> sinkStream;
};
