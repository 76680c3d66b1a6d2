/*
 * Finds the packaged processor under the app's resources and answers its two paths only when
 * everything checked is in place. The build description is read first, then the program file and
 * the model folder are looked up on disk; one failed check gives nothing. No result is kept
 * between calls.
 */
#include "processor_client/local_processor_paths.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <system_error>

#include "system/file_read.h"

namespace vellumo {
namespace {

bool is_packaged_build(const std::filesystem::path& description) {
  try {
    const auto build = nlohmann::json::parse(vsys::read_file_bytes(description));
    if (!build.is_object()) return false;
    // 1 written as an integer; 1.0 or "1" is another build.
    const auto version = build.find("schema_version");
    if (version == build.end() || !version->is_number_integer() || *version != 1) return false;
    const auto format = build.find("format");
    const auto distribution = build.find("distribution");
    return format != build.end() && *format == "packaged-standalone" && distribution != build.end() &&
           *distribution == "website";
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::optional<LocalProcessorPaths> local_processor_paths(const std::filesystem::path& resources) {
  // An empty base would turn the paths below into relative ones, searched from the working
  // directory.
  if (resources.empty()) return std::nullopt;
  const auto folder = resources / "services" / "local-processor";
  if (!is_packaged_build(folder / "processor-build.json")) return std::nullopt;
  LocalProcessorPaths paths{folder / "runtime" / "VellumoProcessor", folder / "engine"};
  // With an error code, a failed lookup counts as missing instead of throwing.
  std::error_code error;
  if (!std::filesystem::is_regular_file(paths.processor, error)) return std::nullopt;
  if (!std::filesystem::is_directory(paths.engine / "veilcore" / "assets" / "models" / "onnx", error)) {
    return std::nullopt;
  }
  return paths;
}

std::optional<LocalProcessorPaths> local_processor_paths(const webshell::App& app) {
  return local_processor_paths(app.resource_dir());
}

}  // namespace vellumo
