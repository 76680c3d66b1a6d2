// Which local files the page may load through asset://localhost/: files admitted one by one
// and everything below admitted folders. Starts empty; paths are compared in canonical form,
// component by component, so neither "..", nor a link, nor a longer name leads out of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/unique_fd.h"

namespace webshell {

inline constexpr const char* kAssetOrigin = "asset://localhost";

class AssetScope {
 public:
  // Admit an existing file, or a folder with everything below it. False, admitting nothing,
  // when the path cannot be made canonical (missing) or is not of that kind. Any thread.
  bool allow_file(const std::filesystem::path& path);
  bool allow_directory(const std::filesystem::path& path);
  // The same, only when `accepts` takes the very canonical file that is admitted: a rule about
  // the file itself holds for what a link leads to, not for the link's name.
  bool allow_file(const std::filesystem::path& path,
                  const std::function<bool(const std::filesystem::path& canonical)>& accepts);

  // The canonical regular file that a request names, or nothing when it is refused: not
  // absolute, with a ".." component, missing, not a regular file, or outside the scope.
  std::optional<std::filesystem::path> resolve(const std::filesystem::path& requested) const;

  // A file a request names, opened once for reading: the descriptor itself is checked, so what
  // is read is what was admitted, whatever is swapped in under its name.
  struct OpenedFile {
    vsys::UniqueFd fd;             // blocking, close-on-exec
    std::filesystem::path path;    // the opened file's real path
    std::uint64_t size = 0;        // its length when it was opened
  };
  // Nothing when resolve() refuses the name, or when what the name holds by the time it is
  // opened is no regular file (a FIFO or device never blocks the open) or lies outside the scope.
  std::optional<OpenedFile> open(const std::filesystem::path& requested) const;

  // Runs between the check of a name and its opening: tests swap the file there.
  void set_before_open(std::function<void(const std::filesystem::path& resolved)> hook);

  // What was admitted, in canonical form and in order.
  std::vector<std::filesystem::path> files() const;
  std::vector<std::filesystem::path> directories() const;

 private:
  bool admitted(const std::filesystem::path& canonical) const;

  mutable std::mutex mutex_;  // guards files_, directories_ and before_open_
  std::vector<std::filesystem::path> files_;
  std::vector<std::filesystem::path> directories_;
  std::function<void(const std::filesystem::path&)> before_open_;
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
