// Tone and colour point operations: every output pixel depends on its own
// input pixel only, so both are table lookups built once per call.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "processing/Adjust.h"
#include "imaging/Parallel.h"
#include "processing/PxRoutines.h"

namespace velmora {

namespace {

int ClampByte(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, 0, 255)); }

// Truncation of a factor computed in double; absurd arguments are held to a
// range where the integer tables cannot overflow.
int64_t TruncFactor(double v) { return static_cast<int64_t>(std::clamp(v, -16777216.0, 16777216.0)); }

// Clips the rectangle to the image; false when nothing is left.
bool ClipRect(const TPxBitmap* bmp, int& x1, int& y1, int& x2, int& y2) {
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  x2 = std::min(x2, bmp->Width());
  y2 = std::min(y2, bmp->Height());
  return x2 > x1 && y2 > y1;
}

// Runs perRow over rows y1 .. y2-1 of a 24-bit image in parallel, reporting
// progress(rowIndex) for each finished row in order.
template <class RowFn, class ProgressFn>
void ForEachRow24(TPxBitmap* bmp, int x1, int y1, int x2, int y2, RowFn perRow,
                  ProgressFn percent, void* sender, const TPxProgressEvent& onProgress) {
  const int h = y2 - y1;
  bmp->MakeUnique();  // once, before the rows are shared out
  auto work = [&](int begin, int end) {
    for (int r = begin; r < end; ++r) {
      TRGB* px = reinterpret_cast<TRGB*>(bmp->GetRow(y1 + r)) + x1;
      perRow(px, x2 - x1);
    }
  };
  std::function<void(int)> done;
  if (onProgress) done = [&](int r) { onProgress(sender, percent(r, h)); };
  ParallelItems(h, std::max(1, h / 64), static_cast<int64_t>(x2 - x1) * 3, work, done);
}

// Progress of the adjustment after row r of h.
int Percent(int r, int h) { return static_cast<int>(static_cast<double>(r) / h * 100); }

}  // namespace

TRGB HSVToRGB(int H, int S, int V) {
  // One wrap as the formula expects; a full modulo for angles further out,
  // which gives the same colour for every angle the single wrap handles.
  if (H < 0)
    H += 360;
  else if (H > 359)
    H -= 360;
  H %= 360;
  if (H < 0) H += 360;
  S = std::clamp(S, 0, 99);
  V = std::clamp(V, 0, 99);
  int r, g, b;
  if (S == 0) {
    r = g = b = V;
  } else {
    const int f = H % 60, i = H / 60, c = V * S;
    const int p = V - c / 99;
    const int q = V - (c * f) / 5940;
    const int t = V - (c * (60 - f)) / 5940;
    switch (i) {
      case 0: r = V, g = t, b = p; break;
      case 1: r = q, g = V, b = p; break;
      case 2: r = p, g = V, b = t; break;
      case 3: r = p, g = q, b = V; break;
      case 4: r = t, g = p, b = V; break;
      default: r = V, g = p, b = q; break;
    }
  }
  auto scale = [](int x) { return static_cast<uint8_t>(std::nearbyint(x / 99.0 * 255)); };
  return TRGB{scale(b), scale(g), scale(r)};
}

TAdjustTables BuildAdjustTables(int brightness, int contrast, int saturation) {
  TAdjustTables t;
  const int64_t s = TruncFactor((saturation / 100.0 + 1) * 256);
  const int64_t b = TruncFactor((brightness / 100.0 + 1) * 256);
  if (contrast == 100) contrast = 99;  // 100 would make the factor infinite
  const double k = contrast > 0 ? 1 / std::cos(contrast * std::numbers::pi / 200)
                                : std::cos(contrast * 0.015708);
  std::array<uint8_t, 256> U{};
  for (int i = 0; i < 256; ++i) {
    const double v = std::nearbyint((i - 170) * k + 170);
    U[static_cast<size_t>(i)] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
  }
  for (int j = 0; j < 256; ++j) {
    const int tt = ClampByte((b * j + 256 - b) / 256);
    t.T[static_cast<size_t>(j)] = U[static_cast<size_t>(tt)];
  }
  for (int v = 0; v < 256; ++v) t.E[static_cast<size_t>(v)] = static_cast<int32_t>(((v + 1) * s) >> 8);
  for (int g = 0; g < 256; ++g) {
    const int32_t q = g - t.E[static_cast<size_t>(g)];
    t.Q[static_cast<size_t>(3 * g)] = t.Q[static_cast<size_t>(3 * g + 1)] = t.Q[static_cast<size_t>(3 * g + 2)] = q;
  }
  return t;
}

void AdjustBrightnessContrastSaturationRoutine(TPxBitmap* bmp, int x1, int y1, int x2, int y2,
                                               int brightness, int contrast, int saturation,
                                               void* sender, const TPxProgressEvent& onProgress) {
  if (bmp == nullptr || bmp->PixelFormat() != px24RGB || !ClipRect(bmp, x1, y1, x2, y2)) return;
  const TAdjustTables tab = BuildAdjustTables(brightness, contrast, saturation);
  // For ordinary factors Q + E spans about a thousand values: a table of
  // T[clamp(i)] over that span takes the clamp out of the pixel loop.
  const auto [qMin, qMax] = std::minmax_element(tab.Q.begin(), tab.Q.end());
  const auto [eMin, eMax] = std::minmax_element(tab.E.begin(), tab.E.end());
  const int64_t lo = int64_t{*qMin} + *eMin, hi = int64_t{*qMax} + *eMax;
  if (hi - lo < 65536) {
    std::vector<uint8_t> ct(static_cast<size_t>(hi - lo + 1));
    for (int64_t i = lo; i <= hi; ++i) ct[static_cast<size_t>(i - lo)] = tab.T[static_cast<size_t>(ClampByte(i))];
    std::array<int32_t, 768> qs{};  // Q shifted so that Q + E indexes ct
    for (size_t i = 0; i < qs.size(); ++i) qs[i] = static_cast<int32_t>(tab.Q[i] - lo);
    const uint8_t* c = ct.data();
    const int32_t* e = tab.E.data();
    auto perRow = [&qs, c, e](TRGB* px, int n) {
      for (int x = 0; x < n; ++x) {
        TRGB& p = px[x];
        const int32_t q = qs[static_cast<size_t>(p.r + p.g + p.b)];
        p = TRGB{c[q + e[p.b]], c[q + e[p.g]], c[q + e[p.r]]};
      }
    };
    ForEachRow24(bmp, x1, y1, x2, y2, perRow, Percent, sender, onProgress);
    return;
  }
  auto perRow = [&tab](TRGB* px, int n) {
    for (int x = 0; x < n; ++x) {
      TRGB& p = px[x];
      const int32_t q = tab.Q[static_cast<size_t>(p.r + p.g + p.b)];
      auto one = [&](uint8_t c) {
        return tab.T[static_cast<size_t>(ClampByte(int64_t{q} + tab.E[c]))];
      };
      p = TRGB{one(p.b), one(p.g), one(p.r)};
    }
  };
  ForEachRow24(bmp, x1, y1, x2, y2, perRow, Percent, sender, onProgress);
}

std::vector<TRGB> BuildColorizeTable(int hue, int saturation, double luminosity) {
  const TPxGrayWeights& gw = GrayWeights();
  const int maxL = ((gw.r + gw.g + gw.b) * 255) >> 8;
  std::vector<TRGB> table(static_cast<size_t>(std::max(maxL, 0) + 1));
  for (int L = 0; L <= maxL; ++L) {
    // Held to a range the int conversion can take; HSVToRGB clamps to 0..99.
    const double v = std::clamp(luminosity * L, -1000.0, 1000.0);
    table[static_cast<size_t>(L)] = HSVToRGB(hue, saturation, static_cast<int>(v));
  }
  return table;
}

void ColorizeRoutine(TPxBitmap* bmp, int x1, int y1, int x2, int y2, int hue, int saturation,
                     double luminosity, void* sender, const TPxProgressEvent& onProgress) {
  if (bmp == nullptr) return;
  const TPxGrayWeights& gw = GrayWeights();
  // Each pixel's result depends only on its weighted brightness L, so the
  // colour of every L is computed once.
  const std::vector<TRGB> table = BuildColorizeTable(hue, saturation, luminosity);
  const int maxL = static_cast<int>(table.size()) - 1;
  auto lum = [&gw, maxL](const TRGB& p) {
    return std::clamp((gw.r * p.r + gw.g * p.g + gw.b * p.b) >> 8, 0, maxL);
  };

  if (bmp->PixelFormat() == px8p) {
    TRGB* pal = bmp->Palette();
    for (int i = 0; pal != nullptr && i < std::min(bmp->PaletteLen(), 256); ++i)
      pal[i] = table[static_cast<size_t>(lum(pal[i]))];
    return;
  }
  if (bmp->PixelFormat() != px24RGB || !ClipRect(bmp, x1, y1, x2, y2)) return;
  auto perRow = [&](TRGB* px, int n) {
    for (int x = 0; x < n; ++x) px[x] = table[static_cast<size_t>(lum(px[x]))];
  };
  auto percent = [](int r, int h) { return static_cast<int>(r * (100.0 / h)); };
  ForEachRow24(bmp, x1, y1, x2, y2, perRow, percent, sender, onProgress);
}

}  // namespace velmora
