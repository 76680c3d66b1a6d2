#include "extension_services.h"

#include "camera_bus/camera_device.h"
#include "code_identity/code_identity.h"
#include "producer_authorization.h"
#include "system/runtime_dir.h"

ExtensionServices ExtensionServices::system() {
  ExtensionServices services;
  services.dispatcher = &vdispatch::system_dispatcher();
  services.makeStream = [](const std::string& name, const std::string& id, camera_bus::StreamDirection direction,
                           camera_bus::StreamSource& source) {
    return std::make_shared<camera_bus::Stream>(name, id, direction, source);
  };
  services.allows = [](const camera_bus::Client& client) { return ProducerAuthorization::allows(client); };
  services.providerOptions.folder = vsys::camera_runtime_dir_location();
  // What the platform tells of a client on macOS: the program its code passes as, "unknown" for
  // any other code it can read, nothing when it cannot read it.
  services.providerOptions.signing_identifier = [](pid_t pid) {
    return code_identity::signing_identifier(pid, code_identity::identity_settings());
  };
  services.publishOnDesktop = [](desktop_camera::StreamingHandler onStreaming) {
    desktop_camera::Settings settings;
    settings.description = camera_bus::kVellumoCameraName;
    return desktop_camera::publish(settings, std::move(onStreaming));
  };
  return services;
}
