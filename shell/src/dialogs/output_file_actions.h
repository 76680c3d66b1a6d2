// What the page can do with a finished output: open it in its default application, show it in
// the file manager, both only while it is still a regular file; and the check and reply form
// that Save As shares with them.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

#include "commands/command_types.h"
#include "opener/output_opener.h"

namespace vellumo {

// A path as reply text: invalid UTF-8 becomes U+FFFD.
std::string path_text(const std::filesystem::path& path);

OutputFileActionResult output_file_action(bool ok, std::string status, const std::filesystem::path& path,
                                          std::string message);

// The path when it names an existing regular file (links followed); otherwise the "missing"
// (with the system's error) or "invalid" reply.
std::variant<std::filesystem::path, OutputFileActionResult> existing_output_file(const std::string& path);

OutputFileActionResult open_output_file(opener::OutputOpener& opener, const std::string& path);
OutputFileActionResult reveal_output_file(opener::OutputOpener& opener, const std::string& path);

}  // namespace vellumo
