// The visual debug layer of processed frames: a dashed box and a short label per detection
// (track id, optionally confidence, "UNBLUR" for people left visible), drawn in place.
#pragma once

#include <opencv2/core.hpp>

#include "veilcore/app/core/shared_types.h"

namespace veilcore {

inline const cv::Scalar DEBUG_BOX_COLOR{220, 220, 220};
inline const cv::Scalar LANDMARK_COLOR{255, 0, 255};

// Four dashed edges, top, right, bottom, left, from `pt1` to `pt2` as given; each edge starts
// its dash pattern afresh.
cv::Mat& draw_dashed_rectangle(cv::Mat& image, cv::Point pt1, cv::Point pt2, const cv::Scalar& color = DEBUG_BOX_COLOR,
                               int thickness = 1, int dash_length = 6, int gap_length = 4);

// A dashed box and label for each record (FaceResultRecord objects) in order; a record
// without a list `bbox` of at least four values is skipped. A box value that is not a number
// is a vsys::TypeError, a non-finite one a vsys::ValueError.
cv::Mat& draw_debug_boxes(cv::Mat& image, const Json& face_detections, const cv::Scalar& color = DEBUG_BOX_COLOR,
                          int thickness = 1, double font_scale = 0.5, bool show_confidence = false,
                          bool show_track_id = true);

// A filled dot per point ([x, y] or [x, y, anything]).
cv::Mat& draw_face_landmarks(cv::Mat& image, const Json& landmarks, const cv::Scalar& color = LANDMARK_COLOR,
                             int radius = 1);

}  // namespace veilcore
