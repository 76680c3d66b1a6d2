// The URL rules and texts of the update check, under this build's server values and the macOS ones.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "host/app_config.h"
#include "system/http_client.h"
#include "website_updater/update_urls.h"
#include "website_updater/website_update_status.h"
#include "website_updater/website_updater.h"

namespace {

using vellumo::UpdateTarget;

// Kept at namespace scope because the tables below store pointers to these targets.
const UpdateTarget kMacos = vellumo::macos_update_target();
const UpdateTarget kLinux = vellumo::linux_update_target("x86_64");

// Parses an address that a table expects to be valid. A bad one is reported with its text, and an
// empty Url is returned so that the remaining rows still run instead of dereferencing nothing.
vsys::url::Url url(const std::string& text) {
  auto parsed = vsys::url::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(vsys::url::Url{});
}

TEST(UpdateRules, TheEndpointIsBuiltFromAPlainHttpsOrigin) {
  // %7B%7B and %7D%7D are the percent-encoded forms of {{ and }}: the placeholders sit in a parsed
  // URL's path, where braces are escaped.
  const std::string templ = "/api/v1/updater/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D/";
  const std::string invalid = "The configured Vellumo update server address is invalid.";
  struct Case {
    std::string origin;
    std::string endpoint_or_message;
  };
  const std::vector<Case> cases = {
      {"https://vellumo.test/", "https://vellumo.test" + templ},
      {"https://vellumo.test", "https://vellumo.test" + templ},
      {"  https://Vellumo.TEST//  ", "https://vellumo.test" + templ},
      {"https://vellumo.test/base", "https://vellumo.test/base" + templ},
      {"http://vellumo.test", invalid},
      {"https://user@vellumo.test", invalid},
      {"https://vellumo.test/?x", invalid},
      {"https://vellumo.test/#x", invalid},
      {"not a url", invalid},
  };
  for (const auto& c : cases) {
    // The result is either the URL or the error message. Reducing both to a string lets one column
    // hold either expectation.
    const auto result = vellumo::website_update_endpoint(c.origin);
    const std::string got =
        std::holds_alternative<vsys::url::Url>(result) ? std::get<vsys::url::Url>(result).href() : std::get<std::string>(result);
    EXPECT_EQ(got, c.endpoint_or_message) << c.origin;
  }
}

// Fills the three placeholders in order. The "+" of a version's build part is escaped, so 1.4.0+7
// becomes 1.4.0%2B7, while dots and hyphens stay as they are.
TEST(UpdateRules, TheConcreteEndpointNamesTargetArchitectureAndVersion) {
  const auto endpoint = std::get<vsys::url::Url>(vellumo::website_update_endpoint("https://vellumo.test"));
  struct Case {
    const UpdateTarget* target;
    std::string version;
    std::string path;
  };
  const std::vector<Case> cases = {
      {&kMacos, "1.4.0+7", "/api/v1/updater/darwin/aarch64/1.4.0%2B7/"},
      {&kMacos, "2.0.0-beta.1", "/api/v1/updater/darwin/aarch64/2.0.0-beta.1/"},
      {&kMacos, "2.0.0+build.5", "/api/v1/updater/darwin/aarch64/2.0.0%2Bbuild.5/"},
      {&kLinux, "2.1.11", "/api/v1/updater/linux/x86_64/2.1.11/"},
  };
  for (const auto& c : cases) {
    const auto concrete = vellumo::concrete_endpoint(endpoint, c.version, *c.target);
    // Must stop the test on failure, since std::get on the line below would throw if the variant
    // held an error.
    ASSERT_TRUE(std::holds_alternative<vsys::url::Url>(concrete)) << c.version;
    EXPECT_EQ(std::get<vsys::url::Url>(concrete).path, c.path);
  }
  // A Linux build looks for a single key, without the extra "-app" key that the macOS target tries
  // first.
  EXPECT_EQ(vellumo::build_update_target().platform_keys,
            std::vector<std::string>{"linux-" + vellumo::build_update_target().arch});
}

// The same rule covers the first request and each redirect. The address must be https on the
// website's host and default port, without login, query or fragment, and its path must start with
// "/api/v1/updater/".
TEST(UpdateRules, MetadataMayComeOnlyFromTheWebsitesUpdaterPath) {
  vellumo::ScopedWebsiteSettings website({"https://vellumo.test", "downloads.vellumo.test"});
  struct Case {
    std::string url;
    bool allowed;
  };
  // The bare prefix of 16 bytes is enough, but the form without the closing slash is not. A prefix
  // found deeper in the path, after /base, does not count, and a "?" with nothing after it is
  // still a query.
  const std::vector<Case> cases = {
      {"https://vellumo.test/api/v1/updater/darwin/aarch64/2.0.0/", true},
      {"https://VELLUMO.test:443/api/v1/updater/x", true},  // the default port written out is dropped
      {"https://vellumo.test/api/v1/updater/", true},       // 16 bytes
      {"https://vellumo.test/api/v1/updater", false},
      {"https://vellumo.test/base/api/v1/updater/x", false},
      {"https://vellumo.test:8443/api/v1/updater/x", false},
      {"http://vellumo.test/api/v1/updater/x", false},
      {"https://other.test/api/v1/updater/x", false},
      {"https://downloads.vellumo.test/api/v1/updater/x", false},
      {"https://u:p@vellumo.test/api/v1/updater/x", false},
      {"https://vellumo.test/api/v1/updater/x?", false},
      {"https://vellumo.test/api/v1/updater/x?y=1", false},
      {"https://vellumo.test/api/v1/updater/x#f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(vellumo::allowed_metadata_destination(url(c.url)), c.allowed) << c.url;
}

// The file name needs at least one character before the suffix: "a.app.tar.gz" passes and
// ".app.tar.gz" does not. Subfolders and percent-escapes are refused, and so are a query, a
// fragment or another port. Folder and suffix belong to the target, so a macOS archive is refused
// for Linux and the other way round.
TEST(UpdateRules, ArchivesMustBeOnePlainFileInTheTargetsReleaseFolder) {
  vellumo::ScopedWebsiteSettings website({"https://vellumo.test", "downloads.vellumo.test"});
  const std::string host = "https://downloads.vellumo.test";
  struct Case {
    const UpdateTarget* target;
    std::string url;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {&kMacos, host + "/release/macos/Vellumo_2.0.0_aarch64.app.tar.gz", true},
      {&kMacos, host + "/release/macos/a.app.tar.gz", true},
      {&kMacos, host + "/release/macos/.app.tar.gz", false},
      {&kMacos, host + "/release/macos/x.app.zip", false},
      {&kMacos, host + "/release/macos/sub/x.app.tar.gz", false},
      {&kMacos, host + "/release/macos/a%20b.app.tar.gz", false},
      {&kMacos, host + "/release/macos/x.app.tar.gz?sig=1", false},
      {&kMacos, host + ":8443/release/macos/x.app.tar.gz", false},
      {&kMacos, "https://vellumo.test/release/macos/x.app.tar.gz", false},
      {&kMacos, "http://downloads.vellumo.test/release/macos/x.app.tar.gz", false},
      {&kMacos, host + "/release/linux/x.tar.gz", false},
      {&kLinux, host + "/release/linux/Vellumo_2.0.0_x86_64.tar.gz", true},
      {&kLinux, host + "/release/linux/a.tar.gz", true},
      {&kLinux, host + "/release/linux/.tar.gz", false},
      {&kLinux, host + "/release/linux/x.zip", false},
      {&kLinux, host + "/release/linux/sub/x.tar.gz", false},
      {&kLinux, host + "/release/linux/x.tar.gz#f", false},
      {&kLinux, host + "/release/macos/x.app.tar.gz", false},
  };
  for (const auto& c : cases) {
    // Despite its name the function serves both targets; the second argument selects the folder
    // and suffix.
    EXPECT_EQ(vellumo::is_allowed_macos_release_artifact(url(c.url), *c.target), c.allowed) << c.url;
  }
}

// The text shows the clock time as it was sent, without converting to UTC. 2025-12-31 23:30 at
// -05:30 is already 05:00 on 2026-01-01 in UTC, yet the expected text stays in 2025. Hours are not
// padded, fractions lose trailing zeros but keep at least one digit, and up to nine digits
// survive.
TEST(UpdateRules, ThePublicationDateKeepsItsOwnOffset) {
  struct Case {
    const char* rfc3339;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"2025-06-01T09:05:00Z", "2025-06-01 9:05:00.0 +00:00:00"},
      {"2025-06-01T21:30:15.250+02:00", "2025-06-01 21:30:15.25 +02:00:00"},
      {"2025-12-31T23:30:00-05:30", "2025-12-31 23:30:00.0 -05:30:00"},
      {"2026-01-01T00:00:00.123456789+00:00", "2026-01-01 0:00:00.123456789 +00:00:00"},
  };
  // The parse result is dereferenced directly, so each timestamp in the table has to be valid RFC
  // 3339.
  for (const auto& c : cases) EXPECT_EQ(vellumo::pub_date_text(*vsys::parse_rfc3339(c.rfc3339)), c.text) << c.rfc3339;
}

// Checks that each failure maps to one stable code word. Some kinds decide the code alone, while
// status and connect failures are told apart by their text.
TEST(UpdateRules, UpdaterFailuresGetTheirCodeWords) {
  using vupdater::UpdaterError;
  using vupdater::UpdaterFailure;
  using vsys::http::HttpError;
  using vsys::http::HttpFailure;
  // Builds a client error whose detail sits in a nested exception. The outer message is the same
  // "failed" each time, so a differing code must come from the failure kind or the cause. A null
  // cause leaves the exception pointer empty, which the mapping has to accept.
  const auto client = [](HttpFailure failure, const char* cause) {
    return UpdaterError(HttpError("failed", failure, 0,
                                  cause ? std::make_exception_ptr(vsys::Error(cause)) : std::exception_ptr()));
  };
  struct Case {
    UpdaterError error;
    const char* code;
  };
  // Where several signs are present the order matters. A text with both 407 and 403 counts as
  // proxy authentication, and a timeout stays a timeout even when its cause speaks of the proxy. A
  // connect failure is sorted by its cause into TLS, DNS or proxy authentication, and a refused
  // connection gives plain network_connect.
  const std::vector<Case> cases = {
      {UpdaterError(UpdaterFailure::signature_mismatch, "x"), "update_signature_invalid"},
      {UpdaterError(UpdaterFailure::signature_base64, "x"), "update_signature_invalid"},
      {UpdaterError(UpdaterFailure::signature_utf8, "x"), "update_signature_invalid"},
      {UpdaterError(UpdaterFailure::status, "Download request failed with status: 403 Forbidden"),
       "network_access_denied"},
      {UpdaterError(UpdaterFailure::status, "status 407, then 403"), "network_proxy_auth"},
      {UpdaterError(UpdaterFailure::status, "status: 429"), "network_rate_limited"},
      {UpdaterError(UpdaterFailure::status, "status: 404"), "network_invalid_response"},
      {client(HttpFailure::timeout, "proxy authentication required"), "network_timeout"},
      {client(HttpFailure::connect, "invalid peer certificate: UnknownIssuer"), "network_tls"},
      {client(HttpFailure::connect, "tls handshake failed"), "network_tls"},
      {client(HttpFailure::connect, "dns error: failed to lookup address information"), "network_dns"},
      {client(HttpFailure::connect, "proxy authentication required"), "network_proxy_auth"},
      {client(HttpFailure::connect, "tcp connect error: Connection refused"), "network_connect"},
      {client(HttpFailure::build, nullptr), "network_configuration"},
      {client(HttpFailure::decode, "Failure writing output"), "network_invalid_response"},
      {UpdaterError(UpdaterFailure::metadata, "not JSON"), "network_invalid_response"},
  };
  for (const auto& c : cases) EXPECT_EQ(vellumo::updater_error_code(c.error), c.code) << c.error.what();
}

}  // namespace
