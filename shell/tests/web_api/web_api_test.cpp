/*
 * Checks the web service client against servers on loopback, looking both at what goes over the
 * wire and at what is left in the log. Two tests cover the plain string helpers. The others send
 * real requests: submit_feedback against a website whose answer is set per case, then post_json
 * against servers that break the exchange in one particular way. LoopbackWebsite sets the home
 * folder, trusted CA and website origin for as long as it lives, so it has to be built before the
 * client is called. Taking the seen requests empties the list, while the log keeps growing within
 * a test.
 */
#include "web_api/web_api.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api_network/api_network.h"
#include "host/app_config.h"
#include "loopback_http.h"
#include "loopback_website.h"
#include "system/env.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Code = vellumo::NetworkFailureCode;
using testsupport::HttpRequest;
using testsupport::HttpResponse;
using testsupport::LoopbackHttpServer;

// A code without a sentence gives "none", so a missing one shows up as a failed comparison instead
// of an access to an empty optional.
std::string sentence(std::string_view code) { return vellumo::api_network::message(code).value_or("none"); }

// The log holds one JSON value per line. A file that does not exist counts as no records, and a
// line that is not JSON throws out of the parser and fails the test.
std::vector<nlohmann::json> records_in(const fs::path& log) {
  std::vector<nlohmann::json> records;
  if (!fs::exists(log)) return records;
  std::istringstream in(testsupport::read_file(log));
  for (std::string line; std::getline(in, line);) records.push_back(nlohmann::json::parse(line));
  return records;
}

using WebService = webtest::LoopbackWebsite;

// Each request the website saw: its path, type, agent and body.
std::vector<std::string> requests_seen(WebService& service) {
  // Empties the website's list, so a second call returns only what came in between. The body part
  // stays empty for a multipart form, whose content goes to parts instead.
  std::vector<std::string> seen;
  for (const auto& r : service.take_seen()) seen.push_back(r.path + " " + r.content_type + " " + r.agent + " " + r.body);
  return seen;
}

TEST(WebApi, EndpointsHangOffTheWebsiteOrigin) {
  vellumo::ScopedWebsiteSettings website({.origin = "https://site.example", .download_host = "d.example"});
  EXPECT_EQ(vellumo::web_api::api_endpoint("feedback/"), "https://site.example/api/v1/feedback/");
  // Leading slashes are dropped, so both spellings give one address and no double slash after
  // /api/v1/.
  EXPECT_EQ(vellumo::web_api::api_endpoint("//feedback/"), vellumo::web_api::api_endpoint("feedback/"));
}

TEST(WebApi, ErrorCodesAndTheirSentences) {
  using vellumo::web_api::api_error;
  using vellumo::web_api::user_error_message;
  // A string comes back untouched, blanks included, unless it is nothing but blanks: then its JSON
  // form is used, so the quotes make it visible. Other values become compact JSON, 42 giving "42".
  // Null, a missing key and a body that is not an object give the fallback.
  const std::vector<std::pair<std::string, std::string>> errors = {
      {R"({"error":" rate "})", " rate "}, {R"({"error":"  "})", R"("  ")"}, {R"({"error":42})", "42"},
      {R"({"error":{"a":[1]}})", R"({"a":[1]})"}, {R"({"error":null})", "fallback"}, {R"({})", "fallback"},
      {R"(["error"])", "fallback"}};
  for (const auto& [body, code] : errors) EXPECT_EQ(api_error(nlohmann::json::parse(body), "fallback"), code) << body;

  EXPECT_EQ(user_error_message("network_redirect"), sentence(Code::network_redirect));
  // Only the part before the colon selects the sentence; the detail after it is not shown to the
  // user.
  EXPECT_EQ(user_error_message("server_unreachable: tcp connect error"), sentence(Code::server_unreachable));
  EXPECT_EQ(user_error_message("message_required"), "Enter a feedback message before sending.");
  EXPECT_EQ(user_error_message("feedback_rejected"), "Vellumo server error: feedback_rejected");
}

TEST(WebApi, FeedbackIsSentAsCompactSortedJsonAndEveryAnswerIsClassifiedAndLogged) {
  WebService service("/api/v1/feedback/");
  struct Case {
    WebService::Answer answer;
    std::string status;
    std::string message;
    std::string logged;
    nlohmann::json ray = nullptr;
  };
  // At 81 characters this ray must be left out of the log, as must "a/b" with its slash. Both rows
  // keep the null default of Case::ray, while "8a1b-AMS" is logged as it came.
  const std::string long_ray(81, 'a');
  // Status and body decide together. A 201 with ok true is still rejected, though logged as
  // response_received. The error 42 is taken as a code under 200 but makes a 400 an invalid
  // response, whereas the string error under 422 is accepted and turned into its own sentence.
  const std::vector<Case> cases = {
      {{200, R"({"ok":true})", "8a1b-AMS"}, "sent", "Thank you. Your feedback was sent.", "response_received", "8a1b-AMS"},
      {{201, R"({"ok":true})", long_ray}, "rejected", "Vellumo server error: feedback_rejected", "response_received"},
      {{422, R"({"ok":false,"error":"message_required"})", "a/b"}, "rejected",
       "Enter a feedback message before sending.", "server_response"},
      {{200, R"({"ok":false,"error":42})"}, "rejected", "Vellumo server error: 42", "server_response"},
      {{400, R"({"ok":false,"error":42})"}, "unavailable", sentence(Code::network_invalid_response),
       "network_invalid_response"},
      {{400, R"({"ok":false})"}, "unavailable", sentence(Code::network_invalid_response), "network_invalid_response"},
      {{302, R"({"ok":true})"}, "unavailable", sentence(Code::network_redirect), "network_redirect"},
      {{503, "busy"}, "unavailable", sentence(Code::network_service_unavailable), "network_service_unavailable"},
      {{200, "<html>not json</html>"}, "unavailable", sentence(Code::network_invalid_response),
       "network_invalid_response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.status);
    service.answer(c.answer);
    // Both fields carry blanks at their ends, among them the wide space U+3000. The body expected
    // below has neither, and its keys run email, message, version.
    const auto reply = vellumo::web_api::submit_feedback({"  me@example.org\n", "\u3000 The blur missed a face. \n"});
    EXPECT_EQ(reply.ok, c.status == "sent");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.message, c.message);
    // Only the service is asked: a redirect's target never is.
    EXPECT_EQ(requests_seen(service),
              (std::vector<std::string>{R"(/api/v1/feedback/ application/json Vellumo-Desktop/2 {"email":"me@example.org",)"
                                        R"("message":"The blur missed a face.","version":")" +
                                        std::string(vellumo::kAppVersion) + "\"}"}));
    // The log is not cleared between cases, so only the last record belongs to this one.
    const auto records = records_in(service.log());
    ASSERT_FALSE(records.empty());
    const auto& last = records.back();
    EXPECT_EQ(last["operation"], "feedback");
    EXPECT_EQ(last["result"], c.logged);
    EXPECT_EQ(last["httpStatus"], c.answer.status);
    EXPECT_EQ(last["cloudflareRay"], c.ray);
  }
  const auto records = records_in(service.log());
  // Nine cases must leave nine records: one for each exchange, whether it was accepted, rejected
  // or failed.
  EXPECT_EQ(records.size(), cases.size());
  // Nothing the user wrote reaches the log.
  const std::string log = testsupport::read_file(service.log());
  // The website runs on localhost, so "example.org" could only come from the sender's address, and
  // "blur" only from the message.
  EXPECT_EQ(log.find("example.org"), std::string::npos);
  EXPECT_EQ(log.find("blur"), std::string::npos);

  // No address at all is sent as an empty one.
  service.answer({});
  // The default answer, a 200 with ok true, has to be set again first, since the HTML of the last
  // case would otherwise still be served.
  EXPECT_EQ(vellumo::web_api::submit_feedback({std::nullopt, "hi"}).status, "sent");
  // Position 0 means the body starts with this text; the version follows it. The loop has already
  // taken its own requests, so the first one here is the new one.
  EXPECT_EQ(service.take_seen().at(0).body.find(R"({"email":"","message":"hi",)"), 0u);
}

TEST(WebApi, ABlankMessageIsRefusedWithoutTheNetworkOrALogRecord) {
  WebService service("/api/v1/feedback/");
  // The message consists of blanks only, the no-break space U+00A0 among them, so trimming leaves
  // nothing to send.
  const auto reply = vellumo::web_api::submit_feedback({"me@example.org", " \n\t\u00a0"});
  EXPECT_EQ(reply.status, "invalid");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.message, "Enter a feedback message before sending.");
  EXPECT_TRUE(service.take_seen().empty());
  // Asks for the file itself, because records_in returns an empty list for a missing log and an
  // empty one alike.
  EXPECT_FALSE(fs::exists(service.log()));
}

TEST(WebApi, ExchangesThatGetNoUsableAnswer) {
  WebService service("/api/v1/feedback/");
  // A second, unrelated CA. Trusting it in place of the website's own makes the website's
  // certificate fail verification.
  const auto other = testsupport::make_test_pki(service.dir() / "other");
  // A body cut short is a fault only the hand-written server makes.
  HttpResponse cut{200, {{"Content-Length", "100"}}, R"({"ok":true)"};
  // Keeps the declared length of 100 although only 10 bytes of body follow.
  cut.automatic_content_length = false;
  LoopbackHttpServer cut_short([&cut](const HttpRequest&) { return cut; });
  // A service that answers 2 MiB, a well-formed acceptance included, with or without a length.
  const std::string padded = R"({"ok":true,"pad":")" + std::string(2 << 20, 'x') + R"("})";
  // The handlers refer to padded, so it is declared before the servers and outlives them. Read in
  // full, the body would parse as an acceptance; the expected failure therefore comes from its
  // size.
  LoopbackHttpServer announced([&padded](const HttpRequest&) { return HttpResponse{200, {}, padded}; });
  LoopbackHttpServer streamed([&padded](const HttpRequest&) { return testsupport::streamed_response({padded}); });
  LoopbackHttpServer endless([](const HttpRequest&) { return testsupport::endless_response(); });
  testsupport::SilentLoopbackListener silent;
  // Receives the port that was bound. The socket is closed at once, which leaves an address where
  // a connection is refused.
  int closed_port = 0;
  ::close(testsupport::listen_on_loopback(closed_port, 1));

  struct Case {
    const char* what;
    std::string url;
    fs::path trust;
    std::string code;
    // Null where no HTTP answer arrived at all, as with a TLS, connect or timeout failure.
    nlohmann::json status = nullptr;
  };
  const std::vector<Case> cases = {
      {"body cut short", cut_short.url("/api/v1/feedback/"), service.pki().ca_certificate,
       "network_invalid_response", 200},
      {"2 MiB announced", announced.url("/api/v1/feedback/"), service.pki().ca_certificate, "network_invalid_response",
       200},
      {"2 MiB without a length", streamed.url("/api/v1/feedback/"), service.pki().ca_certificate,
       "network_invalid_response", 200},
      {"an answer without an end", endless.url("/api/v1/feedback/"), service.pki().ca_certificate,
       "network_invalid_response", 200},
      {"untrusted certificate", service.url("/api/v1/feedback/"), other.ca_certificate, "network_tls"},
      {"closed port", "https://127.0.0.1:" + std::to_string(closed_port) + "/api/v1/feedback/",
       service.pki().ca_certificate, "network_connect"},
      {"silent listener", "https://127.0.0.1:" + std::to_string(silent.port()) + "/api/v1/x/",
       service.pki().ca_certificate, "network_timeout"},
      {"unreadable address", "https://exa mple/", service.pki().ca_certificate, "network_configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Hides the website's own CA setting for this pass only. It is set before the client is built
    // and stays until after the request.
    vsys::env::ScopedVar trust("SSL_CERT_FILE", c.trust.string());
    // Bounds the wait on the silent listener. The endless answer must end as
    // network_invalid_response, not network_timeout, so reading has to stop before this limit.
    auto client = vellumo::web_api::http_client(1500ms);
    EXPECT_FALSE(client.follow_redirects);
    const auto outcome = vellumo::web_api::post_json(client, c.url, {{"message", "hi"}});
    ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
    EXPECT_EQ(std::get<std::string>(outcome), c.code);
    const auto last = records_in(service.log()).back();
    EXPECT_EQ(last["result"], c.code);
    EXPECT_EQ(last["httpStatus"], c.status);
    // The logged operation follows the address: the feedback path gives "feedback", while
    // /api/v1/x/ and the unreadable address give "request".
    EXPECT_EQ(last["operation"], c.url.ends_with("/api/v1/feedback/") ? "feedback" : "request");
  }
}

}  // namespace
