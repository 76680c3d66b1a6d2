/*
 * Keeps a record of each chosen image and later hands out its bytes only while the file still
 * matches. update_media_approval resolves, reads and digests the file, then stores a snapshot
 * under the path's text. open_detection_feedback_image finds that snapshot, repeats the resolving
 * and reading, and compares the results before it returns anything. The table sits behind a lock
 * that may fail to be taken, and file work is done outside it.
 */
#include "dialogs/approved_media_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "system/sha256.h"
#include "system/unique_fd.h"
#include "system/utf8.h"

namespace vellumo {
namespace {

DetectionFeedbackImageError refusal(const char* message) { return {message}; }

// Used both before and after the read. The limit is spelled out here, so it has to be kept in step
// with kMaxDetectionFeedbackImageBytes.
constexpr const char* kSizeSentence = "The original image must be between 1 byte and 10 MiB.";
constexpr const char* kChangedSentence =
    "The selected original image changed after it was chosen. Choose it again before uploading.";

}  // namespace

std::optional<std::string> detection_feedback_mime_from_extension(const std::filesystem::path& path) {
  const std::string extension = path.extension().string();
  // The extension includes its dot, so this turns away both no extension and a bare dot, as in
  // "photo.". For "a.PNG" the rest becomes "png".
  if (extension.size() < 2) return std::nullopt;
  const std::string lower = vsys::ascii_lower(extension.substr(1));
  if (lower == "jpg" || lower == "jpeg") return "image/jpeg";
  if (lower == "png") return "image/png";
  if (lower == "webp") return "image/webp";
  return std::nullopt;
}

// Looks at the leading signature only and does not decode the image. In WebP, bytes 4 to 7 hold a
// length that varies, so they are skipped.
std::optional<std::string> image_mime_from_content(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (bytes.size() >= 8 && bytes.substr(0, 8) == "\x89PNG\r\n\x1A\n") return "image/png";
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

std::variant<std::string, DetectionFeedbackImageError> read_bounded_detection_feedback_image(
    const std::filesystem::path& path) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the regular-file
  // test could refuse it.
  const vsys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return refusal("The selected original image is no longer available.");
  // Inspecting the open descriptor, not the path, ties these checks to the same file that is read
  // below.
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return refusal("Vellumo could not inspect the selected original image.");
  if (!S_ISREG(info.st_mode)) return refusal("The selected upload must be a regular image file.");
  const auto length = static_cast<std::uint64_t>(info.st_size);
  if (length == 0 || length > kMaxDetectionFeedbackImageBytes) return refusal(kSizeSentence);

  // One byte more than allowed, so a file that grew shows it.
  std::string bytes(kMaxDetectionFeedbackImageBytes + 1, '\0');
  std::size_t count = 0;
  // One read may return less than asked, so this goes on until end of file or a full buffer. An
  // interrupted read is simply retried.
  while (count < bytes.size()) {
    const ssize_t got = ::read(fd.get(), bytes.data() + count, bytes.size() - count);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return refusal("Vellumo could not read the selected original image.");
    if (got == 0) break;
    count += static_cast<std::size_t>(got);
  }
  bytes.resize(count);
  if (count == 0 || count > kMaxDetectionFeedbackImageBytes) return refusal(kSizeSentence);
  // Catches a change that stays within the limit: 5000 bytes at the inspection but 5200 read.
  // Growth past the limit, or a cut to nothing, got the size message above.
  if (count != length) {
    return refusal("The selected original image changed while Vellumo was reading it. Choose it again.");
  }
  return bytes;
}

void update_media_approval(ApprovedMediaPaths& approved, const std::filesystem::path& path) {
  // Every test runs before the lock is taken; the first that fails ends them.
  const auto snapshot = [&]() -> std::optional<ApprovedDetectionImageSnapshot> {
    std::error_code error;
    auto canonical = std::filesystem::canonical(path, error);
    if (error) return std::nullopt;
    // Judged by the name as given, not the resolved one, so for a symbolic link the link's own
    // extension counts.
    auto by_extension = detection_feedback_mime_from_extension(path);
    if (!by_extension) return std::nullopt;
    auto read = read_bounded_detection_feedback_image(canonical);
    const auto* bytes = std::get_if<std::string>(&read);
    if (bytes == nullptr) return std::nullopt;
    // Content and name must agree: PNG bytes in "photo.jpg" are not approved. Unrecognised content
    // gives an empty optional, which cannot equal the set one.
    if (image_mime_from_content(*bytes) != by_extension) return std::nullopt;
    return ApprovedDetectionImageSnapshot{std::move(canonical), std::move(*by_extension), vsys::sha256_hex(*bytes),
                                          bytes->size()};
  }();

  auto table = approved.paths.lock();
  if (!table) return;
  // A failed test also removes any earlier approval under this path, so an old snapshot does not
  // outlive a new choice that did not qualify.
  if (snapshot) {
    (**table).insert_or_assign(path.string(), *snapshot);
  } else {
    (**table).erase(path.string());
  }
}

std::variant<std::pair<std::string, std::string>, DetectionFeedbackImageError>
ApprovedMediaPaths::open_detection_feedback_image(const std::string& path) {
  std::optional<ApprovedDetectionImageSnapshot> snapshot;
  {
    auto table = paths.lock();
    if (!table) return refusal("Selected-media permissions are unavailable.");
    for (const auto& [picked, approved] : **table) {
      // Compared as paths, not text, so "/a//b.png" finds an entry for "/a/b.png".
      if (std::filesystem::path(picked) == std::filesystem::path(path)) {
        // A copy, because the entry may change or go once the lock is released.
        snapshot = approved;
        break;
      }
    }
  }
  // The table is not held from here on: the file is resolved, read and digested outside it.
  if (!snapshot) return refusal("Choose the original image through Vellumo before sending a report.");
  std::error_code error;
  const auto canonical = std::filesystem::canonical(path, error);
  if (error) return refusal("The selected original image is no longer available.");
  // Notices a link that now leads to another file, even one with identical content.
  if (canonical != snapshot->canonical_path) return refusal(kChangedSentence);
  auto read = read_bounded_detection_feedback_image(canonical);
  if (auto* failed = std::get_if<DetectionFeedbackImageError>(&read)) return std::move(*failed);
  auto& bytes = std::get<std::string>(read);
  // The size is compared first, which spares the digest when it already differs. The stored
  // content type still holds after a match, since the bytes are the ones it was worked out from.
  if (bytes.size() != snapshot->size || vsys::sha256_hex(bytes) != snapshot->sha256) return refusal(kChangedSentence);
  return std::pair{std::move(bytes), snapshot->content_type};
}

void ApprovedMediaPaths::revoke_detection_feedback_image(const std::string& path) {
  auto table = paths.lock();
  if (!table) return;
  // Uses the same path comparison as the lookup, so every entry that could satisfy a later open of
  // this path is removed. No match is not an error.
  std::erase_if(**table, [&path](const auto& entry) {
    return std::filesystem::path(entry.first) == std::filesystem::path(path);
  });
}

}  // namespace vellumo
