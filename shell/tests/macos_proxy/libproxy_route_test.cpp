// Routes decided with the real libproxy, its configuration pinned to loopback answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "macos_proxy/macos_proxy.h"
#include "proxy/libproxy_services.h"
#include "proxy_lookup.h"
#include "system/env.h"
#include "system/runtime_dir.h"
#include "testsupport.h"

namespace {

using namespace std::chrono_literals;
using vellumo::macos_proxy::OrCode;
using vellumo::macos_proxy::Route;

std::string shown(const OrCode<Route>& decision) {
  if (const auto* failed = std::get_if<vellumo::macos_proxy::FailureCode>(&decision)) return std::string(failed->word);
  const auto& route = std::get<Route>(decision);
  if (std::holds_alternative<vellumo::macos_proxy::ClientDefault>(route)) return "client default";
  if (std::holds_alternative<vellumo::macos_proxy::Direct>(route)) return "direct";
  return "proxy " + std::get<vellumo::macos_proxy::Proxy>(route).url;
}

// The scripts call no name-lookup function, so running them never leaves this machine.
std::string pac(const std::string& answer) {
  return "function FindProxyForURL(url, host) { return \"" + answer + "\"; }\n";
}

// This process's own proxy variables would decide before libproxy is asked.
struct NoProxyVariables {
  std::vector<std::unique_ptr<vsys::env::ScopedVar>> unset;
  NoProxyVariables() {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
      unset.push_back(std::make_unique<vsys::env::ScopedVar>(name, std::nullopt));
    }
  }
};

TEST(LibproxyRoute, APacRunsInTheLookupProgramAndOnlyItsFirstAnswerCounts) {
  testsupport::TempDir dir;
  const auto by_file = dir.write("by-url.pac", pac("PROXY 127.0.0.1:39129"));
  struct Case {
    const char* what;
    proxy::Pac script;
    std::string route;
  };
  const std::vector<Case> cases = {
      {"a proxy, then direct", proxy::PacScript{pac("PROXY 127.0.0.1:39127; DIRECT")}, "proxy http://127.0.0.1:39127/"},
      {"direct", proxy::PacScript{pac("DIRECT")}, "direct"},
      {"a socks proxy first", proxy::PacScript{pac("SOCKS 127.0.0.1:1080; PROXY 127.0.0.1:3128")}, "network_proxy_config"},
      {"a script that does not parse", proxy::PacScript{"function FindProxyForURL("}, "network_proxy_config"},
      {"a script by its URL", proxy::PacUrl{"file://" + by_file.string()}, "proxy http://127.0.0.1:39129/"},
  };
  proxy::LibproxyServices services(testsupport::pinned_proxy_lookup());
  const auto private_files = testsupport::files_in(vsys::private_runtime_dir());
  for (const auto& c : cases) {
    EXPECT_EQ(shown(vellumo::macos_proxy::execute_pac(services, "https://update.vellumo.test/api/", c.script)), c.route)
        << c.what;
  }
  // Each script's private file is gone once its run is over.
  EXPECT_EQ(testsupport::files_in(vsys::private_runtime_dir()), private_files);
}

TEST(LibproxyRoute, AScriptThatNeverAnswersIsEndedAtTheDeadlineWithNothingLeftBehind) {
  proxy::LibproxyServices services(testsupport::pinned_proxy_lookup());
  const int children_before = testsupport::child_processes();
  const auto started = std::chrono::steady_clock::now();
  const auto decision = vellumo::macos_proxy::execute_pac(
      services, "https://update.vellumo.test/", proxy::PacScript{"function FindProxyForURL(u, h) { for (;;) {} }"}, 300ms);
  const auto spent = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(shown(decision), "network_proxy_timeout");
  EXPECT_GE(spent, 300ms);
  EXPECT_LT(spent, 3s);
  EXPECT_EQ(testsupport::child_processes(), children_before);
}

TEST(LibproxyRoute, TheDesktopsAnswerForAUrlBecomesItsRoute) {
  NoProxyVariables clean;
  testsupport::TempDir dir;
  const auto chooser = dir.write("route.pac", pac("PROXY 127.0.0.1:39128; DIRECT"));
  struct Case {
    const char* what;
    std::map<std::string, std::string> desktop;
    std::string route;
  };
  const std::vector<Case> cases = {
      {"no proxy anywhere", {}, "direct"},
      {"an explicit proxy", {{"https_proxy", "http://127.0.0.1:3128"}}, "proxy http://127.0.0.1:3128/"},
      {"a proxy on port 80", {{"https_proxy", "http://proxy.vellumo.test"}}, "proxy http://proxy.vellumo.test/"},
      {"a proxy with a login", {{"https_proxy", "http://bob:secret@127.0.0.1:3128"}}, "network_proxy_auth"},
      {"a socks proxy", {{"https_proxy", "socks5://127.0.0.1:1080"}}, "network_proxy_config"},
      {"a PAC the desktop names", {{"https_proxy", "pac+file://" + chooser.string()}}, "proxy http://127.0.0.1:39128/"},
  };
  for (const auto& c : cases) {
    proxy::LibproxyServices services(testsupport::pinned_proxy_lookup(c.desktop));
    EXPECT_EQ(shown(vellumo::macos_proxy::resolve(services, "https://update.vellumo.test/api/v1/")), c.route) << c.what;
  }
  // Without its lookup program the desktop offers no settings, and the client's defaults apply.
  auto missing = testsupport::pinned_proxy_lookup();
  missing.lookup_program = dir / "no-such-program";
  proxy::LibproxyServices without(missing);
  EXPECT_EQ(shown(vellumo::macos_proxy::resolve(without, "https://update.vellumo.test/")), "client default");
}

TEST(LibproxyRoute, AnswerLinesBecomeEntriesWithTheKeysTheDecisionReads) {
  using proxy::ProxyKey;
  const std::string none(proxy::kTypeNone);
  const std::string http(proxy::kTypeHttp);
  struct Case {
    std::string line;
    proxy::ProxyDict entry;
  };
  const std::vector<Case> cases = {
      {"direct://", {{ProxyKey::type, none}}},
      {"http://proxy.corp:8080", {{ProxyKey::type, http}, {ProxyKey::host_name, std::string("proxy.corp")},
                                  {ProxyKey::port_number, std::int64_t{8080}}}},
      {"http://[::1]:3128", {{ProxyKey::type, http}, {ProxyKey::host_name, std::string("::1")},
                             {ProxyKey::port_number, std::int64_t{3128}}}},
      {"http://bob:s%40cret@p:1", {{ProxyKey::type, http}, {ProxyKey::host_name, std::string("p")},
                                   {ProxyKey::port_number, std::int64_t{1}}, {ProxyKey::username, std::string("bob")},
                                   {ProxyKey::password, std::string("s@cret")}}},
      {"http://@p:1", {{ProxyKey::type, http}, {ProxyKey::host_name, std::string("p")},
                       {ProxyKey::port_number, std::int64_t{1}}, {ProxyKey::username, std::string()}}},
      {"https://p:443", {{ProxyKey::type, std::string("libproxy:https")}}},
      {"socks5://p:1080", {{ProxyKey::type, std::string("libproxy:socks5")}}},
      {"http://p:99999", {}},
      {"not a proxy", {}},
  };
  for (const auto& c : cases) {
    const auto entries = proxy::entries_from_answer({c.line});
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], c.entry) << c.line;
  }
}

}  // namespace
