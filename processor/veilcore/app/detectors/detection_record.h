// What every detector reports for one region of a frame, the class vocabularies' naming rule,
// and the record's text form. Producers return new records and keep no reference to them.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>

#include "veilcore/app/core/shared_types.h"

namespace veilcore {

// [x1, y1, x2, y2] in pixels of the frame handed to the detector: (x1, y1) the top-left corner,
// x to the right, y downwards; widths are x2 - x1 with no pixel added.
using BBox = std::array<double, 4>;

// A detector's class index to its name.
using ClassMap = std::map<int, std::string>;

// The vocabulary's name of `class_id`, else "class_" and the index in decimal digits.
std::string class_name_for(const ClassMap& classes, int class_id);

struct DetectionRecord {
  BBox bbox{};
  // Whole-pixel boxes (the YOLOX and plate decoders) are written as integers, others as reals.
  bool integer_bbox = false;
  double confidence = 0.0;
  std::optional<int> class_id = std::nullopt;         // empty only on a tracked record without a class
  std::optional<std::string> class_name = std::nullopt;  // empty exactly when class_id is
  // Outer empty: no track_id key. Inner empty: the key is there but no tracking was done.
  std::optional<std::optional<int>> track_id = std::nullopt;
  std::optional<FaceKeypoints> scrfd_kps = std::nullopt;
  // Written in place by the frame engine's identity step on untracked records.
  std::optional<IdentityId> identity_id = std::nullopt;
  std::optional<std::string> staff_label = std::nullopt;
  // Where the producer wrote track_id: straight after confidence (the head detector's records)
  // or after the class keys (records the frame engine completes).
  bool track_id_after_confidence = false;

  bool operator==(const DetectionRecord&) const = default;
};

// The record's object in its producer's key order: bbox, confidence, [track_id], class_id,
// class_name, [track_id], then scrfd_kps, identity_id and staff_label. Keys of absent optional
// members are left out.
Json to_json(const DetectionRecord& record);

}  // namespace veilcore
