/*
 * Resizes 8-bit images bilinearly in integer arithmetic, one horizontal and one vertical pass.
 * resize hands unsupported input to cv::resize, copies equal sizes and averages exact halvings.
 * Otherwise prepare tabulates source indexes and weights, horizontal widens the source rows an
 * output row needs into int sums, and resize blends two such rows into bytes. Tables and row
 * buffers are members reused between calls, so one object cannot serve two calls at once.
 */
#include "veilcore/app/utils/bilinear_resize.h"

#include <algorithm>
#include <cmath>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

namespace veilcore {

namespace {

// The fixed-point weights cv::resize uses for 8-bit images: 11 bits each.
constexpr float kWeightScale = 2048.0f;

// The vertical step of cv::resize for 8-bit images, vector and scalar alike: both rows scaled
// down by 16, each product's high half, then the last two bits rounded away.
inline std::uint8_t vertical_value(int upper, int lower, int b0, int b1) {
  // A horizontal sum reaches at most 255 * 2048 = 522240, and >> 4 makes that 32640, which still
  // fits the signed 16-bit lanes of the vector form. With b0 = 2048 and b1 = 0 it gives 1020, and
  // (1020 + 2) >> 2 = 255, so white stays white.
  const int value = ((((upper >> 4) * b0) >> 16) + (((lower >> 4) * b1) >> 16) + 2) >> 2;
  return cv::saturate_cast<std::uint8_t>(value);
}

// One output coordinate: the source index below it and its fraction, as cv::resize rounds them.
std::pair<int, float> source_position(int index, double scale) {
  // Maps pixel centre to pixel centre. At scale 3, index 0 lands on 1.0, giving {1, 0}; at scale
  // 0.5 it lands on -0.25, giving {-1, 0.75}, so callers must handle an index outside the image.
  const float position = static_cast<float>((index + 0.5) * scale - 0.5);
  const int below = cvFloor(position);
  return {below, position - static_cast<float>(below)};
}

}  // namespace

// The tables depend on sizes and channel count alone, so frames of an unchanged shape reuse them.
void BilinearResizer::prepare(cv::Size source, cv::Size target, int channels) {
  if (source == source_ && target == target_ && channels == channels_) return;
  source_ = source;
  target_ = target;
  channels_ = channels;
  const int width = target.width * channels;
  // The reciprocal of the ratio, as cv::resize takes it; dividing source by target directly can
  // differ in the last bit and so shift a weight.
  const double scale_x = 1.0 / (static_cast<double>(target.width) / source.width);
  const double scale_y = 1.0 / (static_cast<double>(target.height) / source.height);

  left_.assign(static_cast<std::size_t>(width), 0);
  right_.assign(static_cast<std::size_t>(width), 0);
  // Room for the vector pass, which reads the weights of eight elements from any pixel on.
  alpha_.assign(static_cast<std::size_t>(2 * width + 16), 0);
  for (int dx = 0; dx < target.width; ++dx) {
    auto [sx, fx] = source_position(dx, scale_x);
    // Beyond either edge the border column takes the full weight. Clamping the index without
    // clearing the fraction would blend in a neighbour: {-1, 0.75} must become {0, 0}.
    if (sx < 0) sx = 0, fx = 0.0f;
    if (sx >= source.width - 1) sx = source.width - 1, fx = 0.0f;
    // A fraction of 0.25 gives the weights 1536 and 512.
    const short a0 = cv::saturate_cast<short>((1.0f - fx) * kWeightScale);
    const short a1 = cv::saturate_cast<short>(fx * kWeightScale);
    for (int k = 0; k < channels; ++k) {
      const std::size_t e = static_cast<std::size_t>(dx * channels + k);
      left_[e] = sx * channels + k;
      // In the last column the right neighbour is the column itself, which keeps the read inside
      // the row.
      right_[e] = std::min(sx + 1, source.width - 1) * channels + k;
      alpha_[2 * e] = a0;
      alpha_[2 * e + 1] = a1;
    }
  }
  top_.assign(static_cast<std::size_t>(target.height), 0);
  beta_.assign(static_cast<std::size_t>(2 * target.height), 0);
  for (int dy = 0; dy < target.height; ++dy) {
    const auto [sy, fy] = source_position(dy, scale_y);
    // Unlike columns, rows keep their raw index and fraction; resize clamps the two neighbours
    // when it uses them.
    top_[static_cast<std::size_t>(dy)] = sy;
    beta_[static_cast<std::size_t>(2 * dy)] = cv::saturate_cast<short>((1.0f - fy) * kWeightScale);
    beta_[static_cast<std::size_t>(2 * dy + 1)] = cv::saturate_cast<short>(fy * kWeightScale);
  }
  vector_pixels_ = 0;
#if CV_SIMD128
  const int row_bytes = source.width * channels;
  // Counts the leading pixels whose eight-byte loads stay inside the source row. Checking the
  // right neighbour suffices, as it is never before the left one and never decreases. For 10
  // pixels of 3 channels, offset 21 passes (29 <= 30) and 24 does not.
  while (vector_pixels_ < target.width && right_[static_cast<std::size_t>(vector_pixels_ * channels)] + 8 <= row_bytes) {
    ++vector_pixels_;
  }
#endif
  for (auto& row : rows_) row.assign(static_cast<std::size_t>(width + 8), 0);  // the vector pass stores 8 at a time
}

// Writes target-width sums still scaled by 2048: neighbours 100 and 200 at weights 1536 and 512
// give 256000, which is 125 * 2048. A null `b` means a single row, and out_b is then untouched.
void BilinearResizer::horizontal(const std::uint8_t* a, int* out_a, const std::uint8_t* b, int* out_b) const {
  const int cn = channels_;
  const int* left = left_.data();
  const int* right = right_.data();
  const short* alpha = alpha_.data();
  int dx = 0;
#if CV_SIMD128
  // Eight elements from each pixel on, one pixel at a time: the elements past its channels are
  // rewritten by the next pixel. Integer sums, so the results are exact whatever the order.
  const auto pixel = [&](const std::uint8_t* row, int* out, int e, const cv::v_int16x8& low_weights,
                         const cv::v_int16x8& high_weights) {
    cv::v_uint16x8 low, high;
    // Interleaving left and right values lines them up with the a0, a1 pairs in alpha, so each dot
    // product is one output element.
    cv::v_zip(cv::v_load_expand(row + left[e]), cv::v_load_expand(row + right[e]), low, high);
    cv::v_store(out + e, cv::v_dotprod(cv::v_reinterpret_as_s16(low), low_weights));
    cv::v_store(out + e + 4, cv::v_dotprod(cv::v_reinterpret_as_s16(high), high_weights));
  };
  if (b != nullptr) {
    for (; dx < vector_pixels_; ++dx) {
      const int e = dx * cn;
      const cv::v_int16x8 low_weights = cv::v_load(alpha + 2 * e);
      const cv::v_int16x8 high_weights = cv::v_load(alpha + 2 * e + 8);
      pixel(a, out_a, e, low_weights, high_weights);
      pixel(b, out_b, e, low_weights, high_weights);
    }
  } else {
    for (; dx < vector_pixels_; ++dx) {
      const int e = dx * cn;
      pixel(a, out_a, e, cv::v_load(alpha + 2 * e), cv::v_load(alpha + 2 * e + 8));
    }
  }
#endif
  const int width = target_.width * cn;
  // Finishes the pixels too near the row's end for the wide loads, or does the whole row without
  // SIMD.
  for (int e = dx * cn; e < width; ++e) {
    const int a0 = alpha[2 * e];
    const int a1 = alpha[2 * e + 1];
    out_a[e] = a[left[e]] * a0 + a[right[e]] * a1;
    if (b != nullptr) out_b[e] = b[left[e]] * a0 + b[right[e]] * a1;
  }
}

// Needs src to be exactly twice dst both ways. Each sample then falls midway between pixels, so
// the result is the plain mean of a 2x2 block, halves rounded up: a sum of 46 gives 48 >> 2 = 12.
void BilinearResizer::halve(const cv::Mat& src, cv::Mat& dst) {
  const int cn = src.channels();
  const int row_values = src.cols * cn;
  sums_.resize(static_cast<std::size_t>(row_values));
  std::uint16_t* sums = sums_.data();
  for (int dy = 0; dy < dst.rows; ++dy) {
    const std::uint8_t* r0 = src.ptr<std::uint8_t>(2 * dy);
    const std::uint8_t* r1 = src.ptr<std::uint8_t>(2 * dy + 1);
    int x = 0;
#if CV_SIMD128
    for (; x + 16 <= row_values; x += 16) {
      cv::v_uint16x8 a_low, a_high, b_low, b_high;
      cv::v_expand(cv::v_load(r0 + x), a_low, a_high);
      cv::v_expand(cv::v_load(r1 + x), b_low, b_high);
      cv::v_store(sums + x, a_low + b_low);
      cv::v_store(sums + x + 8, a_high + b_high);
    }
#endif
    for (; x < row_values; ++x) sums[x] = static_cast<std::uint16_t>(r0[x] + r1[x]);
    std::uint8_t* out = dst.ptr<std::uint8_t>(dy);
    const auto mean = [](int a, int b) { return static_cast<std::uint8_t>((a + b + 2) >> 2); };
    if (cn == 3) {
      for (int dx = 0; dx < dst.cols; ++dx) {
        // Column sums of two neighbouring pixels: 0 to 2 belong to the first, 3 to 5 to the
        // second.
        const std::uint16_t* pair = sums + 6 * dx;
        std::uint8_t* pixel = out + 3 * dx;
        pixel[0] = mean(pair[0], pair[3]);
        pixel[1] = mean(pair[1], pair[4]);
        pixel[2] = mean(pair[2], pair[5]);
      }
      continue;
    }
    for (int dx = 0; dx < dst.cols; ++dx) {
      const std::uint16_t* pair = sums + 2 * dx * cn;
      for (int k = 0; k < cn; ++k) out[dx * cn + k] = mean(pair[k], pair[k + cn]);
    }
  }
}

// The size of `dst` is the requested size, so the caller allocates it beforehand. It must not
// overlap `src` when the sizes differ, because source rows are still read after output rows are
// written.
void BilinearResizer::resize(const cv::Mat& src, cv::Mat& dst) {
  if (src.depth() != CV_8U || src.channels() > 4 || src.dims != 2 || dst.type() != src.type() || src.empty() ||
      dst.empty()) {
    cv::resize(src, dst, dst.size(), 0, 0, cv::INTER_LINEAR);
    return;
  }
  if (src.size() == dst.size()) {
    src.copyTo(dst);
    return;
  }
  if (src.cols == 2 * dst.cols && src.rows == 2 * dst.rows) {
    halve(src, dst);
    return;
  }
  prepare(src.size(), dst.size(), src.channels());
  // prepare may return early and leaves these marks alone; without the reset, rows of the previous
  // image would pass for this one's.
  row_of_[0] = row_of_[1] = -1;  // a new image
  const int last_row = src.rows - 1;
  const int width = dst.cols * channels_;
  for (int dy = 0; dy < dst.rows; ++dy) {
    const int b0 = beta_[static_cast<std::size_t>(2 * dy)];
    const int b1 = beta_[static_cast<std::size_t>(2 * dy + 1)];
    // A top index of -1 makes both neighbours row 0; at the last row both become that row.
    int upper = std::clamp(top_[static_cast<std::size_t>(dy)], 0, last_row);
    int lower = std::clamp(top_[static_cast<std::size_t>(dy)] + 1, 0, last_row);
    // A row of weight 0 adds exactly 0, so it need not be read (every row of a 1:3 reduction).
    if (b1 == 0) lower = upper;
    // A fraction close to 1 can round to the full 2048, leaving the upper row with no weight.
    if (b0 == 0) upper = lower;
    // Rows only move down, so the buffers hold the last two source rows used.
    const auto held = [&](int row) { return row_of_[0] == row ? 0 : row_of_[1] == row ? 1 : -1; };
    // When doubling, output row 1 blends source rows 0 and 1, row 2 finds both held, and row 3
    // keeps row 1 and computes only row 2.
    int u = held(upper);
    int l = held(lower);
    if (u < 0 && l < 0) {
      if (upper == lower) {
        horizontal(src.ptr<std::uint8_t>(upper), rows_[0].data(), nullptr, nullptr);
        row_of_[0] = upper;
        u = l = 0;
      } else {
        horizontal(src.ptr<std::uint8_t>(upper), rows_[0].data(), src.ptr<std::uint8_t>(lower), rows_[1].data());
        row_of_[0] = upper;
        row_of_[1] = lower;
        u = 0;
        l = 1;
      }
    } else if (u < 0) {
      // The missing row goes into the buffer the other neighbour does not occupy, since both are
      // needed below.
      u = 1 - l;
      horizontal(src.ptr<std::uint8_t>(upper), rows_[u].data(), nullptr, nullptr);
      row_of_[u] = upper;
    } else if (l < 0) {
      l = 1 - u;
      horizontal(src.ptr<std::uint8_t>(lower), rows_[l].data(), nullptr, nullptr);
      row_of_[l] = lower;
    }
    const int* s0 = rows_[u].data();
    const int* s1 = rows_[l].data();
    std::uint8_t* out = dst.ptr<std::uint8_t>(dy);
    int x = 0;
#if CV_SIMD128
    const cv::v_int16x8 w0 = cv::v_setall_s16(static_cast<short>(b0));
    const cv::v_int16x8 w1 = cv::v_setall_s16(static_cast<short>(b1));
    // Eight values of vertical_value's sum before its final rounding; the pack cannot clip, as the
    // shifted sums stay within 32640.
    const auto half = [&](int at) {
      return cv::v_mul_hi(cv::v_pack(cv::v_load(s0 + at) >> 4, cv::v_load(s0 + at + 4) >> 4), w0) +
             cv::v_mul_hi(cv::v_pack(cv::v_load(s1 + at) >> 4, cv::v_load(s1 + at + 4) >> 4), w1);
    };
    for (; x + 16 <= width; x += 16) cv::v_store(out + x, cv::v_rshr_pack_u<2>(half(x), half(x + 8)));
#endif
    // The remaining elements use the same arithmetic, so no seam shows where the vector loop
    // stops.
    for (; x < width; ++x) out[x] = vertical_value(s0[x], s1[x], b0, b1);
  }
}

}  // namespace veilcore
