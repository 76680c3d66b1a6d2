// Where the processor finds its package, read-only assets, built-in models and overlays, and
// the per-user folder it writes into; fixed once per process from the environment.
#pragma once

#include <filesystem>

namespace veilcore {

// The process constants: computed on first use, in this order, and never changed afterwards.
const std::filesystem::path& PACKAGE_DIR();
const std::filesystem::path& ASSETS_DIR();
const std::filesystem::path& MODELS_DIR();
const std::filesystem::path& OVERLAYS_DIR();
const std::filesystem::path& USER_DATA_DIR();

struct DirectoryLayout {
  std::filesystem::path package_dir;
  std::filesystem::path assets_dir;
  std::filesystem::path models_dir;
  std::filesystem::path overlays_dir;
  std::filesystem::path user_data_dir;
};

// The five constants as one record.
const DirectoryLayout& directory_layout();

// The layout from the environment and file system of this moment; the constants above are
// the first result of this. It creates nothing and raises nothing.
DirectoryLayout resolve_directory_layout();

// VELLUMO_ENGINE_PATH's "veilcore" or "src/veilcore" folder, else "veilcore" beside the
// executable.
std::filesystem::path get_base_dir();

// VELLUMO_USER_DATA_DIR, else the platform's per-user data folder for Vellumo.
std::filesystem::path get_user_data_dir();

}  // namespace veilcore
