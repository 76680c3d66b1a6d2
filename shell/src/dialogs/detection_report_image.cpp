/*
 * Decides whether a picked image may still be sent, and hands out its bytes when it may. The
 * approval table is locked only long enough to copy one snapshot; the file is then resolved, read
 * with a bound and compared with that copy by path, size and digest. Each step that fails returns
 * a sentence for the user as a value.
 */
#include "dialogs/detection_report_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "dialogs/approved_media_paths.h"
#include "system/sha256.h"

namespace vellumo {
namespace {

constexpr const char* kSizeRefusal = "The original image must be between 1 byte and 10 MiB.";
constexpr const char* kChangedRefusal =
    "The selected original image changed after it was chosen. Choose it again before uploading.";

// Owns the descriptor, so each return of the reader closes it. A failed open leaves a negative
// number, which is never closed; a copy is forbidden because two owners would close the same
// number twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<std::string> detection_feedback_mime_from_extension(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  // extension() keeps the dot: "photo." gives "." and "photo" gives nothing, and both stop here.
  if (extension.size() < 2) return std::nullopt;
  extension.erase(0, 1);
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "png") return "image/png";
  if (extension == "webp") return "image/webp";
  return std::nullopt;
}

OrRefusal<std::string> read_bounded_detection_feedback_image(const std::filesystem::path& path) {
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return Refusal{"The selected original image is no longer available."};
  // Asked of the open descriptor, not the path, so the checks and the read concern the same file
  // even if the name is replaced meanwhile.
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return Refusal{"Vellumo could not inspect the selected original image."};
  if (!S_ISREG(info.st_mode)) return Refusal{"The selected upload must be a regular image file."};
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size == 0 || size > kDetectionFeedbackImageLimit) return Refusal{kSizeRefusal};

  // One byte past the limit: a file that grew while it was read shows as too large.
  std::string bytes;
  bytes.reserve(size);
  char buffer[1 << 16];
  while (bytes.size() <= kDetectionFeedbackImageLimit) {
    // With exactly 10,485,760 bytes held, want is 1: a read of 0 confirms the end, while one more
    // byte ends the loop and is refused below.
    const std::size_t want = std::min(sizeof buffer, kDetectionFeedbackImageLimit + 1 - bytes.size());
    const ssize_t got = ::read(file.get(), buffer, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Refusal{"Vellumo could not read the selected original image."};
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  if (bytes.empty() || bytes.size() > kDetectionFeedbackImageLimit) return Refusal{kSizeRefusal};
  // Catches a file that shrank or grew within the limit, such as 5,000 bytes at fstat but 4,000
  // read.
  if (bytes.size() != size) {
    return Refusal{"The selected original image changed while Vellumo was reading it. Choose it again."};
  }
  return bytes;
}

OrRefusal<std::pair<std::string, std::string>> ApprovedMediaPaths::open_detection_feedback_image(
    const std::string& path) {
  std::optional<ApprovedMediaSnapshot> snapshot;
  {
    auto guard = paths.lock();
    if (!guard) return Refusal{"Selected-media permissions are unavailable."};
    for (const auto& [picked, approved] : **guard) {
      // Compared as paths, so "/a//b.png" finds "/a/b.png", though "/a/./b.png" does not.
      if (std::filesystem::path(picked) == std::filesystem::path(path)) {
        snapshot = approved;
        break;
      }
    }
  }
  if (!snapshot) return Refusal{"Choose the original image through Vellumo before sending a report."};

  std::error_code ec;
  const auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return Refusal{"The selected original image is no longer available."};
  // Links are resolved anew, so a link pointed elsewhere since the pick is refused.
  if (canonical != snapshot->canonical_path) return Refusal{kChangedRefusal};
  auto read = read_bounded_detection_feedback_image(canonical);
  if (auto* refusal = std::get_if<Refusal>(&read)) return std::move(*refusal);
  auto& bytes = std::get<std::string>(read);
  if (bytes.size() != snapshot->size || vsys::sha256_hex(bytes) != snapshot->sha256) return Refusal{kChangedRefusal};
  return std::pair{std::move(bytes), snapshot->mime_type};
}

void ApprovedMediaPaths::revoke_detection_feedback_image(const std::string& path) {
  auto guard = paths.lock();
  if (!guard) return;
  // Removes all spellings equal as a path, since the keys are strings and may differ only in
  // doubled slashes.
  std::erase_if(**guard, [&path](const auto& entry) {
    return std::filesystem::path(entry.first) == std::filesystem::path(path);
  });
}

}  // namespace vellumo
