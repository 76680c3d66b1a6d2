/*
 * Lets one update operation run at a time and keeps the update a check has found. begin claims the
 * operation slot and the guard's destructor frees it; the functions after them work on the pending
 * slot, which has its own lock. No lock outlives the function that takes it, so a long operation
 * holds only the claim.
 */
#include "website_updater/pending_website_macos_update.h"

namespace vellumo {

std::variant<WebsiteUpdateOperationGuard, WebsiteUpdateStatus> WebsiteUpdateOperationGuard::begin(
    PendingWebsiteMacosUpdate& state, WebsiteUpdateOperation kind) {
  auto operation = state.operation.lock();
  if (!operation) {
    return WebsiteUpdateStatus::error("unavailable",
                                      "The updater operation state is unavailable. Restart Vellumo and try again.");
  }
  // These tests and the write below share one lock, so two commands starting together cannot both
  // find the slot idle.
  if (**operation == WebsiteUpdateOperation::Checking) {
    return WebsiteUpdateStatus::error("busy", "Vellumo is already checking for a signed update.");
  }
  if (**operation == WebsiteUpdateOperation::Installing) {
    return WebsiteUpdateStatus::error("busy", "Vellumo is already downloading or installing an update.");
  }
  **operation = kind;
  return WebsiteUpdateOperationGuard(state, kind);
}

WebsiteUpdateOperationGuard::~WebsiteUpdateOperationGuard() {
  // A moved-from guard has no state. Returning the guard inside the variant moves it, and the
  // emptied temporary must not free the claim.
  if (state_ == nullptr) return;
  if (auto operation = state_->operation.lock(); operation && **operation == kind_) {
    **operation = WebsiteUpdateOperation::Idle;
  }
}

std::variant<std::optional<SignedUpdate>, std::string> take_pending_update(PendingWebsiteMacosUpdate& state) {
  auto pending = state.pending.lock();
  if (!pending) return std::string(kPendingUpdateUnavailable);
  // The exchange leaves the slot empty; a plain move would leave an optional that still counts as
  // holding an update.
  return std::exchange(**pending, std::nullopt);
}

void clear_pending_update(PendingWebsiteMacosUpdate& state) {
  if (auto pending = state.pending.lock()) (*pending)->reset();
}

void restore_pending_update(PendingWebsiteMacosUpdate& state, SignedUpdate update) {
  if (auto pending = state.pending.lock()) **pending = std::move(update);
}

}  // namespace vellumo
