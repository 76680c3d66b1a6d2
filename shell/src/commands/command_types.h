// The records that cross the command surface: the requests commands take as arguments, read
// from the page's JSON, and the replies they answer with, written as compact JSON with every key
// present in a fixed order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/json_document.h"
#include "system/errors.h"

namespace vellumo {

// --- Requests ---------------------------------------------------------------------------------
// A request is an object (unknown keys ignored, a listed key given twice invalid) or an array
// with exactly one element per field, in the order below. An optional field that is null reads
// as absent; "any JSON" fields are null when not given.

struct ProcessingJobRequest {
  std::string operation;
  std::optional<std::string> media_id;
  Json settings;
  Json payload;
};

struct LiveSourceRequest {
  std::string source_type;
  std::optional<std::string> url;
};

struct LiveSessionRequest {
  std::string source_type;
  std::optional<std::string> url;
  Json settings;
  Json payload;
  std::optional<std::string> recording_folder;
  bool virtual_camera_enabled = false;
};

struct LiveSettingsRequest {
  std::string session_id;
  Json settings;  // required, but may be null
  Json payload;
};

struct SaveOutputAsRequest {
  std::string source_path;
  std::optional<std::string> suggested_name;
};

struct FeedbackRequest {
  std::optional<std::string> email;
  std::string message;
};

struct DetectionFeedbackRequest {
  std::string source_path;
  std::string issue_type;
  std::string target_type;
  std::string note;  // "" when absent; null is invalid
  bool consent = false;
  std::string consent_version;
};

// As an array: the URL alone, or the URL and the checksum.
struct UpdateDownloadRequest {
  std::string download_url;
  std::string checksum;  // "" when absent
};

// A request value that cannot be read; the message names the problem.
class InvalidRecord : public vsys::ValueError {
 public:
  using vsys::ValueError::ValueError;
};

// Each reads `value`, which lies inside `document`; InvalidRecord when it does not convert.
ProcessingJobRequest read_processing_job_request(const JsonDocument& document, const Json& value);
LiveSourceRequest read_live_source_request(const JsonDocument& document, const Json& value);
LiveSessionRequest read_live_session_request(const JsonDocument& document, const Json& value);
LiveSettingsRequest read_live_settings_request(const JsonDocument& document, const Json& value);
SaveOutputAsRequest read_save_output_as_request(const JsonDocument& document, const Json& value);
FeedbackRequest read_feedback_request(const JsonDocument& document, const Json& value);
DetectionFeedbackRequest read_detection_feedback_request(const JsonDocument& document, const Json& value);
UpdateDownloadRequest read_update_download_request(const JsonDocument& document, const Json& value);

// "null", "boolean", "number", "string", "array" or "object": how errors name a JSON type.
std::string json_kind(const Json& value);

// --- Replies ----------------------------------------------------------------------------------

struct BackendStatus {
  bool ok = false;
  std::string status;
  std::optional<std::string> message;
};

struct OutputFileActionResult {
  bool ok = false;
  std::string status;
  std::optional<std::string> path;
  std::optional<std::string> message;
};

struct SelectedMediaFile {
  std::string path;
  std::string name;
  std::string kind;  // "image" or "video"
  std::uint64_t size = 0;
  std::optional<std::string> mime_type;  // always unset for a video
};

struct ProcessingDevice {
  std::string kind;
  std::string name;
  std::string provider;
};

struct RuntimeSnapshot {
  std::string runtime = "webshell";
  std::string platform;
  std::string app_version;
  bool can_use_native_processing = false;
  std::string backend_mode;  // "native" or "shell"
  std::optional<ProcessingDevice> processing_device;
  bool virtual_camera_available = false;
  std::string self_update_mode = "webshell";
};

struct ProcessingJob {
  bool ok = false;
  std::string job_id;
  std::string operation;
  std::string status;
  double progress = 0;
  std::optional<std::string> media_id;
  Json settings;
  Json payload;
  std::optional<std::string> message;
  std::optional<std::uint64_t> frames_processed;
  std::optional<std::uint64_t> frames_written;
  std::optional<std::uint64_t> total_frames;
  std::optional<double> processing_fps;
  std::optional<double> elapsed_seconds;
  std::optional<double> remaining_seconds;
  std::optional<std::uint64_t> regions_processed;
  std::optional<std::uint64_t> batch_index;
  std::optional<std::uint64_t> batch_total;
  std::optional<std::string> current_media_id;
  std::optional<std::string> current_item_name;
  std::optional<std::string> item_operation;
};

// The reply as an ordered value (unset values null), for nesting.
OrderedJson to_json(const BackendStatus& reply);
OrderedJson to_json(const OutputFileActionResult& reply);
OrderedJson to_json(const SelectedMediaFile& reply);
OrderedJson to_json(const std::vector<SelectedMediaFile>& files);
OrderedJson to_json(const ProcessingDevice& reply);
OrderedJson to_json(const RuntimeSnapshot& reply);
OrderedJson to_json(const ProcessingJob& reply);

// Compact JSON text; never fails: text that is not UTF-8 is mended, a non-finite number is null.
std::string write_json(const OrderedJson& value);

template <typename Reply>
std::string write_reply(const Reply& reply) {
  return write_json(to_json(reply));
}

}  // namespace vellumo
