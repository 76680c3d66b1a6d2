#include "veilcore/app/domains/face_blur/overlay_manager.h"

namespace veilcore {

std::vector<ResolvedOverlayLayer> OverlayManager::resolve_layers(const Json&, const Json&) { return {}; }

OverlayManager& overlay_manager() {
  static OverlayManager catalogue;
  return catalogue;
}

}  // namespace veilcore
