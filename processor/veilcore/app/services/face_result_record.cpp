/*
 * Builds detection boxes and writes a detection record as a JSON object. A box stores doubles plus
 * a flag, and the flag decides whether its values are written as integers or reals.
 */
#include "veilcore/app/services/face_result_record.h"

namespace veilcore {

RecordBox RecordBox::integers(std::int64_t x1, std::int64_t y1, std::int64_t x2, std::int64_t y2) {
  return RecordBox{{static_cast<double>(x1), static_cast<double>(y1), static_cast<double>(x2),
                    static_cast<double>(y2)},
                   true};
}

// Equality compares the flag too, so a real box never equals an integer box with the same
// coordinates.
RecordBox RecordBox::reals(double x1, double y1, double x2, double y2) { return RecordBox{{x1, y1, x2, y2}, false}; }

namespace {

Json box_json(const RecordBox& box) {
  Json out = Json::array();
  for (const double value : box.values) {
    if (box.integral) {
      // The cast makes 12.0 come out as 12; without it the number would be stored as a float.
      out.push_back(static_cast<std::int64_t>(value));
    } else {
      out.push_back(value);
    }
  }
  return out;
}

template <typename T>
Json optional_json(const std::optional<T>& value) {
  // An empty optional still writes its key, with null as the value.
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

void to_json(Json& out, const FaceResultRecord& record) {
  out = Json::object();
  out["face_id"] = record.face_id;
  out["bbox"] = box_json(record.bbox);
  out["raw_bbox"] = record.raw_bbox;
  out["confidence"] = record.confidence;
  out["track_id"] = optional_json(record.track_id);
  out["track_active"] = record.track_active;
  out["track_lost"] = record.track_lost;
  out["track_confirmed"] = record.track_confirmed;
  out["class_name"] = record.class_name;
  out["landmarks_count"] = record.landmarks_count;
  out["identity_id"] = record.identity_id;
  out["policy_key"] = record.policy_key;
  out["staff_label"] = optional_json(record.staff_label);
  out["blurred"] = record.blurred;
  out["policy"] = record.policy;
  // These last two keys are left out when unset, unlike track_id and staff_label, so readers must
  // test for their presence.
  if (record.landmarks) out["landmarks"] = *record.landmarks;
  if (record.suppressed_by_person_policy) out["suppressed_by_person_policy"] = true;
}

}  // namespace veilcore
