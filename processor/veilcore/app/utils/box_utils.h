// Stateless helpers on axis-aligned boxes (x1, y1, x2, y2 in pixels, no "+1" term):
// non-maximum suppression, best-overlap matching, and fitting an image into a display area.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <vector>

#include "system/errors.h"

namespace veilcore {

// Greedy non-maximum suppression of `dets` (CV_32F or CV_64F, N rows of x1, y1, x2, y2, score
// and any further columns). Returns the kept rows, highest score first, with all columns and the
// input's element type; arithmetic stays in that type. A row survives an overlap equal to
// `iou_thresh`. Equal scores: the later row first. NaN scores rank below every number (and
// among themselves later first), so a broken score never suppresses a real detection; a box
// with a NaN corner overlaps nothing, so it neither suppresses nor is suppressed.
// An input with no rows is returned as it is; a wrong shape or type is a ValueError.
cv::Mat nms(const cv::Mat& dets, double iou_thresh);

// The working memory of `nms_indices`. Kept by a caller from frame to frame, it lets the
// suppression run without allocating once it has grown to the largest input.
template <typename T>
struct NmsColumns {
  std::vector<T> x1, y1, x2, y2, scores, areas;
};
struct NmsScratch {
  NmsColumns<float> single;
  NmsColumns<double> twofold;
  std::vector<int> order;
  std::vector<int> rest;
};

// The rows `nms` keeps, as row indices in its order, written into `keep` (cleared first).
void nms_indices(const cv::Mat& dets, double iou_thresh, NmsScratch& scratch, std::vector<int>& keep);

namespace detail {
// The row of `candidate_bboxes` (CV_32F or CV_64F, at least four columns) with the strictly
// highest IoU with the target, the earliest among equals, if that IoU exceeds `iou_thresh`.
std::optional<std::size_t> best_iou_match(const double target[4], const cv::Mat& candidate_bboxes, double iou_thresh);
}  // namespace detail

// The entry of `candidate_data` that belongs to the candidate box overlapping `target_bbox`
// (any indexable sequence whose elements 0..3 are the box) best, or nullptr when there is no
// candidate or the best IoU is not above `iou_thresh`. Returns the entry itself, not a copy.
// A candidate with a NaN corner overlaps nothing, so it never matches.
template <typename Target, typename Data>
const Data* match_by_iou(const Target& target_bbox, const cv::Mat& candidate_bboxes,
                         const std::vector<Data>& candidate_data, double iou_thresh = 0.3) {
  if (candidate_bboxes.rows == 0) return nullptr;
  if (std::size(target_bbox) < 4) throw vsys::ValueError("match_by_iou needs a target box of four values");
  const double target[4] = {static_cast<double>(target_bbox[0]), static_cast<double>(target_bbox[1]),
                            static_cast<double>(target_bbox[2]), static_cast<double>(target_bbox[3])};
  const auto best = detail::best_iou_match(target, candidate_bboxes, iou_thresh);
  if (!best) return nullptr;
  if (*best >= candidate_data.size()) {
    throw vsys::ValueError("match_by_iou has no data for candidate " + std::to_string(*best) + " of " +
                           std::to_string(candidate_data.size()));
  }
  return &candidate_data[*best];
}

// `value` truncated toward zero and held inside +-2^62 in double before the conversion, so a
// finite edge of any size, or an infinite one, converts without overflow; nothing for NaN.
std::optional<std::int64_t> truncated_edge(double value);

// The aspect-preserving, centred fit of an image into a display area.
struct PreviewMap {
  double scale;
  double offset_x;
  double offset_y;
  double display_w;
  double display_h;
  int img_w;
  int img_h;
};

// Nothing when any dimension is zero or negative.
std::optional<PreviewMap> compute_preview_map(int label_w, int label_h, int img_w, int img_h);

}  // namespace veilcore
