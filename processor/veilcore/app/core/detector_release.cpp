/*
 * Decides whether a file on disk is the one pinned for the detector release. The pins supply the
 * expected size and digest, cheap file checks come first, and only then is the digest asked for.
 * Digests go through one process-wide cache keyed by path, size, times and inode, so an unchanged
 * file is not read again while its entry lasts.
 */
#include "veilcore/app/core/detector_release.h"

#include <sys/stat.h>

#include <ctime>

#include "system/errors.h"
#include "system/sha256.h"
#include "veilcore/app/core/model_pins.h"

#ifndef VELLUMO_MODEL_DOWNLOAD_HOST
#define VELLUMO_MODEL_DOWNLOAD_HOST "models.vellumo.example"
#endif

namespace veilcore {

const std::string_view MODEL_DOWNLOAD_HOST = VELLUMO_MODEL_DOWNLOAD_HOST;

namespace {

constexpr std::string_view RELEASE_FILES[] = {"core.enc", "ultra.enc", "ultra_super.enc"};
constexpr std::size_t DIGEST_CACHE_CAPACITY = 32;

std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// File times advance in clock ticks of a few milliseconds, so a file rewritten within the tick
// of its last write keeps its key. Digests of files written in the last two seconds are
// therefore not kept: such a key may still come to stand for other bytes.
constexpr std::int64_t SETTLE_NS = 2'000'000'000;

// A file written 1.5 seconds ago counts as recent. So does one dated in the future, where the
// difference is negative.
bool recently_changed(const FileIdentityKey& key) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanoseconds(now) - key.mtime_ns < SETTLE_NS;
}

}  // namespace

ReleaseAssets ASSETS() {
  ReleaseAssets assets;
  for (const auto name : RELEASE_FILES) {
    const ModelIdentity pin = pinned_identity(name);
    std::string url = "https://" + std::string(MODEL_DOWNLOAD_HOST) + "/models/" + std::string(RELEASE_ID) + "/" +
                      std::string(name);
    assets.emplace_back(std::string(name),
                        ReleaseAsset{pin.stored_sha256, pin.stored_size, pin.source_sha256, pin.source_size,
                                     std::move(url)});
  }
  return assets;
}

bool matches_identity(const std::filesystem::path& path, std::string_view sha256, std::optional<std::int64_t> size) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return false;
  if (!S_ISREG(status.st_mode)) return false;
  if (size && status.st_size != *size) return false;
  std::error_code error;
  // With links resolved, different paths to the same target share one cache entry.
  const auto resolved = std::filesystem::canonical(path, error);
  if (error) return false;
  try {
    return _digest(resolved.string(), status.st_size, nanoseconds(status.st_mtim), nanoseconds(status.st_ctim),
                   status.st_ino) == sha256;
  } catch (const vsys::OSError&) {
    return false;
  }
}

bool matches_asset(const std::filesystem::path& path, std::string_view name) {
  for (const auto& [file, asset] : ASSETS()) {
    if (file == name) return matches_identity(path, asset.sha256, asset.size);
  }
  throw vsys::KeyError(std::string(name));
}

void validate_asset(const std::filesystem::path& path, std::string_view name) {
  if (!matches_asset(path, name)) {
    throw vsys::RuntimeError(std::string(name) + " does not match detector release " + std::string(RELEASE_ID));
  }
}

DigestCache::DigestCache(std::size_t capacity, Hasher hasher) : capacity_(capacity), hasher_(std::move(hasher)) {}

std::string DigestCache::digest(const FileIdentityKey& key) {
  {
    std::lock_guard lock(mutex_);
    if (const auto found = index_.find(key); found != index_.end()) {
      // Moves the entry to the front without copying it; splice keeps list iterators valid, so the
      // index needs no update.
      recent_.splice(recent_.begin(), recent_, found->second);
      return found->second->second;
    }
  }
  std::string value = hasher_(key.path);
  // Judged after hashing, so the time the hash took counts towards the two seconds.
  if (recently_changed(key)) return value;
  std::lock_guard lock(mutex_);
  // The lock was released while hashing, so the key may be there by now. Adding it twice would
  // leave a second list entry the index does not know, and evicting that one would drop the index
  // entry of the other.
  if (const auto found = index_.find(key); found != index_.end()) {
    recent_.splice(recent_.begin(), recent_, found->second);  // another thread got there first
    return value;
  }
  recent_.emplace_front(key, value);
  index_.emplace(key, recent_.begin());
  while (recent_.size() > capacity_) {
    // The index entry goes first, because its key is read from the list entry that pop_back
    // destroys.
    index_.erase(recent_.back().first);
    recent_.pop_back();
  }
  return value;
}

std::string _digest(const std::string& path, std::int64_t size, std::int64_t mtime_ns, std::int64_t ctime_ns,
                    std::uint64_t inode) {
  static DigestCache cache(DIGEST_CACHE_CAPACITY, [](const std::filesystem::path& file) {
    return vsys::sha256_file_hex(file);
  });
  return cache.digest(FileIdentityKey{path, size, mtime_ns, ctime_ns, inode});
}

}  // namespace veilcore
