/*
 * Decides the proxy route for a URL and turns it into the form the HTTP client takes. proxy_route
 * runs the decision on a pool thread and waits; PreparedRoute::prepare then checks the result, and
 * configure puts it on a request. Failures travel as codes, not exceptions.
 */
#include "website_updater/proxy_route.h"

#include "api_network/api_network.h"
#include "proxy/libproxy_services.h"
#include "system/env.h"
#include "system/logging.h"

namespace vellumo {
namespace {

const macos_proxy::FailureCode kConfig{NetworkFailureCode::network_proxy_config};

}  // namespace

macos_proxy::OrCode<macos_proxy::Route> proxy_route(vdispatch::BlockingPool& pool, const vsys::url::Url& url,
                                                    proxy::SystemProxyServices& services) {
  try {
    // The job owns its copy of the URL text but only refers to `services`, which must therefore
    // live until the job is done. A code returned by resolve passes through unchanged; only an
    // exception ends in the handler below.
    auto decision = pool.submit([&services, text = url.href()] { return macos_proxy::resolve(services, text); });
    return decision.get();
  } catch (const std::exception& e) {
    vsys::get_logger("website_updater").warning("The proxy decision did not deliver: %s", e.what());
    return kConfig;
  }
}

macos_proxy::OrCode<macos_proxy::Route> proxy_route(vdispatch::BlockingPool& pool, const vsys::url::Url& url) {
  return proxy_route(pool, url, proxy::desktop_proxy_services());
}

macos_proxy::OrCode<PreparedRoute> PreparedRoute::prepare(const macos_proxy::Route& route) {
  using Mode = vsys::http::ProxyRoute::Mode;
  if (std::holds_alternative<macos_proxy::ClientDefault>(route)) return PreparedRoute({Mode::client_default});
  if (std::holds_alternative<macos_proxy::Direct>(route)) return PreparedRoute({Mode::direct});
  const auto& via = std::get<macos_proxy::Proxy>(route).url;
  // The client takes an http proxy named by host and port, and nothing else.
  const auto parsed = vsys::url::parse(via);
  // A URL with a user name, a path beyond "/" or a query is refused as a whole, not cut down to
  // its host and port.
  if (!parsed || parsed->scheme != "http" || !parsed->host || parsed->host->empty() || !parsed->username.empty() ||
      !parsed->password.empty() || parsed->path != "/" || parsed->query || parsed->fragment) {
    return kConfig;
  }
  // Read once here, so requests configured from this route keep the same exclusions even if the
  // environment changes later.
  auto excluded = vsys::env::get("NO_PROXY");
  if (!excluded) excluded = vsys::env::get("no_proxy");
  return PreparedRoute({Mode::proxy, parsed->href(), excluded.value_or("")});
}

vsys::http::Request PreparedRoute::configure(vsys::http::Request request) const {
  request.route = route_;
  return request;
}

}  // namespace vellumo
