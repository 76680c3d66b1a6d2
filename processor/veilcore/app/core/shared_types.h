// Small value types that several processor subsystems exchange: blur kinds, overlay and
// identity ids, the identity policy, hand-drawn regions and the settings dictionary.
#pragma once

#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace veilcore {

// Ordered JSON keeps keys in insertion order, as the protocol and the settings dictionary need.
using Json = nlohmann::ordered_json;

// How a region is hidden: "gaussian" (the default), "pixelated", "solid" or "overlay".
using BlurType = std::string;
inline constexpr const char* BLUR_GAUSSIAN = "gaussian";
inline constexpr const char* BLUR_PIXELATED = "pixelated";
inline constexpr const char* BLUR_SOLID = "solid";
inline constexpr const char* BLUR_OVERLAY = "overlay";

// "builtin_<name>", "preset_<file stem>" or "custom_<file stem>".
using OverlayId = std::string;

// "person_<n>", "body_person_<n>", "staff:<label>" or "body_staff:<label>".
using IdentityId = std::string;

// IdentityId or policy key ("track:<id>", "face:<i>", "plate:<i>") to "blur" or "unblur".
using IdentityPolicy = std::map<std::string, std::string>;

// One hand-drawn region in frame pixels: {"type": "rect" | "circle" | ..., "points": [[x, y], ...]}.
// Kept as JSON because regions given in points form pass through with all their keys.
using ManualBlurRegion = Json;

// The dictionary form of a job's settings that the frame engine receives.
using BlurConfigDict = Json;

// Five facial key points (x, y) in frame pixels: image-left eye, image-right eye, nose tip,
// image-left mouth corner, image-right mouth corner.
using FaceKeypoints = std::array<std::array<float, 2>, 5>;

// Appearance vectors as the models return them: 512 values for a face, 2048 for a body.
using FaceEmbedding = std::vector<float>;
using BodyEmbedding = std::vector<float>;

}  // namespace veilcore
