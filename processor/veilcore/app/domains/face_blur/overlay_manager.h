// The overlay catalogue the frame engine asks for the layer stack of a request's overlay ids:
// one exclusive full-face picture, or one wearable accessory per slot in slot order.
#pragma once

#include <opencv2/core/mat.hpp>
#include <optional>
#include <string>
#include <vector>

#include "veilcore/app/core/shared_types.h"

namespace veilcore {

// One resolved layer: its id, its BGRA picture and where an accessory sits on the face (no
// value: the picture covers the whole region).
struct ResolvedOverlayLayer {
  OverlayId overlay_id;
  cv::Mat image;
  std::optional<std::string> placement;
};

class OverlayManager {
 public:
  virtual ~OverlayManager() = default;

  // `overlay_ids` is a list of ids (or one id), `overlay_id` the older single choice, used only
  // when the list gives none. Empty when any requested id has no valid picture, and so far
  // always: the catalogue holds no pictures yet, and the renderer then hides each region with
  // its plain blur.
  virtual std::vector<ResolvedOverlayLayer> resolve_layers(const Json& overlay_ids = nullptr,
                                                           const Json& overlay_id = nullptr);
};

// The process-wide catalogue.
OverlayManager& overlay_manager();

}  // namespace veilcore
