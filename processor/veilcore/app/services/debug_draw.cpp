/*
 * Draws dashed boxes with text labels, and filled landmark dots, straight into the caller's image
 * from JSON records. For a box, the corner values are converted first, then four dashed edges are
 * drawn, then the label, so the label covers the top edge where they meet. Records of the wrong
 * shape are skipped but bad coordinates throw, so an exception can leave earlier records already
 * painted. No state is kept between calls, and the returned reference is the image that was passed
 * in.
 */
#include "veilcore/app/services/debug_draw.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "system/errors.h"

namespace veilcore {

namespace {

// Far outside any frame, yet small enough that a dashed edge between two such points stays a
// bounded amount of work.
constexpr double kCoordinateLimit = 1 << 20;

// Cuts toward zero, then clamps before the cast, since casting a double outside the int range is
// undefined: 12.9 gives 12, -3.7 gives -3 and 5e9 gives 1048576. The finite test comes first
// because clamping does not remove NaN.
int coordinate(const Json& value) {
  if (!value.is_number()) throw vsys::TypeError("Box coordinates must be numbers, got " + value.dump() + ".");
  const double number = value.get<double>();
  if (!std::isfinite(number)) throw vsys::ValueError("Box coordinates must be finite numbers.");
  return static_cast<int>(std::clamp(std::trunc(number), -kCoordinateLimit, kCoordinateLimit));
}

// Starts a dash every dash_length + gap_length pixels and cuts the last one at the end point. A
// line from (0,0) to (25,0) with 6 and 4 gets dashes 0-6, 10-16 and 20-25.
void draw_dashed_line(cv::Mat& image, cv::Point start, cv::Point end, const cv::Scalar& color, int thickness,
                      int dash_length, int gap_length) {
  const double dx = end.x - start.x;
  const double dy = end.y - start.y;
  const long long length = static_cast<long long>(std::sqrt(dx * dx + dy * dy));
  // Also keeps the divisions below from dividing by zero.
  if (length == 0) return;
  const double ux = dx / static_cast<double>(length);
  const double uy = dy / static_cast<double>(length);
  // At least 1, so the loop still advances when dash and gap add up to zero or less.
  const long long step = std::max(1, dash_length + gap_length);
  for (long long pos = 0; pos < length; pos += step) {
    const long long end_pos = std::min(pos + dash_length, length);
    const cv::Point from(static_cast<int>(start.x + ux * pos), static_cast<int>(start.y + uy * pos));
    const cv::Point to(static_cast<int>(start.x + ux * end_pos), static_cast<int>(start.y + uy * end_pos));
    cv::line(image, from, to, color, thickness);
  }
}

// String ids are taken as they are, because dump would put quotes around them.
std::string track_text(const Json& track_id) {
  if (track_id.is_string()) return track_id.get<std::string>();
  return track_id.dump();
}

}  // namespace

cv::Mat& draw_dashed_rectangle(cv::Mat& image, cv::Point pt1, cv::Point pt2, const cv::Scalar& color, int thickness,
                               int dash_length, int gap_length) {
  const cv::Point top_right(pt2.x, pt1.y);
  const cv::Point bottom_left(pt1.x, pt2.y);
  draw_dashed_line(image, pt1, top_right, color, thickness, dash_length, gap_length);
  draw_dashed_line(image, top_right, pt2, color, thickness, dash_length, gap_length);
  draw_dashed_line(image, pt2, bottom_left, color, thickness, dash_length, gap_length);
  draw_dashed_line(image, bottom_left, pt1, color, thickness, dash_length, gap_length);
  return image;
}

cv::Mat& draw_debug_boxes(cv::Mat& image, const Json& face_detections, const cv::Scalar& color, int thickness,
                          double font_scale, bool show_confidence, bool show_track_id) {
  if (!face_detections.is_array()) return image;
  for (const Json& record : face_detections) {
    if (!record.is_object()) continue;
    const auto bbox = record.find("bbox");
    if (bbox == record.end() || !bbox->is_array() || bbox->size() < 4) continue;
    const int x1 = coordinate((*bbox)[0]);
    const int y1 = coordinate((*bbox)[1]);
    const int x2 = coordinate((*bbox)[2]);
    const int y2 = coordinate((*bbox)[3]);
    draw_dashed_rectangle(image, {x1, y1}, {x2, y2}, color, thickness);

    std::vector<std::string> parts;
    const auto track_id = record.find("track_id");
    if (show_track_id && track_id != record.end() && !track_id->is_null()) parts.push_back("#" + track_text(*track_id));
    if (show_confidence) {
      const auto confidence = record.find("confidence");
      // A missing or non-numeric confidence is shown as 0.00.
      const double value = confidence != record.end() && confidence->is_number() ? confidence->get<double>() : 0.0;
      char text[64];
      std::snprintf(text, sizeof text, "%.2f", value);
      parts.emplace_back(text);
    }
    const auto blurred = record.find("blurred");
    // Only an explicit false marks the record; a missing or non-boolean value adds no text.
    if (blurred != record.end() && blurred->is_boolean() && !blurred->get<bool>()) parts.emplace_back("UNBLUR");
    if (parts.empty()) continue;

    std::string label = parts.front();
    for (std::size_t i = 1; i < parts.size(); ++i) label += " | " + parts[i];
    int baseline = 0;
    const cv::Size text = cv::getTextSize(label, cv::FONT_HERSHEY_SIMPLEX, font_scale, thickness, &baseline);
    // Keeps the label background from starting above row 0. With y1 = 3 and a text height of 10,
    // label_y is 15 and the fill covers rows 0 to 17.
    const int label_y = std::max(y1 - 5, text.height + 5);
    cv::rectangle(image, cv::Point(x1, label_y - text.height - 5), cv::Point(x1 + text.width + 6, label_y + 2), color,
                  cv::FILLED);
    cv::putText(image, label, cv::Point(x1 + 3, label_y - 3), cv::FONT_HERSHEY_SIMPLEX, font_scale, cv::Scalar(0, 0, 0),
                thickness, cv::LINE_AA);
  }
  return image;
}

cv::Mat& draw_face_landmarks(cv::Mat& image, const Json& landmarks, const cv::Scalar& color, int radius) {
  if (!landmarks.is_array()) return image;
  for (const Json& point : landmarks) {
    if (!point.is_array() || point.size() < 2) throw vsys::TypeError("Landmarks must be [x, y] points.");
    cv::circle(image, cv::Point(coordinate(point[0]), coordinate(point[1])), radius, color, cv::FILLED);
  }
  return image;
}

}  // namespace veilcore
