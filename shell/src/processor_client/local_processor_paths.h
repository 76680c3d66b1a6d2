// Where the app's processor is installed: its build description, executable and engine folder
// inside the app's resources, checked afresh on every use, and the bare command that starts it.
#pragma once

#include <filesystem>
#include <optional>

#include "system/process.h"
#include "webshell/web_shell.h"

namespace vellumo {

struct LocalProcessorPaths {
  std::filesystem::path processor;  // <resources>/services/local-processor/runtime/VellumoProcessor
  std::filesystem::path engine;     // <resources>/services/local-processor/engine
};

// The processor of the app's resource folder; nothing when the folder is unknown, the build
// description is missing or not the expected one, or the executable or the models folder is
// missing. Callers word their own refusal.
std::optional<LocalProcessorPaths> local_processor_paths(const webshell::App& app);
std::optional<LocalProcessorPaths> local_processor_paths(const std::filesystem::path& resource_dir);

// A process description whose program is the processor, with no arguments and no environment
// changes; callers add the mode, the pipes and the environment.
vsys::ProcessOptions local_processor_command(const LocalProcessorPaths& paths);

}  // namespace vellumo
