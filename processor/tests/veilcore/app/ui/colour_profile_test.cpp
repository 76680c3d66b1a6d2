// Colour profiles read from pictures that were damaged or made to mislead, and written into the
// formats that carry them.
#include "veilcore/app/ui/colour_profile.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <opencv2/imgcodecs.hpp>

#include "system/errors.h"
#include "testsupport.h"
#include "veilcore/app/ui/output_quality.h"

namespace fs = std::filesystem;

namespace {

std::string big_endian(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

// An RGB display profile of `size` bytes as far as its header goes, declaring `declared`.
std::string profile(std::size_t size, std::size_t declared = 0) {
  std::string bytes(size, '\x07');
  bytes.replace(0, 4, big_endian(static_cast<std::uint32_t>(declared ? declared : size)));
  bytes.replace(12, 12, "mntrRGB XYZ ");
  bytes.replace(36, 4, "acsp");
  return bytes;
}

std::string encoded(const char* extension) {
  cv::Mat picture(24, 32, CV_8UC3, cv::Scalar(30, 190, 200));
  std::vector<unsigned char> bytes;
  EXPECT_TRUE(cv::imencode(extension, picture, bytes));
  return {bytes.begin(), bytes.end()};
}

// A PNG chunk, its length and check sum right.
std::string png_chunk(const std::string& type, const std::string& data) {
  const std::string body = type + data;
  return big_endian(static_cast<std::uint32_t>(data.size())) + body +
         big_endian(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                     static_cast<uInt>(body.size()))));
}

std::string compressed(const std::string& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                     static_cast<uLong>(data.size())),
            Z_OK);
  out.resize(size);
  return out;
}

// `png` with `chunk` after its header.
std::string png_with_chunk(const std::string& png, const std::string& chunk) {
  return png.substr(0, 33) + chunk + png.substr(33);
}

}  // namespace

TEST(ColourProfile, DamagedOrMisleadingProfilesAreNotRead) {
  const std::string two_segments = profile(100000);
  const std::string jpeg = veilcore::with_colour_profile(encoded(".jpg"), two_segments);
  const std::size_t second = jpeg.find("\xff\xe2", jpeg.find("\xff\xe2") + 2);
  ASSERT_NE(second, std::string::npos);
  const std::size_t second_length = (static_cast<unsigned char>(jpeg[second + 2]) << 8) |
                                    static_cast<unsigned char>(jpeg[second + 3]);
  std::string first_only = jpeg;
  first_only.erase(second, 2 + second_length);

  const std::string png = encoded(".png");
  std::string wrong_sum = veilcore::with_colour_profile(png, profile(600));
  wrong_sum[33 + 8 + 20] ^= 0x01;
  // Kilobytes that inflate to more than any picture may carry.
  const std::string bomb = png_with_chunk(
      png, png_chunk("iCCP", std::string("x\0\0", 3) + compressed(profile(20 * 1024 * 1024))));
  const std::string webp = veilcore::with_colour_profile(encoded(".webp"), profile(600));

  const struct {
    const char* name;
    std::string picture;
    std::optional<std::string> read;
  } cases[] = {
      {"a JPEG in two segments", jpeg, two_segments},
      {"a JPEG without its second segment", first_only, std::nullopt},
      {"a JPEG segment that runs past the end",
       std::string("\xff\xd8\xff\xe2\xff\xf0ICC_PROFILE\0\x01\x01", 20) + profile(200), std::nullopt},
      {"a PNG", veilcore::with_colour_profile(png, profile(600)), profile(600)},
      {"a PNG chunk with a wrong check sum", wrong_sum, std::nullopt},
      {"a PNG profile that inflates without end", bomb, std::nullopt},
      {"a PNG profile whose header misstates its size", veilcore::with_colour_profile(png, profile(600, 601)),
       std::nullopt},
      {"a PNG profile of CMYK colours",
       png_with_chunk(png, png_chunk("iCCP", std::string("x\0\0", 3) +
                                                 compressed(profile(600).replace(16, 4, "CMYK")))),
       std::nullopt},
      {"a WebP", webp, profile(600)},
      {"a WebP cut short", webp.substr(0, webp.size() / 2), std::nullopt},
      {"a picture without one", encoded(".jpg"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(veilcore::colour_profile_in(c.picture), c.read);
    // A picture given a profile still decodes.
    const std::vector<unsigned char> bytes(c.picture.begin(), c.picture.end());
    if (c.read) {
      EXPECT_EQ(cv::imdecode(bytes, cv::IMREAD_COLOR).size(), cv::Size(32, 24));
    }
  }
}

TEST(ColourProfile, AFormatWithoutProfilesIsWrittenWithoutOne) {
  EXPECT_THROW(veilcore::with_colour_profile(encoded(".bmp"), profile(600)), vsys::ValueError);
  EXPECT_THROW(veilcore::with_colour_profile(encoded(".png"), profile(17 * 1024 * 1024)), vsys::ValueError);
  testsupport::TempDir dir;
  const cv::Mat frame(8, 8, CV_8UC3, cv::Scalar(1, 2, 3));
  ASSERT_TRUE(veilcore::write_output_image(dir / "photo.bmp", frame, 95, profile(600)));
  EXPECT_EQ(cv::imread((dir / "photo.bmp").string()).at<cv::Vec3b>(0, 0), cv::Vec3b(1, 2, 3));
}
