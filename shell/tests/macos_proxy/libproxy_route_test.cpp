// Routes decided with the real libproxy, its configuration pinned to loopback answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "loopback_http.h"
#include "macos_proxy/macos_proxy.h"
#include "proxy/libproxy_services.h"
#include "proxy_lookup.h"
#include "route_text.h"
#include "system/env.h"
#include "testsupport.h"

namespace {

using namespace std::chrono_literals;

using route_text::shown;

// The scripts call no name-lookup function, so running them never leaves this machine.
std::string pac(const std::string& answer) {
  return "function FindProxyForURL(url, host) { return \"" + answer + "\"; }\n";
}

TEST(LibproxyRoute, APacRunsInTheLookupProgramAndOnlyItsFirstAnswerCounts) {
  testsupport::TempDir dir;
  const auto by_file = dir.write("by-url.pac", pac("PROXY 127.0.0.1:39129"));
  testsupport::CannedHttpServer server({{"/proxy.pac", testsupport::HttpResponse{200, {}, pac("PROXY 127.0.0.1:39130")}}});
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
      // libproxy itself answers "direct://" for each of these five.
      {"a script that throws", proxy::PacScript{"function FindProxyForURL(u, h) { throw new Error(\"no\"); }"},
       "network_proxy_config"},
      {"a script that answers nothing", proxy::PacScript{pac("")}, "network_proxy_config"},
      {"a script that answers no text", proxy::PacScript{"function FindProxyForURL(u, h) { return 42; }"},
       "network_proxy_config"},
      {"a script that names nothing usable", proxy::PacScript{pac("GOPHER 127.0.0.1:70")}, "network_proxy_config"},
      {"a script that throws while it loads",
       proxy::PacScript{"throw 1;\nfunction FindProxyForURL(u, h) { return \"DIRECT\"; }"}, "network_proxy_config"},
      // The wrapping keeps strict scripts and the PAC helper functions working.
      {"a strict script", proxy::PacScript{"'use strict';\n" + pac("PROXY 127.0.0.1:39131")},
       "proxy http://127.0.0.1:39131/"},
      {"a script that uses the helper functions",
       proxy::PacScript{"function FindProxyForURL(u, h) {\n"
                        "  return shExpMatch(h, \"*.vellumo.test\") ? \"PROXY 127.0.0.1:39132\" : \"DIRECT\";\n}\n"},
       "proxy http://127.0.0.1:39132/"},
      {"a script by its URL", proxy::PacUrl{"file://" + by_file.string()}, "proxy http://127.0.0.1:39129/"},
      {"a script served on loopback", proxy::PacUrl{server.url("/proxy.pac")}, "proxy http://127.0.0.1:39130/"},
      {"a script URL with nothing there", proxy::PacUrl{"file://" + (dir / "missing.pac").string()}, "network_proxy_config"},
      {"a script server that is not there", proxy::PacUrl{server.url("/gone.pac")}, "network_proxy_config"},
  };
  auto options = testsupport::pinned_proxy_lookup();
  options.script_folder = dir.mkdir("scripts");
  proxy::LibproxyServices services(options);
  for (const auto& c : cases) {
    EXPECT_EQ(shown(vellumo::macos_proxy::execute_pac(services, "https://update.vellumo.test/api/", c.script)), c.route)
        << c.what;
  }
  // Each script's private file is gone once its run is over.
  EXPECT_EQ(testsupport::files_in(options.script_folder), std::vector<std::string>{});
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

// A GNOME session whose proxy settings, a key file in the folder `name`, configure the proxy
// automatically from `pac_url`.
std::map<std::string, std::string> gnome_desktop(const testsupport::TempDir& dir, const std::string& name,
                                                  const std::string& pac_url) {
  return testsupport::gnome_session_with(dir / name, "[system/proxy]\nmode='auto'\nautoconfig-url='" + pac_url + "'\n");
}

TEST(LibproxyRoute, TheDesktopsAnswerForAUrlBecomesItsRoute) {
  testsupport::NoProxyVariables clean;
  testsupport::TempDir dir;
  const auto chooser = dir.write("route.pac", pac("PROXY 127.0.0.1:39128; DIRECT"));
  const auto direct = dir.write("direct.pac", pac("DIRECT"));
  const auto throwing = dir.write("throwing.pac", "function FindProxyForURL(u, h) { throw new Error(\"no\"); }\n");
  int closed_port = 0;
  ::close(testsupport::listen_on_loopback(closed_port, 1));  // nothing listens there now
  const auto unreachable = "http://127.0.0.1:" + std::to_string(closed_port) + "/proxy.pac";
  const auto by_file = [](const std::filesystem::path& path) { return "pac+file://" + path.string(); };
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
      {"a PAC the desktop names", {{"https_proxy", by_file(chooser)}}, "proxy http://127.0.0.1:39128/"},
      {"a PAC that answers DIRECT", {{"https_proxy", by_file(direct)}}, "direct"},
      {"a PAC named for every scheme", {{"http_proxy", by_file(chooser)}}, "proxy http://127.0.0.1:39128/"},
      {"a PAC that is missing", {{"https_proxy", by_file(dir / "missing.pac")}}, "network_proxy_config"},
      {"a PAC that throws", {{"https_proxy", by_file(throwing)}}, "network_proxy_config"},
      {"a PAC on an unreachable address", {{"https_proxy", "pac+" + unreachable}}, "network_proxy_config"},
      {"a PAC, but the host is exempt", {{"https_proxy", by_file(throwing)}, {"no_proxy", "update.vellumo.test"}},
       "direct"},
      {"the desktop's automatic configuration", gnome_desktop(dir, "a", "file://" + chooser.string()),
       "proxy http://127.0.0.1:39128/"},
      {"the desktop's automatic configuration, throwing", gnome_desktop(dir, "b", "file://" + throwing.string()),
       "network_proxy_config"},
      {"the desktop's automatic configuration, unreachable", gnome_desktop(dir, "c", unreachable), "network_proxy_config"},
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

// A KDE session whose kioslaverc, in the folder `name`, holds these proxy settings.
std::map<std::string, std::string> kde_desktop(const testsupport::TempDir& dir, const std::string& name,
                                               const std::string& settings) {
  dir.write(name + "/kioslaverc", "[Proxy Settings]\n" + settings);
  return {{"KDE_FULL_SESSION", "true"}, {"XDG_CONFIG_HOME", (dir / name).string()},
          {"XDG_CONFIG_DIRS", (dir / name / "system").string()}};
}

std::map<std::string, std::string> with(std::map<std::string, std::string> desktop,
                                        const std::map<std::string, std::string>& more) {
  for (const auto& [name, value] : more) desktop[name] = value;
  return desktop;
}

// Automatic discovery: the lookup program has the discovery host's script itself, the way
// libproxy would (reached on loopback through the program's test variable, never by a name
// lookup), and runs it wrapped, so its failures are the proxy's.
TEST(LibproxyRoute, ADiscoveredScriptRunsWrappedAndNoScriptFoundStaysDirect) {
  testsupport::TempDir dir;
  testsupport::CannedHttpServer discovery;
  int closed_port = 0;
  ::close(testsupport::listen_on_loopback(closed_port, 1));
  const std::string port = std::to_string(discovery.port());
  const std::map<std::string, std::string> wpad = {{"http_proxy", "wpad://"}, {proxy::kTestWpadPortVariable, port}};
  const std::string throws = "function FindProxyForURL(u, h) { throw new Error(\"no\"); }\n";
  struct Case {
    const char* what;
    testsupport::HttpResponse answer;  // of the discovery host
    std::map<std::string, std::string> desktop;
    std::string route;
  };
  const std::vector<Case> cases = {
      {"a working script", {200, {}, pac("PROXY 127.0.0.1:39133; DIRECT")}, wpad, "proxy http://127.0.0.1:39133/"},
      {"a script that throws", {200, {}, throws}, wpad, "network_proxy_config"},
      {"an empty script", {200, {}, ""}, wpad, "network_proxy_config"},
      {"a script that answers no text", {200, {}, "function FindProxyForURL(u, h) { return 42; }"}, wpad,
       "network_proxy_config"},
      {"a script past the cap", {200, {}, pac("PROXY 127.0.0.1:39134") + "//" + std::string(2 << 20, 'x')}, wpad,
       "network_proxy_config"},
      {"no script there", {404, {}, "no"}, wpad, "direct"},
      {"a redirect instead of a script", {302, {{"Location", "http://127.0.0.1:" + port + "/other.dat"}}, ""}, wpad,
       "direct"},
      {"no discovery host", {200, {}, throws}, with(wpad, {{proxy::kTestWpadPortVariable, std::to_string(closed_port)}}),
       "direct"},
      {"an exempt host", {200, {}, throws}, with(wpad, {{"no_proxy", "update.vellumo.test"}}), "direct"},
      {"GNOME's automatic mode without a URL", {200, {}, pac("PROXY 127.0.0.1:39135")},
       with(gnome_desktop(dir, "gnome", ""), {{proxy::kTestWpadPortVariable, port}}), "proxy http://127.0.0.1:39135/"},
      {"GNOME's automatic mode, throwing", {200, {}, throws},
       with(gnome_desktop(dir, "gnome", ""), {{proxy::kTestWpadPortVariable, port}}), "network_proxy_config"},
      {"KDE's automatic detection", {200, {}, throws},
       with(kde_desktop(dir, "kde-auto", "ProxyType=3\n"), {{proxy::kTestWpadPortVariable, port}}),
       "network_proxy_config"},
  };
  for (const auto& c : cases) {
    discovery.answer("/wpad.dat", c.answer);
    proxy::LibproxyServices services(testsupport::pinned_proxy_lookup(c.desktop));
    EXPECT_EQ(shown(vellumo::macos_proxy::resolve(services, "https://update.vellumo.test/api/v1/")), c.route) << c.what;
  }
  // Every request went to the discovery host by its own name, and none followed the redirect.
  ASSERT_FALSE(discovery.requests().empty());
  for (const auto& request : discovery.requests()) {
    EXPECT_EQ(request.target, "/wpad.dat");
    EXPECT_EQ(request.headers.at("host"), "wpad");
  }
}

// The desktop's own settings name the proxy: each source is read as libproxy's modules read it,
// and one that cannot be read is the proxy's failure.
TEST(LibproxyRoute, TheDesktopsManualProxyIsTheRouteAndItsExemptionsGoDirect) {
  testsupport::TempDir dir;
  const std::string manual = "[system/proxy]\nmode='manual'\nignore-hosts=['localhost', '*.internal.test']\n";
  const std::string http = "[system/proxy/http]\nhost='127.0.0.1'\nport=3128\n";
  const std::string https = "[system/proxy/https]\nhost='proxy.corp.test'\nport=8443\n";
  const std::string socks = "[system/proxy/socks]\nhost='127.0.0.1'\nport=1080\n";
  const std::string login = "[system/proxy/http]\nhost='127.0.0.1'\nport=3128\nuse-authentication=true\n"
                            "authentication-user='bob'\nauthentication-password='secret'\n";
  int folders = 0;
  const auto gnome = [&](const std::string& settings) {
    return testsupport::gnome_session_with(dir / ("gnome-" + std::to_string(++folders)), settings);
  };
  struct Case {
    const char* what;
    std::map<std::string, std::string> desktop;
    std::string url;
    std::string route;
  };
  const std::vector<Case> cases = {
      {"https through its proxy", gnome(manual + http + https), "https://update.vellumo.test/", "proxy http://proxy.corp.test:8443/"},
      {"http through its proxy", gnome(manual + http + https), "http://update.vellumo.test/", "proxy http://127.0.0.1:3128/"},
      {"an exempt host", gnome(manual + http + https), "https://files.internal.test/", "direct"},
      {"a desktop that keeps GNOME's settings",
       with(gnome(manual + http + https), {{"DESKTOP_SESSION", "cinnamon"}, {"XDG_CURRENT_DESKTOP", "X-Cinnamon"}}),
       "https://update.vellumo.test/", "proxy http://proxy.corp.test:8443/"},
      {"an https proxy before SOCKS", gnome(manual + https + socks), "https://update.vellumo.test/",
       "proxy http://proxy.corp.test:8443/"},
      {"the web proxy for https without its own", gnome(manual + http), "https://update.vellumo.test/",
       "proxy http://127.0.0.1:3128/"},
      {"the web proxy before SOCKS", gnome(manual + http + socks), "https://update.vellumo.test/",
       "proxy http://127.0.0.1:3128/"},
      {"SOCKS first", gnome(manual + socks), "https://update.vellumo.test/", "network_proxy_config"},
      {"an IPv6 proxy", gnome(manual + "[system/proxy/https]\nhost='::1'\nport=3128\n"), "https://update.vellumo.test/",
       "proxy http://[::1]:3128/"},
      {"a host that would name another one", gnome(manual + "[system/proxy/https]\nhost='127.0.0.1/x'\nport=3128\n"),
       "https://update.vellumo.test/", "network_proxy_config"},
      {"a host with a login in it", gnome(manual + "[system/proxy/https]\nhost='bob@127.0.0.1'\nport=3128\n"),
       "https://update.vellumo.test/", "network_proxy_config"},
      {"a proxy with a login", gnome(manual + login + https), "https://update.vellumo.test/", "network_proxy_auth"},
      {"no proxy at all", gnome("[system/proxy]\nmode='none'\n" + http), "https://update.vellumo.test/", "direct"},
      {"GNOME settings without their schemas",
       with(gnome(manual + https), {{"XDG_DATA_DIRS", dir.mkdir("no-schemas").string()}}),
       "https://update.vellumo.test/", "network_proxy_config"},
      {"KDE's manual proxy", kde_desktop(dir, "kde-1", "ProxyType=1\nhttpsProxy=http://127.0.0.1 3129\nNoProxyFor=.internal.test\n"),
       "https://update.vellumo.test/", "proxy http://127.0.0.1:3129/"},
      {"KDE's exemptions", kde_desktop(dir, "kde-2", "ProxyType=1\nhttpsProxy=http://127.0.0.1 3129\nNoProxyFor=.internal.test\n"),
       "https://files.internal.test/", "direct"},
      {"KDE without a proxy", kde_desktop(dir, "kde-3", "ProxyType=0\n"), "https://update.vellumo.test/", "direct"},
      {"KDE leaving it to the variables",
       with(kde_desktop(dir, "kde-4", "ProxyType=4\n"), {{"https_proxy", "http://127.0.0.1:3130"}}),
       "https://update.vellumo.test/", "proxy http://127.0.0.1:3130/"},
      {"KDE's script that throws",
       kde_desktop(dir, "kde-5", "ProxyType=2\nProxy Config Script=file://" +
                                     dir.write("throws.pac", "function FindProxyForURL(u, h) { throw 1; }").string() + "\n"),
       "https://update.vellumo.test/", "network_proxy_config"},
      {"KDE settings that do not read", kde_desktop(dir, "kde-6", "ProxyType=1\nnot a setting\n"),
       "https://update.vellumo.test/", "network_proxy_config"},
  };
  for (const auto& c : cases) {
    proxy::LibproxyServices services(testsupport::pinned_proxy_lookup(c.desktop));
    EXPECT_EQ(shown(vellumo::macos_proxy::resolve(services, c.url)), c.route) << c.what;
  }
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
