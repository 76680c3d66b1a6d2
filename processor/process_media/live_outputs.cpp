#include "process_media/live_outputs.h"

#include "process_media/live.h"

namespace veilcore {

namespace {

LiveRecordingRequest recording_request(const LiveRecordingControl& control) {
  return {control.enabled, control.output_dir};
}

bool same_virtual_camera_request(const LiveRecordingControl& a, const LiveRecordingControl& b) {
  return a.virtual_camera_enabled == b.virtual_camera_enabled && a.virtual_camera_revision == b.virtual_camera_revision;
}

}  // namespace

void _refresh_live_recording_control(LiveStreamState& state) {
  std::optional<LiveRecordingControl> latest = read_live_recording_control(state.recording_control_path);
  if (!latest) return;
  if (recording_request(*latest) != recording_request(state.recording_control)) state.failed_recording_request.reset();
  if (!same_virtual_camera_request(*latest, state.recording_control)) state.failed_virtual_camera_request = false;
  state.recording_control = std::move(*latest);
}

// The outputs themselves join the loop here; until then a session only previews.
void _switch_live_virtual_camera(LiveStreamState&) {}
void _push_live_virtual_camera(LiveStreamState&, const cv::Mat&) {}
void _record_live_frame(LiveStreamState&, const cv::Mat&, double) {}
void _finish_live_outputs(LiveStreamState&) {}

}  // namespace veilcore
