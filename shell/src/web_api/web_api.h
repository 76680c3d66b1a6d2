// The client of the product's web service: its endpoint URLs, the one JSON request it sends
// (classified into an accepted answer or an error code, and logged), the error codes of its
// answers and their sentences, and the feedback command.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "commands/command_types.h"
#include "dialogs/approved_media_paths.h"
#include "opener/output_opener.h"
#include "system/http_client.h"

namespace vellumo::web_api {

// The website origin, "/api/v1/" and `path` without its leading slashes.
std::string api_endpoint(std::string_view path);

// The settings of a web service request: the builder's agent and time limits, following no
// redirect (the web service never redirects, and a report's original image must not reach a
// place a redirect names). libcurl sets each transfer up when it is sent, so a client that
// cannot be built shows as that send's failure of kind build.
vsys::http::Request http_client(std::chrono::milliseconds timeout);

// An answer the service gave that is its own: a success, or a refusal carrying its error code.
struct ApiAnswer {
  std::uint16_t status = 0;
  Json body;
};

// One POST of `payload` as compact JSON, 30 s at most: the accepted answer, or the code word of
// what went wrong. Every call appends one record to api-network.log.
std::variant<ApiAnswer, std::string> post_json(const std::string& url, const Json& payload);
// The same through a client of the caller's (its URL is replaced by `url`).
std::variant<ApiAnswer, std::string> post_json(vsys::http::Request client, const std::string& url,
                                               const Json& payload);

// Whether an answer's "ok" is the boolean true.
bool ok_is_true(const Json& body);

// The error code in an answer's "error": the text itself when it is not blank, the compact
// JSON of any other value, `fallback` when there is none.
std::string api_error(const Json& body, std::string_view fallback);

// The sentence shown for an error code, whoever made it.
std::string user_error_message(std::string_view code);

// Sends the user's feedback; "invalid" for a blank message without touching the network.
BackendStatus submit_feedback(const FeedbackRequest& request);

// --- Detection reports ------------------------------------------------------------------------

// The sentence for the user when a check does not pass.
struct Refusal {
  std::string message;
};
template <typename T>
using OrRefusal = std::variant<T, Refusal>;

// The report's choices once checked, the note trimmed.
struct DetectionFeedbackMetadata {
  std::string issue_type;
  std::string target_type;
  std::string note;
  std::string consent_version;
};

// The service's receipt: the report id and the image deletion deadline as it wrote it, trimmed.
struct DetectionFeedbackReceipt {
  std::string report_id;
  std::string expires_at;
};

struct DetectionFeedbackResult {
  bool ok = false;
  std::string status;  // "sent", "invalid", "rejected" or "unavailable"
  std::string message;
  std::optional<DetectionFeedbackReceipt> receipt;  // only when sent
};
OrderedJson to_json(const DetectionFeedbackResult& result);

// Consent first, then its version, the issue, the target and the note's length.
OrRefusal<DetectionFeedbackMetadata> validate_detection_feedback_metadata(const DetectionFeedbackRequest& request);

// A receipt whose deadline lies after `now` and no later than a year and five minutes from it.
OrRefusal<DetectionFeedbackReceipt> validate_detection_feedback_receipt(const Json& body,
                                                                        std::chrono::system_clock::time_point now);

// The report's own sentences for the service's codes, else the general ones.
std::string detection_feedback_user_error(std::string_view code);

// Checks the report and its pick, uploads the verified bytes with the choices as a form, and
// withdraws the pick's approval once the service has given a valid receipt.
DetectionFeedbackResult submit_detection_feedback(ApprovedMediaPaths& approved, const DetectionFeedbackRequest& request);

// --- Web pages --------------------------------------------------------------------------------

// Starts `opener` for `url` without waiting for it: "opened" with `success`, or "failed" with
// `failure`, ": " and why it could not start.
BackendStatus open_external_url(opener::OutputOpener& opener, const std::string& url, std::string_view success,
                                std::string_view failure);

// Opens `url` only when it is an https page of the website host; "invalid" otherwise.
BackendStatus open_web_url(opener::OutputOpener& opener, std::string_view url);

BackendStatus open_documentation(opener::OutputOpener& opener);
BackendStatus open_release_notes(opener::OutputOpener& opener);
BackendStatus open_privacy_policy(opener::OutputOpener& opener);
// The download page passes a stricter check: no port, no user, exactly "/download#macos".
BackendStatus open_macos_download_page(opener::OutputOpener& opener);

// The installer-based update flow of another platform: always "unavailable" here.
BackendStatus install_update();
OrderedJson check_website_windows_update();
OrderedJson download_update_sync(const UpdateDownloadRequest& request);

}  // namespace vellumo::web_api
