// The native file dialogs the app shows for the page: open files under one named filter, choose
// a folder, save under a name. Each blocks its caller until the user answers with path(s) or
// cancels. GTK choosers in linux/, a scripted queue for tests in fake/, and the same queue read
// from a file for window tests (answers_file_dialogs.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace webshell {

// A filter shown under `name`; a file passes when its extension is one of `extensions` (without
// the dot), in any letter case.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
  bool operator==(const FileFilter&) const = default;
};

// One dialog as the app asks for it; what a scripted dialog records.
struct DialogRequest {
  enum class Kind { open_files, choose_folder, save_file };
  Kind kind = Kind::open_files;
  std::optional<FileFilter> filter = {};                   // open_files
  std::optional<std::string> title = {};                   // none: the dialog's own
  std::optional<std::string> default_name = {};            // save_file
  std::optional<std::filesystem::path> start_folder = {};  // save_file; none: the dialog's own
  bool operator==(const DialogRequest&) const = default;
};

// The chosen paths, or nothing when the user cancelled.
using DialogAnswer = std::optional<std::vector<std::filesystem::path>>;

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;

  // Several files may be chosen; no title and no start folder are set.
  std::optional<std::vector<std::filesystem::path>> open_files(const FileFilter& filter);
  std::optional<std::filesystem::path> choose_folder(const std::optional<std::string>& title);
  // Asks before an existing file is replaced; no file-type filter.
  std::optional<std::filesystem::path> save_file(const std::string& title, const std::string& default_name,
                                                 const std::optional<std::filesystem::path>& start_folder);

 protected:
  // Shows one dialog, modal, on the thread that calls it, and waits for the user.
  virtual DialogAnswer show(const DialogRequest& request) = 0;
};

// "open_files", "choose_folder" or "save_file": how logs and failures name a dialog.
const char* dialog_kind_name(DialogRequest::Kind kind);

}  // namespace webshell
