/*
 * Stores per-frame face detections of a video as JSON lines in private files and keeps a bounded,
 * least-recently-used set of those files. An archive is filled by append, sealed by finish, and
 * answers lookup from the nearest sampled frame; fields withheld from the disk stay in memory and
 * are merged back on reading. The cache hands out archives through begin, makes them findable
 * through commit, and evicts by entry count and by bytes, sparing batch keys while it can. Each
 * class guards its state with its own lock, and archive methods run inside the cache's lock, not
 * the reverse.
 */
#include "video_detection_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "system/atomic_file.h"
#include "system/errors.h"
#include "system/logging.h"
#include "system/process.h"
#include "system/runtime_dir.h"
#include "system/uuid.h"
#include "veilcore/app/utils/text_parsing.h"

namespace fs = std::filesystem;

namespace veilcore {

namespace video_detection_cache_detail {
namespace {

const vsys::Logger& logger() { return vsys::get_logger("video_detection_cache"); }

// Threshold, not a cap: append adds the whole line first and flushes once the buffer holds 65536
// bytes or more.
constexpr std::size_t WRITE_BUFFER_BYTES = 64 * 1024;

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The double as an int64 after truncation toward zero, when it fits.
std::optional<std::int64_t> truncated(double value) {
  const double whole = std::trunc(value);
  // The upper bound is exclusive because 2^63 itself does not fit an int64. The test is written as
  // a negation so that NaN, which fails both comparisons, is rejected too.
  if (!(whole >= -9223372036854775808.0 && whole < 9223372036854775808.0)) return std::nullopt;
  return static_cast<std::int64_t>(whole);
}

bool starts_with_fallback_prefix(std::string_view text) {
  return std::any_of(std::begin(FALLBACK_IDENTITY_PREFIXES), std::end(FALLBACK_IDENTITY_PREFIXES),
                     [&](std::string_view prefix) { return text.starts_with(prefix); });
}

// Compact JSON of an archive line; text that is not UTF-8 has no JSON form.
std::string dump_compact(const Json& value, bool ascii = false) {
  try {
    // Dumping without indentation keeps each record on one line, since line breaks inside strings
    // are escaped; read_line_at depends on that.
    return value.dump(-1, ' ', ascii);
  } catch (const Json::type_error&) {
    throw vsys::ValueError("Detection records must hold valid UTF-8 text.", std::current_exception());
  }
}

// Null, absent (through member_or_null) and "" all count as no label; a label of another type
// counts as present.
bool is_empty_label(const Json& label) { return label.is_null() || (label.is_string() && label.get_ref<const std::string&>().empty()); }

Json member_or_null(const Json& record, std::string_view key) {
  const auto it = record.find(key);
  return it == record.end() ? Json(nullptr) : *it;
}

// persisted_detections and sensitive_detection_metadata both decide with this test, so each field
// lands either on disk or in memory, never in both and never in neither.
bool is_in_memory_only(const std::string& key, const Json& value) {
  for (const auto field : IN_MEMORY_ONLY_DETECTION_FIELDS) {
    if (key == field) return true;
  }
  // policy_key carries the same identity as identity_id; only per-run fallback keys may be written.
  return key == face_result_keys::policy_key && stable_identity(value).has_value();
}

// Owner-file members, read leniently as the sweep allows.
double owner_created_at(const Json& value) {
  // Booleans count as 1 and 0, and numeric strings are parsed. Anything else throws, which makes
  // the sweep leave the folder in place.
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    if (const auto parsed = parse_float(value.get_ref<const std::string&>())) return *parsed;
  }
  throw vsys::TypeError("created_at is not a number.");
}

// Each branch leaves pid empty when the value has no int64 form, so a single check below rejects
// both that case and numbers outside the pid_t range.
long long owner_pid(const Json& value) {
  std::optional<std::int64_t> pid;
  if (value.is_boolean()) {
    pid = value.get<bool>() ? 1 : 0;
  } else if (value.is_number_unsigned()) {
    // Values above the int64 maximum would turn negative in the conversion and could then pass for
    // another process id.
    if (value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      pid = value.get<std::int64_t>();
    }
  } else if (value.is_number_integer()) {
    pid = value.get<std::int64_t>();
  } else if (value.is_number_float()) {
    pid = truncated(value.get<double>());
  } else if (value.is_string()) {
    pid = parse_int(value.get_ref<const std::string&>());
  }
  if (!pid || *pid < std::numeric_limits<pid_t>::min() || *pid > std::numeric_limits<pid_t>::max()) {
    throw vsys::ValueError("pid is not a process id.");
  }
  return *pid;
}

double modification_time(const fs::path& path) {
  struct stat st {};
  // lstat reads the entry itself, so a link would report its own time and not its target's.
  if (::lstat(path.c_str(), &st) != 0) {
    throw vsys::OSError("Could not inspect " + path.string() + ": " + std::strerror(errno) + ".");
  }
  // Nanoseconds become the fraction: 100 s and 500000000 ns give 100.5.
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// Removes one candidate folder if it is a real directory directly under the root, old enough, and
// its owner process is gone. Unreadable or malformed owner data throws, and the caller then keeps
// the folder.
void sweep_candidate(const fs::path& directory, const fs::path& candidate, double cutoff) {
  const fs::path root = fs::canonical(directory);
  const auto status = fs::symlink_status(candidate);
  // Links are skipped before any path is resolved, so the sweep does not follow one out of the
  // cache root.
  if (fs::is_symlink(status) || !fs::is_directory(status)) return;
  if (fs::canonical(candidate).parent_path() != root) return;

  // Fallback age for a folder without an owner file, for instance when its process stopped between
  // making the folder and writing that file; pid then stays 0.
  double created_at = modification_time(candidate);
  long long pid = 0;
  const fs::path owner_file = candidate / OWNER_FILE_NAME;
  if (fs::is_regular_file(owner_file)) {
    std::ifstream in(owner_file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) throw vsys::OSError("Could not read " + owner_file.string() + ".");
    const Json owner = Json::parse(text.str());
    if (!owner.is_object()) throw vsys::ValueError("The owner file is not a JSON object.");
    if (owner.contains("created_at")) created_at = owner_created_at(owner["created_at"]);
    if (owner.contains("pid")) pid = owner_pid(owner["pid"]);
  }
  // Both conditions must hold: an old folder of a running process stays, and so does a recent
  // folder whose process has ended.
  if (created_at <= cutoff && !process_is_alive(pid)) {
    fs::remove_all(candidate);
    logger().info("Removed the detection cache folder %s of a worker that is gone.", candidate.c_str());
  }
}

// Returns the line that starts at a byte offset. It opens its own stream on each call, so reading
// does not move the writer's position.
std::string read_line_at(const fs::path& path, std::uint64_t offset) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw vsys::OSError("Could not open the detection archive " + path.string() + ".");
  in.seekg(static_cast<std::streamoff>(offset));
  std::string line;
  std::getline(in, line);
  // A last line without a line break still counts as read, as getline then sets only the
  // end-of-file flag. Failure with an empty line means that nothing was there to read at this
  // offset.
  if (in.bad() || (in.fail() && line.empty())) {
    throw vsys::OSError("Could not read the detection archive " + path.string() + ".");
  }
  return line;
}

// Puts the in-memory fields back at their positions in the record.
Json with_restored_fields(const Json& persisted, const SensitiveMetadata& fields) {
  // A key held in memory wins over a persisted field of the same name, which the loop below skips.
  auto restored_key = [&](const std::string& key) {
    return std::any_of(fields.begin(), fields.end(), [&](const SensitiveField& f) { return f.key == key; });
  };
  Json out = Json::object();
  std::size_t next = 0;
  for (auto it = persisted.begin(); it != persisted.end(); ++it) {
    // A position is the field's index in the full record, so it is due once that many fields are
    // out. With a, s, b and s withheld at position 1, a goes out first, then s because the size is
    // 1, then b.
    while (next < fields.size() && fields[next].position <= out.size()) {
      out[fields[next].key] = fields[next].value;
      ++next;
    }
    if (!restored_key(it.key())) out[it.key()] = it.value();
  }
  // Withheld fields that stood at the end of the record have no persisted field after them to
  // trigger the loop above.
  for (; next < fields.size(); ++next) out[fields[next].key] = fields[next].value;
  return out;
}

}  // namespace

fs::path detection_cache_root() {
  return vsys::ensure_private_dir(vsys::private_runtime_dir() / "video-detection-cache");
}

bool process_is_alive(long long pid) { return vsys::process_is_alive(pid); }

// Sweeps folders left behind by earlier processes. Passing now replaces the system clock as the
// reference for the age limit.
void cleanup_stale_cache_directories(const fs::path& directory, std::optional<double> now) {
  const double cutoff = now.value_or(now_seconds()) - ORPHAN_MAX_AGE_SECONDS;
  // Paths are collected first and removed afterwards, so the directory is not changed while it is
  // being listed. A listing error ends the listing quietly, and the folders found so far are still
  // swept.
  std::vector<fs::path> candidates;
  std::error_code ec;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(CACHE_INSTANCE_PREFIX)) candidates.push_back(it->path());
  }
  for (const auto& candidate : candidates) {
    // Caught per folder, so that one unreadable or undeletable folder does not stop the sweep of
    // the others.
    try {
      sweep_candidate(directory, candidate, cutoff);
    } catch (const std::exception& error) {
      logger().warning("Left the detection cache folder %s in place: %s", candidate.c_str(), error.what());
    }
  }
}

// Sweeps stale folders, then creates this instance's own folder and records its process in the
// owner file that later sweeps read.
fs::path owned_cache_directory(const fs::path& root) {
  fs::create_directories(root);
  cleanup_stale_cache_directories(root);
  // The process id makes the folder recognisable; the random part separates several caches within
  // one process.
  const std::string name = std::string(CACHE_INSTANCE_PREFIX) + std::to_string(::getpid()) + "-" + vsys::uuid4_hex();
  const fs::path folder = root / name;
  // mkdir sets owner-only access from the moment the folder exists, and fails if the name is
  // taken, so an existing folder is not adopted.
  if (::mkdir(folder.c_str(), 0700) != 0) {
    throw vsys::OSError("Could not create the detection cache folder " + folder.string() + ": " +
                        std::strerror(errno) + ".");
  }
  // If the owner file cannot be written, the new folder is removed again, because a sweep could
  // not tell whose it is.
  try {
    Json owner = Json::object();
    owner["pid"] = ::getpid();
    owner["created_at"] = now_seconds();
    vsys::write_file_atomically(folder / OWNER_FILE_NAME, owner.dump(), 0600);
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    throw;
  }
  return folder;
}

// Rebuilds a value recursively with only what JSON text can express: [1, NaN] becomes [1, null].
// Binary and discarded values throw instead of being dropped.
Json json_safe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::string:
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return value;
    case Json::value_t::number_float:
      return std::isfinite(value.get<double>()) ? value : Json(nullptr);
    case Json::value_t::object: {
      Json out = Json::object();
      for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = json_safe(it.value());
      return out;
    }
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& element : value) out.push_back(json_safe(element));
      return out;
    }
    default:
      throw vsys::TypeError(std::string("Value of type ") + value.type_name() + " is not JSON serializable.");
  }
}

// Turns the input into a list of objects, or throws. A single non-object element rejects the whole
// list, so append does not store part of a frame.
std::vector<Json> normalized_detections(const Json& detections) {
  Json converted = json_safe(detections);
  if (!converted.is_array()) throw vsys::TypeError("detections must be a sequence of objects.");
  std::vector<Json> records;
  records.reserve(converted.size());
  // Moves out of the sanitised copy; the caller's value stays untouched.
  for (auto& record : converted) {
    if (!record.is_object()) throw vsys::TypeError("detections must contain only objects.");
    records.push_back(std::move(record));
  }
  return records;
}

// Produces one output record per input, even when every field is withheld and the object is empty.
// Lookup pairs records with their in-memory fields by index and needs the equal count.
std::vector<Json> persisted_detections(const std::vector<Json>& detections) {
  std::vector<Json> persisted;
  persisted.reserve(detections.size());
  for (const auto& record : detections) {
    Json out = Json::object();
    for (auto it = record.begin(); it != record.end(); ++it) {
      if (!is_in_memory_only(it.key(), it.value())) out[it.key()] = it.value();
    }
    persisted.push_back(std::move(out));
  }
  return persisted;
}

// Collects the withheld fields of each record, the complement of persisted_detections, with an
// entry for every record even if it has none.
std::vector<SensitiveMetadata> sensitive_detection_metadata(const std::vector<Json>& detections) {
  std::vector<SensitiveMetadata> metadata;
  metadata.reserve(detections.size());
  for (const auto& record : detections) {
    SensitiveMetadata fields;
    std::size_t position = 0;
    // The position advances for kept fields as well, since with_restored_fields expects indexes
    // into the full record.
    for (auto it = record.begin(); it != record.end(); ++it, ++position) {
      if (is_in_memory_only(it.key(), it.value())) fields.push_back({it.key(), it.value(), position});
    }
    metadata.push_back(std::move(fields));
  }
  return metadata;
}

std::int64_t frame_number(const Json& value, std::string_view name) {
  // NaN and infinity become null here and so end in the default case as having no integer form.
  const Json converted = json_safe(value);
  const std::string message = std::string(name) + " must be an integer.";
  auto no_integer = [&](const std::string& why) {
    return vsys::TypeError(message, std::make_exception_ptr(vsys::ValueError(why)));
  };
  switch (converted.type()) {
    case Json::value_t::number_integer:
      return converted.get<std::int64_t>();
    case Json::value_t::number_unsigned:
      if (converted.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw no_integer("The value is too large for an integer.");
      }
      return converted.get<std::int64_t>();
    case Json::value_t::number_float: {
      const double real = converted.get<double>();
      const auto whole = truncated(real);
      if (!whole) throw no_integer("The value is too large for an integer.");
      // Truncation must lose nothing: 12.5 becomes 12, and 12.0 differs from 12.5.
      if (static_cast<double>(*whole) != real) throw vsys::ValueError(message);
      return *whole;
    }
    case Json::value_t::string: {
      const auto& text = converted.get_ref<const std::string&>();
      if (const auto parsed = parse_int(text)) return *parsed;
      throw no_integer("\"" + text + "\" is not a whole number.");
    }
    // Booleans are refused, otherwise true would pass for frame 1.
    case Json::value_t::boolean:
      throw vsys::TypeError(message);
    default:
      throw no_integer(std::string("A value of type ") + converted.type_name() + " has no integer form.");
  }
}

// Builds the text key under which a track's identity is stored. The type prefix keeps
// equal-looking ids apart: the number 7 gives int:7 and the string gives str:"7". Null has no key,
// and neither has a non-finite number, since json_safe turns it into null.
std::optional<std::string> track_key(const Json& value) {
  const Json converted = json_safe(value);
  const char* kind = nullptr;
  switch (converted.type()) {
    case Json::value_t::null:
      return std::nullopt;
    case Json::value_t::boolean:
      kind = "bool";
      break;
    case Json::value_t::number_integer:
    // Signed and unsigned storage of the same number must share a prefix, or one track would be
    // split in two.
    case Json::value_t::number_unsigned:
      kind = "int";
      break;
    case Json::value_t::number_float:
      kind = "float";
      break;
    case Json::value_t::string:
      kind = "str";
      break;
    case Json::value_t::array:
      kind = "list";
      break;
    default:
      kind = "dict";
      break;
  }
  // nlohmann::json keeps object keys sorted, which is the canonical form a key needs.
  const nlohmann::json sorted = converted;
  try {
    // Escaping to ASCII gives one fixed spelling for each string; invalid UTF-8 throws and is
    // reported as a ValueError.
    return std::string(kind) + ":" + sorted.dump(-1, ' ', true);
  } catch (const nlohmann::json::type_error&) {
    throw vsys::ValueError("Detection records must hold valid UTF-8 text.", std::current_exception());
  }
}

// Returns the trimmed identity text, or nothing when the value is null, blank or a per-run
// fallback key. Callers treat nothing as "not yet identified", so a fallback never enters the
// identity table.
std::optional<std::string> stable_identity(const Json& value) {
  if (value.is_null()) return std::nullopt;
  // Values other than strings are compared by their JSON text, so 42 becomes "42". Bad UTF-8
  // inside them is replaced instead of thrown.
  const std::string text = value.is_string() ? value.get<std::string>()
                                             : value.dump(-1, ' ', false, Json::error_handler_t::replace);
  const std::string_view stripped = strip_whitespace(text);
  // The prefix is tested after trimming, so leading blanks cannot make a fallback key look stable.
  if (stripped.empty() || starts_with_fallback_prefix(stripped)) return std::nullopt;
  return std::string(stripped);
}

}  // namespace video_detection_cache_detail

using namespace video_detection_cache_detail;

// Opens the partial file at once, so an archive that cannot be written fails here and not at the
// first flush.
VideoDetectionArchive::VideoDetectionArchive(std::string input_signature, std::string detection_signature,
                                             std::optional<fs::path> directory)
    : input_signature_(std::move(input_signature)),
      detection_signature_(std::move(detection_signature)),
      directory_(directory ? *directory : detection_cache_root()) {
  fs::create_directories(directory_);
  // The random name lets several archives of the same signatures exist side by side, as happens
  // when commit replaces an older one.
  final_path_ = directory_ / (std::string(ARCHIVE_FILE_PREFIX) + vsys::uuid4_hex() + std::string(ARCHIVE_FILE_SUFFIX));
  writer_ = std::make_unique<vsys::PartialFile>(final_path_, 0600);
  // path_ names the partial file until finish succeeds, which lets lookup work while frames are
  // still being added.
  path_ = writer_->path();
}

// An archive dropped while still open takes its partial file with it.
VideoDetectionArchive::~VideoDetectionArchive() = default;

// Returned by value under the lock, because finish switches the path from the partial to the final
// file.
fs::path VideoDetectionArchive::path() const {
  std::lock_guard lock(lock_);
  return path_;
}

// Counts distinct frames: appending the same index twice adds one.
std::int64_t VideoDetectionArchive::sampled_frames() const {
  std::lock_guard lock(lock_);
  return static_cast<std::int64_t>(frame_indices_.size());
}

bool VideoDetectionArchive::finished() const {
  std::lock_guard lock(lock_);
  return finished_;
}

bool VideoDetectionArchive::deleted() const {
  std::lock_guard lock(lock_);
  return deleted_;
}

// Includes lines still in the buffer, so make_room_for sees the real size of an archive that is
// not finished.
std::uint64_t VideoDetectionArchive::size_bytes() const {
  std::lock_guard lock(lock_);
  return flushed_bytes_ + buffer_.size();
}

// The caller must hold lock_. A missing writer on an unfinished archive means that an earlier
// write or commit failed, and it takes no more frames.
void VideoDetectionArchive::ensure_appendable_() const {
  if (deleted_) throw vsys::RuntimeError("Cannot append to a deleted video detection archive.");
  if (finished_ || !writer_) throw vsys::RuntimeError("Cannot append to a finished video detection archive.");
}

// A failed write leaves the file's end unknown, so the archive gives up its file rather than
// point lookups at wrong offsets.
void VideoDetectionArchive::flush_buffer_() {
  // Does nothing without a writer, so lookup can call it on a finished archive too. The caller
  // must hold lock_.
  if (!writer_ || buffer_.empty()) return;
  try {
    writer_->write(buffer_);
  } catch (...) {
    writer_.reset();
    buffer_.clear();
    throw;
  }
  // Advanced only after the write succeeded, since append derives line offsets from this count.
  flushed_bytes_ += buffer_.size();
  buffer_.clear();
}

void VideoDetectionArchive::append(const Json& frame_index, const std::vector<FaceResultRecord>& faces,
                                   const Json& total_faces) {
  append(frame_index, Json(faces), total_faces);
}

// Adds one sampled frame. All conversion and serialising happens before the lock is taken, so
// invalid input throws with the archive unchanged and other threads wait only for the bookkeeping.
void VideoDetectionArchive::append(const Json& frame_index, const Json& detections, const Json& total_faces) {
  const std::int64_t index = frame_number(frame_index, "frame_index");
  if (index < 0) throw vsys::ValueError("frame_index must be non-negative.");
  const std::vector<Json> records = normalized_detections(detections);
  // The number of records is the default total; an explicit total_faces is stored as given and not
  // compared with the list.
  std::int64_t total = static_cast<std::int64_t>(records.size());
  if (!total_faces.is_null()) {
    total = frame_number(total_faces, "total_faces");
    if (total < 0) throw vsys::ValueError("total_faces must be non-negative.");
  }
  // Taken from the full records, as the line written below no longer contains these fields.
  auto sensitive = sensitive_detection_metadata(records);
  Json line = Json::object();
  line["frame_index"] = index;
  line["detections"] = persisted_detections(records);
  line["total_faces"] = total;
  std::string bytes = dump_compact(line);
  bytes.push_back('\n');

  std::lock_guard lock(lock_);
  ensure_appendable_();
  // The line starts at the current logical end of the file and must be measured before it is
  // buffered: 1000 bytes flushed and 24 buffered give offset 1024.
  const std::uint64_t offset = flushed_bytes_ + buffer_.size();
  buffer_ += bytes;
  // Comes before the index updates, so a failed write does not register an offset for the lost
  // line.
  if (buffer_.size() >= WRITE_BUFFER_BYTES) flush_buffer_();
  // Keeps the indices sorted and unique for the binary search in lookup, whatever the order of the
  // appends. Appending a frame again points its offset to the newer line; the older one stays in
  // the file unreferenced.
  const auto at = std::lower_bound(frame_indices_.begin(), frame_indices_.end(), index);
  if (at == frame_indices_.end() || *at != index) frame_indices_.insert(at, index);
  frame_offsets_[index] = offset;
  frame_sensitive_metadata_[index] = std::move(sensitive);
  record_stable_identities_(records);
}

// Remembers the latest stable identity and staff label of each track, which lookup uses to
// complete other frames of that track. The caller must hold lock_.
void VideoDetectionArchive::record_stable_identities_(const std::vector<Json>& records) {
  for (const auto& record : records) {
    const auto track = track_key(member_or_null(record, face_result_keys::track_id));
    // Without a track id there is nothing that ties this record to other frames.
    if (!track) continue;
    const auto identity = stable_identity(member_or_null(record, face_result_keys::identity_id));
    Json staff_label = member_or_null(record, face_result_keys::staff_label);
    const auto existing = stable_identities_.find(*track);
    if (identity) {
      // A repeated identity without a label keeps the label already known. A different identity
      // does not inherit it, since the label belonged to the previous one.
      if (is_empty_label(staff_label) && existing != stable_identities_.end() &&
          existing->second.identity == *identity) {
        staff_label = existing->second.staff_label;
      }
      stable_identities_[*track] = StableIdentity{*identity, staff_label};
    } else if (existing != stable_identities_.end() && !is_empty_label(staff_label)) {
      // A frame without a stable identity cannot start an entry, but its label can still update
      // the identity already known for the track.
      existing->second.staff_label = staff_label;
    }
  }
}

// Seals the archive: flush, commit the partial file, then switch the path. Calling it again, or
// after deletion, does nothing.
void VideoDetectionArchive::finish() {
  std::lock_guard lock(lock_);
  if (deleted_ || finished_) return;
  if (writer_) {
    // Must precede the commit, or the buffered last lines would be missing from the final file.
    flush_buffer_();
    try {
      writer_->commit();
    } catch (...) {
      // The partial file is gone with the failed commit.
      writer_.reset();
      throw;
    }
    writer_.reset();
    // Switched only once the commit has succeeded; the recorded offsets are used unchanged with
    // the final file.
    path_ = final_path_;
  }
  finished_ = true;
}

// Returns the detections of the last sampled frame at or before the requested one, or of the first
// sample if the request lies before it. With samples 0, 5 and 10, frame 7 yields frame 5, and the
// result carries frame_index 5. Nothing is returned when the archive is deleted, empty or its file
// is missing.
std::optional<CachedDetectionFrame> VideoDetectionArchive::lookup(const Json& frame_index) {
  const std::int64_t requested = frame_number(frame_index, "frame_index");
  std::lock_guard lock(lock_);
  std::error_code ec;
  if (deleted_ || frame_indices_.empty() || !fs::exists(path_, ec)) return std::nullopt;
  // The wanted line may still be in the buffer, and the read below goes through the file.
  flush_buffer_();
  // upper_bound finds the first sample after the request, so the one before it is wanted: for 7 in
  // 0, 5, 10 it gives index 2, minus 1 is 1, the sample 5. A request before the first sample gives
  // -1 and is raised to 0.
  auto position = std::upper_bound(frame_indices_.begin(), frame_indices_.end(), requested) - frame_indices_.begin() - 1;
  if (position < 0) position = 0;
  const std::int64_t sampled = frame_indices_[static_cast<std::size_t>(position)];
  const std::string line = read_line_at(path_, frame_offsets_.at(sampled));

  Json parsed;
  try {
    parsed = Json::parse(line);
  } catch (const Json::exception&) {
    throw vsys::ValueError("The detection archive line of frame " + std::to_string(sampled) + " is damaged.",
                           std::current_exception());
  }
  if (!parsed.is_object()) {
    throw vsys::ValueError("The detection archive line of frame " + std::to_string(sampled) + " is not an object.");
  }
  if (!parsed.contains("frame_index")) {
    throw vsys::KeyError("The detection archive line of frame " + std::to_string(sampled) + " has no frame_index.");
  }
  CachedDetectionFrame frame;
  frame.frame_index = frame_number(parsed["frame_index"], "frame_index");
  const Json detections = parsed.contains("detections") ? parsed["detections"] : Json::array();
  // Restoring comes first, so that the backfill sees values the record itself carried and does not
  // treat them as missing.
  frame.detections = backfill_stable_identities_(restore_sensitive_metadata_(sampled, detections));
  frame.total_faces = parsed.contains("total_faces") ? frame_number(parsed["total_faces"], "total_faces")
                                                     : static_cast<std::int64_t>(frame.detections.size());
  return frame;
}

// Pairs each persisted record with its withheld fields by list index. Elements that are not
// objects are skipped without shifting the pairing, since the index counts them as well.
std::vector<Json> VideoDetectionArchive::restore_sensitive_metadata_(std::int64_t frame_index,
                                                                     const Json& detections) const {
  std::vector<Json> restored;
  if (!detections.is_array()) return restored;
  const auto found = frame_sensitive_metadata_.find(frame_index);
  // An empty list to refer to when the frame has no metadata, so neither case copies the vector.
  static const std::vector<SensitiveMetadata> none;
  const auto& metadata = found == frame_sensitive_metadata_.end() ? none : found->second;
  for (std::size_t i = 0; i < detections.size(); ++i) {
    if (!detections[i].is_object()) continue;
    restored.push_back(i < metadata.size() ? with_restored_fields(detections[i], metadata[i]) : detections[i]);
  }
  return restored;
}

// Completes records from the track table, so an identity found late also reaches earlier frames: a
// track unknown in frame 0 and identified in frame 40 is returned with that identity when frame 0
// is looked up afterwards.
std::vector<Json> VideoDetectionArchive::backfill_stable_identities_(const std::vector<Json>& records) const {
  std::vector<Json> filled;
  filled.reserve(records.size());
  for (const auto& record : records) {
    if (!record.is_object()) continue;
    Json copy = record;
    const auto track = track_key(member_or_null(copy, face_result_keys::track_id));
    const auto entry = track ? stable_identities_.find(*track) : stable_identities_.end();
    if (entry != stable_identities_.end()) {
      const std::string identity_key(face_result_keys::identity_id);
      const std::string staff_key(face_result_keys::staff_label);
      // A fallback identity counts as missing here and is overwritten; a stable one of the
      // record's own is kept even if the table holds another.
      if (!stable_identity(member_or_null(copy, identity_key))) copy[identity_key] = entry->second.identity;
      if (!is_empty_label(entry->second.staff_label) && is_empty_label(member_or_null(copy, staff_key))) {
        copy[staff_key] = entry->second.staff_label;
      }
    }
    filled.push_back(std::move(copy));
  }
  return filled;
}

// Drops the in-memory data and the file. The state is marked deleted before the removal, so a
// failure that throws still leaves the archive unusable, and the call can be repeated to retry the
// file.
void VideoDetectionArchive::delete_archive() {
  std::lock_guard lock(lock_);
  // Unwritten bytes are dropped with the partial file: nothing of a deleted archive stays.
  writer_.reset();
  buffer_.clear();
  finished_ = true;
  deleted_ = true;
  frame_sensitive_metadata_.clear();
  stable_identities_.clear();
  std::error_code ec;
  fs::remove(path_, ec);
  // A file that is already gone counts as deleted.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw vsys::OSError("Could not delete the detection archive " + path_.string() + ": " + ec.message() + ".");
  }
}

// Mixes the second hash with shifts of the first, so that the order of the two signatures matters
// and equal signatures do not cancel out as in a plain exclusive or.
std::size_t VideoDetectionCache::KeyHash::operator()(const Key& key) const noexcept {
  const std::size_t first = std::hash<std::string>{}(key.first);
  return first ^ (std::hash<std::string>{}(key.second) + 0x9e3779b97f4a7c15ULL + (first << 6) + (first >> 2));
}

// Both limits are checked before any folder is made, so bad arguments leave nothing on disk. A
// null max_bytes means no byte budget.
VideoDetectionCache::VideoDetectionCache(const Json& max_entries, std::optional<fs::path> directory,
                                         const Json& max_bytes) {
  max_entries_ = frame_number(max_entries, "max_entries");
  if (max_entries_ < 1) throw vsys::ValueError("max_entries must be at least 1.");
  if (!max_bytes.is_null()) {
    max_bytes_ = frame_number(max_bytes, "max_bytes");
    if (*max_bytes_ < 1) throw vsys::ValueError("max_bytes must be at least 1 when provided.");
  }
  root_directory_ = directory ? *directory : detection_cache_root();
  directory_ = owned_cache_directory(root_directory_);
}

// An exception leaving a destructor would end the program, so a failed close is only logged.
VideoDetectionCache::~VideoDetectionCache() {
  try {
    close();
  } catch (const std::exception& error) {
    logger().warning("Could not close the video detection cache: %s", error.what());
  }
}

void VideoDetectionCache::ensure_open_() const {
  if (closed_) throw vsys::RuntimeError("Video detection cache is closed.");
}

// Drops a key from both batch sets. They must not outlive the entry, because entry_limit_ counts
// their members.
void VideoDetectionCache::forget_key_(const Key& key) {
  retained_batch_keys_.erase(key);
  if (active_batch_keys_) active_batch_keys_->erase(key);
}

void VideoDetectionCache::prune_retained_keys_() {
  auto prune = [&](std::set<Key>& keys) {
    std::erase_if(keys, [&](const Key& key) { return !entries_.contains(key); });
  };
  prune(retained_batch_keys_);
  if (active_batch_keys_) prune(*active_batch_keys_);
}

// Batch entries get room on top of the ordinary limit. With max_entries 2, 3 retained keys and a
// reservation of 5, the limit is 10; once 6 keys are in the active batch it is 11.
std::size_t VideoDetectionCache::entry_limit_() const {
  std::size_t limit = static_cast<std::size_t>(max_entries_) + retained_batch_keys_.size();
  if (active_batch_keys_) {
    limit += std::max(static_cast<std::size_t>(active_batch_reservation_), active_batch_keys_->size());
  }
  return limit;
}

// Measures the file on disk. A missing or unreadable file counts as 0, so it does not cause the
// eviction of others.
std::uint64_t VideoDetectionCache::archive_size_(const VideoDetectionArchive& archive) {
  std::error_code ec;
  const auto size = fs::file_size(archive.path(), ec);
  return ec ? 0 : size;
}

// Sums the files of committed archives, counting each archive once; archives still pending are not
// included.
std::uint64_t VideoDetectionCache::cached_bytes_() const {
  std::unordered_set<const VideoDetectionArchive*> seen;
  std::uint64_t total = 0;
  for (const auto& [key, archive] : lru_) {
    if (seen.insert(archive.get()).second) total += archive_size_(*archive);
  }
  return total;
}

// Deletes an archive and reports failure by its result and a log line instead of throwing. A
// failed archive goes into the backlog for later passes unless retain_failure is false.
bool VideoDetectionCache::delete_archive_(const ArchivePtr& archive, bool retain_failure) {
  try {
    archive->delete_archive();
  } catch (const std::exception& error) {
    logger().warning("Could not delete a video detection archive: %s", error.what());
    if (retain_failure) deletion_backlog_.insert(archive);
    return false;
  }
  deletion_backlog_.erase(archive);
  return true;
}

void VideoDetectionCache::retry_deletion_backlog_() {
  // Works on a copy, because delete_archive_ changes the backlog while the loop runs.
  const std::vector<ArchivePtr> snapshot(deletion_backlog_.begin(), deletion_backlog_.end());
  for (const auto& archive : snapshot) delete_archive_(archive);
}

// Removes the entry from both the list and the index; the archive's file and the batch sets are
// left to the caller.
void VideoDetectionCache::remove_entry_(const Key& key) {
  const auto found = entries_.find(key);
  if (found == entries_.end()) return;
  lru_.erase(found->second);
  entries_.erase(found);
}

// Places the key at the back of the list, the most recently used end. The index stores list
// iterators, which stay valid while other nodes are added or removed.
void VideoDetectionCache::put_entry_(const Key& key, const ArchivePtr& archive) {
  remove_entry_(key);
  lru_.emplace_back(key, archive);
  entries_[key] = std::prev(lru_.end());
}

bool VideoDetectionCache::evict_key_(const Key& key) {
  const auto found = entries_.find(key);
  if (found == entries_.end()) return false;
  // The copied pointer keeps the archive alive after its entry is gone, so it can still be deleted
  // below.
  const ArchivePtr archive = found->second->second;
  remove_entry_(key);
  forget_key_(key);
  // False means the file could not be deleted; the entry itself has been removed either way.
  return delete_archive_(archive);
}

std::set<VideoDetectionCache::Key> VideoDetectionCache::protected_keys_() const {
  std::set<Key> keys = retained_batch_keys_;
  if (active_batch_keys_) keys.insert(active_batch_keys_->begin(), active_batch_keys_->end());
  return keys;
}

// The byte budget is the one limit that also removes protected archives, the unprotected first.
std::optional<VideoDetectionCache::Key> VideoDetectionCache::byte_victim_(const std::set<Key>& protected_keys) const {
  if (lru_.empty()) return std::nullopt;
  for (const auto& [key, archive] : lru_) {
    if (!protected_keys.contains(key)) return key;
  }
  // With only protected entries left, the least recently used of them is given up.
  return lru_.front().first;
}

// Applies the entry limit first and the byte budget second. The caller must hold lock_, and
// protected keys are worked out once for both passes.
void VideoDetectionCache::evict_if_needed_() {
  prune_retained_keys_();
  retry_deletion_backlog_();
  const std::set<Key> protected_keys = protected_keys_();
  const std::size_t limit = std::max(entry_limit_(), protected_keys.size());
  auto oldest_unprotected = [&]() -> std::optional<Key> {
    for (const auto& [key, archive] : lru_) {
      if (!protected_keys.contains(key)) return key;
    }
    return std::nullopt;
  };

  while (entries_.size() > limit) {
    const auto victim = oldest_unprotected();
    // Only protected entries remain, and the entry limit does not remove those.
    if (!victim) break;
    evict_key_(*victim);
  }
  if (!max_bytes_) return;
  while (!entries_.empty() && cached_bytes_() > static_cast<std::uint64_t>(*max_bytes_)) {
    // A failed deletion ends the pass; the archive then waits in the backlog and is tried again at
    // the next call.
    if (!evict_key_(*byte_victim_(protected_keys))) break;
  }
}

// Evicts committed archives until the pending one fits beside them. With a budget of 100, 70
// cached and 50 pending, the oldest go until at most 50 remain. Returns false, evicting nothing,
// when the archive is missing, deleted or larger than the whole budget.
bool VideoDetectionCache::make_room_for(const ArchivePtr& pending) {
  if (!pending) return false;
  std::lock_guard lock(lock_);
  if (pending->deleted()) return false;
  if (!max_bytes_) return true;
  const auto budget = static_cast<std::uint64_t>(*max_bytes_);
  const std::uint64_t size = pending->size_bytes();
  if (size > budget) return false;
  const std::set<Key> protected_keys = protected_keys_();
  while (!entries_.empty() && cached_bytes_() + size > budget) {
    if (!evict_key_(*byte_victim_(protected_keys))) break;
  }
  return true;
}

// Returns the committed archive of the two signatures, or null when there is none or the cache is
// closed. A hit becomes the most recently used entry.
VideoDetectionCache::ArchivePtr VideoDetectionCache::get(const std::string& input_signature,
                                                         const std::string& detection_signature) {
  std::lock_guard lock(lock_);
  if (closed_) return nullptr;
  const Key key{input_signature, detection_signature};
  const auto found = entries_.find(key);
  if (found == entries_.end()) return nullptr;
  const ArchivePtr archive = found->second->second;
  std::error_code ec;
  // An entry whose file has disappeared is dropped here, so the caller sees a miss and not an
  // archive without data.
  if (archive->deleted() || !fs::exists(archive->path(), ec)) {
    remove_entry_(key);
    forget_key_(key);
    return nullptr;
  }
  // splice moves the node without invalidating the iterator kept in the index.
  lru_.splice(lru_.end(), lru_, found->second);
  // A hit during a batch counts as part of that batch and is protected like a new commit.
  if (active_batch_keys_) active_batch_keys_->insert(key);
  return archive;
}

VideoDetectionCache::ArchivePtr VideoDetectionCache::begin(const std::string& input_signature,
                                                           const std::string& detection_signature) {
  std::lock_guard lock(lock_);
  ensure_open_();
  auto archive = std::make_shared<VideoDetectionArchive>(input_signature, detection_signature, directory_);
  // Pending archives cannot be found through get, but are tracked so that close can delete those
  // never committed.
  pending_.insert(archive);
  return archive;
}

// Finishes the archive and makes it the entry for its key, replacing and deleting an older one.
VideoDetectionCache::ArchivePtr VideoDetectionCache::commit(const ArchivePtr& archive) {
  if (!archive) throw vsys::ValueError("Cannot commit a missing video detection archive.");
  std::lock_guard lock(lock_);
  ensure_open_();
  if (archive->deleted()) throw vsys::RuntimeError("Cannot commit a deleted video detection archive.");
  // Done before the index changes, so if finishing throws, the previous entry stays in use.
  archive->finish();
  const Key key = archive->key();
  const auto found = entries_.find(key);
  const ArchivePtr previous = found == entries_.end() ? nullptr : found->second->second;
  put_entry_(key, archive);
  pending_.erase(archive);
  // Joins the batch before eviction runs, which protects the new entry from the entry limit.
  if (active_batch_keys_) active_batch_keys_->insert(key);
  // The comparison matters when the same archive is committed twice; without it the second commit
  // would delete its own file.
  if (previous && previous != archive) delete_archive_(previous);
  // The byte budget may claim even the archive just committed, if it alone exceeds the budget.
  evict_if_needed_();
  return archive;
}

// Deletes an archive whether it is pending or committed; null is ignored.
void VideoDetectionCache::discard(const ArchivePtr& archive) {
  if (!archive) return;
  std::lock_guard lock(lock_);
  pending_.erase(archive);
  // The loop uses a copy because remove_entry_ erases nodes from the list, including the key being
  // passed.
  const std::vector<std::pair<Key, ArchivePtr>> snapshot(lru_.begin(), lru_.end());
  for (const auto& [key, entry] : snapshot) {
    if (entry == archive) {
      remove_entry_(key);
      forget_key_(key);
    }
  }
  delete_archive_(archive);
}

// Starts a batch whose entries are protected as they are committed or found by get. The expected
// count reserves room in the entry limit in advance, and only one batch can be active at a time.
void VideoDetectionCache::begin_retention_batch(const Json& expected_entries, bool preserve_existing) {
  const std::int64_t expected = frame_number(expected_entries, "expected_entries");
  if (expected < 1) throw vsys::ValueError("expected_entries must be at least 1.");
  std::lock_guard lock(lock_);
  ensure_open_();
  if (active_batch_keys_) throw vsys::RuntimeError("A video detection cache retention batch is already active.");
  active_batch_keys_.emplace();
  active_batch_reservation_ = expected;
  active_batch_preserve_existing_ = preserve_existing;
}

// Ends the active batch, removes outdated archives of the inputs it handled, and decides which
// keys stay retained. Without an active batch it does nothing.
void VideoDetectionCache::finish_retention_batch(bool completed) {
  std::lock_guard lock(lock_);
  if (!active_batch_keys_) return;
  // An error is held back until the batch state is cleared and the limits are applied again, so it
  // cannot leave the batch open.
  std::exception_ptr failure;
  try {
    // Keys evicted since they joined the batch are left out, so an input whose result is gone does
    // not cost its older archives.
    std::set<Key> completed_keys;
    for (const auto& key : *active_batch_keys_) {
      if (entries_.contains(key)) completed_keys.insert(key);
    }
    std::set<std::string> updated_inputs;
    for (const auto& key : completed_keys) updated_inputs.insert(key.first);
    // Same input signature but a different detection signature: if the batch holds (v1, d2), a
    // cached (v1, d1) is obsolete while (v2, d1) is not. They are gathered first because removal
    // changes the list.
    std::vector<Key> obsolete;
    for (const auto& [key, archive] : lru_) {
      if (updated_inputs.contains(key.first) && !completed_keys.contains(key)) obsolete.push_back(key);
    }
    // Older archives of the videos this batch redid, made with other detection settings.
    for (const auto& key : obsolete) {
      const ArchivePtr archive = entries_.at(key)->second;
      remove_entry_(key);
      forget_key_(key);
      delete_archive_(archive);
    }
    // A completed batch replaces the retained set unless existing keys are to be preserved.
    // Otherwise the sets are merged: retained (v1, d1) and (v2, d1) with a finished (v1, d2)
    // become (v2, d1) and (v1, d2).
    if (completed && !active_batch_preserve_existing_) {
      retained_batch_keys_ = completed_keys;
    } else {
      std::erase_if(retained_batch_keys_, [&](const Key& key) { return updated_inputs.contains(key.first); });
      retained_batch_keys_.insert(completed_keys.begin(), completed_keys.end());
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Cleared before the eviction below, so the reservation no longer raises the entry limit.
  active_batch_keys_.reset();
  active_batch_reservation_ = 0;
  active_batch_preserve_existing_ = false;
  prune_retained_keys_();
  evict_if_needed_();
  if (failure) std::rethrow_exception(failure);
}

// Ends the protection of retained entries; they become ordinary ones, and those above the entry
// limit are evicted at once, oldest first.
void VideoDetectionCache::release_retained_batch() {
  std::lock_guard lock(lock_);
  retained_batch_keys_.clear();
  evict_if_needed_();
}

// Deletes everything this instance made, including archives that callers still hold, whose lookups
// then return nothing. A second call has no effect; afterwards get returns null, while begin and
// commit throw.
void VideoDetectionCache::close() {
  std::lock_guard lock(lock_);
  if (closed_) return;
  // A set, so an archive that is both listed and in the backlog is deleted once.
  std::unordered_set<ArchivePtr> archives(pending_.begin(), pending_.end());
  archives.insert(deletion_backlog_.begin(), deletion_backlog_.end());
  for (const auto& [key, archive] : lru_) archives.insert(archive);
  lru_.clear();
  entries_.clear();
  pending_.clear();
  deletion_backlog_.clear();
  retained_batch_keys_.clear();
  active_batch_keys_.reset();
  active_batch_reservation_ = 0;
  active_batch_preserve_existing_ = false;
  closed_ = true;
  // Failures are not kept for a retry, as the whole folder is removed next.
  for (const auto& archive : archives) delete_archive_(archive, false);
  std::error_code ignored;
  // Also takes the owner file. Whatever cannot be removed is left for the sweep of a later
  // instance, once this process is gone and the folder is old enough.
  fs::remove_all(directory_, ignored);
}

}  // namespace veilcore
