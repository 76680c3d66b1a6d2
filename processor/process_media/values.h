// The job layer's readers of request settings: targets, strides, blur and identity choices,
// file names and capture metadata, on the general readers of utils/json_values.h.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veilcore/app/core/shared_types.h"
#include "veilcore/app/utils/json_values.h"

namespace cv {
class VideoCapture;
}

namespace veilcore {

// --- Settings values ------------------------------------------------------------------------
// Readers that look into the sections take `settings` and `enterprise` already reduced to
// objects by their caller.

std::string _first_target(const Json& settings, const Json& enterprise);
std::set<std::string> _targets(const Json& settings, const Json& enterprise);
int _frame_stride(const Json& settings, const Json& enterprise);

BlurType _blur_type(const Json& value);
std::vector<OverlayId> _overlay_ids(const Json& value, const Json& legacy_overlay_id = Json());
int _intensity(const Json& value);
double _padding(const Json& value);
int _video_crf(const Json& value);

std::string _selective_blur_target(const Json& value, std::string_view fallback = "face");
std::string _staff_policy(const Json& value, std::string_view fallback = "keep_visible");

// The per-identity overrides of the review view; the one reader that fails (vsys::ValueError).
IdentityPolicy _identity_policy(const Json& value);

bool _skip_existing(const Json& settings, const Json& enterprise);
bool _force_reprocess(const Json& request);

// Refuses, before a job touches any file, a request whose path values hold a NUL character:
// every key a job takes as a path (inputs, outputs, folders, cancel and control files, the
// staff gallery, batch items) goes through _path_value with its place in the request as name.
void _refuse_nul_paths(const Json& request);

// (stem, extension) of a file name: the extension runs from the last dot when that dot is
// neither the first nor the last character ("clip.final.MOV" gives "clip.final" and ".MOV");
// otherwise it is empty and the name is its own stem.
std::pair<std::string_view, std::string_view> _split_file_name(std::string_view name);

// "video" or "image" for a batch item, by its declared kind or else by the file's suffix.
std::string _media_kind(const Json& value, std::string_view path);

// `width`, `height` and `fps` of an opened capture, each only when it reads above 0.
Json _capture_metadata(const cv::VideoCapture& capture);

}  // namespace veilcore
