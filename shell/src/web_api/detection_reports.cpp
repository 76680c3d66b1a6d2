/*
 * Sends one detection report with its original image and checks the receipt that comes back. The
 * request is validated first, then the image is opened through the approved paths, posted as a
 * form, and the answer is judged by status, its "ok" member and the deletion deadline it promises.
 * Each step that fails ends the submission with a status word and a sentence. The approval of the
 * image is revoked only after a valid receipt.
 */
#include <chrono>
#include <string>
#include <string_view>

#include "api_network/api_network.h"
#include "host/app_config.h"
#include "system/http_client.h"
#include "system/rfc3339.h"
#include "system/utf8.h"
#include "web_api/web_api.h"

namespace vellumo::web_api {
namespace {

using namespace std::chrono_literals;

// Compared exactly with the version in the request, so changing this value refuses requests that
// still carry the earlier consent text's version.
constexpr std::string_view kConsentVersion = "detection-feedback-original-v1";
constexpr std::size_t kNoteLimit = 2'000;
// The five minutes are slack over the one-year limit: a deadline set to exactly 365 days by a
// server whose clock runs two minutes ahead still passes.
constexpr auto kLatestDeadline = std::chrono::days(365) + 5min;

// Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx). "é" is the two bytes
// C3 A9, and only C3 counts, giving 1.
std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// The form carries one of these fixed names, so the name of the user's own file is not put in it.
// A type other than PNG or WebP gets the .jpg name.
std::string form_file_name(std::string_view mime_type) {
  if (mime_type == "image/png") return "vellumo-detection-feedback.png";
  if (mime_type == "image/webp") return "vellumo-detection-feedback.webp";
  return "vellumo-detection-feedback.jpg";
}

// A non-blank string member, trimmed; none for anything else.
std::optional<std::string> trimmed_text(const Json& body, std::string_view key) {
  if (!body.is_object()) return std::nullopt;
  const auto found = body.find(key);
  if (found == body.end() || !found->is_string()) return std::nullopt;
  const auto text = vsys::trim_unicode_whitespace(found->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// Leaves the receipt empty, which to_json writes as null for both receipt members.
DetectionFeedbackResult refused(std::string status, std::string message) {
  return {false, std::move(status), std::move(message), std::nullopt};
}

}  // namespace

OrderedJson to_json(const DetectionFeedbackResult& result) {
  OrderedJson out = OrderedJson::object();
  out["ok"] = result.ok;
  out["status"] = result.status;
  out["message"] = result.message;
  // Both receipt keys are present in every result, as null when there is no receipt, so a reader
  // need not test for missing keys.
  out["reportId"] = result.receipt ? OrderedJson(result.receipt->report_id) : OrderedJson();
  out["expiresAt"] = result.receipt ? OrderedJson(result.receipt->expires_at) : OrderedJson();
  return out;
}

// The first failing check decides the message. On success the returned metadata holds the trimmed
// note, which may be empty, and the form is filled from it and not from the raw request.
OrRefusal<DetectionFeedbackMetadata> validate_detection_feedback_metadata(const DetectionFeedbackRequest& request) {
  if (!request.consent) return Refusal{"Confirm consent before uploading the original image."};
  if (request.consent_version != kConsentVersion) {
    return Refusal{"Review and accept the current image-upload consent text."};
  }
  if (request.issue_type != "false_positive" && request.issue_type != "false_negative") {
    return Refusal{"Choose whether Vellumo missed a target or blurred the wrong area."};
  }
  const auto& target = request.target_type;
  if (target != "face" && target != "head" && target != "body" && target != "plate") {
    return Refusal{"Choose the detection target involved in the report."};
  }
  const auto note = vsys::trim_unicode_whitespace(request.note);
  // The limit applies after trimming and to code points, not bytes: 2,000 times "é" is 4,000 bytes
  // and passes.
  if (code_points(note) > kNoteLimit) return Refusal{"Keep the optional note to 2,000 characters or fewer."};
  return DetectionFeedbackMetadata{request.issue_type, request.target_type, std::string(note),
                                   request.consent_version};
}

// Runs once the server has reported success, which is why its refusals warn that the upload may
// have arrived. The caller passes the current time in, so the deadline window depends only on the
// arguments.
OrRefusal<DetectionFeedbackReceipt> validate_detection_feedback_receipt(const Json& body,
                                                                        std::chrono::system_clock::time_point now) {
  const auto report_id = trimmed_text(body, "report_id");
  if (!report_id) {
    return Refusal{"Vellumo did not return a valid report receipt. The upload may have been received; wait before retrying."};
  }
  const auto expires_at = trimmed_text(body, "expires_at");
  if (!expires_at) {
    return Refusal{"Vellumo did not confirm the image deletion deadline. The upload may have been received; wait "
                   "before retrying."};
  }
  const auto deadline = vsys::parse_rfc3339(*expires_at);
  if (!deadline) {
    return Refusal{"Vellumo returned an invalid image deletion deadline. The upload may have been received; wait "
                   "before retrying."};
  }
  // A year the clock cannot hold lies far outside the window either way.
  const auto instant = deadline->instant();
  // The window excludes now and includes its far end. With now at 12:00 on 1 January 2025, a
  // deadline of 12:00 that day is refused, 12:05 on 1 January 2026 is accepted and one second
  // later is refused. The empty test must come first, since the others dereference the instant.
  if (!instant || *instant <= now || *instant > now + kLatestDeadline) {
    return Refusal{"Vellumo returned an unacceptable image deletion deadline. The upload may have been received; "
                   "wait before retrying."};
  }
  return DetectionFeedbackReceipt{*report_id, *expires_at};
}

// Codes with wording special to image reports are handled here; the rest go to the shared
// user_error_message.
std::string detection_feedback_user_error(std::string_view code) {
  if (code == "rate_limited") return "Too many reports were sent recently. Try again later.";
  if (code == "invalid_image" || code == "unsupported_image") {
    return "Detection reports accept valid JPEG, PNG, or WebP images only.";
  }
  if (code == "invalid_consent" || code == "consent_required") {
    return "Confirm consent before uploading the original image.";
  }
  if (code == "image_too_large") return "The original image must be 10 MiB or smaller.";
  return user_error_message(code);
}

DetectionFeedbackResult submit_detection_feedback(ApprovedMediaPaths& approved, const DetectionFeedbackRequest& request) {
  auto checked = validate_detection_feedback_metadata(request);
  if (auto* refusal = std::get_if<Refusal>(&checked)) return refused("invalid", refusal->message);
  const auto& metadata = std::get<DetectionFeedbackMetadata>(checked);
  // The same trimmed path is used to open the image and later to revoke it, so both calls name the
  // same entry.
  const std::string source_path(vsys::trim_unicode_whitespace(request.source_path));
  auto image = approved.open_detection_feedback_image(source_path);
  if (auto* failed = std::get_if<DetectionFeedbackImageError>(&image)) return refused("invalid", failed->message);
  // Bound by reference so the image bytes can be moved into the form; they must not be read after
  // that.
  auto& [bytes, mime_type] = std::get<std::pair<std::string, std::string>>(image);

  // "consent" can be the constant "true" because validation has already refused a request without
  // consent.
  const vsys::http::Form form = {
      {"image", std::move(bytes), form_file_name(mime_type), mime_type},
      {"issue_type", metadata.issue_type, {}, {}},
      {"target_type", metadata.target_type, {}, {}},
      {"note", metadata.note, {}, {}},
      {"consent", "true", {}, {}},
      {"consent_version", metadata.consent_version, {}, {}},
      {"app_version", std::string(kAppVersion), {}, {}},
  };
  // Allows twice the 30 seconds that post_json gives by default, as this request carries an image.
  auto client = http_client(60s);
  client.url = api_endpoint("detection-feedback/");
  vsys::http::Response response;
  try {
    response = vsys::http::post(client, form);
  } catch (const vsys::http::HttpError& error) {
    // A form part that would not take its values is ours to report; any other set-up failure
    // is the client's, and everything after that got no answer.
    if (error.failure() == vsys::http::HttpFailure::build) {
      // The start of the error text is all that tells a bad form part from other build failures,
      // so this prefix must stay in step with the HTTP client's wording.
      if (std::string_view(error.what()).starts_with("Could not build the form")) {
        return refused("invalid", std::string("Vellumo could not prepare the image upload: ") + error.what());
      }
      return refused("unavailable", user_error_message(api_network::error_code(error)));
    }
    // The detail follows the code after a colon; user_error_message recognises such text by its
    // prefix.
    return refused("unavailable", user_error_message(std::string(NetworkFailureCode::server_unreachable) + ": " +
                                                     error.what()));
  } catch (const vsys::ValueError&) {
    return refused("unavailable", user_error_message(NetworkFailureCode::network_configuration));
  }
  // Read after the answer arrives, so a deadline that passed during the upload is refused.
  const auto now = std::chrono::system_clock::now();

  // Starts as a failure, so an unreadable or unparsable body ends in the rejected branch below
  // even with status 200.
  Json body = {{"ok", false}, {"error", std::string(NetworkFailureCode::invalid_server_response)}};
  if (!response.body_error) {
    try {
      body = Json::parse(response.body);
    } catch (const Json::exception&) {
    }
  }
  if ((response.status != 200 && response.status != 201) || !ok_is_true(body)) {
    return refused("rejected", detection_feedback_user_error(api_error(body, "detection_feedback_rejected")));
  }
  auto receipt = validate_detection_feedback_receipt(body, now);
  if (auto* refusal = std::get_if<Refusal>(&receipt)) return refused("rejected", refusal->message);
  // Reached only with an accepted receipt; the earlier returns skip it, leaving the approval
  // unrevoked by this function.
  approved.revoke_detection_feedback_image(source_path);
  return {true, "sent", "Your detection report was sent.", std::get<DetectionFeedbackReceipt>(std::move(receipt))};
}

}  // namespace vellumo::web_api
