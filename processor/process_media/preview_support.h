// Small operations the preview and export jobs share: where an image preview is written, the
// detection signature that keys reusable detections, the renderer strength of the intensity
// setting, and the optional debug boxes on a finished frame.
#pragma once

#include <filesystem>
#include <opencv2/core/mat.hpp>
#include <string>

#include "veilcore/app/core/shared_types.h"
#include "veilcore/app/ui/blur_config.h"

namespace veilcore {

// The request's "preview_output_path", else its "output_path" (the first non-empty, as given),
// else "<stem>-<12 hex digits>-preview.jpg" in the "previews" folder of the private runtime
// folder, the digits from the SHA-1 of the input's resolved path; a long stem is cut (at a
// UTF-8 boundary) so the name fits 255 bytes also under its partial name.
std::filesystem::path _preview_output_path_for(const Json& request, const std::filesystem::path& input_path);

// The request's non-empty "preview_detection_signature" as text; otherwise the SHA-1 (40
// lower-case hex digits) of the input's resolved path and every setting that changes what the
// detectors find, so changing only how regions are hidden keeps the signature.
std::string _preview_detection_signature(const Json& request, const BlurConfig& config,
                                         const std::filesystem::path& input_path);

// The key stored detections (the video's detection archive, the review-frame and picture
// preview caches) are filed under: the detection signature, and while staff are matched the
// content of the staff gallery folders as they are on disk now, so detections matched against
// another gallery are a miss. Costs one stat per gallery photo, nothing is opened.
std::string _detection_cache_key(const std::string& detection_signature, const BlurConfig& config);

// The request's "preview_content_signature" as text, "" when it is absent or false-like; the
// front end matches results to its latest request by it.
std::string _preview_content_signature(const Json& request);

// The strength the region renderer takes: gaussian an odd kernel of at least 3, pixelated a
// quarter of the intensity plus 2 (at least 2), anything else the intensity itself.
int _effective_blur_intensity(const BlurConfig& config);

// Draws the debug boxes of `faces` (detection records) onto `frame` when the settings ask for
// them and there is at least one record; returns `frame` itself.
cv::Mat& _draw_debug_boxes_if_enabled(cv::Mat& frame, const Json& faces, const BlurConfig& config);

}  // namespace veilcore
