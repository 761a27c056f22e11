// Rotation and mirroring of a whole image, alpha channel included.
//
// Rotations build the result in a new buffer of the same storage kind and
// then hand it to the image (SwitchTo), so the image object stays the same
// and a failed allocation leaves it untouched. Flips work in place: they
// only swap pixels, so nothing needs to be allocated.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

#include "imaging/Parallel.h"
#include "processing/PxRoutines.h"

namespace velmora {

namespace {

constexpr int kTile = 64;  // quarter turns move square tiles to stay in cache

// Bytes per pixel; 0 for 1-bit rows (moved bit by bit) and no format.
int PixelBytesOf(TPxPixelFormat f) { return PixelFormatBits(f) / 8; }

// Row addresses of a picture that is written (non-const) or only read.
std::vector<uint8_t*> RowTable(TPxBitmap* bmp) {
  std::vector<uint8_t*> rows(static_cast<size_t>(bmp->Height()));
  for (int y = 0; y < bmp->Height(); ++y) rows[static_cast<size_t>(y)] = bmp->GetRow(y);
  return rows;
}
std::vector<uint8_t*> RowTable(const TPxBitmap* bmp) {
  std::vector<uint8_t*> rows(static_cast<size_t>(bmp->Height()));
  for (int y = 0; y < bmp->Height(); ++y)
    rows[static_cast<size_t>(y)] = const_cast<uint8_t*>(bmp->ReadRow(y));  // never written through
  return rows;
}

bool Bit(const uint8_t* row, int x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; }
void SetBit(uint8_t* row, int x) { row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7)); }

// A buffer for the result of `like`: same storage kind, alignment and file
// threshold, so the image keeps them after taking over the pixels.
std::unique_ptr<TPxBitmap> NewLike(const TPxBitmap* like, int width, int height) {
  auto out = std::make_unique<TPxBitmap>();
  out->SetLocation(like->Location());
  out->SetMinFileSize(like->MinFileSize());
  out->SetBitAlignment(like->BitAlignment());
  if (!out->Allocate(width, height, like->PixelFormat())) return nullptr;
  if (like->PixelFormat() == px8p && like->Palette() != nullptr && out->Palette() != nullptr)
    std::copy_n(like->Palette(), std::min(like->PaletteLen(), out->PaletteLen()), out->Palette());
  return out;
}

// --- quarter and half turns ------------------------------------------------

// Source position of result pixel (x', y') for Q counter-clockwise quarter
// turns of a W x H source. Q is a template argument so the pixel loops
// carry no switch.
template <int Q>
void QuarterSource(int W, int H, int xr, int yr, int& sx, int& sy) {
  if constexpr (Q == 1) sx = W - 1 - yr, sy = xr;
  else if constexpr (Q == 2) sx = W - 1 - xr, sy = H - 1 - yr;
  else if constexpr (Q == 3) sx = yr, sy = H - 1 - xr;
  else sx = xr, sy = yr;
}

template <int B, int Q>
void MovePixels(const std::vector<uint8_t*>& src, int W, int H, TPxBitmap* dst) {
  const int w = dst->Width(), h = dst->Height();
  ParallelItems(h, kTile, static_cast<int64_t>(w) * B, [&](int begin, int end) {
    for (int bx = 0; bx < w; bx += kTile) {
      const int ex = std::min(w, bx + kTile);
      for (int yr = begin; yr < end; ++yr) {
        uint8_t* out = dst->GetRow(yr);
        for (int xr = bx; xr < ex; ++xr) {
          int sx, sy;
          QuarterSource<Q>(W, H, xr, yr, sx, sy);
          std::memcpy(out + static_cast<size_t>(xr) * B, src[static_cast<size_t>(sy)] + static_cast<size_t>(sx) * B, B);
        }
      }
    }
  }, nullptr);
}

template <int Q>
void MoveBits(const std::vector<uint8_t*>& src, int W, int H, TPxBitmap* dst) {
  dst->Fill(0);  // only set bits are copied
  for (int yr = 0; yr < dst->Height(); ++yr) {
    uint8_t* out = dst->GetRow(yr);
    for (int xr = 0; xr < dst->Width(); ++xr) {
      int sx, sy;
      QuarterSource<Q>(W, H, xr, yr, sx, sy);
      if (Bit(src[static_cast<size_t>(sy)], sx)) SetBit(out, xr);
    }
  }
}

template <int Q>
void RotateQuarters(const std::vector<uint8_t*>& rows, int W, int H, int bytes, TPxBitmap* dst) {
  switch (bytes) {
    case 1: MovePixels<1, Q>(rows, W, H, dst); return;
    case 2: MovePixels<2, Q>(rows, W, H, dst); return;
    case 3: MovePixels<3, Q>(rows, W, H, dst); return;
    case 4: MovePixels<4, Q>(rows, W, H, dst); return;
    case 6: MovePixels<6, Q>(rows, W, H, dst); return;
    default: MoveBits<Q>(rows, W, H, dst); return;
  }
}

void RotateExact(const TPxBitmap* src, TPxBitmap* dst, int q) {
  const std::vector<uint8_t*> rows = RowTable(src);
  const int W = src->Width(), H = src->Height(), bytes = PixelBytesOf(src->PixelFormat());
  switch (q) {
    case 1: RotateQuarters<1>(rows, W, H, bytes, dst); return;
    case 2: RotateQuarters<2>(rows, W, H, bytes, dst); return;
    case 3: RotateQuarters<3>(rows, W, H, bytes, dst); return;
    default: RotateQuarters<0>(rows, W, H, bytes, dst); return;
  }
}

// --- general angles --------------------------------------------------------

struct TGeneralMap {
  double c, s;             // cos and sin of the angle
  double cx, cy, cxr, cyr;  // centres of source and result
};

TGeneralMap MakeMap(double a, int W, int H, int Wr, int Hr) {
  return TGeneralMap{std::cos(a), std::sin(a), (W - 1) / 2.0, (H - 1) / 2.0, (Wr - 1) / 2.0,
                     (Hr - 1) / 2.0};
}

int Nearest(double v) { return static_cast<int>(std::nearbyint(v)); }

std::function<void(int)> RowProgress(int height, void* sender, const TPxProgressEvent& onProgress) {
  if (!onProgress) return nullptr;
  return [height, sender, &onProgress](int y) {
    onProgress(sender, static_cast<int>(static_cast<int64_t>(y) * 100 / height));
  };
}

// Nearest neighbour through rounded per-column and per-row offsets; `dst`
// is already filled with the background.
void RotateNearest(const TPxBitmap* src, TPxBitmap* dst, const TGeneralMap& m,
                   const std::function<void(int)>& rowDone) {
  const int W = src->Width(), H = src->Height(), Wr = dst->Width(), Hr = dst->Height();
  std::vector<int> X(static_cast<size_t>(Wr)), Y(static_cast<size_t>(Wr));
  for (int xr = 0; xr < Wr; ++xr) {
    X[static_cast<size_t>(xr)] = Nearest((xr - m.cxr) * m.c + m.cx);
    Y[static_cast<size_t>(xr)] = Nearest((xr - m.cxr) * m.s + m.cy);
  }
  const std::vector<uint8_t*> rows = RowTable(src);
  const int B = PixelBytesOf(src->PixelFormat());
  ParallelItems(Hr, std::max(1, Hr / 64), static_cast<int64_t>(Wr) * std::max(B, 1), [&](int begin, int end) {
    for (int yr = begin; yr < end; ++yr) {
      const int dx = Nearest((yr - m.cyr) * m.s);
      const int dy = Nearest((yr - m.cyr) * m.c);
      uint8_t* out = dst->GetRow(yr);
      for (int xr = 0; xr < Wr; ++xr) {
        const int sx = X[static_cast<size_t>(xr)] - dx, sy = Y[static_cast<size_t>(xr)] + dy;
        if (sx < 0 || sx >= W || sy < 0 || sy >= H) continue;
        const uint8_t* in = rows[static_cast<size_t>(sy)];
        if (B == 0) {
          if (Bit(in, sx)) SetBit(out, xr);
        } else {
          std::memcpy(out + static_cast<size_t>(xr) * B, in + static_cast<size_t>(sx) * B, static_cast<size_t>(B));
        }
      }
    }
  }, rowDone);
}

// Smoothed rotation of byte planes with `ch` channels (24-bit colour or an
// 8-bit plane). Samples outside the source are the background, so borders
// blend into it instead of showing stairs.
struct TPlaneSampler {
  const std::vector<uint8_t*>& rows;
  int W, H, ch;
  const uint8_t* bg;
  int At(int x, int y, int k) const {
    if (x < 0 || x >= W || y < 0 || y >= H) return bg[k];
    return rows[static_cast<size_t>(y)][static_cast<size_t>(x) * ch + k];
  }
};

// Cubic convolution weights (a = -0.5) for the four taps around t in [0, 1).
std::array<double, 4> CubicWeights(double t) {
  auto w = [](double d) {
    d = std::fabs(d);
    if (d < 1) return (1.5 * d - 2.5) * d * d + 1;
    if (d < 2) return ((-0.5 * d + 2.5) * d - 4) * d + 2;
    return 0.0;
  };
  return {w(t + 1), w(t), w(1 - t), w(2 - t)};
}

uint8_t ToByte(double v) { return static_cast<uint8_t>(std::nearbyint(std::clamp(v, 0.0, 255.0))); }

void RotateSmooth(const TPlaneSampler& smp, const std::vector<uint8_t*>& out, int Wr, int Hr,
                  const TGeneralMap& m, TPxAntialiasMode mode, const std::function<void(int)>& rowDone) {
  const int ch = smp.ch;
  // Fixed point for the fast method: 16 fractional bits for positions,
  // 8 for the interpolation weights.
  constexpr double kOne = 65536.0;
  ParallelItems(Hr, std::max(1, Hr / 64), static_cast<int64_t>(Wr) * ch * 4, [&](int begin, int end) {
    for (int yr = begin; yr < end; ++yr) {
      uint8_t* o = out[static_cast<size_t>(yr)];
      const double v = yr - m.cyr;
      const double X0 = -m.cxr * m.c - v * m.s + m.cx;  // source position of x' = 0
      const double Y0 = -m.cxr * m.s + v * m.c + m.cy;
      if (mode == pxrFast) {
        int64_t fx = std::llround(X0 * kOne), fy = std::llround(Y0 * kOne);
        const int64_t sx = std::llround(m.c * kOne), sy = std::llround(m.s * kOne);
        for (int xr = 0; xr < Wr; ++xr, fx += sx, fy += sy) {
          const int x0 = static_cast<int>(fx >> 16), y0 = static_cast<int>(fy >> 16);
          const int ax = static_cast<int>((fx >> 8) & 255), ay = static_cast<int>((fy >> 8) & 255);
          for (int k = 0; k < ch; ++k) {
            const int top = smp.At(x0, y0, k) * (256 - ax) + smp.At(x0 + 1, y0, k) * ax;
            const int bottom = smp.At(x0, y0 + 1, k) * (256 - ax) + smp.At(x0 + 1, y0 + 1, k) * ax;
            o[static_cast<size_t>(xr) * ch + k] =
                static_cast<uint8_t>((top * (256 - ay) + bottom * ay + 32768) >> 16);
          }
        }
        continue;
      }
      for (int xr = 0; xr < Wr; ++xr) {
        const double X = X0 + xr * m.c, Y = Y0 + xr * m.s;
        const double flX = std::floor(X), flY = std::floor(Y);
        const double tx = X - flX, ty = Y - flY;
        const int x0 = static_cast<int>(flX), y0 = static_cast<int>(flY);
        for (int k = 0; k < ch; ++k) {
          double val;
          if (mode == pxrBilinear) {
            const double top = smp.At(x0, y0, k) * (1 - tx) + smp.At(x0 + 1, y0, k) * tx;
            const double bottom = smp.At(x0, y0 + 1, k) * (1 - tx) + smp.At(x0 + 1, y0 + 1, k) * tx;
            val = top * (1 - ty) + bottom * ty;
          } else {
            const std::array<double, 4> wx = CubicWeights(tx), wy = CubicWeights(ty);
            val = 0;
            for (int j = 0; j < 4; ++j) {
              double row = 0;
              for (int i = 0; i < 4; ++i) row += wx[static_cast<size_t>(i)] * smp.At(x0 - 1 + i, y0 - 1 + j, k);
              val += wy[static_cast<size_t>(j)] * row;
            }
          }
          o[static_cast<size_t>(xr) * ch + k] = ToByte(val);
        }
      }
    }
  }, rowDone);
}

// Any uncovered sample point maps to the background, also far outside the
// source: the coordinates are clamped so the int conversion stays defined.
bool CoordinatesFit(int W, int H, int Wr, int Hr) {
  const int64_t lim = int64_t{1} << 28;  // leaves room for 16.16 fixed point in int64
  return W < lim && H < lim && Wr < lim && Hr < lim;
}

enum class TMethod { Nearest, Bilinear, Bicubic, Fast };

// Rotates `src` (8-bit alpha or the image) into a new buffer; null when the
// result cannot be allocated.
std::unique_ptr<TPxBitmap> RotateInto(const TPxBitmap* src, int q, bool exact, double a, int Wr, int Hr,
                                      TMethod method, TColor background, bool isAlpha,
                                      const std::function<void(int)>& rowDone) {
  std::unique_ptr<TPxBitmap> dst = NewLike(src, Wr, Hr);
  if (!dst) return nullptr;
  if (exact) {
    RotateExact(src, dst.get(), q);
    return dst;
  }
  const TGeneralMap m = MakeMap(a, src->Width(), src->Height(), Wr, Hr);
  const TPxPixelFormat f = src->PixelFormat();
  if (method == TMethod::Nearest) {
    // 1-bit results start black; everything else starts as the background.
    dst->Fill(isAlpha || f == px1g ? 0.0 : static_cast<double>(background));
    RotateNearest(src, dst.get(), m, rowDone);
    return dst;
  }
  const TMethod smooth = method;
  const TPxAntialiasMode mode =
      smooth == TMethod::Bilinear ? pxrBilinear : smooth == TMethod::Bicubic ? pxrBicubic : pxrFast;
  if (f == px1g) {
    // Smoothed on a 0/255 plane, then thresholded back to bits.
    TPxBitmap plane(src->Width(), src->Height(), px8g), out(Wr, Hr, px8g);
    if (plane.IsEmpty() || out.IsEmpty()) return nullptr;
    for (int y = 0; y < src->Height(); ++y) {
      const uint8_t* in = src->ReadRow(y);
      uint8_t* p = plane.GetRow(y);
      for (int x = 0; x < src->Width(); ++x) p[x] = Bit(in, x) ? 255 : 0;
    }
    const uint8_t bg = GrayOf(ColorR(background), ColorG(background), ColorB(background)) >= 128 ? 255 : 0;
    const std::vector<uint8_t*> inRows = RowTable(&plane), outRows = RowTable(&out);
    RotateSmooth(TPlaneSampler{inRows, plane.Width(), plane.Height(), 1, &bg}, outRows, Wr, Hr, m, mode, rowDone);
    dst->Fill(0);
    for (int y = 0; y < Hr; ++y) {
      const uint8_t* p = outRows[static_cast<size_t>(y)];
      uint8_t* o = dst->GetRow(y);
      for (int x = 0; x < Wr; ++x)
        if (p[x] >= 128) SetBit(o, x);
    }
    return dst;
  }
  const uint8_t bg[3] = {static_cast<uint8_t>(isAlpha ? 0 : ColorB(background)),
                         static_cast<uint8_t>(isAlpha ? 0 : ColorG(background)),
                         static_cast<uint8_t>(isAlpha ? 0 : ColorR(background))};
  const std::vector<uint8_t*> inRows = RowTable(src), outRows = RowTable(dst.get());
  const int ch = f == px24RGB ? 3 : 1;
  RotateSmooth(TPlaneSampler{inRows, src->Width(), src->Height(), ch, bg}, outRows, Wr, Hr, m, mode, rowDone);
  return dst;
}

// --- flips -------------------------------------------------------------------

constexpr std::array<uint8_t, 256> kReversedBits = [] {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    int r = 0;
    for (int b = 0; b < 8; ++b)
      if (i & (1 << b)) r |= 0x80 >> b;
    t[static_cast<size_t>(i)] = static_cast<uint8_t>(r);
  }
  return t;
}();

template <int B>
void MirrorRow(uint8_t* row, int W) {
  uint8_t tmp[B];
  for (int l = 0, r = W - 1; l < r; ++l, --r) {
    uint8_t* pl = row + static_cast<size_t>(l) * B;
    uint8_t* pr = row + static_cast<size_t>(r) * B;
    std::memcpy(tmp, pl, B);
    std::memcpy(pl, pr, B);
    std::memcpy(pr, tmp, B);
  }
}

// 1 bit: bytes in reverse order with their bits reversed, then shifted so
// that the last pixel lands first when the width is not a multiple of 8.
void MirrorBits(uint8_t* row, int W, std::vector<uint8_t>& tmp) {
  const int nb = (W + 7) / 8;
  const int shift = (8 - W % 8) % 8;
  tmp.resize(static_cast<size_t>(nb) + 1);
  for (int j = 0; j < nb; ++j) tmp[static_cast<size_t>(j)] = kReversedBits[row[nb - 1 - j]];
  tmp[static_cast<size_t>(nb)] = 0;
  for (int j = 0; j < nb; ++j) {
    const unsigned hi = static_cast<unsigned>(tmp[static_cast<size_t>(j)]) << shift;
    const unsigned lo = shift ? tmp[static_cast<size_t>(j) + 1] >> (8 - shift) : 0u;
    row[j] = static_cast<uint8_t>(hi | lo);
  }
}

void FlipPixels(TPxBitmap* bmp, TFlipDirection direction) {
  const int W = bmp->Width(), H = bmp->Height();
  const int B = PixelBytesOf(bmp->PixelFormat());
  if (direction == fdVertical) {
    const size_t len = static_cast<size_t>(bmp->Rowlen());
    ParallelItems(H / 2, std::max(1, H / 128), static_cast<int64_t>(len), [&](int begin, int end) {
      std::vector<uint8_t> tmp(len);
      for (int y = begin; y < end; ++y) {
        uint8_t* a = bmp->GetRow(y);
        uint8_t* b = bmp->GetRow(H - 1 - y);
        std::memcpy(tmp.data(), a, len);
        std::memcpy(a, b, len);
        std::memcpy(b, tmp.data(), len);
      }
    }, nullptr);
    return;
  }
  ParallelItems(H, std::max(1, H / 64), static_cast<int64_t>(W) * std::max(B, 1), [&](int begin, int end) {
    std::vector<uint8_t> tmp;
    for (int y = begin; y < end; ++y) {
      uint8_t* row = bmp->GetRow(y);
      switch (B) {
        case 1: MirrorRow<1>(row, W); break;
        case 2: MirrorRow<2>(row, W); break;
        case 3: MirrorRow<3>(row, W); break;
        case 4: MirrorRow<4>(row, W); break;
        case 6: MirrorRow<6>(row, W); break;
        default: MirrorBits(row, W, tmp); break;
      }
    }
  }, nullptr);
}

}  // namespace

bool RotateRoutine(TPxBitmap* bmp, double angle, bool antialias, TPxAntialiasMode mode,
                   TColor background, void* sender, const TPxProgressEvent& onProgress) {
  if (bmp == nullptr || bmp->IsEmpty() || angle == 0 || !std::isfinite(angle)) return false;
  const TPxPixelFormat f = bmp->PixelFormat();
  if (f != px1g && PixelBytesOf(f) == 0) return false;
  const int W = bmp->Width(), H = bmp->Height();

  // Whole multiples of 90 degrees are exact moves; fmod is exact, so any
  // size of angle is recognised.
  const double turn = std::fmod(angle, 360.0);
  const bool exact = std::trunc(angle) == angle && std::fmod(turn, 90.0) == 0;
  const int q = exact ? (static_cast<int>(turn / 90) + 4) % 4 : 0;
  const double a = angle * std::numbers::pi / 180;
  int Wr, Hr;
  if (exact) {
    Wr = q % 2 ? H : W;
    Hr = q % 2 ? W : H;
  } else {
    const double wr = std::nearbyint(std::fabs(std::cos(a) * W) + std::fabs(std::sin(a) * H));
    const double hr = std::nearbyint(std::fabs(std::sin(a) * W) + std::fabs(std::cos(a) * H));
    if (!(wr >= 1 && hr >= 1 && wr < 2147483647.0 && hr < 2147483647.0)) return false;
    Wr = static_cast<int>(wr);
    Hr = static_cast<int>(hr);
    if (!CoordinatesFit(W, H, Wr, Hr)) return false;
  }

  TMethod method = TMethod::Nearest;
  if (antialias && (f == px24RGB || f == px1g)) {
    if (f == px24RGB && mode == pxrBilinear)
      method = TMethod::Bilinear;
    else if (f == px24RGB && mode == pxrBicubic)
      method = TMethod::Bicubic;
    else
      method = TMethod::Fast;
  }

  // The alpha channel first, so that a failure leaves everything as it was.
  // One that does not match the image cannot be turned with it and goes
  // with the old pixels.
  std::unique_ptr<TPxBitmap> alpha;
  if (TPxBitmap* srcAlpha = bmp->AlphaChannelIfAny();
      srcAlpha != nullptr && srcAlpha->Width() == W && srcAlpha->Height() == H) {
    alpha = RotateInto(srcAlpha, q, exact, a, Wr, Hr, method, 0, true, nullptr);
    if (!alpha) return false;
  }
  std::unique_ptr<TPxBitmap> result =
      RotateInto(bmp, q, exact, a, Wr, Hr, method, background, false, RowProgress(Hr, sender, onProgress));
  if (!result) return false;

  result->SwitchTo(bmp);  // frees the old pixels and alpha channel
  bmp->SetFull(false);    // the background fill may have set it
  if (alpha) {
    alpha->SyncFull();
    bmp->SetAlphaChannel(alpha.release());
  }
  return true;
}

bool FlipRoutine(TPxBitmap* bmp, TFlipDirection direction) {
  if (bmp == nullptr || bmp->IsEmpty()) return false;
  const TPxPixelFormat f = bmp->PixelFormat();
  if (f != px1g && PixelBytesOf(f) == 0) return false;
  FlipPixels(bmp, direction);
  // The bits after the last pixel of a 1-bit row change, so Full may not hold.
  if (f == px1g && direction == fdHorizontal) bmp->SetFull(false);
  if (TPxBitmap* alpha = bmp->AlphaChannelIfAny();
      alpha != nullptr && alpha->Width() == bmp->Width() && alpha->Height() == bmp->Height())
    FlipPixels(alpha, direction);
  return true;
}

}  // namespace velmora
