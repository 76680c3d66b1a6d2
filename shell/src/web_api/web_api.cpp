/*
 * Builds requests to the web API, sorts what comes back into answers and failure codes, and words
 * those codes for the user. post_json sends the payload, classify judges a response that arrived,
 * and thrown client errors become codes too, so callers receive either an ApiAnswer or a code
 * string. An ApiAnswer is not yet a success: callers still check its status and "ok" member, as
 * submit_feedback does. Outcomes are logged when a diagnostics folder exists.
 */
#include "web_api/web_api.h"

#include <optional>

#include "api_network/api_network.h"
#include "host/app_config.h"
#include "system/errors.h"
#include "system/url.h"
#include "system/utf8.h"

namespace vellumo::web_api {
namespace {

using namespace std::chrono_literals;
using Code = NetworkFailureCode;


// Not the opposite of ok_is_true: when "ok" is missing or not a boolean, both return false.
bool ok_is_false(const Json& body) {
  if (!body.is_object()) return false;
  const auto ok = body.find("ok");
  return ok != body.end() && ok->is_boolean() && !ok->get<bool>();
}

bool error_is_text(const Json& body) {
  if (!body.is_object()) return false;
  const auto error = body.find("error");
  return error != body.end() && error->is_string();
}

// An answer that arrived, accepted or turned into a code; the first matching row wins.
std::variant<ApiAnswer, std::string> classify(const vsys::http::Response& response) {
  const long s = response.status;
  // The rows down to 5xx go by status alone, before the body is parsed. A 429 with a well-formed
  // JSON error still becomes network_rate_limited.
  if (s >= 300 && s <= 399) return std::string(Code::network_redirect);
  if (s == 407) return std::string(Code::network_proxy_auth);
  if (s == 408) return std::string(Code::network_timeout);
  if (s == 429) return std::string(Code::network_rate_limited);
  if (s >= 500 && s <= 599) return std::string(Code::network_service_unavailable);
  std::optional<Json> body;
  if (!response.body_error) {
    try {
      body = Json::parse(response.body);
    } catch (const Json::exception&) {
    }
  }
  if (!body) {
    // A body that broke off by timeout counts as a timeout even under status 403 or 200.
    if (response.body_error && response.body_error->timed_out()) return std::string(Code::network_timeout);
    if (s == 403) return std::string(Code::network_access_denied);
    return std::string(Code::network_invalid_response);
  }
  const ApiAnswer answer{static_cast<std::uint16_t>(s), std::move(*body)};
  // Must stay above the next row, or a 403 with a JSON error in the API's form would be passed on
  // as an answer.
  if (s == 403) return std::string(Code::network_access_denied);
  // A 4xx refusal in the API's own form is kept as an answer so its error text reaches the caller:
  // 400 with {"ok": false, "error": "message_required"} passes here. The 401 and 404 rows follow
  // because they cover only bodies without that form.
  if (s >= 400 && s <= 499 && ok_is_false(answer.body) && error_is_text(answer.body)) return answer;
  if (s == 401) return std::string(Code::network_access_denied);
  if (s == 404) return std::string(Code::network_endpoint_unavailable);
  if (s >= 400 && s <= 499) return std::string(Code::network_invalid_response);
  // Takes any JSON body, even one whose "ok" is false or missing.
  if (s >= 200 && s <= 299) return answer;
  return std::string(Code::network_invalid_response);
}

}  // namespace

bool ok_is_true(const Json& body) {
  if (!body.is_object()) return false;
  const auto ok = body.find("ok");
  return ok != body.end() && ok->is_boolean() && ok->get<bool>();
}

// Leading slashes are dropped, so "/feedback/" and "feedback/" give the same address; a trailing
// slash is kept.
std::string api_endpoint(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return website_settings().origin + "/api/v1/" + std::string(path);
}

vsys::http::Request http_client(std::chrono::milliseconds timeout) {
  auto request = api_network::builder(timeout);
  // With redirects not followed, a 3xx comes back as a response, which classify reports as
  // network_redirect.
  request.follow_redirects = false;
  return request;
}

std::variant<ApiAnswer, std::string> post_json(const std::string& url, const Json& payload) {
  return post_json(http_client(30s), url, payload);
}

std::variant<ApiAnswer, std::string> post_json(vsys::http::Request request, const std::string& url,
                                               const Json& payload) {
  std::variant<ApiAnswer, std::string> outcome;
  // Declared outside the try block so the log entry below can use them; both stay empty when the
  // request throws before a response.
  std::optional<std::uint16_t> status;
  std::optional<std::string> ray;
  request.url = url;
  try {
    // The replace handler substitutes invalid UTF-8 in the payload. The default handler would
    // throw a JSON exception that neither catch below takes.
    const auto response =
        vsys::http::post(request, vsys::http::JsonBody{payload.dump(-1, ' ', false, Json::error_handler_t::replace)});
    status = static_cast<std::uint16_t>(response.status);
    ray = response.header("cf-ray");
    outcome = classify(response);
  } catch (const vsys::http::HttpError& error) {
    outcome = std::string(api_network::error_code(error));
  } catch (const vsys::ValueError&) {
    // The client refuses an address it cannot read before connecting: a request never built.
    outcome = std::string(Code::network_configuration);
  }

  if (const auto folder = api_network::diagnostics_folder()) {
    const auto parts = vsys::url::parse(url);
    const bool feedback = parts && parts->path == "/api/v1/feedback/";
    const auto* answer = std::get_if<ApiAnswer>(&outcome);
    // Only a code or one of two fixed words is logged as the result, so the server's own error
    // text stays out of this field.
    const std::string result = answer == nullptr      ? std::get<std::string>(outcome)
                               : ok_is_true(answer->body) ? "response_received"
                                                          : "server_response";
    api_network::record(*folder / "api-network.log", feedback ? "feedback" : "request", result, status,
                        ray ? std::optional<std::string_view>(*ray) : std::nullopt);
  }
  return outcome;
}

// A missing or null error gives the fallback. An error that is not a string is returned as compact
// JSON text, so {"error": 5} gives "5".
std::string api_error(const Json& body, std::string_view fallback) {
  if (!body.is_object()) return std::string(fallback);
  const auto error = body.find("error");
  if (error == body.end() || error->is_null()) return std::string(fallback);
  if (error->is_string() && !vsys::trim_unicode_whitespace(error->get_ref<const std::string&>()).empty()) return error->get<std::string>();
  return error->dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Tries an exact match first, then the prefix, so "server_unreachable" text with a detail appended
// still gets the plain sentence. An unknown code such as "foo" is shown as "Vellumo server error:
// foo".
std::string user_error_message(std::string_view code) {
  if (auto sentence = api_network::message(code)) return *sentence;
  // The result is dereferenced unchecked, so api_network's table must keep a sentence for the bare
  // code.
  if (code.starts_with(Code::server_unreachable)) return *api_network::message(Code::server_unreachable);
  if (code == "message_required") return "Enter a feedback message before sending.";
  return "Vellumo server error: " + std::string(code);
}

BackendStatus submit_feedback(const FeedbackRequest& request) {
  const std::string_view message = vsys::trim_unicode_whitespace(request.message);
  if (message.empty()) return {false, "invalid", "Enter a feedback message before sending."};
  // A missing email is sent as an empty string, so the payload has the same three keys each time.
  const std::string_view email = request.email ? vsys::trim_unicode_whitespace(*request.email) : std::string_view();
  // Json keeps its keys in byte order: "email", "message", "version".
  const Json payload = {{"email", std::string(email)}, {"message", std::string(message)}, {"version", std::string(kAppVersion)}};
  const auto outcome = post_json(api_endpoint("feedback/"), payload);
  if (const auto* code = std::get_if<std::string>(&outcome)) return {false, "unavailable", user_error_message(*code)};
  const auto& answer = std::get<ApiAnswer>(outcome);
  // classify lets every 2xx with a JSON body through, so both the exact status and "ok" are tested
  // here; an answer failing either is reported as rejected.
  if (answer.status == 200 && ok_is_true(answer.body)) return {true, "sent", "Thank you. Your feedback was sent."};
  return {false, "rejected", user_error_message(api_error(answer.body, "feedback_rejected"))};
}

}  // namespace vellumo::web_api
