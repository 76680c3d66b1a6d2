// The job runner: hands a job to the worker and keeps its record in step with what the worker
// prints. Every output line is merged into the record of its job, forwarded unchanged to the
// page when it is a preview or a live line, and opens the files it names to the page.
#pragma once

#include <cstdint>
#include <string>

#include "commands/command_types.h"
#include "live_control/macos_virtual_camera.h"
#include "processor_client/processing_jobs.h"
#include "processor_client/processor_worker.h"
#include "webshell/web_shell.h"

namespace vellumo {

// Starts the job on the worker (started or reused) and answers its snapshot at once; a refusal
// or a failure answers a reply that says why. `start_ms` names the job "local-<ms>" (the next
// free number when that id is taken). A live job that feeds the virtual camera registers the
// worker with `broker` before its command is written, and unregisters it when the write fails.
ProcessingJob start_local_processing_job(webshell::App& app, const ProcessingJobs& jobs,
                                         const ProcessingJobRequest& request, std::uint64_t start_ms,
                                         const CameraBrokerCalls& broker = system_camera_broker());

// One parsed output line and its text, which is what the page receives.
struct ProcessorLine {
  Json value;
  std::string text;
};

// What the worker's output reader does with each line, in this order: the asset scope, the
// device, the job's record (for a text "job_id"), then the two forwards. A line that is not
// JSON (or not UTF-8) is skipped with a warning.
void handle_processor_line(webshell::App& app, const ProcessingJobs& jobs, ProcessingDeviceSlot& device,
                           std::string text);

// Merges an event or a result into the record of `job_id`; other lines, and lines of unknown
// jobs, change nothing. Any result ends the job's hold on the worker and removes its files.
void apply_processor_message(const ProcessingJobs& jobs, const std::string& job_id, const Json& line);

// "vellumo-video-preview" for every "video_preview" event.
void emit_video_preview_event(webshell::App& app, const ProcessorLine& line);

// The live events and results (operation "redact_stream") under their front-end names.
void emit_live_processor_event(webshell::App& app, const ProcessorLine& line);

// Admits the existing files a line names ("output_path", "preview_output_path", also within
// "items" and "results") to the page's asset scope.
void allow_processor_output_assets(webshell::App& app, const Json& line);

}  // namespace vellumo
