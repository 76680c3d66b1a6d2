// Association of tracks with detections: IoU distance costs, score fusion, and a thresholded
// minimum-cost one-to-one assignment by the tracker's own Hungarian solver.
#pragma once

#include <Eigen/Core>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "veilcore/app/tracking/bot_tracker.h"

namespace veilcore {

// Boxes x1, y1, x2, y2, one per row.
using BoxRows = Eigen::Matrix<double, Eigen::Dynamic, 4, Eigen::RowMajor>;
// [row, column] pairs.
using IndexPairs = std::vector<std::array<std::int64_t, 2>>;

struct AssignmentResult {
  IndexPairs matches;                     // ascending by row
  std::vector<std::int64_t> unmatched_a;  // rows, ascending
  std::vector<std::int64_t> unmatched_b;  // columns, ascending
};

// N x M of 1 − IoU of the tracks' current boxes (N x 0 or 0 x M when a list is empty).
Eigen::MatrixXd iou_distance(const STrackList& atracks, const STrackList& btracks);
// 1 − (1 − cost[i][j]) · score[j].
Eigen::MatrixXd fuse_score(const Eigen::MatrixXd& cost_matrix, const STrackList& detections);
// Minimum-cost assignment with every cost above `thresh` capped just above it; pairs
// costing at most `thresh` are matches.
AssignmentResult linear_assignment(const Eigen::MatrixXd& cost_matrix, double thresh);

// IoU of every pair; 0 where the union is not positive.
Eigen::MatrixXd box_ious(const BoxRows& boxes1, const BoxRows& boxes2);
AssignmentResult indices_to_matches(const Eigen::MatrixXd& cost_matrix, const IndexPairs& indices, double thresh);
// Rectangular linear-sum assignment (rows ascending). Costs must be finite: anything else is a
// vsys::ValueError rather than a solver that never ends.
std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>> _linear_sum_assignment(
    const Eigen::MatrixXd& cost_matrix);

}  // namespace veilcore
