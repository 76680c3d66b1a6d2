// ICC profiles for the tests, made with the colour library: display P3 as a phone writes it,
// and the same carrying what a tracker would plant in it.
#pragma once

#include <lcms2.h>

#include <string>

namespace testsupport {

inline std::string saved_profile(cmsHPROFILE profile) {
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(profile, nullptr, &size);
  std::string bytes(size, '\0');
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  return bytes;
}

inline constexpr const char* kTrackingTag = "TRACKING-ID-5f3a9c";

// Display P3's primaries and D65 white with sRGB's tone curve. `tracked` adds a long
// description, a maker and model, and a private tag of 200 KB that names the download.
inline std::string display_p3_profile(bool tracked) {
  const cmsCIExyY white = {0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries = {{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
  const double srgb_curve[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, srgb_curve);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(curve);
  if (tracked) {
    cmsMLU* text = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(text, "en", "US", (std::string("Display P3 of camera 4411-778, bought by J. Doe, ") +
                                      std::string(4000, '.') + " customer 991")
                                         .c_str());
    cmsWriteTag(profile, cmsSigProfileDescriptionTag, text);
    cmsMLUfree(text);
    cmsSetHeaderManufacturer(profile, 0x4D414B52);  // 'MAKR'
    cmsSetHeaderModel(profile, 0x4D4F444C);         // 'MODL'
    const std::string planted = std::string(kTrackingTag) + std::string(200 * 1024, 'q');
    cmsWriteRawTag(profile, static_cast<cmsTagSignature>(0x74726B69), planted.data(),  // 'trki'
                   static_cast<cmsUInt32Number>(planted.size()));
  }
  return saved_profile(profile);
}

}  // namespace testsupport
