// Pixel format conversion of TPxBitmap.
//
// Every conversion goes through one row of 16-bit RGB ("wide" pixels): the
// source row is decoded into it, the destination row encoded from it. 8-bit
// values widen as v * 257 and narrow back exactly, so the conversions between
// the 8-bit formats give the same bytes as direct rules would. Gray targets
// narrow to 8 bits first and apply the process-wide weights; 16-bit and float
// gray apply them at 16 bits. Two targets need the whole picture first: 1-bit
// (the threshold uses the mean colour) and the palette format (quantizer).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "imaging/PxBitmap.h"
#include "imaging/PxQuantize.h"

namespace velmora {

const TPxGrayWeights& GrayWeights() {
  static const TPxGrayWeights weights;
  return weights;
}

// Standard recursive ordered-dither matrix, stored row by row.
const uint8_t kBayer8x8[64] = {
    0,  32, 8,  40, 2,  34, 10, 42,  //
    48, 16, 56, 24, 50, 18, 58, 26,  //
    12, 44, 4,  36, 14, 46, 6,  38,  //
    60, 28, 52, 20, 62, 30, 54, 22,  //
    3,  35, 11, 43, 1,  33, 9,  41,  //
    51, 19, 59, 27, 49, 17, 57, 25,  //
    15, 47, 7,  39, 13, 45, 5,  37,  //
    63, 31, 55, 23, 61, 29, 53, 21,  //
};

namespace {

struct Wide {
  uint16_t r, g, b;
};

inline uint16_t Widen(uint8_t v) { return static_cast<uint16_t>(v * 257); }
inline uint8_t Narrow(uint16_t v) { return static_cast<uint8_t>((v * 255u + 32767u) / 65535u); }
inline uint8_t ClampByte(double v) {
  return static_cast<uint8_t>(std::clamp(std::nearbyint(v), 0.0, 255.0));
}

inline uint8_t Gray8(const Wide& p) { return GrayOf(Narrow(p.r), Narrow(p.g), Narrow(p.b)); }
inline uint16_t Gray16(const Wide& p) {
  const TPxGrayWeights& w = GrayWeights();
  return static_cast<uint16_t>((p.r * w.r + p.g * w.g + p.b * w.b) / 100);
}

inline uint16_t LoadU16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline void StoreU16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// --- CMYK (naive, without ink limits; truncating like Fill) ------------------

void RGBToCMYK(uint8_t r, uint8_t g, uint8_t b, uint8_t* out) {
  const int k = 255 - std::max({r, g, b});
  if (k == 255) {
    out[0] = out[1] = out[2] = 0;
  } else {
    const int range = 255 - k;
    out[0] = static_cast<uint8_t>((range - r) * 255 / range);
    out[1] = static_cast<uint8_t>((range - g) * 255 / range);
    out[2] = static_cast<uint8_t>((range - b) * 255 / range);
  }
  out[3] = static_cast<uint8_t>(k);
}

uint8_t CMYKChannel(uint8_t c, uint8_t k) {
  return static_cast<uint8_t>(((255 - c) * (255 - k) + 127) / 255);
}

// --- CIE L*a*b* (sRGB, D65), stored as L·255/100, a + 128, b + 128 ----------

constexpr double kWhiteX = 0.95047, kWhiteZ = 1.08883;

double SRGBToLinear(uint8_t v) {
  const double c = v / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}
uint8_t LinearToSRGB(double c) {
  c = std::clamp(c, 0.0, 1.0);
  const double s = c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
  return ClampByte(s * 255.0);
}
double LabF(double t) {
  return t > 216.0 / 24389.0 ? std::cbrt(t) : (24389.0 / 27.0 * t + 16.0) / 116.0;
}
double LabFInv(double t) {
  const double t3 = t * t * t;
  return t3 > 216.0 / 24389.0 ? t3 : (116.0 * t - 16.0) / (24389.0 / 27.0);
}

void RGBToLab(uint8_t r8, uint8_t g8, uint8_t b8, uint8_t* out) {
  const double r = SRGBToLinear(r8), g = SRGBToLinear(g8), b = SRGBToLinear(b8);
  const double x = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / kWhiteX;
  const double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
  const double z = (0.0193339 * r + 0.1191920 * g + 0.9503041 * b) / kWhiteZ;
  const double fx = LabF(x), fy = LabF(y), fz = LabF(z);
  out[0] = ClampByte((116.0 * fy - 16.0) * 255.0 / 100.0);
  out[1] = ClampByte(500.0 * (fx - fy) + 128.0);
  out[2] = ClampByte(200.0 * (fy - fz) + 128.0);
}

void LabToRGB(const uint8_t* in, uint8_t* r8, uint8_t* g8, uint8_t* b8) {
  const double fy = (in[0] * 100.0 / 255.0 + 16.0) / 116.0;
  const double fx = fy + (in[1] - 128.0) / 500.0;
  const double fz = fy - (in[2] - 128.0) / 200.0;
  const double x = LabFInv(fx) * kWhiteX, y = LabFInv(fy), z = LabFInv(fz) * kWhiteZ;
  *r8 = LinearToSRGB(3.2404542 * x - 1.5371385 * y - 0.4985314 * z);
  *g8 = LinearToSRGB(-0.9692660 * x + 1.8760108 * y + 0.0415560 * z);
  *b8 = LinearToSRGB(0.0556434 * x - 0.2040259 * y + 1.0572252 * z);
}

// --- row decoding and encoding -------------------------------------------------

void DecodeRow(const TPxBitmap& src, const uint8_t* row, Wide* out) {
  const int w = src.Width();
  switch (src.PixelFormat()) {
    case px1g:
      for (int x = 0; x < w; ++x) {
        const uint16_t v = (row[x >> 3] & (0x80 >> (x & 7))) ? 65535 : 0;
        out[x] = {v, v, v};
      }
      break;
    case px8p: {
      const TRGB* pal = src.Palette();
      const int n = src.PaletteLen();
      for (int x = 0; x < w; ++x) {
        const TRGB c = row[x] < n ? pal[row[x]] : TRGB{0, 0, 0};
        out[x] = {Widen(c.r), Widen(c.g), Widen(c.b)};
      }
      break;
    }
    case px8g:
      for (int x = 0; x < w; ++x) {
        const uint16_t v = Widen(row[x]);
        out[x] = {v, v, v};
      }
      break;
    case px16g:
      for (int x = 0; x < w; ++x) {
        const uint16_t v = LoadU16(row + 2 * x);
        out[x] = {v, v, v};
      }
      break;
    case px24RGB:
      for (int x = 0; x < w; ++x, row += 3) out[x] = {Widen(row[2]), Widen(row[1]), Widen(row[0])};
      break;
    case px32f:
      for (int x = 0; x < w; ++x) {
        float f;
        std::memcpy(&f, row + 4 * x, 4);
        const double c = std::isnan(f) ? 0.0 : std::clamp(static_cast<double>(f), 0.0, 1.0);
        const auto v = static_cast<uint16_t>(std::nearbyint(c * 65535.0));
        out[x] = {v, v, v};
      }
      break;
    case pxCMYK:
      for (int x = 0; x < w; ++x, row += 4)
        out[x] = {Widen(CMYKChannel(row[0], row[3])), Widen(CMYKChannel(row[1], row[3])),
                  Widen(CMYKChannel(row[2], row[3]))};
      break;
    case px48RGB:
      for (int x = 0; x < w; ++x, row += 6)
        out[x] = {LoadU16(row), LoadU16(row + 2), LoadU16(row + 4)};
      break;
    case pxCIELab:
      for (int x = 0; x < w; ++x, row += 3) {
        uint8_t r, g, b;
        LabToRGB(row, &r, &g, &b);
        out[x] = {Widen(r), Widen(g), Widen(b)};
      }
      break;
    case px32RGB:
      for (int x = 0; x < w; ++x, row += 4) out[x] = {Widen(row[2]), Widen(row[1]), Widen(row[0])};
      break;
    case pxnull:
      break;
  }
}

// Encodes every format except px1g and px8p, which need the whole picture.
void EncodeRow(TPxPixelFormat format, const Wide* in, uint8_t* row, int w) {
  switch (format) {
    case px8g:
      for (int x = 0; x < w; ++x) row[x] = Gray8(in[x]);
      break;
    case px16g:
      for (int x = 0; x < w; ++x) StoreU16(row + 2 * x, Gray16(in[x]));
      break;
    case px24RGB:
      for (int x = 0; x < w; ++x, row += 3) {
        row[0] = Narrow(in[x].b);
        row[1] = Narrow(in[x].g);
        row[2] = Narrow(in[x].r);
      }
      break;
    case px32f:
      for (int x = 0; x < w; ++x) {
        const float f = static_cast<float>(Gray16(in[x]) / 65535.0);
        std::memcpy(row + 4 * x, &f, 4);
      }
      break;
    case pxCMYK:
      for (int x = 0; x < w; ++x, row += 4)
        RGBToCMYK(Narrow(in[x].r), Narrow(in[x].g), Narrow(in[x].b), row);
      break;
    case px48RGB:
      for (int x = 0; x < w; ++x, row += 6) {
        StoreU16(row, in[x].r);
        StoreU16(row + 2, in[x].g);
        StoreU16(row + 4, in[x].b);
      }
      break;
    case pxCIELab:
      for (int x = 0; x < w; ++x, row += 3)
        RGBToLab(Narrow(in[x].r), Narrow(in[x].g), Narrow(in[x].b), row);
      break;
    case px32RGB:
      for (int x = 0; x < w; ++x, row += 4) {
        row[0] = Narrow(in[x].b);
        row[1] = Narrow(in[x].g);
        row[2] = Narrow(in[x].r);
        row[3] = 0;
      }
      break;
    case px1g:
    case px8p:
    case pxnull:
      break;
  }
}

// Gray level (0..255) of every pixel, one row at a time, through `fn(y, grays)`.
template <class Fn>
void ForEachGrayRow(const TPxBitmap& src, Fn fn) {
  const int w = src.Width();
  std::vector<Wide> wide(static_cast<size_t>(w));
  std::vector<uint8_t> gray(static_cast<size_t>(w));
  for (int y = 0; y < src.Height(); ++y) {
    DecodeRow(src, src.GetRow(y), wide.data());
    for (int x = 0; x < w; ++x) gray[x] = Gray8(wide[x]);
    fn(y, gray.data());
  }
}

// Threshold of the 1-bit conversion: the gray level of the mean colour.
int MeanColourGray(const TPxBitmap& src) {
  const int w = src.Width();
  std::vector<Wide> wide(static_cast<size_t>(w));
  uint64_t sr = 0, sg = 0, sb = 0;
  for (int y = 0; y < src.Height(); ++y) {
    DecodeRow(src, src.GetRow(y), wide.data());
    for (int x = 0; x < w; ++x) {
      sr += Narrow(wide[x].r);
      sg += Narrow(wide[x].g);
      sb += Narrow(wide[x].b);
    }
  }
  const double n = static_cast<double>(w) * src.Height();
  auto mean = [n](uint64_t s) { return static_cast<uint8_t>(std::nearbyint(static_cast<double>(s) / n)); };
  return GrayOf(mean(sr), mean(sg), mean(sb));
}

void ConvertTo1Bit(const TPxBitmap& src, TPxBitmap& dst) {
  const int w = src.Width();
  const size_t bytes = (static_cast<size_t>(w) + 7) / 8;
  if (dst.DefaultDitherMethod() == pxOrdered) {
    ForEachGrayRow(src, [&](int y, const uint8_t* gray) {
      uint8_t* out = dst.GetRow(y);
      std::memset(out, 0, bytes);
      for (int x = 0; x < w; ++x)
        if (kBayer8x8[(x & 7) * 8 + (y & 7)] < gray[x] / 4) out[x >> 3] |= 0x80 >> (x & 7);
    });
    return;
  }
  // A pixel exactly at the threshold goes to the nearer extreme, so that a
  // plain white picture stays white and a plain black one stays black.
  const int t = MeanColourGray(src);
  const bool tieWhite = t >= 128;
  ForEachGrayRow(src, [&](int y, const uint8_t* gray) {
    uint8_t* out = dst.GetRow(y);
    std::memset(out, 0, bytes);
    for (int x = 0; x < w; ++x)
      if (gray[x] > t || (gray[x] == t && tieWhite)) out[x >> 3] |= 0x80 >> (x & 7);
  });
}

// Fills dst (allocated, same size) from src; the caller has checked sizes.
void ConvertPixels(const TPxBitmap& src, TPxBitmap& dst) {
  const int w = src.Width(), h = src.Height();
  const TPxPixelFormat to = dst.PixelFormat();
  if (src.PixelFormat() == to) {
    const size_t bytes = (static_cast<size_t>(w) * src.BitCount() + 7) / 8;
    for (int y = 0; y < h; ++y) std::memcpy(dst.GetRow(y), src.ReadRow(y), bytes);
    if (to == px8p && src.Palette() && dst.Palette())
      std::copy_n(src.Palette(), std::min(src.PaletteLen(), dst.PaletteLen()), dst.Palette());
    return;
  }
  switch (to) {
    case px1g:
      ConvertTo1Bit(src, dst);
      return;
    case px8p:
      if (src.PixelFormat() == px24RGB) {
        QuantizeTo8p(src, dst, dst.PaletteUsed());
      } else {
        TPxBitmap rgb;
        rgb.SetMinFileSize(dst.MinFileSize());
        if (!rgb.Allocate(w, h, px24RGB)) return;
        ConvertPixels(src, rgb);
        QuantizeTo8p(rgb, dst, dst.PaletteUsed());
      }
      return;
    case pxnull:
      return;
    default:
      break;
  }
  if (src.PixelFormat() == px24RGB && to == px8g) {
    // the common case, without the detour through 16 bits
    for (int y = 0; y < h; ++y) {
      const uint8_t* p = src.ReadRow(y);
      uint8_t* out = dst.GetRow(y);
      for (int x = 0; x < w; ++x, p += 3) out[x] = GrayOf(p[2], p[1], p[0]);
    }
    return;
  }
  std::vector<Wide> wide(static_cast<size_t>(w));
  for (int y = 0; y < h; ++y) {
    DecodeRow(src, src.GetRow(y), wide.data());
    EncodeRow(to, wide.data(), dst.GetRow(y), w);
  }
}

// The only changes platform-bitmap storage supports.
bool PlatformConvertible(TPxPixelFormat from, TPxPixelFormat to) {
  return (from == px1g && to == px24RGB) || (from == px24RGB && (to == px1g || to == px8g));
}

}  // namespace

void TPxBitmap::ConvertFrom(TPxBitmap* tmp) { ConvertPixels(*tmp, *this); }

void TPxBitmap::CopyAndConvertFormat(const TPxBitmap* source) {
  if (!source || source == this || IsEmpty() || source->IsEmpty()) return;
  if (source->fWidth != fWidth || source->fHeight != fHeight || fLocation == pxTBitmap) return;
  ConvertPixels(*source, *this);
}

void TPxBitmap::SetPixelFormat(TPxPixelFormat f) {
  if (f == fPixelFormat || static_cast<int>(f) >= kPxPixelFormatCount) return;
  if (IsEmpty()) {
    // No pixels yet: a size stored by SetWidth/SetHeight takes the format now.
    if (f != pxnull && fWidth > 0 && fHeight > 0) {
      Allocate(fWidth, fHeight, f);
    } else {
      fPixelFormat = f;
      fBitCount = PixelFormatBits(f);
      fChannelCount = PixelFormatChannels(f);
    }
    return;
  }
  if (f == pxnull) {
    FreeImage(true);
    fPixelFormat = pxnull;
    fBitCount = fChannelCount = 0;
    return;
  }
  if (fLocation == pxTBitmap && !PlatformConvertible(fPixelFormat, f)) return;

  // Rebuild in place: the old pixels move to a temporary buffer and come back
  // converted; on failure they are handed back untouched.
  const TPxLocation location = fLocation;
  auto tmp = std::make_unique<TPxBitmap>();
  SwitchTo(tmp.get());
  fLocation = location;
  if (!Allocate(tmp->fWidth, tmp->fHeight, f)) {
    tmp->SwitchTo(this);
    return;
  }
  ConvertFrom(tmp.get());
  // The alpha channel does not depend on the pixel format.
  fAlphaChannel = tmp->fAlphaChannel;
  tmp->fAlphaChannel = nullptr;
}

}  // namespace velmora
