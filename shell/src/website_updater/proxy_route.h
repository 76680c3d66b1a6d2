// The proxy route of one update operation: decided for the URL about to be fetched, off the
// calling thread, then prepared once and applied to every request the operation makes.
#pragma once

#include <string>

#include "dispatch/blocking_pool.h"
#include "macos_proxy/macos_proxy.h"
#include "proxy/system_proxy_services.h"
#include "system/http_client.h"
#include "system/url.h"

namespace vellumo {

// The route for `url`, decided by `resolve` on a thread of `pool` while the caller waits; a
// decision that cannot deliver (it failed or was dropped) is "network_proxy_config".
macos_proxy::OrCode<macos_proxy::Route> proxy_route(vdispatch::BlockingPool& pool, const vsys::url::Url& url,
                                                    proxy::SystemProxyServices& services);
// The same with the desktop's own proxy services.
macos_proxy::OrCode<macos_proxy::Route> proxy_route(vdispatch::BlockingPool& pool, const vsys::url::Url& url);

// A route in the form the HTTP client takes. A proxy route's exclusions are NO_PROXY (or
// no_proxy when NO_PROXY is not set) as they were when the route was prepared.
class PreparedRoute {
 public:
  // "network_proxy_config" when the proxy URL cannot be made the client's proxy.
  static macos_proxy::OrCode<PreparedRoute> prepare(const macos_proxy::Route& route);
  // The client's own proxy handling, as prepared from `ClientDefault`.
  PreparedRoute() = default;

  // `request` with the route in force: the client's own proxy handling, no proxy at all, or
  // every scheme through the route's proxy except the excluded hosts.
  vsys::http::Request configure(vsys::http::Request request) const;

  const vsys::http::ProxyRoute& client_route() const noexcept { return route_; }
  bool operator==(const PreparedRoute&) const = default;

 private:
  explicit PreparedRoute(vsys::http::ProxyRoute route) : route_(std::move(route)) {}

  vsys::http::ProxyRoute route_ = {};
};

}  // namespace vellumo
