// Synthetic pictures for image tests and benchmarks, made in code so no binary fixture is needed.
#pragma once

#include <initializer_list>
#include <opencv2/core.hpp>
#include <utility>

namespace testsupport {

// 8-bit BGR smoothed seeded noise, stretched to 0..255: dense, unambiguous corners that
// feature trackers follow reliably. The same seed gives the same picture.
cv::Mat textured_frame(cv::Size size, int seed = 7);

// A filled rectangle of one BGR colour. The synthetic detectors tell classes by colour: white
// face, red head, green body, blue hand, yellow plate.
using Blob = std::pair<cv::Rect, cv::Scalar>;

// 8-bit BGR `background` with the blobs drawn in order, later ones over earlier ones.
cv::Mat blob_frame(cv::Size size, std::initializer_list<Blob> blobs, cv::Scalar background = cv::Scalar::all(0));

// Fixture people for the synthetic embedders, told apart at the default identity thresholds. A
// face is a white 100 x 120 block (times `scale`) centred at `centre`, which the face detector
// finds; who it is shows in what surrounds it: nothing, a red head (the fixture "Alice") or a
// cyan one, 160 x 190 times `scale`.
enum class FixtureFace { bare, red_head, cyan_head };
void draw_fixture_face(cv::Mat& frame, FixtureFace face, cv::Point centre, double scale = 1.0);

// A green figure filling `box`, which the body detector finds; who it is shows in its layout: a
// red head over its top quarter, blue legs over its lower 40%, or a red belt across its middle.
enum class FixtureBody { red_head, blue_legs, red_belt };
void draw_fixture_body(cv::Mat& frame, FixtureBody body, cv::Rect box);

// The same size, type and every sample.
bool same_pixels(const cv::Mat& a, const cv::Mat& b);

// How much `area` changed from one BGR picture to the other: the mean absolute difference of
// its samples, over the three colours.
double mean_change(const cv::Mat& before, const cv::Mat& after, const cv::Rect& area);

}  // namespace testsupport
