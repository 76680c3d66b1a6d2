/*
 * Draws test pictures from noise and filled rectangles, and compares pictures sample by sample.
 * Colours are in BGR order throughout. The face and body helpers paint into a frame the caller
 * owns, larger areas first and identifying marks or the face on top, so the drawing order is part
 * of the result.
 */
#include "test_frames.h"

#include <opencv2/imgproc.hpp>

namespace testsupport {

cv::Mat textured_frame(cv::Size size, int seed) {
  cv::Mat noise(size, CV_8UC3);
  cv::RNG rng(static_cast<uint64_t>(seed));
  // The upper bound is exclusive, so samples span 0 to 255.
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  cv::Mat smooth;
  // With an empty kernel size OpenCV derives it from the sigma: 3.0 gives 19 x 19 for 8-bit
  // pictures.
  cv::GaussianBlur(noise, smooth, cv::Size(0, 0), 3.0);
  // Blurring pulls the noise towards mid-grey; the stretch brings back the contrast that corners
  // need.
  cv::normalize(smooth, smooth, 0, 255, cv::NORM_MINMAX);
  return smooth;
}

cv::Mat blob_frame(cv::Size size, std::initializer_list<Blob> blobs, cv::Scalar background) {
  cv::Mat image(size, CV_8UC3, background);
  for (const auto& [rect, colour] : blobs) cv::rectangle(image, rect, colour, cv::FILLED);
  return image;
}

void draw_fixture_face(cv::Mat& frame, FixtureFace face, cv::Point centre, double scale) {
  const auto block = [&](int width, int height, cv::Scalar colour) {
    // Sizes are cut to whole pixels: at scale 0.5 a head is 80 x 95.
    const cv::Size size(static_cast<int>(width * scale), static_cast<int>(height * scale));
    cv::rectangle(frame, cv::Rect(centre - cv::Point(size.width / 2, size.height / 2), size), colour, cv::FILLED);
  };
  if (face == FixtureFace::red_head) block(160, 190, cv::Scalar(0, 0, 220));
  if (face == FixtureFace::cyan_head) block(160, 190, cv::Scalar(220, 220, 0));
  // The white block comes last, or the head would cover it. At scale 1 it leaves 30 pixels of head
  // at each side and 35 above and below.
  block(100, 120, cv::Scalar::all(255));
}

void draw_fixture_body(cv::Mat& frame, FixtureBody body, cv::Rect box) {
  // `top` and `height` are fractions of the box: in one 200 high, the belt starts 90 below its top
  // and is 24 high.
  const auto part = [&](double top, double height, cv::Scalar colour) {
    const int y = box.y + static_cast<int>(box.height * top);
    cv::rectangle(frame, cv::Rect(box.x, y, box.width, static_cast<int>(box.height * height)), colour, cv::FILLED);
  };
  part(0.0, 1.0, cv::Scalar(0, 220, 0));
  if (body == FixtureBody::red_head) part(0.0, 0.25, cv::Scalar(0, 0, 220));
  if (body == FixtureBody::blue_legs) part(0.6, 0.4, cv::Scalar(220, 0, 0));
  if (body == FixtureBody::red_belt) part(0.45, 0.12, cv::Scalar(0, 0, 220));
}

bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  // Size and type are compared first because cv::norm throws on a mismatch; two empty pictures of
  // one type count as equal.
  return a.size() == b.size() && a.type() == b.type() && (a.empty() || cv::norm(a, b, cv::NORM_INF) == 0);
}

// `area` must lie inside both pictures. If one colour changes by 30 everywhere and the others not
// at all, the result is 10.
double mean_change(const cv::Mat& before, const cv::Mat& after, const cv::Rect& area) {
  cv::Mat diff;
  cv::absdiff(before(area), after(area), diff);
  const cv::Scalar mean = cv::mean(diff);
  return (mean[0] + mean[1] + mean[2]) / 3.0;
}

}  // namespace testsupport
