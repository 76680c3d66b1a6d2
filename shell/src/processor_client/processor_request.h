// What `create_processing_job` accepts and how a front-end request becomes the processor's
// request object: a fixed set of keys copied from the payload, the input path, the cancel file
// and, for live jobs, the control file. The app never looks inside the media or the settings.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_types.h"
#include "processor_client/processing_jobs.h"
#include "webshell/web_shell.h"

namespace vellumo {

// "redact_image", "redact_video", "redact_batch", "preview_image" and "preview_video_frame",
// byte for byte.
bool accepted_processing_operation(std::string_view operation);

// The body of the command: an accepted operation goes to the job runner, any other is refused
// with a "blocked-<ms>" reply and leaves nothing behind.
ProcessingJob create_processing_job(webshell::App& app, const ProcessingJobs& jobs, const ProcessingJobRequest& request);

// A copy of the payload's member; null when it is missing or the payload is not an object.
Json payload_value(const Json& payload, std::string_view key);

// The payload's "input_path" (only when that is missing, "path") when it is text.
std::optional<std::string> job_input_path(const Json& payload);

// The processor's request: exactly its 22 members, null where the app has no value, sorted by
// key.
Json build_local_processor_request(const std::string& operation, const std::optional<std::string>& input_path,
                                   const ProcessingJobRequest& request, const Json& payload,
                                   const std::filesystem::path& cancel_file,
                                   const std::optional<std::filesystem::path>& control_file);

}  // namespace vellumo
