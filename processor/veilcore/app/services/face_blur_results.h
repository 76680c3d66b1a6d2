// What the frame engine's one render call takes beside the regions: per blurred record, in
// record order (so entry i belongs to region i), its face points and whether it is forced to blur.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "veilcore/app/core/shared_types.h"
#include "veilcore/app/domains/face_blur/blur_processor.h"
#include "veilcore/app/services/face_result_record.h"

namespace veilcore {

struct RegionOverlayInputs {
  std::vector<std::optional<FaceKeypoints>> landmarks;
  std::vector<bool> force_blur;  // a lost track gets a plain blur instead of an overlay
};

RegionOverlayInputs region_overlay_inputs(const std::vector<FaceResultRecord>& records);

// Everything a frame's drawing takes, by value: the engine works it out under its lock and the
// drawing itself may run later on another thread. The renderer keeps nothing between calls.
struct FrameDrawing {
  cv::Mat base;  // the frame or render frame, never written
  std::vector<BlurRegion> regions;
  std::string blur_type;
  int intensity = 0;
  std::vector<OverlayLayer> layers;
  RegionOverlayInputs per_region;
  double feather = 8.0;
  // Hand-drawn regions, drawn last; none when null or empty.
  std::shared_ptr<const std::vector<std::vector<ExpandedMask>>> manual_groups;

  // A new image: the base with the regions, then the hand-drawn regions, drawn.
  cv::Mat draw() const;
};

}  // namespace veilcore
