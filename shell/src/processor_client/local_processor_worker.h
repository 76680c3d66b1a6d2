// The running worker as the rest of the app sees it. Copies share their parts.
#pragma once

#include <memory>
#include <optional>

#include "commands/command_types.h"
#include "system/poisonable_mutex.h"

namespace vellumo {

using ProcessingDeviceSlot = vsys::PoisonableMutex<std::optional<ProcessingDevice>>;

struct LocalProcessorWorker {
  // Empty until the worker reports the device it infers on.
  std::shared_ptr<ProcessingDeviceSlot> processing_device = std::make_shared<ProcessingDeviceSlot>();
};

}  // namespace vellumo
