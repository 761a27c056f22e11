/*
 * Converts displayed pixels from a picture's ICC profile to sRGB. SetProfile builds an lcms2
 * transform and, for matrix-shaper profiles, TTables as well; it drops both when a 6x6x6 grid of
 * test colours moves by at most one level, so Active() tells whether any converting is needed.
 * Convert uses the tables when they exist and otherwise the transform, and both split the rows
 * between the calling thread and one other through InTwoHalves. Release frees both and runs for
 * each new profile and in the destructor.
 */
#include "io/ScreenColour.h"

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace velmora {

// A matrix-shaper profile as tables: each stored value to linear light,
// the matrix from the profile's primaries to sRGB's (both as the profile
// connection space has them, adapted to D50), and linear light to sRGB.
struct TScreenColour::TTables {
  // A linear value v in 0..1 is looked up at index round(v * 4095), so 0.5 lands on entry 2048.
  static constexpr int kSteps = 4095;
  // Indexed by the stored 8-bit value of each channel.
  float linear[3][256];  // red, green, blue
  float m[3][3];
  uint8_t encode[kSteps + 1];
};

namespace {

// Each colourant's XYZ goes into a column, so the matrix takes linear RGB to XYZ. It returns false
// when any of the three tags is missing.
bool ColourantMatrix(cmsHPROFILE p, double m[3][3]) {
  const cmsTagSignature tags[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag};
  for (int c = 0; c < 3; ++c) {
    const auto* xyz = static_cast<const cmsCIEXYZ*>(cmsReadTag(p, tags[c]));
    if (!xyz) return false;
    m[0][c] = xyz->X;
    m[1][c] = xyz->Y;
    m[2][c] = xyz->Z;
  }
  return true;
}

bool Invert(const double a[3][3], double out[3][3]) {
  const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                     a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                     a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  // The negated comparison also treats a NaN determinant as singular.
  if (!(std::abs(det) > 1e-12)) return false;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      // The cyclic indices pick each minor with its sign built in, and reading the row from c and
      // the column from r transposes it, so the result is the adjugate divided by the determinant.
      const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
      out[r][c] = (a[r1][c1] * a[r2][c2] - a[r1][c2] * a[r2][c1]) / det;
    }
  return true;
}

// The sRGB transfer function: a linear segment up to 0.0031308, then a power of 1/2.4.
double SrgbEncode(double x) { return x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1 / 2.4) - 0.055; }

}  // namespace

TScreenColour::TScreenColour() = default;
TScreenColour::~TScreenColour() { Release(); }

// fProfile is kept, so a later SetProfile with the same bytes still returns early.
void TScreenColour::Release() {
  if (fTransform) cmsDeleteTransform(static_cast<cmsHTRANSFORM>(fTransform));
  fTransform = nullptr;
  fTables.reset();
}

bool TScreenColour::SetProfile(const std::vector<uint8_t>& icc) {
  // The same bytes as last time return the earlier result without rebuilding. Otherwise fProfile
  // is stored before any check, so Profile() returns even an unusable profile.
  if (icc == fProfile) return Active();
  Release();
  fProfile = icc;
  if (icc.size() < 132 || icc.size() > UINT32_MAX) return false;
  cmsHPROFILE source = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
  if (!source) return false;
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHTRANSFORM t = nullptr;
  // Only RGB profiles get a transform. BGR byte order on both sides matches the pixels Convert
  // receives.
  if (srgb && cmsGetColorSpace(source) == cmsSigRgbData) {
    // No one-pixel cache: the transform is shared by the threads below.
    t = cmsCreateTransform(source, TYPE_BGR_8, srgb, TYPE_BGR_8, INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE);
  }
  double s[3][3], d[3][3], dInv[3][3];
  // Tables are built only when the source is a matrix shaper, both colourant matrices can be read
  // and sRGB's can be inverted. The combined matrix dInv * s takes linear source RGB through XYZ
  // to linear sRGB.
  if (t && cmsIsMatrixShaper(source) && ColourantMatrix(source, s) && ColourantMatrix(srgb, d) && Invert(d, dInv)) {
    auto tables = std::make_unique<TTables>();
    const cmsTagSignature trcs[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
    bool ok = true;
    for (int c = 0; c < 3 && ok; ++c) {
      const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(source, trcs[c]));
      ok = curve != nullptr;
      // Each of the 256 stored values per channel goes through that channel's curve once. A
      // missing curve leaves ok false, and the tables are discarded.
      for (int v = 0; ok && v < 256; ++v)
        tables->linear[c][v] = cmsEvalToneCurveFloat(curve, static_cast<cmsFloat32Number>(v / 255.0));
    }
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c)
        tables->m[r][c] = static_cast<float>(dInv[r][0] * s[0][c] + dInv[r][1] * s[1][c] + dInv[r][2] * s[2][c]);
    for (int i = 0; i <= TTables::kSteps; ++i)
      tables->encode[i] = static_cast<uint8_t>(std::lround(255 * SrgbEncode(i / double(TTables::kSteps))));
    if (ok) fTables = std::move(tables);
  }
  cmsCloseProfile(source);
  if (srgb) cmsCloseProfile(srgb);
  if (!t) return false;
  // A profile that is sRGB in all but name changes no colour by more than
  // rounding: converting would only cost time.
  uint8_t grid[6 * 6 * 6 * 3], out[sizeof grid];
  size_t n = 0;
  for (int r = 0; r < 6; ++r)
    for (int g = 0; g < 6; ++g)
      for (int b = 0; b < 6; ++b) {
        // Steps of 51 give six levels from 0 to 255. Bytes go blue, green, red to match
        // TYPE_BGR_8.
        grid[n++] = static_cast<uint8_t>(b * 51);
        grid[n++] = static_cast<uint8_t>(g * 51);
        grid[n++] = static_cast<uint8_t>(r * 51);
      }
  cmsDoTransform(t, grid, out, 6 * 6 * 6);
  bool same = true;
  // Any byte off by more than one level keeps the transform.
  for (size_t i = 0; i < sizeof grid && same; ++i) same = std::abs(grid[i] - out[i]) <= 1;
  // fTransform is stored first so that Release frees it when the profile is judged to be sRGB.
  fTransform = t;
  if (same) Release();
  return Active();
}

// Two halves at once: the screen is redrawn on every look switch.
template <class Band>
void TScreenColour::InTwoHalves(int rows, Band&& band) const {
  const int half = rows / 2;
  // With fewer than 32 rows the calling thread does all of them. Otherwise a second thread takes
  // half..rows, so 101 rows split into 0..50 here and 50..101 there.
  if (half < 16) return band(0, rows);
  std::thread other(band, half, rows);
  band(0, half);
  other.join();
}

void TScreenColour::ConvertWithLcms(uint8_t* first, int width, int rows, ptrdiff_t stride) const {
  if (!fTransform || width <= 0 || rows <= 0) return;
  auto t = static_cast<cmsHTRANSFORM>(fTransform);
  InTwoHalves(rows, [&](int from, int to) {
    for (int y = from; y < to; ++y) {
      uint8_t* row = first + stride * y;
      // Converted in place: the row is both input and output.
      cmsDoTransform(t, row, row, static_cast<cmsUInt32Number>(width));
    }
  });
}

void TScreenColour::Convert(uint8_t* first, int width, int rows, ptrdiff_t stride) const {
  if (!fTables) return ConvertWithLcms(first, width, rows, stride);
  if (width <= 0 || rows <= 0) return;
  const TTables& t = *fTables;
  // Each output channel is one row of the matrix applied to linear RGB, clamped to 0..1 and
  // rounded to the nearest of the 4096 encode steps.
  auto channel = [&t](int c, float r, float g, float b) {
    float v = t.m[c][0] * r + t.m[c][1] * g + t.m[c][2] * b;
    v = std::clamp(v, 0.0f, 1.0f);
    return t.encode[static_cast<int>(v * TTables::kSteps + 0.5f)];
  };
  InTwoHalves(rows, [&](int from, int to) {
    for (int y = from; y < to; ++y) {
      uint8_t* p = first + stride * y;
      for (int x = 0; x < width; ++x, p += 3) {
        // Pixels are stored blue, green, red, so p[2] is red. Each byte is read through its own
        // channel's curve and written back in the same order.
        const float r = t.linear[0][p[2]], g = t.linear[1][p[1]], b = t.linear[2][p[0]];
        p[0] = channel(2, r, g, b);
        p[1] = channel(1, r, g, b);
        p[2] = channel(0, r, g, b);
      }
    }
  });
}

}  // namespace velmora
