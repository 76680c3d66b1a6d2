/*
 * Decides which front-end operations may run and builds the request object the worker receives. An
 * accepted operation goes on to the job runner; any other gets a blocked reply at once. The
 * helpers read the payload leniently, turning absent members into null, so the finished request
 * has the same keys whatever the payload held.
 */
#include "processor_client/processor_request.h"

#include <array>
#include <chrono>

#include "commands/async_commands.h"
#include "processor_client/job_runner.h"
#include "processor_client/job_table.h"
#include "system/utf8.h"

namespace vellumo {
namespace {

// "redact_stream" and "prepare_model" are not listed, so a front-end request for either is blocked
// here.
constexpr std::array<std::string_view, 5> kAcceptedOperations = {"redact_image", "redact_video", "redact_batch",
                                                                 "preview_image", "preview_video_frame"};

// Copied under their own names.
constexpr std::array<const char*, 16> kCopiedMembers = {
    "source_type",         "url",          "items",
    "output_path",         "recording_output_dir",
    "preview_fps",         "preview_detection_signature",
    "require_completed_detection_cache",   "preview_content_signature",
    "preview_output_path", "frame_index",  "timestamp_ms",
    "identity_policy",     "manual_regions",
    "enterprise_payload",  "staff_gallery_dir"};

// JSON text must be UTF-8 but a path's bytes need not be, hence the sanitising.
std::string path_text(const std::filesystem::path& path) { return vsys::utf8_sanitized(path.string()); }

}  // namespace

bool accepted_processing_operation(std::string_view operation) {
  for (const auto accepted : kAcceptedOperations) {
    if (operation == accepted) return true;
  }
  return false;
}

ProcessingJob create_processing_job(webshell::App& app, const ProcessingJobs& jobs, const ProcessingJobRequest& request) {
  const std::uint64_t start_ms = milliseconds_since_epoch(std::chrono::system_clock::now());
  if (accepted_processing_operation(request.operation)) {
    return start_local_processing_job(app, jobs, request, start_ms);
  }
  return processing_job(false, job_id("blocked", start_ms), request.operation, "blocked", request.media_id,
                        request.settings, request.payload,
                        "Native processing sidecar is not configured in this build. Configure "
                        "VELLUMO_NATIVE_ENGINE=enabled with the processing sidecar before running local jobs.");
}

// A missing member and one set to null look the same to the caller; use contains() where the
// difference matters.
Json payload_value(const Json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  const auto found = payload.find(key);
  return found == payload.end() ? Json() : *found;
}

std::optional<std::string> job_input_path(const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto found = payload.find("input_path");
  // Only absence triggers the fallback: {"path": "/a.png"} gives "/a.png", but {"input_path":
  // null, "path": "/a.png"} gives nothing.
  if (found == payload.end()) found = payload.find("path");
  if (found == payload.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

Json build_local_processor_request(const std::string& operation, const std::optional<std::string>& input_path,
                                   const ProcessingJobRequest& request, const Json& payload,
                                   const std::filesystem::path& cancel_file,
                                   const std::optional<std::filesystem::path>& control_file) {
  // Members come from the payload argument, not from request.payload; request supplies only the
  // settings. The total is 16 copied keys plus 6 set by name, 22 in all.
  Json out = Json::object();
  out["operation"] = operation;
  out["input_path"] = input_path ? Json(*input_path) : Json();
  for (const char* key : kCopiedMembers) out[key] = payload_value(payload, key);
  // A control file passed with any other operation is dropped to null.
  out["recording_control_file"] =
      operation == "redact_stream" && control_file ? Json(path_text(*control_file)) : Json();
  // Presence decides, not value: a null "media_kind" still wins over a filled "kind".
  const bool has_media_kind = payload.is_object() && payload.contains("media_kind");
  out["media_kind"] = payload_value(payload, has_media_kind ? "media_kind" : "kind");
  out["settings"] = request.settings;
  out["cancel_file"] = path_text(cancel_file);
  return out;
}

}  // namespace vellumo
