// The bodies behind the command table, one per command (for the live and model commands, the
// blocking work they run on the pool). The table takes the arguments and the app's state and
// calls these; tests give their own. Bodies that the app does not have yet answer that they are
// not available.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_types.h"
#include "dialogs/approved_media_paths.h"
#include "live_control/virtual_camera_activation.h"
#include "processor_client/processing_jobs.h"
#include "webshell/web_shell.h"

namespace vellumo {

struct CommandBodies {
  using App = webshell::App;
  using Jobs = ProcessingJobs;

  // Dialogs, output files and the runtime snapshot.
  std::function<std::vector<SelectedMediaFile>(App&, ApprovedMediaPaths&)> select_media_files;
  std::function<std::optional<std::string>(App&, const std::optional<std::string>& title)> select_folder;
  std::function<OutputFileActionResult(App&, const SaveOutputAsRequest&)> save_output_as;
  std::function<OutputFileActionResult(const std::string& path)> open_output_file;
  std::function<OutputFileActionResult(const std::string& path)> reveal_output_file;
  std::function<RuntimeSnapshot(App&, const Jobs&)> get_runtime_snapshot;

  // Processing jobs.
  std::function<ProcessingJob(App&, const Jobs&, const ProcessingJobRequest&)> create_processing_job;
  std::function<ProcessingJob(const Jobs&, const std::string& job_id)> get_processing_job;
  std::function<ProcessingJob(const Jobs&, const std::string& job_id)> cancel_processing_job;

  // Live sessions, the virtual camera and the model warm-up.
  std::function<BackendStatus(App&, const Jobs&, const Json& settings)> prepare_processing_model_blocking;
  std::function<BackendStatus(App&, const LiveSourceRequest&)> validate_live_source_blocking;
  std::function<ProcessingJob(App&, const Jobs&, const LiveSessionRequest&)> start_live_session_blocking;
  std::function<ProcessingJob(const Jobs&, const std::string& session_id)> stop_live_session;
  std::function<BackendStatus(const Jobs&, const LiveSettingsRequest&)> update_live_session_settings;
  std::function<BackendStatus(const Jobs&, const std::string& session_id, const std::string& folder)> start_live_recording;
  std::function<BackendStatus(const Jobs&, const std::string& session_id)> stop_live_recording;
  std::function<VirtualCameraActivation()> ensure_macos_virtual_camera_active;
  std::function<BackendStatus(const Jobs&, const std::string& session_id, bool enabled)>
      update_live_virtual_camera_control;

  // Online services; their replies are their own records.
  std::function<OrderedJson(const FeedbackRequest&)> submit_feedback;
  std::function<OrderedJson(ApprovedMediaPaths&, const DetectionFeedbackRequest&)> submit_detection_feedback;
  std::function<OrderedJson(App&)> check_website_macos_update;
  std::function<OrderedJson(App&, const Jobs&)> install_website_macos_update;
  std::function<OrderedJson()> check_website_windows_update;
  std::function<OrderedJson(App&, const UpdateDownloadRequest&)> download_update;
  std::function<BackendStatus(App&, const Jobs&, const std::string& path)> install_update;
  std::function<BackendStatus()> open_documentation;
  std::function<BackendStatus()> open_release_notes;
  std::function<BackendStatus()> open_privacy_policy;
  std::function<BackendStatus()> open_macos_download_page;
};

// The app's bodies as this build has them.
CommandBodies default_command_bodies();

// The reply records of the online services, in their key order.
enum class OnlineReply {
  backend_status,                     // ok, status, message
  detection_feedback_result,          // ok, status, message, reportId, expiresAt
  website_update_status,              // ok, status, message (the version, notes and date left out)
  website_windows_update_check_result,  // ok, status, update, message
  update_download_result,             // ok, status, path, message
};

// A refusal in the record's form: ok false, the status and the message, every other value null
// or left out as the record has it.
OrderedJson online_refusal(OnlineReply record, std::string_view status, std::string_view message);

}  // namespace vellumo
