#include "process_media/live_outputs.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>

#include "ffmpeg_locator.h"
#include "process_media/events.h"
#include "process_media/live.h"
#include "system/logging.h"

namespace veilcore {

namespace {

constexpr const char* kOperation = "redact_stream";

const vsys::Logger& logger() { return vsys::get_logger("process_media"); }

LiveRecordingRequest recording_request(const LiveRecordingControl& control) {
  return {control.enabled, control.output_dir};
}

bool same_virtual_camera_request(const LiveRecordingControl& a, const LiveRecordingControl& b) {
  return a.virtual_camera_enabled == b.virtual_camera_enabled && a.virtual_camera_revision == b.virtual_camera_revision;
}

void emit(const char* event, const char* status, Json fields, const std::string& message) {
  Json payload{{"operation", kOperation}, {"status", status}};
  payload.update(fields);
  payload["message"] = message;
  _emit_event(event, std::move(payload));
}

void camera_event(const char* status, const std::string& message, Json fields = Json::object()) {
  emit("live_virtual_camera", status, std::move(fields), message);
}

void recording_event(const char* status, const std::string& message, Json fields = Json::object()) {
  emit("live_recording", status, std::move(fields), message);
}

std::string error_or(const std::optional<std::string>& error, const char* fallback) {
  return error && !error->empty() ? *error : fallback;
}

Json recording_paths(const LiveRecordingSession& recorder) {
  return Json{{"output_path", recorder.output_path().string()},
              {"partial_output_path", recorder.partial_output_path().string()}};
}

// Aborting removes the partial file; its own failure only leaves the encoder to the handle.
void abort_quietly(LiveRecordingSession& recorder) {
  try {
    recorder.abort();
  } catch (const std::exception& error) {
    logger().warning("Live recording encoder could not be stopped: %s", error.what());
  }
}

// How a closed recording is reported: "saved" with its result, or "failed".
struct RecordingOutcome {
  const char* status;
  std::string message;
  Json fields;
};

// Closes the running recording: its video is kept and reported as saved with `message`, or,
// when it cannot be finished, dropped and reported as failed. Nothing is written here, so a
// report that cannot be sent never costs the video.
RecordingOutcome close_recording(LiveStreamState& state, const std::string& message) {
  LiveRecordingSession& recorder = *state.recorder;
  const Json paths = recording_paths(recorder);
  RecordingOutcome outcome;
  try {
    const Json result = recorder.close();
    state.recordings.push_back(result);
    Json fields{{"partial_output_path", paths["partial_output_path"]}};
    fields.update(result);
    outcome = {"saved", message, std::move(fields)};
  } catch (const std::exception& error) {
    abort_quietly(recorder);
    outcome = {"failed", std::string("Live recording could not be finalized: ") + error.what(), paths};
  }
  state.recorder.reset();
  return outcome;
}

// The frames a recording holds by loop time `now` on the clock of its declared rate: one per
// interval since its first frame, that frame's interval counted.
std::int64_t frames_due(const LiveStreamState& state, double now, bool counting_this_interval) {
  // The frame that starts a recording was read before its clock started (finding the encoder
  // runs ffmpeg): it is the first interval's. A hair of slack, so a frame exactly on an
  // interval's edge is not pushed to the next.
  const double intervals = std::max(0.0, now - state.recording_clock_start) * state.recorder->fps() + 1e-6;
  return std::max<std::int64_t>(0, static_cast<std::int64_t>(counting_this_interval ? std::floor(intervals) + 1
                                                                                    : std::round(intervals)));
}

// Writes `frame` in its interval of the declared rate: the intervals that passed since the last
// frame repeat that one, and a frame that comes before its interval is dropped, so the file plays
// as long as it was recorded however the loop's rate moves. Written frames are what
// frames_written counts.
void write_on_the_clock(LiveStreamState& state, const cv::Mat& frame, double now) {
  LiveRecordingSession& recorder = *state.recorder;
  const std::int64_t due = frames_due(state, now, true);
  if (recorder.frames_written() >= due) return;
  while (recorder.frames_written() + 1 < due && !state.recording_last_frame.empty()) {
    recorder.write(state.recording_last_frame);
  }
  recorder.write(frame);
  frame.copyTo(state.recording_last_frame);  // into the same buffer once the size is known
}

// Before a recording closes: the intervals up to `now` show its last frame.
void fill_to(LiveStreamState& state, double now) {
  LiveRecordingSession& recorder = *state.recorder;
  if (state.recording_last_frame.empty()) return;
  const std::int64_t due = frames_due(state, now, false);
  try {
    while (recorder.frames_written() < due) recorder.write(state.recording_last_frame);
  } catch (const std::exception& error) {
    // What was written plays a little short; closing reports a broken encoder.
    logger().warning("Live recording could not be filled to its end: %s", error.what());
  }
}

void save_recording(LiveStreamState& state, const std::string& message, double now) {
  fill_to(state, now);
  RecordingOutcome outcome = close_recording(state, message);
  recording_event(outcome.status, outcome.message, std::move(outcome.fields));
}

void start_recording(LiveStreamState& state, const LiveRecordingRequest& key) {
  if (!state.recording_control.output_dir || state.recording_control.output_dir->empty()) {
    recording_event("failed", "Choose a recording folder before recording.");
    state.failed_recording_request = key;
    return;
  }
  try {
    // The loop's typical recent rate (a stall or a warm-up sets none), so the clock writer repeats
    // and drops little. Before the loop has one (a recording from the first frame), the source's:
    // a loop never outpaces its source, so frames may repeat but none is dropped.
    const double measured_fps = std::max(1.0, std::min(60.0, state.recent_rate.rate().value_or(state.fps)));
    LiveRecordingOptions options;
    options.ffmpeg_exe = find_ffmpeg_executable();
    options.output_dir = *state.recording_control.output_dir;
    options.width = state.width;
    options.height = state.height;
    options.fps = measured_fps;
    options.crf = state.config.video_output_crf;
    options.now = _live_wall_clock();
    options.clock = _live_monotonic_clock;
    state.recorder = std::make_unique<LiveRecordingSession>(std::move(options));
    // From when the session started, as its recording time counts: finding the encoder and
    // starting it take a noticeable part of a second after this frame's `now`.
    state.recording_clock_start = _live_monotonic_clock();
    state.recording_last_frame.release();
  } catch (const std::exception& error) {
    state.recorder.reset();
    state.failed_recording_request = key;
    recording_event("failed", std::string("Live recording could not start: ") + error.what());
    return;
  }
  Json fields = recording_paths(*state.recorder);
  fields["recording_fps"] = state.recorder->fps();
  recording_event("recording", "Recording processed live video.", std::move(fields));
}

}  // namespace

void _refresh_live_recording_control(LiveStreamState& state) {
  std::optional<LiveRecordingControl> latest = read_live_recording_control(state.recording_control_path);
  if (!latest) return;
  if (recording_request(*latest) != recording_request(state.recording_control)) state.failed_recording_request.reset();
  if (!same_virtual_camera_request(*latest, state.recording_control)) state.failed_virtual_camera_request = false;
  state.recording_control = std::move(*latest);
}

void _switch_live_virtual_camera(LiveStreamState& state) {
  VirtualCameraOutput& camera = *state.virtual_camera;
  if (state.recording_control.virtual_camera_enabled) {
    if (camera.is_active() || state.failed_virtual_camera_request) return;
    if (camera.start()) {
      camera_event("starting", "Starting Vellumo Camera with processed live frames.");
    } else {
      state.failed_virtual_camera_request = true;
      camera_event("failed", error_or(camera.last_error(), "Vellumo Camera is unavailable."));
    }
    return;
  }
  state.failed_virtual_camera_request = false;
  if (camera.is_active() || state.virtual_camera_broadcasting) {
    camera.stop();
    state.virtual_camera_broadcasting = false;
    camera_event("stopped", "Vellumo Camera stopped.");
  }
}

void _push_live_virtual_camera(LiveStreamState& state, const cv::Mat& processed_frame) {
  VirtualCameraOutput& camera = *state.virtual_camera;
  if (!state.recording_control.virtual_camera_enabled || !camera.is_active()) return;
  if (camera.push(processed_frame)) {
    if (!state.virtual_camera_broadcasting) {
      state.virtual_camera_broadcasting = true;
      camera_event("broadcasting", "Vellumo Camera is broadcasting processed live video.",
                   Json{{"width", state.width}, {"height", state.height}});
    }
    return;
  }
  // Stopped before the error is read: stop leaves it in place.
  state.failed_virtual_camera_request = true;
  state.virtual_camera_broadcasting = false;
  camera.stop();
  camera_event("failed", error_or(camera.last_error(), "Vellumo Camera stopped unexpectedly."));
}

void _record_live_frame(LiveStreamState& state, const cv::Mat& processed_frame, double now) {
  const LiveRecordingRequest key = recording_request(state.recording_control);
  if (state.recording_control.enabled && !state.recorder && state.failed_recording_request != key) {
    start_recording(state, key);
  } else if (!state.recording_control.enabled && state.recorder) {
    save_recording(state, "Live recording saved.", now);
  }
  if (!state.recorder) return;
  try {
    write_on_the_clock(state, processed_frame, now);
  } catch (const LiveFrameSizeChanged& error) {
    // The encoder is sound: what was recorded at the old size is kept.
    state.failed_recording_request = key;
    save_recording(state, std::string("Live recording stopped: ") + error.what(), now);
  } catch (const std::exception& error) {
    const Json paths = recording_paths(*state.recorder);
    abort_quietly(*state.recorder);
    state.recorder.reset();
    state.failed_recording_request = key;
    recording_event("failed", std::string("Live recording stopped: ") + error.what(), paths);
  }
}

void _finish_live_outputs(LiveStreamState& state) {
  // Both outputs are closed before anything is written: when the app has gone every write
  // fails, and that must not cost the recording.
  const bool camera_on =
      state.virtual_camera && (state.virtual_camera->is_active() || state.virtual_camera_broadcasting);
  if (camera_on) {
    state.virtual_camera->stop();
    state.virtual_camera_broadcasting = false;
  }
  std::optional<RecordingOutcome> recording;
  if (state.recorder) {
    fill_to(state, _live_monotonic_clock());
    recording = close_recording(state, "Live recording saved because the live session stopped.");
  }

  std::exception_ptr failure;
  if (camera_on) {
    try {
      camera_event("stopped", "Vellumo Camera stopped because the live session ended.");
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (recording) {
    try {
      recording_event(recording->status, recording->message, std::move(recording->fields));
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace veilcore
