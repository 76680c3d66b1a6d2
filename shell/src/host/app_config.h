// The app as it is built: its identity, its one window, the page's security policy, the
// updater's settings, the product website and the embedded front end. The web-font origins, the
// update host, the updater's public key and archive ceiling, the website's origin and the download
// host are build settings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webshell/web_shell.h"

namespace vellumo {

// The one version of the app: what it reports to the front end and to the update service.
inline constexpr std::string_view kAppVersion = "2.1.11";

struct AppIdentity {
  std::string_view product_name = "Vellumo";
  std::string_view executable_name = "Vellumo";
  std::string_view version = kAppVersion;
  std::string_view identifier = "com.orvenlab.vellumo";
  std::string_view package_name = "vellumo-desktop";
  std::string_view package_description = "Vellumo desktop shell";
};
inline constexpr AppIdentity kAppIdentity{};

// The window "main": 1360 x 860, never smaller than 1080 x 720, centred. It has no system frame:
// the page's own title bar is the window's chrome.
webshell::WindowConfig main_window_config();

// The eleven directives, in order; the policy is them joined by "; ".
std::vector<std::string> content_security_directives();
std::string content_security_policy();

struct UpdaterSettings {
  std::string endpoint;  // https://<update host>/api/v1/updater/{{target}}/{{arch}}/{{current_version}}/
  bool insecure_transport_allowed = false;
  std::string public_key;  // base64 of the two-line minisign public key file
  std::uint64_t max_archive_bytes = 0;  // the largest release archive downloaded
};
UpdaterSettings updater_settings();

// The product website, whose pages the app opens and whose web service it talks to, and the
// host its release archives come from.
struct WebsiteSettings {
  std::string origin;  // "https://" and the website host, no path
  std::string download_host;

  // The host the origin names, as the URL reader writes it; "" when the origin does not parse.
  std::string host() const;

  // Whether the origin still holds a stand-in: a host in a domain kept for examples that never
  // resolves ("example", "invalid"), as the build's defaults are. Such a build has no website.
  bool stand_in() const;
};

// The build's settings, or those a ScopedWebsiteSettings has put in their place.
WebsiteSettings website_settings();

// Puts other website settings in place of the build's for as long as it lives (tests stand up a
// loopback website this way). Not nested across threads: one at a time.
class ScopedWebsiteSettings {
 public:
  explicit ScopedWebsiteSettings(WebsiteSettings settings);
  ~ScopedWebsiteSettings();
  ScopedWebsiteSettings(const ScopedWebsiteSettings&) = delete;
  ScopedWebsiteSettings& operator=(const ScopedWebsiteSettings&) = delete;

 private:
  std::optional<WebsiteSettings> previous_;
};

// The installed app's executable; its folder is what an update replaces.
std::filesystem::path install_location();

// The file, relative to that folder, that only the package ships: the package manager updates
// an install that holds it.
std::filesystem::path package_marker();

// The application context: the configuration above with the compiled-in front end. Throws when
// the embedded front end has no page to show.
webshell::Context build_context();

}  // namespace vellumo
