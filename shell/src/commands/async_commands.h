// The five commands whose work can take seconds to minutes (probing a live source, starting a
// live session, warming up the models, activating and switching the virtual camera): their
// bodies run on the blocking pool, and a body that fails still gets a reply of its command's
// type. The command table runs these inside each call's pool task.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "commands/command_bodies.h"

namespace vellumo {

// The reply to an activation: "ready" always with its own sentence, every other state with the
// activation's message.
BackendStatus activation_reply(const VirtualCameraActivation& activation);

// Activates the extension and answers how that went.
BackendStatus prepare_live_virtual_camera(const CommandBodies& bodies);

// Turning the camera on activates the extension first and touches the session only once it is
// ready; turning it off never activates anything.
BackendStatus set_live_virtual_camera(const CommandBodies& bodies, const ProcessingJobs& jobs,
                                      const std::string& session_id, bool enabled);

// Replies when a body failed with the error `error`.
BackendStatus live_source_validation_failed(const std::string& error);
ProcessingJob live_session_failed(const std::string& error,
                                  std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
BackendStatus model_warm_up_failed(const std::string& error);
BackendStatus virtual_camera_task_failed(const std::string& error);

// Milliseconds since the Unix epoch; 0 for a clock set before it.
std::uint64_t milliseconds_since_epoch(std::chrono::system_clock::time_point time);

}  // namespace vellumo
