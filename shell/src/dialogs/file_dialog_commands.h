// The commands that ask the user for files: pick media to work on, choose a folder, save a copy
// of an output. Whatever comes out of a dialog is admitted to the shell's asset scope so the
// page can load it; picked images are also approved (or no longer) for detection reports.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "commands/command_types.h"
#include "dialogs/approved_media_paths.h"
#include "webshell/web_shell.h"

namespace vellumo {

// The open dialog's one filter.
const webshell::FileFilter& media_filter();

std::vector<SelectedMediaFile> select_media_files(webshell::App& app, ApprovedMediaPaths& approved);
std::optional<std::string> select_folder(webshell::App& app, const std::optional<std::string>& title);
OutputFileActionResult save_output_as(webshell::App& app, const SaveOutputAsRequest& request);

}  // namespace vellumo
