#include "process_media/review_propagation.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include <opencv2/videoio.hpp>

#include "process_media/events.h"
#include "process_media/motion.h"
#include "process_media/video_capture.h"
#include "system/errors.h"
#include "veilcore/app/utils/json_values.h"

namespace veilcore {

namespace {

// The frame as one that outlives the capture's next read.
cv::Mat owned(cv::Mat frame) { return frame.u == nullptr ? frame.clone() : frame; }

// The running state of one call: the records valid on the frame reached so far and the counters.
struct Carry {
  int width;
  int height;
  Json propagated;
  long long flow_frames = 0;
  long long fallback_frames = 0;

  // One motion step done: it counts for flow and for the fallback by what its records carry.
  void record_motion_step(Json updated) {
    bool flow = false;
    bool fallback = false;
    for (const Json& record : updated) {
      const Json* motion = _member(record, "_stride_motion");
      const std::string text = motion == nullptr || motion->is_null() ? "" : _text_form(*motion);
      flow = flow || text == STRIDE_MOTION_OPTICAL_FLOW;
      fallback = fallback || text == STRIDE_MOTION_EXPANDED_FALLBACK;
    }
    flow_frames += flow ? 1 : 0;
    fallback_frames += fallback ? 1 : 0;
    propagated = std::move(updated);
  }

  // `steps` frame steps without measured motion: the boxes widen once per step.
  void apply_remaining_fallback(long long steps) {
    for (long long step = 0; step < steps; ++step) {
      propagated = _stride_motion_fallback(propagated, width, height);
      ++fallback_frames;
    }
  }

  void move(const MotionFrame& previous, const MotionFrame& current) {
    const double scale = current.gray.empty() ? previous.scale : current.scale;
    record_motion_step(_propagate_detections_with_optical_flow(previous.gray, current.gray, propagated, width, height,
                                                               scale));
  }
};

// Whether the capture's last read gave the frame `before` gave again (one held over a pause): it
// moved nothing. `before` becomes what that read was.
bool shows_the_same_frame(const cv::VideoCapture& capture, std::optional<std::int64_t>& before) {
  const auto now = shown_from_slot(capture);
  const bool same = now && before == now;
  before = now;
  return same;
}

void carry_forward(Carry& carry, cv::VideoCapture& capture, long long sampled, long long requested,
                   const cv::Mat& requested_frame, const Json& request) {
  capture.set(cv::CAP_PROP_POS_FRAMES, static_cast<double>(sampled));
  cv::Mat sample;
  if (!capture.read(sample) || sample.empty()) return carry.apply_remaining_fallback(requested - sampled);
  std::optional<std::int64_t> shown = shown_from_slot(capture);
  MotionFrame previous = _motion_gray_frame(sample);
  for (long long current = sampled + 1; current <= requested; ++current) {
    _check_cancelled(request);
    // The caller's frame stands for the requested one, which is not decoded again.
    cv::Mat frame;
    if (current == requested) {
      frame = requested_frame;
    } else if (!capture.read(frame)) {
      frame.release();
    } else if (shows_the_same_frame(capture, shown)) {
      continue;
    }
    if (frame.empty()) return carry.apply_remaining_fallback(requested - current + 1);
    MotionFrame next = _motion_gray_frame(frame);
    carry.move(previous, next);
    previous = std::move(next);
  }
}

void carry_backward(Carry& carry, cv::VideoCapture& capture, long long sampled, long long requested,
                    const cv::Mat& requested_frame, const Json& request) {
  // Only the small grey frames are kept while the gap is read, not the decoded frames.
  capture.set(cv::CAP_PROP_POS_FRAMES, static_cast<double>(requested));
  std::vector<MotionFrame> motion_frames;
  std::optional<std::int64_t> shown;
  bool read_all = true;
  for (long long current = requested; current <= sampled; ++current) {
    _check_cancelled(request);
    cv::Mat frame;
    if (!capture.read(frame) || frame.empty()) {
      read_all = false;
      break;
    }
    if (shows_the_same_frame(capture, shown)) continue;
    // At the requested index the caller's frame stands in, even when it has none.
    motion_frames.push_back(_motion_gray_frame(current == requested ? requested_frame : owned(frame)));
  }
  if (!read_all) return carry.apply_remaining_fallback(sampled - requested);
  for (std::size_t i = motion_frames.size() - 1; i > 0; --i) carry.move(motion_frames[i], motion_frames[i - 1]);
}

const char* method_of(long long flow_frames, long long fallback_frames) {
  if (fallback_frames > 0 && flow_frames > 0) return "mixed";
  if (fallback_frames > 0) return STRIDE_MOTION_EXPANDED_FALLBACK;
  if (flow_frames > 0) return STRIDE_MOTION_OPTICAL_FLOW;
  return "no_detections";
}

}  // namespace

Json _propagation_summary(bool propagated, long long frames, long long flow_frames, long long fallback_frames,
                          std::string_view method) {
  return Json{{"propagated", propagated},
              {"frames", frames},
              {"flow_frames", flow_frames},
              {"fallback_frames", fallback_frames},
              {"method", method}};
}

std::pair<Json, Json> _propagate_archived_detections_to_review_frame(const std::string& input_path,
                                                                     long long sampled_frame_index,
                                                                     long long requested_frame_index,
                                                                     const cv::Mat& requested_frame,
                                                                     const Json& detections, int width, int height,
                                                                     const Json& request) {
  const long long sampled = std::max(0LL, sampled_frame_index);
  const long long requested = std::max(0LL, requested_frame_index);
  const long long gap = requested > sampled ? requested - sampled : sampled - requested;
  const bool records = detections.is_array() && std::all_of(detections.begin(), detections.end(),
                                                            [](const Json& record) { return record.is_object(); });
  if (!records) throw vsys::TypeError("Archived detections must be a list of records.");

  Carry carry{width, height, detections};
  if (gap == 0 || detections.empty()) {
    return {std::move(carry.propagated),
            _propagation_summary(false, gap, 0, 0, gap == 0 ? "exact_sample" : "no_detections")};
  }
  {
    const RequestCancelFile cancel(request);
    std::optional<ReviewCapture> capture;
    try {
      capture.emplace(input_path, &cancel);
      if (!capture->is_opened()) {
        carry.apply_remaining_fallback(gap);
      } else if (sampled < requested) {
        carry_forward(carry, capture->capture(), sampled, requested, requested_frame, request);
      } else {
        carry_backward(carry, capture->capture(), sampled, requested, requested_frame, request);
      }
    } catch (const ProcessingCancelled&) {
      throw;
    } catch (const std::exception&) {
      // Measuring motion only narrows the boxes: without it the whole gap is widened instead.
      carry.propagated = detections;
      carry.flow_frames = 0;
      carry.fallback_frames = 0;
      carry.apply_remaining_fallback(gap);
    }
  }
  const Json summary =
      _propagation_summary(true, gap, carry.flow_frames, carry.fallback_frames,
                           method_of(carry.flow_frames, carry.fallback_frames));
  return {std::move(carry.propagated), summary};
}

}  // namespace veilcore
