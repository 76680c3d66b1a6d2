// The commands that ask the user for files: pick media to work on, choose a folder, save a copy
// of an output. Whatever comes out of a dialog is admitted to the shell's asset scope so the
// page can load it; picked images are also approved (or no longer) for detection reports. Files
// dropped on the window are admitted the same way. A picked or dropped file is admitted only when
// what it resolves to (the target of a link) is named as media too.
#pragma once

#include <cstddef>
#include <filesystem>
#include <future>
#include <mutex>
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

// The files of a drop on the window, admitted as picked ones are. No dialog filtered them, so
// only regular files named with one of the media filter's extensions (any letter case) count;
// folders, other files and paths that cannot be read are left out, each with a log line. A path
// given again counts once, and only the first kMaxDropItems distinct ones are looked at; the rest
// are left out with a log line.
std::vector<SelectedMediaFile> dropped_media_files(webshell::App& app, ApprovedMediaPaths& approved,
                                                   const std::vector<std::filesystem::path>& paths);

inline constexpr std::size_t kMaxDropItems = 256;

// The drops being admitted, each after the one before it.
struct DropAdmissions {
  std::mutex mutex;  // guards previous
  std::shared_future<void> previous;
};

// The shell's drop handler: admits the drop on the blocking pool, since every picture is read
// and digested, and then sends the page "vellumo-files-dropped" with the files, in
// select_media_files' reply form (an empty list when nothing was accepted). Drops are answered
// in the order they came.
void files_dropped(webshell::App& app, const std::vector<std::filesystem::path>& paths);

}  // namespace vellumo
