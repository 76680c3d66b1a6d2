#include "live_control/live_recordings.h"

namespace vellumo {

// Live sessions cannot start in this build yet, so no recording is ever followed.
std::optional<ActiveLiveRecording> validated_live_recording_paths(const LocalJobRecord&, const Json&) {
  return std::nullopt;
}

bool live_recording_event_matches(const std::filesystem::path&, const Json&) { return false; }

void cleanup_live_recording_partial(const std::filesystem::path&) {}

}  // namespace vellumo
