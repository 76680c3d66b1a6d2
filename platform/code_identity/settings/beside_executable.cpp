// Test programs: the record file "identity-settings.json" beside the executable, read once, so a
// copy of the program in a test's install tree trusts that tree. Without a usable record the
// settings name no program and no manifest, and nobody passes a check.
#include <mutex>

#include "code_identity/identity_settings.h"
#include "system/errors.h"
#include "system/file_read.h"
#include "system/logging.h"

namespace code_identity {

IdentitySettings identity_settings() {
  static std::once_flag once;
  static IdentitySettings settings;
  std::call_once(once, [] {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    const auto record = executable.parent_path() / "identity-settings.json";
    try {
      settings = settings_from_json(nlohmann::json::parse(vsys::read_file_bytes(record)));
    } catch (const std::exception& e) {
      vsys::get_logger("code_identity").error("No identity settings from %s: %s", record.c_str(), e.what());
    }
  });
  return settings;
}

}  // namespace code_identity
