// What a detection report may send of a picked image: its type by extension and its bytes, read
// with a bound so a file that grows while it is read is never read without end.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace vellumo {

// The sentence for the user when a step cannot give its value.
struct Refusal {
  std::string message;
  bool operator==(const Refusal&) const = default;
};
template <typename T>
using OrRefusal = std::variant<T, Refusal>;

inline constexpr std::size_t kDetectionFeedbackImageLimit = 10'485'760;  // 10 MiB

// "image/jpeg" for .jpg and .jpeg, "image/png", "image/webp", in any letter case; none else.
std::optional<std::string> detection_feedback_mime_from_extension(const std::filesystem::path& path);

// The whole file, following links: a regular file of 1 byte to 10 MiB whose size does not change
// while it is read.
OrRefusal<std::string> read_bounded_detection_feedback_image(const std::filesystem::path& path);

}  // namespace vellumo
