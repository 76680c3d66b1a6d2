// The pinned detector release: one published set of the three detector files, each fixed by the
// size and SHA-256 of the stored file and of the model inside, and the test that a file is it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veilcore {

// Names the release's folder in every download address and in the download folder.
inline constexpr std::string_view RELEASE_ID = "2026-09-16";

// The product's model download host (a build setting); release files live under
// https://<host>/models/<RELEASE_ID>/<file name>.
extern const std::string_view MODEL_DOWNLOAD_HOST;

struct ReleaseAsset {
  std::string sha256;  // of the stored file, as downloaded and as it lies on disk
  std::int64_t size = 0;
  std::string plaintext_sha256;  // of the model bytes read_model_bytes returns
  std::int64_t plaintext_size = 0;
  std::string url;

  bool operator==(const ReleaseAsset&) const = default;
};

using ReleaseAssets = std::vector<std::pair<std::string, ReleaseAsset>>;

// "core.enc", "ultra.enc" and "ultra_super.enc", in this order, under the pins in force.
ReleaseAssets ASSETS();

// Whether `path` (links followed) is a regular file of `size` bytes, when a size is given, whose
// SHA-256 is `sha256`. The size is compared first, without reading the file; any operating-system
// error answers false.
bool matches_identity(const std::filesystem::path& path, std::string_view sha256,
                      std::optional<std::int64_t> size = std::nullopt);

// matches_identity with the stored-file pins of release file `name`; KeyError for another name.
bool matches_asset(const std::filesystem::path& path, std::string_view name);

// RuntimeError "<name> does not match detector release <RELEASE_ID>" unless matches_asset holds.
void validate_asset(const std::filesystem::path& path, std::string_view name);

// What identifies one version of a file: rewriting, touching or replacing it changes the key.
struct FileIdentityKey {
  std::string path;  // absolute, links resolved
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::uint64_t inode = 0;

  auto operator<=>(const FileIdentityKey&) const = default;
};

// Digests by file identity, least recently used evicted first; files written in the last two
// seconds are hashed on every call. Safe to share between threads; no lock is held while a file
// is hashed, so two threads may hash the same file at once.
class DigestCache {
 public:
  using Hasher = std::function<std::string(const std::filesystem::path&)>;
  DigestCache(std::size_t capacity, Hasher hasher);

  // Hashes key.path on a miss; a failed hash raises and leaves nothing cached.
  std::string digest(const FileIdentityKey& key);

 private:
  using Entry = std::pair<FileIdentityKey, std::string>;
  const std::size_t capacity_;
  const Hasher hasher_;
  std::mutex mutex_;  // guards recent_ and index_
  std::list<Entry> recent_;  // most recently used first
  std::map<FileIdentityKey, std::list<Entry>::iterator> index_;
};

// The SHA-256 of the file at `path` through the process-wide cache of 32 identities.
std::string _digest(const std::string& path, std::int64_t size, std::int64_t mtime_ns, std::int64_t ctime_ns,
                    std::uint64_t inode);

}  // namespace veilcore
