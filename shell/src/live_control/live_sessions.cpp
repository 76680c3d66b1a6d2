/*
 * Tests live sources and starts live sessions, both on the calling thread. Each entry point
 * normalizes the source first, asks for camera permission through LiveSessionServices, and only
 * then turns to the processor. A probe sends the processor one JSON request and takes its verdict
 * from the output; a session start builds a job, readies the virtual camera if asked, and hands
 * the job to the job runner. Refusals along the way come back as ordinary replies with a status
 * word and a message.
 */
#include "live_control/live_sessions.h"

#include <charconv>
#include <exception>

#include "commands/async_commands.h"
#include "live_control/macos_virtual_camera.h"
#include "processor_client/job_runner.h"
#include "processor_client/job_table.h"
#include "processor_client/local_processor_paths.h"
#include "system/process.h"
#include "system/utf8.h"

namespace vellumo {
namespace {

// Goes to the processor inside the request; `services.probe_limit` is separate and bounds the
// whole run of the probe process.
constexpr int kProbeOpenLimitMs = 5000;

// An optional "+", then digits only, at most 2^32 - 1.
std::optional<std::uint32_t> camera_index(std::string_view text) {
  // One sign at most is dropped, so "++1" fails the digit check below.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  // The digits are known to be good here, so what can still fail is the range: 4294967296 is
  // refused. Leading zeros are accepted, and "007" gives 7.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The last line of the probe's output that is an object with a boolean "ok".
std::optional<Json> probe_result(const std::string& out) {
  std::optional<Json> result;
  std::size_t start = 0;
  // `<=` lets `start` equal the size after a final line end. That last, empty line does not parse
  // and is skipped, and `start` then moves past the size and ends the loop.
  while (start <= out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string_view line(out.data() + start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    try {
      Json value = Json::parse(line);
      // A later match overwrites an earlier one, so the last fitting line wins over progress or
      // log objects printed before it.
      if (value.is_object() && value.contains("ok") && value["ok"].is_boolean()) result = std::move(value);
    } catch (const std::exception&) {
      // Not JSON: the processor's other output.
    }
    start = end + 1;
  }
  return result;
}

// Needs a boolean "ok" in `result`, which probe_result has checked. Of the processor's failure
// words only "invalid" is passed on; another word, or none, becomes "unavailable". A message that
// is missing or not text gives way to the fallback.
BackendStatus probe_reply(const Json& result) {
  const auto message = [&](const char* fallback) {
    const auto found = result.find("message");
    return found != result.end() && found->is_string() ? found->get<std::string>() : std::string(fallback);
  };
  if (result["ok"].get<bool>()) return {true, "reachable", message("Live source is reachable.")};
  const auto status = result.find("status");
  const bool invalid = status != result.end() && status->is_string() && *status == "invalid";
  return {false, invalid ? "invalid" : "unavailable", message("Live source is not reachable.")};
}

// The pointer leads into `payload` and is good only while that lives unchanged. Null means the key
// is absent; a key whose value is JSON null still gives a pointer.
const Json* member(const Json& payload, const char* key) {
  if (!payload.is_object()) return nullptr;
  const auto found = payload.find(key);
  return found == payload.end() ? nullptr : &*found;
}

// The first of the two names that is present, null or not; `missing` when neither is.
Json first_member(const Json& payload, const char* key, const char* other, Json missing = nullptr) {
  // Presence decides, not value: {"preview_fps": null, "previewFps": 10} gives null, neither 10
  // nor the default.
  if (const Json* value = member(payload, key)) return *value;
  if (const Json* value = member(payload, other)) return *value;
  return missing;
}

// Source type and URL go in as the request gave them, so a refused start shows the caller its own
// input; start_live_session_blocking puts the normalized values in their place once the source is
// accepted.
Json live_job_payload(const LiveSessionRequest& request) {
  Json payload = Json::object();
  payload["source_type"] = request.source_type;
  payload["url"] = request.url.value_or("");
  payload["enterprise_payload"] = first_member(request.payload, "enterprise_payload", "enterprisePayload");
  payload["staff_gallery_dir"] = first_member(request.payload, "staff_gallery_dir", "staffGalleryDir");
  // A blank folder counts as not given and leaves the choice to the payload's own member. A folder
  // that is given goes in untrimmed.
  const bool folder_given = request.recording_folder && !vsys::trim_unicode_whitespace(*request.recording_folder).empty();
  payload["recording_output_dir"] =
      folder_given ? Json(*request.recording_folder)
                   : first_member(request.payload, "recording_output_dir", "recordingOutputDir");
  payload["virtual_camera_enabled"] = request.virtual_camera_enabled;
  payload["preview_fps"] = first_member(request.payload, "preview_fps", "previewFps", 4);
  return payload;
}

ProcessingJob refused_start(const ProcessingJobRequest& job, const std::string& prefix, std::uint64_t start_ms,
                            std::string status, std::string message) {
  return processing_job(false, job_id(prefix, start_ms), job.operation, std::move(status), job.media_id,
                        job.settings, job.payload, std::move(message));
}

}  // namespace

std::variant<LiveSourceRequest, std::string> normalize_live_source(const LiveSourceRequest& request) {
  const std::string type = vsys::ascii_lower(vsys::trim_unicode_whitespace(request.source_type));
  if (type == "rtsp") {
    const std::string url(vsys::trim_unicode_whitespace(request.url.value_or("")));
    if (url.empty()) return std::string("Enter an RTSP URL before testing the connection.");
    // The folded copy serves only the scheme check; the URL is returned with its letter case kept,
    // since its path or user part may depend on it.
    const std::string folded = vsys::ascii_lower(url);
    if (!folded.starts_with("rtsp://") && !folded.starts_with("rtsps://")) {
      return std::string("RTSP source must start with rtsp:// or rtsps://.");
    }
    return LiveSourceRequest{"rtsp", url};
  }
  if (type == "webcam") {
    // A named copy, because `text` is a view into it and would dangle over a temporary. A missing
    // or blank URL means camera 0, and " +02 " comes out as "2".
    const std::string url = request.url.value_or("0");
    const std::string_view text = vsys::trim_unicode_whitespace(url);
    const auto index = text.empty() ? std::optional<std::uint32_t>(0) : camera_index(text);
    if (!index) return std::string("Webcam source must be a non-negative camera index.");
    return LiveSourceRequest{"webcam", std::to_string(*index)};
  }
  return std::string("Unsupported live source type.");
}

LiveSessionServices system_live_session_services() {
  LiveSessionServices services;
  // The lambda lets the check's default arguments, the system's permissions and the prompt time,
  // apply; a plain function pointer would lose them.
  services.authorize_camera = [](std::string_view source_type) {
    return camera_authorization::ensure_camera_authorization_for_live_source(source_type);
  };
  services.activate_virtual_camera = ensure_macos_virtual_camera_active;
  return services;
}

BackendStatus validate_live_source_blocking(webshell::App& app, const LiveSourceRequest& request,
                                            const LiveSessionServices& services) {
  const auto normalized = normalize_live_source(request);
  if (const auto* refusal = std::get_if<std::string>(&normalized)) return {false, "invalid", *refusal};
  const auto& source = std::get<LiveSourceRequest>(normalized);
  // Compact, keys in byte order, no line end: the processor reads to the end of its input.
  const std::string probe = Json{{"operation", "probe_live_source"},
                                 {"source_type", source.source_type},
                                 {"timeout_ms", kProbeOpenLimitMs},
                                 {"url", *source.url}}
                                .dump();

  // Asked only once the source has proved valid, so a malformed camera index is refused without
  // raising a permission prompt.
  if (const auto failure = services.authorize_camera(request.source_type)) {
    return {false, failure->status, failure->message};
  }
  const auto paths = local_processor_paths(app);
  if (!paths) return {false, "unavailable", "Local processor is not configured for live source probing."};

  vsys::ProcessOptions options = local_processor_command(*paths);
  options.env_overrides["VELLUMO_ENGINE_PATH"] = paths->engine.string();
  // Core ML's strict mode is a macOS setting; this build never asks for it.
  std::vector<std::string> argv = options.argv;
  argv.insert(argv.end(), {"--request", "-"});
  vsys::RunResult run;
  try {
    // Both pipes are drained while the probe runs, and it is killed and reaped at the limit.
    run = vsys::run_capture(argv, services.probe_limit, probe, options);
  } catch (const std::exception& error) {
    return {false, "unavailable", std::string("Failed to start live source probe: ") + error.what()};
  }
  // Comes before the output is read, so a result printed by a probe that then ran into the limit
  // does not count.
  if (run.timed_out) return {false, "unavailable", "Live source probe timed out."};

  // The output is made valid UTF-8 first, since a stray byte would make the parser reject the
  // whole line. The result line alone decides the reply and the exit code is not consulted;
  // without such a line the probe's error text serves as the message.
  if (const auto result = probe_result(vsys::utf8_sanitized(run.out))) return probe_reply(*result);
  const std::string err(vsys::trim_unicode_whitespace(vsys::utf8_sanitized(run.err)));
  return {false, "unavailable", err.empty() ? "Live source probe returned no result." : err};
}

ProcessingJob start_live_session_blocking(webshell::App& app, const ProcessingJobs& jobs,
                                          const LiveSessionRequest& request, const LiveSessionServices& services) {
  // Taken once on entry, so a refused job's id and a started job are both based on the moment of
  // the request, not on when a prompt was answered.
  const std::uint64_t start_ms = milliseconds_since_epoch(std::chrono::system_clock::now());
  const auto normalized = normalize_live_source({request.source_type, request.url});
  ProcessingJobRequest job{"redact_stream", "live", request.settings, live_job_payload(request)};
  if (const auto* refusal = std::get_if<std::string>(&normalized)) {
    return refused_start(job, "invalid", start_ms, "invalid", *refusal);
  }
  // A session that cannot publish to the virtual camera never starts.
  if (request.virtual_camera_enabled) {
    // Done before the camera check, so the user is not asked for camera access for a session that
    // the virtual camera would block anyway.
    const VirtualCameraActivation activation = services.activate_virtual_camera();
    if (activation.state != VirtualCameraActivation::State::ready) {
      const BackendStatus reply = activation_reply(activation);
      return refused_start(job, "blocked", start_ms, reply.status, reply.message.value_or(""));
    }
  }
  const auto& source = std::get<LiveSourceRequest>(normalized);
  // Replaces the raw values from live_job_payload: a webcam request without a URL had "" there and
  // now carries "0".
  job.payload["source_type"] = source.source_type;
  job.payload["url"] = *source.url;
  if (const auto failure = services.authorize_camera(source.source_type)) {
    return refused_start(job, "blocked", start_ms, failure->status, failure->message);
  }
  return start_local_processing_job(app, jobs, job, start_ms);
}

}  // namespace vellumo
