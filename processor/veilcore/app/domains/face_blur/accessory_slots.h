// The accessory slots of an overlay stack: which slot each wearable placement fills, and the
// order in which the slots are drawn (eyewear last).
#pragma once

#include <array>
#include <functional>
#include <map>
#include <string>

namespace veilcore {

// How a wearable accessory is fitted to a face: "glasses", "mask", "cap", "beanie", "cowboy_hat",
// "fitted_mask", "beard" or "mustache". Full-face pictures have none.
using AccessoryPlacement = std::string;

inline const std::array<std::string, 3> ACCESSORY_ORDER = {"cap", "mask", "glasses"};

// Placement to slot; a stack holds at most one accessory per slot.
inline const std::map<AccessoryPlacement, std::string, std::less<>> ACCESSORY_SLOTS = {
    {"cap", "cap"},         {"beanie", "cap"},        {"cowboy_hat", "cap"},
    {"mask", "mask"},       {"fitted_mask", "mask"},  {"beard", "mask"},
    {"mustache", "mask"},   {"glasses", "glasses"},
};

}  // namespace veilcore
