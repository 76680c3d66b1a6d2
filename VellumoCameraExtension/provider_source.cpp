/*
 * Ties the camera's configured identity to a device served on the bus. Construction creates the
 * provider, resolves the three UUIDs, builds the device source from them and adds its device; a
 * failure at any of these UUID or device steps throws. Starting the service is left to the caller.
 * Later, client departures are passed on to the sink stream.
 */
#include "provider_source.h"

#include "camera_bus/camera_device.h"

using camera_bus::Property;

VellumoCameraProviderSource::VellumoCameraProviderSource(const ExtensionServices& services,
                                                         const nlohmann::json& infoDictionary) {
  provider = std::make_unique<camera_bus::Provider>(*this, services.providerOptions);
  const std::string deviceUUID = VellumoCameraConstants::requiredUUID("VellumoCameraDeviceUUID", infoDictionary);
  const std::string sourceUUID = VellumoCameraConstants::requiredUUID("VellumoCameraSourceUUID", infoDictionary);
  const std::string sinkUUID = VellumoCameraConstants::requiredUUID("VellumoCameraSinkUUID", infoDictionary);
  deviceSource = std::make_unique<VellumoCameraDeviceSource>(camera_bus::kVellumoCameraName, deviceUUID, sourceUUID, sinkUUID,
                                                             services);
  if (auto error = provider->add_device(deviceSource->device)) {
    throw VellumoCameraFatalError("Vellumo Camera could not publish its device: " + error->message);
  }
}

// Members are destroyed in reverse order of declaration, which would take deviceSource first; the
// explicit reset puts the provider ahead of it.
VellumoCameraProviderSource::~VellumoCameraProviderSource() { provider.reset(); }

void VellumoCameraProviderSource::disconnect_client(const camera_bus::Client& client) {
  // The provider exists before deviceSource is set, hence the null check. The sink itself ignores
  // clients other than its recorded producer.
  if (deviceSource) deviceSource->sinkStream->disconnect(client);
}

camera_bus::PropertySet VellumoCameraProviderSource::available_properties() const {
  return {Property::provider_name, Property::provider_manufacturer};
}

camera_bus::Properties VellumoCameraProviderSource::properties(const camera_bus::PropertySet& requested) const {
  return vellumo_camera::requestedOf({{Property::provider_name, std::string("Vellumo Camera Provider")},
                                      {Property::provider_manufacturer, std::string("Orven Lab")}},
                                     requested);
}
