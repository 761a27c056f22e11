/*
 * Draws a source bitmap onto a 24-bit target and merges bitmaps that carry alpha.
 * RenderToTPxBitmap clips the draw with ClipRects and decides whether alpha is used. It may first
 * resample the clipped area and redraw the result 1:1. It then picks a Mode and builds or reuses
 * the row pointer and column/row lookup tables. ParallelRows splits the target rows into bands,
 * each painted by LayerPainter::Rows through its own SourceRows reader. SampleForDraw produces the
 * same samples into a separate bitmap, and MergeWithAlpha composites over the target's alpha
 * channel with MergeOverRow.
 */
#include "imaging/Render.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "imaging/Opacity.h"
#include "imaging/Parallel.h"

namespace velmora {

namespace {

inline uint8_t RoundByte(double v) { return RoundHalfEvenByte(v); }

// 0 draws nothing (the renderer returns early); 255 is full strength.
int ClampTransparency(int t) { return std::clamp(t, 0, 255); }

// Destination and source rectangles after clipping.
struct Clip {
  // x0, y0, dw, dh: clipped destination; sx, sy, sw, sh: clipped source; rx, ry: source pixels per
  // destination pixel, from the unclipped sizes.
  int x0, y0, dw, dh, sx, sy, sw, sh;
  double rx, ry;
};

// Clips one axis at the start and end of the destination (sizes already > 0).
// Returns false when nothing remains.
bool ClipAxis(int64_t dstLen, int64_t srcLen, int64_t& p0, int64_t& dlen, int64_t& sp,
              int64_t& slen, double r) {
  // A start before 0 skips round(-p0·r) source pixels; e.g. p0 = -3, r = 2 gives k = 6, dlen
  // shrinks by 3 and sp moves on by 6.
  if (p0 < 0) {
    int64_t k = static_cast<int64_t>(std::nearbyint(static_cast<double>(-p0) * r));
    dlen += p0;
    slen -= k;
    sp += k;
    p0 = 0;
  }
  // The overhang past the end drops trunc(overhang·r) source pixels; e.g. dstLen 100, p0 90, dlen
  // 20, r 0.5 drop 5 source pixels and leave dlen 10.
  if (p0 + dlen > dstLen) {
    slen -= static_cast<int64_t>(std::trunc(static_cast<double>(p0 + dlen - dstLen) * r));
    dlen = dstLen - p0;
  }
  // Clamp into both buffers.
  if (sp < 0) {
    slen += sp;
    sp = 0;
  }
  if (sp + slen > srcLen) slen = srcLen - sp;
  return dlen > 0 && slen > 0;
}

bool ClipRects(int dstW, int dstH, int srcW, int srcH, int xDst, int yDst, int dxDst, int dyDst,
               int xSrc, int ySrc, int dxSrc, int dySrc, Clip* c) {
  if (dxDst <= 0 || dyDst <= 0 || dxSrc <= 0 || dySrc <= 0) return false;
  // Starts at or past the far edge are rejected here; negative starts are clipped by ClipAxis.
  if (xDst >= dstW || yDst >= dstH) return false;
  // The ratios come from the requested sizes, so clipping never changes the scale.
  c->rx = static_cast<double>(dxSrc) / dxDst;
  c->ry = static_cast<double>(dySrc) / dyDst;
  // Widened to int64_t so that start plus length cannot overflow.
  int64_t x0 = xDst, y0 = yDst, dw = dxDst, dh = dyDst, sx = xSrc, sy = ySrc, sw = dxSrc,
          sh = dySrc;
  if (!ClipAxis(dstW, srcW, x0, dw, sx, sw, c->rx)) return false;
  if (!ClipAxis(dstH, srcH, y0, dh, sy, sh, c->ry)) return false;
  *c = Clip{static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(dw),
            static_cast<int>(dh), static_cast<int>(sx), static_cast<int>(sy),
            static_cast<int>(sw), static_cast<int>(sh), c->rx, c->ry};
  return true;
}

// Source position of each of n destination positions: Trunc(i·r + s0),
// clamped to the source buffer.
void BuildLut(std::vector<int>& lut, int n, double r, int s0, int srcLen) {
  // For r > 0 the entries never decrease; e.g. r = 0.5, s0 = 10 gives 10, 10, 11, 11.
  lut.resize(n);
  for (int i = 0; i < n; ++i) {
    double v = std::trunc(i * r + s0);
    // Clamping keeps every entry a valid index, even for negative or overlong source rectangles.
    lut[i] = v < 0 ? 0 : (v >= srcLen ? srcLen - 1 : static_cast<int>(v));
  }
}

// Only the length and the range of the entries are checked, not the scale or origin the table was
// built with.
bool LutFits(const std::vector<int>& lut, int n, int srcLen) {
  if (static_cast<int>(lut.size()) != n) return false;
  for (int v : lut)
    if (v < 0 || v >= srcLen) return false;
  return true;
}

// The source pixels under a draw's columns, read as 24-bit row by row: the
// one row reader of the renderer, the nearest sampler and the merger. Each
// thread keeps its own.
class SourceRows {
public:
  // columns[i] is the source column of drawn column i (n entries, inside
  // the buffer); alpha is null when alpha is not in use.
  SourceRows(const TPxBitmap& src, const TPxBitmap* alpha, const int* columns, int n)
      : fSrc(src), fAlpha(alpha), fColumns(columns), fN(n),
        fDirect24(src.PixelFormat() == px24RGB),
        fContiguous(n > 0 && columns[n - 1] - columns[0] == n - 1),
        fConverted(fDirect24 ? 0 : src.Width()), fGathered(fContiguous ? 0 : n),
        fGatheredAlpha(alpha && !fContiguous ? n : 0) {}

  // Contiguity is judged from the first and last entries alone, which for the nondecreasing tables
  // used here means the columns are consecutive.
  bool Contiguous() const { return fContiguous; }

  // The pixels of source row sy under the columns; valid until the next call.
  const TRGB* Pixels(int sy) {
    // Contiguous columns point straight into the row without a copy; other columns are gathered
    // into fGathered.
    const TRGB* row = WholeRow(sy);
    if (fContiguous) return row + fColumns[0];
    for (int i = 0; i < fN; ++i) fGathered[i] = row[fColumns[i]];
    return fGathered.data();
  }
  // The same pixels written to out (no copy kept).
  void PixelsTo(int sy, TRGB* out) {
    // Lets kCopy gather scattered columns straight into the target without the intermediate
    // buffer.
    const TRGB* row = WholeRow(sy);
    for (int i = 0; i < fN; ++i) out[i] = row[fColumns[i]];
  }
  // The alpha values of source row sy under the columns; null without alpha.
  const uint8_t* Alpha(int sy) {
    if (!fAlpha) return nullptr;
    // DrawUsesAlpha and the merger only pass a px8g alpha of the source's size, so one byte per
    // pixel can be read in place.
    const uint8_t* row = fAlpha->ReadRow(sy);
    if (fContiguous) return row + fColumns[0];
    for (int i = 0; i < fN; ++i) fGatheredAlpha[i] = row[fColumns[i]];
    return fGatheredAlpha.data();
  }

private:
  const TRGB* WholeRow(int sy) {
    // 24-bit rows are read in place; other formats are converted whole and cached by row index, so
    // a source row repeated by upscaling is converted once.
    if (fDirect24) return reinterpret_cast<const TRGB*>(fSrc.ReadRow(sy));
    if (sy != fConvertedRow) ReadRow24(fSrc, sy, 0, fSrc.Width(), fConverted.data());
    fConvertedRow = sy;
    return fConverted.data();
  }

  const TPxBitmap& fSrc;
  const TPxBitmap* fAlpha;
  const int* fColumns;
  int fN;
  bool fDirect24, fContiguous;
  std::vector<TRGB> fConverted, fGathered;
  std::vector<uint8_t> fGatheredAlpha;
  // -1: no row converted yet.
  int fConvertedRow = -1;
};

// The row loop of the renderer and the merger: for each target row y in
// [yb, ye) that `reuse(y)` does not take care of, paint(y, s, a) gets the
// pixels of source row sourceRow(y) under the drawn columns and their
// alpha (null when alpha is not in use).
template <class SourceRowOf, class Reuse, class Paint>
void ForEachDrawnRow(SourceRows& in, int yb, int ye, SourceRowOf sourceRow, Reuse reuse,
                     Paint paint) {
  for (int y = yb; y < ye; ++y) {
    // A row taken care of by reuse is not read at all.
    if (reuse(y)) continue;
    const int sy = sourceRow(y);
    paint(y, in.Pixels(sy), in.Alpha(sy));
  }
}

// For callers that paint every row.
constexpr auto kNoReuse = [](int) { return false; };

// How a layer's pixels land, chosen once per layer.
enum class Mode {
  kCopy,      // opaque pxlNormal: copy the source pixels
  kLut,       // byte-table operation, weighting folded into the tables
  kLutAlpha,  // byte-table operation, weighted per pixel by alpha
  kPixel,     // whole-pixel operation, then weighting
};

// The settings of one layer's draw. Rows is const and makes its own SourceRows and scratch buffer,
// so bands can run it on different threads at once.
struct LayerPainter {
  const TPxBitmap* src = nullptr;
  const TPxBitmap* alpha = nullptr;  // null when alpha is not in use
  // Indexed by absolute target row.
  uint8_t* const* dstRows = nullptr;
  // xl is indexed by column - x0 and yl by row - y0.
  const int* xl = nullptr;
  const int* yl = nullptr;
  int x0 = 0, y0 = 0;  // clipped destination origin (index base of xl, yl)
  int xa = 0, xb = 0;  // drawn columns [xa, xb)
  // Allows a row to be copied from the row above instead of drawn.
  bool solid = false;
  Mode mode = Mode::kCopy;
  TPxRenderOperation op = pxlNormal;
  int weight = 255;  // clamped transparency
  bool opaque = true;
  // plan[y & 1] is used, so even and odd target rows can follow different rules.
  TPxChannelPlan plan[2]{};  // by target row parity

  void Rows(int yb, int ye) const {
    const int n = xb - xa;
    // The update rect may start the drawn columns past x0, so the table is entered at xa - x0.
    SourceRows in(*src, alpha, xl + (xa - x0), n);
    // Scratch is only needed when a whole-pixel blend must be weighed afterwards.
    std::vector<TRGB> blended(mode == Mode::kPixel && !opaque ? n : 0);
    auto target = [&](int y) { return reinterpret_cast<TRGB*>(dstRows[y]) + xa; };
    auto sourceRow = [&](int y) { return yl[y - y0]; };
    // On a uniform target a row drawn from the same source row as the one
    // above comes out the same.
    auto reuse = [&](int y) {
      // The first row of a band is never reused, since the row above may belong to another
      // thread's band.
      if (!solid || y == yb || yl[y - 1 - y0] != yl[y - y0]) return false;
      // 3 bytes per TRGB.
      std::memcpy(target(y), target(y - 1), static_cast<size_t>(n) * 3);
      return true;
    };
    if (mode == Mode::kCopy && !in.Contiguous()) {  // gathered straight into place
      for (int y = yb; y < ye; ++y)
        if (!reuse(y)) in.PixelsTo(sourceRow(y), target(y));
      return;
    }
    ForEachDrawnRow(in, yb, ye, sourceRow, reuse, [&](int y, const TRGB* s, const uint8_t* a) {
      TRGB* d = target(y);
      switch (mode) {
        case Mode::kCopy: std::memmove(d, s, static_cast<size_t>(n) * 3); break;
        // d is both the lower input and the output; the plan's tables hold the rule for each
        // source/dest byte pair.
        case Mode::kLut: PlanRow(plan[y & 1], s, d, d, n); break;
        case Mode::kLutAlpha: LutAlphaRow(plan[y & 1], s, a, d, n); break;
        case Mode::kPixel:
          if (opaque) {
            // At full strength the blend goes straight into the target.
            BlendRow(op, s, d, d, n, y);
          } else {
            // Otherwise the blend goes into scratch first and the target then moves toward it by
            // weight and alpha.
            BlendRow(op, s, d, blended.data(), n, y);
            WeighRow(blended.data(), a, d, n);
          }
          break;
      }
    });
  }

  void LutAlphaRow(const TPxChannelPlan& p, const TRGB* s, const uint8_t* a, TRGB* d,
                   int n) const {
    const uint8_t *lb = p.lut[0], *lg = p.lut[1], *lr = p.lut[2];
    const int cb = p.srcChannel[0], cg = p.srcChannel[1], cr = p.srcChannel[2];
    for (int i = 0; i < n; ++i) {
      // The pixel weight is the lesser of the layer weight and the pixel's alpha; zero leaves the
      // pixel.
      const int w = std::min<int>(weight, a[i]);
      if (w == 0) continue;
      // srcChannel picks which source byte (offset from b) feeds each target channel.
      const uint8_t* sp = &s[i].b;
      TRGB o = d[i];
      // Each table holds 256 × 256 entries, indexed by source byte · 256 + target byte.
      d[i].b = WeighFloor256(o.b, lb[sp[cb] * 256 + o.b], w);
      d[i].g = WeighFloor256(o.g, lg[sp[cg] * 256 + o.g], w);
      d[i].r = WeighFloor256(o.r, lr[sp[cr] * 256 + o.r], w);
    }
  }

  // d moves toward r by the layer's weight (and alpha when in use).
  void WeighRow(const TRGB* r, const uint8_t* a, TRGB* d, int n) const {
    for (int i = 0; i < n; ++i) {
      // Without alpha every pixel uses the layer weight.
      const int w = a ? std::min<int>(weight, a[i]) : weight;
      d[i].b = WeighFloor256(d[i].b, r[i].b, w);
      d[i].g = WeighFloor256(d[i].g, r[i].g, w);
      d[i].r = WeighFloor256(d[i].r, r[i].r, w);
    }
  }
};

// Tables of WeighFloor256(d, lut[s][d], w) for the distinct tables of the plans;
// plans are rewritten to point at them.
void FoldWeight(TPxChannelPlan* plans, int count, int w,
                std::vector<std::unique_ptr<uint8_t[]>>& storage) {
  // Identity tables stay as they are, since weighting toward an unchanged d gives d back.
  const uint8_t* id = IdentityLut();
  // Pairs each original table with its folded copy, so a table shared by channels or by both plans
  // is folded once.
  std::vector<std::pair<const uint8_t*, const uint8_t*>> done;
  for (int p = 0; p < count; ++p) {
    // -1 marks that the tables no longer hold the bare rule.
    plans[p].byteRule = -1;  // the tables no longer hold the bare rule
    for (auto& lut : plans[p].lut) {
      if (lut == id) continue;  // weighting r = d leaves d
      auto it = std::find_if(done.begin(), done.end(), [&](auto& e) { return e.first == lut; });
      if (it != done.end()) {
        lut = it->second;
        continue;
      }
      auto t = std::make_unique<uint8_t[]>(256 * 256);
      for (int s = 0; s < 256; ++s)
        for (int d = 0; d < 256; ++d) t[s * 256 + d] = WeighFloor256(d, lut[s * 256 + d], w);
      done.emplace_back(lut, t.get());
      lut = t.get();
      // storage owns the folded tables; it must outlive every use of the plans.
      storage.push_back(std::move(t));
    }
  }
}

// Whether a draw reads the source's alpha channel. False in *usable when
// the channel is in use but of the wrong size (nothing may be drawn then,
// rather than read outside it).
bool DrawUsesAlpha(const TPxBitmap& source, bool enableAlpha, bool* usable) {
  const TPxBitmap* alpha = source.AlphaChannelIfAny();
  // Alpha is used only when enabled, present and not flagged Full.
  const bool use = enableAlpha && alpha && !alpha->Full();
  *usable = !use || (alpha->Width() == source.Width() && alpha->Height() == source.Height() &&
                     alpha->PixelFormat() == px8g);
  return use;
}

// Whether a draw goes through ResampleRect with its filter first.
bool DrawResamples(TResampleFilter filter, int dxDst, int dyDst, int dxSrc, int dySrc,
                   TPxPixelFormat fmt) {
  // Only 24-bit and 1-bit sources at a changed size are filtered; all others are sampled nearest.
  return filter != rfNone && (dxDst != dxSrc || dyDst != dySrc) && (fmt == px24RGB || fmt == px1g);
}

// out's row y = the source's row yl[y] read as 24-bit at columns xl; alpha
// (same size as the source) alike into outAlpha when both are given.
void GatherNearest(const TPxBitmap& src, const TPxBitmap* alpha, const std::vector<int>& xl,
                   const std::vector<int>& yl, TPxBitmap* out, TPxBitmap* outAlpha) {
  const int w = static_cast<int>(xl.size());
  // Alpha is not read when there is nowhere to put it.
  if (!outAlpha) alpha = nullptr;
  // Each band builds its own SourceRows because that reader caches a converted row.
  ParallelRows(0, static_cast<int>(yl.size()), w, [&](int b, int e) {
    SourceRows in(src, alpha, xl.data(), w);
    ForEachDrawnRow(
        in, b, e, [&](int y) { return yl[static_cast<size_t>(y)]; }, kNoReuse,
        [&](int y, const TRGB* s, const uint8_t* a) {
          std::memcpy(out->GetRow(y), s, static_cast<size_t>(w) * 3);
          if (a) std::memcpy(outAlpha->GetRow(y), a, static_cast<size_t>(w));
        });
  });
}

using Kernel = double (*)(double);

// Half-open, so a point exactly between two samples counts once.
double BoxKernel(double x) { return (x >= -0.5 && x < 0.5) ? 1.0 : 0.0; }
double TriangleKernel(double x) {
  x = std::fabs(x);
  return x < 1 ? 1 - x : 0;
}
double HermiteKernel(double x) {
  x = std::fabs(x);
  return x < 1 ? (2 * x - 3) * x * x + 1 : 0;
}
double BellKernel(double x) {
  x = std::fabs(x);
  if (x < 0.5) return 0.75 - x * x;
  if (x < 1.5) return 0.5 * (x - 1.5) * (x - 1.5);
  return 0;
}
double BSplineKernel(double x) {
  x = std::fabs(x);
  if (x < 1) return 0.5 * x * x * x - x * x + 2.0 / 3.0;
  if (x < 2) return (2 - x) * (2 - x) * (2 - x) / 6;
  return 0;
}
double Sinc(double x) {
  if (x == 0) return 1;
  // Normalized sinc: sin(πx)/(πx).
  x *= 3.14159265358979323846;
  return std::sin(x) / x;
}
// Lanczos window with three lobes on each side.
double Lanczos3Kernel(double x) { return std::fabs(x) < 3 ? Sinc(x) * Sinc(x / 3) : 0; }
// Mitchell-Netravali cubic with parameters b and c.
double MitchellFamily(double x, double b, double c) {
  x = std::fabs(x);
  if (x < 1)
    return ((12 - 9 * b - 6 * c) * x * x * x + (-18 + 12 * b + 6 * c) * x * x + (6 - 2 * b)) / 6;
  if (x < 2)
    return ((-b - 6 * c) * x * x * x + (6 * b + 30 * c) * x * x + (-12 * b - 48 * c) * x +
            (8 * b + 24 * c)) /
           6;
  return 0;
}
// b = c = 1/3.
double MitchellKernel(double x) { return MitchellFamily(x, 1.0 / 3.0, 1.0 / 3.0); }
double BicubicKernel(double x) { return MitchellFamily(x, 0, 0.5); }  // Keys, a = -0.5

void KernelOf(TResampleFilter f, Kernel* k, double* support) {
  switch (f) {
    case rfTriangle:
    case rfLinear:
    case rfFastLinear:
    case rfBilinear: *k = TriangleKernel, *support = 1; return;
    case rfHermite: *k = HermiteKernel, *support = 1; return;
    case rfBell: *k = BellKernel, *support = 1.5; return;
    case rfBSpline: *k = BSplineKernel, *support = 2; return;
    case rfLanczos3: *k = Lanczos3Kernel, *support = 3; return;
    case rfMitchell: *k = MitchellKernel, *support = 2; return;
    case rfBicubic: *k = BicubicKernel, *support = 2; return;
    // Any other filter falls back to the box; rfNone is handled before this is reached.
    default: *k = BoxKernel, *support = 0.5; return;
  }
}

// Weights of source positions [first, first + count) for one output position.
struct Contribution {
  int first = 0;
  std::vector<float> w;
};

std::vector<Contribution> Contributions(int outLen, int s0, int sLen, Kernel k, double support) {
  std::vector<Contribution> out(outLen);
  const double scale = static_cast<double>(sLen) / outLen;
  const double fs = std::max(scale, 1.0);
  const double radius = support * fs;
  for (int i = 0; i < outLen; ++i) {
    const double center = (i + 0.5) * scale - 0.5;
    int lo = static_cast<int>(std::ceil(center - radius));
    int hi = static_cast<int>(std::floor(center + radius));
    // The window is cut at the source edges; normalization below makes the remaining weights still
    // add up to 1.
    lo = std::max(lo, 0);
    hi = std::min(hi, sLen - 1);
    Contribution& c = out[i];
    double sum = 0;
    std::vector<double> w;
    for (int j = lo; j <= hi; ++j) {
      double v = k((j - center) / fs);
      w.push_back(v);
      sum += v;
    }
    // An empty window or weights summing to zero fall back to the single nearest sample.
    if (w.empty() || sum == 0) {  // degenerate: nearest sample
      int j = std::clamp(static_cast<int>(std::lround(center)), 0, sLen - 1);
      // first is an absolute source position, so callers index the whole source row or column.
      c.first = s0 + j;
      c.w = {1.0f};
      continue;
    }
    c.first = s0 + lo;
    c.w.resize(w.size());
    for (size_t j = 0; j < w.size(); ++j) c.w[j] = static_cast<float>(w[j] / sum);
  }
  return out;
}

}  // namespace

bool IsBlendableFormat(TPxPixelFormat f) { return f == px24RGB || f == px32RGB || f == px48RGB; }

// Formats outside the blendable ones are always drawn as pxlNormal, whatever op is asked for.
TPxRenderOperation DrawnOperation(const TPxBitmap& source, TPxRenderOperation op) {
  return IsBlendableFormat(source.PixelFormat()) ? op : pxlNormal;
}

// Writes count pixels from column x in b, g, r order; the row pointer comes from ReadRow.
void ReadRow24(const TPxBitmap& src, int row, int x, int count, TRGB* out) {
  const uint8_t* p = src.ReadRow(row);
  switch (src.PixelFormat()) {
    case px24RGB: std::memcpy(out, p + static_cast<ptrdiff_t>(x) * 3, static_cast<size_t>(count) * 3); return;
    case px32RGB:
      for (int i = 0; i < count; ++i) {
        const uint8_t* q = p + static_cast<ptrdiff_t>(x + i) * 4;
        // The fourth byte is dropped.
        out[i] = TRGB{q[0], q[1], q[2]};
      }
      return;
    case px48RGB:
      for (int i = 0; i < count; ++i) {
        uint16_t w[3];
        std::memcpy(w, p + static_cast<ptrdiff_t>(x + i) * 6, 6);
        // The first 16-bit word goes to red and the third to blue, each by its high byte, the
        // reverse of the 24- and 32-bit order.
        out[i] = TRGB{static_cast<uint8_t>(w[2] >> 8), static_cast<uint8_t>(w[1] >> 8),
                      static_cast<uint8_t>(w[0] >> 8)};
      }
      return;
    case px8g:
    case pxCIELab:  // lightness byte as gray
      for (int i = 0; i < count; ++i) {
        // Lab pixels are 3 bytes wide; only their first byte is read.
        uint8_t g = p[static_cast<ptrdiff_t>(x + i) * (src.PixelFormat() == px8g ? 1 : 3)];
        out[i] = TRGB{g, g, g};
      }
      return;
    case px8p: {
      const TRGB* pal = src.Palette();
      const int len = src.PaletteLen();
      for (int i = 0; i < count; ++i) {
        uint8_t v = p[x + i];
        // Without a palette, or past its end, the index itself is shown as gray.
        out[i] = (pal && v < len) ? pal[v] : TRGB{v, v, v};
      }
      return;
    }
    case px16g:
      for (int i = 0; i < count; ++i) {
        uint16_t v;
        std::memcpy(&v, p + static_cast<ptrdiff_t>(x + i) * 2, 2);
        uint8_t g = static_cast<uint8_t>(v >> 8);
        out[i] = TRGB{g, g, g};
      }
      return;
    case px1g:
      for (int i = 0; i < count; ++i) {
        int c = x + i;
        // Bits run from the high bit down; e.g. column 10 is bit 5 of byte 1, and a set bit is
        // white.
        uint8_t g = ((p[c >> 3] >> (7 - (c & 7))) & 1) ? 255 : 0;
        out[i] = TRGB{g, g, g};
      }
      return;
    case px32f:
      for (int i = 0; i < count; ++i) {
        float v;
        std::memcpy(&v, p + static_cast<ptrdiff_t>(x + i) * 4, 4);
        // NaN shows as black.
        uint8_t g = std::isnan(v) ? 0 : RoundByte(static_cast<double>(v) * 255);
        out[i] = TRGB{g, g, g};
      }
      return;
    case pxCMYK:
      for (int i = 0; i < count; ++i) {
        const uint8_t* q = p + static_cast<ptrdiff_t>(x + i) * 4;
        // q[3] scales the other three inverted channels; e.g. q = {0, 255, 255, 0} gives red 255,
        // green 0, blue 0.
        const int k = 255 - q[3];
        out[i] = TRGB{static_cast<uint8_t>((255 - q[2]) * k / 255),
                      static_cast<uint8_t>((255 - q[1]) * k / 255),
                      static_cast<uint8_t>((255 - q[0]) * k / 255)};
      }
      return;
    // Formats not listed come out black.
    default: std::memset(out, 0, static_cast<size_t>(count) * 3); return;
  }
}

bool ResampleRect(const TPxBitmap& src, int sx, int sy, int sw, int sh, int dw, int dh,
                  TResampleFilter filter, bool withAlpha, TPxBitmap* out) {
  if (!out || src.IsEmpty() || sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return false;
  // The source rectangle must lie wholly inside the source.
  if (sx < 0 || sy < 0 || sx + static_cast<int64_t>(sw) > src.Width() ||
      sy + static_cast<int64_t>(sh) > src.Height())
    return false;
  // An alpha of the wrong shape is ignored here rather than failing the call.
  const TPxBitmap* srcAlpha = withAlpha ? src.AlphaChannelIfAny() : nullptr;
  if (srcAlpha && (srcAlpha->Width() != src.Width() || srcAlpha->Height() != src.Height() ||
                   srcAlpha->PixelFormat() != px8g))
    srcAlpha = nullptr;
  // Built apart and swapped into out only on success, so a failure leaves out unchanged.
  TPxBitmap result;
  if (!result.Allocate(dw, dh, px24RGB)) return false;
  TPxBitmap* outAlpha = nullptr;
  if (srcAlpha) {
    outAlpha = result.AlphaChannel();
    if (!outAlpha || outAlpha->IsEmpty()) return false;
    // The new alpha must be read by later draws, so it is not flagged Full.
    outAlpha->SetFull(false);
  }

  // rfNone samples nearest with the same tables the renderer uses.
  if (filter == rfNone) {
    std::vector<int> xl, yl;
    BuildLut(xl, dw, static_cast<double>(sw) / dw, sx, src.Width());
    BuildLut(yl, dh, static_cast<double>(sh) / dh, sy, src.Height());
    GatherNearest(src, srcAlpha, xl, yl, &result, outAlpha);
    result.SwitchTo(out);
    return true;
  }

  Kernel k;
  double support;
  KernelOf(filter, &k, &support);
  const std::vector<Contribution> cx = Contributions(dw, sx, sw, k, support);
  const std::vector<Contribution> cy = Contributions(dh, sy, sh, k, support);
  // Alpha is filtered as a fourth channel alongside b, g, r.
  const int ch = srcAlpha ? 4 : 3;
  // Horizontal pass over the source rows of the rectangle.
  std::vector<float> mid(static_cast<size_t>(sh) * dw * ch);
  // Whole rows are read because the contributions hold absolute columns.
  std::vector<TRGB> row(src.Width());
  for (int y = 0; y < sh; ++y) {
    ReadRow24(src, sy + y, 0, src.Width(), row.data());
    const uint8_t* a = srcAlpha ? srcAlpha->ReadRow(sy + y) : nullptr;
    float* m = &mid[static_cast<size_t>(y) * dw * ch];
    for (int x = 0; x < dw; ++x) {
      const Contribution& c = cx[x];
      float acc[4] = {0, 0, 0, 0};
      for (size_t j = 0; j < c.w.size(); ++j) {
        const TRGB& p = row[c.first + j];
        acc[0] += c.w[j] * p.b;
        acc[1] += c.w[j] * p.g;
        acc[2] += c.w[j] * p.r;
        if (a) acc[3] += c.w[j] * a[c.first + j];
      }
      for (int q = 0; q < ch; ++q) m[x * ch + q] = acc[q];
    }
  }
  // Vertical pass.
  for (int y = 0; y < dh; ++y) {
    const Contribution& c = cy[y];
    TRGB* d = reinterpret_cast<TRGB*>(result.GetRow(y));
    uint8_t* da = outAlpha ? outAlpha->GetRow(y) : nullptr;
    for (int x = 0; x < dw; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (size_t j = 0; j < c.w.size(); ++j) {
        // c.first is an absolute source row; subtracting sy gives its row in mid.
        const float* m = &mid[(static_cast<size_t>(c.first - sy + j) * dw + x) * ch];
        for (int q = 0; q < ch; ++q) acc[q] += c.w[j] * m[q];
      }
      d[x] = TRGB{RoundByte(acc[0]), RoundByte(acc[1]), RoundByte(acc[2])};
      if (da) da[x] = RoundByte(acc[3]);
    }
  }
  result.SwitchTo(out);
  return true;
}

void RenderToTPxBitmap(const TDrawCall& draw, TPxBitmap* target, const TRenderTables& tables,
                       const TRect* updateRect) {
  if (!draw.source || !target || target->IsEmpty() || target->PixelFormat() != px24RGB ||
      draw.source->IsEmpty() || draw.source == target)
    return;
  const TPxBitmap& source = *draw.source;
  Clip c;
  if (!ClipRects(target->Width(), target->Height(), source.Width(), source.Height(), draw.x,
                 draw.y, draw.w, draw.h, draw.sx, draw.sy, draw.sw, draw.sh, &c))
    return;

  const TPxBitmap* alpha = source.AlphaChannelIfAny();
  bool alphaUsable;
  const bool useAlpha = DrawUsesAlpha(source, draw.enableAlpha, &alphaUsable);
  // An alpha channel of the wrong shape means nothing is drawn.
  if (!alphaUsable) return;
  const TPxPixelFormat fmt = source.PixelFormat();
  const TPxRenderOperation op = DrawnOperation(source, draw.op);
  if (!IsKnownRenderOperation(op)) return;  // the pixels below stay as they are
  const int weight = ClampTransparency(draw.transparency);
  if (weight == 0) return;  // w = 0 leaves every pixel below

  // The clipped source area is resampled to exactly the clipped destination size, then drawn 1:1
  // with rfNone. Only the row pointer cache is passed on, since the column and row tables belong
  // to the unresampled scale.
  if (DrawResamples(draw.filter, draw.w, draw.h, draw.sw, draw.sh, fmt)) {
    TPxBitmap resampled;
    if (!ResampleRect(source, c.sx, c.sy, c.sw, c.sh, c.dw, c.dh, draw.filter, useAlpha,
                      &resampled))
      return;
    TDrawCall again = draw;
    again.source = &resampled;
    again.x = c.x0, again.y = c.y0, again.w = c.dw, again.h = c.dh;
    again.sx = 0, again.sy = 0, again.sw = c.dw, again.sh = c.dh;
    again.enableAlpha = useAlpha;
    again.filter = rfNone;
    // op was already checked against the original format; passing it on keeps a non-blendable
    // source at pxlNormal although the resampled bitmap is 24-bit.
    again.op = op;
    RenderToTPxBitmap(again, target, TRenderTables{tables.targetRows, nullptr, nullptr,
                                                   tables.freeTables},
                      updateRect);
    return;
  }

  LayerPainter lp;
  lp.x0 = c.x0;
  lp.y0 = c.y0;
  int xa = c.x0, xb = c.x0 + c.dw, ya = c.y0, yb = c.y0 + c.dh;
  // The update rect only narrows what is painted; xl and yl stay indexed from the clipped origin
  // x0, y0.
  if (updateRect) {
    xa = std::max(xa, updateRect->left);
    xb = std::min(xb, updateRect->right);
    ya = std::max(ya, updateRect->top);
    yb = std::min(yb, updateRect->bottom);
  }
  if (xa >= xb || ya >= yb) return;
  lp.xa = xa;
  lp.xb = xb;

  lp.weight = weight;
  // Full weight without alpha: results replace the target outright.
  lp.opaque = weight >= 255 && !useAlpha;
  lp.op = op;
  std::vector<std::unique_ptr<uint8_t[]>> weightedLuts;
  if (op == pxlNormal && lp.opaque) {
    lp.mode = Mode::kCopy;
  } else if (ChannelPlanFor(op, 0, &lp.plan[0]) && ChannelPlanFor(op, 1, &lp.plan[1])) {
    // Both parities leave the target as it is, so there is nothing to draw.
    if (lp.plan[0].identity && lp.plan[1].identity) return;
    lp.mode = useAlpha ? Mode::kLutAlpha : Mode::kLut;
    // Without alpha the weight is folded into the tables once; with alpha it is applied per pixel
    // in LutAlphaRow.
    if (lp.mode == Mode::kLut && !lp.opaque) FoldWeight(lp.plan, 2, weight, weightedLuts);
  } else {
    lp.mode = Mode::kPixel;
  }

  // Caches: used as given when they fit, else built here.
  std::vector<uint8_t*> tmpRows;
  std::vector<int> tmpX, tmpY;
  std::vector<uint8_t*>& rows = tables.targetRows ? *tables.targetRows : tmpRows;
  std::vector<int>& xl = tables.columns ? *tables.columns : tmpX;
  std::vector<int>& yl = tables.rows ? *tables.rows : tmpY;
  // The row pointer cache is rebuilt whenever its length differs from the target height.
  const bool builtRows = rows.size() != static_cast<size_t>(target->Height());
  if (builtRows) {
    rows.resize(target->Height());
    for (int y = 0; y < target->Height(); ++y) rows[y] = target->GetRow(y);
  }
  const bool builtX = !LutFits(xl, c.dw, source.Width());
  if (builtX) BuildLut(xl, c.dw, c.rx, c.sx, source.Width());
  const bool builtY = !LutFits(yl, c.dh, source.Height());
  if (builtY) BuildLut(yl, c.dh, c.ry, c.sy, source.Height());

  lp.src = &source;
  lp.alpha = useAlpha ? alpha : nullptr;
  lp.dstRows = rows.data();
  lp.xl = xl.data();
  lp.yl = yl.data();
  // Row reuse copies results between rows, which the row-interleave rules
  // would make wrong.
  lp.solid = draw.solid && op != pxlStereoEven && op != pxlStereoOdd;
  // With row reuse a band may only start where the source row changes, so
  // that threads copy exactly the rows one thread would.
  std::function<bool(int)> canStart;
  // Without reuse any row may start a band.
  if (lp.solid)
    canStart = [&](int y) { return y == c.y0 || lp.yl[y - c.y0] != lp.yl[y - 1 - c.y0]; };
  ParallelRows(ya, yb, xb - xa, [&](int b, int e) { lp.Rows(b, e); }, canStart);

  // Only tables built here are emptied; tables the caller passed in that already fitted are left
  // as they are.
  if (tables.freeTables) {
    if (builtRows) rows.clear();
    if (builtX) xl.clear();
    if (builtY) yl.clear();
  }
}

// Uses the renderer's clipping, alpha and resampling choices but leaves op, transparency and
// update rect aside. The samples go into out at the clipped size, and drawn receives the target
// rectangle they cover.
bool SampleForDraw(const TDrawCall& draw, int targetWidth, int targetHeight, TPxBitmap* out,
                   TRect* drawn) {
  if (!out || !drawn || !draw.source || draw.source->IsEmpty() || targetWidth <= 0 ||
      targetHeight <= 0)
    return false;
  const TPxBitmap& source = *draw.source;
  Clip c;
  if (!ClipRects(targetWidth, targetHeight, source.Width(), source.Height(), draw.x, draw.y,
                 draw.w, draw.h, draw.sx, draw.sy, draw.sw, draw.sh, &c))
    return false;
  bool alphaUsable;
  const bool useAlpha = DrawUsesAlpha(source, draw.enableAlpha, &alphaUsable);
  if (!alphaUsable) return false;
  TPxBitmap result;
  if (DrawResamples(draw.filter, draw.w, draw.h, draw.sw, draw.sh, source.PixelFormat())) {
    if (!ResampleRect(source, c.sx, c.sy, c.sw, c.sh, c.dw, c.dh, draw.filter, useAlpha, &result))
      return false;
  } else {
    // The renderer's own tables: positions from the unclipped scale.
    std::vector<int> xl, yl;
    BuildLut(xl, c.dw, c.rx, c.sx, source.Width());
    BuildLut(yl, c.dh, c.ry, c.sy, source.Height());
    if (!result.Allocate(c.dw, c.dh, px24RGB)) return false;
    TPxBitmap* resultAlpha = nullptr;
    if (useAlpha) {
      resultAlpha = result.AlphaChannel();
      if (!resultAlpha || resultAlpha->IsEmpty()) return false;
      resultAlpha->SetFull(false);
    }
    // The alpha's shape was already checked by DrawUsesAlpha.
    GatherNearest(source, useAlpha ? source.AlphaChannelIfAny() : nullptr, xl, yl, &result,
                  resultAlpha);
  }
  result.SwitchTo(out);
  *drawn = TRect{c.x0, c.y0, c.x0 + c.dw, c.y0 + c.dh};
  return true;
}

void MergeOverRow(const TRGB* pU, const uint8_t* alphaU, int tU, const TRGB* pL,
                  const uint8_t* alphaL, int tL, TPxRenderOperation op, int row, TRGB* out,
                  uint8_t* outAlpha, int n) {
  tU = ClampTransparency(tU);
  tL = ClampTransparency(tL);
  // Chunks keep the blend buffer on the stack. Each chunk is blended before any of its pixels are
  // written, so out may be the same row as pL.
  constexpr int kChunk = 512;
  TRGB b[kChunk];
  for (int base = 0; base < n; base += kChunk) {
    const int m = std::min(kChunk, n - base);
    BlendRow(op, pU + base, pL + base, b, m, row);
    for (int j = 0; j < m; ++j) {
      const int i = base + j;
      // Each side's opacity is the lesser of its alpha and its transparency; a missing alpha
      // counts as 255.
      const double aL = std::min(alphaL ? alphaL[i] : 255, tL) / 255.0;
      const double aU = std::min(alphaU ? alphaU[i] : 255, tU) / 255.0;
      // Standard over: R is the part of the lower layer that shows through; e.g. aU 0.5 and aL 1
      // give R 0.5 and A 1.
      const double R = (1 - aU) * aL;
      const double A = aU + R;
      const TRGB l = pL[i];
      // The blended colour and the lower colour are mixed by aU and R over the total A.
      if (A > 0) {
        out[i] = TRGB{OverRoundHalfEven(b[j].b, l.b, aU, R, A),
                      OverRoundHalfEven(b[j].g, l.g, aU, R, A),
                      OverRoundHalfEven(b[j].r, l.r, aU, R, A)};
      } else {
        // Both sides fully transparent: the blend result is kept with alpha 0.
        out[i] = b[j];
      }
      outAlpha[i] = RoundByte(A * 255);
    }
  }
}

void MergeWithAlpha(TPxBitmap* target, const TPxBitmap& bitmap, int DstX, int DstY,
                    int DstWidth, int DstHeight, int Transparency,
                    TResampleFilter ResampleFilter, TPxRenderOperation Operation) {
  if (!target || target->IsEmpty() || target->PixelFormat() != px24RGB || bitmap.IsEmpty() ||
      target == &bitmap)
    return;
  // A negative size means the bitmap's own size.
  const int w = DstWidth < 0 ? bitmap.Width() : DstWidth;
  const int h = DstHeight < 0 ? bitmap.Height() : DstHeight;
  if (w <= 0 || h <= 0) return;
  const TPxBitmap* upper = &bitmap;
  TPxBitmap resized;
  // ResampleRect is asked for alpha too, so a resized bitmap keeps its alpha.
  if (w != bitmap.Width() || h != bitmap.Height()) {
    if (!ResampleRect(bitmap, 0, 0, bitmap.Width(), bitmap.Height(), w, h, ResampleFilter, true,
                      &resized))
      return;
    upper = &resized;
  }
  // Clipped in int64_t so DstX + w cannot overflow.
  const int64_t xa = std::max<int64_t>(DstX, 0), ya = std::max<int64_t>(DstY, 0);
  const int64_t xb = std::min<int64_t>(static_cast<int64_t>(DstX) + w, target->Width());
  const int64_t yb = std::min<int64_t>(static_cast<int64_t>(DstY) + h, target->Height());
  if (xa >= xb || ya >= yb) return;
  TPxBitmap* ta = target->AlphaChannel();
  // A target alpha of the wrong shape stops the merge.
  if (!ta || ta->Width() != target->Width() || ta->Height() != target->Height() ||
      ta->PixelFormat() != px8g)
    return;
  const TPxBitmap* ua = upper->AlphaChannelIfAny();
  if (ua && (ua->Width() != upper->Width() || ua->Height() != upper->Height() ||
             ua->PixelFormat() != px8g))
    ua = nullptr;
  // Checked against the original bitmap's format, not the resized copy.
  const TPxRenderOperation op = DrawnOperation(bitmap, Operation);
  const int n = static_cast<int>(xb - xa);
  const int ux = static_cast<int>(xa - DstX);
  std::vector<int> columns(static_cast<size_t>(n));
  // Consecutive columns, so SourceRows reads 24-bit rows in place.
  for (int i = 0; i < n; ++i) columns[static_cast<size_t>(i)] = ux + i;
  SourceRows in(*upper, ua, columns.data(), n);
  bool opaque = true;
  // Target row y takes upper row y - DstY.
  ForEachDrawnRow(
      in, static_cast<int>(ya), static_cast<int>(yb), [&](int y) { return y - DstY; }, kNoReuse,
      [&](int y, const TRGB* s, const uint8_t* a) {
        TRGB* d = reinterpret_cast<TRGB*>(target->GetRow(y)) + xa;
        uint8_t* da = ta->GetRow(y) + xa;
        // The target's transparency is fixed at 255, so only its own alpha limits it.
        MergeOverRow(s, a, Transparency, d, da, 255, op, y, d, da, n);
        // Checking stops at the first alpha below 255.
        for (int i = 0; i < n && opaque; ++i) opaque = da[i] == 255;
      });
  // Full is only ever cleared here, never set.
  if (!opaque) ta->SetFull(false);
}

}  // namespace velmora
