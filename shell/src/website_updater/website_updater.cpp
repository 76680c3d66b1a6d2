/*
 * Sets up the app's updater and translates its failures into code words. Registration puts the
 * configuration and an empty pending-update slot into the app's state, and updater_builder later
 * makes builders from that configuration. Failures take a separate path: updater_error_code sorts
 * them by kind and hands those of the HTTP client to http_code.
 */
#include "website_updater/website_updater.h"

#include <algorithm>
#include <initializer_list>

#include "api_network/api_network.h"
#include "host/app_config.h"
#include "system/utf8.h"
#include "website_updater/pending_website_macos_update.h"
#include "website_updater/update_urls.h"

namespace vellumo {
namespace {

using Code = NetworkFailureCode;

// The search is case-sensitive; http_code lowers its text first, so the needles must be written in
// lower case.
bool contains_any(const std::string& text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&text](std::string_view needle) { return text.find(needle) != std::string::npos; });
}

std::string_view http_code(const vsys::http::HttpError& error) {
  if (error.timed_out()) return Code::network_timeout;
  // The causes are read before the general failure kind because they say more: a connect failure
  // whose cause mentions "certificate" becomes network_tls, not network_connect. The first cause
  // that matches decides.
  for (const auto& cause : vsys::cause_messages(error)) {
    const std::string text = vsys::ascii_lower(cause);
    if (contains_any(text, {"proxy authentication", "proxy authorization"})) return Code::network_proxy_auth;
    if (contains_any(text, {"certificate", "tls", "ssl"})) return Code::network_tls;
    if (contains_any(text, {"dns", "name resolution", "nodename"})) return Code::network_dns;
  }
  if (error.failure() == vsys::http::HttpFailure::connect) return Code::network_connect;
  if (error.failure() == vsys::http::HttpFailure::build) return Code::network_configuration;
  return Code::network_invalid_response;
}

}  // namespace

// Must run before the install command, which ends in fatal() when the pending-update state is
// missing.
void register_website_updater(webshell::App& app) {
  const auto settings = updater_settings();
  vupdater::UpdaterConfig config;
  config.current_version = std::string(kAppVersion);
  config.public_key = settings.public_key;
  config.platform_keys = build_update_target().platform_keys;
  config.signed_file_suffix = build_update_target().signed_file_suffix;
  config.endpoints = {settings.endpoint};
  app.state().manage(std::make_shared<WebsiteUpdaterRegistration>(WebsiteUpdaterRegistration{std::move(config)}));
  app.state().manage(std::make_shared<PendingWebsiteMacosUpdate>());
}

std::optional<vupdater::UpdaterBuilder> updater_builder(webshell::App& app) {
  const auto registration = app.state().get<WebsiteUpdaterRegistration>();
  if (!registration) return std::nullopt;
  return vupdater::UpdaterBuilder(registration->config);
}

std::string_view updater_error_code(const vupdater::UpdaterError& error) {
  if (error.is_signature_failure()) return Code::update_signature_invalid;
  if (error.failure() == vupdater::UpdaterFailure::status) {
    // The status is found by searching the message text, so that text has to keep the number:
    // without "407" in it, a proxy refusal would end as network_invalid_response, as statuses not
    // listed here do.
    const std::string text = error.what();
    if (text.find("407") != std::string::npos) return Code::network_proxy_auth;
    if (text.find("403") != std::string::npos) return Code::network_access_denied;
    if (text.find("429") != std::string::npos) return Code::network_rate_limited;
    return Code::network_invalid_response;
  }
  if (error.http_error()) return http_code(*error.http_error());
  return Code::network_invalid_response;
}

}  // namespace vellumo
