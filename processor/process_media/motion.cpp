/*
 * Carries face detection records from one video frame to another by measuring how the picture
 * moved between them. _motion_gray_frame makes the small grey frames; the propagation samples five
 * points in each usable box, tracks them forward and back, and reduces the reliable ones to one
 * median shift. _adjust_detection_for_stride_motion then writes the record, either shifted with a
 * small margin or, where the shift can't be trusted, widened in place. A record is therefore never
 * dropped, and the output keeps the order of the input list. The only shared state is the
 * replaceable flow routine, which sits behind a mutex.
 */
#include "process_media/motion.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "process_media/values.h"
#include "system/errors.h"

namespace veilcore {

namespace {

// Also the capacity of the arrays median() takes and the number of points read per record, so the
// offsets table and this count must change together.
constexpr int kPointsPerBox = 5;
// Where the tracked points sit in a box, as shares of its width and height.
constexpr std::array<std::array<double, 2>, kPointsPerBox> kBoxPointOffsets{{
    {0.25, 0.25},
    {0.75, 0.25},
    {0.5, 0.5},
    {0.25, 0.75},
    {0.75, 0.75},
}};
const cv::Size kFlowWindow(21, 21);
constexpr int kFlowMaxLevel = 2;
// Measured in full-frame pixels, before scaling to the grey frame; a thinner box gets no flow
// points.
constexpr double kMinBoxSide = 1.0;
// Grey-frame pixels: the disagreement between points that is tolerated however small the box is.
constexpr double kSpreadFloor = 2.0;
constexpr double kSpreadRatio = 0.2;

void require_record(const Json& face) {
  if (!face.is_object()) throw vsys::TypeError("Detection records must be objects.");
}

// The record's box for placing flow points: `raw_bbox`, else `bbox` when that one is empty.
std::optional<DetectionBox> flow_box(const Json& face, int width, int height) {
  // The choice depends on emptiness alone: a raw_bbox that is filled but malformed does not fall
  // through to bbox, and the record gets no flow points.
  const Json* raw = _member(face, "raw_bbox");
  const Json* value = _is_empty(raw) ? _member(face, "bbox") : raw;
  return value ? _safe_bbox(*value, width, height) : std::nullopt;
}

// The median of the first `count` values (the mean of the middle two for an even count).
double median(std::array<double, kPointsPerBox> values, int count) {
  // At most five values: an insertion sort, without allocation.
  for (int i = 1; i < count; ++i) {
    for (int j = i; j > 0 && values[j - 1] > values[j]; --j) std::swap(values[j - 1], values[j]);
  }
  // count must be at least 1, since 0 would take the even branch and index before the array; the
  // caller ensures this by requiring the minimum of valid points first. Sorted values 1, 2, 4, 9
  // give (2 + 4) / 2 = 3.
  const int middle = count / 2;
  return count % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

std::mutex& flow_routine_lock() {
  static std::mutex lock;
  return lock;
}

// Read or replace the routine only while holding flow_routine_lock(); the reference itself gives
// no protection.
OpticalFlowRoutine& flow_routine_slot() {
  static OpticalFlowRoutine routine;
  return routine;
}

// One direction of the flow, through the routine in force.
void track(const OpticalFlowRoutine& routine, const cv::Mat& from, const cv::Mat& to,
           const std::vector<cv::Point2f>& points, std::vector<cv::Point2f>& next, std::vector<unsigned char>& status) {
  if (routine) return routine(from, to, points, next, status);
  std::vector<float> unused_error;
  cv::calcOpticalFlowPyrLK(from, to, points, next, status, unused_error, kFlowWindow, kFlowMaxLevel);
}

}  // namespace

// The exchange happens under the lock, so a propagation sees either the old routine or the new
// one. One that has already taken its copy finishes with that copy.
OpticalFlowRoutine set_optical_flow_routine(OpticalFlowRoutine routine) {
  std::lock_guard guard(flow_routine_lock());
  return std::exchange(flow_routine_slot(), std::move(routine));
}

std::optional<DetectionBox> _safe_bbox(const Json& value, int width, int height) {
  if (!value.is_array() || value.size() < 4) return std::nullopt;
  DetectionBox raw{};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto number = _number_value(value[i]);
    if (!number) return std::nullopt;
    raw[i] = *number;
  }
  const double w = width;
  const double h = height;
  // Clamping comes before ordering, so swapped corners are repaired: with width 100, x values 120
  // and -5 become 100 and 0, then 0 and 100. The size must not be negative, as std::clamp needs
  // its bounds in order.
  const double xa = std::clamp(raw[0], 0.0, w);
  const double xb = std::clamp(raw[2], 0.0, w);
  const double ya = std::clamp(raw[1], 0.0, h);
  const double yb = std::clamp(raw[3], 0.0, h);
  return DetectionBox{std::min(xa, xb), std::min(ya, yb), std::max(xa, xb), std::max(ya, yb)};
}

std::optional<RecordLandmarks> _safe_face_landmarks(const Json& value, int width, int height) {
  if (!value.is_array() || value.size() != 5) return std::nullopt;
  // Key points name pixels, so they stop at the last index, while box edges may reach the full
  // width. The floor of 0 keeps the clamp range valid for a frame of zero size.
  const double max_x = std::max(0, width - 1);
  const double max_y = std::max(0, height - 1);
  RecordLandmarks points{};
  for (std::size_t i = 0; i < 5; ++i) {
    const Json& row = value[i];
    if (!row.is_array() || row.size() < 2) return std::nullopt;
    const auto x = _number_value(row[0]);
    const auto y = _number_value(row[1]);
    if (!x || !y) return std::nullopt;
    points[i] = {std::clamp(*x, 0.0, max_x), std::clamp(*y, 0.0, max_y)};
  }
  // Eyes that collapsed onto one spot give no usable face geometry.
  if (std::hypot(points[0][0] - points[1][0], points[0][1] - points[1][1]) < 2.0) return std::nullopt;
  return points;
}

MotionFrame _motion_gray_frame(const cv::Mat& frame) {
  if (frame.empty() || frame.dims < 2 || frame.rows <= 0 || frame.cols <= 0) return {};
  const int width = frame.cols;
  const int height = frame.rows;
  // The cap at 1.0 means small frames are never enlarged. A 1920x1080 frame gets 640 / 1920 = 1/3
  // and becomes 640x360.
  const double scale = std::min(1.0, static_cast<double>(VIDEO_STRIDE_FLOW_MAX_DIMENSION) / std::max(width, height));
  // Motion is an optimisation: any failure here only means no measurement for this frame.
  try {
    cv::Mat working = frame;
    if (scale < 1.0) {
      // The floor of 1 matters for very thin frames: 3000x1 scales its height to about 0.21, which
      // rounds to 0 and would be no valid size.
      const int w = std::max(1, static_cast<int>(_round_half_even(width * scale)));
      const int h = std::max(1, static_cast<int>(_round_half_even(height * scale)));
      cv::resize(frame, working, cv::Size(w, h), 0.0, 0.0, cv::INTER_AREA);
    }
    cv::Mat gray;
    if (working.channels() == 1) {
      // Only a header is copied here, so an unscaled single-channel frame shares its pixels with
      // the result; writing to that frame later would change the motion frame too.
      gray = working;
    } else if (working.channels() >= 3) {
      cv::cvtColor(working, gray, cv::COLOR_BGR2GRAY);
    } else {
      return {cv::Mat(), scale};
    }
    return {gray.isContinuous() ? gray : gray.clone(), scale};
  } catch (const std::exception&) {
    return {cv::Mat(), scale};
  }
}

Json _adjust_detection_for_stride_motion(const Json& face, int width, int height, bool fallback, double dx,
                                         double dy) {
  require_record(face);
  Json result = face;
  const double w = width;
  const double h = height;
  const auto clamp_x = [w](double v) { return std::max(0.0, std::min(w, v)); };
  const auto clamp_y = [h](double v) { return std::max(0.0, std::min(h, v)); };
  const double margin_px = fallback ? VIDEO_STRIDE_FLOW_FALLBACK_MARGIN_PX : VIDEO_STRIDE_FLOW_SAFETY_MARGIN_PX;
  const double margin_ratio = fallback ? VIDEO_STRIDE_FLOW_FALLBACK_MARGIN_RATIO : VIDEO_STRIDE_FLOW_SAFETY_MARGIN_RATIO;

  // Both keys are handled independently and read from the untouched input, so each keeps its own
  // extent under the same shift.
  bool any_box = false;
  for (const char* key : {"raw_bbox", "bbox"}) {
    const Json* value = _member(face, key);
    const auto box = value ? _safe_bbox(*value, width, height) : std::nullopt;
    if (!box) continue;
    const auto [x1, y1, x2, y2] = *box;
    // The larger of floor and share wins. A 100 pixel side grows by 8 at each end when measured
    // and by 25 as a fallback; a 10 pixel side grows by 2 and by 6.
    const double margin_x = std::max(margin_px, std::max(1.0, x2 - x1) * margin_ratio);
    const double margin_y = std::max(margin_px, std::max(1.0, y2 - y1) * margin_ratio);
    result[key] = Json::array({clamp_x(x1 + dx - margin_x), clamp_y(y1 + dy - margin_y), clamp_x(x2 + dx + margin_x),
                               clamp_y(y2 + dy + margin_y)});
    any_box = true;
  }
  if (!any_box) {
    // Nothing says where the person is, so the whole frame stays covered.
    result["raw_bbox"] = Json::array({0.0, 0.0, w, h});
    result["bbox"] = Json::array({0.0, 0.0, w, h});
    // Switching the flag here makes the steps below drop the key points and tag the record as a
    // fallback, even when the caller passed a measured shift.
    fallback = true;
  }

  const Json* landmarks = _member(face, "landmarks");
  // An explicit null counts as missing, so scrfd_kps can still supply the points.
  if (!landmarks || landmarks->is_null()) landmarks = _member(face, "scrfd_kps");
  const auto points = landmarks ? _safe_face_landmarks(*landmarks, width, height) : std::nullopt;
  if (fallback) {
    result.erase("landmarks");
    result.erase("scrfd_kps");
    result["landmarks_count"] = 0;
  } else if (points) {
    const double max_x = std::max(0, width - 1);
    const double max_y = std::max(0, height - 1);
    Json moved = Json::array();
    for (const auto& [x, y] : *points) {
      moved.push_back(Json::array({std::max(0.0, std::min(max_x, x + dx)), std::max(0.0, std::min(max_y, y + dy))}));
    }
    result["landmarks"] = std::move(moved);
    result["landmarks_count"] = points->size();
  }

  result["_stride_motion"] = fallback ? STRIDE_MOTION_EXPANDED_FALLBACK : STRIDE_MOTION_OPTICAL_FLOW;
  // The shift is recorded only when it was measured, in full-frame pixels.
  if (!fallback) {
    result["_stride_motion_dx"] = dx;
    result["_stride_motion_dy"] = dy;
  }
  return result;
}

Json _stride_motion_fallback(const Json& faces, int width, int height) {
  Json result = Json::array();
  if (!faces.is_array()) return result;
  // The shift stays at its default of zero, so each box grows around its present place.
  for (const Json& face : faces) result.push_back(_adjust_detection_for_stride_motion(face, width, height, true));
  return result;
}

Json _propagate_detections_with_optical_flow(const cv::Mat& previous_gray, const cv::Mat& current_gray,
                                             const Json& faces, int width, int height, double motion_scale) {
  if (!faces.is_array() || faces.empty()) return Json::array();
  const auto fallback_all = [&] { return _stride_motion_fallback(faces, width, height); };
  // Written as a negated comparison so that NaN is rejected along with zero and negative scales;
  // the scale is a divisor further down.
  if (previous_gray.empty() || current_gray.empty() || !(motion_scale > 0.0) || !std::isfinite(motion_scale) ||
      previous_gray.size() != current_gray.size() || previous_gray.type() != current_gray.type()) {
    return fallback_all();
  }
  const int flow_width = previous_gray.cols;
  const int flow_height = previous_gray.rows;
  if (flow_width <= 0 || flow_height <= 0) return fallback_all();

  // Points of all records go through one forward and one backward flow call.
  struct Range {
    std::size_t start;
    DetectionBox box;
  };
  std::vector<std::optional<Range>> ranges;
  ranges.reserve(faces.size());
  std::vector<cv::Point2f> points;
  for (const Json& face : faces) {
    require_record(face);
    const auto box = flow_box(face, width, height);
    if (!box || (*box)[2] - (*box)[0] < kMinBoxSide || (*box)[3] - (*box)[1] < kMinBoxSide) {
      // The empty slot keeps ranges parallel to faces, so index r means the same record in both.
      ranges.emplace_back();
      continue;
    }
    const auto [x1, y1, x2, y2] = *box;
    ranges.push_back(Range{points.size(), *box});
    for (const auto& [fx, fy] : kBoxPointOffsets) {
      // Goes from frame pixels to grey pixels: a box from x 300 to 600 at scale 1/3 puts its 0.25
      // point at 375 / 3 = 125.
      const double x = std::clamp((x1 + (x2 - x1) * fx) * motion_scale, 0.0, flow_width - 1.0);
      const double y = std::clamp((y1 + (y2 - y1) * fy) * motion_scale, 0.0, flow_height - 1.0);
      points.emplace_back(static_cast<float>(x), static_cast<float>(y));
    }
  }
  if (points.empty()) return fallback_all();

  std::vector<cv::Point2f> forward;
  std::vector<cv::Point2f> backward;
  std::vector<unsigned char> forward_status;
  std::vector<unsigned char> backward_status;
  OpticalFlowRoutine routine;
  {
    // The lock covers only the copy, so a slow flow call doesn't block other threads or a change
    // of routine.
    std::lock_guard guard(flow_routine_lock());
    routine = flow_routine_slot();
  }
  try {
    track(routine, previous_gray, current_gray, points, forward, forward_status);
    // Results are indexed by point number below, so a routine that returns a different count must
    // be refused before anything reads them.
    if (forward.size() != points.size() || forward_status.size() != points.size()) return fallback_all();
    // The backward pass starts from the forward results, which should lead each point back to
    // where it began.
    track(routine, current_gray, previous_gray, forward, backward, backward_status);
    if (backward.size() != points.size() || backward_status.size() != points.size()) return fallback_all();
  } catch (const std::exception&) {
    // A flow failure is no export failure: the records are widened instead.
    return fallback_all();
  }

  const auto reliable = [&](std::size_t i) {
    const cv::Point2f& next = forward[i];
    const cv::Point2f& back = backward[i];
    if (!forward_status[i] || !backward_status[i]) return false;
    if (!std::isfinite(next.x) || !std::isfinite(next.y) || !std::isfinite(back.x) || !std::isfinite(back.y)) {
      return false;
    }
    // The distance between a point's start and its return. A start at (100, 50) that returns to
    // (101.5, 52) is off by 2.5 and still passes.
    const double error = std::hypot(static_cast<double>(points[i].x) - back.x, static_cast<double>(points[i].y) - back.y);
    return error <= VIDEO_STRIDE_FLOW_MAX_BACKTRACK_ERROR && next.x >= 0.0f && next.x < flow_width && next.y >= 0.0f &&
           next.y < flow_height;
  };

  Json result = Json::array();
  for (std::size_t r = 0; r < ranges.size(); ++r) {
    const Json& face = faces[r];
    if (!ranges[r]) {
      result.push_back(_adjust_detection_for_stride_motion(face, width, height, true));
      continue;
    }
    std::array<double, kPointsPerBox> moved_x{};
    std::array<double, kPointsPerBox> moved_y{};
    int valid = 0;
    for (std::size_t i = ranges[r]->start; i < ranges[r]->start + kPointsPerBox; ++i) {
      if (!reliable(i)) continue;
      // Reliable shifts are packed at the front, because median() looks only at the first valid
      // entries.
      moved_x[valid] = static_cast<double>(forward[i].x) - points[i].x;
      moved_y[valid] = static_cast<double>(forward[i].y) - points[i].y;
      ++valid;
    }
    if (valid < VIDEO_STRIDE_FLOW_MIN_VALID_POINTS) {
      result.push_back(_adjust_detection_for_stride_motion(face, width, height, true));
      continue;
    }
    // The median keeps one stray point from pulling the box: shifts of 4, 4, 5, 5 and 30 give 5.
    // The axes are taken separately.
    const double median_x = median(moved_x, valid);
    const double median_y = median(moved_y, valid);
    std::array<double, kPointsPerBox> distances{};
    // The median distance from the median shift shows whether the points agree; a wide spread
    // suggests they followed different things.
    for (int i = 0; i < valid; ++i) distances[i] = std::hypot(moved_x[i] - median_x, moved_y[i] - median_y);
    const double spread = median(distances, valid);
    const auto& box = ranges[r]->box;
    // The allowance grows with the shorter side, in grey pixels. A 300x200 box at scale 1/3 allows
    // 66.7 * 0.2 = 13.3, while a 24 pixel side gives 1.6 and is raised to the floor of 2.
    const double max_spread = std::max(kSpreadFloor, std::min(box[2] - box[0], box[3] - box[1]) * motion_scale * kSpreadRatio);
    if (!std::isfinite(median_x) || !std::isfinite(median_y) || !std::isfinite(spread) || spread > max_spread) {
      result.push_back(_adjust_detection_for_stride_motion(face, width, height, true));
      continue;
    }
    // Dividing by the scale returns to frame pixels: a grey shift of 5 at scale 1/3 moves the box
    // by 15.
    result.push_back(_adjust_detection_for_stride_motion(face, width, height, false, median_x / motion_scale,
                                                         median_y / motion_scale));
  }
  return result;
}

}  // namespace veilcore
