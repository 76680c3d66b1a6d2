/*
 * Puts the C environment calls behind one mutex and returns copies, so callers never hold a
 * pointer that a later change could invalidate. ScopedVar is built on get, set and unset, and
 * takes the lock anew for each.
 */
#include "env.h"

#include <cstdlib>
#include <mutex>

extern char** environ;

namespace vsys::env {
namespace {
// A function-local static is ready at first use, even from another file's static initialiser.
std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

std::optional<std::string> get(const std::string& name) {
  std::lock_guard lock(env_mutex());
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> get_non_empty(const std::string& name) {
  // Takes no lock here: get locks the mutex, which is not recursive.
  auto value = get(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

bool is_set(const std::string& name) { return get(name).has_value(); }

void set(const std::string& name, const std::string& value, bool overwrite) {
  std::lock_guard lock(env_mutex());
  ::setenv(name.c_str(), value.c_str(), overwrite ? 1 : 0);
}

void unset(const std::string& name) {
  std::lock_guard lock(env_mutex());
  ::unsetenv(name.c_str());
}

std::vector<std::string> snapshot() {
  std::lock_guard lock(env_mutex());
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  return entries;
}

// name_ is declared before previous_, so it is set when get reads it.
ScopedVar::ScopedVar(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), previous_(get(name_)) {
  if (value) {
    set(name_, *value);
  } else {
    unset(name_);
  }
}

ScopedVar::~ScopedVar() {
  if (previous_) {
    set(name_, *previous_);
  } else {
    unset(name_);
  }
}

}  // namespace vsys::env
