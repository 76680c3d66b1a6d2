/*
 * Checks how desktop proxy entries become one route for a URL, or a failure code in its place.
 * FakeProxyServices supplies the settings, the entry list and the outcome of a PAC run, and logs
 * the lookups in asked, so a test sees both the decision and what was requested to reach it.
 * select_route is handed its entries, while resolve starts from a URL and also weighs proxy
 * variables and missing settings. Both results go through shown, which gives the case tables one
 * line to compare. The last two tests cover storing a PAC's answer and writing proxy URLs.
 */
#include "macos_proxy/macos_proxy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "proxy_lookup.h"
#include "route_text.h"
#include "system/env.h"

namespace {

using namespace std::chrono_literals;
using proxy::ProxyDict;
using proxy::ProxyKey;
using vellumo::macos_proxy::OrCode;
using vellumo::macos_proxy::Route;

// Desktop proxy services that answer as the test says and note what they were asked.
class FakeProxyServices : public proxy::SystemProxyServices {
 public:
  // Present by default; a test resets it to stand for a desktop without proxy settings.
  std::optional<proxy::SystemSettings> settings = proxy::SystemSettings{"fake"};
  // Both lookups start out without a list, which ends in network_proxy_config, so a test has to
  // set an answer before it can get a route from it.
  proxy::ProxyLookup entries = proxy::NoProxyList{};
  proxy::ProxyLookup pac_outcome = proxy::NoProxyList{};
  std::vector<std::string> asked;

  std::optional<proxy::SystemSettings> system_settings() override { return settings; }
  proxy::ProxyLookup proxies_for_url(const std::string& url, const proxy::SystemSettings&,
                                     std::chrono::milliseconds) override {
    // The settings and the deadline are left out of the log: tests of this lookup compare the URL
    // alone.
    asked.push_back("entries " + url);
    return entries;
  }
  proxy::ProxyLookup run_pac(const proxy::Pac& pac, const std::string& target, std::chrono::milliseconds deadline) override {
    // A Pac that holds no script is read as a PacUrl below, so the log tells the two kinds apart.
    const auto* script = std::get_if<proxy::PacScript>(&pac);
    asked.push_back("pac " + (script ? "script " + script->text : "url " + std::get<proxy::PacUrl>(pac).url) + " for " +
                    target + " within " + std::to_string(deadline.count()) + " ms");
    return pac_outcome;
  }
};

using route_text::shown;

ProxyDict http_entry(proxy::ProxyValue host, proxy::ProxyValue port) {
  return {{ProxyKey::type, std::string(proxy::kTypeHttps)}, {ProxyKey::host_name, host}, {ProxyKey::port_number, port}};
}


// Only the first entry counts: "none" gives a direct route even with a proxy behind it.
// Credentials have a code of their own, network_proxy_auth, which a user name sets off even when
// empty, and a password even when its value is no text and the host is missing.
TEST(ProxyRoute, TheFirstEntryDecidesAndEveryFaultHasItsCode) {
  const std::string script_pac = std::string(proxy::kTypePacScript);
  struct Case {
    const char* what;
    std::vector<ProxyDict> entries;
    std::string route;
  };
  // The port cases mark the edges of what is accepted: 3128 and the real number 8080.0 pass, while
  // 0, 65,536 and the text "8080" do not. A host has to be text and a script URL has to be a
  // UrlValue; the same characters in the other kind are refused.
  const std::vector<Case> cases = {
      {"no entries", {}, "network_proxy_config"},
      {"none first, a proxy after", {{{ProxyKey::type, std::string("none")}}, http_entry(std::string("p"), 1)}, "direct"},
      {"an https proxy", {http_entry(std::string("proxy.corp"), std::int64_t{3128})}, "proxy http://proxy.corp:3128/"},
      {"a port as a real number", {http_entry(std::string("proxy.corp"), 8080.0)}, "proxy http://proxy.corp:8080/"},
      {"a port as text", {http_entry(std::string("proxy.corp"), std::string("8080"))}, "network_proxy_config"},
      {"port 0", {http_entry(std::string("proxy.corp"), std::int64_t{0})}, "network_proxy_config"},
      {"port 65,536", {http_entry(std::string("proxy.corp"), std::int64_t{65'536})}, "network_proxy_config"},
      {"a host that is no text", {http_entry(proxy::UrlValue{"http://p"}, std::int64_t{1})}, "network_proxy_config"},
      {"an empty user name", {[] {
         auto entry = http_entry(std::string("proxy.corp"), std::int64_t{3128});
         entry[ProxyKey::username] = std::string();
         return entry;
       }()},
       "network_proxy_auth"},
      {"a password without a host", {{{ProxyKey::type, std::string("http")}, {ProxyKey::password, proxy::OtherValue{}}}},
       "network_proxy_auth"},
      {"a socks proxy", {{{ProxyKey::type, std::string("socks")}}}, "network_proxy_config"},
      {"a type that is no text", {{{ProxyKey::type, std::int64_t{1}}}}, "network_proxy_config"},
      {"a script URL given as text", {{{ProxyKey::type, std::string("pac_url")}, {ProxyKey::pac_url, std::string("http://w/p")}}},
       "network_proxy_config"},
  };
  for (const auto& c : cases) {
    FakeProxyServices services;
    // PACs are allowed here, so the empty log below shows that the malformed pac_url entry is
    // refused before anything is run.
    EXPECT_EQ(shown(vellumo::macos_proxy::select_route(services, c.entries, "https://u.example/", true)), c.route)
        << c.what;
    EXPECT_TRUE(services.asked.empty()) << c.what;
  }
}

// Runs each PAC entry twice, once with PACs allowed and once without. The first entry of the PAC's
// answer decides, as in a plain list, but a script in that answer is refused instead of run. An
// empty answer and a failed run share one code; a run past its deadline has its own.
TEST(ProxyRoute, APacIsRunOnceAndItsAnswerIsNeverAnotherPac) {
  const ProxyDict script{{ProxyKey::type, std::string(proxy::kTypePacScript)},
                         {ProxyKey::pac_script, std::string("function FindProxyForURL(u, h) { return 'DIRECT'; }")}};
  const ProxyDict by_url{{ProxyKey::type, std::string(proxy::kTypePacUrl)},
                         {ProxyKey::pac_url, proxy::UrlValue{"http://127.0.0.1:9/proxy.pac"}}};
  struct Case {
    const char* what;
    ProxyDict entry;
    proxy::ProxyLookup outcome;
    std::string route;
  };
  const std::vector<Case> cases = {
      {"a proxy, then direct", script,
       std::vector<ProxyDict>{http_entry(std::string("127.0.0.1"), std::int64_t{3128}), {{ProxyKey::type, std::string("none")}}},
       "proxy http://127.0.0.1:3128/"},
      {"direct", by_url, std::vector<ProxyDict>{{{ProxyKey::type, std::string("none")}}}, "direct"},
      {"another script", script, std::vector<ProxyDict>{script}, "network_proxy_config"},
      {"no answer", by_url, std::vector<ProxyDict>{}, "network_proxy_config"},
      {"a failed run", script, proxy::NoProxyList{}, "network_proxy_config"},
      {"a run past its deadline", by_url, proxy::LookupTimedOut{}, "network_proxy_timeout"},
  };
  for (const auto& c : cases) {
    FakeProxyServices services;
    services.pac_outcome = c.outcome;
    EXPECT_EQ(shown(vellumo::macos_proxy::select_route(services, {c.entry}, "https://u.example/a", true, 250ms)), c.route)
        << c.what;
    ASSERT_EQ(services.asked.size(), 1u) << c.what;
    // The target and the caller's 250 ms have to reach the run unchanged.
    EXPECT_TRUE(services.asked[0].ends_with(" for https://u.example/a within 250 ms")) << services.asked[0];
    // An entry of a PAC's answer is never run as a PAC again.
    FakeProxyServices not_allowed;
    // The same entry with PACs not allowed is a configuration fault, and the empty log shows that
    // it was turned down without a run.
    EXPECT_EQ(shown(vellumo::macos_proxy::select_route(not_allowed, {c.entry}, "https://u.example/a", false)),
              "network_proxy_config");
    EXPECT_TRUE(not_allowed.asked.empty());
  }
}

TEST(ProxyRoute, AProxyVariableForTheSchemeLeavesTheRouteToTheClient) {
  // Has to live through the whole test: a proxy variable inherited from the machine would turn the
  // cases that expect "direct" into "client default".
  testsupport::NoProxyVariables clean;
  struct Case {
    const char* what;
    std::string url;
    std::vector<std::pair<std::string, std::string>> variables;
    bool settings;
    std::string route;
  };
  // An https URL heeds https_proxy and ALL_PROXY but not HTTP_PROXY, and a variable set to nothing
  // counts as unset. Text that is no URL fails even with a matching variable set, so the URL is
  // judged ahead of the variables.
  const std::vector<Case> cases = {
      {"https with its own variable", "https://u.example/", {{"https_proxy", "http://127.0.0.1:1"}}, true, "client default"},
      {"https with the catch-all", "https://u.example/", {{"ALL_PROXY", "http://127.0.0.1:1"}}, true, "client default"},
      {"https ignores the http variable", "https://u.example/", {{"HTTP_PROXY", "http://127.0.0.1:1"}}, true, "direct"},
      {"an empty variable does not count", "https://u.example/", {{"HTTPS_PROXY", ""}}, true, "direct"},
      {"http with its own variable", "http://u.example/", {{"HTTP_PROXY", "http://127.0.0.1:1"}}, true, "client default"},
      {"no desktop settings", "https://u.example/", {}, false, "client default"},
      {"no URL", "u.example", {{"https_proxy", "http://127.0.0.1:1"}}, true, "network_proxy_config"},
  };
  for (const auto& c : cases) {
    // Each variable sits behind a pointer so that the vector can grow without moving it, and all
    // of them last until the end of this case.
    std::vector<std::unique_ptr<vsys::env::ScopedVar>> set;
    for (const auto& [name, value] : c.variables) set.push_back(std::make_unique<vsys::env::ScopedVar>(name, value));
    FakeProxyServices services;
    // The desktop answers "none", so "direct" means that it was asked, and "client default" can
    // only come from a variable or from missing settings.
    services.entries = std::vector<ProxyDict>{{{ProxyKey::type, std::string("none")}}};
    if (!c.settings) services.settings.reset();
    EXPECT_EQ(shown(vellumo::macos_proxy::resolve(services, c.url)), c.route) << c.what;
  }
  FakeProxyServices silent;
  EXPECT_EQ(shown(vellumo::macos_proxy::resolve(silent, "https://u.example/x?y")), "network_proxy_config");
  // The desktop is asked once, with the path and query still on the URL.
  EXPECT_EQ(silent.asked, std::vector<std::string>{"entries https://u.example/x?y"});
  // Services that run auto-configuration while answering may run out of time there.
  FakeProxyServices slow;
  slow.entries = proxy::LookupTimedOut{};
  EXPECT_EQ(shown(vellumo::macos_proxy::resolve(slow, "https://u.example/")), "network_proxy_timeout");
}

// Follows one PendingPac through several completions. Either sign of failure, the flag or a
// missing list, stores network_proxy_config.
TEST(ProxyRoute, APacAnswerIsStoredForItsCallAndALaterAnswerReplacesIt) {
  using vellumo::macos_proxy::pac_completed;
  const proxy::ProxyList direct{{{ProxyKey::type, std::string("none")}}};
  const proxy::ProxyList through{http_entry(std::string("p"), std::int64_t{1})};
  vellumo::macos_proxy::PendingPac pending;
  EXPECT_FALSE(pending.outcome);
  pac_completed(pending, direct, false);
  EXPECT_EQ(pending.outcome, (vellumo::macos_proxy::OrCode<proxy::ProxyList>{direct}));
  pac_completed(pending, through, false);
  EXPECT_EQ(pending.outcome, (vellumo::macos_proxy::OrCode<proxy::ProxyList>{through}));
  const vellumo::macos_proxy::OrCode<proxy::ProxyList> failed{vellumo::macos_proxy::FailureCode{"network_proxy_config"}};
  // The failure flag outweighs the list that comes with it.
  pac_completed(pending, through, true);
  EXPECT_EQ(pending.outcome, failed);
  // Puts a good answer back first; without it the outcome would still be the failure from above,
  // and the missing list would prove nothing.
  pac_completed(pending, direct, false);
  pac_completed(pending, std::nullopt, false);
  EXPECT_EQ(pending.outcome, failed);
}

TEST(ProxyRoute, ProxyUrlsAreWrittenAsTheUrlReaderWritesThem) {
  // Host, port and the expected URL or code. The host is lowercased, port 80 is dropped as the
  // default of http, and an IPv6 address gets brackets unless it has them. A host holding "@", a
  // port, a slash, a backslash or a space is refused, since inside a URL it would be read as more
  // than a host.
  const std::vector<std::tuple<std::string, std::int64_t, std::string>> cases = {
      {"proxy.corp", 8080, "http://proxy.corp:8080/"},
      {"Proxy.Corp", 80, "http://proxy.corp/"},
      {"::1", 3128, "http://[::1]:3128/"},
      {"[::1]", 3128, "http://[::1]:3128/"},
      {"10.0.0.7", 3128, "http://10.0.0.7:3128/"},
      {"user@proxy.corp", 3128, "network_proxy_config"},
      {"proxy.corp:99", 3128, "network_proxy_config"},
      {"proxy.corp/x", 3128, "network_proxy_config"},
      {"a\\b", 3128, "network_proxy_config"},
      {"", 3128, "network_proxy_config"},
      {"exa mple", 3128, "network_proxy_config"},
      {"proxy.corp", 0, "network_proxy_config"},
  };
  for (const auto& [host, port, url] : cases) {
    const auto made = vellumo::macos_proxy::proxy_url(host, port);
    // A failure is compared by its code word, so both outcomes fit the one text column.
    const std::string result = std::holds_alternative<std::string>(made)
                                   ? std::get<std::string>(made)
                                   : std::string(std::get<vellumo::macos_proxy::FailureCode>(made).word);
    EXPECT_EQ(result, url) << host << " " << port;
  }
}

}  // namespace
