// Synthetic pictures for image tests and benchmarks, made in code so no binary fixture is needed.
#pragma once

#include <opencv2/core.hpp>

namespace testsupport {

// 8-bit BGR smoothed seeded noise, stretched to 0..255: dense, unambiguous corners that
// feature trackers follow reliably. The same seed gives the same picture.
cv::Mat textured_frame(cv::Size size, int seed = 7);

}  // namespace testsupport
