// Pictures as the image jobs read them: one still frame, or a refusal that says why. An
// animated picture would otherwise be taken for its first frame and saved as a still.
#pragma once

#include <filesystem>
#include <opencv2/core/mat.hpp>

namespace veilcore {

// The frames a picture holds as its own header counts them: an animated PNG's frame count, an
// animated WebP's frames, a GIF's images. 1 for a still picture, another format, or a file that
// cannot be read.
long long picture_frame_count(const std::filesystem::path& path);

// The picture decoded as a three-channel BGR image. vsys::ValueError "Failed to read image: "
// and the path when it cannot be decoded, followed by the reason when it is animated.
cv::Mat read_still_image(const std::filesystem::path& path);

}  // namespace veilcore
