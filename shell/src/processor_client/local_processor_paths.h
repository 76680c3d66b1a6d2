// Where the media processor sits in the app's resources, found afresh for every use: the
// program and its engine folder, when the build description says they are the packaged ones.
#pragma once

#include <filesystem>
#include <optional>

#include "webshell/web_shell.h"

namespace vellumo {

struct LocalProcessorPaths {
  std::filesystem::path processor;  // .../services/local-processor/runtime/VellumoProcessor
  std::filesystem::path engine;     // .../services/local-processor/engine
  bool operator==(const LocalProcessorPaths&) const = default;
};

// Nothing when the description processor-build.json is missing, unreadable or not the packaged
// one, or the program or the engine's model folder is missing. Callers word their own refusal.
std::optional<LocalProcessorPaths> local_processor_paths(const std::filesystem::path& resources);
std::optional<LocalProcessorPaths> local_processor_paths(const webshell::App& app);

}  // namespace vellumo
