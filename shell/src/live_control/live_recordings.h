// The live recording a session has in progress, as the app follows it from the processor's
// "live_recording" events: which paths an event may name, and the removal of a partial file
// that a recording left behind.
#pragma once

#include <filesystem>
#include <optional>

#include "commands/json_document.h"
#include "processor_client/job_table.h"

namespace vellumo {

// The recording an event names, when both its paths lie in the session's recording folder and
// carry the recording names; nothing otherwise.
std::optional<ActiveLiveRecording> validated_live_recording_paths(const LocalJobRecord& record, const Json& event);

// Whether the event's "output_path" is `final_path`.
bool live_recording_event_matches(const std::filesystem::path& final_path, const Json& event);

// Removes a recording's partial file (only a file named like one, so never an unfinished
// recording); may retry for seconds, so never call it with the job table locked.
void cleanup_live_recording_partial(const std::filesystem::path& partial_path);

// For a recording whose processor went away before it finished (it crashed, or was stopped
// when the app quit): a partial file (fragmented MP4, which plays up to its last seconds) that
// holds anything is kept beside it as
// "<stem>.unfinished.mp4", never replacing a file there, and that path is answered; an empty
// one is cleaned up as above. Only a file named like a partial is touched.
std::optional<std::filesystem::path> keep_unfinished_live_recording(const std::filesystem::path& partial_path);

}  // namespace vellumo
