// The signed update check: the command that asks the product website for a newer build, and the
// pieces the install reuses (the update client configuration, the time budget, redirect capture).
// No request follows a redirect by itself: each target is checked here and gets its own route.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "macos_proxy/macos_proxy.h"
#include "proxy/system_proxy_services.h"
#include "updater/updater.h"
#include "webshell/web_shell.h"
#include "website_updater/pending_website_macos_update.h"
#include "website_updater/update_urls.h"
#include "website_updater/website_update_status.h"

namespace vellumo {

// The answer of a build whose website is a stand-in.
inline constexpr std::string_view kNoUpdateServer = "This build of Vellumo has no update server configured.";

// The check's limits and server values; tests shorten the budget and choose the value set.
struct UpdateCheckSettings {
  std::chrono::milliseconds budget{30'000};           // all attempts of one check together
  std::chrono::milliseconds connect_timeout{15'000};  // of each request
  std::chrono::seconds read_timeout{60};              // the longest pause while an answer comes
  int max_redirects = 5;
  UpdateTarget target = build_update_target();
  // The proxy services routes are decided with; none: the desktop's.
  std::shared_ptr<proxy::SystemProxyServices> proxy_services;
};

// The budget left since `started`; "network_timeout" once nothing is left.
macos_proxy::OrCode<std::chrono::milliseconds> remaining_timeout(std::chrono::steady_clock::time_point started,
                                                                 std::chrono::milliseconds budget);

// What the client does on a redirect: notes its target in `slot` (replacing what was there)
// and does not follow it.
std::function<void(const std::string&)> redirect_policy(std::shared_ptr<RedirectSlot> slot);
// The noted target, taken out of the slot; "network_configuration" when its lock is poisoned.
macos_proxy::OrCode<std::optional<std::string>> next_redirect(RedirectSlot& slot);

// Applied to every request of an update, metadata and archive alike: the route now in `route`,
// the connect and read limits, and redirect capture into `redirect`.
vupdater::ClientHook update_client_configuration(std::shared_ptr<RouteSlot> route, std::shared_ptr<RedirectSlot> redirect,
                                                 const UpdateCheckSettings& settings);

// Up to 1 + max_redirects attempts within the budget, each on a freshly decided route. None when
// the server offers nothing newer.
macos_proxy::OrCode<std::optional<SignedUpdate>> check_with_proxy(webshell::App& app, const vsys::url::Url& endpoint,
                                                                  const UpdateCheckSettings& settings = {});

// The command: "available" (the update is then pending), "current", or why not; at once, with no
// request, "configuration_error" for a build whose website is a stand-in.
WebsiteUpdateStatus check_website_macos_update(webshell::App& app, const UpdateCheckSettings& settings = {});

}  // namespace vellumo
