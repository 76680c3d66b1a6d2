/*
 * Estimates how the camera moved between two frames, as a 2x3 warp from previous to current pixel
 * coordinates. GMC::apply picks one of two methods: optical flow on corners, or matching of ORB
 * descriptors. Both shrink the frame, mask out the detected objects so that the background
 * decides, fit a warp to the point pairs and store the current frame's data for the next call.
 * Frames must therefore arrive in order, and a call with nothing to compare returns the identity.
 */
#include "veilcore/app/tracking/gmc.h"

#include <algorithm>
#include <cmath>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "system/errors.h"

namespace veilcore {

namespace {

cv::Mat identity_warp() { return cv::Mat::eye(2, 3, CV_64F); }

}  // namespace

// No name, "none" and "None" all switch the estimate off, and "orb" is an alias. A factor below 1
// becomes 1, so frames are never enlarged. An unknown name throws here and not on the first frame.
GMC::GMC(std::optional<std::string> method_name, double downscale_factor) {
  if (!method_name || *method_name == "none" || *method_name == "None") {
    method_name.reset();
  } else if (*method_name == "orb") {
    method_name = "sparse_orb";
  }
  method = method_name;
  downscale = std::max(1.0, downscale_factor);
  if (!method) return;
  if (*method == "sparse_orb") {
    detector = cv::FastFeatureDetector::create(20);
    extractor = cv::ORB::create();
    matcher = cv::BFMatcher::create(cv::NORM_HAMMING);
  } else if (*method == "sparseOptFlow") {
    feature_params = FeatureParams{};
  } else {
    throw vsys::ValueError("Unknown GMC method: " + *method);
  }
}

cv::Mat GMC::apply(const std::optional<cv::Mat>& frame, const std::vector<std::array<double, 4>>& detections) {
  if (!method || !frame) return identity_warp();
  if (*method == "sparse_orb") return apply_features(frame, detections);
  if (*method == "sparseOptFlow") return apply_sparse_opt_flow(frame, detections);
  return identity_warp();
}

// Forgets the previous frame but keeps the method and its detector objects. The next frame is then
// only stored and yields the identity.
void GMC::reset_params() {
  prev_frame.reset();
  prev_keypoints.reset();
  prev_descriptors.reset();
  initialized_first_frame = false;
}

// May return a view of the caller's own pixels: with a factor of 1 and a channel count other than
// three, nothing is copied. Code that keeps the image has to clone it.
cv::Mat GMC::working_image(const cv::Mat& raw_frame) const {
  // Frames are height x width x channels; a single-plane image is not one.
  if (raw_frame.dims != 2 || raw_frame.channels() < 2) {
    throw vsys::ValueError("The frame for motion estimation must have height, width and channels.");
  }
  cv::Mat image;
  if (raw_frame.channels() == 3) {
    cv::cvtColor(raw_frame, image, cv::COLOR_BGR2GRAY);
  } else {
    image = raw_frame;
  }
  if (downscale > 1.0) {
    // Rounds down, so a width of 1921 at factor 2 gives 960.
    const int width = static_cast<int>(std::floor(raw_frame.cols / downscale));
    const int height = static_cast<int>(std::floor(raw_frame.rows / downscale));
    cv::Mat reduced;
    cv::resize(image, reduced, cv::Size(width, height));
    image = reduced;
  }
  return image;
}

// Nonzero pixels are those where features may be found. It starts at zero, opens the inner area
// and then closes each detection, so a box always wins over the open area. The size is that of the
// reduced image, while the boxes come in full-frame pixels.
cv::Mat GMC::feature_mask(const cv::Size& size, const std::vector<std::array<double, 4>>& detections) const {
  const int width = size.width;
  const int height = size.height;
  cv::Mat mask = cv::Mat::zeros(size, CV_8UC1);
  // Leaves out a border of about 2 percent on each side. At height 540, rows 10 to 528 are open.
  const int top = static_cast<int>(0.02 * height);
  const int bottom = static_cast<int>(0.98 * height);
  const int left = static_cast<int>(0.02 * width);
  const int right = static_cast<int>(0.98 * width);
  if (bottom > top && right > left) mask(cv::Range(top, bottom), cv::Range(left, right)).setTo(255);

  for (const auto& box : detections) {
    // Clamped in double before the conversion so that no value is out of integer range.
    std::array<int, 4> tlbr{};
    bool finite = true;
    for (int i = 0; i < 4; ++i) {
      const double value = box[i] / downscale;
      if (!std::isfinite(value)) {
        finite = false;
        break;
      }
      // Even positions are x values and are limited by the width, odd ones are y values and
      // limited by the height.
      const double limit = (i % 2 == 0) ? width : height;
      tlbr[i] = static_cast<int>(std::clamp(value, 0.0, limit));
    }
    if (!finite) continue;
    const auto [x1, y1, x2, y2] = tlbr;
    // A box wholly outside the image collapses when clamped: x from -50 to -10 becomes 0 to 0 and
    // masks nothing.
    if (x2 <= x1 || y2 <= y1) continue;
    mask(cv::Range(y1, y2), cv::Range(x1, x2)).setTo(0);
  }
  return mask;
}

std::vector<cv::Point2f> GMC::corners(const cv::Mat& image, const cv::Mat& mask) const {
  std::vector<cv::Point2f> found;
  const auto& p = feature_params;
  cv::goodFeaturesToTrack(image, found, p.maxCorners, p.qualityLevel, p.minDistance, mask, p.blockSize,
                          p.useHarrisDetector, p.k);
  return found;
}

// Fits rotation, uniform scale and shift, with RANSAC discarding pairs that disagree with the
// majority. The two lists must have equal length, with pairs at the same position. When no model
// is found the result is the identity.
template <typename Point>
cv::Mat GMC::fit_warp(const std::vector<Point>& prev_points, const std::vector<Point>& curr_points) const {
  cv::Mat inliers;
  cv::Mat warp = cv::estimateAffinePartial2D(prev_points, curr_points, inliers, cv::RANSAC);
  if (warp.empty()) return identity_warp();
  warp.convertTo(warp, CV_64F);
  // The linear part does not depend on the image scale; only the shift does.
  if (downscale > 1.0) {
    // Points were measured in the reduced image, so a shift of 3 pixels at factor 2 means 6 pixels
    // in the full frame.
    warp.at<double>(0, 2) *= downscale;
    warp.at<double>(1, 2) *= downscale;
  }
  return warp;
}

bool GMC::stored_size_differs(const cv::Mat& image) const {
  // A new source with another resolution cannot be compared with the stored frame; it
  // starts the estimate over instead of failing on every later frame.
  return prev_frame && prev_frame->size() != image.size();
}

cv::Mat GMC::apply_sparse_opt_flow(const std::optional<cv::Mat>& raw_frame,
                                   const std::vector<std::array<double, 4>>& detections) {
  if (!raw_frame) return identity_warp();
  const cv::Mat frame = working_image(*raw_frame);
  cv::Mat warp = identity_warp();

  // Missing keypoints also count as a first frame, which covers a previous frame without any
  // corners. Otherwise prev_frame is set as well, since both are stored together.
  const bool first_frame = !prev_keypoints || stored_size_differs(frame);
  if (!first_frame) {
    std::vector<cv::Point2f> matched_keypoints;
    std::vector<uchar> status;
    std::vector<float> error;
    cv::calcOpticalFlowPyrLK(*prev_frame, frame, *prev_keypoints, matched_keypoints, status, error);
    std::vector<cv::Point2f> prev_points;
    std::vector<cv::Point2f> curr_points;
    // Points the flow could not follow have status 0. Skipping them in both lists at once keeps
    // the pairs aligned.
    for (size_t i = 0; i < status.size(); ++i) {
      if (status[i] == 0) continue;
      prev_points.push_back((*prev_keypoints)[i]);
      curr_points.push_back(matched_keypoints[i]);
    }
    if (prev_points.size() > 4) warp = fit_warp(prev_points, curr_points);
  }

  // Fresh corners of this frame, not the tracked positions, seed the next estimate.
  std::vector<cv::Point2f> found = corners(frame, feature_mask(frame.size(), detections));
  // An empty list is stored as no value, so the next call starts over instead of running the flow
  // without points.
  if (found.empty()) {
    prev_keypoints.reset();
  } else {
    prev_keypoints = std::move(found);
  }
  // A clone, because the working image can share the caller's buffer, which may be overwritten
  // before the next call.
  prev_frame = frame.clone();
  if (first_frame) initialized_first_frame = true;
  return warp;
}

cv::Mat GMC::apply_features(const std::optional<cv::Mat>& raw_frame,
                            const std::vector<std::array<double, 4>>& detections) {
  if (!raw_frame) return identity_warp();
  // The constructor creates these three only for "sparse_orb".
  if (!detector || !extractor || !matcher) {
    throw vsys::RuntimeError("Feature matching needs an estimator built for \"sparse_orb\".");
  }
  const cv::Mat frame = working_image(*raw_frame);
  cv::Mat warp = identity_warp();
  const cv::Mat mask = feature_mask(frame.size(), detections);

  std::vector<cv::KeyPoint> keypoints;
  detector->detect(frame, keypoints, mask);
  cv::Mat descriptors;
  // compute may drop keypoints it cannot describe, so keypoints must not be copied before this
  // call. Afterwards keypoint i belongs to descriptor row i.
  extractor->compute(frame, keypoints, descriptors);

  // Runs before each normal return, so the next frame is compared with this one even if no warp
  // could be estimated.
  const auto store = [&] {
    prev_frame = frame.clone();
    std::vector<cv::Point2f> points;
    points.reserve(keypoints.size());
    for (const auto& keypoint : keypoints) points.push_back(keypoint.pt);
    prev_keypoints = std::move(points);
    if (descriptors.empty()) {
      prev_descriptors.reset();
    } else {
      prev_descriptors = descriptors.clone();
    }
  };

  if (!initialized_first_frame || stored_size_differs(frame)) {
    store();
    initialized_first_frame = true;
    return warp;
  }
  if (descriptors.empty() || !prev_descriptors) {
    store();
    return warp;
  }

  std::vector<std::vector<cv::DMatch>> knn_matches;
  // The previous frame is the query and the current one the train side. queryIdx therefore indexes
  // prev_keypoints, and trainIdx indexes keypoints.
  matcher->knnMatch(*prev_descriptors, descriptors, knn_matches, 2);
  const double max_dx = 0.25 * frame.cols;
  const double max_dy = 0.25 * frame.rows;
  if (knn_matches.empty()) {
    store();
    return warp;
  }

  std::vector<cv::Point2d> spatial_distances;
  std::vector<cv::DMatch> matches;
  for (const auto& result : knn_matches) {
    // The ratio test below reads two candidates; a current frame with a single descriptor can
    // offer only one.
    if (result.size() < 2) {
      throw vsys::ValueError("A descriptor match needs a second-best candidate.");
    }
    const cv::DMatch& m = result[0];
    const cv::DMatch& n = result[1];
    // Keeps a match only if it is clearly better than the runner-up: at a second distance of 50, a
    // best of 44 passes and 45 does not.
    if (!(m.distance < 0.9 * n.distance)) continue;
    const cv::Point2f& prev = (*prev_keypoints)[m.queryIdx];
    const cv::Point2f& curr = keypoints[m.trainIdx].pt;
    const double dx = static_cast<double>(prev.x) - curr.x;
    const double dy = static_cast<double>(prev.y) - curr.y;
    // Jumps of a quarter of the image or more are taken as false matches; at width 960 the limit
    // is 240 pixels. Both lists grow together, so position i describes the same match in each.
    if (std::abs(dx) < max_dx && std::abs(dy) < max_dy) {
      spatial_distances.emplace_back(dx, dy);
      matches.push_back(m);
    }
  }

  if (!spatial_distances.empty()) {
    const double count = static_cast<double>(spatial_distances.size());
    cv::Point2d mean(0, 0);
    for (const auto& d : spatial_distances) mean += d;
    mean /= count;
    cv::Point2d variance(0, 0);
    for (const auto& d : spatial_distances) {
      variance.x += (d.x - mean.x) * (d.x - mean.x);
      variance.y += (d.y - mean.y) * (d.y - mean.y);
    }
    const cv::Point2d deviation(std::sqrt(variance.x / count), std::sqrt(variance.y / count));

    // Signed test: every displacement below the mean passes.
    std::vector<cv::Point2d> prev_points;
    std::vector<cv::Point2d> curr_points;
    for (size_t i = 0; i < matches.size(); ++i) {
      const auto& d = spatial_distances[i];
      // With a mean of 2 and a deviation of 1, a displacement must stay below 4.5 on that axis,
      // and both axes have to pass.
      if ((d.x - mean.x) < 2.5 * deviation.x && (d.y - mean.y) < 2.5 * deviation.y) {
        const cv::Point2f& prev = (*prev_keypoints)[matches[i].queryIdx];
        const cv::Point2f& curr = keypoints[matches[i].trainIdx].pt;
        prev_points.emplace_back(prev.x, prev.y);
        curr_points.emplace_back(curr.x, curr.y);
      }
    }
    if (prev_points.size() > 4) warp = fit_warp(prev_points, curr_points);
  }

  // Must come after the fit, because storing replaces the previous keypoints that the matches
  // index.
  store();
  return warp;
}

}  // namespace veilcore
