#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "host/app_config.h"
#include "host/frontend_assets.h"
#include "system/file_read.h"
#include "testsupport.h"

namespace fs = std::filesystem;

TEST(AppConfig, ThePolicyIsElevenDirectivesInOrder) {
  const auto directives = vellumo::content_security_directives();
  ASSERT_EQ(directives.size(), 11u);
  const std::vector<std::string> fixed = {
      "default-src 'self'",          "script-src 'self'", "", "", "img-src 'self' asset: data: blob:",
      "media-src 'self' asset: data: blob:", "connect-src 'self' ipc:", "object-src 'none'",
      "base-uri 'none'",             "frame-src 'none'",  "form-action 'none'",
  };
  for (std::size_t i = 0; i < fixed.size(); ++i) {
    if (!fixed[i].empty()) {
      EXPECT_EQ(directives[i], fixed[i]);
    }
  }
  EXPECT_TRUE(std::regex_match(directives[2], std::regex("style-src 'self' 'unsafe-inline' https://[^ ]+")))
      << directives[2];
  EXPECT_TRUE(std::regex_match(directives[3], std::regex("font-src 'self' data: https://[^ ]+"))) << directives[3];
  const std::string policy = vellumo::content_security_policy();
  EXPECT_EQ(policy.find("default-src 'self'; script-src 'self'; style-src"), 0u);
  EXPECT_EQ(std::count(policy.begin(), policy.end(), ';'), 10);
}

TEST(AppConfig, TheMainWindowAndTheUpdaterAreConfiguredAsBuilt) {
  const auto window = vellumo::main_window_config();
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.title, "Vellumo");
  EXPECT_EQ(window.url, "vellumo://localhost/index.html");
  EXPECT_EQ(std::make_pair(window.width, window.height), std::make_pair(1360, 860));
  EXPECT_EQ(std::make_pair(window.min_width, window.min_height), std::make_pair(1080, 720));
  EXPECT_TRUE(window.centred);

  const auto updater = vellumo::updater_settings();
  EXPECT_TRUE(std::regex_match(
      updater.endpoint, std::regex(R"(https://[^/]+/api/v1/updater/\{\{target\}\}/\{\{arch\}\}/\{\{current_version\}\}/)")))
      << updater.endpoint;
  EXPECT_FALSE(updater.insecure_transport_allowed);
  ASSERT_EQ(updater.public_key.size(), 152u);
  std::string key_file(updater.public_key.size(), '\0');
  std::size_t length = 0;
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(key_file.data()), key_file.size(),
                              updater.public_key.data(), updater.public_key.size(), nullptr, &length, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  key_file.resize(length);
  EXPECT_TRUE(std::regex_match(key_file, std::regex("untrusted comment: minisign public key [0-9A-F]{16}\nRW[A-Za-z0-9+/]{54}\n")))
      << key_file;
}

TEST(AppConfig, AWebsiteInADomainKeptForExamplesIsAStandIn) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://vellumo.example", true},  {"https://EXAMPLE", true},         {"https://a.b.invalid:8443", true},
      {"https://vellumo.test", false},    {"https://example.test", false},   {"https://myexample", false},
      {"https://vellumo.com", false},     {"not an origin", false},
  };
  for (const auto& [origin, stand_in] : cases) {
    EXPECT_EQ((vellumo::WebsiteSettings{origin, "downloads.vellumo.test"}.stand_in()), stand_in) << origin;
  }
}

TEST(AppConfig, TheAppCarriesEveryFileOfTheBuiltFrontEnd) {
  const auto dist = testsupport::source_dir() / "shell" / "frontend" / "dist";
  const auto context = vellumo::build_context();
  std::size_t files = 0;
  for (const auto& item : fs::recursive_directory_iterator(dist)) {
    if (!item.is_regular_file()) continue;
    ++files;
    const std::string key = "/" + fs::relative(item.path(), dist).generic_string();
    SCOPED_TRACE(key);
    const auto asset = context.assets->find(key);
    ASSERT_TRUE(asset);
    EXPECT_EQ(*asset->bytes, vsys::read_file_bytes(item.path()));
    EXPECT_EQ(asset->mime_type, webshell::mime_type_for(key));
  }
  EXPECT_EQ(vellumo::frontend_assets().size(), files);
  EXPECT_EQ(context.assets->find("/index.html")->mime_type, "text/html");
  EXPECT_FALSE(context.assets->find("/no-such-file.js"));
}
