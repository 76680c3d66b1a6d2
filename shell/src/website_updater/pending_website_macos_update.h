// The app's update state: the signed update the last check found, which update operation runs
// now, and whether an install is replacing the app right now (while it is, every exit request
// is held back so the installer is never cut off).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "system/poisonable_mutex.h"
#include "updater/updater.h"
#include "website_updater/proxy_route.h"
#include "website_updater/website_update_status.h"

namespace vellumo {

enum class WebsiteUpdateOperation { Idle = 0, Checking = 1, Installing = 2 };

// Where the update client notes a redirect it did not follow, and the route it reaches the
// network by; shared with the client hook inside the update, so a later download sees changes.
using RedirectSlot = vsys::PoisonableMutex<std::optional<std::string>>;
using RouteSlot = vsys::PoisonableMutex<PreparedRoute>;

// An update a check found, with the two slots its client hook is bound to. Moved, never copied:
// two owners would share one redirect slot.
struct SignedUpdate {
  vupdater::Update update;
  std::shared_ptr<RedirectSlot> redirect;
  std::shared_ptr<RouteSlot> route;

  SignedUpdate(vupdater::Update update, std::shared_ptr<RedirectSlot> redirect, std::shared_ptr<RouteSlot> route)
      : update(std::move(update)), redirect(std::move(redirect)), route(std::move(route)) {}
  SignedUpdate(SignedUpdate&&) = default;
  SignedUpdate& operator=(SignedUpdate&&) = default;
  SignedUpdate(const SignedUpdate&) = delete;
  SignedUpdate& operator=(const SignedUpdate&) = delete;
};

struct PendingWebsiteMacosUpdate {
  vsys::PoisonableMutex<std::optional<SignedUpdate>> pending;
  vsys::PoisonableMutex<WebsiteUpdateOperation> operation{WebsiteUpdateOperation::Idle};
  // Set (release) just before the update replaces the app and cleared (release) just after;
  // read with acquire, without a lock.
  std::atomic<bool> installing{false};
};

// One update operation's claim on the state, from the start of its command to its end.
class WebsiteUpdateOperationGuard {
 public:
  // The guard, or the reply to refuse the command with: "busy" while another operation runs,
  // "unavailable" when the operation state is poisoned.
  static std::variant<WebsiteUpdateOperationGuard, WebsiteUpdateStatus> begin(PendingWebsiteMacosUpdate& state,
                                                                               WebsiteUpdateOperation kind);
  WebsiteUpdateOperationGuard(WebsiteUpdateOperationGuard&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)), kind_(other.kind_) {}
  WebsiteUpdateOperationGuard& operator=(WebsiteUpdateOperationGuard&&) = delete;
  WebsiteUpdateOperationGuard(const WebsiteUpdateOperationGuard&) = delete;
  // Back to Idle, unless the slot has since been given to another kind.
  ~WebsiteUpdateOperationGuard();

 private:
  WebsiteUpdateOperationGuard(PendingWebsiteMacosUpdate& state, WebsiteUpdateOperation kind)
      : state_(&state), kind_(kind) {}

  PendingWebsiteMacosUpdate* state_;
  WebsiteUpdateOperation kind_;
};

inline constexpr std::string_view kPendingUpdateUnavailable =
    "The pending update state is unavailable. Restart Vellumo and try again.";

// The pending update, moved out; the message above when its lock is poisoned.
std::variant<std::optional<SignedUpdate>, std::string> take_pending_update(PendingWebsiteMacosUpdate& state);
// Nothing happens when the lock is poisoned.
void clear_pending_update(PendingWebsiteMacosUpdate& state);
// Replaces whatever is pending; a poisoned lock discards `update`.
void restore_pending_update(PendingWebsiteMacosUpdate& state, SignedUpdate update);

}  // namespace vellumo
