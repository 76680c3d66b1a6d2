// The visibility rule for parts of one person: a face or head shown unblurred reveals the body
// around it (target "face"), and a body shown unblurred the faces and heads inside it (target "body").
#pragma once

#include <optional>
#include <span>

#include "veilcore/app/core/shared_types.h"

namespace veilcore {

// True when `detection` stays unblurred because a record of `visible_detections` (the same
// frame's records shown unblurred) reveals it. Records are read loosely: "class_name" (missing or
// empty is "face"), "raw_bbox" when present and not empty, else "bbox". Plates are never revealed.
bool suppresses_blur_for_visible_person(const Json& detection, std::span<const Json> visible_detections,
                                        const Json& active_selective_target);

namespace person_policy {

// A box read from a record value: left < right and top < bottom, NaN aside.
struct NormalizedBox {
  double left = 0.0;
  double top = 0.0;
  double right = 0.0;
  double bottom = 0.0;
};

// The first four elements of a list as a box with ordered corners; nothing when `value` is no
// list of four numbers (or numeric texts), or the box has no width or no height.
std::optional<NormalizedBox> _bbox(const Json& value);

// Whether the centre of `inner` lies in `outer`, edges included.
bool _center_inside(const NormalizedBox& inner, const NormalizedBox& outer);

}  // namespace person_policy
}  // namespace veilcore
