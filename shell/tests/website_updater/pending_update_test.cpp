// One update operation at a time, and the pending update's slot.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "website_updater/pending_website_macos_update.h"

namespace {

using vellumo::PendingWebsiteMacosUpdate;
using vellumo::SignedUpdate;
using vellumo::WebsiteUpdateOperation;
using vellumo::WebsiteUpdateOperationGuard;
using vellumo::WebsiteUpdateStatus;

// Both refusals share the status "busy". The message tells which operation holds the slot, not
// which one was asked for.
const WebsiteUpdateStatus kBusyChecking =
    WebsiteUpdateStatus::error("busy", "Vellumo is already checking for a signed update.");
const WebsiteUpdateStatus kBusyInstalling =
    WebsiteUpdateStatus::error("busy", "Vellumo is already downloading or installing an update.");

// Tests tell updates apart by version alone, so the other fields keep their defaults. Each update
// gets redirect and route slots of its own.
SignedUpdate signed_update(const std::string& version) {
  vupdater::Update update;
  update.version = version;
  return SignedUpdate(std::move(update), std::make_shared<vellumo::RedirectSlot>(), std::make_shared<vellumo::RouteSlot>());
}

// Leaves the mutex poisoned, as a holder that failed would.
template <typename T>
void poison(vsys::PoisonableMutex<T>& mutex) {
  // The exception has to leave the scope of held: the mutex is marked while the lock is released
  // during unwinding. An ordinary release would not poison it.
  try {
    auto held = mutex.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(mutex.poisoned());
}

// Tries to begin an operation. A refusal is returned and held stays as it was; on success the
// guard moves into held, and the slot remains taken until the caller resets it.
std::optional<WebsiteUpdateStatus> refusal(PendingWebsiteMacosUpdate& state, WebsiteUpdateOperation kind,
                                           std::optional<WebsiteUpdateOperationGuard>& held) {
  auto begun = WebsiteUpdateOperationGuard::begin(state, kind);
  if (auto* status = std::get_if<WebsiteUpdateStatus>(&begun)) return *status;
  held.emplace(std::get<WebsiteUpdateOperationGuard>(std::move(begun)));
  return std::nullopt;
}

TEST(PendingUpdate, OneOperationRunsAtATimeAndItsEndFreesTheSlot) {
  PendingWebsiteMacosUpdate state;
  using Op = WebsiteUpdateOperation;
  struct Step {
    Op running;  // the operation holding the slot, Idle for none
    Op starting;
    std::optional<WebsiteUpdateStatus> refused;
  };
  // Covers no operation, a check and an installation as the holder. A running operation refuses
  // its own kind as well as the other.
  const std::vector<Step> steps = {
      {Op::Idle, Op::Checking, std::nullopt},       {Op::Checking, Op::Checking, kBusyChecking},
      {Op::Checking, Op::Installing, kBusyChecking}, {Op::Idle, Op::Installing, std::nullopt},
      {Op::Installing, Op::Checking, kBusyInstalling}, {Op::Installing, Op::Installing, kBusyInstalling},
  };
  for (const auto& step : steps) {
    std::optional<WebsiteUpdateOperationGuard> running;
    // Idle means that no guard is taken beforehand.
    if (step.running != Op::Idle) {
      ASSERT_EQ(refusal(state, step.running, running), std::nullopt);
    }
    std::optional<WebsiteUpdateOperationGuard> starting;
    EXPECT_EQ(refusal(state, step.starting, starting), step.refused);
    // A refused start must leave the holder in place: with Checking running and Installing
    // refused, the slot still reads Checking. An accepted one shows the new kind, which also
    // proves that moving the guard out of refusal did not free the slot.
    EXPECT_EQ(**state.operation.lock(), step.refused ? step.running : step.starting);
    // After a refusal this guard is empty and the reset does nothing; the slot is then freed by
    // the one below.
    starting.reset();
    running.reset();
    EXPECT_EQ(**state.operation.lock(), Op::Idle);
  }
  // A release finds the slot given to another kind and leaves it.
  std::optional<WebsiteUpdateOperationGuard> check;
  ASSERT_EQ(refusal(state, Op::Checking, check), std::nullopt);
  **state.operation.lock() = Op::Installing;
  // The guard was begun as Checking but finds Installing, so its release must not set the slot to
  // Idle.
  check.reset();
  EXPECT_EQ(**state.operation.lock(), Op::Installing);

  // Comes last because the lock is unusable from here on. The slot still reads Installing, yet the
  // answer is "unavailable" and not "busy".
  poison(state.operation);
  std::optional<WebsiteUpdateOperationGuard> none;
  EXPECT_EQ(refusal(state, Op::Checking, none),
            WebsiteUpdateStatus::error("unavailable",
                                       "The updater operation state is unavailable. Restart Vellumo and try again."));
}

TEST(PendingUpdate, TheSlotIsTakenRestoredAndClearedUntilItsLockIsPoisoned) {
  PendingWebsiteMacosUpdate state;
  // Takes the update out of the slot and reduces the result to one string: the error message, the
  // version, or "nothing" for an empty slot.
  const auto taken_version = [&state]() -> std::string {
    auto taken = vellumo::take_pending_update(state);
    if (auto* message = std::get_if<std::string>(&taken)) return *message;
    auto& update = std::get<std::optional<SignedUpdate>>(taken);
    return update ? update->update.version : "nothing";
  };
  EXPECT_EQ(taken_version(), "nothing");
  vellumo::restore_pending_update(state, signed_update("2.2.0"));
  // The slot holds one update. 2.3.0 replaces 2.2.0, so the first take gives 2.3.0 and the second
  // finds nothing.
  vellumo::restore_pending_update(state, signed_update("2.3.0"));
  EXPECT_EQ(taken_version(), "2.3.0");
  EXPECT_EQ(taken_version(), "nothing");
  vellumo::restore_pending_update(state, signed_update("2.2.0"));
  vellumo::clear_pending_update(state);
  EXPECT_EQ(taken_version(), "nothing");

  vellumo::restore_pending_update(state, signed_update("2.2.0"));
  // With the lock poisoned, clearing and restoring must return without throwing. Taking then gives
  // the error message, neither the 2.2.0 stored before nor the 2.4.0 offered after.
  poison(state.pending);
  vellumo::clear_pending_update(state);
  vellumo::restore_pending_update(state, signed_update("2.4.0"));
  EXPECT_EQ(taken_version(), vellumo::kPendingUpdateUnavailable);
}

}  // namespace
