/*
 * Turns track and detection boxes into a cost matrix and picks the cheapest one-to-one pairing
 * from it. Costs start as one minus IoU, can be weighted by detection score, and then go through
 * linear_assignment, which caps them, solves the matrix and drops pairs over the threshold. Row
 * and column numbers stay positions in the input lists throughout, so those lists must keep their
 * order until the result is read.
 */
#include "veilcore/app/tracking/matching.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "system/errors.h"

namespace veilcore {

namespace {

BoxRows tlbr_rows(const STrackList& tracks) {
  BoxRows rows(static_cast<Eigen::Index>(tracks.size()), 4);
  for (size_t i = 0; i < tracks.size(); ++i) {
    const auto box = tracks[i]->tlbr();
    for (int k = 0; k < 4; ++k) rows(static_cast<Eigen::Index>(i), k) = box[k];
  }
  return rows;
}

// Marks the indices found in the given column of the pairs (0 for rows, 1 for columns) and
// collects the rest. Each index must lie below count, as the marking has no bounds check.
std::vector<std::int64_t> missing_indices(Eigen::Index count, const IndexPairs& matches, int column) {
  std::vector<bool> taken(static_cast<size_t>(count), false);
  for (const auto& pair : matches) taken[static_cast<size_t>(pair[column])] = true;
  std::vector<std::int64_t> missing;
  for (Eigen::Index i = 0; i < count; ++i) {
    if (!taken[static_cast<size_t>(i)]) missing.push_back(i);
  }
  return missing;
}

// Only the shape is read: a 3 x 0 matrix gives rows 0, 1 and 2 as unmatched_a and an empty
// unmatched_b.
AssignmentResult nothing_matched(const Eigen::MatrixXd& cost_matrix) {
  return {{}, missing_indices(cost_matrix.rows(), {}, 0), missing_indices(cost_matrix.cols(), {}, 1)};
}

[[noreturn]] void fail_non_finite() {
  throw vsys::ValueError("The assignment costs must all be finite numbers.");
}

[[noreturn]] void fail_overflow() {
  throw vsys::ValueError("The assignment costs are too large to be solved.");
}

}  // namespace

Eigen::MatrixXd box_ious(const BoxRows& boxes1, const BoxRows& boxes2) {
  const Eigen::Index n = boxes1.rows();
  const Eigen::Index m = boxes2.rows();
  const Eigen::ArrayXd area1 = (boxes1.col(2) - boxes1.col(0)).array() * (boxes1.col(3) - boxes1.col(1)).array();
  const Eigen::ArrayXd area2 = (boxes2.col(2) - boxes2.col(0)).array() * (boxes2.col(3) - boxes2.col(1)).array();
  Eigen::MatrixXd out = Eigen::MatrixXd::Zero(n, m);
  for (Eigen::Index i = 0; i < n; ++i) {
    for (Eigen::Index j = 0; j < m; ++j) {
      const double left = std::max(boxes1(i, 0), boxes2(j, 0));
      const double top = std::max(boxes1(i, 1), boxes2(j, 1));
      const double right = std::min(boxes1(i, 2), boxes2(j, 2));
      const double bottom = std::min(boxes1(i, 3), boxes2(j, 3));
      // Without the clamps, boxes apart on both axes would multiply two negative lengths into a
      // positive overlap. Boxes (0,0,10,10) and (5,0,15,10) give 50 here, a union of 150 and an
      // IoU of 1/3.
      const double inter = std::max(right - left, 0.0) * std::max(bottom - top, 0.0);
      const double uni = area1(i) + area2(j) - inter;
      if (uni > 0) out(i, j) = inter / uni;  // a NaN union fails the test too
    }
  }
  return out;
}

Eigen::MatrixXd iou_distance(const STrackList& atracks, const STrackList& btracks) {
  const auto n = static_cast<Eigen::Index>(atracks.size());
  const auto m = static_cast<Eigen::Index>(btracks.size());
  // The empty matrix keeps its real shape, from which linear_assignment lists the other side as
  // unmatched.
  if (n == 0 || m == 0) return Eigen::MatrixXd(n, m);
  return (1.0 - box_ious(tlbr_rows(atracks), tlbr_rows(btracks)).array()).matrix();
}

Eigen::MatrixXd fuse_score(const Eigen::MatrixXd& cost_matrix, const STrackList& detections) {
  if (cost_matrix.size() == 0) return cost_matrix;
  Eigen::MatrixXd fused(cost_matrix.rows(), cost_matrix.cols());
  for (Eigen::Index j = 0; j < cost_matrix.cols(); ++j) {
    const double det_score = detections[static_cast<size_t>(j)]->score;
    for (Eigen::Index i = 0; i < cost_matrix.rows(); ++i) {
      // A low score pulls the cost towards 1: cost 0.2 with score 0.5 becomes 1 - 0.8 * 0.5 = 0.6.
      fused(i, j) = 1.0 - (1.0 - cost_matrix(i, j)) * det_score;
    }
  }
  return fused;
}

AssignmentResult linear_assignment(const Eigen::MatrixXd& cost_matrix, double thresh) {
  if (cost_matrix.size() == 0) return nothing_matched(cost_matrix);
  // Every pair above the threshold then costs the same, just above it.
  Eigen::MatrixXd capped = cost_matrix;
  for (Eigen::Index i = 0; i < capped.size(); ++i) {
    // With a threshold of 0.8, costs of 0.95 and 3.0 both become 0.8001, so hopeless pairs cannot
    // sway the choice among good ones. Positive infinity is capped too, but NaN fails the
    // comparison and reaches the solver, which throws.
    if (capped.data()[i] > thresh) capped.data()[i] = thresh + 0.0001;
  }
  const auto [row_ind, col_ind] = _linear_sum_assignment(capped);
  IndexPairs indices;
  indices.reserve(row_ind.size());
  for (size_t k = 0; k < row_ind.size(); ++k) indices.push_back({row_ind[k], col_ind[k]});
  return indices_to_matches(capped, indices, thresh);
}

AssignmentResult indices_to_matches(const Eigen::MatrixXd& cost_matrix, const IndexPairs& indices, double thresh) {
  if (indices.empty()) return nothing_matched(cost_matrix);
  AssignmentResult result;
  for (const auto& pair : indices) {
    // The solver pairs as many rows as it can, even at capped costs; a pair rejected here puts its
    // row and its column back among the unmatched.
    if (cost_matrix(pair[0], pair[1]) <= thresh) result.matches.push_back(pair);
  }
  result.unmatched_a = missing_indices(cost_matrix.rows(), result.matches, 0);
  result.unmatched_b = missing_indices(cost_matrix.cols(), result.matches, 1);
  return result;
}

std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>> _linear_sum_assignment(
    const Eigen::MatrixXd& cost_matrix) {
  const Eigen::Index rows = cost_matrix.rows();
  const Eigen::Index cols = cost_matrix.cols();
  const Eigen::Index n = std::max(rows, cols);
  if (n == 0) return {};
  if (!cost_matrix.allFinite()) fail_non_finite();

  // Square it up; only rows or only columns are padded, so every padding cell costs the same.
  const double pad_value = (cost_matrix.size() > 0 ? cost_matrix.maxCoeff() : 0.0) + 1.0;
  // A 2 x 3 matrix with a largest cost of 0.8 gets a third row of 1.8.
  Eigen::MatrixXd padded = Eigen::MatrixXd::Constant(n, n, pad_value);
  padded.topLeftCorner(rows, cols) = cost_matrix;

  constexpr double inf = std::numeric_limits<double>::infinity();
  const auto size = static_cast<size_t>(n + 1);
  // 1-based; column 0 is the virtual column that holds the row being inserted.
  std::vector<double> u(size, 0.0);
  std::vector<double> v(size, 0.0);
  // u and v are the row and column potentials. p[j] is the row held by column j, 0 while it is
  // free, and way[j] is the column before j on the cheapest path found so far.
  std::vector<Eigen::Index> p(size, 0);
  std::vector<Eigen::Index> way(size, 0);
  std::vector<double> minv(size);
  std::vector<char> used(size);

  for (Eigen::Index i = 1; i <= n; ++i) {
    p[0] = i;
    Eigen::Index j0 = 0;
    std::fill(minv.begin(), minv.end(), inf);
    std::fill(used.begin(), used.end(), 0);
    // Grows a path of cheapest reduced costs from row i until it reaches a free column. For costs
    // {1, 2} and {1, 5}, row 2 wants column 1, held by row 1, and the path goes on to column 2.
    do {
      used[j0] = 1;
      const Eigen::Index i0 = p[j0];
      double delta = inf;
      Eigen::Index j1 = 0;
      for (Eigen::Index j = 1; j <= n; ++j) {
        if (used[j]) continue;
        const double cur = (padded(i0 - 1, j - 1) - u[i0]) - v[j];
        if (cur < minv[j]) {
          minv[j] = cur;
          way[j] = j0;
        }
        if (minv[j] < delta) {
          delta = minv[j];
          j1 = j;
        }
      }
      // Finite costs always leave a column to take; potentials that overflowed do not.
      if (j1 == 0) fail_overflow();
      // Shifting both potentials by delta keeps the reduced cost of pairs already made at zero and
      // brings column j1 down to zero as well.
      for (Eigen::Index j = 0; j <= n; ++j) {
        if (used[j]) {
          u[p[j]] += delta;
          v[j] -= delta;
        } else {
          minv[j] -= delta;
        }
      }
      j0 = j1;
    } while (p[j0] != 0);
    // Walks the path backwards, handing each column the row of the one before it. In the example,
    // row 1 moves to column 2 and row 2 takes column 1, for a total of 3 instead of 6.
    do {
      const Eigen::Index j1 = way[j0];
      p[j0] = p[j1];
      j0 = j1;
    } while (j0 != 0);
  }

  std::vector<Eigen::Index> assignment(size, 0);
  for (Eigen::Index j = 1; j <= n; ++j) assignment[p[j]] = j;
  std::vector<std::int64_t> row_ind;
  std::vector<std::int64_t> col_ind;
  for (Eigen::Index i = 1; i <= rows; ++i) {
    const Eigen::Index j = assignment[i];
    // A row matched to a padding column has no real partner and is left out.
    if (j >= 1 && j <= cols) {
      row_ind.push_back(i - 1);
      col_ind.push_back(j - 1);
    }
  }
  return {row_ind, col_ind};
}

}  // namespace veilcore
