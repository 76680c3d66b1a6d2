/*
 * Turns network failures into stable codes and user-facing texts, keeps a small diagnostic log of
 * requests, and prepares requests with common limits. error_code() reduces an HTTP error to a
 * code, message() maps a code to its text, and record() appends one JSON line to the log.
 * Operation and result names outside the known sets are replaced before logging, and message()
 * doubles as the main list of known results. Rotation and writing happen under one shared lock,
 * and a failure there costs only the record.
 */
#include "api_network/api_network.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "host/app_config.h"
#include "system/env.h"
#include "system/errors.h"
#include "system/rfc3339.h"
#include "system/runtime_dir.h"
#include "system/utf8.h"

namespace vellumo::api_network {
namespace {

using Code = NetworkFailureCode;

constexpr std::uintmax_t kRotateAtBytes = 65'536;
constexpr std::size_t kMaxRayBytes = 80;

bool contains_any(const std::string& text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&text](std::string_view needle) { return text.find(needle) != std::string::npos; });
}

bool known_operation(std::string_view operation) {
  return operation == "feedback" || operation == "update_check" || operation == "update_download";
}

// A code that has a user text is loggable without being listed; names without one must be added
// here, or append_record() writes them as network_unavailable.
bool known_result(std::string_view result) {
  return message(result).has_value() || result == "server_response" || result == "response_received" ||
         result == Code::update_signature_invalid;
}

// Accepts 1 to 80 ASCII letters, digits and hyphens, so "8a1f-LHR" passes, while "8a1f LHR" is
// recorded as null because of the space.
bool valid_ray(std::string_view ray) {
  if (ray.empty() || ray.size() > kMaxRayBytes) return false;
  return std::all_of(ray.begin(), ray.end(), [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

bool write_all(int fd, const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    // A write may be partial: if 120 of 300 bytes go out, the next call sends the remaining 180.
    // An interrupted call is repeated, and a zero result counts as failure so the loop cannot
    // spin.
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// Steps of one record under the lock; any failure drops the record.
void append_record(const std::filesystem::path& log, std::string_view operation, std::string_view result,
                   std::optional<std::uint16_t> http_status, std::optional<std::string_view> ray) {
  std::error_code ec;
  if (log.has_parent_path()) {
    std::filesystem::create_directories(log.parent_path(), ec);
    if (ec) return;
  }
  // The size is tested before appending, so a log may pass the limit by one record.
  const auto size = std::filesystem::file_size(log, ec);
  // file_size reports an error when no log exists yet; rotation is then skipped and open() creates
  // the file. At 65,535 bytes the record is still appended; at 65,536 the log is moved first.
  if (!ec && size >= kRotateAtBytes) {
    auto previous = log;
    // Turns "network.log" into "network.previous.log". One older log is kept and the one before it
    // is deleted; its absence is no error.
    previous.replace_extension("previous.log");
    std::filesystem::remove(previous, ec);
    if (ec) return;
    std::filesystem::rename(log, previous, ec);
    if (ec) return;
  }
  // Append mode puts each write at the file's current end. Mode 0600 limits a newly created log to
  // its owner; an existing file keeps its mode.
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // nlohmann::json keeps its keys sorted by their bytes: the record's key order.
  nlohmann::json line = {
      {"appVersion", std::string(kAppVersion)},
      {"cloudflareRay", ray && valid_ray(*ray) ? nlohmann::json(std::string(*ray)) : nlohmann::json()},
      {"httpStatus", http_status ? nlohmann::json(*http_status) : nlohmann::json()},
      {"operation", known_operation(operation) ? std::string(operation) : "request"},
      {"platform", "linux"},
      {"result", known_result(result) ? std::string(result) : std::string(Code::network_unavailable)},
      {"timeUtc", vsys::format_rfc3339_utc(std::chrono::system_clock::now())},
  };
  write_all(fd, line.dump() + "\n");  // a failed write is one lost record, nothing more
  ::close(fd);
}

}  // namespace

std::string_view error_code(const vsys::http::HttpError& error) {
  using vsys::http::HttpFailure;
  // Timeouts come first, then the cause texts, and the general failure kind last: a DNS or
  // certificate problem may also count as a connect failure and would lose its specific advice.
  if (error.timed_out()) return Code::network_timeout;
  for (const auto& cause : vsys::cause_messages(error)) {
    // Needles must be lower case, since the text is lowered first: "UnknownIssuer" matches
    // "unknownissuer". An earlier cause wins over a later one.
    const std::string text = vsys::ascii_lower(cause);
    if (contains_any(text, {"certificate", "unknownissuer"})) return Code::network_tls;
    if (contains_any(text, {"proxy authentication", "proxy authorization"})) return Code::network_proxy_auth;
    if (contains_any(text, {"dns error", "failed to lookup address", "no such host"})) return Code::network_dns;
  }
  switch (error.failure()) {
    case HttpFailure::build:
      return Code::network_configuration;
    case HttpFailure::connect:
      return Code::network_connect;
    case HttpFailure::decode:
      return Code::network_invalid_response;
    default:
      return Code::network_unavailable;
  }
}

// Gives no value for a code without a text, such as update_signature_invalid, and known_result()
// relies on that. A new code needs a branch here to get a user text, which also makes it loggable.
std::optional<std::string> message(std::string_view code) {
  const std::string host = website_settings().host();
  if (code == Code::network_tls) {
    return "Vellumo could not verify the HTTPS certificate. Check your computer's date and time. On a managed "
           "network, ask IT to check the trusted certificates and HTTPS inspection. (TLS_CERTIFICATE)";
  }
  if (code == Code::network_dns) {
    return "The computer could not find " + host +
           ". Check the network's DNS or ask IT to allow this domain. (DNS_LOOKUP)";
  }
  if (code == Code::network_proxy_auth) {
    return "Your company proxy requires authentication. Ask IT to allow Vellumo through the approved proxy. "
           "(PROXY_AUTHENTICATION)";
  }
  if (code == Code::network_proxy_config) {
    return "Vellumo could not use the configured proxy. Ask IT to check the system proxy or setup script and "
           "network connection. (PROXY_CONFIGURATION)";
  }
  if (code == Code::network_proxy_timeout) {
    return "The automatic proxy lookup timed out. Reconnect to your approved network and ask IT to check the proxy "
           "setup script. (PROXY_TIMEOUT)";
  }
  if (code == Code::network_configuration) {
    return "Vellumo could not initialize its secure connection. Ask IT to check trusted certificates and proxy "
           "settings. (NETWORK_CONFIGURATION)";
  }
  if (code == Code::network_timeout) {
    return "The request to the Vellumo web service timed out. Retry, or ask IT to check the proxy/firewall "
           "connection to " +
           host + ". (REQUEST_TIMEOUT)";
  }
  // Three codes share one text, so the tag in brackets does not tell them apart; the log keeps the
  // exact code.
  if (code == Code::network_connect || code == Code::network_unavailable || code == Code::server_unreachable) {
    return "Vellumo could not connect to its server. Your browser may use different proxy settings; ask IT to allow "
           "Vellumo to reach " +
           host + " over HTTPS. (CONNECTION_FAILED)";
  }
  if (code == Code::network_redirect) {
    return "The request was redirected. Complete any network sign-in in your browser, or ask IT to check the proxy. "
           "(UNEXPECTED_REDIRECT)";
  }
  if (code == Code::network_rate_limited) {
    return "Too many requests were received. Wait a minute and try again. (RATE_LIMITED)";
  }
  if (code == Code::network_access_denied) {
    return "The request was blocked before a valid response was received. Ask IT or Vellumo support to check the "
           "firewall, proxy, or Cloudflare request. (ACCESS_BLOCKED)";
  }
  if (code == Code::invalid_server_response || code == Code::network_invalid_response) {
    return "Vellumo did not receive a valid response. A proxy or network sign-in page may have intercepted the "
           "request. (INVALID_RESPONSE)";
  }
  if (code == Code::network_service_unavailable) {
    return "The Vellumo web service is temporarily unavailable. Please try again shortly. (SERVICE_UNAVAILABLE)";
  }
  if (code == Code::network_endpoint_unavailable) {
    return "This Vellumo web service endpoint is unavailable. Retry or contact Vellumo support with your app "
           "version. (ENDPOINT_UNAVAILABLE)";
  }
  return std::nullopt;
}

vsys::PoisonableMutex<>& DIAGNOSTIC_LOCK() {
  static vsys::PoisonableMutex<> lock;
  return lock;
}

std::optional<std::filesystem::path> diagnostics_folder() {
  // The first variable found decides, so HOME is not consulted when APPDATA is set. The folder is
  // only named here; append_record() creates a log's parent folder when needed.
  if (const auto appdata = vsys::env::get("APPDATA")) return std::filesystem::path(*appdata) / "Vellumo";
  if (const auto home = vsys::env::get("HOME")) return std::filesystem::path(*home) / ".veilcore";
  try {
    return vsys::private_runtime_dir() / ".veilcore";
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void record(const std::filesystem::path& log, std::string_view operation, std::string_view result,
            std::optional<std::uint16_t> http_status, std::optional<std::string_view> ray) noexcept {
  // Held through rotation and append, so two threads cannot rename the log under each other.
  // Without a guard the record is skipped.
  auto guard = DIAGNOSTIC_LOCK().lock();
  if (!guard) return;
  try {
    append_record(log, operation, result, http_status, ray);
  } catch (...) {
    // Diagnostics never change an operation's outcome; the record is lost.
  }
}

vsys::http::Request builder(std::chrono::milliseconds timeout) {
  vsys::http::Request request;
  request.headers = {{"User-Agent", "Vellumo-Desktop/2"}};
  request.timeout = timeout;
  // Connecting gets at most 10 seconds: a 30-second timeout gives 10, a 4-second one gives 4. The
  // target address is left for the caller to fill in.
  request.connect_timeout = std::min(timeout, std::chrono::milliseconds(std::chrono::seconds(10)));
  request.max_body_bytes = kMaxAnswerBytes;
  return request;
}

}  // namespace vellumo::api_network
