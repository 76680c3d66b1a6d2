// The per-detection record of a frame result (face, head, body or plate), as the export,
// archive, live and review code read it; its JSON form keeps the record's key order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "veilcore/app/core/shared_types.h"

namespace veilcore {

// Four box values x1, y1, x2, y2 that remember whether they are integers: padded face and head
// boxes are integers, body and plate boxes stay as the detector or tracker gave them.
struct RecordBox {
  std::array<double, 4> values{};
  bool integral = false;

  static RecordBox integers(std::int64_t x1, std::int64_t y1, std::int64_t x2, std::int64_t y2);
  static RecordBox reals(double x1, double y1, double x2, double y2);
  bool operator==(const RecordBox&) const = default;
};

// Five [x, y] points in frame pixels: the eyes, the nose tip and the mouth corners.
using RecordLandmarks = std::array<std::array<double, 2>, 5>;

struct FaceResultRecord {
  std::int64_t face_id = 0;
  RecordBox bbox;
  std::array<double, 4> raw_bbox{};
  double confidence = 0.0;
  std::optional<std::int64_t> track_id;  // null for untracked records and every plate
  bool track_active = false;
  bool track_lost = false;
  bool track_confirmed = false;
  std::string class_name = "unknown";
  int landmarks_count = 0;  // 5 exactly when `landmarks` is set
  IdentityId identity_id;   // the resolved identity, else "track:<id>", "face:<i>" or "plate:<i>"
  std::string policy_key;   // the same text as identity_id
  std::optional<std::string> staff_label;
  bool blurred = false;
  std::string policy;  // "blur", "unblur" or the identity policy's own value
  std::optional<RecordLandmarks> landmarks;
  bool suppressed_by_person_policy = false;  // the key is written only when true

  bool operator==(const FaceResultRecord&) const = default;
};

// Record keys that other modules look up by name.
namespace face_result_keys {
inline constexpr std::string_view track_id = "track_id";
inline constexpr std::string_view identity_id = "identity_id";
inline constexpr std::string_view policy_key = "policy_key";
inline constexpr std::string_view staff_label = "staff_label";
}  // namespace face_result_keys

// The record's JSON object: face_id, bbox, raw_bbox, confidence, track_id, track_active,
// track_lost, track_confirmed, class_name, landmarks_count, identity_id, policy_key,
// staff_label, blurred, policy, then landmarks and suppressed_by_person_policy when present.
void to_json(Json& out, const FaceResultRecord& record);

}  // namespace veilcore
