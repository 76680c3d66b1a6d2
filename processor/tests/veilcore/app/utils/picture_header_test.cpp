// Formats known by their signatures and the sizes their headers declare, on pictures the codec
// library wrote in every format it writes.
#include "veilcore/app/utils/picture_header.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <string>

namespace {

// A 64x48 picture in the format of `extension`; float samples where the format keeps them.
std::string written_as(const std::string& extension) {
  const cv::Mat colour(48, 64, CV_8UC3, cv::Scalar(30, 190, 200));
  cv::Mat picture = colour;
  if (extension == ".hdr" || extension == ".pfm" || extension == ".exr") colour.convertTo(picture, CV_32FC3, 1 / 255.0);
  std::vector<unsigned char> bytes;
  EXPECT_TRUE(cv::imencode(extension, picture, bytes)) << extension;
  return {bytes.begin(), bytes.end()};
}

}  // namespace

TEST(PictureHeader, EveryFormatIsKnownByItsSignatureAndTheMemoryOnesByTheirDeclaredSize) {
  using veilcore::PictureFormat;
  const struct {
    const char* extension;
    PictureFormat format;
    bool from_memory;
  } cases[] = {
      {".jpg", PictureFormat::jpeg, true},          {".png", PictureFormat::png, true},
      {".webp", PictureFormat::webp, true},         {".bmp", PictureFormat::bmp, true},
      {".tiff", PictureFormat::tiff, true},         {".ppm", PictureFormat::pnm, true},
      {".pam", PictureFormat::pam, true},           {".jp2", PictureFormat::jpeg2000, true},
      {".hdr", PictureFormat::radiance_hdr, false}, {".pfm", PictureFormat::pfm, false},
      {".ras", PictureFormat::sun_raster, false},   {".exr", PictureFormat::openexr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extension);
    const std::string bytes = written_as(c.extension);
    EXPECT_EQ(veilcore::picture_format_of(bytes), c.format);
    EXPECT_EQ(veilcore::decoded_from_memory(c.format), c.from_memory);
    if (c.from_memory) {
      EXPECT_EQ(veilcore::declared_picture_size(bytes), (veilcore::PictureSize{64, 48}));
      // Cut inside its header, it declares nothing.
      EXPECT_EQ(veilcore::declared_picture_size(bytes.substr(0, 6)), std::nullopt);
    }
  }
  EXPECT_EQ(veilcore::picture_format_of("GIF89a\x40\0\x30\0"), PictureFormat::gif);
  EXPECT_EQ(veilcore::picture_format_of("not a picture"), PictureFormat::unknown);
  EXPECT_EQ(veilcore::picture_format_of(""), PictureFormat::unknown);
}
