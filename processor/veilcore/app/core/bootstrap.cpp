/*
 * Stops start-up when the assets folder is missing, and otherwise passes file locations on through
 * environment variables. The form without arguments runs the one with a layout a single time and
 * keeps its outcome, success or error, for later callers. It has to come before the first use of
 * settings(), which reads some of these variables and then keeps them.
 */
#include "veilcore/app/core/bootstrap.h"

#include <exception>
#include <mutex>
#include <string>

#include "system/env.h"
#include "system/errors.h"
#include "system/paths.h"

namespace veilcore {
namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)
constexpr char PATH_LIST_SEPARATOR = ';';
#else
constexpr char PATH_LIST_SEPARATOR = ':';
#endif

constexpr const char* OPENH264_NAMES[] = {
    "openh264-2.4.1-win64.dll",
    "openh264-2.3.1-win64.dll",
    "openh264-1.8.0-win64.dll",
    "openh264.dll",
};

}  // namespace

void setup_openh264(const fs::path& package_dir, const fs::path& executable_dir) {
  // The folder outranks the name: a plain openh264.dll in the package folder is taken before a
  // versioned one in "lib". The first hit ends the search.
  for (const auto& folder : {package_dir, package_dir / "lib", executable_dir}) {
    for (const char* name : OPENH264_NAMES) {
      const auto candidate = folder / name;
      if (!vsys::entry_exists(candidate)) continue;
      const auto dir = candidate.parent_path().string();
      const auto path = vsys::env::get("PATH").value_or("");
      if (path.find(dir) == std::string::npos) vsys::env::set("PATH", dir + PATH_LIST_SEPARATOR + path);
      vsys::env::set("OPENH264_LIBRARY", candidate.string());
      return;
    }
  }
}

fs::path bootstrap_assets(const DirectoryLayout& layout, const fs::path& executable_dir) {
  if (!vsys::entry_exists(layout.assets_dir)) {
    throw vsys::RuntimeError("Assets directory not found: " + layout.assets_dir.string());
  }
  setup_openh264(layout.package_dir, executable_dir);
  constexpr bool overwrite = false;  // a variable already present keeps its value, even empty
  vsys::env::set("YOLOX_ONNX_PATH", (layout.models_dir / "onnx" / "core.enc").string(), overwrite);
  vsys::env::set("FACE_DETECTOR_TYPE", "yolox", overwrite);
  vsys::env::set("OVERLAYS_PRESETS_DIR", (layout.overlays_dir / "presets").string(), overwrite);
  vsys::env::set("OVERLAYS_CUSTOM_DIR", (layout.user_data_dir / "overlays" / "custom").string(), overwrite);
  return layout.assets_dir;
}

fs::path bootstrap_assets() {
  static std::once_flag once;
  static std::exception_ptr failure;
  std::call_once(once, [] {
    try {
      bootstrap_assets(directory_layout(), vsys::executable_path().parent_path());
    } catch (...) {
      // Caught here because an exception leaving call_once would not mark it as done, and the next
      // caller would run the whole bootstrap again.
      failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
  return ASSETS_DIR();
}

}  // namespace veilcore
