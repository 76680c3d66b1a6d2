/*
 * Checks that an output still exists as a regular file, passes it to the opener, and words the
 * result as a reply for the page. Opening and revealing differ only in their texts and the opener
 * call, so both run through one template. Paths in replies are made valid UTF-8 first.
 */
#include "dialogs/output_file_actions.h"

#include <glib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>

namespace vellumo {

std::string path_text(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  // A Linux file name may hold bytes that are not UTF-8. The repaired text is for showing: it no
  // longer names the file on disk.
  if (g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr)) return bytes;
  gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string text(valid);
  // GLib allocated the repaired copy, so it must be released with g_free.
  g_free(valid);
  return text;
}

OutputFileActionResult output_file_action(bool ok, std::string status, const std::filesystem::path& path,
                                          std::string message) {
  return {ok, std::move(status), path_text(path), std::move(message)};
}

std::variant<std::filesystem::path, OutputFileActionResult> existing_output_file(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return output_file_action(false, "missing", path, std::string("Output file is unavailable: ") + std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode)) return output_file_action(false, "invalid", path, "Output path is not a file.");
  return std::filesystem::path(path);
}

namespace {

// Runs `start` on the checked, absolute path (so a name starting with "-" is never an option).
template <typename Start>
OutputFileActionResult act_on_output(const std::string& path, const char* done_status, const char* done_message,
                                     const char* failure, Start start) {
  // A failed check returns its own "missing" or "invalid" reply, and start is not called.
  auto checked = existing_output_file(path);
  if (auto* refusal = std::get_if<OutputFileActionResult>(&checked)) return *refusal;
  try {
    start(std::filesystem::absolute(std::get<std::filesystem::path>(checked)));
  } catch (const std::exception& error) {
    // A standard exception from making the path absolute or from the opener becomes a "failed"
    // reply instead of leaving the command.
    return output_file_action(false, "failed", path, std::string(failure) + error.what());
  }
  return output_file_action(true, done_status, path, done_message);
}

}  // namespace

OutputFileActionResult open_output_file(opener::OutputOpener& opener, const std::string& path) {
  return act_on_output(path, "opened", "Output opened.", "Failed to open output: ",
                       [&](const std::filesystem::path& file) { opener.open(file.string()); });
}

OutputFileActionResult reveal_output_file(opener::OutputOpener& opener, const std::string& path) {
  return act_on_output(path, "revealed", "Output shown in folder.", "Failed to show output in folder: ",
                       [&](const std::filesystem::path& file) { opener.reveal(file); });
}

}  // namespace vellumo
