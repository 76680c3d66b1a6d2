// The images the user picked in the open dialog that a detection report may send, each with
// what it was when picked, so that a report sends only an unchanged pick; and the bounded read
// and type checks that decide whether a pick qualifies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "system/poisonable_mutex.h"

namespace vellumo {

struct ApprovedDetectionImageSnapshot {
  std::filesystem::path canonical_path;
  std::string content_type;  // "image/jpeg", "image/png" or "image/webp"
  std::string sha256;        // of the bytes, as hexadecimal digits
  std::uint64_t size = 0;
  bool operator==(const ApprovedDetectionImageSnapshot&) const = default;
};

// The sentence for the user when an image cannot be had.
struct DetectionFeedbackImageError {
  std::string message;
  bool operator==(const DetectionFeedbackImageError&) const = default;
};

struct ApprovedMediaPaths {
  // By the path exactly as the dialog gave it.
  vsys::PoisonableMutex<std::map<std::string, ApprovedDetectionImageSnapshot>> paths;

  // The bytes and type of the pick equal to `path` as a path, only while the file is the one
  // approved and unchanged; otherwise the sentence that says why not.
  std::variant<std::pair<std::string, std::string>, DetectionFeedbackImageError> open_detection_feedback_image(
      const std::string& path);

  // Withdraws the approval of `path`; a path without one, or a poisoned table, changes nothing.
  void revoke_detection_feedback_image(const std::string& path);
};

inline constexpr std::uint64_t kMaxDetectionFeedbackImageBytes = 10'485'760;

// The image type its extension names (ASCII case-insensitive): jpg/jpeg, png, webp; else none.
std::optional<std::string> detection_feedback_mime_from_extension(const std::filesystem::path& path);

// The image type its first bytes show: JPEG, PNG or WebP; else none.
std::optional<std::string> image_mime_from_content(std::string_view bytes);

// All bytes of a regular file of 1 to 10,485,760 bytes whose length stays the same while it is
// read, or the sentence that says why not.
std::variant<std::string, DetectionFeedbackImageError> read_bounded_detection_feedback_image(
    const std::filesystem::path& path);

// Records the picked image `path` as approved when it qualifies (its canonical path, a type by
// extension that its bytes confirm, a bounded read), and otherwise removes an earlier
// approval. A poisoned table is left as it is.
void update_media_approval(ApprovedMediaPaths& approved, const std::filesystem::path& path);

}  // namespace vellumo
