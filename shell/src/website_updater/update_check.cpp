/*
 * Asks the website for a newer build and leaves what it finds pending for a later install.
 * check_website_macos_update claims the operation slot, settles the endpoint and calls
 * check_with_proxy, which loops over route decision, client setup, request and redirect. The
 * client hook joins these steps: it reads the route slot and has redirect targets written to the
 * redirect slot, and both slots travel on with the found update. A check that ends with an error
 * code or no update clears the pending one, so an older result is not installed after it.
 */
#include "website_updater/update_check.h"

#include <algorithm>
#include <utility>

#include "api_network/api_network.h"
#include "host/app_config.h"
#include "update_network/update_network.h"
#include "website_updater/proxy_route.h"
#include "website_updater/website_updater.h"

namespace vellumo {
namespace {

using Code = NetworkFailureCode;
using macos_proxy::FailureCode;

constexpr std::string_view kCheckOperation = "update_check";

}  // namespace

macos_proxy::OrCode<std::chrono::milliseconds> remaining_timeout(std::chrono::steady_clock::time_point started,
                                                                 std::chrono::milliseconds budget) {
  // The steady clock keeps the budget unaffected by changes to the system time.
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (elapsed >= budget) return FailureCode{Code::network_timeout};
  // Whole milliseconds, rounded down, but never the zero that means "no limit" to the client.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(budget - elapsed);
  // With a budget of 30000 ms and 29999.6 ms elapsed, 0.4 ms is left; the cast makes that 0 and
  // the maximum raises it to 1.
  return std::max(left, std::chrono::milliseconds(1));
}

std::function<void(const std::string&)> redirect_policy(std::shared_ptr<RedirectSlot> slot) {
  return [slot = std::move(slot)](const std::string& target) {
    // A poisoned slot loses the target here, but next_redirect meets the same lock and reports it
    // as a code.
    if (auto noted = slot->lock()) **noted = target;
  };
}

macos_proxy::OrCode<std::optional<std::string>> next_redirect(RedirectSlot& slot) {
  auto noted = slot.lock();
  if (!noted) return FailureCode{Code::network_configuration};
  // Taking the target empties the slot, so a later request sharing it does not find an old
  // redirect.
  return std::exchange(**noted, std::nullopt);
}

vupdater::ClientHook update_client_configuration(std::shared_ptr<RouteSlot> route, std::shared_ptr<RedirectSlot> redirect,
                                                 const UpdateCheckSettings& settings) {
  // The limits are copied and the slots shared, so the hook can outlive `settings` and the
  // caller's pointers.
  return [route = std::move(route), policy = redirect_policy(std::move(redirect)),
          connect = settings.connect_timeout, read = settings.read_timeout](vsys::http::Request& request) {
    {
      // The route is read at each call, not when the hook is made, and the lock is held only while
      // it is applied.
      auto prepared = route->lock();
      // The hook returns nothing, so an exception is its way to stop a request that has no usable
      // route.
      if (!prepared) throw vsys::RuntimeError("updater proxy route state poisoned");
      request = (*prepared)->configure(std::move(request));
    }
    request.connect_timeout = connect;
    request.stall_timeout = read;
    request.follow_redirects = false;
    request.on_redirect = policy;
  };
}

macos_proxy::OrCode<std::optional<SignedUpdate>> check_with_proxy(webshell::App& app, const vsys::url::Url& endpoint,
                                                                  const UpdateCheckSettings& settings) {
  // Route decisions (a PAC among them) spend the same budget as the requests.
  const auto started = std::chrono::steady_clock::now();
  // Done for the first URL only; a redirect target is used as the server named it.
  auto concrete = concrete_endpoint(endpoint, kAppVersion, settings.target);
  if (const auto* code = std::get_if<FailureCode>(&concrete)) return *code;
  vsys::url::Url url = std::get<vsys::url::Url>(std::move(concrete));
  for (int attempt = 0;; ++attempt) {
    // Tested before the route is decided, so a refused URL, first or redirected, causes neither a
    // proxy decision nor a request.
    if (!allowed_metadata_destination(url)) return FailureCode{Code::network_redirect};
    auto route = settings.proxy_services ? proxy_route(app.blocking_pool(), url, *settings.proxy_services)
                                         : proxy_route(app.blocking_pool(), url);
    if (const auto* code = std::get_if<FailureCode>(&route)) return *code;
    auto prepared = PreparedRoute::prepare(std::get<macos_proxy::Route>(route));
    if (const auto* code = std::get_if<FailureCode>(&prepared)) return *code;
    // Route and slots are made anew on each pass, because a redirect can lead to a host that needs
    // another proxy.
    auto route_slot = std::make_shared<RouteSlot>(std::get<PreparedRoute>(std::move(prepared)));
    auto redirect_slot = std::make_shared<RedirectSlot>();

    auto builder = updater_builder(app);
    if (!builder) return FailureCode{Code::network_configuration};
    builder->platform_keys(settings.target.platform_keys);
    builder->signed_file_suffix(settings.target.signed_file_suffix);
    try {
      builder->endpoints({url.href()});
    } catch (const vupdater::UpdaterError&) {
      return FailureCode{Code::network_configuration};
    }
    // Measured after the route decision, so its time counts. If that took 4 s of a 30 s budget,
    // the first request gets at most 26 s; later passes get what is left then.
    const auto remaining = remaining_timeout(started, settings.budget);
    if (const auto* code = std::get_if<FailureCode>(&remaining)) return *code;
    builder->timeout(std::get<std::chrono::milliseconds>(remaining));
    builder->client_hook(update_client_configuration(route_slot, redirect_slot, settings));
    std::optional<vupdater::Updater> updater;
    try {
      updater.emplace(builder->build());
    } catch (const vupdater::UpdaterError&) {
      return FailureCode{Code::network_configuration};
    }

    std::optional<vupdater::Update> found;
    std::optional<vupdater::UpdaterError> failed;
    try {
      found = updater->check();
    } catch (const vupdater::UpdaterError& error) {
      // Kept rather than returned, because an unfollowed redirect may also surface as an error,
      // and the noted target has to be looked at first.
      failed = error;
    }

    auto redirect = next_redirect(*redirect_slot);
    if (const auto* code = std::get_if<FailureCode>(&redirect)) return *code;
    if (const auto& target = std::get<std::optional<std::string>>(redirect)) {
      // The 3xx answer itself is no result; its target is checked like the first URL.
      if (attempt >= settings.max_redirects) return FailureCode{Code::network_redirect};
      auto next = vsys::url::parse(*target);
      if (!next) return FailureCode{Code::network_redirect};
      url = std::move(*next);
      continue;
    }
    if (failed) return FailureCode{updater_error_code(*failed)};
    // An empty optional is a successful answer, distinct from a failure code.
    if (!found) return std::optional<SignedUpdate>();
    // The hook inside the update shares these slots, so whoever holds the SignedUpdate can change
    // its route and read its redirects.
    return std::optional<SignedUpdate>(SignedUpdate(std::move(*found), std::move(redirect_slot), std::move(route_slot)));
  }
}

WebsiteUpdateStatus check_website_macos_update(webshell::App& app, const UpdateCheckSettings& settings) {
  const auto state = app.state().get<PendingWebsiteMacosUpdate>();
  if (!state) throw vsys::RuntimeError("The pending update state is not managed.");
  // `begun` holds the guard until the function returns, so the slot stays claimed through the
  // whole check, the final store included.
  auto begun = WebsiteUpdateOperationGuard::begin(*state, WebsiteUpdateOperation::Checking);
  // A refused command leaves the pending update alone, since the slot may belong to an operation
  // that is still running.
  if (auto* refused = std::get_if<WebsiteUpdateStatus>(&begun)) return std::move(*refused);

  // A build without a website of its own has nobody to ask: it says so at once.
  if (website_settings().stand_in()) {
    clear_pending_update(*state);
    return WebsiteUpdateStatus::error("configuration_error", std::string(kNoUpdateServer));
  }
  const auto endpoint = website_update_endpoint(website_settings().origin);
  if (const auto* message = std::get_if<std::string>(&endpoint)) {
    clear_pending_update(*state);
    return WebsiteUpdateStatus::error("configuration_error", *message);
  }
  auto checked = check_with_proxy(app, std::get<vsys::url::Url>(endpoint), settings);
  if (const auto* code = std::get_if<FailureCode>(&checked)) {
    auto message = update_network::failure(kCheckOperation, code->word, std::nullopt);
    clear_pending_update(*state);
    // Each failure code gives the status "unavailable"; the code's word goes into building the
    // message.
    return WebsiteUpdateStatus::error("unavailable", std::move(message));
  }
  auto& found = std::get<std::optional<SignedUpdate>>(checked);
  if (!found) {
    clear_pending_update(*state);
    return WebsiteUpdateStatus::success("current", std::nullopt, std::nullopt, std::nullopt, "Vellumo is up to date.");
  }
  // The download URL comes from the server's answer, so it must pass for this target before the
  // update can become pending.
  const auto archive = vsys::url::parse(found->update.download_url);
  if (!archive || !is_allowed_macos_release_artifact(*archive, settings.target)) {
    clear_pending_update(*state);
    return WebsiteUpdateStatus::error("invalid_update_origin", "The update server returned an untrusted download URL.");
  }
  // `update` refers into `found`, so the reply has to be built before `found` is moved into the
  // slot below.
  const auto& update = found->update;
  auto reply = WebsiteUpdateStatus::success(
      "available", update.version, update.notes,
      update.pub_date ? std::optional<std::string>(pub_date_text(*update.pub_date)) : std::nullopt,
      "Vellumo " + update.version + " is ready to install.");
  auto pending = state->pending.lock();
  // "available" is returned only once the update is stored; otherwise the user would be offered an
  // install with nothing pending.
  if (!pending) return WebsiteUpdateStatus::error("unavailable", std::string(kPendingUpdateUnavailable));
  **pending = std::move(found);
  return reply;
}

}  // namespace vellumo
