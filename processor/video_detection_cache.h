// Per-worker archive of the detections of sampled video frames (JSON lines in a private worker
// folder), so a re-export, preview or person review of the same video need not detect again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "veilcore/app/core/shared_types.h"
#include "veilcore/app/services/face_result_record.h"

namespace vsys {
class PartialFile;
}

namespace veilcore {

inline constexpr std::int64_t DEFAULT_MAX_CACHE_BYTES = 536870912;  // 512 MiB

// What a lookup returns: the sampled frame's index, its records and its face total.
struct CachedDetectionFrame {
  std::int64_t frame_index = 0;
  std::vector<Json> detections;
  std::int64_t total_faces = 0;
  bool operator==(const CachedDetectionFrame&) const = default;
};

namespace video_detection_cache_detail {

// An in-memory-only field of one record and its position in that record, so a lookup puts it
// back where it was.
struct SensitiveField {
  std::string key;
  Json value;
  std::size_t position = 0;
  bool operator==(const SensitiveField&) const = default;
};
using SensitiveMetadata = std::vector<SensitiveField>;

struct StableIdentity {
  std::string identity;
  Json staff_label;  // null when unknown
};

}  // namespace video_detection_cache_detail

// The detections of one video: one line per sampled frame in an append-only file, found again
// through an in-memory index. Identities stay in memory and are put back by lookup.
class VideoDetectionArchive {
 public:
  using Key = std::pair<std::string, std::string>;  // (input signature, detection signature)

  // Creates the archive file (under a partial name until finish) in `directory`, by default the
  // detection cache root.
  VideoDetectionArchive(std::string input_signature, std::string detection_signature,
                        std::optional<std::filesystem::path> directory = std::nullopt);
  ~VideoDetectionArchive();
  VideoDetectionArchive(const VideoDetectionArchive&) = delete;
  VideoDetectionArchive& operator=(const VideoDetectionArchive&) = delete;

  const std::string& input_signature() const noexcept { return input_signature_; }
  const std::string& detection_signature() const noexcept { return detection_signature_; }
  Key key() const { return {input_signature_, detection_signature_}; }
  const std::filesystem::path& directory() const noexcept { return directory_; }
  // The archive file: its partial name while open, its final name once finished.
  std::filesystem::path path() const;
  std::int64_t sampled_frames() const;
  bool finished() const;
  bool deleted() const;
  // Bytes appended so far, buffered ones included: the size the file has once flushed.
  std::uint64_t size_bytes() const;

  // `frame_index` and `total_faces` follow the integer rule; a null `total_faces` means the
  // number of records. `detections` is a list of objects.
  void append(const Json& frame_index, const Json& detections, const Json& total_faces = nullptr);
  void append(const Json& frame_index, const std::vector<FaceResultRecord>& faces, const Json& total_faces = nullptr);

  // Flushes, closes and moves the file to its final name; the archive becomes read-only.
  void finish();

  // The latest sampled frame at or before `frame_index` (the first one when it lies before all of
  // them); nothing when deleted, empty or the file is gone.
  std::optional<CachedDetectionFrame> lookup(const Json& frame_index);

  // Closes the writer, forgets the identities and removes the file; a missing file is fine.
  void delete_archive();

 private:
  void ensure_appendable_() const;
  void flush_buffer_();
  void record_stable_identities_(const std::vector<Json>& records);
  std::vector<Json> restore_sensitive_metadata_(std::int64_t frame_index, const Json& detections) const;
  std::vector<Json> backfill_stable_identities_(const std::vector<Json>& records) const;

  const std::string input_signature_;
  const std::string detection_signature_;
  std::filesystem::path directory_;
  std::filesystem::path final_path_;
  std::filesystem::path path_;
  std::unique_ptr<vsys::PartialFile> writer_;
  std::string buffer_;
  std::uint64_t flushed_bytes_ = 0;
  std::vector<std::int64_t> frame_indices_;
  std::unordered_map<std::int64_t, std::uint64_t> frame_offsets_;
  std::unordered_map<std::int64_t, std::vector<video_detection_cache_detail::SensitiveMetadata>>
      frame_sensitive_metadata_;
  std::unordered_map<std::string, video_detection_cache_detail::StableIdentity> stable_identities_;
  bool finished_ = false;
  bool deleted_ = false;
  mutable std::recursive_mutex lock_;
};

// The finished archives of one worker process: LRU over `max_entries` and `max_bytes`, plus the
// archives a retention batch touched. Owns its worker folder and removes it on close.
class VideoDetectionCache {
 public:
  using Key = VideoDetectionArchive::Key;
  using ArchivePtr = std::shared_ptr<VideoDetectionArchive>;

  // `max_entries` and `max_bytes` follow the integer rule; a null `max_bytes` means no budget.
  explicit VideoDetectionCache(const Json& max_entries = 4, std::optional<std::filesystem::path> directory = std::nullopt,
                               const Json& max_bytes = DEFAULT_MAX_CACHE_BYTES);
  ~VideoDetectionCache();
  VideoDetectionCache(const VideoDetectionCache&) = delete;
  VideoDetectionCache& operator=(const VideoDetectionCache&) = delete;

  std::int64_t max_entries() const noexcept { return max_entries_; }
  std::optional<std::int64_t> max_bytes() const noexcept { return max_bytes_; }
  const std::filesystem::path& root_directory() const noexcept { return root_directory_; }
  const std::filesystem::path& directory() const noexcept { return directory_; }

  // A committed archive still on disk, or null.
  ArchivePtr get(const std::string& input_signature, const std::string& detection_signature);
  // A new pending archive in this cache's folder, invisible to get until committed.
  ArchivePtr begin(const std::string& input_signature, const std::string& detection_signature);
  // Finishes the archive and files it under its key, replacing an earlier one; may evict.
  ArchivePtr commit(const ArchivePtr& archive);
  // Forgets and deletes the archive, pending or committed.
  void discard(const ArchivePtr& archive);
  // Keeps the byte budget while a pending archive grows: evicts committed archives as its
  // commit would, least recently used first. False when the pending archive alone is over the
  // budget (its commit would evict it at once); the caller then discards it.
  bool make_room_for(const ArchivePtr& pending);

  void begin_retention_batch(const Json& expected_entries, bool preserve_existing = false);
  void finish_retention_batch(bool completed);
  void release_retained_batch();

  // Deletes every archive and the worker folder; later gets find nothing.
  void close();

 private:
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };
  using LruList = std::list<std::pair<Key, ArchivePtr>>;

  void ensure_open_() const;
  void forget_key_(const Key& key);
  void prune_retained_keys_();
  std::size_t entry_limit_() const;
  static std::uint64_t archive_size_(const VideoDetectionArchive& archive);
  std::uint64_t cached_bytes_() const;
  bool delete_archive_(const ArchivePtr& archive, bool retain_failure = true);
  void retry_deletion_backlog_();
  bool evict_key_(const Key& key);
  std::optional<Key> byte_victim_(const std::set<Key>& protected_keys) const;
  std::set<Key> protected_keys_() const;
  void evict_if_needed_();
  void remove_entry_(const Key& key);
  void put_entry_(const Key& key, const ArchivePtr& archive);

  std::int64_t max_entries_ = 4;
  std::optional<std::int64_t> max_bytes_;
  std::filesystem::path root_directory_;
  std::filesystem::path directory_;
  LruList lru_;  // least recently used first
  std::unordered_map<Key, LruList::iterator, KeyHash> entries_;
  std::unordered_set<ArchivePtr> pending_;
  std::unordered_set<ArchivePtr> deletion_backlog_;
  std::set<Key> retained_batch_keys_;
  std::optional<std::set<Key>> active_batch_keys_;
  std::int64_t active_batch_reservation_ = 0;
  bool active_batch_preserve_existing_ = false;
  bool closed_ = false;
  mutable std::recursive_mutex lock_;
};

// The module's building blocks, shared by the two classes and visible to tests.
namespace video_detection_cache_detail {

inline constexpr double ORPHAN_MAX_AGE_SECONDS = 86400;
inline constexpr std::string_view CACHE_INSTANCE_PREFIX = "worker-";
inline constexpr std::string_view OWNER_FILE_NAME = ".owner.json";
inline constexpr std::string_view ARCHIVE_FILE_PREFIX = "vellumo-video-detections-";
inline constexpr std::string_view ARCHIVE_FILE_SUFFIX = ".jsonl";
inline constexpr std::string_view FALLBACK_IDENTITY_PREFIXES[] = {"face:", "track:", "plate:"};
inline constexpr std::string_view IN_MEMORY_ONLY_DETECTION_FIELDS[] = {face_result_keys::identity_id,
                                                                       face_result_keys::staff_label};

// "video-detection-cache" in the private runtime folder, created 0700 and checked.
std::filesystem::path detection_cache_root();

// Whether `pid` may still be alive; anything unclear counts as alive.
bool process_is_alive(long long pid);

// Removes "worker-" folders whose owner is gone and whose created_at is a day old; never fails.
void cleanup_stale_cache_directories(const std::filesystem::path& directory, std::optional<double> now = std::nullopt);

// Sweeps `root`, then creates this process's own "worker-<pid>-<hex>" folder with its owner file.
std::filesystem::path owned_cache_directory(const std::filesystem::path& root);

// Strict JSON: non-finite numbers become null; values with no JSON form are a type error.
Json json_safe(const Json& value);
std::vector<Json> normalized_detections(const Json& detections);
// The records as written to disk: without identity_id and staff_label, and without a policy_key
// that holds an identity rather than a per-run fallback key.
std::vector<Json> persisted_detections(const std::vector<Json>& detections);
// The fields persisted_detections leaves out, per record.
std::vector<SensitiveMetadata> sensitive_detection_metadata(const std::vector<Json>& detections);
// A whole number from an integer, an integral float or a decimal string; "<name> must be an integer."
std::int64_t frame_number(const Json& value, std::string_view name);
// "<kind>:<compact JSON>" of a track id, so 7 and "7" are different tracks; null for no track.
std::optional<std::string> track_key(const Json& value);
// The identity text unless it is empty or a per-run fallback key.
std::optional<std::string> stable_identity(const Json& value);

}  // namespace video_detection_cache_detail

}  // namespace veilcore
