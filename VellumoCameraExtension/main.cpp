// VellumoCameraExtension: publishes the Vellumo Camera on the camera bus, and its source stream
// on the desktop (PipeWire), and serves it until it is stopped. Its identity comes from Info.json
// beside it; a construction failure prints its message and exits 1. SIGTERM and SIGINT end it
// cleanly (its socket removed, its PipeWire node gone); SIGKILL leaves a socket the next start
// replaces.
#include <signal.h>

#include <cstdio>
#include <exception>
#include <memory>

#include "extension_services.h"
#include "provider_source.h"
#include "system/logging.h"

namespace {

// The one process-wide reference that keeps the provider alive.
std::unique_ptr<VellumoCameraProviderSource> providerSource;

}  // namespace

int main() {
  // Taken by sigwait below; every thread the extension starts inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  const auto& logger = vsys::get_logger("com.orvenlab.vellumo.camera-extension");
  const ExtensionServices services = ExtensionServices::system();
  try {
    providerSource = std::make_unique<VellumoCameraProviderSource>(services);
    if (auto error = providerSource->provider->start_service()) {
      throw VellumoCameraFatalError("Vellumo Camera could not publish its device: " + error->message);
    }
  } catch (const VellumoCameraFatalError& error) {
    logger.error("%s", error.what());
    return 1;
  }
  logger.info("Published %s on the camera bus", providerSource->deviceSource->device->uid().c_str());
  // Beside the bus, never in its way: without PipeWire the camera is on the bus alone.
  try {
    providerSource->deviceSource->sourceStream->publishOnDesktop(services.publishOnDesktop);
  } catch (const std::exception& error) {
    logger.error("Vellumo Camera is on the camera bus only: %s", error.what());
  }
  int signal = 0;
  sigwait(&signals, &signal);
  providerSource.reset();
  return 0;
}
