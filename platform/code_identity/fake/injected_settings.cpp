/*
 * Keeps one process-wide settings record behind a mutex; setting replaces it whole, and reading
 * returns a copy taken under the lock.
 */
#include "code_identity/fake/injected_settings.h"

#include <mutex>

namespace code_identity {
namespace {

std::mutex mutex;
IdentitySettings injected;

}  // namespace

void inject_identity_settings(IdentitySettings settings) {
  std::lock_guard lock(mutex);
  injected = std::move(settings);
}

IdentitySettings identity_settings() {
  std::lock_guard lock(mutex);
  return injected;
}

}  // namespace code_identity
