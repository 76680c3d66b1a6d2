// How the update operations reach the network: straight, through one HTTP proxy, or the way the
// client does by default, as the environment and the desktop's proxy services decide for a URL.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proxy/system_proxy_services.h"

namespace vellumo::macos_proxy {

struct ClientDefault {
  bool operator==(const ClientDefault&) const = default;
};
struct Direct {
  bool operator==(const Direct&) const = default;
};
struct Proxy {
  std::string url;  // "http://<host>[:<port>]/", the port left out when it is 80
  bool operator==(const Proxy&) const = default;
};
using Route = std::variant<ClientDefault, Direct, Proxy>;

// A decision that failed: "network_proxy_config", "network_proxy_auth" or "network_proxy_timeout".
struct FailureCode {
  std::string_view word;
  bool operator==(const FailureCode&) const = default;
};
template <typename T>
using OrCode = std::variant<T, FailureCode>;

inline constexpr std::chrono::milliseconds kPacDeadline{5'000};

// The route for `url`: a proxy variable for its scheme decides first, then the desktop's settings.
// Blocks while the services look the URL up, a PAC included, for at most `pac_deadline` a call.
OrCode<Route> resolve(proxy::SystemProxyServices& services, std::string_view url,
                      std::chrono::milliseconds pac_deadline = kPacDeadline);
// The same with the desktop's own proxy services.
OrCode<Route> resolve(std::string_view url);

// The route the first of `entries` names; an auto-configuration entry only when `allow_pac`.
OrCode<Route> select_route(proxy::SystemProxyServices& services, const std::vector<proxy::ProxyDict>& entries,
                           const std::string& target, bool allow_pac,
                           std::chrono::milliseconds pac_deadline = kPacDeadline);

// The route a PAC's answer names for `target`; a PAC that names another PAC is not followed.
OrCode<Route> execute_pac(proxy::SystemProxyServices& services, const std::string& target, const proxy::Pac& pac,
                          std::chrono::milliseconds deadline = kPacDeadline);

// Where a PAC run leaves its answer for the execute_pac call waiting on it.
struct PendingPac {
  std::optional<OrCode<proxy::ProxyList>> outcome;  // none while the run has not answered
};

// Stores a PAC run's answer in `pending`: its list, or "network_proxy_config" when it gave no
// list or failed. A later answer replaces an earlier one.
void pac_completed(PendingPac& pending, const std::optional<proxy::ProxyList>& list, bool failed);

// "http://<host>:<port>/" for a host name or an IPv4 or IPv6 address, and a port of 1 to 65535.
OrCode<std::string> proxy_url(std::string_view host, std::int64_t port);

}  // namespace vellumo::macos_proxy
