// Start-up check of the assets folder and the environment defaults through which the
// detectors and the overlay catalogue find their files (inherited by child processes too).
#pragma once

#include <filesystem>

#include "veilcore/app/core/paths.h"

namespace veilcore {

// The process's bootstrap, done once: call it at start-up before any thread runs (it sets
// environment variables). Later calls return ASSETS_DIR, or raise the first call's error again,
// so the detectors and the frame engine still refuse to start without assets.
std::filesystem::path bootstrap_assets();

// The bootstrap over a given layout: RuntimeError "Assets directory not found: <dir>" when the
// assets folder is missing; otherwise the OpenH264 search, then YOLOX_ONNX_PATH,
// FACE_DETECTOR_TYPE, OVERLAYS_PRESETS_DIR and OVERLAYS_CUSTOM_DIR set unless already present
// (even empty). Returns the assets folder; running it again changes nothing further.
std::filesystem::path bootstrap_assets(const DirectoryLayout& layout, const std::filesystem::path& executable_dir);

// Looks for an OpenH264 library in the package folder, its "lib" folder and the executable's
// folder (folders before names); on a hit puts its folder in front of PATH unless PATH already
// contains that text, and sets OPENH264_LIBRARY.
void setup_openh264(const std::filesystem::path& package_dir, const std::filesystem::path& executable_dir);

}  // namespace veilcore
