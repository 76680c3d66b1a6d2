// Preparing the processing model ahead of a job: one "prepare_model" job on the shared worker,
// waited for, and a worker that never answers is replaced, or processing stays refused until
// the app restarts when it cannot be.
#pragma once

#include <optional>
#include <string>

#include "commands/command_types.h"
#include "processor_client/processing_jobs.h"
#include "webshell/web_shell.h"

namespace vellumo {

// The body of prepare_processing_model: "ready", "failed", "busy", "unavailable" or "timeout".
// Blocks its thread for up to the timing's warm-up wait and a forced stop.
BackendStatus prepare_processing_model_blocking(webshell::App& app, const ProcessingJobs& jobs, const Json& settings);

// The answer for a warm-up that has ended, whose record it removes; nothing while it runs or
// when it has no record.
std::optional<BackendStatus> take_terminal_model_warmup_status(const ProcessingJobs& jobs, const std::string& job_id);

}  // namespace vellumo
