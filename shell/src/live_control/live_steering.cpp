/*
 * Steers a running live session by rewriting its control file. The three update commands go
 * through one gate, which finds the job record under the job table's lock, answers with a refusal
 * when the session cannot be steered, and otherwise hands the record and the file's path to the
 * command's lambda. The lambda reads the whole document, changes its own keys and writes it back,
 * so the keys of the other commands survive. The record in memory follows only after a successful
 * write. The camera paths take the camera control lock before the table's, and both must keep that
 * order to avoid a deadlock.
 */
#include "live_control/live_steering.h"

#include <filesystem>
#include <system_error>

#include "live_control/live_control_file.h"
#include "processor_client/job_table.h"
#include "system/logging.h"
#include "system/utf8.h"

namespace vellumo {
namespace fs = std::filesystem;

namespace {

const vsys::Logger& logger() { return vsys::get_logger("live_control"); }

constexpr char kNotFound[] = "The active live session was not found.";

// The two refusals whose wording differs by command: `inactive` for a job that is not a running
// "redact_stream", `unavailable` for one that has no control file.
struct SessionTexts {
  const char* inactive;
  const char* unavailable;
};
constexpr SessionTexts kSettingsTexts{"Start a live preview before changing live settings.",
                                      "Live settings control is unavailable for this session."};
constexpr SessionTexts kRecordingTexts{"Start a live preview before recording.",
                                       "Live recording control is unavailable for this session."};
constexpr SessionTexts kCameraTexts{"Start a live preview before changing Vellumo Camera.",
                                    "Live output control is unavailable for this session."};

// Runs `steer` on the session's record with the job table locked throughout, when the id names a
// running live job that has a control file; otherwise the refusal that says which of these failed.
template <typename Steer>
BackendStatus with_steerable_session(const ProcessingJobs& jobs, const std::string& session_id,
                                     const SessionTexts& texts, Steer steer) {
  // This local holds the lock until `steer` has returned, which also covers its use of `record`
  // below.
  const auto table = lock_job_table(jobs);
  const auto found = table->find(session_id);
  if (found == table->end()) return {false, "not_found", kNotFound};
  LocalJobRecord& record = *found->second;
  // Checked before the control file, so a finished session answers "inactive" whether or not it
  // still has a file.
  if (record.job.operation != "redact_stream" || record.job.status != "running") {
    return {false, "inactive", texts.inactive};
  }
  if (!record.control_file) return {false, "unavailable", texts.unavailable};
  return steer(record, *record.control_file);
}

// Takes the nested payload out of the request. The camelCase key wins when both are there, even if
// its value is null; a payload that is no object, or has neither key, gives JSON null.
Json settings_payload(const Json& payload) {
  if (!payload.is_object()) return nullptr;
  // The reverse of the session start's order.
  for (const char* key : {"enterprisePayload", "enterprise_payload"}) {
    if (const auto found = payload.find(key); found != payload.end()) return *found;
  }
  return nullptr;
}

}  // namespace

BackendStatus update_live_session_settings(const ProcessingJobs& jobs, const LiveSettingsRequest& request) {
  return with_steerable_session(jobs, request.session_id, kSettingsTexts,
                                [&](LocalJobRecord& record, const fs::path& control) -> BackendStatus {
                                  Json document = read_live_control(control);
                                  document["settings"] = request.settings;
                                  // Written even when the request carries no payload: the null
                                  // then replaces the one from an earlier update.
                                  document["enterprise_payload"] = settings_payload(request.payload);
                                  // The revision is renewed on each request, also when the
                                  // settings equal the previous ones.
                                  document["settings_revision"] = next_live_settings_revision();
                                  if (const auto error = write_live_control(control, document)) {
                                    return {false, "failed", "Failed to update live settings control: " + *error};
                                  }
                                  // Reached only after the write went through, so a failed write
                                  // leaves the record with its old settings.
                                  record.job.settings = request.settings;
                                  return {true, "settings_requested", "Applying live settings."};
                                });
}

BackendStatus update_live_recording_control(const ProcessingJobs& jobs, const std::string& session_id,
                                            const std::optional<std::string>& folder, bool recording) {
  return with_steerable_session(
      jobs, session_id, kRecordingTexts, [&](LocalJobRecord& record, const fs::path& control) -> BackendStatus {
        std::string chosen;
        fs::path canonical;
        // The folder matters only for a start; a stop ignores it and cannot fail on a folder that
        // has since gone.
        if (recording) {
          // A missing folder counts as an empty one, and surrounding blanks go: " /tmp/rec "
          // becomes "/tmp/rec", while a text of blanks alone is refused.
          chosen = std::string(vsys::trim_unicode_whitespace(folder.value_or("")));
          if (chosen.empty()) return {false, "invalid", "Choose a recording folder before recording."};
          std::error_code error;
          // With the error code passed in, a missing or unreadable path comes back as false
          // instead of throwing.
          if (!fs::is_directory(chosen, error)) {
            return {false, "invalid", "The selected recording folder is not available."};
          }
          // This can still fail after the check above, for instance when the folder is removed
          // between the two calls.
          canonical = fs::canonical(chosen, error);
          if (error) return {false, "invalid", "The selected recording folder could not be resolved."};
        }
        Json document = read_live_control(control);
        document["recording"] = recording;
        // The file gets the trimmed path as the user chose it, while the record below gets the
        // canonical one. A stop writes null here.
        document["output_dir"] = recording ? Json(chosen) : Json();
        if (const auto error = write_live_control(control, document)) {
          return {false, "failed", "Failed to update live recording control: " + *error};
        }
        // A stop returns before the record is touched, so `recording_output_dir` keeps the folder
        // of the last start.
        if (!recording) return {true, "stop_requested", "Finalizing processed live recording."};
        record.recording_output_dir = canonical;
        return {true, "recording_requested", "Starting processed live recording."};
      });
}

BackendStatus update_live_virtual_camera_control(const ProcessingJobs& jobs, const std::string& session_id,
                                                 bool enabled, const CameraBrokerCalls& broker) {
  // The camera control lock first, then the job table, then (in the registration) the worker.
  const auto camera = jobs.camera_control->lock();
  if (!camera) return {false, "failed", "Vellumo Camera control is unavailable."};
  return with_steerable_session(
      jobs, session_id, kCameraTexts, [&](LocalJobRecord&, const fs::path& control) -> BackendStatus {
        Json document = read_live_control(control);
        const auto previous = document.find("virtual_camera");
        // A key that is missing or not a boolean counts as off. The value is needed after a failed
        // write, to tell a new registration from one already in use.
        const bool was_on = previous != document.end() && previous->is_boolean() && previous->get<bool>();
        document["virtual_camera"] = enabled;
        document["virtual_camera_revision"] = next_live_virtual_camera_revision();
        std::optional<std::int32_t> registered;
        // The edits so far are only in `document`, so a refused registration leaves the control
        // file as it was.
        if (enabled) {
          const WorkerRegistration registration = register_active_macos_virtual_camera_worker(*jobs.worker, broker);
          if (!registration.pid) return {false, "failed", registration.error};
          registered = registration.pid;
        }
        if (const auto error = write_live_control(control, document)) {
          // A camera that was on already keeps the registration it is using.
          if (registered && *registered > 0 && !was_on) broker.unregister_worker(*registered);
          return {false, "failed", "Failed to update Vellumo Camera control: " + *error};
        }
        if (enabled) return {true, "start_requested", "Starting Vellumo Camera."};
        // After a failed write this is not reached: the worker keeps its registration, as the
        // request to stop never got into the file.
        unregister_active_macos_virtual_camera_worker(*jobs.worker, broker);
        return {true, "stop_requested", "Stopping Vellumo Camera."};
      });
}

void raise_live_virtual_camera_revisions(const ProcessingJobs& jobs) {
  // The same order as the camera command: the camera control lock, then the job table.
  const auto camera = jobs.camera_control->lock();
  if (!camera) return;
  const auto table = lock_job_table(jobs);
  for (const auto& [id, record] : *table) {
    // Goes through the whole table, applying the gate's conditions itself; a session that does not
    // meet them is passed over rather than reported.
    if (record->job.operation != "redact_stream" || record->job.status != "running" || !record->control_file) continue;
    Json document = read_live_control(*record->control_file);
    const auto wanted = document.find("virtual_camera");
    if (wanted == document.end() || !wanted->is_boolean() || !wanted->get<bool>()) continue;
    // `virtual_camera` stays true and only the revision changes, which is what sets this request
    // apart from the earlier one.
    document["virtual_camera_revision"] = next_live_virtual_camera_revision();
    // A failed write is logged and the loop goes on, so one session's file cannot keep the others
    // from being asked.
    if (const auto error = write_live_control(*record->control_file, document)) {
      logger().warning("Live session %s could not be asked to start Vellumo Camera again: %s", id.c_str(),
                       error->c_str());
    } else {
      logger().info("Vellumo Camera is back: live session %s starts it again", id.c_str());
    }
  }
}

ProcessingJob stop_live_session(const ProcessingJobs& jobs, const std::string& session_id) {
  ProcessingJob job = request_processing_job_cancellation(jobs, session_id);
  // With a different status, `ok` stays as the cancellation call returned it.
  if (job.status == "cancelling") job.ok = true;
  return job;
}

}  // namespace vellumo
