// The steps of the live loop that make the job's outputs follow the live control file: the
// control refresh before and after each frame, the virtual camera and the recording, and
// their closing when the stream ends.
#pragma once

#include <opencv2/core/mat.hpp>

namespace veilcore {

struct LiveStreamState;

// Takes the latest readable control; a changed recording or virtual-camera request clears its
// failure latch. A control that cannot be read leaves the one in force.
void _refresh_live_recording_control(LiveStreamState& state);

// Before the frame: starts or stops the virtual camera as the control asks.
void _switch_live_virtual_camera(LiveStreamState& state);

// After the frame: hands the processed frame to the virtual camera, then to the recording.
void _push_live_virtual_camera(LiveStreamState& state, const cv::Mat& processed_frame);
// `now` is the loop's monotonic time of the frame.
void _record_live_frame(LiveStreamState& state, const cv::Mat& processed_frame, double now);

// In the clean-up of every exit: stops the virtual camera and closes the recording, then
// reports both in that order; a report that cannot be written fails only after both.
void _finish_live_outputs(LiveStreamState& state);

}  // namespace veilcore
