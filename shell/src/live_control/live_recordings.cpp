/*
 * Decides which recording paths from a processor event are accepted, and what becomes of a partial
 * file left behind. The name check in partial_recording_stem stands before all of it: an event
 * passes only if the partial's stem equals the final file's, and cleanup and keeping leave a file
 * alone when its name has no such stem. Keeping a cut-short recording turns to cleanup when there
 * is nothing worth keeping.
 */
#include "live_control/live_recordings.h"

#include <sys/stat.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "system/atomic_file.h"
#include "system/errors.h"
#include "system/logging.h"
#include "system/utf8.h"

namespace vellumo {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecordingPrefix = "Vellumo-recording-";
constexpr std::string_view kPartialSuffix = ".partial.mp4";
constexpr std::string_view kTaggedPartialMark = ".partial-";
constexpr std::string_view kUnfinishedSuffix = ".unfinished.mp4";
constexpr auto kCleanupLimit = std::chrono::seconds(5);
constexpr auto kCleanupRetry = std::chrono::milliseconds(50);

const vsys::Logger& logger() { return vsys::get_logger("live_recordings"); }

std::optional<std::string> utf8_text(const fs::path& part) {
  std::string text = part.string();
  if (!vsys::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Whether the file's folder is the session's recording folder once both are resolved.
bool lies_in(const fs::path& file, const fs::path& folder) {
  std::error_code error;
  // Only the parent is resolved, so the file itself need not exist yet, and links or ".." cannot
  // make another folder look like the right one. `folder` is compared as it stands and must
  // already be resolved. A parent that is missing or empty counts as outside.
  const fs::path parent = fs::canonical(file.parent_path(), error);
  return !error && !file.parent_path().empty() && parent == folder;
}

// The recording's stem when the partial file is named like one of the processor's recordings:
// "<stem>.partial-<writer>-<16 hex>.mp4", or "<stem>.partial.mp4" as earlier processors named it.
std::optional<std::string> partial_recording_stem(const fs::path& partial_path) {
  const auto name = utf8_text(partial_path.filename());
  if (!name || !name->starts_with(kRecordingPrefix) || !name->ends_with(".mp4")) return std::nullopt;
  // "Vellumo-recording-a.partial.mp4" gives the stem "Vellumo-recording-a".
  if (name->ends_with(kPartialSuffix)) return name->substr(0, name->size() - kPartialSuffix.size());
  const auto mark = name->rfind(kTaggedPartialMark);
  if (mark == std::string::npos || !vsys::partial_writer(*name)) return std::nullopt;
  std::string stem = name->substr(0, mark);
  // A tagged name must have its first dot at the partial mark: a stem such as
  // "Vellumo-recording-a.b" is refused.
  if (stem.find('.') != std::string::npos) return std::nullopt;
  return stem;
}

std::optional<std::string> text_member(const Json& event, const char* key) {
  if (!event.is_object()) return std::nullopt;
  const auto found = event.find(key);
  if (found == event.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

std::optional<ActiveLiveRecording> validated_live_recording_paths(const LocalJobRecord& record, const Json& event) {
  if (!record.recording_output_dir) return std::nullopt;
  const auto final_text = text_member(event, "output_path");
  const auto partial_text = text_member(event, "partial_output_path");
  if (!final_text || !partial_text) return std::nullopt;
  const fs::path final_path(*final_text);
  const fs::path partial_path(*partial_text);
  if (!lies_in(final_path, *record.recording_output_dir) || !lies_in(partial_path, *record.recording_output_dir)) {
    return std::nullopt;
  }
  const auto name = utf8_text(final_path.filename());
  const auto stem = utf8_text(final_path.stem());
  if (!name || !stem) return std::nullopt;
  if (!name->starts_with(kRecordingPrefix) || !name->ends_with(".mp4")) return std::nullopt;
  // An optional without a value never equals a string, so this one comparison refuses both a
  // partial with an unfit name and one that belongs to another recording.
  if (partial_recording_stem(partial_path) != *stem) return std::nullopt;
  return ActiveLiveRecording{final_path, partial_path};
}

bool live_recording_event_matches(const fs::path& final_path, const Json& event) {
  const auto output = text_member(event, "output_path");
  return output && fs::path(*output) == final_path;
}

// Tries at least once, then every 50 ms until about 5 seconds have passed, and gives up without a
// word to the caller. A file that is already gone is no error for fs::remove, so it ends the loop
// at once.
void cleanup_live_recording_partial(const fs::path& partial_path) {
  if (!partial_recording_stem(partial_path)) return;
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    std::error_code error;
    fs::remove(partial_path, error);
    if (!error) return;  // removed, or it was not there
    if (std::chrono::steady_clock::now() - start >= kCleanupLimit) return;
    std::this_thread::sleep_for(kCleanupRetry);
  }
}

std::optional<fs::path> keep_unfinished_live_recording(const fs::path& partial_path) {
  const auto stem = partial_recording_stem(partial_path);
  if (!stem) return std::nullopt;
  struct stat st {};
  // lstat does not follow links, so a symbolic link named like a partial is not taken for a
  // recording; cleanup then removes the link, not its target.
  if (::lstat(partial_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    cleanup_live_recording_partial(partial_path);
    return std::nullopt;
  }
  // "Vellumo-recording-a.partial.mp4" becomes "Vellumo-recording-a.unfinished.mp4" in the same
  // folder. The new name no longer carries a partial mark, so a later cleanup call does not touch
  // it.
  const fs::path kept = partial_path.parent_path() / (*stem + std::string(kUnfinishedSuffix));
  try {
    vsys::commit_partial(partial_path, kept, vsys::CommitMode::no_replace);
  } catch (const vsys::Error& error) {
    // What was recorded stays where it is rather than being lost.
    logger().warning("The unfinished live recording %s could not be kept as %s: %s", partial_path.c_str(),
                     kept.c_str(), error.what());
    return std::nullopt;
  }
  logger().warning("The live recording was cut short; what it holds was kept as %s", kept.c_str());
  return kept;
}

}  // namespace vellumo
