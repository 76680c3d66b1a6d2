// Which folder under a staff gallery root holds the reference photos for face or body
// matching ("faces", "bodies", or the root itself in the older untyped layout).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace veilcore {

// "bodies" for exactly "body" (no case folding, no trimming), else "faces".
std::string staff_gallery_kind(const std::optional<std::string>& detection_target);

// <root>/<kind>, whether or not it exists; nothing when the root is absent or empty.
std::optional<std::filesystem::path> staff_gallery_save_dir(const std::optional<std::string>& root_dir,
                                                            const std::optional<std::string>& detection_target);

// <root>/<kind> when it exists or the root uses the typed layout (has "faces" or "bodies"),
// else the root itself; nothing when the root is absent or empty. Only tests for existence.
std::optional<std::string> staff_gallery_load_dir(const std::optional<std::string>& root_dir,
                                                  const std::optional<std::string>& detection_target);

}  // namespace veilcore
