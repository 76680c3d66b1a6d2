/*
 * Calls the update failure reporter once for each of seven failures and checks both of its
 * results: the sentence returned to the user and the JSON line appended to a log. A temporary
 * directory serves as APPDATA, so the log can be read back from a known place. The calls run
 * before the log is read, and the records are then matched to them by position.
 */
#include "update_network/update_network.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api_network/api_network.h"
#include "host/app_config.h"
#include "system/env.h"
#include "testsupport.h"

namespace {

TEST(UpdateNetwork, AFailureIsRecordedAndToldInTheUpdatesOwnWords) {
  testsupport::TempDir dir;
  // This has to be set before the first failure call, because the log is later read from beneath
  // this directory.
  vsys::env::ScopedVar appdata("APPDATA", dir.path().string());
  // The expected sentences name these two hosts, the first without its https scheme.
  vellumo::ScopedWebsiteSettings website({"https://vellumo.test", "downloads.vellumo.test"});
  struct Case {
    const char* code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"network_dns",
       "The update server could not be found. Check DNS or ask IT to allow vellumo.test and downloads.vellumo.test. "
       "(DNS_LOOKUP)"},
      {"network_unavailable",
       "Vellumo could not connect to the update server. Ask IT to allow Vellumo through the approved proxy to "
       "vellumo.test and downloads.vellumo.test over HTTPS. (CONNECTION_FAILED)"},
      {"update_signature_invalid",
       "The update signature could not be verified. Retry or contact Vellumo support. (INVALID_UPDATE_SIGNATURE)"},
      {"network_proxy_timeout", *vellumo::api_network::message("network_proxy_timeout")},
      {"network_tls", *vellumo::api_network::message("network_tls")},
      {"feedback_rejected", "The update connection failed. Retry or contact Vellumo support. (CONNECTION_FAILED)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vellumo::update_network::failure("update_check", c.code, std::nullopt), c.message) << c.code;
  }
  EXPECT_EQ(vellumo::update_network::failure("update_download", "network_redirect", 302),
            "The update request returned an unsupported redirect. Complete any network sign-in in your browser, then "
            "retry. (UNEXPECTED_REDIRECT)");

  const auto log = testsupport::read_file(dir / "Vellumo" / "update-network.log");
  std::vector<nlohmann::json> records;
  // A record counts once its newline is found, so a last line without one would make the count
  // below fall short.
  for (std::size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    records.push_back(nlohmann::json::parse(log.substr(start, end - start)));
  }
  // Six table cases plus the redirect call give seven records, which puts the redirect at index 6.
  ASSERT_EQ(records.size(), cases.size() + 1);
  EXPECT_EQ(records[0]["result"], "network_dns");
  EXPECT_EQ(records[2]["result"], "update_signature_invalid");
  EXPECT_EQ(records[5]["result"], "network_unavailable");  // a word the diagnostics do not know
  EXPECT_EQ(records[6]["operation"], "update_download");
  EXPECT_EQ(records[6]["httpStatus"], 302);
  // The records are const here, so the key must be present with a null value; a lookup cannot add
  // it.
  for (const auto& r : records) EXPECT_EQ(r["cloudflareRay"], nullptr);
}

}  // namespace
