/*
 * Checks how the app names and records network failures: an HTTP error becomes a short code, a
 * code becomes a sentence for the user, and an outcome becomes one JSON line in a log of limited
 * size. The tests call the functions directly and read the log back from a temporary folder
 * through lines_of and only_record. Tests that depend on the website settings or on environment
 * variables put scoped replacements in place first. The death test runs in a child process,
 * because it leaves the shared diagnostic lock unusable for the rest of that process.
 */
#include "api_network/api_network.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host/app_config.h"
#include "system/env.h"
#include "system/errors.h"
#include "system/runtime_dir.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vellumo::api_network::record;
using vsys::http::HttpError;
using vsys::http::HttpFailure;

// An error of the client with the given kind and cause messages, the first cause first.
HttpError client_error(HttpFailure failure, const std::vector<std::string>& causes, const std::string& own = "failed") {
  // The chain is built from the last cause back to the first, as each error wraps the one made
  // before it. For {"a", "b"}, b is made with no cause and a then wraps b, so a reader meets a
  // first. An empty list leaves a null pointer, which is an error without causes.
  std::exception_ptr chain;
  for (auto it = causes.rbegin(); it != causes.rend(); ++it) chain = std::make_exception_ptr(vsys::Error(*it, chain));
  return HttpError(own, failure, 0, chain);
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(testsupport::read_file(path));
  // getline strips the line break, and a break at the very end adds no empty line, so a log with
  // one finished record gives one entry.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

nlohmann::json only_record(const fs::path& log) {
  const auto lines = lines_of(log);
  // A fatal assertion cannot be used in a function that returns a value, so the check goes on
  // after a failure. The null JSON returned for an empty log keeps back() from being called on an
  // empty vector.
  EXPECT_EQ(lines.size(), 1u);
  return lines.empty() ? nlohmann::json() : nlohmann::json::parse(lines.back());
}

TEST(ApiNetwork, ClassifiesClientErrorsByKindAndCause) {
  struct Case {
    HttpFailure failure;
    std::vector<std::string> causes;
    std::string_view code;
  };
  // The rows also fix which rule wins. A timeout stays a timeout even with certificate text in its
  // causes, while that text outranks the connect and other kinds. Causes after the first are
  // searched too, and without regard to case, as Certificate_Unknown in a second cause shows. When
  // no cause text matches, the kind alone gives the code.
  const std::vector<Case> cases = {
      {HttpFailure::timeout, {"invalid peer certificate: UnknownIssuer"}, "network_timeout"},
      {HttpFailure::connect, {"invalid peer certificate: UnknownIssuer"}, "network_tls"},
      {HttpFailure::other, {"error sending request", "received fatal alert: Certificate_Unknown"}, "network_tls"},
      {HttpFailure::connect, {"error trying to connect", "Proxy Authentication Required"}, "network_proxy_auth"},
      {HttpFailure::connect, {"proxy authorization missing"}, "network_proxy_auth"},
      {HttpFailure::connect, {"dns error: failed to lookup address information"}, "network_dns"},
      {HttpFailure::connect, {"Failed to lookup address"}, "network_dns"},
      {HttpFailure::connect, {"No such host is known."}, "network_dns"},
      // A handshake failure names neither a certificate nor an issuer: the kind decides.
      {HttpFailure::connect, {"tls handshake failed"}, "network_connect"},
      {HttpFailure::build, {"relative URL without a base"}, "network_configuration"},
      {HttpFailure::build, {}, "network_configuration"},
      {HttpFailure::connect, {"tcp connect error: Connection refused"}, "network_connect"},
      {HttpFailure::decode, {"Transferred a partial file"}, "network_invalid_response"},
      {HttpFailure::other, {}, "network_unavailable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vellumo::api_network::error_code(client_error(c.failure, c.causes)), c.code) << c.causes.size();
  }
  // The error's own message is never read, only its causes.
  EXPECT_EQ(vellumo::api_network::error_code(client_error(HttpFailure::other, {}, "dns error: certificate")),
            "network_unavailable");
}

TEST(ApiNetwork, WebApiSentencesEndInTheirCodeAndNameTheWebsite) {
  vellumo::ScopedWebsiteSettings website({"https://vellumo.test", "downloads.vellumo.test"});
  // Several codes may share one ending: network_connect, network_unavailable and
  // server_unreachable all end in CONNECTION_FAILED.
  const std::vector<std::pair<std::string_view, std::string_view>> codes = {
      {"network_tls", "(TLS_CERTIFICATE)"},
      {"network_dns", "(DNS_LOOKUP)"},
      {"network_proxy_auth", "(PROXY_AUTHENTICATION)"},
      {"network_proxy_config", "(PROXY_CONFIGURATION)"},
      {"network_proxy_timeout", "(PROXY_TIMEOUT)"},
      {"network_configuration", "(NETWORK_CONFIGURATION)"},
      {"network_timeout", "(REQUEST_TIMEOUT)"},
      {"network_connect", "(CONNECTION_FAILED)"},
      {"network_unavailable", "(CONNECTION_FAILED)"},
      {"server_unreachable", "(CONNECTION_FAILED)"},
      {"network_redirect", "(UNEXPECTED_REDIRECT)"},
      {"network_rate_limited", "(RATE_LIMITED)"},
      {"network_access_denied", "(ACCESS_BLOCKED)"},
      {"invalid_server_response", "(INVALID_RESPONSE)"},
      {"network_invalid_response", "(INVALID_RESPONSE)"},
      {"network_service_unavailable", "(SERVICE_UNAVAILABLE)"},
      {"network_endpoint_unavailable", "(ENDPOINT_UNAVAILABLE)"},
  };
  for (const auto& [code, suffix] : codes) {
    const auto text = vellumo::api_network::message(code);
    // A code without a sentence has to stop the test here, since the next check dereferences the
    // optional.
    ASSERT_TRUE(text) << code;
    EXPECT_TRUE(text->ends_with(std::string(". ") + std::string(suffix))) << *text;
  }
  EXPECT_EQ(vellumo::api_network::message("network_connect"), vellumo::api_network::message("server_unreachable"));
  EXPECT_NE(vellumo::api_network::message("network_dns")->find("vellumo.test"), std::string::npos);
  EXPECT_NE(vellumo::api_network::message("network_timeout")->find("vellumo.test"), std::string::npos);
  EXPECT_NE(vellumo::api_network::message("network_connect")->find("reach vellumo.test over HTTPS"), std::string::npos);
  // Codes are matched exactly, so another case, a missing prefix or an empty string gives no
  // sentence. The first two names are results that a record accepts, but they have no text for the
  // user.
  for (const char* none : {"update_signature_invalid", "response_received", "Network_tls", "rate_limited", ""}) {
    EXPECT_EQ(vellumo::api_network::message(none), std::nullopt) << none;
  }
}

TEST(ApiNetwork, ARecordHoldsOnlyItsSevenKnownValuesInKeyOrder) {
  testsupport::TempDir dir;
  // The logs folder does not exist yet, so the record can be read back only if record creates the
  // folder itself.
  const fs::path log = dir / "logs" / "api-network.log";
  record(log, "feedback", "network_service_unavailable", 503, "8a1b2c3d4e5f-AMS");
  const auto line = lines_of(log).at(0);
  // The pattern fixes the key order and the literal version and platform, so it has to change
  // along with the values that record writes. The fraction of a second may be absent or have 3, 6
  // or 9 digits, and the offset is spelled +00:00 rather than Z.
  const std::regex shape(
      R"(\{"appVersion":"2\.1\.11","cloudflareRay":"8a1b2c3d4e5f-AMS","httpStatus":503,"operation":"feedback",)"
      R"("platform":"linux","result":"network_service_unavailable","timeUtc":")"
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00"\})");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
  // The log must be readable and writable by its owner alone, which is mode 0600.
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  struct Case {
    std::string operation, result;
    std::optional<std::uint16_t> status;
    std::optional<std::string> ray;
    std::string written_operation, written_result;
    nlohmann::json written_status, written_ray;
  };
  const std::string ray80(80, 'a');
  // An unknown operation is written as "request" and an unknown result as "network_unavailable",
  // both compared with case. A ray of 80 characters is kept, but one of 81 becomes null, as does
  // one that is empty or holds a slash, a blank or a non-ASCII byte. An absent status is written
  // as null, so the key is still there.
  const std::vector<Case> cases = {
      {"update_check", "network_proxy_timeout", {}, {}, "update_check", "network_proxy_timeout", nullptr, nullptr},
      {"Update_check", "update_signature_invalid", 200, "abc", "request", "update_signature_invalid", 200, "abc"},
      {"upload", "response_received", 201, ray80, "request", "response_received", 201, ray80},
      {"update_download", "server_response", 422, ray80 + "a", "update_download", "server_response", 422, nullptr},
      {"feedback", "feedback_rejected", {}, "a/b", "feedback", "network_unavailable", nullptr, nullptr},
      {"feedback", "invalid_server_response", {}, "a b", "feedback", "invalid_server_response", nullptr, nullptr},
      {"feedback", "Network_TLS", {}, "caf\xc3\xa9", "feedback", "network_unavailable", nullptr, nullptr},
      {"feedback", "network_redirect", 302, "", "feedback", "network_redirect", 302, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation + " " + c.result);
    // Records are appended, so the log of the case before has to go or only_record would find two
    // lines.
    fs::remove(log);
    record(log, c.operation, c.result, c.status, c.ray ? std::optional<std::string_view>(*c.ray) : std::nullopt);
    const auto written = only_record(log);
    // The count catches an extra key, which the comparisons by name would miss.
    EXPECT_EQ(written.size(), 7u);
    EXPECT_EQ(written["operation"], c.written_operation);
    EXPECT_EQ(written["result"], c.written_result);
    EXPECT_EQ(written["httpStatus"], c.written_status);
    EXPECT_EQ(written["cloudflareRay"], c.written_ray);
  }
}

TEST(ApiNetwork, ALogOfSixtyFourKibibytesMovesAsideBeforeTheNextRecord) {
  testsupport::TempDir dir;
  const fs::path log = dir / "api-network.log";
  const fs::path previous = dir / "api-network.previous.log";

  // One byte below the limit the record is still appended. The size is looked at before the write,
  // so a log can end up larger than 65,536 bytes by part of a record.
  const std::string below(65'535, 'x');
  dir.write("api-network.log", below);
  record(log, "feedback", "response_received", 200, std::nullopt);
  EXPECT_FALSE(fs::exists(previous));
  EXPECT_EQ(testsupport::read_file(log).substr(0, below.size()), below);
  EXPECT_GT(fs::file_size(log), below.size());

  const std::string full(65'536, 'y');
  // At exactly 65,536 bytes the log is moved first and the record starts a new file. The move
  // replaces the earlier previous log, so one old generation is kept.
  dir.write("api-network.log", full);
  dir.write("api-network.previous.log", "an older generation\n");
  record(log, "feedback", "response_received", 200, std::nullopt);
  EXPECT_EQ(testsupport::read_file(previous), full);
  EXPECT_EQ(only_record(log)["result"], "response_received");
}

TEST(ApiNetwork, ARecordThatCannotBeWrittenIsDroppedSilently) {
  testsupport::TempDir dir;
  // A regular file stands where a folder is needed, so the log's folder cannot be created. An
  // exception leaving record would fail the test.
  dir.write("blocked", "a file where the folder should be");
  record(dir / "blocked" / "logs" / "api-network.log", "feedback", "response_received", 200, std::nullopt);
  EXPECT_TRUE(fs::is_regular_file(dir / "blocked"));

  // A log that cannot be moved aside keeps its place and gets nothing.
  dir.write("logs/api-network.log", std::string(65'536, 'z'));
  // A file cannot be renamed onto a directory, so this folder under the previous name makes the
  // move fail.
  dir.mkdir("logs/api-network.previous.log/in-use");
  record(dir / "logs" / "api-network.log", "feedback", "response_received", 200, std::nullopt);
  EXPECT_EQ(fs::file_size(dir / "logs" / "api-network.log"), 65'536u);
}

TEST(ApiNetworkDeathTest, APoisonedDiagnosticLockDropsEveryLaterRecord) {
  // In this style the child runs the test program afresh instead of going on from a plain fork,
  // which matters once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testsupport::TempDir dir;
  const fs::path log = dir / "api-network.log";
  // The child exits with 0 if no log was created. Two records are tried to show that dropping the
  // first does not make the lock usable again. The empty pattern accepts whatever the child
  // prints.
  EXPECT_EXIT(
      {
        try {
          // holder is destroyed by stack unwinding while the exception is in flight, and this is
          // what poisons the lock.
          auto holder = vellumo::api_network::DIAGNOSTIC_LOCK().lock();
          throw vsys::RuntimeError("a writer failed while holding the lock");
        } catch (const vsys::RuntimeError&) {
        }
        record(log, "feedback", "response_received", 200, std::nullopt);
        record(log, "feedback", "response_received", 200, std::nullopt);
        std::exit(fs::exists(log) ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ApiNetwork, TheDiagnosticsFolderFollowsTheEnvironmentOfEachRecord) {
  vsys::env::ScopedVar home("HOME", "/home/someone");
  {
    // APPDATA comes before HOME whenever it is set. Set but empty it still counts, and the result
    // is then the relative path Vellumo.
    vsys::env::ScopedVar appdata("APPDATA", "/roaming");
    EXPECT_EQ(vellumo::api_network::diagnostics_folder(), fs::path("/roaming/Vellumo"));
  }
  {
    vsys::env::ScopedVar appdata("APPDATA", "");
    EXPECT_EQ(vellumo::api_network::diagnostics_folder(), fs::path("Vellumo"));
  }
  // Both scopes have ended, so this expects the HOME branch, which is reached only if APPDATA was
  // not set before the test.
  EXPECT_EQ(vellumo::api_network::diagnostics_folder(), fs::path("/home/someone/.veilcore"));
  vsys::env::ScopedVar no_home("HOME", std::nullopt);
  EXPECT_EQ(vellumo::api_network::diagnostics_folder(), vsys::private_runtime_dir() / ".veilcore");
}

TEST(ApiNetwork, TheBuilderSetsTheAgentAndCapsTheConnectLimitAtTenSeconds) {
  struct Case {
    std::chrono::milliseconds timeout, connect;
  };
  // The connect limit is the smaller of the whole timeout and 10 s: 60 s gives 10 s and 5.5 s
  // stays 5.5 s. The value of 10.5 s shows that fractions of a second are not lost in the
  // comparison.
  for (const auto& c : {Case{60s, 10s}, Case{5500ms, 5500ms}, Case{10500ms, 10s}, Case{10s, 10s}}) {
    const auto request = vellumo::api_network::builder(c.timeout);
    EXPECT_EQ(request.timeout, c.timeout);
    EXPECT_EQ(request.connect_timeout, c.connect) << c.timeout.count();
    EXPECT_EQ(request.headers, (vsys::http::Headers{{"User-Agent", "Vellumo-Desktop/2"}}));
    // The builder leaves the URL for its caller to fill in.
    EXPECT_TRUE(request.url.empty());
  }
}

}  // namespace
