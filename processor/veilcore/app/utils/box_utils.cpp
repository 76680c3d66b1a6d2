/*
 * Finds overlapping boxes in rows of corner coordinates, and holds two small helpers for edges and
 * display fitting. Both overlap searches check the matrix first and then compute with a max and
 * min that carry NaN, so a broken box reaches the final comparison as NaN and fails it.
 * nms_indices chooses the float or double instantiation with its matching columns; nms wraps it
 * with temporary scratch and copies the kept rows. The only state that outlives a call is the
 * caller's scratch, which each non-empty run overwrites, so two concurrent calls must not share
 * one.
 */
#include "veilcore/app/utils/box_utils.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace veilcore {
namespace {

// Maximum and minimum that carry NaN through, so a box with a NaN corner has a NaN overlap,
// which both functions treat as no overlap (plain std::max would drop the NaN and could turn
// such a box into a perfect overlap).
template <typename T>
T nan_max(T a, T b) {
  return (std::isnan(a) || std::isnan(b)) ? std::numeric_limits<T>::quiet_NaN() : std::max(a, b);
}
template <typename T>
T nan_min(T a, T b) {
  return (std::isnan(a) || std::isnan(b)) ? std::numeric_limits<T>::quiet_NaN() : std::min(a, b);
}

// The typed element reads below rely on this check, so it has to run before them. Columns beyond
// min_cols are accepted.
void require_float_matrix(const cv::Mat& m, int min_cols, const char* what) {
  if (m.dims != 2 || m.channels() != 1 || (m.depth() != CV_32F && m.depth() != CV_64F) || m.cols < min_cols) {
    throw vsys::ValueError(std::string(what) + " needs a floating-point matrix of at least " +
                           std::to_string(min_cols) + " columns");
  }
}

template <typename T>
void nms_typed(const cv::Mat& dets, T iou_thresh, NmsColumns<T>& columns, NmsScratch& scratch, std::vector<int>& keep) {
  const int n = dets.rows;
  const auto size = static_cast<std::size_t>(n);
  // Columns pulled out once: each kept row then costs one pass over the rows still in play.
  auto& [x1, y1, x2, y2, scores, areas] = columns;
  for (auto* column : {&x1, &y1, &x2, &y2, &scores, &areas}) column->resize(size);
  for (int r = 0; r < n; ++r) {
    const T* row = dets.ptr<T>(r);
    x1[r] = row[0];
    y1[r] = row[1];
    x2[r] = row[2];
    y2[r] = row[3];
    scores[r] = row[4];
    areas[r] = (x2[r] - x1[r]) * (y2[r] - y1[r]);
  }

  // Highest score first; equal scores later row first; NaN after every number. This is a
  // strict weak order (NaN compared through isnan, never through <).
  std::vector<int>& order = scratch.order;
  order.resize(size);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](int a, int b) {
    const bool nan_a = std::isnan(scores[a]);
    const bool nan_b = std::isnan(scores[b]);
    // With exactly one NaN, a goes first only when b is the NaN.
    if (nan_a != nan_b) return nan_b;
    if (!nan_a && scores[a] != scores[b]) return scores[a] > scores[b];
    // The index tie-break leaves no two rows equivalent, so the unstable std::sort still gives one
    // fixed order.
    return a > b;
  });

  keep.clear();
  std::vector<int>& rest = scratch.rest;
  const T zero = 0;
  // Keeps the divisor above zero: two zero-area boxes give 0 / 1e-6 = 0 instead of 0 / 0.
  const T floor = static_cast<T>(1e-6);
  // Each round keeps the front row and filters the others against it. The scan preserves their
  // order, so the next front is again the best row left, and the swap reuses both buffers.
  while (!order.empty()) {
    const int i = order.front();
    keep.push_back(i);
    rest.clear();
    for (size_t k = 1; k < order.size(); ++k) {
      const int j = order[k];
      // Disjoint boxes give a negative extent. Without the clamp, two negative extents would
      // multiply into a positive overlap.
      const T w = nan_max(zero, static_cast<T>(nan_min(x2[i], x2[j]) - nan_max(x1[i], x1[j])));
      const T h = nan_max(zero, static_cast<T>(nan_min(y2[i], y2[j]) - nan_max(y1[i], y1[j])));
      const T inter = w * h;
      // Boxes (0, 0, 10, 10) and (5, 0, 15, 10) share 5 * 10 = 50, so the result is 50 / (100 +
      // 100 - 50), about 0.33.
      const T iou = inter / nan_max(static_cast<T>(areas[i] + areas[j] - inter), floor);
      // Written so that a NaN overlap keeps the row: a broken box never hides a real one.
      if (!(iou > iou_thresh)) rest.push_back(j);
    }
    order.swap(rest);
  }
}

template <typename T>
double candidate_value(const cv::Mat& m, int r, int c) {
  return static_cast<double>(m.at<T>(r, c));
}

}  // namespace

void nms_indices(const cv::Mat& dets, double iou_thresh, NmsScratch& scratch, std::vector<int>& keep) {
  keep.clear();
  // A matrix without rows leaves before the shape check, which a default-constructed Mat would
  // fail.
  if (dets.rows == 0) return;
  require_float_matrix(dets, 5, "nms");
  if (dets.depth() == CV_32F) {
    // The threshold is narrowed too, so an overlap equal to it compares equal in float.
    nms_typed<float>(dets, static_cast<float>(iou_thresh), scratch.single, scratch, keep);
  } else {
    nms_typed<double>(dets, iou_thresh, scratch.twofold, scratch, keep);
  }
}

cv::Mat nms(const cv::Mat& dets, double iou_thresh) {
  if (dets.rows == 0) return dets;
  NmsScratch scratch;
  std::vector<int> keep;
  nms_indices(dets, iou_thresh, scratch, keep);
  cv::Mat kept(static_cast<int>(keep.size()), dets.cols, dets.type());
  // Each target row already has the right size and type, so copyTo writes into kept instead of
  // allocating.
  for (size_t k = 0; k < keep.size(); ++k) dets.row(keep[k]).copyTo(kept.row(static_cast<int>(k)));
  return kept;
}

namespace detail {

std::optional<std::size_t> best_iou_match(const double target[4], const cv::Mat& candidate_bboxes, double iou_thresh) {
  require_float_matrix(candidate_bboxes, 4, "match_by_iou");
  const auto value = candidate_bboxes.depth() == CV_32F ? candidate_value<float> : candidate_value<double>;
  const double tx1 = target[0], ty1 = target[1], tx2 = target[2], ty2 = target[3];
  const double t_area = nan_max(1e-6, (tx2 - tx1) * (ty2 - ty1));
  double best_iou = 0.0;
  int best_idx = -1;
  for (int i = 0; i < candidate_bboxes.rows; ++i) {
    const double cx1 = value(candidate_bboxes, i, 0), cy1 = value(candidate_bboxes, i, 1);
    const double cx2 = value(candidate_bboxes, i, 2), cy2 = value(candidate_bboxes, i, 3);
    const double inter = nan_max(0.0, nan_min(tx2, cx2) - nan_max(tx1, cx1)) *
                         nan_max(0.0, nan_min(ty2, cy2) - nan_max(ty1, cy1));
    const double c_area = nan_max(1e-6, (cx2 - cx1) * (cy2 - cy1));
    const double iou = inter / nan_max(1e-6, t_area + c_area - inter);
    // Starting from 0 with a strict comparison means zero and NaN overlaps never become the best,
    // even under a negative threshold.
    if (iou > best_iou) {
      best_iou = iou;
      best_idx = i;
    }
  }
  if (best_idx >= 0 && best_iou > iou_thresh) return static_cast<std::size_t>(best_idx);
  return std::nullopt;
}

}  // namespace detail

std::optional<std::int64_t> truncated_edge(double value) {
  if (std::isnan(value)) return std::nullopt;
  // This bound is exact in double, while the largest int64 would round up to 2^63, which the cast
  // cannot hold.
  constexpr double kLimit = 4611686018427387904.0;  // 2^62
  return static_cast<std::int64_t>(std::trunc(std::clamp(value, -kLimit, kLimit)));
}

std::optional<PreviewMap> compute_preview_map(int label_w, int label_h, int img_w, int img_h) {
  if (img_w <= 0 || img_h <= 0 || label_w <= 0 || label_h <= 0) return std::nullopt;
  const double sx = static_cast<double>(label_w) / img_w;
  const double sy = static_cast<double>(label_h) / img_h;
  // The smaller ratio makes both sides fit: an 800 x 400 image in a 400 x 300 area has ratios 0.5
  // and 0.75, so it shows at 400 x 200 with offsets 0 and 50.
  const double scale = sy < sx ? sy : sx;
  const double display_w = img_w * scale;
  const double display_h = img_h * scale;
  return PreviewMap{scale, (label_w - display_w) / 2.0, (label_h - display_h) / 2.0, display_w, display_h, img_w, img_h};
}

}  // namespace veilcore
