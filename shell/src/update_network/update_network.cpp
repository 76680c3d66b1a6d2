/*
 * Maps a failure code to the text shown for an update, after logging it. The lookup runs from
 * specific to general: the wording table here returns nothing for a code it has no row for, which
 * hands the code on to the web API's table, and a fixed sentence ends the chain, so each code gets
 * some text. Nothing is kept between calls.
 */
#include "update_network/update_network.h"

#include "api_network/api_network.h"
#include "host/app_config.h"

namespace vellumo::update_network {
namespace {

using Code = NetworkFailureCode;

// The host names come from the current website settings on each call, so the advice to IT names
// the hosts in use. A code without a row must give nullopt, not a default sentence, or failure()
// would never reach the more general wording.
std::optional<std::string> update_message(std::string_view code) {
  const auto website = website_settings();
  const std::string hosts = website.host() + " and " + website.download_host;
  if (code == Code::network_dns) {
    return "The update server could not be found. Check DNS or ask IT to allow " + hosts + ". (DNS_LOOKUP)";
  }
  if (code == Code::network_timeout) {
    return "The update request timed out. Retry or ask IT to check the proxy/firewall connection. (REQUEST_TIMEOUT)";
  }
  if (code == Code::network_connect || code == Code::network_unavailable) {
    return "Vellumo could not connect to the update server. Ask IT to allow Vellumo through the approved proxy to " +
           hosts + " over HTTPS. (CONNECTION_FAILED)";
  }
  if (code == Code::network_redirect) {
    return "The update request returned an unsupported redirect. Complete any network sign-in in your browser, then "
           "retry. (UNEXPECTED_REDIRECT)";
  }
  if (code == Code::network_rate_limited) {
    return "Too many update requests were received. Wait a minute and try again. (RATE_LIMITED)";
  }
  if (code == Code::network_access_denied) {
    return "The update request was blocked. Ask IT or Vellumo support to check the firewall, proxy, or Cloudflare "
           "request. (ACCESS_BLOCKED)";
  }
  if (code == Code::update_signature_invalid) {
    return "The update signature could not be verified. Retry or contact Vellumo support. (INVALID_UPDATE_SIGNATURE)";
  }
  if (code == Code::network_invalid_response) {
    return "Vellumo did not receive a valid update response. A proxy or network sign-in page may have intercepted "
           "it. (INVALID_RESPONSE)";
  }
  if (code == Code::network_service_unavailable) {
    return "The update service is temporarily unavailable. Please try again shortly. (SERVICE_UNAVAILABLE)";
  }
  if (code == Code::network_endpoint_unavailable) {
    return "This update endpoint is unavailable. Retry or contact Vellumo support with your app version. "
           "(ENDPOINT_UNAVAILABLE)";
  }
  return std::nullopt;
}

}  // namespace

std::string failure(std::string_view operation, std::string_view code, std::optional<std::uint16_t> http_status) {
  // Without a diagnostics folder the record is skipped, but the sentence is still returned.
  if (const auto folder = api_network::diagnostics_folder()) {
    api_network::record(*folder / "update-network.log", operation, code, http_status, std::nullopt);
  }
  // For example, network_proxy_auth has no row in update_message, so its wording comes from
  // api_network::message if that has one.
  if (auto own = update_message(code)) return *own;
  if (auto general = api_network::message(code)) return *general;
  return "The update connection failed. Retry or contact Vellumo support. (CONNECTION_FAILED)";
}

}  // namespace vellumo::update_network
