// Constant-velocity Kalman filter over a box (centre x, centre y, width, height): the motion
// model every track runs. Pure operations; the state itself lives in the track.
#pragma once

#include <Eigen/Core>
#include <utility>

namespace veilcore {

// State: cx, cy, w, h, then the per-frame change of each.
using KalmanMean = Eigen::Matrix<double, 8, 1>;
using KalmanCovariance = Eigen::Matrix<double, 8, 8>;
// Measurement: cx, cy, w, h (the xywh box).
using KalmanMeasurement = Eigen::Vector4d;
using KalmanState = std::pair<KalmanMean, KalmanCovariance>;

class KalmanFilter {
 public:
  KalmanFilter();

  KalmanState initiate(const KalmanMeasurement& measurement) const;
  KalmanState predict(const KalmanMean& mean, const KalmanCovariance& covariance) const;
  std::pair<Eigen::Vector4d, Eigen::Matrix4d> project(const KalmanMean& mean,
                                                      const KalmanCovariance& covariance) const;
  KalmanState update(const KalmanMean& mean, const KalmanCovariance& covariance,
                     const KalmanMeasurement& measurement) const;

 private:
  Eigen::Matrix<double, 8, 8> motion_mat_;
  Eigen::Matrix<double, 4, 8> update_mat_;
  double std_weight_position_ = 0.05;
  double std_weight_velocity_ = 0.00625;
};

}  // namespace veilcore
