// The update check against a loopback product website: one HTTPS server holding the website's
// and the download host's certificate, both reached by name without a port.
#include "website_updater/update_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "host/app_config.h"
#include "http/connect_proxy.h"
#include "loopback_http.h"
#include "no_desktop_proxy.h"
#include "proxy/libproxy_services.h"
#include "proxy_lookup.h"
#include "system/env.h"
#include "system/http_client.h"
#include "testsupport.h"
#include "webshell/fake/fake_web_shell.h"
#include "website_updater/website_updater.h"

namespace {

using namespace std::chrono_literals;
using testsupport::HttpResponse;
using vellumo::WebsiteUpdateStatus;

// One website, its download host, a fake shell and the check's settings, wired together for a
// test. Members are built in declaration order and depend on it: dir_ comes before HOME and the
// certificates, the certificates before trust_ and server_, and server_ before the two name
// mappings that need its port. Destruction runs the other way, so the mappings go before the
// server. Moving a member can make an initialiser read one that is not built yet.
class UpdateSite {
 public:
  UpdateSite()
      : pki_(testsupport::make_test_pki(dir_ / "pki", {"vellumo.test", "downloads.vellumo.test"})),
        trust_("SSL_CERT_FILE", pki_.ca_certificate.string()),
        server_({}, testsupport::LoopbackHttpServer::Tls{pki_.server_certificate, pki_.server_key}),
        to_website_("vellumo.test", 443, server_.port()),
        to_downloads_("downloads.vellumo.test", 443, server_.port()),
        website_({"https://vellumo.test", "downloads.vellumo.test"}),
        shell_(webshell::Builder{}, webshell::Context{}) {
    vellumo::register_website_updater(shell_);
    // Tests get this proxy source unless they replace it through settings() before calling
    // check().
    settings_.proxy_services = std::make_shared<NoDesktopProxy>();
  }

  testsupport::CannedHttpServer& server() { return server_; }
  vellumo::UpdateCheckSettings& settings() { return settings_; }
  const testsupport::TempDir& dir() const { return dir_; }
  // Dereferences the shell's state without a test, so it relies on the shell holding a
  // PendingWebsiteMacosUpdate.
  vellumo::PendingWebsiteMacosUpdate& state() { return *shell_.state().get<vellumo::PendingWebsiteMacosUpdate>(); }
  WebsiteUpdateStatus check() { return vellumo::check_website_macos_update(shell_, settings_); }
  // The metadata path this build asks for.
  std::string metadata_path(const vellumo::UpdateTarget& target = vellumo::build_update_target()) const {
    // For a linux x86_64 target and version 2.1.11 this gives
    // "/api/v1/updater/linux/x86_64/2.1.11/". The version goes in as it is, without
    // percent-encoding, so it matches the request only while the version holds no character that
    // needs escaping, such as "+".
    return "/api/v1/updater/" + target.target + "/" + target.arch + "/" + std::string(vellumo::kAppVersion) + "/";
  }
  // Reads the network log as one JSON document per line. A log that was never created counts as no
  // records, so tests can expect zero without creating it. Text after the last newline is ignored,
  // and a line that is not JSON makes parse throw.
  std::vector<nlohmann::json> log_records() const {
    std::vector<nlohmann::json> records;
    const auto log = dir_ / ".veilcore" / "update-network.log";
    if (!std::filesystem::exists(log)) return records;
    const auto text = testsupport::read_file(log);
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      records.push_back(nlohmann::json::parse(text.substr(start, end - start)));
    }
    return records;
  }
  // The download address of what is pending, "" for nothing.
  std::string pending_url() {
    // Holds the lock while it copies the address out, and returns a string of its own, so the
    // caller keeps nothing that belongs to the pending update.
    auto pending = state().pending.lock();
    return pending && **pending ? (**pending)->update.download_url : "";
  }

 private:
  testsupport::TempDir dir_;
  // log_records() looks for .veilcore/update-network.log below dir_, so HOME has to point there
  // before a check runs.
  vsys::env::ScopedVar home_{"HOME", dir_.path().string()};
  vsys::env::ScopedVar appdata_{"APPDATA", std::nullopt};
  testsupport::NoProxyVariables no_proxy_variables_;
  testsupport::TestPki pki_;
  vsys::env::ScopedVar trust_;
  testsupport::CannedHttpServer server_;
  vsys::http::ScopedConnectTo to_website_;
  vsys::http::ScopedConnectTo to_downloads_;
  vellumo::ScopedWebsiteSettings website_;
  webshell::FakeWebShell shell_;
  vellumo::UpdateCheckSettings settings_;
};

HttpResponse json(const nlohmann::json& document) { return HttpResponse{200, {}, document.dump()}; }
HttpResponse redirect(const std::string& location) { return HttpResponse{302, {{"Location", location}}}; }

// Carries the architecture of the running build, as the expected archive for build_update_target()
// does; the macOS test uses its own addresses.
const std::string kArchive = "https://downloads.vellumo.test/release/linux/Vellumo_9.0.0_" +
                             vellumo::build_update_target().arch + ".tar.gz";
const std::string kUpToDate = "Vellumo is up to date.";

// Builds the full expected reply, message included, so that a comparison covers each field and not
// just the status.
WebsiteUpdateStatus available(const std::string& version, std::optional<std::string> notes = std::nullopt,
                              std::optional<std::string> date = std::nullopt) {
  return WebsiteUpdateStatus::success("available", version, std::move(notes), std::move(date),
                                      "Vellumo " + version + " is ready to install.");
}
WebsiteUpdateStatus current() {
  return WebsiteUpdateStatus::success("current", std::nullopt, std::nullopt, std::nullopt, kUpToDate);
}

// The code at the end of an "unavailable" reply's message, e.g. "(INVALID_RESPONSE)".
std::string closing_code(const WebsiteUpdateStatus& reply) {
  // The search runs from the end, so an earlier bracket in the message does no harm. A message
  // ending in "(RATE_LIMITED)" gives "unavailable (RATE_LIMITED)". Without a bracket the whole
  // message follows the status, and without a message the result is the status and a space.
  const auto& message = reply.message.value_or("");
  const auto open = message.rfind('(');
  return reply.status + " " + (open == std::string::npos ? message : message.substr(open));
}

// All rows run against one site in turn, so each also starts from whatever the row before left
// pending. Rows with a reply are compared as whole JSON text; the others only by status and
// closing code.
TEST(UpdateCheck, TheMetadataDocumentDecidesTheReply) {
  UpdateSite site;
  const auto key = vellumo::build_update_target().platform_keys.front();
  // The form with url and signature at the top level, without a platforms table.
  const auto flat = [](const std::string& version) {
    return nlohmann::json{{"version", version}, {"url", kArchive}, {"signature", "c2ln"}};
  };
  struct Case {
    const char* what;
    HttpResponse answer;
    std::optional<WebsiteUpdateStatus> reply;  // else the closing code below
    std::string code = {};
  };
  auto dated = flat("9.0.0");
  dated["notes"] = "Faster exports.";
  // The expected text keeps the +02:00 offset and the local hour, drops the trailing zero of .250
  // and writes the offset with seconds: "21:30:15.25 +02:00:00".
  dated["pub_date"] = "2025-06-01T21:30:15.250+02:00";
  auto named = flat("9.0.0");
  named.erase("version");
  named["name"] = "9.0.0";
  auto bad_date = flat("9.0.0");
  // No "T", no seconds and no offset, so it is not RFC 3339. The rest of the document is valid,
  // which shows that a bad date alone refuses the whole answer.
  bad_date["pub_date"] = "2025-06-01 21:30";
  // The other platform's entry has a url that is no address at all. The document is still
  // accepted, so an entry for another platform does not spoil this build's one.
  const nlohmann::json platforms{{"version", "9.0.0"},
                                 {"platforms", {{"other-key", {{"url", "x"}, {"signature", "y"}}},
                                                {key, {{"url", kArchive}, {"signature", "c2ln"}}}}}};
  // Here the foreign entry is complete and names a good archive, so the refusal can only come from
  // the missing key.
  const nlohmann::json unknown_platform{{"version", "9.0.0"},
                                        {"platforms", {{"other-key", {{"url", kArchive}, {"signature", "c2ln"}}}}}};
  // Versions are ordered with pre-releases below their release: 9.0.0-beta.1 is newer than this
  // build and is offered, while this build's own version with "-beta.1" is older and counts as
  // current. The endless answer must be cut off by the check itself, since the server never
  // finishes it.
  const std::vector<Case> cases = {
      {"no content", HttpResponse{204}, current()},
      {"a newer build, flat form", json(flat("9.0.0")), available("9.0.0")},
      {"notes and a date", json(dated), available("9.0.0", "Faster exports.", "2025-06-01 21:30:15.25 +02:00:00")},
      {"a leading v", json(flat("v9.0.0")), available("9.0.0")},
      {"the name key", json(named), available("9.0.0")},
      {"this build's platform key", json(platforms), available("9.0.0")},
      {"the same version", json(flat(std::string(vellumo::kAppVersion))), current()},
      {"an older version", json(flat("1.0.0")), current()},
      {"a pre-release of a newer one", json(flat("9.0.0-beta.1")), available("9.0.0-beta.1")},
      {"a pre-release of this one", json(flat(std::string(vellumo::kAppVersion) + "-beta.1")), current()},
      {"an invalid pub_date", json(bad_date), std::nullopt, "unavailable (INVALID_RESPONSE)"},
      {"not JSON", HttpResponse{200, {}, "<html>sign in</html>"}, std::nullopt, "unavailable (INVALID_RESPONSE)"},
      {"an answer that never ends", testsupport::endless_response(), std::nullopt, "unavailable (INVALID_RESPONSE)"},
      {"no platform of this build", json(unknown_platform), std::nullopt, "unavailable (INVALID_RESPONSE)"},
      {"forbidden", HttpResponse{403}, std::nullopt, "unavailable (ACCESS_BLOCKED)"},
      {"too many requests", HttpResponse{429}, std::nullopt, "unavailable (RATE_LIMITED)"},
      {"an archive on the website host",
       json(nlohmann::json{{"version", "9.0.0"}, {"url", "https://vellumo.test/release/linux/a.tar.gz"}, {"signature", "s"}}),
       WebsiteUpdateStatus::error("invalid_update_origin", "The update server returned an untrusted download URL.")},
  };
  for (const auto& c : cases) {
    site.server().answer(site.metadata_path(), c.answer);
    const auto reply = site.check();
    if (c.reply) {
      EXPECT_EQ(vellumo::to_json(reply).dump(), vellumo::to_json(*c.reply).dump()) << c.what;
    } else {
      EXPECT_EQ(closing_code(reply), c.code) << c.what;
    }
    // Checked on each row, because a reply other than "available" must also clear what an earlier
    // row left. "The same version" follows a row that left kArchive pending and has to end with
    // nothing.
    EXPECT_EQ(site.pending_url(), reply.status == "available" ? kArchive : "") << c.what;
  }
  const auto requests = site.server().requests();
  // One request per row, so the failing answers, 429 included, are not retried within a check.
  ASSERT_EQ(requests.size(), cases.size());
  EXPECT_EQ(requests.front().headers.at("accept"), "application/json");
  EXPECT_EQ(requests.front().headers.at("host"), "vellumo.test");
}

// Origins under the reserved names .example and .invalid count as having no update server. The
// check then replies with a configuration error before it touches the network.
TEST(UpdateCheck, ABuildWhoseWebsiteIsAStandInAnswersAtOnceWithoutARequest) {
  UpdateSite site;
  site.server().answer(site.metadata_path(), json({{"version", "9.0.0"}, {"url", kArchive}, {"signature", "c2ln"}}));
  // Leaves an update pending first, so the first pass of the loop shows that the configuration
  // error clears it.
  ASSERT_EQ(site.check().status, "available");
  const auto stand_in = WebsiteUpdateStatus::error("configuration_error", std::string(vellumo::kNoUpdateServer));
  for (const char* origin : {"https://vellumo.example", "https://www.example", "https://updates.invalid:8443"}) {
    // Replaces the fixture's website settings for one pass only; the object ends with the loop
    // body.
    vellumo::ScopedWebsiteSettings website({origin, "downloads.vellumo.example"});
    EXPECT_EQ(vellumo::to_json(site.check()).dump(), vellumo::to_json(stand_in).dump()) << origin;
    EXPECT_EQ(site.pending_url(), "") << origin;
  }
  EXPECT_EQ(site.server().requests().size(), 1u) << "only the first check asked";
  EXPECT_EQ(site.log_records().size(), 0u) << "nothing failed on the way out";
}

// Sets the macOS target explicitly, so the darwin path and keys are exercised whatever platform
// the test is built for.
TEST(UpdateCheck, TheMacosValuesAskForDarwinAndTryTheAppKeyFirst) {
  UpdateSite site;
  site.settings().target = vellumo::macos_update_target();
  const std::string app = "https://downloads.vellumo.test/release/macos/Vellumo_9.0.0_aarch64.app.tar.gz";
  const std::string plain = "https://downloads.vellumo.test/release/macos/Vellumo_9.0.0_aarch64_plain.app.tar.gz";
  struct Case {
    nlohmann::json platforms;
    std::string chosen;
  };
  // The "-app" key wins when both entries are complete. In the last row that entry has no
  // signature, so it is passed over and the plain key's archive is taken instead of the check
  // failing.
  const std::vector<Case> cases = {
      {{{"darwin-aarch64", {{"url", plain}, {"signature", "s"}}}, {"darwin-aarch64-app", {{"url", app}, {"signature", "s"}}}},
       app},
      {{{"darwin-aarch64-app", {{"url", app}, {"signature", "s"}}}, {"darwin-aarch64", {{"url", plain}, {"signature", "s"}}}},
       app},
      {{{"darwin-aarch64-app", {{"url", app}}}, {"darwin-aarch64", {{"url", plain}, {"signature", "s"}}}}, plain},
  };
  for (const auto& c : cases) {
    site.server().answer(site.metadata_path(vellumo::macos_update_target()),
                         json({{"version", "9.0.0"}, {"platforms", c.platforms}}));
    EXPECT_EQ(site.check().status, "available") << c.platforms.dump();
    // The two archives differ only in name and both satisfy the release folder rule, so the
    // pending address tells which key was used.
    EXPECT_EQ(site.pending_url(), c.chosen);
  }
  EXPECT_EQ(site.server().targets().front(), "/api/v1/updater/darwin/aarch64/" + std::string(vellumo::kAppVersion) + "/");
}

// Each refused row breaks one part of the rule: host, scheme, port, path or query. The list of
// paths asked shows that a refused location is never requested, not merely that its answer is
// thrown away.
TEST(UpdateCheck, RedirectsAreFollowedOnlyToTheWebsitesUpdaterPath) {
  UpdateSite site;
  const std::string here = site.metadata_path();
  const auto newer = json({{"version", "9.0.0"}, {"url", kArchive}, {"signature", "c2ln"}});
  struct Case {
    const char* what;
    std::string location;
    std::string status;  // with the closing code for a refusal
    std::vector<std::string> asked;  // the paths the server saw
  };
  const std::vector<Case> cases = {
      {"the same host, absolute", "https://vellumo.test/api/v1/updater/next/", "available", {here, "/api/v1/updater/next/"}},
      {"the same host, relative", "/api/v1/updater/next/", "available", {here, "/api/v1/updater/next/"}},
      {"another host", "https://other.test/api/v1/updater/next/", "unavailable (UNEXPECTED_REDIRECT)", {here}},
      {"the download host", "https://downloads.vellumo.test/api/v1/updater/next/", "unavailable (UNEXPECTED_REDIRECT)", {here}},
      {"plain http", "http://vellumo.test/api/v1/updater/next/", "unavailable (UNEXPECTED_REDIRECT)", {here}},
      {"an explicit port", "https://vellumo.test:8443/api/v1/updater/next/", "unavailable (UNEXPECTED_REDIRECT)", {here}},
      {"outside the updater path", "https://vellumo.test/login", "unavailable (UNEXPECTED_REDIRECT)", {here}},
      {"with a query", "https://vellumo.test/api/v1/updater/next/?x=1", "unavailable (UNEXPECTED_REDIRECT)", {here}},
  };
  for (const auto& c : cases) {
    testsupport::CannedHttpServer& server = site.server();
    // The server's record grows over the whole test, so the length before the check marks where
    // this row's requests begin.
    const auto before = server.targets().size();
    server.answer(here, redirect(c.location));
    // Set for refused rows too: if the redirect were followed by mistake, the check would find a
    // valid update and the row would fail.
    server.answer("/api/v1/updater/next/", newer);
    // Only the expected length is compared. A success has no closing code, so closing_code gives
    // "available Vellumo 9.0.0 is ready to install." and the first nine characters are
    // "available".
    EXPECT_EQ(closing_code(site.check()).substr(0, c.status.size()), c.status) << c.what;
    const auto targets = server.targets();
    EXPECT_EQ(std::vector<std::string>(targets.begin() + static_cast<long>(before), targets.end()), c.asked) << c.what;
  }
  // A website origin with a path builds an endpoint the metadata rule refuses at once.
  {
    // The origin passes the endpoint rule, but the path becomes /base/api/v1/updater/..., which
    // does not start with the updater path, so the same destination rule that guards redirects
    // refuses the first address.
    vellumo::ScopedWebsiteSettings based({"https://vellumo.test/base", "downloads.vellumo.test"});
    EXPECT_EQ(closing_code(site.check()), "unavailable (UNEXPECTED_REDIRECT)");
  }
  {
    // Plain http is refused earlier, when the endpoint is built. That is a configuration error
    // with its own message and it writes no log record.
    vellumo::ScopedWebsiteSettings plain({"http://vellumo.test", "downloads.vellumo.test"});
    EXPECT_EQ(site.check(), WebsiteUpdateStatus::error("configuration_error",
                                                       "The configured Vellumo update server address is invalid."));
  }
  const auto records = site.log_records();
  // Six refused rows in the table and the /base origin make seven; the two followed redirects and
  // the http origin add none.
  ASSERT_EQ(records.size(), 7u);  // one per refusal of check_with_proxy
  EXPECT_EQ(records.back()["operation"], "update_check");
  EXPECT_EQ(records.back()["result"], "network_redirect");
}

TEST(UpdateCheck, FiveRedirectsAreFollowedAndASixthIsRefused) {
  UpdateSite site;
  const auto hop = [](int n) { return "/api/v1/updater/hop" + std::to_string(n) + "/"; };
  site.server().answer(site.metadata_path(), redirect(hop(1)));
  for (int n = 1; n <= 5; ++n) site.server().answer(hop(n), redirect(hop(n + 1)));
  // Replaces the redirect that the loop just set for hop 5, so the chain ends there with a
  // document after exactly five redirects.
  site.server().answer(hop(5), json({{"version", "9.0.0"}, {"url", kArchive}, {"signature", "c2ln"}}));
  EXPECT_EQ(site.check().status, "available");
  // The metadata path and five hops.
  EXPECT_EQ(site.server().targets().size(), 6u);

  site.server().answer(hop(5), redirect(hop(6)));
  // Hop 6 holds a valid update, so a check that followed one redirect too many would report
  // "available" instead of the refusal.
  site.server().answer(hop(6), json({{"version", "9.0.0"}, {"url", kArchive}, {"signature", "c2ln"}}));
  EXPECT_EQ(closing_code(site.check()), "unavailable (UNEXPECTED_REDIRECT)");
  // Six more requests in the second check: the sixth redirect is received from hop 5 and refused
  // before it is followed.
  EXPECT_EQ(site.server().targets().size(), 12u);  // hop 6 was never asked for
  EXPECT_EQ(site.pending_url(), "");
}

// The budget covers the whole check, the proxy decision included, and not just the HTTP request.
// Both ways of running out give the same REQUEST_TIMEOUT code.
TEST(UpdateCheck, TheBudgetEndsTheCheckBeforeOrDuringARequest) {
  UpdateSite site;
  // The route decision alone outlasts the budget: no request starts.
  site.settings().budget = 100ms;
  // 150 ms of proxy lookup against a budget of 100 ms, so the time is already spent when the
  // request would start.
  site.settings().proxy_services = std::make_shared<NoDesktopProxy>(150ms);
  site.server().answer(site.metadata_path(), HttpResponse{204});
  EXPECT_EQ(closing_code(site.check()), "unavailable (REQUEST_TIMEOUT)");
  EXPECT_TRUE(site.server().targets().empty());

  // A request still running when the budget ends is cut off.
  site.settings().budget = 300ms;
  site.settings().proxy_services = std::make_shared<NoDesktopProxy>();
  // The announced length of 2 matches the body sent later, so the answer is well formed and only
  // late.
  HttpResponse slow{200, {{"Content-Length", "2"}}};
  slow.stream = [](const HttpResponse::Send& send) {
    std::this_thread::sleep_for(700ms);
    send("{}");
  };
  site.server().answer(site.metadata_path(), slow);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(closing_code(site.check()), "unavailable (REQUEST_TIMEOUT)");
  // 650 ms lies between the 300 ms budget and the 700 ms the server waits. Finishing below it
  // shows that the check was cut off and did not wait for the body.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 650ms);
  // Both timeouts are logged, including the one that never sent a request.
  EXPECT_EQ(site.log_records().size(), 2u);
}

TEST(UpdateCheck, OnlyAnAvailableReplyLeavesAnUpdatePendingAndARefusedCheckKeepsIt) {
  UpdateSite site;
  site.server().answer(site.metadata_path(), json({{"version", "9.0.0"}, {"url", kArchive}, {"signature", "c2ln"}}));
  ASSERT_EQ(site.check().status, "available");
  {
    // The guard lives until the end of this block and marks an install as running, which is what
    // makes the check below answer "busy".
    auto begun = vellumo::WebsiteUpdateOperationGuard::begin(site.state(), vellumo::WebsiteUpdateOperation::Installing);
    ASSERT_TRUE(std::holds_alternative<vellumo::WebsiteUpdateOperationGuard>(begun));
    EXPECT_EQ(site.check(), WebsiteUpdateStatus::error("busy", "Vellumo is already downloading or installing an update."));
    // A busy reply is the exception to the clearing rule: the install in progress still needs its
    // pending update.
    EXPECT_EQ(site.pending_url(), kArchive);
  }
  site.server().answer(site.metadata_path(), HttpResponse{204});
  // With the guard gone the check runs again, and "current" clears the pending update.
  EXPECT_EQ(site.check(), current());
  EXPECT_EQ(site.pending_url(), "");
  EXPECT_EQ(site.server().targets().size(), 2u);  // the refused check asked nothing
}

// Runs the check end to end with a real PAC lookup, then repeats it with a redirect to another
// host. The two halves share one site, so the second also shows that a refusal drops the update
// the first one found.
TEST(UpdateCheck, ANewerBuildIsFoundThroughTheProxyALoopbackPacChoseAndAForeignRedirectIsRefused) {
  UpdateSite site;
  testsupport::LoopbackConnectProxy tunnel;
  // The desktop's settings name a PAC; libproxy runs it in its lookup program.
  const auto chooser = site.dir().write("route.pac", "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:" +
                                                         std::to_string(tunnel.port()) + "; DIRECT\"; }\n");
  site.settings().proxy_services = std::make_shared<proxy::LibproxyServices>(
      testsupport::pinned_proxy_lookup({{"https_proxy", "pac+file://" + chooser.string()}}));
  site.server().answer(site.metadata_path(), json({{"version", "9.0.0"},
                                                   {"notes", "Sharper masks."},
                                                   {"pub_date", "2025-06-01T09:05:00Z"},
                                                   {"url", kArchive},
                                                   {"signature", "c2ln"}}));
  // Compared as raw text, which fixes the key names and their order as well as the values. The
  // hour loses its leading zero and a missing fraction is written as ".0".
  EXPECT_EQ(vellumo::to_json(site.check()).dump(),
            R"({"ok":true,"status":"available","latestVersion":"9.0.0","notes":"Sharper masks.",)"
            R"("pubDate":"2025-06-01 9:05:00.0 +00:00:00","message":"Vellumo 9.0.0 is ready to install."})");
  // The script also allows DIRECT, so the reply alone would not prove the proxy was used. One
  // recorded target shows that it was.
  EXPECT_EQ(tunnel.targets(), std::vector<std::string>{"127.0.0.1:" + std::to_string(site.server().port())});
  EXPECT_EQ(site.pending_url(), kArchive);
  {
    // The pending update's client keeps the route it was found by.
    auto pending = site.state().pending.lock();
    // The lock named pending ends with this block, before check() and pending_url() run again
    // below. The hook is applied to a default request, so the proxy route seen afterwards must
    // come from the hook.
    vsys::http::Request request;
    (**pending)->update.client_hook(request);
    EXPECT_EQ(request.route.mode, vsys::http::ProxyRoute::Mode::proxy);
    EXPECT_FALSE(request.follow_redirects);
  }

  // The path is the permitted updater path and only the host is foreign, as when a network answers
  // with its sign-in page.
  site.server().answer(site.metadata_path(), redirect("https://sign-in.example.test/api/v1/updater/"));
  EXPECT_EQ(site.check(),
            WebsiteUpdateStatus::error("unavailable",
                                       "The update request returned an unsupported redirect. Complete any network "
                                       "sign-in in your browser, then retry. (UNEXPECTED_REDIRECT)"));
  EXPECT_EQ(site.pending_url(), "");
  const auto records = site.log_records();
  // One record for two checks: the successful one logged nothing.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["operation"], "update_check");
  EXPECT_EQ(records[0]["result"], "network_redirect");
  EXPECT_EQ(records[0]["appVersion"], std::string(vellumo::kAppVersion));
}

}  // namespace
