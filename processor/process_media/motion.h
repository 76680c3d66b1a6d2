// Detection records reused on other video frames than the one the detector saw: boxes and key
// points made safe, small grey motion frames, and records moved by sparse optical flow (or
// widened by a safety margin where motion cannot be measured).
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "veilcore/app/core/shared_types.h"
#include "veilcore/app/services/face_result_record.h"

namespace veilcore {

// Longest edge of a motion frame, in pixels.
inline constexpr int VIDEO_STRIDE_FLOW_MAX_DIMENSION = 640;

// Margins added to a moved box: measured motion gets the small one, a failed measurement the
// large one, each the larger of the pixel floor and the share of the box's side.
inline constexpr double VIDEO_STRIDE_FLOW_SAFETY_MARGIN_PX = 2.0;
inline constexpr double VIDEO_STRIDE_FLOW_SAFETY_MARGIN_RATIO = 0.08;
inline constexpr double VIDEO_STRIDE_FLOW_FALLBACK_MARGIN_PX = 6.0;
inline constexpr double VIDEO_STRIDE_FLOW_FALLBACK_MARGIN_RATIO = 0.25;

// Fewest reliable flow points for a measured move, and the largest forward-backward error of
// a reliable point, in grey-frame pixels.
inline constexpr int VIDEO_STRIDE_FLOW_MIN_VALID_POINTS = 3;
inline constexpr double VIDEO_STRIDE_FLOW_MAX_BACKTRACK_ERROR = 2.5;

// The `_stride_motion` tag of a moved record.
inline constexpr const char* STRIDE_MOTION_OPTICAL_FLOW = "optical_flow";
inline constexpr const char* STRIDE_MOTION_EXPANDED_FALLBACK = "expanded_fallback";

// x1, y1, x2, y2 in frame pixels.
using DetectionBox = std::array<double, 4>;

// A box value (a list of at least four numbers or numeric texts) with x clamped to [0, width]
// and y to [0, height], corners ordered; nothing for anything else or a non-finite value. A box
// outside the frame collapses onto its edge with zero size.
std::optional<DetectionBox> _safe_bbox(const Json& value, int width, int height);

// Exactly five [x, y, ...] points clamped to the last pixel index; nothing for anything else,
// a non-finite value, or eyes less than 2 pixels apart after clamping.
std::optional<RecordLandmarks> _safe_face_landmarks(const Json& value, int width, int height);

// A grey working frame of at most VIDEO_STRIDE_FLOW_MAX_DIMENSION on its longest edge (area
// interpolation, row-contiguous, the input itself when nothing had to change) and its scale
// (grey pixels per frame pixel). `gray` is empty where none can be made: scale 1.0 for a
// frame without a size, else the scale computed.
struct MotionFrame {
  cv::Mat gray;
  double scale = 1.0;
};
MotionFrame _motion_gray_frame(const cv::Mat& frame);

// A copy of the record moved by (dx, dy) frame pixels, its `raw_bbox` and `bbox` grown by the
// margin of `fallback` and clamped to the frame, its key points (`landmarks`, else
// `scrfd_kps`) moved into `landmarks`, tagged in `_stride_motion`. A record without a usable
// box covers the whole frame as a fallback; a fallback drops the key points. Every other
// field is kept. vsys::TypeError for a record that is not an object.
Json _adjust_detection_for_stride_motion(const Json& face, int width, int height, bool fallback, double dx = 0.0,
                                         double dy = 0.0);

// Every record widened as a fallback, in order.
Json _stride_motion_fallback(const Json& faces, int width, int height);

// The pyramidal Lucas-Kanade call the propagation makes: where `points` of `from` lie in `to`,
// and a status per point. OpenCV's (21x21 window, level 2, its defaults otherwise) unless a
// test scripts another; an empty routine puts OpenCV's back. Answers the one it replaces.
using OpticalFlowRoutine =
    std::function<void(const cv::Mat& from, const cv::Mat& to, const std::vector<cv::Point2f>& points,
                       std::vector<cv::Point2f>& next, std::vector<unsigned char>& status)>;
OpticalFlowRoutine set_optical_flow_routine(OpticalFlowRoutine routine);

// The records (whose boxes hold on `previous_gray`) moved to `current_gray`: five points per
// box tracked forward and back by pyramidal Lucas-Kanade flow, each record moved by the median
// motion of its reliable points, or widened as a fallback where its motion cannot be trusted.
// Failures of the flow itself never raise: they widen every record. `motion_scale` is the grey
// frames' scale; `width` and `height` the full frame's size.
Json _propagate_detections_with_optical_flow(const cv::Mat& previous_gray, const cv::Mat& current_gray,
                                             const Json& faces, int width, int height, double motion_scale);

}  // namespace veilcore
