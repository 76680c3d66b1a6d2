/*
 * Turns virtual camera activations and task errors into the replies the commands give. Both camera
 * functions work through the bodies they are given and send an activation's outcome through
 * activation_reply, so the same state gets the same status word from either. The failure functions
 * only build values from an error text, whose wording they append unchanged.
 */
#include "commands/async_commands.h"

namespace vellumo {

BackendStatus activation_reply(const VirtualCameraActivation& activation) {
  using State = VirtualCameraActivation::State;
  switch (activation.state) {
    case State::ready:
      return {true, "ready", "Vellumo Camera is ready for processed live video."};
    case State::activating:
      return {false, "activating", activation.message};
    case State::needs_approval:
      return {false, "awaiting_approval", activation.message};
    case State::restart_required:
      return {false, "reboot_required", activation.message};
    case State::not_in_applications:
      return {false, "wrong_location", activation.message};
    // Leaves the switch for the return below, which also serves a value outside the enum.
    case State::failed:
      break;
  }
  return {false, "failed", activation.message};
}

BackendStatus prepare_live_virtual_camera(const CommandBodies& bodies) {
  return activation_reply(bodies.ensure_macos_virtual_camera_active());
}

BackendStatus set_live_virtual_camera(const CommandBodies& bodies, const ProcessingJobs& jobs,
                                      const std::string& session_id, bool enabled) {
  if (enabled) {
    const auto activation = bodies.ensure_macos_virtual_camera_active();
    // Returning here keeps the session untouched: with needs_approval the reply is
    // "awaiting_approval" and no control update is sent.
    if (activation.state != VirtualCameraActivation::State::ready) return activation_reply(activation);
  }
  return bodies.update_live_virtual_camera_control(jobs, session_id, enabled);
}

BackendStatus live_source_validation_failed(const std::string& error) {
  return {false, "unavailable", "Live source validation task failed: " + error};
}

ProcessingJob live_session_failed(const std::string& error, std::chrono::system_clock::time_point now) {
  ProcessingJob job;
  job.ok = false;
  // The id comes from the clock, as 1700000000123 ms gives "failed-1700000000123"; two failures
  // within one millisecond get the same id.
  job.job_id = "failed-" + std::to_string(milliseconds_since_epoch(now));
  job.operation = "redact_stream";
  job.status = "failed";
  job.progress = 0;
  job.media_id = "live";
  job.message = "Live preview task failed: " + error;
  return job;
}

BackendStatus model_warm_up_failed(const std::string& error) {
  return {false, "failed", "Model warm-up task failed: " + error};
}

BackendStatus virtual_camera_task_failed(const std::string& error) {
  return {false, "failed", "Vellumo Camera task failed: " + error};
}

std::uint64_t milliseconds_since_epoch(std::chrono::system_clock::time_point time) {
  const auto count = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  // Clamped before the cast, because a negative count would wrap to a huge unsigned number.
  return count > 0 ? static_cast<std::uint64_t>(count) : 0;
}

}  // namespace vellumo
