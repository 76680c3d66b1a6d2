// Hides regions of a BGR frame in place: Gaussian blur, mosaic, black fill or overlay pictures,
// with shaped, outward-feathered masks; regions whose feathered footprints meet are replaced once.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "veilcore/app/core/shared_types.h"

namespace veilcore {

// x1, y1, x2, y2 in frame pixels; x2 and y2 are exclusive. Reals are truncated toward zero.
using RegionBox = std::array<double, 4>;

// One region to hide: its box, and true for the full rectangle or false for the inscribed ellipse.
// A box may reach past the frame: its shape is made on the whole box and cut at the frame edge,
// so the part inside is hidden as it would be mid-frame.
struct BlurRegion {
  RegionBox box{};
  bool rect = false;
};

// A box of whole pixels, half-open like RegionBox.
struct PixelBox {
  int x1 = 0;
  int y1 = 0;
  int x2 = 0;
  int y2 = 0;

  int width() const noexcept { return x2 - x1; }
  int height() const noexcept { return y2 - y1; }
  bool operator==(const PixelBox&) const = default;
};

// A region clamped to the frame, with the caller's shape flag and, when it reaches past the
// frame, its whole box in whole pixels (absent: the box itself).
struct ClampedRegion {
  PixelBox box;
  bool rect = false;
  std::optional<PixelBox> whole = std::nullopt;
};

// One feathered region or mask piece: a box inside the frame and an 8-bit alpha of exactly its
// size, 255 over the piece itself and fading toward 0 across the feather.
struct ExpandedMask {
  PixelBox box;
  cv::Mat alpha;
};

// What the overlay members make of a picture before drawing it: its premultiplied form (as
// BlurProcessor::_premultiplied_overlay makes it; empty for grey) and, for 4 channels, the bounding
// box of its visible pixels. Made once for a picture nobody writes into, it serves every region
// and frame that draws it.
struct PreparedOverlay {
  cv::Mat premultiplied;
  cv::Rect visible;
};

// One layer of an overlay stack; no placement marks a full-face picture.
struct OverlayLayer {
  cv::Mat image;
  std::optional<std::string> placement;
  // `image` prepared by its keeper (the overlay catalogue), or none.
  std::shared_ptr<const PreparedOverlay> prepared = nullptr;
};

// One layer worked out for one region: the frame window it covers and its premultiplied
// pixels there (CV_32FC4 of the window's size, alpha on 0..1).
struct OverlayDraw {
  cv::Rect window;
  cv::Mat premultiplied;
};

// Keeps nothing between calls, so one instance serves any number of frames. The only state of
// the class is two process-wide caches (Gaussian kernels, feathered region masks), both safe to
// use from any thread and invisible in results.
// Every effect writes its window of the frame once, at its end: a failure leaves the frame as it was.
class BlurProcessor {
 public:
  // The widest Gaussian kernel applied in one pass; stronger blurs run on a reduced window.
  static constexpr int MAX_DIRECT_GAUSSIAN_TAPS = 65;
  // Region coordinates are held this far out at most (in double, before any conversion): any
  // finite or infinite edge then converts to an integer and lies far beyond every frame.
  static constexpr double MAX_REGION_COORDINATE = 1 << 24;

  // Masks and feathering.
  static std::optional<PixelBox> _clamp_bbox(const cv::Mat& frame, const RegionBox& bbox);
  // The box in whole pixels, truncated toward zero, held within +-MAX_REGION_COORDINATE.
  static PixelBox _whole_bbox(const RegionBox& bbox);
  // Whether drawing the box changes any pixel of a frame of this size; false when it is not finite.
  static bool _draws_pixels(cv::Size frame_size, const RegionBox& bbox);
  static double _feather_percent(double feather = 8.0);
  static double _feather_percent(const Json& feather);
  static double _feather_radius(int height, int width, double feather = 8.0);
  static cv::Mat _outward_feather_mask(const cv::Mat& core_mask, double radius);
  static cv::Mat _make_region_mask(int rh, int rw, bool rect = false);
  // Shared with the mask cache: read it, never write it.
  static std::pair<cv::Mat, int> _make_outward_region_mask(int rh, int rw, bool rect = false,
                                                           double feather = 8.0);
  static std::pair<cv::Mat, int> _make_outward_mask(const cv::Mat& core_mask, double feather = 8.0);
  // The feathered mask of the whole box cut to the frame; nothing when no pixel of the box is in it.
  static std::optional<ExpandedMask> _expanded_region_mask(const cv::Mat& frame, const RegionBox& bbox,
                                                           bool rect, double feather);
  static cv::Mat _blend_region(const cv::Mat& region, const cv::Mat& replacement, const cv::Mat& mask);

  // Gaussian kernels and the single-region effects.
  static int _normalized_gaussian_strength(int kernel_size);
  static std::shared_ptr<const cv::Mat> _gaussian_kernel(int kernel_size);
  // `region_side`: the shorter side of the region being hidden (0: none). The kernel is then the
  // larger of the strength's and region_side * strength / 255 taps, so a close-up is hidden as
  // far as a small face; the widest kernels run on a window reduced as far as they need.
  static cv::Mat _apply_gaussian_kernel(const cv::Mat& region, int kernel_size, int region_side = 0);
  void apply_pixelated_blur(cv::Mat& frame, const RegionBox& bbox, int pixel_size = 16, bool rect = false,
                            double feather = 8.0);
  void apply_gaussian_blur(cv::Mat& frame, const RegionBox& bbox, int kernel_size = 51, bool rect = false,
                           double feather = 8.0);
  void apply_solid_blur(cv::Mat& frame, const RegionBox& bbox, bool rect = false, double feather = 8.0);

  // Overlays. One layer on one region: a full-face picture stretched over the frame-clamped box
  // (grey and BGR inside the region's shape, BGRA by its own alpha), or an accessory warped
  // onto the face from its key points (estimated from the box when absent or unusable). False,
  // with the frame untouched, when nothing could be drawn.
  bool apply_overlay(cv::Mat& frame, const RegionBox& bbox, const cv::Mat& overlay_image, bool rect = false,
                     const std::optional<FaceKeypoints>& landmarks = std::nullopt,
                     const std::optional<std::string>& placement = std::nullopt);

  // Accessory placement. A transform is a 2x3 map from accessory pixels to frame pixels.
  // Five finite points whose eyes lie at least 2 px apart, else none.
  static std::optional<FaceKeypoints> _valid_face_landmarks(const std::optional<FaceKeypoints>& landmarks);
  // Eyes, nose and mouth corners at fixed fractions of the box.
  static FaceKeypoints _estimated_face_landmarks(const RegionBox& bbox);
  // The image's first column along the box edge on the first eye's side, its first row on the
  // edge away from the nose; none for a box under 1 px or a non-finite result.
  static std::optional<cv::Matx23d> _oriented_box_transform(const cv::Mat& image, const cv::Point2f& center,
                                                            const cv::Point2f& horizontal, const cv::Point2f& down,
                                                            double width, double height);
  // By placement: eyewear and "mask" by three image points, hats above the eyes, lower-face
  // coverings around the mouth. None when the face cannot carry it.
  static std::optional<cv::Matx23d> _accessory_transform(const cv::Mat& image, const std::string& placement,
                                                         const FaceKeypoints& points, const RegionBox& bbox);
  // CV_32FC4: colour times alpha, alpha on 0..1 (3 channels count as opaque); empty for other
  // images.
  static cv::Mat _premultiplied_overlay(const cv::Mat& overlay_image);
  // Warps the accessory into a window around its footprint and composites it there; false, with
  // the frame untouched, when nothing of it lands in the frame.
  static bool _apply_affine_overlay(cv::Mat& frame, const cv::Mat& overlay_image, const cv::Matx23d& transform);

  // The drawing of apply_overlay in two steps: what a layer would draw on a region (worked out
  // without reading the frame's pixels; none where apply_overlay fails), then compositing it.
  static std::shared_ptr<const PreparedOverlay> _prepared_overlay(const cv::Mat& overlay_image);
  static std::optional<OverlayDraw> _overlay_draw(const cv::Mat& frame, const RegionBox& bbox,
                                                  const OverlayLayer& layer, bool rect,
                                                  const std::optional<FaceKeypoints>& landmarks);
  static std::optional<OverlayDraw> _affine_overlay_draw(const cv::Size& frame_size, const cv::Mat& premultiplied,
                                                         const cv::Matx23d& transform);
  static void _composite_overlay(cv::Mat& frame, const OverlayDraw& draw);
  static std::vector<OverlayLayer> _normalized_overlay_layers(
      const cv::Mat& overlay_image = cv::Mat(),
      const std::optional<std::string>& overlay_placement = std::nullopt,
      const std::optional<std::vector<OverlayLayer>>& overlay_layers = std::nullopt);
  void _apply_overlay_layers(cv::Mat& frame, const RegionBox& bbox, const std::vector<OverlayLayer>& layers,
                             int intensity, bool rect, const std::optional<FaceKeypoints>& landmarks,
                             bool force_blur, double feather = 8.0);

  // Entry points. An empty overlay_image means none.
  void apply(cv::Mat& frame, const RegionBox& bbox, const BlurType& blur_type, int intensity = 51,
             const cv::Mat& overlay_image = cv::Mat(), bool rect = false,
             const std::optional<std::string>& overlay_placement = std::nullopt,
             const std::optional<std::vector<OverlayLayer>>& overlay_layers = std::nullopt,
             const std::optional<FaceKeypoints>& overlay_landmarks = std::nullopt,
             bool overlay_force_blur = false, double feather = 8.0);
  // overlay_landmarks and overlay_force_blur are indexed like `regions`; missing entries count as
  // none and false. Every box is checked and clamped before any pixel changes.
  void apply_regions(cv::Mat& frame, std::span<const BlurRegion> regions, const BlurType& blur_type,
                     int intensity = 51, const cv::Mat& overlay_image = cv::Mat(),
                     const std::optional<std::string>& overlay_placement = std::nullopt,
                     const std::optional<std::vector<OverlayLayer>>& overlay_layers = std::nullopt,
                     std::span<const std::optional<FaceKeypoints>> overlay_landmarks = {},
                     const std::vector<bool>& overlay_force_blur = {}, double feather = 8.0);
  static PixelBox _region_support_bbox(const PixelBox& bbox, double feather);
  static std::vector<std::vector<ClampedRegion>> _overlapping_region_groups(
      const std::vector<ClampedRegion>& regions, double feather);
  void _apply_region_group(cv::Mat& frame, const std::vector<ClampedRegion>& regions, const BlurType& blur_type,
                           int intensity, double feather);

  // Merged groups and hand-drawn shapes.
  static std::vector<std::vector<ExpandedMask>> _overlapping_mask_groups(
      const std::vector<ExpandedMask>& expanded_masks);
  void _apply_expanded_mask_group(cv::Mat& frame, const std::vector<ExpandedMask>& expanded_masks,
                                  const BlurType& blur_type, int intensity,
                                  const cv::Mat& overlay_image = cv::Mat());
  static cv::Mat shape_to_mask(int h, int w, const ManualBlurRegion& region);
  static cv::Mat shapes_to_mask(int h, int w, std::span<const ManualBlurRegion> regions);
  // `mask` has the frame's size; any nonzero value counts as covered.
  void apply_masked_blur(cv::Mat& frame, const cv::Mat& mask, const BlurType& blur_type = BLUR_GAUSSIAN,
                         int intensity = 51, const cv::Mat& overlay_image = cv::Mat(), double feather = 8.0);
  // What apply_masked_blur draws, in two steps for a mask that repeats from frame to frame: the
  // feathered pieces of the mask (one per outer contour, holes filled), cut to the mask's size and
  // grouped where they meet; then their drawing. The pieces are only read by the drawing.
  static std::vector<std::vector<ExpandedMask>> _masked_blur_groups(const cv::Mat& mask, double feather = 8.0);
  // The groups of hand-drawn shapes on a frame of `h` x `w`. Hand-drawn regions stay the same for
  // a whole video, so they are made once for the same shapes, frame size and feather and shared
  // from a process-wide cache from the next frame on. Read only.
  static std::shared_ptr<const std::vector<std::vector<ExpandedMask>>> _manual_region_groups(
      int h, int w, std::span<const ManualBlurRegion> regions, double feather = 8.0);
  void _apply_masked_blur_groups(cv::Mat& frame, const std::vector<std::vector<ExpandedMask>>& groups,
                                 const BlurType& blur_type = BLUR_GAUSSIAN, int intensity = 51,
                                 const cv::Mat& overlay_image = cv::Mat());
  // Hand-drawn groups as every renderer draws them: pixelated, Gaussian and solid as they are,
  // overlays and unknown types as a Gaussian blur.
  void _apply_manual_region_groups(cv::Mat& frame, const std::vector<std::vector<ExpandedMask>>& groups,
                                   const BlurType& blur_type, int intensity);
};

// The shape drawing of BlurProcessor, for callers that hold no instance.
cv::Mat shape_to_mask(int h, int w, const ManualBlurRegion& region);
cv::Mat shapes_to_mask(int h, int w, std::span<const ManualBlurRegion> regions);

}  // namespace veilcore
