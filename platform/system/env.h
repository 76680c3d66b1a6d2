// The one way to read and change the process environment.
// glibc's getenv/setenv race each other, so every access takes one lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vsys::env {

// The variable's value, or nothing when it is unset. Empty values are returned as empty.
std::optional<std::string> get(const std::string& name);

// The value, or nothing when it is unset or empty (surrounding whitespace counts as empty
// only where the caller trims).
std::optional<std::string> get_non_empty(const std::string& name);

bool is_set(const std::string& name);

// Sets the variable; with overwrite false an existing value (even an empty one) stays.
void set(const std::string& name, const std::string& value, bool overwrite = true);

void unset(const std::string& name);

// Every variable as NAME=value, taken under the lock (for spawning children).
std::vector<std::string> snapshot();

// Restores a variable's earlier state when it goes out of scope; for tests and scoped overrides.
class ScopedVar {
 public:
  ScopedVar(std::string name, std::optional<std::string> value);
  ~ScopedVar();
  ScopedVar(const ScopedVar&) = delete;
  ScopedVar& operator=(const ScopedVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace vsys::env
