#include "veilcore/app/tracking/kalman_filter.h"

#include <Eigen/Cholesky>
#include <Eigen/LU>
#include <Eigen/SVD>
#include <optional>

namespace veilcore {

namespace {

// Solves a·x = b by LU with partial pivoting; no value when a pivot is exactly zero, which
// Eigen would otherwise divide by without complaint.
template <typename A, typename B>
std::optional<B> solve_dense(const A& a, const B& b) {
  const Eigen::PartialPivLU<A> lu(a);
  const auto& u = lu.matrixLU();
  for (Eigen::Index i = 0; i < u.rows(); ++i) {
    if (u(i, i) == 0.0) return std::nullopt;
  }
  return B(lu.solve(b));
}

// Moore-Penrose pseudo-inverse; singular values at or below 1e-15 of the largest count as zero.
// Dynamic size: g++ 12 misreads the fixed-size SVD's storage as uninitialised. A square matrix never
// takes the QR step that reduces a rectangular one, so none is instantiated: it was most of this
// file's compile time.
Eigen::Matrix4d pseudo_inverse(const Eigen::Matrix4d& s) {
  const Eigen::JacobiSVD<Eigen::MatrixXd, Eigen::NoQRPreconditioner> svd(Eigen::MatrixXd(s),
                                                                          Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Eigen::VectorXd& values = svd.singularValues();
  const double cutoff = 1e-15 * values.maxCoeff();
  Eigen::VectorXd inverted = Eigen::VectorXd::Zero(values.size());
  for (Eigen::Index i = 0; i < values.size(); ++i) {
    if (values(i) > cutoff) inverted(i) = 1.0 / values(i);
  }
  return svd.matrixV() * inverted.asDiagonal() * svd.matrixU().transpose();
}

}  // namespace

KalmanFilter::KalmanFilter() {
  const double dt = 1.0;
  motion_mat_.setIdentity();
  for (int i = 0; i < 4; ++i) motion_mat_(i, 4 + i) = dt;
  update_mat_.setZero();
  for (int i = 0; i < 4; ++i) update_mat_(i, i) = 1.0;
}

KalmanState KalmanFilter::initiate(const KalmanMeasurement& measurement) const {
  KalmanMean mean;
  mean << measurement, Eigen::Vector4d::Zero();
  const double w = measurement(2);
  const double h = measurement(3);
  const double wp = std_weight_position_;
  const double wv = std_weight_velocity_;
  KalmanMean sd;
  sd << (2 * wp) * w, (2 * wp) * h, (2 * wp) * w, (2 * wp) * h,  //
      (10 * wv) * w, (10 * wv) * h, (10 * wv) * w, (10 * wv) * h;
  return {mean, KalmanCovariance(sd.array().square().matrix().asDiagonal())};
}

KalmanState KalmanFilter::predict(const KalmanMean& mean, const KalmanCovariance& covariance) const {
  // The noise follows the size before the step.
  const double w = mean(2);
  const double h = mean(3);
  const double wp = std_weight_position_;
  const double wv = std_weight_velocity_;
  KalmanMean sd;
  sd << wp * w, wp * h, wp * w, wp * h, wv * w, wv * h, wv * w, wv * h;
  const KalmanCovariance motion_cov = sd.array().square().matrix().asDiagonal();
  return {motion_mat_ * mean, motion_mat_ * covariance * motion_mat_.transpose() + motion_cov};
}

std::pair<Eigen::Vector4d, Eigen::Matrix4d> KalmanFilter::project(const KalmanMean& mean,
                                                                  const KalmanCovariance& covariance) const {
  const double w = mean(2);
  const double h = mean(3);
  const double wp = std_weight_position_;
  const Eigen::Vector4d sd(wp * w, wp * h, wp * w, wp * h);
  const Eigen::Matrix4d innovation_cov = sd.array().square().matrix().asDiagonal();
  return {update_mat_ * mean, update_mat_ * covariance * update_mat_.transpose() + innovation_cov};
}

KalmanState KalmanFilter::update(const KalmanMean& mean, const KalmanCovariance& covariance,
                                 const KalmanMeasurement& measurement) const {
  const auto [projected_mean, projected_cov] = project(mean, covariance);
  const Eigen::Matrix<double, 8, 4> pht = covariance * update_mat_.transpose();

  // K = PHt·S⁻¹ through the Cholesky factor of S; the pseudo-inverse covers an S that is not
  // positive definite or is exactly singular (a box of zero size, for one).
  std::optional<Eigen::Matrix<double, 8, 4>> kalman_gain;
  const Eigen::LLT<Eigen::Matrix4d> llt(projected_cov);
  if (llt.info() == Eigen::Success) {
    const Eigen::Matrix4d chol = llt.matrixL();
    const auto y = solve_dense<Eigen::Matrix4d, Eigen::Matrix<double, 4, 8>>(chol, pht.transpose());
    if (y) {
      const auto z = solve_dense<Eigen::Matrix4d, Eigen::Matrix<double, 4, 8>>(chol.transpose(), *y);
      if (z) kalman_gain = z->transpose();
    }
  }
  if (!kalman_gain) kalman_gain = pht * pseudo_inverse(projected_cov);

  const Eigen::Vector4d innovation = measurement - projected_mean;
  return {mean + *kalman_gain * innovation,
          covariance - *kalman_gain * projected_cov * kalman_gain->transpose()};
}

}  // namespace veilcore
