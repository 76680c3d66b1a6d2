// Camera-motion compensation: estimates the 2x3 similarity warp that carries the previous
// frame onto the current one, with the moving detections masked out of the estimate.
#pragma once

#include <array>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <optional>
#include <string>
#include <vector>

namespace veilcore {

class GMC {
 public:
  // `method`: "sparseOptFlow" (the default), "sparse_orb" (alias "orb"), or absent, "none" or
  // "None" to switch compensation off; any other name is a vsys::ValueError.
  explicit GMC(std::optional<std::string> method = std::string("sparseOptFlow"), double downscale = 4);

  // Warp from the previous frame to `frame`, in full-resolution pixels: a new 2x3 CV_64F
  // matrix, the identity when nothing could be estimated. `detections` are x1, y1, x2, y2
  // boxes kept out of feature detection. Estimation errors propagate and leave the stored
  // frame as it was.
  cv::Mat apply(const std::optional<cv::Mat>& frame,
                const std::vector<std::array<double, 4>>& detections = {});
  cv::Mat apply_sparse_opt_flow(const std::optional<cv::Mat>& raw_frame,
                                const std::vector<std::array<double, 4>>& detections = {});
  cv::Mat apply_features(const std::optional<cv::Mat>& raw_frame,
                         const std::vector<std::array<double, 4>>& detections = {});

  // Forgets the stored frame, so the next call starts over.
  void reset_params();

  // The 8-bit mask (255 where features may be found) for a working image of `size`: a 2 %
  // border and the detection boxes, scaled down by `downscale`, are blanked.
  cv::Mat feature_mask(const cv::Size& size, const std::vector<std::array<double, 4>>& detections) const;

  struct FeatureParams {
    int maxCorners = 1000;
    double qualityLevel = 0.01;
    double minDistance = 1;
    int blockSize = 3;
    bool useHarrisDetector = false;
    double k = 0.04;
  };

  std::optional<std::string> method;
  double downscale = 4;
  std::optional<cv::Mat> prev_frame;
  // Feature positions of the stored frame, in working-image pixels.
  std::optional<std::vector<cv::Point2f>> prev_keypoints;
  std::optional<cv::Mat> prev_descriptors;
  bool initialized_first_frame = false;
  cv::Ptr<cv::FastFeatureDetector> detector;
  cv::Ptr<cv::ORB> extractor;
  cv::Ptr<cv::BFMatcher> matcher;
  FeatureParams feature_params;

 private:
  cv::Mat working_image(const cv::Mat& raw_frame) const;
  std::vector<cv::Point2f> corners(const cv::Mat& image, const cv::Mat& mask) const;
  template <typename Point>
  cv::Mat fit_warp(const std::vector<Point>& prev_points, const std::vector<Point>& curr_points) const;
  bool stored_size_differs(const cv::Mat& image) const;
};

}  // namespace veilcore
