// Which local files the page may load through asset://localhost/: files admitted one by one
// and everything below admitted folders. Starts empty; paths are compared in canonical form,
// component by component, so neither "..", nor a link, nor a longer name leads out of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webshell {

inline constexpr const char* kAssetOrigin = "asset://localhost";

class AssetScope {
 public:
  // Admit an existing file, or a folder with everything below it. False, admitting nothing,
  // when the path cannot be made canonical (missing) or is not of that kind. Any thread.
  bool allow_file(const std::filesystem::path& path);
  bool allow_directory(const std::filesystem::path& path);

  // The canonical regular file that a request names, or nothing when it is refused: not
  // absolute, with a ".." component, missing, not a regular file, or outside the scope.
  std::optional<std::filesystem::path> resolve(const std::filesystem::path& requested) const;

  // What was admitted, in canonical form and in order.
  std::vector<std::filesystem::path> files() const;
  std::vector<std::filesystem::path> directories() const;

 private:
  mutable std::mutex mutex_;  // guards files_ and directories_
  std::vector<std::filesystem::path> files_;
  std::vector<std::filesystem::path> directories_;
};

// The path an asset URL names ("asset://localhost/" and the percent-encoded absolute path, as
// the page's assetUrl makes it; query and fragment ignored); nothing for another origin or a
// bad encoding.
std::optional<std::filesystem::path> asset_url_path(std::string_view url);

// The path that the part of such a URL after the origin's "/" names: percent-decoded, query and
// fragment ignored; nothing for a bad encoding.
std::optional<std::filesystem::path> encoded_path(std::string_view encoded);

// The part of a file that a Range header asks for. A missing header, one for another unit,
// several ranges or a malformed one get the whole file; a partial answer is at most
// `max_partial` bytes long.
struct RangeAnswer {
  enum class Kind { whole, partial, unsatisfiable };
  Kind kind = Kind::whole;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
RangeAnswer answer_range(std::optional<std::string_view> header, std::uint64_t size, std::uint64_t max_partial);

// The Content-Range value of a partial (or, with nothing, an unsatisfiable) answer.
std::string content_range(const RangeAnswer& answer, std::uint64_t size);

}  // namespace webshell
