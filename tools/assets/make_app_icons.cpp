// The app's icon in the desktop's icon theme, made from the app's own logo at build time:
//   make_app_icons <logo.png> <theme folder> <name> <size>...
// writes <theme folder>/<size>x<size>/apps/<name>.png for each size, the logo scaled down with
// its transparency kept.
#include <cstdio>
#include <filesystem>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: make_app_icons <logo.png> <theme folder> <name> <size>...\n");
    return 2;
  }
  const cv::Mat logo = cv::imread(argv[1], cv::IMREAD_UNCHANGED);
  if (logo.empty() || logo.channels() != 4) {
    std::fprintf(stderr, "make_app_icons: %s is not a PNG with transparency\n", argv[1]);
    return 1;
  }
  // Area averaging, on premultiplied colours so the transparent edge does not darken.
  cv::Mat premultiplied;
  logo.convertTo(premultiplied, CV_32FC4, 1.0 / 255.0);
  for (int y = 0; y < premultiplied.rows; ++y) {
    auto* row = premultiplied.ptr<cv::Vec4f>(y);
    for (int x = 0; x < premultiplied.cols; ++x) {
      for (int c = 0; c < 3; ++c) row[x][c] *= row[x][3];
    }
  }
  const std::filesystem::path theme = argv[2];
  for (int i = 4; i < argc; ++i) {
    const int size = std::stoi(argv[i]);
    if (size <= 0 || size > logo.cols || size > logo.rows) {
      std::fprintf(stderr, "make_app_icons: no %s-pixel icon from a %dx%d logo\n", argv[i], logo.cols, logo.rows);
      return 1;
    }
    cv::Mat scaled;
    cv::resize(premultiplied, scaled, cv::Size(size, size), 0, 0, cv::INTER_AREA);
    for (int y = 0; y < scaled.rows; ++y) {
      auto* row = scaled.ptr<cv::Vec4f>(y);
      for (int x = 0; x < scaled.cols; ++x) {
        if (row[x][3] > 0) {
          for (int c = 0; c < 3; ++c) row[x][c] /= row[x][3];
        }
      }
    }
    cv::Mat icon;
    scaled.convertTo(icon, CV_8UC4, 255.0);
    const std::string edge = std::to_string(size);
    const auto folder = theme / (edge + "x" + edge) / "apps";
    std::filesystem::create_directories(folder);
    const auto file = folder / (std::string(argv[3]) + ".png");
    if (!cv::imwrite(file.string(), icon)) {
      std::fprintf(stderr, "make_app_icons: %s could not be written\n", file.c_str());
      return 1;
    }
  }
  return 0;
}
