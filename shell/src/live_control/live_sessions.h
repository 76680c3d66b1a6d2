// The two commands that open every live session: "Test Connection", which lets a short-lived
// processor of its own try the source once, and the session start, which checks the source,
// the virtual camera and camera permission before the worker gets the live job. Neither leaves
// a record, a file or a process behind when it refuses.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "commands/command_types.h"
#include "live_control/camera_authorization.h"
#include "live_control/virtual_camera_activation.h"
#include "processor_client/processing_jobs.h"
#include "webshell/web_shell.h"

namespace vellumo {

// The source with its type "webcam" or "rtsp" and its url always present (a webcam as its
// index in plain decimal), or the sentence that refuses it.
std::variant<LiveSourceRequest, std::string> normalize_live_source(const LiveSourceRequest& request);

// What the two commands ask of the system; tests give their own.
struct LiveSessionServices {
  std::function<std::optional<CameraAuthorizationFailure>(std::string_view source_type)> authorize_camera;
  std::function<VirtualCameraActivation()> activate_virtual_camera;
  std::chrono::milliseconds probe_limit{8000};  // how long the probe process may run
};
LiveSessionServices system_live_session_services();

BackendStatus validate_live_source_blocking(webshell::App& app, const LiveSourceRequest& request,
                                            const LiveSessionServices& services = system_live_session_services());

ProcessingJob start_live_session_blocking(webshell::App& app, const ProcessingJobs& jobs,
                                          const LiveSessionRequest& request,
                                          const LiveSessionServices& services = system_live_session_services());

}  // namespace vellumo
