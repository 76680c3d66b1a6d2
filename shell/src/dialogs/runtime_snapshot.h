// What kind of app the page runs in: platform, version, whether the packaged processor is
// there, and the device the running worker infers on.
#pragma once

#include <optional>

#include "commands/command_types.h"
#include "processor_client/processing_jobs.h"
#include "webshell/web_shell.h"

namespace vellumo {

// The device the worker now in the slot last reported; nothing without a worker, before it
// reports, or when a lock is poisoned. The two locks are never held together.
std::optional<ProcessingDevice> reported_processing_device(const ProcessingJobs& jobs);

RuntimeSnapshot get_runtime_snapshot(const webshell::App& app, const ProcessingJobs& jobs);

}  // namespace vellumo
