// Pictures and metadata blocks made for the orientation and metadata tests.
#pragma once

#include <lcms2.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "IoTestUtil.h"
#include "imaging/PxBitmap.h"

namespace velmora::iotest {

constexpr int kBlock = 16;
// Six blocks, A B C over D E F, in colours far apart.
inline const TRGB kSixColours[6] = {
    {0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {0, 255, 255}, {255, 0, 255}, {255, 255, 0},
};

// 48 x 32: the six blocks of kSixColours, each 16 x 16.
inline void MakeSixBlocks(TPxBitmap& image) {
  image.Allocate(3 * kBlock, 2 * kBlock, px24RGB);
  for (int y = 0; y < image.Height(); ++y) {
    auto* row = reinterpret_cast<TRGB*>(image.GetRow(y));
    for (int x = 0; x < image.Width(); ++x) row[x] = kSixColours[(y / kBlock) * 3 + x / kBlock];
  }
}

// The colour of the block at block column bx, block row by (its centre).
inline TRGB BlockAt(const TPxBitmap& image, int bx, int by) {
  return image.GetPixel24(bx * kBlock + kBlock / 2, by * kBlock + kBlock / 2);
}

inline bool Near(TRGB a, TRGB b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// A little-endian EXIF block whose first directory holds only Orientation.
inline std::vector<uint8_t> OrientationExif(int orientation) {
  return {'I', 'I', 42, 0, 8, 0, 0, 0,                                                  // header
          1, 0,                                                                        // one entry
          0x12, 0x01, 3, 0, 1, 0, 0, 0, static_cast<uint8_t>(orientation), 0, 0, 0,   // Orientation
          0, 0, 0, 0};                                                                 // no next
}

// An RGB profile that is not sRGB: wide primaries, gamma 2.2.
inline std::vector<uint8_t> WideGamutProfile() {
  cmsCIExyY white;
  cmsWhitePointFromTemp(&white, 6504);
  const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
  cmsToneCurve* curves[3] = {gamma, gamma, gamma};
  cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(gamma);
  cmsUInt32Number n = 0;
  cmsSaveProfileToMem(p, nullptr, &n);
  std::vector<uint8_t> bytes(n);
  cmsSaveProfileToMem(p, bytes.data(), &n);
  cmsCloseProfile(p);
  // The header holds the time of creation: fixed, so that every call gives
  // the same bytes.
  const uint8_t date[12] = {0x07, 0xEA, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0};
  if (bytes.size() >= 36) std::copy(std::begin(date), std::end(date), bytes.begin() + 24);
  return bytes;
}

// lcms2's own sRGB profile, as a file would carry it.
inline std::vector<uint8_t> SrgbProfile() {
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsUInt32Number n = 0;
  cmsSaveProfileToMem(srgb, nullptr, &n);
  std::vector<uint8_t> bytes(n);
  cmsSaveProfileToMem(srgb, bytes.data(), &n);
  cmsCloseProfile(srgb);
  return bytes;
}

}  // namespace velmora::iotest
