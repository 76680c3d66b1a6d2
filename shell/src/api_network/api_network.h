// The online services' failure vocabulary and its sentences for the web API, the diagnostics
// log that records each network operation without anything personal, and the one builder of
// the web API's HTTPS requests. Nothing here talks to the network itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "system/http_client.h"
#include "system/poisonable_mutex.h"

namespace vellumo {

// The failure code words of the online services: the whole vocabulary.
struct NetworkFailureCode {
  static constexpr std::string_view network_timeout = "network_timeout";
  static constexpr std::string_view network_tls = "network_tls";
  static constexpr std::string_view network_dns = "network_dns";
  static constexpr std::string_view network_connect = "network_connect";
  static constexpr std::string_view network_proxy_auth = "network_proxy_auth";
  static constexpr std::string_view network_proxy_config = "network_proxy_config";
  static constexpr std::string_view network_proxy_timeout = "network_proxy_timeout";
  static constexpr std::string_view network_configuration = "network_configuration";
  static constexpr std::string_view network_redirect = "network_redirect";
  static constexpr std::string_view network_rate_limited = "network_rate_limited";
  static constexpr std::string_view network_access_denied = "network_access_denied";
  static constexpr std::string_view network_endpoint_unavailable = "network_endpoint_unavailable";
  static constexpr std::string_view network_invalid_response = "network_invalid_response";
  static constexpr std::string_view network_service_unavailable = "network_service_unavailable";
  static constexpr std::string_view network_unavailable = "network_unavailable";
  static constexpr std::string_view server_unreachable = "server_unreachable";
  static constexpr std::string_view invalid_server_response = "invalid_server_response";
  static constexpr std::string_view update_signature_invalid = "update_signature_invalid";
};

namespace api_network {

// The code word for a failed exchange of the HTTPS client: a timeout first, then the first
// cause (its own message is not read) that names TLS, proxy credentials or a name lookup, then
// the kind of failure.
std::string_view error_code(const vsys::http::HttpError& error);

// The web API's sentence for a code word, ending in its upper-case code; none for a word
// without a row. The website host is filled in from the website settings.
std::optional<std::string> message(std::string_view code);

// Held by every record write to either log, from start to end, rotation included. A writer
// that ended abnormally while holding it leaves it poisoned, and records are dropped from then on.
vsys::PoisonableMutex<>& DIAGNOSTIC_LOCK();

// The folder both logs live in, looked up anew for every record: <APPDATA>/Vellumo when APPDATA
// is set, else <HOME>/.veilcore, else .veilcore in the private runtime folder (none when that
// folder cannot be had).
std::optional<std::filesystem::path> diagnostics_folder();

// Appends one line to `log`: the compact, key-sorted JSON record of the operation (one of
// "feedback", "update_check", "update_download", else "request") and its result (a word of the
// vocabulary the diagnostics know, else "network_unavailable"), with the HTTP status and the
// "cf-ray" value when it is 1 to 80 letters, digits and hyphens. A log of 65,536 bytes or more
// is first moved to its ".previous.log" name. Best effort: nothing is ever reported.
void record(const std::filesystem::path& log, std::string_view operation, std::string_view result,
            std::optional<std::uint16_t> http_status, std::optional<std::string_view> ray) noexcept;

// The longest answer of the web API the client takes in, as long as an update document: a host
// that sends on past it cannot grow the app's memory.
inline constexpr std::size_t kMaxAnswerBytes = 1 << 20;

// The settings of a web API request before its URL and its own additions: the User-Agent
// "Vellumo-Desktop/2", `timeout` for the whole exchange and the smaller of it and 10 s for
// connecting, and answers of at most kMaxAnswerBytes.
vsys::http::Request builder(std::chrono::milliseconds timeout);

}  // namespace api_network
}  // namespace vellumo
