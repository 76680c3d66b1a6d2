/*
 * Chooses the network route for one URL, or returns a failure code; a failed lookup does not fall
 * back to a direct connection. `resolve` looks at the proxy variables, then asks the desktop's
 * services for a proxy list, whose first entry `select_route` turns into a route. An entry that
 * names a PAC goes to `execute_pac`, which runs it and returns to `select_route` with PACs no
 * longer allowed, so the two cannot loop. Proxy addresses are built and checked in `proxy_url`.
 */
#include "macos_proxy/macos_proxy.h"

#include <arpa/inet.h>

#include <array>
#include <optional>

#include "api_network/api_network.h"
#include "proxy/libproxy_services.h"
#include "system/env.h"
#include "system/url.h"

namespace vellumo::macos_proxy {
namespace {

using proxy::ProxyDict;
using proxy::ProxyKey;

const FailureCode kConfig{NetworkFailureCode::network_proxy_config};
const FailureCode kAuth{NetworkFailureCode::network_proxy_auth};
const FailureCode kTimeout{NetworkFailureCode::network_proxy_timeout};

// The pointer leads into `entry` and is good only while that dictionary lives unchanged; a missing
// key gives null.
const proxy::ProxyValue* value(const ProxyDict& entry, ProxyKey key) {
  const auto found = entry.find(key);
  return found == entry.end() ? nullptr : &found->second;
}

// A value of another type counts as missing, so callers have one case to refuse.
std::optional<std::string> string(const ProxyDict& entry, ProxyKey key) {
  const auto* found = value(entry, key);
  if (found == nullptr || !std::holds_alternative<std::string>(*found)) return std::nullopt;
  return std::get<std::string>(*found);
}

// A number entry read as a whole number; a fraction is cut off.
std::optional<std::int64_t> whole_number(const proxy::ProxyValue* found) {
  if (found == nullptr) return std::nullopt;
  if (const auto* whole = std::get_if<std::int64_t>(found)) return *whole;
  if (const auto* real = std::get_if<double>(found)) {
    // Casting a double outside the 64-bit range is undefined, so the limits sit just inside about
    // 9.22e18. The negated form also refuses NaN, for which both comparisons are false.
    if (!(*real > -9.2e18 && *real < 9.2e18)) return std::nullopt;
    return static_cast<std::int64_t>(*real);
  }
  return std::nullopt;
}

bool is_address(int family, std::string_view host) {
  // Sixteen bytes hold an IPv6 address, the larger of the two families.
  std::array<unsigned char, 16> bytes{};
  return ::inet_pton(family, std::string(host).c_str(), bytes.data()) == 1;
}

}  // namespace

OrCode<Route> resolve(proxy::SystemProxyServices& services, std::string_view url,
                      std::chrono::milliseconds pac_deadline) {
  const auto parsed = vsys::url::parse(url);
  if (!parsed) return kConfig;
  // A proxy variable for the scheme leaves the choice to the client, which reads it.
  std::vector<const char*> variables;
  // A scheme other than http and https leaves the list empty and goes straight on to the desktop's
  // settings.
  if (parsed->scheme == "http") variables = {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};
  if (parsed->scheme == "https") variables = {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};
  for (const char* name : variables) {
    if (vsys::env::get_non_empty(name)) return ClientDefault{};
  }
  const auto settings = services.system_settings();
  if (!settings) return ClientDefault{};
  const std::string target(url);
  const auto entries = services.proxies_for_url(target, *settings, pac_deadline);
  if (std::holds_alternative<proxy::LookupTimedOut>(entries)) return kTimeout;
  if (std::holds_alternative<proxy::NoProxyList>(entries)) return kConfig;
  // The lookup and a PAC run each get the full deadline, so with the default 5 s the two together
  // can take about 10 s.
  return select_route(services, std::get<proxy::ProxyList>(entries), target, true, pac_deadline);
}

OrCode<Route> resolve(std::string_view url) { return resolve(proxy::desktop_proxy_services(), url); }

OrCode<Route> select_route(proxy::SystemProxyServices& services, const std::vector<ProxyDict>& entries,
                           const std::string& target, bool allow_pac, std::chrono::milliseconds pac_deadline) {
  // Only the first entry counts: the later ones are fallbacks the client could not take.
  if (entries.empty()) return kConfig;
  const ProxyDict& entry = entries.front();
  const auto type = string(entry, ProxyKey::type);
  if (!type) return kConfig;
  if (*type == proxy::kTypeNone) return Direct{};
  // When `allow_pac` is false, both PAC types fall through to the configuration failure at the
  // end.
  if (*type == proxy::kTypePacUrl && allow_pac) {
    const auto* url = value(entry, ProxyKey::pac_url);
    // The address must be stored as a URL value; a plain string under this key is refused.
    if (url == nullptr || !std::holds_alternative<proxy::UrlValue>(*url)) return kConfig;
    return execute_pac(services, target, proxy::PacUrl{std::get<proxy::UrlValue>(*url).text}, pac_deadline);
  }
  if (*type == proxy::kTypePacScript && allow_pac) {
    const auto script = string(entry, ProxyKey::pac_script);
    if (!script) return kConfig;
    return execute_pac(services, target, proxy::PacScript{*script}, pac_deadline);
  }
  if (*type == proxy::kTypeHttp || *type == proxy::kTypeHttps) {
    // The client cannot answer a proxy's login, so a proxy that wants one is not used.
    if (value(entry, ProxyKey::username) != nullptr || value(entry, ProxyKey::password) != nullptr) return kAuth;
    const auto host = string(entry, ProxyKey::host_name);
    if (!host) return kConfig;
    const auto port = whole_number(value(entry, ProxyKey::port_number));
    // A missing port is refused like one out of range; no default is filled in.
    if (!port || *port < 1 || *port > 65'535) return kConfig;
    auto url = proxy_url(*host, *port);
    if (const auto* failed = std::get_if<FailureCode>(&url)) return *failed;
    return Proxy{std::get<std::string>(std::move(url))};
  }
  return kConfig;
}

OrCode<Route> execute_pac(proxy::SystemProxyServices& services, const std::string& target, const proxy::Pac& pac,
                          std::chrono::milliseconds deadline) {
  PendingPac pending;
  const auto outcome = services.run_pac(pac, target, deadline);
  if (std::holds_alternative<proxy::LookupTimedOut>(outcome)) return kTimeout;
  // Null for whatever is neither a timeout nor a list, which the next line stores as a failure.
  const auto* list = std::get_if<proxy::ProxyList>(&outcome);
  pac_completed(pending, list ? std::optional<proxy::ProxyList>(*list) : std::nullopt, list == nullptr);
  if (!pending.outcome) return kTimeout;
  if (const auto* failed = std::get_if<FailureCode>(&*pending.outcome)) return *failed;
  return select_route(services, std::get<proxy::ProxyList>(*pending.outcome), target, false, deadline);
}

void pac_completed(PendingPac& pending, const std::optional<proxy::ProxyList>& list, bool failed) {
  if (failed || !list) {
    pending.outcome = kConfig;
  } else {
    pending.outcome = *list;
  }
}

// Writes the host into a URL, parses that, and refuses it if the host text turned into something
// besides a host.
OrCode<std::string> proxy_url(std::string_view host, std::int64_t port) {
  if (port < 1 || port > 65'535) return kConfig;
  std::string written;
  if (is_address(AF_INET, host)) {
    written = std::string(host);
  } else if (is_address(AF_INET6, host)) {
    // IPv6 needs brackets in a URL, or its colons would be read as a port: "::1" becomes "[::1]".
    written = "[" + std::string(host) + "]";
  } else {
    // These characters would end the host or start another part of the URL: "user@proxy" would
    // parse as a user name and the host "proxy".
    if (host.find_first_of("#/?@\\") != std::string_view::npos) return kConfig;
    // Refuses a port written into the host, such as "proxy:3128". A host that already starts with
    // a bracket may contain colons and is left to the parser.
    if (!host.empty() && !host.starts_with('[') && host.find(':') != std::string_view::npos) return kConfig;
    written = std::string(host);
  }
  auto url = vsys::url::parse("http://" + written + "/");
  // Catches what the checks above let through: "[::1]:3128" starts with a bracket but parses with
  // a port of its own, and an empty host does not count as one.
  if (!url || !url->host || url->host->empty() || url->path != "/" || !url->username.empty() || url->port) {
    return kConfig;
  }
  url->port = port == 80 ? std::nullopt : std::optional<std::uint16_t>(static_cast<std::uint16_t>(port));
  return url->href();
}

}  // namespace vellumo::macos_proxy
