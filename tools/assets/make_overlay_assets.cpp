// Draws the beard and the mustache accessories, which have no drawing of their own in the
// catalogue, and writes them as 4-channel PNGs (straight alpha on a transparent canvas):
//   make_overlay_assets <folder>          writes accessory_beard.png and accessory_mustache.png
//   make_overlay_assets --check <folder>  exits 1 unless the files there hold these pixels
// Deterministic: fixed shapes and a seeded generator for the hair strands.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

const cv::Scalar HAIR(34, 52, 82, 255);
const cv::Scalar STRAND(58, 80, 116, 255);
const cv::Scalar CLEAR(0, 0, 0, 0);

// Short strands in a lighter brown over the shape, keeping the shape's alpha, so the hair
// reads as hair rather than a flat patch. `slant` tilts them outward from the centre column.
void add_strands(cv::Mat& image, int count, int length, double slant, std::uint64_t seed) {
  cv::Mat strands = image.clone();
  cv::RNG rng(seed);
  const int centre = image.cols / 2;
  for (int i = 0; i < count; ++i) {
    const int x = rng.uniform(0, image.cols);
    const int y = rng.uniform(0, image.rows);
    const int dx = static_cast<int>(slant * length * (x < centre ? -1 : 1));
    cv::line(strands, {x, y}, {x + dx, y + length}, STRAND, 2, cv::LINE_AA);
  }
  for (int y = 0; y < image.rows; ++y) {
    auto* out = image.ptr<cv::Vec4b>(y);
    const auto* in = strands.ptr<cv::Vec4b>(y);
    for (int x = 0; x < image.cols; ++x) {
      if (out[x][3] == 0) continue;
      for (int c = 0; c < 3; ++c) out[x][c] = in[x][c];
    }
  }
}

// 512 x 440. The catalogue centres the beard's visible extent on the mouth, so the mouth hole
// sits at the middle row; the cheeks rise beside the mouth and the nose stays clear.
cv::Mat beard() {
  cv::Mat image(440, 512, CV_8UC4, cv::Scalar::all(0));
  cv::ellipse(image, {256, 200}, {250, 236}, 0, 0, 180, HAIR, cv::FILLED, cv::LINE_AA);
  cv::fillConvexPoly(image, std::vector<cv::Point>{{6, 204}, {14, 40}, {70, 4}, {136, 204}}, HAIR, cv::LINE_AA);
  cv::fillConvexPoly(image, std::vector<cv::Point>{{376, 204}, {442, 4}, {498, 40}, {506, 204}}, HAIR, cv::LINE_AA);
  cv::ellipse(image, {256, 180}, {150, 44}, 0, 0, 360, HAIR, cv::FILLED, cv::LINE_AA);
  add_strands(image, 900, 16, 0.25, 20240611);
  cv::ellipse(image, {256, 232}, {88, 30}, 0, 0, 360, CLEAR, cv::FILLED, cv::LINE_AA);
  return image;
}

// 384 x 136: two lobes sweeping out from the centre, their lower edge on the upper lip.
cv::Mat mustache() {
  cv::Mat image(136, 384, CV_8UC4, cv::Scalar::all(0));
  cv::ellipse(image, {118, 70}, {110, 42}, 14, 0, 360, HAIR, cv::FILLED, cv::LINE_AA);
  cv::ellipse(image, {265, 70}, {110, 42}, -14, 0, 360, HAIR, cv::FILLED, cv::LINE_AA);
  cv::ellipse(image, {192, 56}, {46, 40}, 0, 0, 360, HAIR, cv::FILLED, cv::LINE_AA);
  add_strands(image, 260, 12, 0.8, 20240612);
  // A shallow notch under the nose.
  cv::ellipse(image, {192, 126}, {22, 18}, 0, 0, 360, CLEAR, cv::FILLED, cv::LINE_AA);
  return image;
}

std::vector<std::pair<std::string, cv::Mat>> assets() {
  return {{"accessory_beard.png", beard()}, {"accessory_mustache.png", mustache()}};
}

}  // namespace

int main(int argc, char** argv) {
  const bool check = argc == 3 && std::string(argv[1]) == "--check";
  if (argc != 2 && !check) {
    std::fprintf(stderr, "usage: %s [--check] <folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[argc - 1];
  int status = 0;
  for (const auto& [name, image] : assets()) {
    const std::string path = (folder / name).string();
    if (check) {
      const cv::Mat stored = cv::imread(path, cv::IMREAD_UNCHANGED);
      const bool same = stored.size() == image.size() && stored.type() == image.type() &&
                        cv::norm(stored, image, cv::NORM_INF) == 0;
      if (!same) {
        std::fprintf(stderr, "%s does not hold the drawn pixels\n", path.c_str());
        status = 1;
      }
    } else if (!cv::imwrite(path, image)) {
      std::fprintf(stderr, "could not write %s\n", path.c_str());
      status = 1;
    }
  }
  return status;
}
