// What the frame engine's one render call takes beside the regions: per blurred record, in
// record order (so entry i belongs to region i), its face points and whether it is forced to blur.
#pragma once

#include <optional>
#include <vector>

#include "veilcore/app/core/shared_types.h"
#include "veilcore/app/services/face_result_record.h"

namespace veilcore {

struct RegionOverlayInputs {
  std::vector<std::optional<FaceKeypoints>> landmarks;
  std::vector<bool> force_blur;  // a lost track gets a plain blur instead of an overlay
};

RegionOverlayInputs region_overlay_inputs(const std::vector<FaceResultRecord>& records);

}  // namespace veilcore
