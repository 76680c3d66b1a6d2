// The files the user picked in the open dialog, each with what it was when approved, so that a
// detection report can send only an unchanged pick.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "dialogs/detection_report_image.h"
#include "system/poisonable_mutex.h"

namespace vellumo {

struct ApprovedMediaSnapshot {
  std::filesystem::path canonical_path;
  std::uint64_t size = 0;
  std::string sha256;
  std::string mime_type;  // "image/jpeg", "image/png" or "image/webp"
};

struct ApprovedMediaPaths {
  vsys::PoisonableMutex<std::map<std::string, ApprovedMediaSnapshot>> paths;  // by the path as picked

  // The bytes of the pick at `path` (equal to it as a path) and its type, only while the file is
  // the one approved and unchanged; otherwise the sentence that says why not.
  OrRefusal<std::pair<std::string, std::string>> open_detection_feedback_image(const std::string& path);

  // Withdraws the approval of `path`; a path without one, or a poisoned lock, changes nothing.
  void revoke_detection_feedback_image(const std::string& path);
};

}  // namespace vellumo
