/*
 * Turns each public dialog call into one DialogRequest, filling just the fields that kind uses,
 * and hands it to the virtual show() for the answer.
 */
#include "webshell/file_dialogs.h"

namespace webshell {

std::optional<std::vector<std::filesystem::path>> FileDialogs::open_files(const FileFilter& filter) {
  // Passed on unchanged, so an accepted but empty list stays distinct from a cancel here.
  return show({.kind = DialogRequest::Kind::open_files, .filter = filter});
}

std::optional<std::filesystem::path> FileDialogs::choose_folder(const std::optional<std::string>& title) {
  auto answer = show({.kind = DialogRequest::Kind::choose_folder, .title = title});
  // A cancel and an answer without paths both become nullopt, which keeps front() off an empty
  // vector.
  if (!answer || answer->empty()) return std::nullopt;
  return answer->front();
}

std::optional<std::filesystem::path> FileDialogs::save_file(const std::string& title, const std::string& default_name,
                                                            const std::optional<std::filesystem::path>& start_folder) {
  auto answer = show({.kind = DialogRequest::Kind::save_file,
                      .title = title,
                      .default_name = default_name,
                      .start_folder = start_folder});
  if (!answer || answer->empty()) return std::nullopt;
  return answer->front();
}

const char* dialog_kind_name(DialogRequest::Kind kind) {
  switch (kind) {
    case DialogRequest::Kind::open_files:
      return "open_files";
    case DialogRequest::Kind::choose_folder:
      return "choose_folder";
    case DialogRequest::Kind::save_file:
      return "save_file";
  }
  // Reached only by a value that is none of the enumerators.
  return "dialog";
}

}  // namespace webshell
