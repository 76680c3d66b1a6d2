#include "processor_client/local_processor_paths.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "system/errors.h"
#include "system/file_read.h"

namespace vellumo {
namespace fs = std::filesystem;

namespace {

// Only these three members are read; 1.0 is not the integer 1.
bool expected_build_description(const nlohmann::json& description) {
  if (!description.is_object()) return false;
  const auto schema = description.find("schema_version");
  const auto format = description.find("format");
  const auto distribution = description.find("distribution");
  return schema != description.end() && schema->is_number_integer() && *schema == 1 &&
         format != description.end() && format->is_string() && *format == "packaged-standalone" &&
         distribution != description.end() && distribution->is_string() && *distribution == "website";
}

}  // namespace

std::optional<LocalProcessorPaths> local_processor_paths(const webshell::App& app) {
  return local_processor_paths(app.resource_dir());
}

std::optional<LocalProcessorPaths> local_processor_paths(const fs::path& resource_dir) {
  if (resource_dir.empty()) return std::nullopt;
  const fs::path folder = resource_dir / "services" / "local-processor";
  nlohmann::json description;
  try {
    description = nlohmann::json::parse(vsys::read_file_bytes(folder / "processor-build.json"));
  } catch (const vsys::OSError&) {
    return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (!expected_build_description(description)) return std::nullopt;

  LocalProcessorPaths paths{folder / "runtime" / "VellumoProcessor", folder / "engine"};
  std::error_code ec;
  if (!fs::is_regular_file(paths.processor, ec)) return std::nullopt;
  if (!fs::is_directory(paths.engine / "veilcore" / "assets" / "models" / "onnx", ec)) return std::nullopt;
  return paths;
}

vsys::ProcessOptions local_processor_command(const LocalProcessorPaths& paths) {
  vsys::ProcessOptions options;
  options.argv = {paths.processor.string()};
  return options;
}

}  // namespace vellumo
