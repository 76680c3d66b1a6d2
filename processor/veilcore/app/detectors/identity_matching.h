// What faces and bodies share on their way to an identity: unit-length scaling, the registry that
// hands out stable run-time ids, and the staff gallery loaded from a folder of labelled photos.
// The face and body modules give each a kind (id prefix, log prefix, cache) and nothing else.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veilcore/app/core/shared_types.h"

namespace veilcore {

// `v` in single precision divided by its Euclidean norm; a norm of 0 returns it unchanged, and
// a NaN anywhere makes every value NaN.
std::vector<float> _normalize(std::span<const float> v);

// ----- Identity registries -----

// Run-time identities by cosine similarity: a query matches the identity holding its most
// similar kept vector when that reaches the threshold, else it founds a new one. Not locked:
// one thread at a time.
class EmbeddingRegistry {
 public:
  static constexpr std::size_t MAX_EMBEDDINGS_PER_ID_ = 5;

  // (matched or new id, score): a match reports its similarity; a new id its best rejected
  // score, 0.0 at the least. A query of another width than the kept vectors is a ValueError and
  // changes nothing.
  std::pair<IdentityId, double> match_or_create(std::span<const float> embedding);

  // The number the next new id gets; a replacing registry starts there, so ids never repeat.
  std::int64_t next_id() const noexcept { return _next_id; }

  double match_threshold;
  std::int64_t _next_id;
  // Identities in creation order, each with 1 to 5 unit vectors, the founding one first.
  std::vector<std::pair<IdentityId, std::vector<std::vector<float>>>> _embeddings;

 protected:
  EmbeddingRegistry(std::string prefix, double match_threshold, std::int64_t first_id);

 private:
  std::string prefix_;
};

// ----- Staff galleries -----

// Photo extensions a gallery reads, compared with the lower-cased last extension.
inline constexpr std::array<std::string_view, 6> IMAGE_EXTS = {".bmp", ".jpeg", ".jpg", ".png", ".tiff", ".webp"};

// One photo as a gallery's rows depend on it: its path below the folder (its subfolders are
// labels), its size, its modification time, and the file it is (device, inode, change time), so
// a photo swapped for another of the same size and modification time reads as changed.
struct GalleryPhotoStamp {
  std::string relative_path;
  std::int64_t size = -1;         // -1 when it cannot be looked at
  std::int64_t modified_ns = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const GalleryPhotoStamp&) const = default;
};
// Every candidate photo of a folder, in walk order: equal fingerprints give equal rows.
using GalleryFingerprint = std::vector<GalleryPhotoStamp>;

// The fingerprint of the folder as it is now: one stat per candidate photo, nothing opened;
// empty for a missing folder.
GalleryFingerprint gallery_fingerprint(const std::filesystem::path& folder);

// One loaded folder: its rows (none when it gave none), their labels, the fingerprint the
// folder had when they were read, and what each of its photos gave (its unit row, or none when
// it gave no embedding), in fingerprint order, so a later load reads only the photos that changed.
struct GalleryCacheEntry {
  std::shared_ptr<const cv::Mat> embeddings;
  std::vector<std::string> labels;
  GalleryFingerprint fingerprint;
  std::vector<std::optional<std::vector<float>>> photo_rows;
};
// Resolved folder to its latest load; an entry serves whole only while the folder keeps its
// fingerprint; after a change the next load reads again only the photos whose stamp differs.
using GalleryCache = std::map<std::string, GalleryCacheEntry>;

// What differs between the face and the body gallery.
struct GalleryKind {
  const char* log_prefix;  // "Staff gallery" or "Body staff gallery"
  const char* logger_name;
  std::mutex* cache_lock;  // guards `cache` only, held for one lookup or one store
  GalleryCache* cache;
};

// The folder text a gallery keeps: "~" and "~user" expanded, repeated separators, "." parts and
// a trailing separator dropped, ".." kept; an empty or absent folder stays as it is.
std::optional<std::string> normalised_gallery_folder(const std::optional<std::string>& folder);

// Unit-length rows, one per accepted photo in walk order, each with a label from the folder
// layout. Load once, then match from any number of threads.
class EmbeddingGallery {
 public:
  // (label, score) of the best row (the earliest among equal scores) when it reaches the
  // threshold, else (none, that score); (none, 0.0) while empty. A query of another width is a
  // ValueError.
  std::pair<std::optional<std::string>, double> match(std::span<const float> embedding) const;

  // Whether the folder on disk is no longer as the last load found it (a folder that was
  // missing and now exists included); false for a gallery of no folder or never loaded.
  bool changed_on_disk() const;

  double match_threshold;
  std::shared_ptr<const cv::Mat> _embeddings;  // N x D CV_32F, shared with the cache; none while empty
  std::vector<std::string> _labels;
  bool loaded_from_cache = false;

 protected:
  EmbeddingGallery(GalleryKind kind, double match_threshold);

  // A photo's embedding, or none to skip the photo silently.
  using PhotoEmbedder = std::function<std::optional<std::vector<float>>(const cv::Mat& photo)>;

  // Fills the gallery from `folder` (a normalised folder text), or from the cache when the
  // resolved folder was loaded before with the same fingerprint; after a change only the photos
  // whose stamp differs are read and embedded, and the rows are those a full load gives. A photo
  // whose embedding fails is skipped with a debug line, one that is no regular file (a FIFO, a
  // device, a folder) with a warning, and the walk goes on.
  void load_folder(const std::optional<std::string>& folder, const PhotoEmbedder& embed);

 private:
  // The folder as the last load saw it: where it resolved to (none when it was missing) and
  // its fingerprint.
  struct LoadedFolder {
    std::string folder;
    std::optional<std::string> key;
    GalleryFingerprint fingerprint;
  };

  GalleryKind kind_;
  std::optional<LoadedFolder> loaded_;
};

}  // namespace veilcore
