/*
 * Connects each command body to the function that does its work and builds the refusals of the
 * online services. default_command_bodies fills a CommandBodies once, with plain functions where
 * the signature fits and lambdas where arguments are added, dropped or a result has to become
 * JSON. The command table then calls these members and never names the services behind them.
 * online_refusal is separate from that: it produces a reply without calling any service.
 */
#include "commands/command_bodies.h"

#include <chrono>

#include "commands/async_commands.h"
#include "dialogs/file_dialog_commands.h"
#include "dialogs/output_file_actions.h"
#include "dialogs/runtime_snapshot.h"
#include "host/app_config.h"
#include "live_control/live_sessions.h"
#include "live_control/live_steering.h"
#include "live_control/macos_virtual_camera.h"
#include "processor_client/job_table.h"
#include "processor_client/model_warmup.h"
#include "processor_client/processor_request.h"
#include "web_api/web_api.h"
#include "website_updater/update_check.h"
#include "website_updater/website_update_install.h"

namespace vellumo {

// OrderedJson keeps keys in the order they are first assigned, so the order of the statements
// below is the order in the reply. Moving a line changes the record.
OrderedJson online_refusal(OnlineReply record, std::string_view status, std::string_view message) {
  OrderedJson out = OrderedJson::object();
  out["ok"] = false;
  out["status"] = status;
  switch (record) {
    // Both records refuse with the same three keys; the optional version, notes and date are left
    // out and not sent as null.
    case OnlineReply::backend_status:
    case OnlineReply::website_update_status:
      out["message"] = message;
      break;
    case OnlineReply::detection_feedback_result:
      out["message"] = message;
      out["reportId"] = nullptr;
      out["expiresAt"] = nullptr;
      break;
    case OnlineReply::website_windows_update_check_result:
      // Goes in before the message, unlike the nulls of detection feedback, because this record
      // lists its keys in that order.
      out["update"] = nullptr;
      out["message"] = message;
      break;
    case OnlineReply::update_download_result:
      out["path"] = nullptr;
      out["message"] = message;
      break;
  }
  return out;
}

CommandBodies default_command_bodies() {
  CommandBodies bodies;
  bodies.select_media_files = select_media_files;
  bodies.select_folder = select_folder;
  bodies.save_output_as = save_output_as;
  // The opener is asked for at each call, not while the struct is being filled, so building the
  // bodies touches no desktop service.
  bodies.open_output_file = [](const std::string& path) { return open_output_file(*opener::desktop_opener(), path); };
  bodies.reveal_output_file = [](const std::string& path) {
    return reveal_output_file(*opener::desktop_opener(), path);
  };
  bodies.get_runtime_snapshot = get_runtime_snapshot;

  bodies.create_processing_job = create_processing_job;
  bodies.get_processing_job = get_processing_job;
  bodies.cancel_processing_job = request_processing_job_cancellation;

  bodies.prepare_processing_model_blocking = prepare_processing_model_blocking;
  bodies.validate_live_source_blocking = [](webshell::App& app, const LiveSourceRequest& request) {
    return validate_live_source_blocking(app, request);
  };
  bodies.start_live_session_blocking = [](webshell::App& app, const ProcessingJobs& jobs, const LiveSessionRequest& request) {
    return start_live_session_blocking(app, jobs, request);
  };
  bodies.stop_live_session = stop_live_session;
  bodies.update_live_session_settings = update_live_session_settings;
  // Starting and stopping a recording share one control function, told apart by the last argument:
  // start passes the folder and true, stop passes no folder and false.
  bodies.start_live_recording = [](const ProcessingJobs& jobs, const std::string& session_id,
                                   const std::string& folder) {
    return update_live_recording_control(jobs, session_id, folder, true);
  };
  bodies.stop_live_recording = [](const ProcessingJobs& jobs, const std::string& session_id) {
    return update_live_recording_control(jobs, session_id, std::nullopt, false);
  };
  bodies.ensure_macos_virtual_camera_active = ensure_macos_virtual_camera_active;
  bodies.update_live_virtual_camera_control = [](const ProcessingJobs& jobs, const std::string& session_id,
                                                 bool enabled) {
    return update_live_virtual_camera_control(jobs, session_id, enabled);
  };

  // The member returns OrderedJson, so the typed result is converted here and the command table
  // can write it out as it is.
  bodies.submit_feedback = [](const FeedbackRequest& request) { return to_json(web_api::submit_feedback(request)); };
  bodies.submit_detection_feedback = [](ApprovedMediaPaths& approved, const DetectionFeedbackRequest& request) {
    return web_api::to_json(web_api::submit_detection_feedback(approved, request));
  };
  bodies.check_website_macos_update = [](webshell::App& app) { return to_json(check_website_macos_update(app)); };
  // The jobs argument is part of the member's signature but is not used by this body; the unnamed
  // parameter only makes the lambda fit.
  bodies.install_website_macos_update = [](webshell::App& app, const auto&) {
    return to_json(install_website_macos_update(app));
  };
  bodies.check_website_windows_update = [] { return web_api::check_website_windows_update(); };
  bodies.download_update = [](auto&, const UpdateDownloadRequest& request) {
    return web_api::download_update_sync(request);
  };
  // None of the three arguments is passed on, so the path given by the page has no influence on
  // what web_api::install_update does.
  bodies.install_update = [](auto&, const auto&, const auto&) { return web_api::install_update(); };
  bodies.open_documentation = [] { return web_api::open_documentation(*opener::desktop_opener()); };
  bodies.open_release_notes = [] { return web_api::open_release_notes(*opener::desktop_opener()); };
  bodies.open_privacy_policy = [] { return web_api::open_privacy_policy(*opener::desktop_opener()); };
  bodies.open_macos_download_page = [] { return web_api::open_macos_download_page(*opener::desktop_opener()); };
  return bodies;
}

}  // namespace vellumo
