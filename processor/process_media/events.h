// The job layer's protocol writers and job plumbing: the line serialiser and protocol stream,
// events and progress, the one-shot failure lines, request files, cancel files, error kinds.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "system/cancel.h"
#include "system/errors.h"
#include "veilcore/app/core/shared_types.h"

namespace veilcore {

// Raised when the desktop host asks the processor to stop.
class ProcessingCancelled : public vsys::Error {
 public:
  ProcessingCancelled() : vsys::Error("Processing cancelled.") {}
  // `finished`: members the cancelled answer carries beside its own, for what the job had
  // finished before the cancel came (a batch's item results).
  explicit ProcessingCancelled(Json finished) : vsys::Error("Processing cancelled."), finished_(std::move(finished)) {}
  const char* kind() const noexcept override { return "ProcessingCancelled"; }
  const Json& finished() const noexcept { return finished_; }

 private:
  Json finished_;
};

// Raised when source media cannot be decoded or has invalid properties.
class MediaInputError : public vsys::ValueError {
 public:
  using vsys::ValueError::ValueError;
  const char* kind() const noexcept override { return "MediaInputError"; }
};

// ---- Line serialisation and the protocol stream ----

// One value in the protocol's text form: ", " and ": " separators, members in insertion order
// (or sorted by key, recursively), pure ASCII with \u escapes, floats in their shortest
// round-trip form with a fractional part or an exponent, non-finite numbers as null.
std::string protocol_json(const Json& value, bool sort_keys = false);

// Makes `fd` the protocol stream and returns the previous one (standard output until the
// entry isolates it). The caller keeps ownership of the descriptor.
int set_protocol_stream_fd(int fd);
int protocol_stream_fd();

// Writes the bytes completely before returning; throws OSError when the host closed its end.
void write_protocol_text(std::string_view text);

// Serialises `value`, then writes it and its line feed as one protocol line.
void write_protocol_line(const Json& value, bool sort_keys = false);

// ---- Events and progress ----

// The id of the running worker job, absent between jobs and in one-shot mode.
std::optional<std::string> _active_job_id();
void _set_active_job_id(std::optional<std::string> job_id);

// Writes {"type": "event", "event": <event>, <payload...>}, appending the active job id last
// when the payload has no `job_id` of its own.
void _emit_event(const std::string& event, Json payload = Json::object());

// The members tying an event to its job and batch place: operation, item_operation, the
// batch members present in the request, job_id.
Json _request_event_context(const Json& request, const std::string& operation);

// Writes one "progress" event: the request's event context, `progress` (mapped into the batch
// range by _progress_base/_progress_span and clamped to 0..100), then `payload`. Throws
// ValueError when a progress value cannot be read as a number.
void _emit_progress(const Json& request, const std::string& operation, const Json& progress,
                    const Json& payload = Json::object());

// The inference runtime's report of where inference runs, asked afresh on every call.
Json _processing_device_info();

// Replaces where the processing device comes from (tests script it); an empty function
// restores the runtime's own. Returns the previous source.
using ProcessingDeviceSource = std::function<Json()>;
ProcessingDeviceSource set_processing_device_source(ProcessingDeviceSource source);

// ---- One-shot failure lines ----

// Write {"ok": false, "status": "failed"|"cancelled", "message": ...}, the cancelled line followed
// by the members of `finished` (what ProcessingCancelled carries); return 1 and 130.
int _json_error(const std::string& message);
int _json_cancelled(const std::string& message = "Processing cancelled.", const Json& finished = Json());

// ---- Requests and cancel files ----

// Parses one request document (a UTF-8 byte-order mark is skipped); it must be an object.
Json _parse_request_json(std::string text);

// Reads and parses a request file, a regular file only (a FIFO or a device never holds the
// processor up); file-system and parser errors pass to the caller.
Json _read_request(const std::filesystem::path& path);

// The request's cancel file, or nothing when `cancel_file` is missing or empty.
std::optional<std::filesystem::path> _cancel_file(const Json& request);

// Throws ProcessingCancelled when anything exists at the cancel path (one stat, links
// followed). Errors other than a missing entry pass to the caller.
void _check_cancelled(const Json& request);

// The request's cancel file as a cancellation source, for waits that poll one (a child
// process); errors of the test pass to the asker like those of _check_cancelled.
class RequestCancelFile final : public vsys::CancelSource {
 public:
  explicit RequestCancelFile(const Json& request) : request_(request) {}
  bool is_set() const override;

 private:
  const Json& request_;
};

// ---- Shared ----

// The parser's description of a JSON syntax error, without the library's error-id prefix.
std::string json_error_description(const std::exception& error);

}  // namespace veilcore
