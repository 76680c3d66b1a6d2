/*
 * Turns a gallery root and a detection target into a folder path. The load lookup starts from the
 * save path, so reading and writing agree on the folder for each target.
 */
#include "veilcore/app/core/staff_gallery_paths.h"

#include "system/paths.h"

namespace veilcore {

std::string staff_gallery_kind(const std::optional<std::string>& detection_target) {
  return detection_target && *detection_target == "body" ? "bodies" : "faces";
}

std::optional<std::filesystem::path> staff_gallery_save_dir(const std::optional<std::string>& root_dir,
                                                            const std::optional<std::string>& detection_target) {
  if (!root_dir || root_dir->empty()) return std::nullopt;
  return vsys::expand_user(*root_dir) / staff_gallery_kind(detection_target);
}

std::optional<std::string> staff_gallery_load_dir(const std::optional<std::string>& root_dir,
                                                  const std::optional<std::string>& detection_target) {
  const auto typed = staff_gallery_save_dir(root_dir, detection_target);
  if (!typed) return std::nullopt;
  const auto root = typed->parent_path();
  // One kind's folder marks the whole root as typed: with just "faces" on disk, a "body" target
  // gets the absent "bodies" path, not the root.
  if (vsys::entry_exists(*typed) || vsys::entry_exists(root / "faces") || vsys::entry_exists(root / "bodies")) {
    return typed->string();
  }
  return root.string();
}

}  // namespace veilcore
