// Pictures as the image jobs read them: one still frame, or a refusal that says why. An
// animated picture would otherwise be taken for its first frame and saved as a still.
#pragma once

#include <filesystem>
#include <opencv2/core/mat.hpp>
#include <string>
#include <string_view>

namespace veilcore {

// The frames a picture's bytes hold as its own header counts them: an animated PNG's frame
// count, an animated WebP's frames, a GIF's images. 1 for a still picture, another format, or
// bytes cut short.
long long picture_frame_count(std::string_view bytes);

// The picture decoded as a three-channel BGR image. vsys::ValueError "Failed to read image: "
// and the path when it is no regular file or cannot be read or decoded, followed by the reason
// when it is animated, past its bound in bytes or declared pixels, or of a format not read.
cv::Mat read_still_image(const std::filesystem::path& path);

// The same, with the ICC colour profile its file carries (empty when none), read from the one
// read of the file.
struct StillPicture {
  cv::Mat image;
  std::string colour_profile;
};
StillPicture read_still_picture(const std::filesystem::path& path);

}  // namespace veilcore
