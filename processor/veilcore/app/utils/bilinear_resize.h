// Bilinear resizing of 8-bit frames with cv::resize's INTER_LINEAR results, bit for bit, but with
// its coefficient tables and row buffers kept between calls: cv::resize allocates its scratch on
// every call, which the detectors' per-frame preprocessing must not.
#pragma once

#include <cstdint>
#include <opencv2/core/mat.hpp>
#include <vector>

namespace veilcore {

class BilinearResizer {
 public:
  // Resizes `src` into `dst`, which already has the target size and the source's type. 8-bit
  // images of one to four channels take the allocation-free path once the sizes repeat; any
  // other type goes to cv::resize.
  void resize(const cv::Mat& src, cv::Mat& dst);

 private:
  void prepare(cv::Size source, cv::Size target, int channels);
  // An exact halving, which cv::resize averages as 2 x 2 areas.
  void halve(const cv::Mat& src, cv::Mat& dst);
  // Horizontal pass of source rows `a` and `b` (b may be null) into the row buffers.
  void horizontal(const std::uint8_t* a, int* out_a, const std::uint8_t* b, int* out_b) const;

  cv::Size source_{};
  cv::Size target_{};
  int channels_ = 0;
  std::vector<int> left_;     // per output element: source element of the left neighbour
  std::vector<int> right_;    // ... and of the right one, clamped to the row
  std::vector<short> alpha_;  // per output element: the two horizontal weights (sum 2048)
  std::vector<int> top_;      // per output row: the upper source row, before clamping
  std::vector<short> beta_;   // per output row: the two vertical weights
  int vector_pixels_ = 0;     // output pixels whose 8-byte neighbour loads stay inside the row
  std::vector<int> rows_[2];  // horizontally resized source rows
  int row_of_[2] = {-1, -1};  // the source row each buffer holds
  std::vector<std::uint16_t> sums_;  // halving: two source rows added
};

}  // namespace veilcore
