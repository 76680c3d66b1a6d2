/*
 * Turns the user's choices in dialogs and drops into files the page may use, and saves copies of
 * outputs. Picks and drops share one path: a regular file is admitted to the asset scope, an image
 * then has its approval updated, and a record for the page is returned. Drops are worked through
 * in the background, chained so that one finishes before the next starts. Save As checks the
 * source, asks for a target, and copies through a partial file.
 */
#include "dialogs/file_dialog_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <set>
#include <system_error>

#include "dialogs/output_file_actions.h"
#include "system/atomic_file.h"
#include "system/errors.h"
#include "system/logging.h"
#include "system/utf8.h"

namespace vellumo {
namespace {

const vsys::Logger& logger() { return vsys::get_logger("shell"); }

// Decides only between "video" and "image". A video extension added to media_filter() must be
// added here too, or its files are reported as images.
constexpr std::array<std::string_view, 6> kVideoExtensions = {"mp4", "mov", "m4v", "avi", "mkv", "webm"};

// The extension without its dot, lower-cased.
std::string extension_of(const std::filesystem::path& path) {
  const std::string extension = path.extension().string();
  // The empty case comes first because substr(1) on an empty view throws.
  return extension.empty() ? extension : vsys::ascii_lower(std::string_view(extension).substr(1));
}

bool is_video(const std::filesystem::path& path) {
  return std::find(kVideoExtensions.begin(), kVideoExtensions.end(), extension_of(path)) != kVideoExtensions.end();
}

bool has_media_name(const std::filesystem::path& path) {
  const auto& media = media_filter().extensions;
  return std::find(media.begin(), media.end(), extension_of(path)) != media.end();
}

std::optional<SelectedMediaFile> selected_media_file(webshell::App& app, ApprovedMediaPaths& approved,
                                                     const std::filesystem::path& path) {
  struct stat info {};
  // stat follows links, so the type and the size reported later are those of the target, not of
  // the link.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const auto name = path.filename();
  if (name.empty()) return std::nullopt;
  const bool video = is_video(path);
  // The filter saw the name given; a link of a media name may lead to any file (a key, a
  // document), so the file that is admitted must bear a media name of its own.
  if (!app.asset_scope().allow_file(path, has_media_name)) return std::nullopt;
  // Comes after the scope has accepted the file, so a refused one never reaches the approval
  // table.
  if (!video) update_media_approval(approved, path);
  // The last field stays empty for videos and for bmp: a bmp is an "image" here, but has no type a
  // report can use.
  return SelectedMediaFile{path_text(path), path_text(name), video ? "video" : "image",
                           static_cast<std::uint64_t>(info.st_size), detection_feedback_mime_from_extension(path)};
}

bool is_blank(const std::string& text) {
  // Taking unsigned char matters, as isspace is undefined for negative values, which bytes of
  // UTF-8 text can be as plain char. An empty text counts as blank.
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

std::string default_save_name(const SaveOutputAsRequest& request) {
  if (request.suggested_name && !is_blank(*request.suggested_name)) return *request.suggested_name;
  const auto name = std::filesystem::path(request.source_path).filename();
  if (!name.empty()) return path_text(name);
  return "vellumo-output";
}

// One file by name after links are resolved, or by device and inode (a hard link).
bool same_file(const std::filesystem::path& source, const std::filesystem::path& target) {
  std::error_code error;
  const auto source_canonical = std::filesystem::canonical(source, error);
  // A target that does not exist yet ends here as "not the same", which lets an ordinary save to a
  // new name go on.
  if (error) return false;
  const auto target_canonical = std::filesystem::canonical(target, error);
  if (error) return false;
  if (source_canonical == target_canonical) return true;
  // Two hard links keep different canonical paths, so the inode decides; it is unique only within
  // one device, hence both numbers are compared.
  struct stat a {}, b {};
  return ::stat(source.c_str(), &a) == 0 && ::stat(target.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// The copy is written beside the target and replaces it only when complete, so a failure
// leaves an earlier target as it was.
void copy_output(const std::filesystem::path& source, const std::filesystem::path& target) {
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) vsys::raise_os_error(std::strerror(errno), errno);
  // Closes the source on the throwing paths too. It is declared before the partial file, so it is
  // destroyed after it.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  vsys::PartialFile partial(target);
  std::string block(1 << 20, '\0');
  for (;;) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) vsys::raise_os_error(std::strerror(errno), errno);
    if (got == 0) break;
    partial.write(block.data(), static_cast<std::size_t>(got));
  }
  // Reached only after a read of 0, the end of the source; an error in the loop throws past it.
  partial.commit();
}

}  // namespace

const webshell::FileFilter& media_filter() {
  // The extensions must be lower case without a dot, because extension_of() gives that form for
  // comparison.
  static const webshell::FileFilter filter{
      "Media", {"jpg", "jpeg", "png", "webp", "bmp", "mp4", "mov", "m4v", "avi", "mkv", "webm"}};
  return filter;
}

std::vector<SelectedMediaFile> select_media_files(webshell::App& app, ApprovedMediaPaths& approved) {
  std::vector<SelectedMediaFile> selected;
  const auto chosen = app.dialogs().open_files(media_filter());
  // A cancelled dialog gives the same empty list as a choice in which no file was accepted.
  if (!chosen) return selected;
  for (const auto& path : *chosen) {
    if (auto file = selected_media_file(app, approved, path)) selected.push_back(std::move(*file));
  }
  return selected;
}

std::vector<SelectedMediaFile> dropped_media_files(webshell::App& app, ApprovedMediaPaths& approved,
                                                   const std::vector<std::filesystem::path>& paths) {
  std::vector<SelectedMediaFile> accepted;
  std::set<std::filesystem::path> seen;
  std::size_t left_out = 0;
  for (const auto& path : paths) {
    // Normalised as text, without touching the disk: "/a/./b.png" and "/a/b.png" count once, but
    // two links to one file count twice. Repeats are dropped before the limit and not logged.
    if (!seen.insert(path.lexically_normal()).second) continue;
    // A drop may name any number of files, and each is read: the window takes a bounded share.
    if (seen.size() > kMaxDropItems) {
      ++left_out;
      continue;
    }
    std::optional<SelectedMediaFile> file;
    // The name is checked first, so a file of another kind is refused without being opened or
    // approved.
    if (has_media_name(path)) file = selected_media_file(app, approved, path);
    if (file) {
      accepted.push_back(std::move(*file));
    } else {
      logger().warning("Refused a drop that is not a photo or video file: %s", path.c_str());
    }
  }
  if (left_out > 0) {
    logger().warning("Refused %zu dropped files past the first %zu of the drop", left_out, kMaxDropItems);
  }
  return accepted;
}

void files_dropped(webshell::App& app, const std::vector<std::filesystem::path>& paths) {
  const auto approved = app.state().get<ApprovedMediaPaths>();
  if (!approved) throw vsys::RuntimeError("state ApprovedMediaPaths is not managed");
  const auto admissions = app.state().get<DropAdmissions>();
  if (!admissions) throw vsys::RuntimeError("state DropAdmissions is not managed");
  // Held from reading previous until the new future is stored. Otherwise two drops could wait for
  // the same predecessor and lose their order.
  std::lock_guard lock(admissions->mutex);
  admissions->previous = app.blocking_pool()
                             .submit([&app, approved, paths, previous = admissions->previous] {
                               // The first drop finds a default-made future, on which wait() is
                               // undefined, hence the test. wait() does not rethrow, so a failed
                               // predecessor does not stop this drop.
                               if (previous.valid()) previous.wait();
                               // The task may run after files_dropped has returned, so the paths
                               // were copied into it, and a failure can only be logged.
                               try {
                                 app.emit("vellumo-files-dropped", write_reply(dropped_media_files(app, *approved, paths)));
                               } catch (const std::exception& error) {
                                 logger().error("A drop could not be admitted: %s", error.what());
                               }
                             })
                             .share();
}

std::optional<std::string> select_folder(webshell::App& app, const std::optional<std::string>& title) {
  const auto folder = app.dialogs().choose_folder(title);
  // A cancelled dialog and a folder the scope refuses look alike to the caller.
  if (!folder || !app.asset_scope().allow_directory(*folder)) return std::nullopt;
  return path_text(*folder);
}

OutputFileActionResult save_output_as(webshell::App& app, const SaveOutputAsRequest& request) {
  auto checked = existing_output_file(request.source_path);
  // An output that is gone or not a regular file is answered before any dialog opens.
  if (auto* refusal = std::get_if<OutputFileActionResult>(&checked)) return *refusal;
  const auto& source = std::get<std::filesystem::path>(checked);

  std::optional<std::filesystem::path> start_folder;
  if (!source.parent_path().empty()) start_folder = source.parent_path();
  const auto target = app.dialogs().save_file("Save Vellumo Output As", default_save_name(request), start_folder);
  if (!target) return output_file_action(false, "cancelled", source, "Save As cancelled.");

  // Must precede the copy, so an output chosen as its own target, directly or through a link, is
  // left untouched. It still counts as success.
  if (same_file(source, *target)) return output_file_action(true, "unchanged", *target, "Output already saved at that path.");
  try {
    copy_output(source, *target);
  } catch (const std::exception& error) {
    return output_file_action(false, "failed", *target, std::string("Failed to save output: ") + error.what());
  }
  // Admitted only after the copy is complete; a failed save returns earlier and adds nothing to
  // the scope.
  app.asset_scope().allow_file(*target);
  return output_file_action(true, "saved", *target, "Output saved.");
}

}  // namespace vellumo
