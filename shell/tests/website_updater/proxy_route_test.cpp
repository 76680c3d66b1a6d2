/*
 * Checks how a proxy choice becomes the route of an HTTP request. The first test turns route
 * values into client routes without any network, the second feeds the decision from fake in-memory
 * proxy services, and the last runs the whole chain: decide, prepare, configure, then fetch from a
 * loopback HTTPS site and look at what a loopback tunnel saw. Environment variables are
 * process-wide state, so each test opens with a NoProxyVariables object, and cases that need
 * variables hold them only while they run.
 */
#include "website_updater/proxy_route.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/connect_proxy.h"
#include "loopback_http.h"
#include "proxy_lookup.h"
#include "system/env.h"
#include "testsupport.h"

namespace {

using namespace std::chrono_literals;
using Mode = vsys::http::ProxyRoute::Mode;
using vellumo::PreparedRoute;
using vellumo::macos_proxy::FailureCode;
using vellumo::macos_proxy::Route;


std::string shown(const vellumo::macos_proxy::OrCode<PreparedRoute>& prepared) {
  if (const auto* failed = std::get_if<FailureCode>(&prepared)) return std::string(failed->word);
  const auto& route = std::get<PreparedRoute>(prepared).client_route();
  switch (route.mode) {
    case Mode::client_default:
      return "client default";
    case Mode::direct:
      return "direct";
    case Mode::proxy:
      return "proxy " + route.url + " except '" + route.no_proxy + "'";
  }
  // Reached only if mode holds a value outside the three cases above; the text matches no expected
  // string, so such a route fails its test.
  return "?";
}

// The table covers three things: the mode each route maps to, which exclusion variable wins, and
// which proxy URLs are refused. NO_PROXY wins over no_proxy even when it is set to an empty
// string, so the test is "is it set", not "does it have text". A socks scheme, a login, a path or
// an empty URL gives network_proxy_config instead of a route.
TEST(PreparedRoute, EachRouteBecomesTheClientsRouteWithTheExclusionsOfTheMomentItIsPrepared) {
  testsupport::NoProxyVariables clean;
  struct Case {
    const char* what;
    Route route;
    std::vector<std::pair<std::string, std::string>> variables;
    std::string prepared;
  };
  const std::vector<Case> cases = {
      {"client default", vellumo::macos_proxy::ClientDefault{}, {{"NO_PROXY", "a.test"}}, "client default"},
      {"direct", vellumo::macos_proxy::Direct{}, {}, "direct"},
      {"a proxy", vellumo::macos_proxy::Proxy{"http://127.0.0.1:3128/"}, {}, "proxy http://127.0.0.1:3128/ except ''"},
      {"an IPv6 proxy", vellumo::macos_proxy::Proxy{"http://[::1]:3128/"}, {}, "proxy http://[::1]:3128/ except ''"},
      {"NO_PROXY first", vellumo::macos_proxy::Proxy{"http://p.test/"}, {{"NO_PROXY", "a.test,b.test"}, {"no_proxy", "c.test"}},
       "proxy http://p.test/ except 'a.test,b.test'"},
      {"no_proxy alone", vellumo::macos_proxy::Proxy{"http://p.test/"}, {{"no_proxy", "c.test"}},
       "proxy http://p.test/ except 'c.test'"},
      {"an empty NO_PROXY is set", vellumo::macos_proxy::Proxy{"http://p.test/"}, {{"NO_PROXY", ""}, {"no_proxy", "c.test"}},
       "proxy http://p.test/ except ''"},
      {"a socks proxy", vellumo::macos_proxy::Proxy{"socks5://p.test:1080/"}, {}, "network_proxy_config"},
      {"a proxy with a login", vellumo::macos_proxy::Proxy{"http://bob@p.test:1/"}, {}, "network_proxy_config"},
      {"a proxy with a path", vellumo::macos_proxy::Proxy{"http://p.test:1/x"}, {}, "network_proxy_config"},
      {"no URL", vellumo::macos_proxy::Proxy{""}, {}, "network_proxy_config"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that one row's variables end with that row. They must still be
    // alive when prepare() runs below, because the exclusions are read at that moment.
    std::vector<std::unique_ptr<vsys::env::ScopedVar>> set;
    for (const auto& [name, value] : c.variables) set.push_back(std::make_unique<vsys::env::ScopedVar>(name, value));
    EXPECT_EQ(shown(PreparedRoute::prepare(c.route)), c.prepared) << c.what;
  }

  // Configuring a request changes its route and nothing else.
  const auto prepared = std::get<PreparedRoute>(PreparedRoute::prepare(vellumo::macos_proxy::Direct{}));
  // Every field given here differs from the route, so the checks below show that url, timeout and
  // the redirect flag pass through unchanged while route becomes direct.
  const auto request = prepared.configure({.url = "https://update.vellumo.test/", .timeout = 7s, .follow_redirects = false});
  EXPECT_EQ(request.url, "https://update.vellumo.test/");
  EXPECT_EQ(request.timeout, 7s);
  EXPECT_FALSE(request.follow_redirects);
  EXPECT_EQ(request.route, (vsys::http::ProxyRoute{Mode::direct}));
  // A default-constructed PreparedRoute equals the client's own default route.
  EXPECT_EQ(PreparedRoute().client_route(), vsys::http::ProxyRoute{});
}

// Proxy services that answer every URL with one entry, or fail.
class OneAnswer : public proxy::SystemProxyServices {
 public:
  explicit OneAnswer(bool fail) : fail_(fail) {}
  // Throws when told to fail, which lets a test see what proxy_route does with an exception raised
  // inside the services.
  std::optional<proxy::SystemSettings> system_settings() override {
    if (fail_) throw std::runtime_error("the services went away");
    return proxy::SystemSettings{"fake"};
  }
  proxy::ProxyLookup proxies_for_url(const std::string& url, const proxy::SystemSettings&,
                                     std::chrono::milliseconds) override {
    // Kept so that a test can check the exact URL text handed to the services.
    asked = url;
    // One entry of type "none", which the decision reads as a direct connection.
    return proxy::ProxyList{{{proxy::ProxyKey::type, std::string(proxy::kTypeNone)}}};
  }
  proxy::ProxyLookup run_pac(const proxy::Pac&, const std::string&, std::chrono::milliseconds) override {
    return proxy::NoProxyList{};
  }
  std::string asked;

 private:
  bool fail_;
};

TEST(ProxyRouteDecision, RunsOnThePoolAndADecisionThatCannotDeliverIsAConfigurationFault) {
  testsupport::NoProxyVariables clean;
  vdispatch::BlockingPool pool;
  const auto url = *vsys::url::parse("https://Update.Vellumo.test:443/api/v1/updater/");
  OneAnswer answers(false);
  EXPECT_EQ(vellumo::proxy_route(pool, url, answers), (vellumo::macos_proxy::OrCode<Route>{vellumo::macos_proxy::Direct{}}));
  EXPECT_EQ(answers.asked, "https://update.vellumo.test/api/v1/updater/");
  OneAnswer failing(true);
  EXPECT_EQ(vellumo::proxy_route(pool, url, failing),
            (vellumo::macos_proxy::OrCode<Route>{FailureCode{"network_proxy_config"}}));
}

// Each row names the variables of this process, the expected kind of route and the CONNECT targets
// the tunnel should have seen. An empty target list means the request went straight to the site.
TEST(ProxyRouteDecision, TheRouteTheDesktopChoseCarriesTheRequest) {
  testsupport::NoProxyVariables clean;
  testsupport::TempDir dir;
  const auto pki = testsupport::make_test_pki(dir / "pki", {"update.vellumo.test"});
  vsys::env::ScopedVar trust("SSL_CERT_FILE", pki.ca_certificate.string());
  testsupport::LoopbackHttpServer site([](const testsupport::HttpRequest&) { return testsupport::HttpResponse{200, {}, "{}"}; },
                                       testsupport::LoopbackHttpServer::Tls{pki.server_certificate, pki.server_key});
  const vsys::http::ScopedConnectTo to_site("update.vellumo.test", 443, site.port());
  vdispatch::BlockingPool pool;
  const auto url = *vsys::url::parse("https://update.vellumo.test/api/v1/updater/linux/x86_64/1.0.0/");
  // The tunnel sees this loopback address rather than the host name, because to_site redirects
  // update.vellumo.test:443 to the site's port.
  const std::string site_target = "127.0.0.1:" + std::to_string(site.port());

  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> variables;  // of this process
    std::string route;
    std::vector<std::string> tunnelled;
    // A GNOME desktop's manual proxy with these exempt hosts, instead of a PAC.
    std::optional<std::string> manual_except = std::nullopt;
  };
  // In the second row the route is still "proxy" but nothing is tunnelled: the exclusion is
  // applied when the request is made, not when the route is chosen. In the last row the desktop's
  // own exempt list matches, so the decision itself is already direct.
  const std::vector<Case> cases = {
      {"the PAC's proxy", {}, "proxy", {site_target}},
      {"the PAC's proxy, but the host is excluded", {{"NO_PROXY", "update.vellumo.test"}}, "proxy", {}},
      {"the client's own proxy variable", {{"HTTPS_PROXY", "tunnel"}}, "client default", {site_target}},
      {"the desktop's manual proxy", {}, "proxy", {site_target}, "'localhost'"},
      {"the desktop's manual proxy, but the host is exempt", {}, "direct", {}, "'localhost', '*.vellumo.test'"},
  };
  int desktops = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new tunnel for each row, so targets() starts empty. Its port is known only now, which is
    // why the script, the desktop settings and the "tunnel" placeholder are filled in inside the
    // loop.
    testsupport::LoopbackConnectProxy tunnel;
    const auto script = dir.write("route.pac", "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:" +
                                                   std::to_string(tunnel.port()) + "; DIRECT\"; }\n");
    // The https_proxy entry goes to the lookup and is not set through ScopedVar, so it stays apart
    // from the rows that set variables of this process.
    const auto settings =
        c.manual_except ? testsupport::gnome_session_with(
                              dir / ("desktop-" + std::to_string(++desktops)),
                              "[system/proxy]\nmode='manual'\nignore-hosts=[" + *c.manual_except +
                                  "]\n[system/proxy/https]\nhost='127.0.0.1'\nport=" + std::to_string(tunnel.port()) + "\n")
                        : std::map<std::string, std::string>{{"https_proxy", "pac+file://" + script.string()}};
    proxy::LibproxyServices desktop(testsupport::pinned_proxy_lookup(settings));
    std::vector<std::unique_ptr<vsys::env::ScopedVar>> set;
    for (const auto& [name, value] : c.variables) {
      set.push_back(std::make_unique<vsys::env::ScopedVar>(name, value == "tunnel" ? tunnel.url() : value));
    }
    const auto route = vellumo::proxy_route(pool, url, desktop);
    ASSERT_TRUE(std::holds_alternative<Route>(route));
    const auto prepared = PreparedRoute::prepare(std::get<Route>(route));
    ASSERT_TRUE(std::holds_alternative<PreparedRoute>(prepared));
    // Only the start is compared, since the rest of a proxy route holds the tunnel's changing
    // port.
    EXPECT_TRUE(shown(prepared).starts_with(c.route)) << shown(prepared);
    std::string body;
    vsys::http::get(std::get<PreparedRoute>(prepared).configure({.url = url.href(), .timeout = 5s}),
                    {.on_chunk = [&body](std::string_view chunk) { body += chunk; }});
    EXPECT_EQ(body, "{}");
    // The body is "{}" whichever way the request travelled, and the PAC also offers DIRECT, so
    // only the tunnel's record proves the path taken.
    EXPECT_EQ(tunnel.targets(), c.tunnelled);
  }
}

}  // namespace
