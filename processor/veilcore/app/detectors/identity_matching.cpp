#include "veilcore/app/detectors/identity_matching.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "system/errors.h"
#include "system/logging.h"
#include "system/paths.h"
#include "veilcore/app/utils/image_files.h"

namespace veilcore {

namespace fs = std::filesystem;

namespace {

// A single-precision dot product; eight running sums keep it fast without reordering that
// depends on the compiler.
float dot(const float* a, const float* b, std::size_t n) {
  float sums[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (std::size_t k = 0; k < 8; ++k) sums[k] += a[i + k] * b[i + k];
  }
  float total = ((sums[0] + sums[1]) + (sums[2] + sums[3])) + ((sums[4] + sums[5]) + (sums[6] + sums[7]));
  for (; i < n; ++i) total += a[i] * b[i];
  return total;
}

std::string width_mismatch(std::size_t got, std::size_t kept, const char* what) {
  return "An embedding of " + std::to_string(got) + " values cannot be compared with " + what + " of " +
         std::to_string(kept) + " values";
}

// The greatest similarity between `q` and the vectors; a leading NaN stays, as max() keeps it.
double best_similarity(const std::vector<std::vector<float>>& vectors, const std::vector<float>& q) {
  double best = dot(vectors.front().data(), q.data(), q.size());
  for (std::size_t i = 1; i < vectors.size(); ++i) {
    const double score = dot(vectors[i].data(), q.data(), q.size());
    if (score > best) best = score;
  }
  return best;
}

// The name's last extension, lower-cased: from its last dot, unless that dot opens or ends the
// name; empty when there is none.
std::string last_extension(const std::string& name) {
  const auto dot_at = name.rfind('.');
  if (dot_at == std::string::npos || dot_at == 0 || dot_at + 1 == name.size()) return "";
  std::string ext = name.substr(dot_at);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

// Every entry below `folder`, folders included; links to folders are listed, not entered, and a
// folder that cannot be listed gives nothing.
void collect_entries(const fs::path& folder, std::vector<fs::path>& entries) {
  std::error_code ec;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) collect_entries(it->path(), entries);
  }
}

// An entry with an accepted extension, as the walk found it.
struct Candidate {
  fs::path path;
  std::string label;
  mode_t type = 0;  // the file type bits, links followed; 0 when it could not be looked at
};

std::int64_t nanoseconds(const timespec& at) { return static_cast<std::int64_t>(at.tv_sec) * 1'000'000'000 + at.tv_nsec; }

struct FolderListing {
  std::vector<Candidate> candidates;
  GalleryFingerprint fingerprint;
};

// The folder's candidate photos in walk order and their fingerprint; nothing is opened.
FolderListing list_folder(const fs::path& root) {
  std::vector<fs::path> entries;
  collect_entries(root, entries);
  // Component by component, so a/x.jpg comes before "a b"/x.jpg.
  std::sort(entries.begin(), entries.end());
  FolderListing listing;
  for (const fs::path& entry : entries) {
    const std::string name = entry.filename().string();
    const std::string ext = last_extension(name);
    if (std::find(IMAGE_EXTS.begin(), IMAGE_EXTS.end(), ext) == IMAGE_EXTS.end()) continue;
    std::string label = entry.parent_path() == root ? name.substr(0, name.size() - ext.size())
                                                    : entry.parent_path().filename().string();
    struct stat info {};
    const bool seen = ::stat(entry.c_str(), &info) == 0;
    GalleryPhotoStamp stamp{.relative_path = entry.lexically_relative(root).string()};
    if (seen) {
      stamp.size = static_cast<std::int64_t>(info.st_size);
      stamp.modified_ns = nanoseconds(info.st_mtim);
      stamp.device = static_cast<std::uint64_t>(info.st_dev);
      stamp.inode = static_cast<std::uint64_t>(info.st_ino);
      stamp.changed_ns = nanoseconds(info.st_ctim);
    }
    listing.fingerprint.push_back(std::move(stamp));
    listing.candidates.push_back({entry, std::move(label), seen ? info.st_mode & S_IFMT : 0});
  }
  return listing;
}

// The photo decoded to 8-bit BGR; empty when it cannot be read or decoded (a file swapped for
// a FIFO after the walk looked at it included: it is refused, never waited on).
cv::Mat read_photo(const fs::path& path) {
  try {
    return read_image_file(path, cv::IMREAD_COLOR);
  } catch (const std::exception&) {
    return {};  // skipped like any other unreadable or damaged file
  }
}

// What the last load of a folder read, found by a photo's stamp: the row a photo still as it
// was gave then.
class EarlierRows {
 public:
  EarlierRows() = default;
  explicit EarlierRows(const GalleryCacheEntry& entry) : rows_(entry.photo_rows) {
    for (std::size_t i = 0; i < entry.fingerprint.size() && i < rows_.size(); ++i) {
      by_path_.emplace(entry.fingerprint[i].relative_path, std::pair{entry.fingerprint[i], i});
    }
  }

  // The earlier result of a photo with this very stamp; none for a photo changed, new, or one
  // that could not be looked at.
  const std::optional<std::vector<float>>* find(const GalleryPhotoStamp& stamp) const {
    if (stamp.size < 0) return nullptr;
    const auto it = by_path_.find(stamp.relative_path);
    if (it == by_path_.end() || !(it->second.first == stamp)) return nullptr;
    return &rows_[it->second.second];
  }

 private:
  std::vector<std::optional<std::vector<float>>> rows_;
  std::map<std::string, std::pair<GalleryPhotoStamp, std::size_t>> by_path_;
};

}  // namespace

GalleryFingerprint gallery_fingerprint(const fs::path& folder) { return list_folder(folder).fingerprint; }

std::vector<float> _normalize(std::span<const float> v) {
  std::vector<float> out(v.begin(), v.end());
  const double norm = std::sqrt(dot(out.data(), out.data(), out.size()));
  if (norm <= 0.0) return out;
  const float divisor = static_cast<float>(norm);
  for (float& value : out) value /= divisor;
  return out;
}

// ----- Identity registries -----

EmbeddingRegistry::EmbeddingRegistry(std::string prefix, double threshold, std::int64_t first_id)
    : match_threshold(threshold), _next_id(first_id), prefix_(std::move(prefix)) {}

std::pair<IdentityId, double> EmbeddingRegistry::match_or_create(std::span<const float> embedding) {
  std::vector<float> q = _normalize(embedding);
  if (!_embeddings.empty() && q.size() != _embeddings.front().second.front().size()) {
    throw vsys::ValueError(width_mismatch(q.size(), _embeddings.front().second.front().size(), "identities"));
  }
  std::size_t best = _embeddings.size();
  double best_score = -1.0;
  for (std::size_t i = 0; i < _embeddings.size(); ++i) {
    const double score = best_similarity(_embeddings[i].second, q);
    if (score > best_score) {
      best_score = score;
      best = i;
    }
  }
  if (best < _embeddings.size() && best_score >= match_threshold) {
    auto& [id, kept] = _embeddings[best];
    // A near-duplicate adds nothing, and a full list never changes.
    if (kept.size() < MAX_EMBEDDINGS_PER_ID_ && best_similarity(kept, q) < 0.95) kept.push_back(std::move(q));
    return {id, best_score};
  }
  IdentityId id = prefix_ + std::to_string(_next_id);
  ++_next_id;
  _embeddings.emplace_back(id, std::vector<std::vector<float>>{std::move(q)});
  return {std::move(id), best_score > 0 ? best_score : 0.0};
}

// ----- Staff galleries -----

std::optional<std::string> normalised_gallery_folder(const std::optional<std::string>& folder) {
  if (!folder || folder->empty()) return folder;
  return vsys::normalised_path_text(vsys::expand_user(*folder).string());
}

EmbeddingGallery::EmbeddingGallery(GalleryKind kind, double threshold) : match_threshold(threshold), kind_(kind) {}

std::pair<std::optional<std::string>, double> EmbeddingGallery::match(std::span<const float> embedding) const {
  if (!_embeddings || _labels.empty()) return {std::nullopt, 0.0};
  std::vector<float> q = _normalize(embedding);
  const cv::Mat& rows = *_embeddings;
  if (static_cast<int>(q.size()) != rows.cols) {
    throw vsys::ValueError(width_mismatch(q.size(), static_cast<std::size_t>(rows.cols), "gallery rows"));
  }
  // The rows times the query, then the greatest score, the lowest index among equals; a NaN
  // counts as the greatest, as an arg-max over an array takes it.
  int idx = 0;
  float best = 0.0f;
  for (int i = 0; i < rows.rows; ++i) {
    const float score = dot(rows.ptr<float>(i), q.data(), q.size());
    if (std::isnan(score)) {
      idx = i;
      best = score;
      break;
    }
    if (i == 0 || score > best) idx = i, best = score;
  }
  const double score = best;
  if (score >= match_threshold) return {_labels[static_cast<std::size_t>(idx)], score};
  return {std::nullopt, score};
}

bool EmbeddingGallery::changed_on_disk() const {
  if (!loaded_) return false;
  const fs::path root = loaded_->folder;
  if (!vsys::entry_exists(root)) return loaded_->key.has_value();
  try {
    return !loaded_->key || vsys::resolved_path(root).string() != *loaded_->key ||
           list_folder(root).fingerprint != loaded_->fingerprint;
  } catch (const std::exception&) {
    return true;  // the load that follows meets the same failure and reports it
  }
}

void EmbeddingGallery::load_folder(const std::optional<std::string>& folder, const PhotoEmbedder& embed) {
  if (!folder || folder->empty()) return;
  const vsys::Logger& log = vsys::get_logger(kind_.logger_name);
  const fs::path root = *folder;
  if (!vsys::entry_exists(root)) {
    loaded_ = LoadedFolder{*folder, std::nullopt, {}};
    log.warning("%s path not found: %s", kind_.log_prefix, folder->c_str());
    return;
  }
  const std::string key = vsys::resolved_path(root).string();
  // Looked at before any photo is read: a photo changed during the load then differs from what
  // is stored with its rows, and the next load reads the folder again.
  FolderListing listing = list_folder(root);
  loaded_ = LoadedFolder{*folder, key, listing.fingerprint};
  std::optional<GalleryCacheEntry> cached;
  EarlierRows earlier;
  {
    std::lock_guard lock(*kind_.cache_lock);
    const auto it = kind_.cache->find(key);
    if (it != kind_.cache->end() && it->second.fingerprint == listing.fingerprint) {
      cached = GalleryCacheEntry{it->second.embeddings, it->second.labels, {}, {}};
    } else if (it != kind_.cache->end()) {
      earlier = EarlierRows(it->second);
    }
  }
  if (cached) {
    _embeddings = cached->embeddings;
    _labels = std::move(cached->labels);
    loaded_from_cache = true;
    log.info("%s reused: %d embeddings from %s", kind_.log_prefix, static_cast<int>(_labels.size()), folder->c_str());
    return;
  }

  // A photo's unit row, or none when it gives no embedding.
  const auto embedded = [&](const Candidate& candidate) -> std::optional<std::vector<float>> {
    const cv::Mat photo = read_photo(candidate.path);
    if (photo.empty()) return std::nullopt;
    try {
      std::optional<std::vector<float>> embedding = embed(photo);
      if (!embedding) return std::nullopt;
      if (embedding->empty()) throw vsys::ValueError("The embedding is empty");
      return _normalize(*embedding);
    } catch (...) {
      log.debug("%s: failed to embed %s: %s", kind_.log_prefix, candidate.path.filename().c_str(),
                vsys::describe(std::current_exception()).c_str());
      return std::nullopt;
    }
  };
  std::vector<std::optional<std::vector<float>>> photo_rows(listing.candidates.size());
  std::vector<std::vector<float>> rows;
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < listing.candidates.size(); ++i) {
    const Candidate& candidate = listing.candidates[i];
    if (candidate.type != 0 && candidate.type != S_IFREG) {
      log.warning("%s: skipped %s, which is not a regular file", kind_.log_prefix, candidate.path.c_str());
      continue;
    }
    const auto* before = earlier.find(listing.fingerprint[i]);
    photo_rows[i] = before ? *before : embedded(candidate);
    const std::optional<std::vector<float>>& row = photo_rows[i];
    if (!row) continue;
    if (!rows.empty() && row->size() != rows.front().size()) {
      log.debug("%s: failed to embed %s: %s", kind_.log_prefix, candidate.path.filename().c_str(),
                width_mismatch(row->size(), rows.front().size(), "gallery rows").c_str());
      continue;
    }
    rows.push_back(*row);
    labels.push_back(candidate.label);
  }

  if (rows.empty()) {
    _embeddings.reset();
    _labels.clear();
    {
      std::lock_guard lock(*kind_.cache_lock);
      (*kind_.cache)[key] = GalleryCacheEntry{nullptr, {}, std::move(listing.fingerprint), std::move(photo_rows)};
    }
    log.warning("%s empty: %s", kind_.log_prefix, folder->c_str());
    return;
  }
  auto matrix = std::make_shared<cv::Mat>(static_cast<int>(rows.size()), static_cast<int>(rows.front().size()), CV_32F);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::copy(rows[i].begin(), rows[i].end(), matrix->ptr<float>(static_cast<int>(i)));
  }
  _embeddings = std::move(matrix);
  _labels = labels;
  {
    std::lock_guard lock(*kind_.cache_lock);
    (*kind_.cache)[key] =
        GalleryCacheEntry{_embeddings, std::move(labels), std::move(listing.fingerprint), std::move(photo_rows)};
  }
  log.info("%s loaded: %d embeddings from %s", kind_.log_prefix, static_cast<int>(rows.size()), folder->c_str());
}

}  // namespace veilcore
