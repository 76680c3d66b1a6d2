/*
 * Gathers facts about the app and its worker into one record for the page.
 */
#include "dialogs/runtime_snapshot.h"

#include <memory>
#include <string>

#include "host/app_config.h"
#include "processor_client/local_processor_paths.h"
#include "processor_client/local_processor_worker.h"

namespace vellumo {

std::optional<ProcessingDevice> reported_processing_device(const ProcessingJobs& jobs) {
  std::shared_ptr<ProcessingDeviceSlot> device;
  {
    auto worker = jobs.worker->lock();
    if (!worker || !**worker) return std::nullopt;
    // Copying the shared pointer keeps the device slot alive once the worker lock is released,
    // even if the worker is replaced before the slot is locked.
    device = (**worker)->processing_device;
  }
  if (!device) return std::nullopt;
  auto reported = device->lock();
  if (!reported) return std::nullopt;
  return **reported;
}

RuntimeSnapshot get_runtime_snapshot(const webshell::App& app, const ProcessingJobs& jobs) {
  RuntimeSnapshot snapshot;
  snapshot.platform = "linux";
  snapshot.app_version = std::string(kAppVersion);
  // One lookup feeds both fields below, so the mode and the flag cannot disagree.
  const bool found = local_processor_paths(app).has_value();
  snapshot.can_use_native_processing = found;
  snapshot.backend_mode = found ? "native" : "shell";
  snapshot.processing_device = reported_processing_device(jobs);
  snapshot.virtual_camera_available = true;
  return snapshot;
}

}  // namespace vellumo
