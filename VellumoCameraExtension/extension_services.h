// What the camera's objects take from around them: queues and the host clock, the bus host's
// streams, who may feed the camera, where the bus is served and the desktop it is published to.
// The system's are the real ones; tests put a virtual clock, recording streams, a broker and a
// desktop of their own in their place.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "camera_bus/host.h"
#include "desktop_camera/desktop_camera.h"
#include "dispatch/queue.h"

struct ExtensionServices {
  using DesktopPublisher =
      std::function<std::unique_ptr<desktop_camera::Publication>(desktop_camera::StreamingHandler onStreaming)>;
  using StreamMaker = std::function<std::shared_ptr<camera_bus::Stream>(
      const std::string& localizedName, const std::string& streamID, camera_bus::StreamDirection direction,
      camera_bus::StreamSource& source)>;

  vdispatch::Dispatcher* dispatcher = nullptr;
  StreamMaker makeStream;
  // ProducerAuthorization::allows
  std::function<bool(const camera_bus::Client&)> allows;
  // The camera runtime folder, and a client's signing identifier from its code identity.
  camera_bus::ProviderOptions providerOptions;
  // Publishes the source stream to the desktop's video applications; none leaves it on the bus only.
  DesktopPublisher publishOnDesktop;

  static ExtensionServices system();
};
