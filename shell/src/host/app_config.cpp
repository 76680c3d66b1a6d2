/*
 * Supplies the shell's fixed settings from build-time constants and puts together the context it
 * starts with: window, content policy and embedded assets. The website settings are the exception
 * to being fixed: a scoped object can replace them while it lives, under a mutex shared by readers
 * and writers.
 */
#include "host/app_config.h"

#include <memory>
#include <mutex>
#include <utility>

#include "host/frontend_assets.h"
#include "system/errors.h"
#include "system/url.h"

namespace vellumo {

webshell::WindowConfig main_window_config() {
  webshell::WindowConfig window;
  window.label = "main";
  window.title = std::string(kAppIdentity.product_name);
#ifdef VELLUMO_FRONTEND_DEV_URL
  window.url = VELLUMO_FRONTEND_DEV_URL;
#else
  window.url = std::string(webshell::kAppOrigin).append("/index.html");
#endif
  window.width = 1360;
  window.height = 860;
  window.min_width = 1080;
  window.min_height = 720;
  window.centred = true;
  window.icon_asset = "/logo.png";
  return window;
}

std::vector<std::string> content_security_directives() {
  // The page talks only to the shell; local files reach it through the asset scheme, previews
  // and live frames as data URLs; fonts and their stylesheets may come from the web-font service.
  return {
      "default-src 'self'",
      "script-src 'self'",
      std::string("style-src 'self' 'unsafe-inline' ").append(VELLUMO_WEB_FONT_STYLESHEET_ORIGIN),
      std::string("font-src 'self' data: ").append(VELLUMO_WEB_FONT_FILE_ORIGIN),
      "img-src 'self' asset: data: blob:",
      "media-src 'self' asset: data: blob:",
      "connect-src 'self' ipc:",
      "object-src 'none'",
      "base-uri 'none'",
      "frame-src 'none'",
      "form-action 'none'",
  };
}

std::string content_security_policy() {
  std::string policy;
  for (const auto& directive : content_security_directives()) {
    // The separator goes before each directive but the first, giving "default-src 'self';
    // script-src 'self'; ..." with none at the end.
    if (!policy.empty()) policy += "; ";
    policy += directive;
  }
  return policy;
}

UpdaterSettings updater_settings() {
  // The names in double braces stay in the address as literal text; nothing here fills them in.
  return {std::string("https://")
              .append(VELLUMO_UPDATE_HOST)
              .append("/api/v1/updater/{{target}}/{{arch}}/{{current_version}}/"),
          false, VELLUMO_UPDATER_PUBLIC_KEY, VELLUMO_UPDATE_ARCHIVE_MAX_BYTES};
}

namespace {

std::mutex website_mutex;                         // guards website_override
std::optional<WebsiteSettings> website_override;  // a test's loopback website

}  // namespace

std::string WebsiteSettings::host() const {
  const auto url = vsys::url::parse(origin);
  // An origin that does not parse, or has no host, gives an empty name, which stand_in() answers
  // with false.
  return url && url->host ? *url->host : std::string();
}

bool WebsiteSettings::stand_in() const {
  const std::string name = host();
  for (const std::string_view domain : {"example", "invalid"}) {
    // Matches the domain itself or a name below it. For "shop.example" the character at 12 - 7 - 1
    // = 4 is the dot, so it matches; "myexample" has "y" at 1 and does not. The size test comes
    // first to keep that index from wrapping below zero.
    if (name == domain || (name.size() > domain.size() && name.ends_with(domain) &&
                           name[name.size() - domain.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

std::filesystem::path install_location() { return VELLUMO_APP_INSTALL_PATH; }

std::filesystem::path package_marker() { return VELLUMO_PACKAGE_MARKER; }

WebsiteSettings website_settings() {
  std::lock_guard lock(website_mutex);
  // Returned as a copy, so the caller can use it after the lock is gone.
  if (website_override) return *website_override;
  return {VELLUMO_WEBSITE_ORIGIN, VELLUMO_DOWNLOAD_HOST};
}

ScopedWebsiteSettings::ScopedWebsiteSettings(WebsiteSettings settings) {
  std::lock_guard lock(website_mutex);
  // Keeps whatever was set before, so scopes can nest: an inner one restores the outer one's
  // settings. They must end in reverse order of creation for that to hold.
  previous_ = std::exchange(website_override, std::move(settings));
}

ScopedWebsiteSettings::~ScopedWebsiteSettings() {
  std::lock_guard lock(website_mutex);
  website_override = std::move(previous_);
}

webshell::Context build_context() {
  webshell::Context context;
  context.product_name = std::string(kAppIdentity.product_name);
  context.version = std::string(kAppIdentity.version);
  context.identifier = std::string(kAppIdentity.identifier);
  context.window = main_window_config();
  context.content_security_policy = content_security_policy();
  auto assets = std::make_shared<webshell::EmbeddedAssetTable>(frontend_assets());
  // Stops the start with a clear error instead of a window with no page. It applies even to a
  // build whose window loads the development address.
  if (!assets->find("/index.html")) throw vsys::RuntimeError("The embedded front end has no index.html.");
  context.assets = std::move(assets);
  return context;
}

}  // namespace vellumo
