// Steering a running live session: the app rewrites the session's control file and answers at
// once that the change is requested; the processor confirms with its own events. Every command
// holds the job table's lock for its whole read, rewrite and record update, so rewrites of one
// file never interleave. Stopping a session is an ordinary cancellation.
#pragma once

#include <optional>
#include <string>

#include "commands/command_types.h"
#include "live_control/macos_virtual_camera.h"
#include "processor_client/processing_jobs.h"

namespace vellumo {

BackendStatus update_live_session_settings(const ProcessingJobs& jobs, const LiveSettingsRequest& request);

// Starts (with a folder) or stops the session's recording.
BackendStatus update_live_recording_control(const ProcessingJobs& jobs, const std::string& session_id,
                                            const std::optional<std::string>& folder, bool recording);

// Turns the virtual camera on or off once the extension is ready: the worker is registered with
// the broker before the file asks for frames, and unregistered only after it asks for none.
BackendStatus update_live_virtual_camera_control(const ProcessingJobs& jobs, const std::string& session_id,
                                                 bool enabled,
                                                 const CameraBrokerCalls& broker = system_camera_broker());

// A new virtual-camera revision for every running session whose control asks for the camera,
// as the camera comes back: a session whose camera failed meanwhile starts it again.
void raise_live_virtual_camera_revisions(const ProcessingJobs& jobs);

// Cancels the job; ok when it is now "cancelling".
ProcessingJob stop_live_session(const ProcessingJobs& jobs, const std::string& session_id);

}  // namespace vellumo
