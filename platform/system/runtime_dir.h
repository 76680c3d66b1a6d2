// The private runtime folder: where cancel and control files, previews, detection archives and
// work folders live instead of the shared temporary folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vsys {

// $XDG_RUNTIME_DIR/Vellumo when XDG_RUNTIME_DIR is set, else <TMPDIR or /tmp>/Vellumo-<uid>.
std::filesystem::path private_runtime_dir_location(const std::optional<std::string>& xdg_runtime_dir,
                                                   const std::optional<std::string>& tmpdir, unsigned uid);

// Creates the folder 0700 when missing. Throws PermissionError when it exists but is not a real
// folder (a symlink counts as not real) owned by this user with mode 0700.
std::filesystem::path ensure_private_dir(const std::filesystem::path& dir);

// Resolved once per process from the environment at first call (call it at start-up, before
// TMPDIR is pointed elsewhere) and created on demand.
std::filesystem::path private_runtime_dir();

}  // namespace vsys
