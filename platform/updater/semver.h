// Semantic versions as the update service writes them: "MAJOR.MINOR.PATCH", an optional
// pre-release after "-" and optional build data after "+", ordered by precedence (build data
// never counts).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vupdater {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // the dot-separated identifiers
  std::string build;                     // after "+", kept for the text only

  std::string text() const;
};

// None for anything that is not a semantic version: leading zeros, empty identifiers, blanks.
std::optional<SemVer> parse_semver(std::string_view text);

// Negative, zero or positive as `a` comes before, level with or after `b`.
int compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace vupdater
