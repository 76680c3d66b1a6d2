/*
 * Hides areas of a BGR frame in place with a mosaic, a Gaussian blur, black or an overlay picture.
 * A box or hand-drawn shape first becomes an 8-bit alpha mask with a solid core and a feather
 * fading outwards, cut at the frame edge. A replacement for that window is then computed from its
 * current pixels, and write_blended mixes the two. Regions whose feathers meet are merged and
 * share one replacement, while overlay regions are drawn one by one. Kernels and masks live in
 * process-wide caches that hand out shared matrices, so code that receives one must not write to
 * it.
 */
#include "veilcore/app/domains/face_blur/blur_processor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <list>
#include <mutex>
#include <unordered_map>

#include <opencv2/imgproc.hpp>

#include "system/errors.h"
#include "veilcore/app/domains/face_blur/accessory_slots.h"
#include "veilcore/app/utils/text_parsing.h"

namespace veilcore {
namespace {

// In percent of a region's shorter side. Used when the requested feather is not finite, is
// unparseable text or is neither number, text nor boolean.
constexpr double kDefaultFeather = 8.0;
constexpr std::size_t kKernelCacheCapacity = 128;
constexpr std::size_t kRegionMaskCacheEntries = 256;
// A single mask above this size is still built and returned, but is not stored.
constexpr std::size_t kRegionMaskCacheBytes = 32u << 20;
constexpr std::size_t kManualMaskCacheEntries = 8;
constexpr std::size_t kManualMaskCacheBytes = 64u << 20;
// Lower bound for the blur that stands in for an overlay; a higher requested intensity takes
// precedence.
constexpr int kFallbackOverlayKernel = 51;
// Hand-drawn coordinates come from requests unchecked; OpenCV's drawing walks every row of a
// shape's extent in 64-bit fixed point, so coordinates are bounded far beyond any frame first.
constexpr double kMaxDrawCoordinate = 1 << 20;
// A region's shape is made on its whole box only up to this many pixels (or the frame's own
// count); a box reaching much further past the frame hides its visible part as a rectangle, which
// covers everything its ellipse would.
constexpr double kMaxWholeMaskPixels = 1 << 22;

// An empty frame passes on purpose: boxes clamped to it have no area, so the region code returns
// without drawing.
void check_frame(const cv::Mat& frame) {
  if (!frame.empty() && frame.type() != CV_8UC3) {
    throw vsys::ValueError("The frame to blur must be an 8-bit BGR image.");
  }
}

// Each int is exact as a double, so clamping the result again gives back the same edges.
RegionBox to_region_box(const PixelBox& box) {
  return {static_cast<double>(box.x1), static_cast<double>(box.y1), static_cast<double>(box.x2),
          static_cast<double>(box.y2)};
}

// Works without adjustment because both forms are half-open: x2 and y2 are the first column and
// row outside.
cv::Rect to_rect(const PixelBox& box) { return {box.x1, box.y1, box.width(), box.height()}; }

// Weights of the blend, m / 255 and 1 - m / 255 in single precision, per mask value.
struct BlendWeights {
  // For example, m = 128 gives alpha of about 0.502 and keep of about 0.498.
  std::array<float, 256> alpha{};
  std::array<float, 256> keep{};
  BlendWeights() {
    for (int m = 0; m < 256; ++m) {
      alpha[m] = static_cast<float>(m) / 255.0f;
      keep[m] = 1.0f - alpha[m];
    }
  }
};

// window = replacement * a + window * (1 - a), truncated to 8 bits. Mask values 0 and 255 give
// the two inputs exactly, so those pixels skip the arithmetic. Allocation-free.
void blend_in_place(cv::Mat& window, const cv::Mat& replacement, const cv::Mat& mask) {
  // Built once, on the first call; initialisation of a function-local static is thread-safe, and
  // the tables are only read afterwards.
  static const BlendWeights weights;
  const int channels = window.channels();
  for (int y = 0; y < window.rows; ++y) {
    uchar* out = window.ptr<uchar>(y);
    const uchar* rep = replacement.ptr<uchar>(y);
    const uchar* m = mask.ptr<uchar>(y);
    for (int x = 0; x < window.cols; ++x) {
      const uchar value = m[x];
      uchar* px = out + x * channels;
      const uchar* rp = rep + x * channels;
      if (value == 0) continue;
      if (value == 255) {
        std::copy(rp, rp + channels, px);
        continue;
      }
      const float a = weights.alpha[value];
      const float keep = weights.keep[value];
      for (int c = 0; c < channels; ++c) {
        // With a black replacement, a frame value of 200 and a mask of 128 this is about 99.6,
        // stored as 99 because the cast drops the fraction.
        const float blended = static_cast<float>(rp[c]) * a + static_cast<float>(px[c]) * keep;
        px[c] = static_cast<uchar>(std::clamp(blended, 0.0f, 255.0f));
      }
    }
  }
}

// Must run before blend_in_place, which walks raw row pointers with the window's dimensions and
// channel count and checks nothing itself.
void check_blend_inputs(const cv::Mat& region, const cv::Mat& replacement, const cv::Mat& mask) {
  if (region.depth() != CV_8U || replacement.type() != region.type() || replacement.size() != region.size() ||
      mask.type() != CV_8UC1 || mask.size() != region.size()) {
    throw vsys::ValueError("A blend needs 8-bit images of one shape and an 8-bit mask of their size.");
  }
}

// Stops at the first row holding another value, so a feathered mask usually costs little here. An
// empty mask counts as opaque.
bool fully_opaque(const cv::Mat& mask) {
  for (int y = 0; y < mask.rows; ++y) {
    const uchar* m = mask.ptr<uchar>(y);
    if (std::any_of(m, m + mask.cols, [](uchar v) { return v != 255; })) return false;
  }
  return true;
}

// The single write of an effect: the blend of `replacement` through `mask` over `window`.
void write_blended(cv::Mat& window, const cv::Mat& replacement, const cv::Mat& mask) {
  check_blend_inputs(window, replacement, mask);
  if (fully_opaque(mask)) {
    // The window is a view into the frame. Its size and type already match, so copyTo writes
    // through to the frame's pixels instead of giving the window a buffer of its own.
    replacement.copyTo(window);
  } else {
    blend_in_place(window, replacement, mask);
  }
}

// Shrinks the window to one pixel per block and enlarges it without interpolation. The quotient is
// rounded down, so blocks may exceed the cell: 100 columns with a cell of 30 give 3 blocks of
// about 33 columns. A cell larger than the window gives a single block. The cell must not be 0,
// since it is a divisor.
cv::Mat mosaic(const cv::Mat& window, int cell) {
  const int small_w = std::max(1, window.cols / cell);
  const int small_h = std::max(1, window.rows / cell);
  cv::Mat small;
  cv::Mat replacement;
  cv::resize(window, small, cv::Size(small_w, small_h), 0, 0, cv::INTER_LINEAR);
  cv::resize(small, replacement, window.size(), 0, 0, cv::INTER_NEAREST);
  return replacement;
}

// Connected components of boxes that intersect or touch (half-open boxes compared with <=),
// found by union-find with path halving. Groups follow their lowest index; members keep order.
std::vector<std::vector<std::size_t>> touching_box_groups(const std::vector<PixelBox>& boxes) {
  std::vector<std::size_t> parents(boxes.size());
  for (std::size_t i = 0; i < parents.size(); ++i) parents[i] = i;
  auto find = [&parents](std::size_t i) {
    while (parents[i] != i) {
      parents[i] = parents[parents[i]];
      i = parents[i];
    }
    return i;
  };
  for (std::size_t right = 0; right < boxes.size(); ++right) {
    const PixelBox& r = boxes[right];
    for (std::size_t left = 0; left < right; ++left) {
      const PixelBox& l = boxes[left];
      // Equality counts as touching: spans 0 to 10 and 10 to 20 share no pixel, yet they join when
      // their other axis meets too.
      if (l.x1 <= r.x2 && r.x1 <= l.x2 && l.y1 <= r.y2 && r.y1 <= l.y2) {
        const std::size_t left_root = find(left);
        const std::size_t right_root = find(right);
        // The surviving root need not be the lowest index. If 0 and 2 are joined first and 2 then
        // meets 1, the root of all three becomes 1.
        if (left_root != right_root) parents[right_root] = left_root;
      }
    }
  }
  std::vector<std::vector<std::size_t>> groups;
  std::unordered_map<std::size_t, std::size_t> group_of_root;
  // Walking by index rather than by root is what gives the promised order: a group is created when
  // its lowest member is reached, whichever index serves as its root.
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const auto [it, created] = group_of_root.try_emplace(find(i), groups.size());
    if (created) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  return groups;
}

// Copies the items, so the input stays usable. For masks this copies matrix headers, and the
// pixels remain shared.
template <typename T>
std::vector<std::vector<T>> pick_groups(const std::vector<T>& items,
                                        const std::vector<std::vector<std::size_t>>& index_groups) {
  std::vector<std::vector<T>> groups;
  groups.reserve(index_groups.size());
  for (const auto& indices : index_groups) {
    auto& group = groups.emplace_back();
    group.reserve(indices.size());
    for (std::size_t i : indices) group.push_back(items[i]);
  }
  return groups;
}

// The threshold itself counts. An empty mask gives false.
bool any_at_least(const cv::Mat& mask, uchar threshold) {
  for (int y = 0; y < mask.rows; ++y) {
    const uchar* m = mask.ptr<uchar>(y);
    if (std::any_of(m, m + mask.cols, [threshold](uchar v) { return v >= threshold; })) return true;
  }
  return false;
}

// The outward feather over `outside` (nonzero off the core): 255 on the core, elsewhere a
// smoothstep of the distance to the core reaching 0 at radius + 1, all in single precision and
// rounded half to even. Where `source` lies (at `offset`), its own value is kept when higher, so
// the soft rim of an ellipse is never weakened. Allocation-free apart from the distance map.
void outward_fade(const cv::Mat& outside, double radius, const cv::Mat& source, cv::Point offset, cv::Mat& out) {
  cv::Mat distance;
  // Measures the distance to the nearest zero pixel, which is why the core has to be marked as
  // zero here and everything else as nonzero.
  cv::distanceTransform(outside, distance, cv::DIST_L2, cv::DIST_MASK_5, CV_32F);
  const float denominator = static_cast<float>(radius + 1.0);
  for (int y = 0; y < outside.rows; ++y) {
    const uchar* o = outside.ptr<uchar>(y);
    const float* d = distance.ptr<float>(y);
    uchar* dst = out.ptr<uchar>(y);
    for (int x = 0; x < outside.cols; ++x) {
      // With radius 3 the denominator is 4: at distance 2, t is 0.5 and the smoothstep gives 0.5,
      // which is 127.5 and rounds to 128. At distance 4 the fade has reached 0.
      const float t = std::min(std::max(1.0f - d[x] / denominator, 0.0f), 1.0f);
      const float a = o[x] == 0 ? 1.0f : t * t * (3.0f - 2.0f * t);
      // Adding and taking away 2^23 rounds a value of 0..255 half to even, without a library call.
      dst[x] = static_cast<uchar>((a * 255.0f + 8388608.0f) - 8388608.0f);
    }
    // Rows of the output above or below the source keep the plain fade. Columns are not tested, so
    // the caller must make the output wide enough for offset.x plus the source's width.
    const int sy = y - offset.y;
    if (source.empty() || sy < 0 || sy >= source.rows) continue;
    const uchar* src = source.ptr<uchar>(sy);
    uchar* row = dst + offset.x;
    for (int x = 0; x < source.cols; ++x) row[x] = std::max(row[x], src[x]);
  }
}

// A thread-safe least-recently-used cache of immutable values, bounded by entry count and by
// the total cost (bytes) of its entries. Values are made outside the lock.
template <typename Key, typename Value, typename Hash = std::hash<Key>>
class LruCache {
 public:
  LruCache(std::size_t max_entries, std::size_t max_cost) : max_entries_(max_entries), max_cost_(max_cost) {}

  // Two threads that miss on the same key may both run make, so it must give equal results for
  // equal keys. If make throws, the cache is left as it was.
  template <typename Make, typename Cost>
  std::shared_ptr<const Value> get(const Key& key, Make make, Cost cost_of) {
    {
      std::lock_guard lock(mutex_);
      if (const auto it = index_.find(key); it != index_.end()) {
        // Splicing moves the list node to the front without invalidating iterators, so the one
        // stored in index_ remains correct.
        entries_.splice(entries_.begin(), entries_, it->second);
        return it->second->value;
      }
    }
    auto value = std::make_shared<const Value>(make());
    const std::size_t cost = cost_of(*value);
    // Storing such a value would make the eviction loop below empty the whole cache, the new entry
    // included.
    if (cost > max_cost_) return value;
    std::lock_guard lock(mutex_);
    // The lock was released while the value was made, so another thread may have stored the key by
    // now. Its value is returned and this one dropped, which keeps one list entry per key.
    if (const auto it = index_.find(key); it != index_.end()) return it->second->value;
    entries_.push_front({key, value, cost});
    index_[key] = entries_.begin();
    total_cost_ += cost;
    // Evicts from the least recently used end. The new entry is at the front and fits the cost
    // bound by itself, so it survives as long as the cache may hold at least one entry.
    while (entries_.size() > max_entries_ || total_cost_ > max_cost_) {
      total_cost_ -= entries_.back().cost;
      // Has to come before pop_back, because the key used for the lookup lives in the entry being
      // removed.
      index_.erase(entries_.back().key);
      entries_.pop_back();
    }
    return value;
  }

 private:
  struct Entry {
    Key key;
    // Shared ownership lets a caller keep using a value after the cache has evicted it.
    std::shared_ptr<const Value> value;
    std::size_t cost;
  };
  const std::size_t max_entries_;
  const std::size_t max_cost_;
  // Guards the list, the index and the cost total, which must change together.
  std::mutex mutex_;
  std::list<Entry> entries_;
  std::unordered_map<Key, typename std::list<Entry>::iterator, Hash> index_;
  // Equals the sum of the costs in entries_ whenever the mutex is free.
  std::size_t total_cost_ = 0;
};

// Kernels keyed by the size asked for; the filter only ever asks for the odd sizes 3 to 65.
auto& kernel_cache() {
  // Kernels are reported as costing 0, so the entry count alone limits this cache.
  static LruCache<int, cv::Mat> cache(kKernelCacheCapacity, std::numeric_limits<std::size_t>::max());
  return cache;
}

// Feathered region masks depend on the region's size, shape and feather only. Tracked boxes keep
// their sizes for many frames, and the mask (a supersampled ellipse, its smoothing, a distance
// transform) costs more than the blur itself.
struct RegionMaskKey {
  int rh;
  int rw;
  bool rect;
  // Holds the value after _feather_percent. It is therefore never NaN, which would not even equal
  // itself, and requests of 40 and 90 share one entry because both mean 40.
  double percent;
  bool operator==(const RegionMaskKey&) const = default;
};

struct RegionMaskKeyHash {
  // Covers the same fields as the comparison. A field added to the key belongs in both; leaving it
  // out of the comparison would return the wrong mask.
  std::size_t operator()(const RegionMaskKey& k) const noexcept {
    std::size_t h = std::hash<int>()(k.rh);
    h = h * 31 + std::hash<int>()(k.rw);
    h = h * 31 + std::hash<bool>()(k.rect);
    return h * 31 + std::hash<double>()(k.percent);
  }
};

auto& region_mask_cache() {
  // Each value pairs the padded mask with its padding, without which the mask cannot be placed on
  // the frame.
  static LruCache<RegionMaskKey, std::pair<cv::Mat, int>, RegionMaskKeyHash> cache(kRegionMaskCacheEntries,
                                                                                   kRegionMaskCacheBytes);
  return cache;
}

// Hand-drawn shapes' feathered pieces, by the shapes' text, the frame size and the feather.
struct ManualMaskKey {
  // The complete text is stored and compared, so two different drawings cannot be confused even
  // when their hashes collide.
  std::string shapes;
  int h;
  int w;
  double percent;
  bool operator==(const ManualMaskKey&) const = default;
};

struct ManualMaskKeyHash {
  std::size_t operator()(const ManualMaskKey& k) const noexcept {
    std::size_t h = std::hash<std::string>()(k.shapes);
    h = h * 31 + std::hash<int>()(k.h);
    h = h * 31 + std::hash<int>()(k.w);
    return h * 31 + std::hash<double>()(k.percent);
  }
};

using MaskGroups = std::vector<std::vector<ExpandedMask>>;

auto& manual_mask_cache() {
  static LruCache<ManualMaskKey, MaskGroups, ManualMaskKeyHash> cache(kManualMaskCacheEntries, kManualMaskCacheBytes);
  return cache;
}

// Reads coordinate `index` of a hand-drawn point, truncated toward zero and bounded for drawing.
double shape_coordinate(const Json& point, std::size_t index) {
  if (!point.is_array() || point.size() <= index) {
    throw vsys::ValueError("A point of a hand-drawn region needs an x and a y coordinate.");
  }
  const Json& value = point[index];
  if (!value.is_number()) throw vsys::TypeError("A coordinate of a hand-drawn region must be a number.");
  const double coordinate = value.get<double>();
  if (!std::isfinite(coordinate)) {
    throw vsys::ValueError("A coordinate of a hand-drawn region must be a finite number.");
  }
  return std::clamp(std::trunc(coordinate), -kMaxDrawCoordinate, kMaxDrawCoordinate);
}

// Points after the second are ignored by the rectangle and circle code. The reference points into
// the given JSON and is valid only while that lives.
const Json& shape_point(const Json& points, std::size_t index) {
  if (!points.is_array() || points.size() <= index) {
    throw vsys::ValueError("A rectangle or circle of a hand-drawn region needs two points.");
  }
  return points[index];
}

}  // namespace

// ---- Masks and feathering ----

std::optional<PixelBox> BlurProcessor::_clamp_bbox(const cv::Mat& frame, const RegionBox& bbox) {
  // All four values are tested before any arithmetic, since casting a NaN to int further down
  // would be undefined.
  for (double v : bbox) {
    if (!std::isfinite(v)) throw vsys::ValueError("A region box coordinate must be a finite number.");
  }
  // Clamped in double first: a finite coordinate of any size is a valid, if distant, edge.
  const double w = frame.cols;
  const double h = frame.rows;
  // On a frame 100 pixels wide, edges -5.7 and 130 become 0 and 100.
  const int x1 = static_cast<int>(std::clamp(std::trunc(bbox[0]), 0.0, w));
  const int y1 = static_cast<int>(std::clamp(std::trunc(bbox[1]), 0.0, h));
  const int x2 = static_cast<int>(std::clamp(std::trunc(bbox[2]), 0.0, w));
  const int y2 = static_cast<int>(std::clamp(std::trunc(bbox[3]), 0.0, h));
  // Catches boxes wholly outside, since -20 to -5 clamps to 0 and 0. It also catches reversed
  // boxes and those thinner than a pixel after truncation, such as 10.2 to 10.9.
  if (x1 >= x2 || y1 >= y2) return std::nullopt;
  return PixelBox{x1, y1, x2, y2};
}

// Keeps the part of the box that lies outside the frame, which the ellipse needs for its true
// shape. Values are not tested for being finite, so _clamp_bbox must have accepted the box first.
PixelBox BlurProcessor::_whole_bbox(const RegionBox& bbox) {
  const auto edge = [](double v) {
    return static_cast<int>(std::clamp(std::trunc(v), -MAX_REGION_COORDINATE, MAX_REGION_COORDINATE));
  };
  return {edge(bbox[0]), edge(bbox[1]), edge(bbox[2]), edge(bbox[3])};
}

// Answers whether _clamp_bbox would return a box, but needs only the frame size and gives false
// where that method throws. The two must truncate and clamp alike, so change them together.
bool BlurProcessor::_draws_pixels(cv::Size frame_size, const RegionBox& bbox) {
  if (!std::ranges::all_of(bbox, [](double v) { return std::isfinite(v); })) return false;
  const auto span = [](double low, double high, int limit) {
    return std::clamp(std::trunc(low), 0.0, static_cast<double>(limit)) <
           std::clamp(std::trunc(high), 0.0, static_cast<double>(limit));
  };
  return span(bbox[0], bbox[2], frame_size.width) && span(bbox[1], bbox[3], frame_size.height);
}

// The result lies between 0 and 40. Infinity does not count as a large feather: it gives the
// default, as NaN does.
double BlurProcessor::_feather_percent(double feather) {
  if (!std::isfinite(feather)) return kDefaultFeather;
  return std::clamp(feather, 0.0, 40.0);
}

// Reads a feather of loose type from a request: true means 1 percent and false 0. Null, lists,
// objects and text that is not a number give the default instead of an error.
double BlurProcessor::_feather_percent(const Json& feather) {
  if (feather.is_boolean()) return _feather_percent(feather.get<bool>() ? 1.0 : 0.0);
  if (feather.is_number()) return _feather_percent(feather.get<double>());
  if (feather.is_string()) {
    const auto value = parse_float(feather.get_ref<const std::string&>());
    return _feather_percent(value.value_or(kDefaultFeather));
  }
  return kDefaultFeather;
}

// Works in pixels from the shorter side: a region of 200 by 120 with a feather of 8 percent has a
// radius of 9.6.
double BlurProcessor::_feather_radius(int height, int width, double feather) {
  const double percent = _feather_percent(feather);
  return std::max(0.0, (std::min(height, width) * percent) / 100.0);
}

// Unlike _make_outward_mask, this keeps the input's size, so the fade is cut at the border, and it
// treats any nonzero pixel as core. The radius is in pixels, not percent.
cv::Mat BlurProcessor::_outward_feather_mask(const cv::Mat& core_mask, double radius) {
  cv::Mat core;
  cv::compare(core_mask, 0, core, cv::CMP_GT);  // 0 or 255
  if (core.empty() || radius <= 0.0) return core;
  cv::Mat outside;
  cv::bitwise_not(core, outside);
  cv::Mat alpha(core.size(), CV_8UC1);
  // The empty source turns off the step that keeps original values, leaving the pure fade.
  outward_fade(outside, radius, cv::Mat(), cv::Point(), alpha);
  return alpha;
}

cv::Mat BlurProcessor::_make_region_mask(int rh, int rw, bool rect) {
  if (rect) return cv::Mat(rh, rw, CV_8UC1, cv::Scalar(255));

  // Supersampled 4x and averaged down, so the ellipse edge is antialiased.
  const int scale = 4;
  cv::Mat canvas = cv::Mat::zeros(rh * scale, rw * scale, CV_8UC1);
  const cv::Point center((scale * rw - 1) / 2, (scale * rh - 1) / 2);
  // For a box of 100 by 100 the half-axes are 192 and 196 on a canvas of 400, so the ellipse spans
  // about 96 percent of the width and 98 percent of the height. The lower bound of one final pixel
  // keeps tiny boxes from losing their shape.
  const cv::Size axes(std::max(scale, static_cast<int>((scale * rw) * 0.48)),
                      std::max(scale, static_cast<int>((scale * rh) * 0.49)));
  cv::ellipse(canvas, center, axes, 0, 0, 360, cv::Scalar(255), -1);
  cv::Mat mask;
  cv::resize(canvas, mask, cv::Size(rw, rh), 0, 0, cv::INTER_AREA);
  // The smallest sigma below is 1, which would smear a shape this small across much of its own
  // box.
  if (std::min(rh, rw) < 8) return mask;
  // A shorter side of 100 gives a sigma of 3.5; up to 28 pixels the minimum of 1 applies.
  const double edge_sigma = std::max(1.0, std::min(rw, rh) * 0.035);
  cv::Mat smoothed;
  // A zero size tells OpenCV to derive the kernel size from sigma.
  cv::GaussianBlur(mask, smoothed, cv::Size(0, 0), edge_sigma, edge_sigma, cv::BORDER_DEFAULT);
  return smoothed;
}

std::pair<cv::Mat, int> BlurProcessor::_make_outward_region_mask(int rh, int rw, bool rect, double feather) {
  const RegionMaskKey key{rh, rw, rect, _feather_percent(feather)};
  // The raw feather passed to the maker is normalised again on its way through _feather_radius, so
  // requests with the same key do produce the same mask. The mask has one byte per pixel, so its
  // pixel count is its cost.
  const auto cached = region_mask_cache().get(
      key, [&] { return _make_outward_mask(_make_region_mask(rh, rw, rect), feather); },
      [](const std::pair<cv::Mat, int>& made) { return made.first.total(); });
  // Shared, not copied: every user only reads it, and per region and frame a copy would cost
  // as much as the blend it feeds. A cached matrix is never written after it was made.
  return {cached->first, cached->second};
}

// Returns a mask larger than the input by the padding on each side. The caller must move its box
// outwards by the same amount, or the core lands in the wrong place.
std::pair<cv::Mat, int> BlurProcessor::_make_outward_mask(const cv::Mat& core_mask, double feather) {
  if (core_mask.channels() != 1) throw vsys::ValueError("A coverage mask must be a single-channel image.");
  cv::Mat source = core_mask;
  // The conversion changes the type and so allocates a new buffer; the caller's matrix is not
  // altered.
  if (source.depth() != CV_8U) core_mask.convertTo(source, CV_8U);

  const double radius = _feather_radius(source.rows, source.cols, feather);
  // Without a feather there is no soft rim either: any covered pixel becomes 255, even one with a
  // value of 3, and the size stays the same.
  if (radius <= 0.0) {
    cv::Mat covered;
    cv::compare(source, 0, covered, cv::CMP_GT);
    return {covered, 0};
  }

  // The core is the pixels of at least 128, or of any coverage when none reaches 128. Marking
  // everything else over the padded extent gives the distance of every pixel to the core.
  const int padding = static_cast<int>(std::ceil(radius)) + 1;
  const int threshold = any_at_least(source, 128) ? 128 : 1;
  // Starts with everything marked as outside, margin included. A radius of 9.6 gives a padding of
  // 11, enough for the fade, which reaches 0 at a distance of 10.6.
  cv::Mat outside(source.rows + 2 * padding, source.cols + 2 * padding, CV_8UC1, cv::Scalar(255));
  cv::Mat outside_centre = outside(cv::Rect(padding, padding, source.cols, source.rows));
  // Writes through the view, so the centre alone changes and the margin keeps its 255.
  cv::compare(source, threshold, outside_centre, cv::CMP_LT);
  cv::Mat result(outside.size(), CV_8UC1);
  // Passing the source keeps a rim pixel of value 100 at 100 or more, although it is below the
  // threshold and not part of the core.
  outward_fade(outside, radius, source, cv::Point(padding, padding), result);
  return {result, padding};
}

std::optional<ExpandedMask> BlurProcessor::_expanded_region_mask(const cv::Mat& frame, const RegionBox& bbox,
                                                                 bool rect, double feather) {
  const auto visible = _clamp_bbox(frame, bbox);
  if (!visible) return std::nullopt;
  // The shape comes from the whole box and is cut at the frame edge afterwards: a face the edge
  // cuts is covered over its visible part as it would be mid-frame.
  PixelBox shaped = _whole_bbox(bbox);
  const double whole_pixels = static_cast<double>(shaped.width()) * static_cast<double>(shaped.height());
  // For example, a box of 3000 by 3000 has 9,000,000 pixels, above both the limit of 4,194,304 and
  // a 1920 by 1080 frame, so no mask of that size is allocated.
  if (whole_pixels > std::max(kMaxWholeMaskPixels, static_cast<double>(frame.total()))) {
    shaped = *visible;
    rect = true;
  }
  const auto [mask, padding] = _make_outward_region_mask(shaped.height(), shaped.width(), rect, feather);
  const PixelBox desired{shaped.x1 - padding, shaped.y1 - padding, shaped.x2 + padding, shaped.y2 + padding};
  // The visible part of the box has area, so this intersection with the frame is never empty.
  const PixelBox expanded{std::max(0, desired.x1), std::max(0, desired.y1), std::min(frame.cols, desired.x2),
                          std::min(frame.rows, desired.y2)};
  // The same cut in the mask's own coordinates. With x1 = -30 and a padding of 11 the wanted box
  // starts at -41, so the window starts at mask column 41.
  const cv::Rect window(expanded.x1 - desired.x1, expanded.y1 - desired.y1, expanded.width(),
                        expanded.height());
  // A view into the cached mask rather than a copy. The matrix's reference count keeps the pixels
  // alive after an eviction.
  return ExpandedMask{expanded, mask(window)};
}

cv::Mat BlurProcessor::_blend_region(const cv::Mat& region, const cv::Mat& replacement, const cv::Mat& mask) {
  check_blend_inputs(region, replacement, mask);
  // Here the result shares its pixels with the replacement; in the other case it is a fresh image.
  // The region itself is left unchanged either way.
  if (fully_opaque(mask)) return replacement;
  cv::Mat blended = region.clone();
  blend_in_place(blended, replacement, mask);
  return blended;
}

// ---- Gaussian kernels and single-region effects ----

int BlurProcessor::_normalized_gaussian_strength(int kernel_size) {
  // Gives an odd size from 3 to 255, as a centred kernel needs: 4 becomes 5 and 254 becomes 255.
  // Rounding up cannot pass the limit because 255 is odd.
  const int strength = std::clamp(kernel_size, 3, 255);
  return strength % 2 == 0 ? strength + 1 : strength;
}

std::shared_ptr<const cv::Mat> BlurProcessor::_gaussian_kernel(int kernel_size) {
  return kernel_cache().get(kernel_size, [kernel_size] {
    const int size = _normalized_gaussian_strength(kernel_size);
    // Sigma is half the size, so a kernel of 5 taps uses 2.5. This is wide for its length and
    // gives a flat, strong blur.
    return cv::getGaussianKernel(size, size / 2.0, CV_32F);
  }, [](const cv::Mat&) { return std::size_t{0}; });
}

cv::Mat BlurProcessor::_apply_gaussian_kernel(const cv::Mat& region, int kernel_size, int region_side) {
  int strength = _normalized_gaussian_strength(kernel_size);
  // A kernel of a fixed number of pixels leaves a large face's features standing, so the
  // strength also counts as a share of the region's size (never more than the region's side).
  const long long scaled = static_cast<long long>(std::max(0, region_side)) * strength / 255;
  // A strength of 51 on a side of 600 scales to 120, and setting the lowest bit makes it 121. At
  // the full strength of 255 the kernel grows to about the region's side. Small regions keep the
  // requested strength.
  if (scaled > strength) strength = static_cast<int>(scaled) | 1;
  // Rounded up, so dividing the strength by this factor brings it within the limit on taps.
  // Shrinking the image by the same factor preserves the blur's reach at far less work.
  const int scale = std::max(1, (strength + MAX_DIRECT_GAUSSIAN_TAPS - 1) / MAX_DIRECT_GAUSSIAN_TAPS);
  // At scale 1 this shares the frame's pixels. The filter writes to a separate matrix, so the
  // frame stays unchanged until the blend.
  cv::Mat working = region;
  if (scale > 1) {
    const cv::Size reduced(std::max(1, (region.cols + scale - 1) / scale),
                           std::max(1, (region.rows + scale - 1) / scale));
    cv::resize(region, working, reduced, 0, 0, cv::INTER_AREA);
  }
  const int rounded = static_cast<int>(std::nearbyint(static_cast<double>(strength) / scale));
  // Normalising may raise an even size by one, so the limit is applied after it.
  const int working_strength = std::min(_normalized_gaussian_strength(rounded), MAX_DIRECT_GAUSSIAN_TAPS);
  const auto kernel = _gaussian_kernel(working_strength);
  // Isolated: the window's edges reflect its own pixels, never the frame around it.
  cv::Mat filtered;
  // One 1-D kernel serves both directions, so the work per pixel grows with the kernel's length
  // rather than its square.
  cv::sepFilter2D(working, filtered, -1, *kernel, *kernel, cv::Point(-1, -1), 0,
                  cv::BORDER_DEFAULT | cv::BORDER_ISOLATED);
  if (scale == 1) return filtered;
  cv::Mat restored;
  // The exact original size matters, as the blend rejects a replacement of any other size.
  cv::resize(filtered, restored, region.size(), 0, 0, cv::INTER_LINEAR);
  return restored;
}

namespace {

// The common path of the single-region effects: a box without visible pixels is a silent no-op,
// and a bad frame or box throws before anything is written. make_replacement must return an image
// of the window's size and type and leave the window alone, since the blend still needs the
// original pixels.
template <typename MakeReplacement>
void apply_single_region(cv::Mat& frame, const RegionBox& bbox, bool rect, double feather,
                         MakeReplacement make_replacement) {
  check_frame(frame);
  const auto expanded = BlurProcessor::_expanded_region_mask(frame, bbox, rect, feather);
  if (!expanded) return;
  cv::Mat window = frame(to_rect(expanded->box));
  if (window.empty()) return;
  // The window includes the feather, so the replacement covers the fading rim as well as the box.
  const cv::Mat replacement = make_replacement(window);
  write_blended(window, replacement, expanded->alpha);
}

}  // namespace

void BlurProcessor::apply_pixelated_blur(cv::Mat& frame, const RegionBox& bbox, int pixel_size, bool rect,
                                         double feather) {
  // The cell is a divisor in mosaic. The test comes first, so 0 is refused even for a box outside
  // the frame.
  if (pixel_size == 0) throw vsys::ValueError("The mosaic cell size must not be 0.");
  // A cell of one pixel would give the window back unchanged; two is the smallest that hides.
  const int cell = pixel_size == 1 ? 2 : pixel_size;
  apply_single_region(frame, bbox, rect, feather, [cell](const cv::Mat& window) { return mosaic(window, cell); });
}

void BlurProcessor::apply_gaussian_blur(cv::Mat& frame, const RegionBox& bbox, int kernel_size, bool rect,
                                        double feather) {
  // Zero and even sizes move up to the next odd one. Negative sizes end at 1 on the next line, and
  // the filter later raises that to its minimum of 3.
  if (kernel_size % 2 == 0) kernel_size += 1;
  kernel_size = std::max(1, kernel_size);
  apply_single_region(frame, bbox, rect, feather, [kernel_size](const cv::Mat& window) {
    // The side is that of the feathered window, slightly more than the box's own.
    return _apply_gaussian_kernel(window, kernel_size, std::min(window.rows, window.cols));
  });
}

void BlurProcessor::apply_solid_blur(cv::Mat& frame, const RegionBox& bbox, bool rect, double feather) {
  apply_single_region(frame, bbox, rect, feather,
                      [](const cv::Mat& window) { return cv::Mat(cv::Mat::zeros(window.size(), window.type())); });
}

// ---- Overlays ----

std::vector<OverlayLayer> BlurProcessor::_normalized_overlay_layers(
    const cv::Mat& overlay_image, const std::optional<std::string>& overlay_placement,
    const std::optional<std::vector<OverlayLayer>>& overlay_layers) {
  std::vector<OverlayLayer> single;
  // A given list takes precedence even when it is empty; the single picture counts only when there
  // is no list at all.
  if (!overlay_layers && !overlay_image.empty()) single.push_back({overlay_image, overlay_placement});
  const std::vector<OverlayLayer>& candidates = overlay_layers ? *overlay_layers : single;

  // One place per entry of ACCESSORY_ORDER, so the final order comes from the slot and not from
  // the order of the input.
  std::array<std::optional<OverlayLayer>, ACCESSORY_ORDER.size()> slots;
  for (const OverlayLayer& candidate : candidates) {
    const cv::Mat& image = candidate.image;
    // Pictures are 8-bit: their alpha is read on the 0..255 scale.
    if (image.empty() || image.depth() != CV_8U) return {};
    if (!candidate.placement) {
      // The first full-face picture wins over every accessory.
      const int channels = image.channels();
      if (channels != 1 && channels != 3 && channels != 4) return {};
      // Returns at once, dropping accessories collected so far and ignoring later layers. A bad
      // layer ahead of this one has already ended the search with an empty result.
      return {OverlayLayer{image, std::nullopt, candidate.prepared}};
    }
    const auto slot = ACCESSORY_SLOTS.find(*candidate.placement);
    // One unusable accessory discards the whole stack. The empty result makes
    // _apply_overlay_layers blur the region instead of drawing a partial disguise.
    if (slot == ACCESSORY_SLOTS.end() || (image.channels() != 3 && image.channels() != 4)) return {};
    const auto position = std::find(ACCESSORY_ORDER.begin(), ACCESSORY_ORDER.end(), slot->second);
    // A later accessory replaces an earlier one in the same slot: after "beanie" and then "cap",
    // the cap remains. The position is always valid, because each slot name in ACCESSORY_SLOTS
    // also appears in ACCESSORY_ORDER.
    slots[position - ACCESSORY_ORDER.begin()] = candidate;
  }
  std::vector<OverlayLayer> layers;
  for (auto& layer : slots) {
    if (layer) layers.push_back(std::move(*layer));
  }
  return layers;
}

void BlurProcessor::_apply_overlay_layers(cv::Mat& frame, const RegionBox& bbox,
                                          const std::vector<OverlayLayer>& layers, int intensity, bool rect,
                                          const std::optional<FaceKeypoints>& landmarks, bool force_blur,
                                          double feather) {
  const int fallback_kernel = std::max(kFallbackOverlayKernel, intensity);
  // No usable picture still has to hide the face, so the region is blurred rather than skipped.
  if (layers.empty()) {
    apply_gaussian_blur(frame, bbox, fallback_kernel, rect, feather);
    return;
  }
  // Looking at the front is enough, since a normalised list is either one full-face picture or
  // accessories alone. Accessories leave parts of the face visible, so a rectangle or a forced
  // blur hides the whole box instead.
  if (layers.front().placement && (rect || force_blur)) {
    apply_gaussian_blur(frame, bbox, fallback_kernel, true, feather);
    return;
  }
  // Every layer is worked out before any is composited (what a layer draws never depends on the
  // frame's pixels), so a failing layer leaves nothing of the stack and no frame copy is needed.
  std::vector<OverlayDraw> draws;
  draws.reserve(layers.size());
  for (const OverlayLayer& layer : layers) {
    std::optional<OverlayDraw> draw;
    try {
      draw = _overlay_draw(frame, bbox, layer, rect, landmarks);
    } catch (const std::exception&) {
      // An exception is treated like a layer that cannot be drawn: both lead to the blur below,
      // and the caller sees no error.
      draw.reset();
    }
    if (!draw) {
      apply_gaussian_blur(frame, bbox, fallback_kernel, rect, feather);
      return;
    }
    draws.push_back(std::move(*draw));
  }
  // Later layers cover earlier ones, so the order set by the normalisation decides what ends up on
  // top.
  for (const OverlayDraw& draw : draws) _composite_overlay(frame, draw);
}

// ---- Entry points and region grouping ----

void BlurProcessor::apply(cv::Mat& frame, const RegionBox& bbox, const BlurType& blur_type, int intensity,
                          const cv::Mat& overlay_image, bool rect,
                          const std::optional<std::string>& overlay_placement,
                          const std::optional<std::vector<OverlayLayer>>& overlay_layers,
                          const std::optional<FaceKeypoints>& overlay_landmarks, bool overlay_force_blur,
                          double feather) {
  // The meaning of intensity depends on the type: the cell size for the mosaic, the kernel size
  // for the Gaussian, a possible increase of the fallback blur for overlays, and nothing for
  // solid. An unknown type leaves the frame unchanged.
  if (blur_type == BLUR_PIXELATED) {
    apply_pixelated_blur(frame, bbox, intensity, rect, feather);
  } else if (blur_type == BLUR_GAUSSIAN) {
    apply_gaussian_blur(frame, bbox, intensity, rect, feather);
  } else if (blur_type == BLUR_SOLID) {
    apply_solid_blur(frame, bbox, rect, feather);
  } else if (blur_type == BLUR_OVERLAY) {
    const auto layers = _normalized_overlay_layers(overlay_image, overlay_placement, overlay_layers);
    _apply_overlay_layers(frame, bbox, layers, intensity, rect, overlay_landmarks, overlay_force_blur, feather);
  }
}

void BlurProcessor::apply_regions(cv::Mat& frame, std::span<const BlurRegion> regions, const BlurType& blur_type,
                                  int intensity, const cv::Mat& overlay_image,
                                  const std::optional<std::string>& overlay_placement,
                                  const std::optional<std::vector<OverlayLayer>>& overlay_layers,
                                  std::span<const std::optional<FaceKeypoints>> overlay_landmarks,
                                  const std::vector<bool>& overlay_force_blur, double feather) {
  if (regions.empty()) return;
  check_frame(frame);

  // Every box is clamped before any pixel changes, so a bad last box leaves the frame untouched.
  // Overlay entries are taken by the region's input position, so dropped regions shift nothing.
  std::vector<ClampedRegion> clamped_regions;
  // These vectors run parallel to clamped_regions: an entry is added to all three or to none, so
  // one index serves them all.
  std::vector<std::optional<FaceKeypoints>> clamped_landmarks;
  std::vector<bool> clamped_force_blur;
  clamped_regions.reserve(regions.size());
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const auto clamped = _clamp_bbox(frame, regions[i].box);
    if (!clamped) continue;
    const PixelBox whole = _whole_bbox(regions[i].box);
    // The whole box is recorded only when the frame edge cuts it: -30 to 50 is kept next to the
    // visible 0 to 50. An empty value means the two are the same.
    clamped_regions.push_back({*clamped, regions[i].rect, whole == *clamped ? std::nullopt : std::optional(whole)});
    // A landmark list shorter than the regions is allowed; the rest get none, and likewise no
    // forced blur.
    clamped_landmarks.push_back(i < overlay_landmarks.size() ? overlay_landmarks[i] : std::nullopt);
    clamped_force_blur.push_back(i < overlay_force_blur.size() && overlay_force_blur[i]);
  }
  if (clamped_regions.empty()) return;

  if (blur_type == BLUR_OVERLAY) {
    // Overlay regions are never merged: each is drawn alone, later ones over earlier ones. Each
    // picture is prepared once for all of them.
    auto layers = _normalized_overlay_layers(overlay_image, overlay_placement, overlay_layers);
    for (OverlayLayer& layer : layers) {
      // With a single region there is no second use to repay the preparation, so it is skipped.
      if (!layer.prepared && clamped_regions.size() > 1) layer.prepared = _prepared_overlay(layer.image);
    }
    for (std::size_t j = 0; j < clamped_regions.size(); ++j) {
      const ClampedRegion& region = clamped_regions[j];
      _apply_overlay_layers(frame, to_region_box(region.whole.value_or(region.box)), layers, intensity,
                            clamped_regions[j].rect, clamped_landmarks[j], clamped_force_blur[j], feather);
    }
    return;
  }
  // Grouping comes before drawing so that overlapping feathers are blended once instead of being
  // blurred again by each region.
  for (const auto& group : _overlapping_region_groups(clamped_regions, feather)) {
    _apply_region_group(frame, group, blur_type, intensity, feather);
  }
}

PixelBox BlurProcessor::_region_support_bbox(const PixelBox& bbox, double feather) {
  const double radius = _feather_radius(bbox.height(), bbox.width(), feather);
  // Must match the padding in _make_outward_mask; a smaller value here would leave regions
  // ungrouped although their feathers meet. A radius of 9.6 gives 11.
  const int padding = radius > 0.0 ? static_cast<int>(std::ceil(radius)) + 1 : 0;
  return {bbox.x1 - padding, bbox.y1 - padding, bbox.x2 + padding, bbox.y2 + padding};
}

std::vector<std::vector<ClampedRegion>> BlurProcessor::_overlapping_region_groups(
    const std::vector<ClampedRegion>& regions, double feather) {
  // An empty list would come back as one empty group, which _apply_region_group ignores.
  if (regions.size() <= 1) return {regions};
  std::vector<PixelBox> support;
  support.reserve(regions.size());
  for (const ClampedRegion& region : regions) {
    // Uses the whole box because the feather is a share of its size; the visible part would give
    // too small a radius for a face cut by the edge.
    support.push_back(_region_support_bbox(region.whole.value_or(region.box), feather));
  }
  return pick_groups(regions, touching_box_groups(support));
}

void BlurProcessor::_apply_region_group(cv::Mat& frame, const std::vector<ClampedRegion>& regions,
                                        const BlurType& blur_type, int intensity, double feather) {
  std::vector<ExpandedMask> masks;
  masks.reserve(regions.size());
  // All masks are made before the first pixel is written, so an error in one leaves the group
  // undrawn.
  for (const ClampedRegion& region : regions) {
    if (auto mask = _expanded_region_mask(frame, to_region_box(region.whole.value_or(region.box)), region.rect,
                                          feather)) {
      masks.push_back(std::move(*mask));
    }
  }
  if (masks.empty()) return;
  _apply_expanded_mask_group(frame, masks, blur_type, intensity);
}

// ---- Merged groups and hand-drawn shapes ----

std::vector<std::vector<ExpandedMask>> BlurProcessor::_overlapping_mask_groups(
    const std::vector<ExpandedMask>& expanded_masks) {
  if (expanded_masks.size() <= 1) return {expanded_masks};
  std::vector<PixelBox> boxes;
  boxes.reserve(expanded_masks.size());
  for (const ExpandedMask& mask : expanded_masks) boxes.push_back(mask.box);
  // These boxes already include the feather, so no further padding is added.
  return pick_groups(expanded_masks, touching_box_groups(boxes));
}

void BlurProcessor::_apply_expanded_mask_group(cv::Mat& frame, const std::vector<ExpandedMask>& expanded_masks,
                                               const BlurType& blur_type, int intensity,
                                               const cv::Mat& overlay_image) {
  if (expanded_masks.empty()) return;
  check_frame(frame);
  // Grows to the smallest box around all members: spans 0 to 10 and 8 to 30 give 0 to 30.
  PixelBox united = expanded_masks.front().box;
  for (const ExpandedMask& member : expanded_masks) {
    united.x1 = std::min(united.x1, member.box.x1);
    united.y1 = std::min(united.y1, member.box.y1);
    united.x2 = std::max(united.x2, member.box.x2);
    united.y2 = std::max(united.y2, member.box.y2);
  }
  if (united.width() <= 0 || united.height() <= 0) return;
  cv::Mat region = frame(to_rect(united));

  // Where feathers overlap the stronger one wins, so no pixel is replaced twice. A group of one
  // (the usual case) is its own union.
  cv::Mat union_alpha;
  if (expanded_masks.size() == 1) {
    union_alpha = expanded_masks.front().alpha;
  } else {
    // Starts at zero so that gaps between members inside the united box keep the frame's pixels.
    union_alpha = cv::Mat::zeros(region.size(), CV_8UC1);
    for (const ExpandedMask& member : expanded_masks) {
      cv::Mat target = union_alpha(cv::Rect(member.box.x1 - united.x1, member.box.y1 - united.y1,
                                            member.box.width(), member.box.height()));
      // Writes through the view into the union. Where one feather has 40 and another 200, the
      // result is 200.
      cv::max(target, member.alpha, target);
    }
  }
  // Chiefly guards a group of one, whose alpha is taken straight from the caller.
  if (union_alpha.size() != region.size() || union_alpha.type() != CV_8UC1) {
    throw vsys::ValueError("A mask piece's alpha must be an 8-bit plane of its box's size.");
  }
  if (cv::countNonZero(union_alpha) == 0) return;

  // One replacement for the whole group, from pixels no member has changed yet.
  cv::Mat replacement;
  if (blur_type == BLUR_GAUSSIAN || (blur_type == BLUR_OVERLAY && overlay_image.empty())) {
    // As strong as its largest member needs.
    int region_side = 0;
    for (const ExpandedMask& member : expanded_masks) {
      // Measures members and not the united box: faces with shorter sides of 100 and 60 give 100,
      // however far the group extends.
      region_side = std::max(region_side, std::min(member.box.width(), member.box.height()));
    }
    // Setting the lowest bit makes the size odd, 50 becoming 51, and the minimum also covers zero
    // and negative intensities.
    replacement = _apply_gaussian_kernel(region, std::max(3, intensity | 1), region_side);
  } else if (blur_type == BLUR_PIXELATED) {
    // An intensity of 0 is raised to 2 here, whereas apply_pixelated_blur rejects it.
    replacement = mosaic(region, std::max(2, intensity));
  } else if (blur_type == BLUR_SOLID) {
    replacement = cv::Mat::zeros(region.size(), region.type());
  } else if (blur_type == BLUR_OVERLAY) {
    if (overlay_image.depth() != CV_8U || (overlay_image.channels() != 3 && overlay_image.channels() != 4)) {
      throw vsys::ValueError("An overlay picture must be an 8-bit BGR or BGRA image.");
    }
    cv::Mat resized;
    // Stretches the picture over the united box without keeping its proportions.
    cv::resize(overlay_image, resized, region.size());
    if (resized.channels() == 4) {
      // The picture is laid over the frame's pixels here, so its transparent parts show the
      // unblurred frame. The result has three channels because the blend requires the frame's own
      // type.
      replacement.create(region.size(), region.type());
      for (int y = 0; y < region.rows; ++y) {
        const uchar* o = resized.ptr<uchar>(y);
        const uchar* r = region.ptr<uchar>(y);
        uchar* out = replacement.ptr<uchar>(y);
        for (int x = 0; x < region.cols; ++x) {
          const double a = o[4 * x + 3] / 255.0;
          for (int c = 0; c < 3; ++c) {
            out[3 * x + c] = static_cast<uchar>(o[4 * x + c] * a + r[3 * x + c] * (1.0 - a));
          }
        }
      }
    } else {
      replacement = resized;
    }
  } else {
    // An unknown type leaves the group undrawn; _apply_manual_region_groups replaces such types
    // before calling.
    return;
  }
  write_blended(region, replacement, union_alpha);
}

cv::Mat BlurProcessor::shape_to_mask(int h, int w, const ManualBlurRegion& region) {
  if (!region.is_object()) throw vsys::TypeError("A hand-drawn region must be an object.");
  cv::Mat mask = cv::Mat::zeros(h, w, CV_8UC1);
  const Json no_points = Json::array();
  const Json& points = region.contains("points") ? region["points"] : no_points;
  // A shape without points is an empty drawing, not an error.
  if (points.is_null() || (points.is_array() && points.empty())) return mask;
  const Json rect_type = "rect";
  // A shape without a type is read as a rectangle.
  const Json& type = region.contains("type") ? region["type"] : rect_type;

  // "rectangle" is how the request layer may name a rectangle; it must not go undrawn.
  if (type == "rect" || type == "rectangle") {
    const Json& first = shape_point(points, 0);
    const Json& second = shape_point(points, 1);
    // Clamped to one pixel beyond the mask: the drawn pixels stay exactly those of the full rectangle.
    auto fit = [](double v, int limit) { return static_cast<int>(std::clamp(v, -1.0, static_cast<double>(limit))); };
    const int x1 = fit(shape_coordinate(first, 0), w);
    const int y1 = fit(shape_coordinate(first, 1), h);
    const int x2 = fit(shape_coordinate(second, 0), w);
    const int y2 = fit(shape_coordinate(second, 1), h);
    // Corners may come in any order. OpenCV fills both corner pixels too, so 10 to 20 covers 11
    // columns. On a mask 100 wide, an edge at 250 was moved to 100, just past the last column.
    cv::rectangle(mask, cv::Point(std::min(x1, x2), std::min(y1, y2)), cv::Point(std::max(x1, x2), std::max(y1, y2)),
                  cv::Scalar(255), -1);
  } else if (type == "circle") {
    const Json& center = shape_point(points, 0);
    const Json& half_axes = shape_point(points, 1);
    const cv::Point c(static_cast<int>(shape_coordinate(center, 0)), static_cast<int>(shape_coordinate(center, 1)));
    // The second point holds the two half-axes, not a position on the rim. The minimum of 1 keeps
    // a zero or negative one drawable.
    const cv::Size axes(std::max(1, static_cast<int>(shape_coordinate(half_axes, 0))),
                        std::max(1, static_cast<int>(shape_coordinate(half_axes, 1))));
    cv::ellipse(mask, c, axes, 0, 0, 360, cv::Scalar(255), -1);
  } else if (type == "polygon") {
    if (!points.is_array()) throw vsys::TypeError("The points of a hand-drawn polygon must be a list.");
    std::vector<cv::Point> vertices;
    vertices.reserve(points.size());
    for (const Json& point : points) {
      // Stricter than shape_coordinate, which would accept a third element.
      if (!point.is_array() || point.size() != 2) {
        throw vsys::ValueError("Every point of a hand-drawn polygon must be an [x, y] pair.");
      }
      vertices.emplace_back(static_cast<int>(shape_coordinate(point, 0)), static_cast<int>(shape_coordinate(point, 1)));
    }
    cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{vertices}, cv::Scalar(255));
  }
  // Still all zero when the type is none of the above, so such a shape hides nothing and raises no
  // error.
  return mask;
}

// Unites the shapes, so their order does not affect the mask. One malformed shape throws and no
// mask is returned.
cv::Mat BlurProcessor::shapes_to_mask(int h, int w, std::span<const ManualBlurRegion> regions) {
  cv::Mat combined = cv::Mat::zeros(h, w, CV_8UC1);
  for (const ManualBlurRegion& region : regions) cv::bitwise_or(combined, shape_to_mask(h, w, region), combined);
  return combined;
}

void BlurProcessor::apply_masked_blur(cv::Mat& frame, const cv::Mat& mask, const BlurType& blur_type,
                                      int intensity, const cv::Mat& overlay_image, double feather) {
  check_frame(frame);
  if (mask.channels() != 1) throw vsys::ValueError("The mask of hand-drawn regions must be a single-channel image.");
  if (mask.rows != frame.rows || mask.cols != frame.cols) {
    throw vsys::ValueError("The mask of hand-drawn regions must have the frame's size.");
  }
  // The groups are complete before the first write, so a failure while building them leaves the
  // frame unchanged. Nothing is cached here, unlike in _manual_region_groups.
  _apply_masked_blur_groups(frame, _masked_blur_groups(mask, feather), blur_type, intensity, overlay_image);
}

std::vector<std::vector<ExpandedMask>> BlurProcessor::_masked_blur_groups(const cv::Mat& mask, double feather) {
  if (mask.channels() != 1) throw vsys::ValueError("The mask of hand-drawn regions must be a single-channel image.");
  cv::Mat mask8 = mask;
  // Conversion rounds, so in a floating-point mask 0.3 becomes 0 and is not covered, while 0.6
  // becomes 1 and is.
  if (mask8.depth() != CV_8U) mask.convertTo(mask8, CV_8U);
  cv::Mat covered;
  cv::compare(mask8, 0, covered, cv::CMP_GT);
  std::vector<std::vector<cv::Point>> contours;
  // Splits the mask into connected pieces, each of which gets a feather of its own.
  cv::findContours(covered, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  if (contours.empty()) return {};

  std::vector<ExpandedMask> pieces;
  pieces.reserve(contours.size());
  for (std::size_t i = 0; i < contours.size(); ++i) {
    const cv::Rect bounds = cv::boundingRect(contours[i]);
    // Only outer contours are filled, so holes of a piece are hidden with it.
    cv::Mat core = cv::Mat::zeros(bounds.size(), CV_8UC1);
    // The negative offset moves the contour onto the small canvas: with bounds starting at (40,
    // 25), the point (45, 30) is drawn at (5, 5).
    cv::drawContours(core, contours, static_cast<int>(i), cv::Scalar(255), cv::FILLED, cv::LINE_8, cv::noArray(),
                     std::numeric_limits<int>::max(), -bounds.tl());
    // The feather is a share of this piece's shorter side, so a small shape gets a narrower rim
    // than a large one in the same mask.
    const auto [alpha, padding] = _make_outward_mask(core, feather);
    const PixelBox wanted{bounds.x - padding, bounds.y - padding, bounds.x + bounds.width + padding,
                          bounds.y + bounds.height + padding};
    const PixelBox clipped{std::max(0, wanted.x1), std::max(0, wanted.y1), std::min(mask.cols, wanted.x2),
                           std::min(mask.rows, wanted.y2)};
    // Without this cut the alpha would be larger than its box for a piece near the frame edge, and
    // the size check before the blend would reject it.
    const cv::Rect crop(clipped.x1 - wanted.x1, clipped.y1 - wanted.y1, clipped.width(), clipped.height());
    pieces.push_back({clipped, alpha(crop)});
  }
  // Pieces that were apart in the drawing can meet once feathered, so they are grouped again by
  // their padded boxes.
  return _overlapping_mask_groups(pieces);
}

std::shared_ptr<const std::vector<std::vector<ExpandedMask>>> BlurProcessor::_manual_region_groups(
    int h, int w, std::span<const ManualBlurRegion> regions, double feather) {
  // The order of the shapes is part of the key, so the same drawing in another order makes a
  // second entry.
  std::string shapes;
  for (const ManualBlurRegion& region : regions) shapes += region.dump() + "\n";
  // The maker runs before get returns, so it may hold the regions by reference. If a shape is
  // malformed, the exception reaches the caller and nothing is stored.
  return manual_mask_cache().get(
      ManualMaskKey{std::move(shapes), h, w, _feather_percent(feather)},
      [&] { return _masked_blur_groups(shapes_to_mask(h, w, regions), feather); },
      [](const MaskGroups& groups) {
        std::size_t bytes = 0;
        for (const auto& group : groups) {
          for (const ExpandedMask& piece : group) bytes += piece.alpha.total();
        }
        return bytes;
      });
}

void BlurProcessor::_apply_masked_blur_groups(cv::Mat& frame, const std::vector<std::vector<ExpandedMask>>& groups,
                                              const BlurType& blur_type, int intensity, const cv::Mat& overlay_image) {
  check_frame(frame);
  // The boxes are used as frame rectangles unchanged, so the groups must have been built for this
  // frame's size.
  for (const auto& group : groups) _apply_expanded_mask_group(frame, group, blur_type, intensity, overlay_image);
}

void BlurProcessor::_apply_manual_region_groups(cv::Mat& frame, const std::vector<std::vector<ExpandedMask>>& groups,
                                                const BlurType& blur_type, int intensity) {
  // Overlays and unknown types become a Gaussian blur, so a hand-drawn area is hidden even when
  // the chosen effect does not apply to it.
  const bool plain = blur_type == BLUR_GAUSSIAN || blur_type == BLUR_PIXELATED || blur_type == BLUR_SOLID;
  _apply_masked_blur_groups(frame, groups, plain ? blur_type : BlurType(BLUR_GAUSSIAN), intensity);
}

cv::Mat shape_to_mask(int h, int w, const ManualBlurRegion& region) { return BlurProcessor::shape_to_mask(h, w, region); }

cv::Mat shapes_to_mask(int h, int w, std::span<const ManualBlurRegion> regions) {
  return BlurProcessor::shapes_to_mask(h, w, regions);
}

}  // namespace veilcore
