// Local-contrast enhancement: two-scale local adaptation of the luminance,
// colour restored by the ratio of new to old luminance, an output gamma
// curve and a saturation scale.
//
// The picture is treated as enlarged by 8 black columns at the left and 8
// black rows at the bottom (what Resize with right/top alignment gives);
// the border only exists in the float planes, and the result is written
// straight into the picture once every plane has been obtained. So a failed
// allocation leaves the picture untouched and releases whatever was had.
#include "processing/AutoEnhance.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "imaging/Parallel.h"
#include "processing/PxRoutines.h"

namespace velmora {

namespace {

constexpr int kBorder = 8;
constexpr double kStageShare = 0.09;
// Rows per hand-out to the threads in the row-parallel stages.
constexpr int kRowGrain = 16;
// Rows walked per synchronisation in the vertical pass.
constexpr int kVerticalGroup = 64;
// Rows filtered together in the horizontal pass: independent recurrences
// interleaved so the CPU is not waiting on one chain.
constexpr int kRowBlock = 8;

// Hot loops get an AVX2 clone picked at load time. Only plain double
// adds and multiplies are vectorised (no fused forms), so the clones give
// the same bits as the default code.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define ENHANCE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define ENHANCE_CLONES
#endif

using v4d = double __attribute__((vector_size(32)));
using v4i = int32_t __attribute__((vector_size(16)));

// The vector helpers below are internal and inlined; no vector ever
// crosses a call boundary that another unit sees.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

inline v4d Splat(double v) { return v4d{v, v, v, v}; }

float* DefaultAllocate(size_t count) {
  if (count > SIZE_MAX / sizeof(float)) throw std::bad_alloc();
  void* p = std::malloc(std::max<size_t>(count * sizeof(float), 1));
  if (!p) throw std::bad_alloc();
  return static_cast<float*>(p);
}

void DefaultRelease(float* p) { std::free(p); }

// Set only by tests, never while an enhancement runs.
TEnhancePlaneAllocator gPlaneAllocator;

struct PlaneDeleter {
  void (*release)(float*) = DefaultRelease;
  void operator()(float* p) const { release(p); }
};
using Plane = std::unique_ptr<float[], PlaneDeleter>;

Plane NewPlane(size_t count) {
  const TEnhancePlaneAllocator a = gPlaneAllocator;
  if (a.allocate && a.release) return Plane(a.allocate(count), PlaneDeleter{a.release});
  return Plane(DefaultAllocate(count));
}

// The enlarged geometry and the planes' row addressing.
struct Geometry {
  int w = 0, h = 0;    // the picture
  int w2 = 0, h2 = 0;  // enlarged: w + 8, h + 8
  size_t Count() const { return static_cast<size_t>(w2) * static_cast<size_t>(h2); }
  float* Row(const Plane& p, int y) const { return p.get() + static_cast<size_t>(y) * w2; }
  // 0.5 / ((W'-1)(H'-1)) applied to a plane sum, as the vertical pass wants it.
  double Offset(double sum) const {
    return 0.5 * sum / static_cast<double>(static_cast<int64_t>(w2 - 1) * (h2 - 1));
  }
};

// Progress of the eleven stages. A stage's share is the double 0.09; the
// products are formed in extended precision, so a whole stage counts 8
// (0.09 as a double is a little below 0.09) and the total never passes 88.
class Progress {
public:
  Progress(void* sender, const TPxProgressEvent& onProgress)
      : fSender(sender), fOnProgress(onProgress) {}
  // After a row: f = num / den of the stage.
  void Row(int64_t num, int64_t den) {
    if (!fOnProgress) return;
    const long double f = static_cast<long double>(num) / static_cast<long double>(den);
    fOnProgress(fSender, fTotal + static_cast<int>(f * static_cast<long double>(fShare) * 100));
  }
  void EndStage() { fTotal += static_cast<int>(static_cast<long double>(fShare) * 100); }

private:
  void* fSender;
  const TPxProgressEvent& fOnProgress;
  int fTotal = 0;
  double fShare = kStageShare;
};

int64_t RowCost(const Geometry& g) { return static_cast<int64_t>(g.w2) * 4; }

// --- luminance ----------------------------------------------------------

// L = trunc(0.299 R + 0.587 G + 0.114 B) / 255 over the enlarged picture;
// returns the sum of L, taken row by row in order.
double BuildLuminance(const TPxBitmap* bmp, const Geometry& g, const Plane& L, Progress& progress) {
  float lum[256];
  // Each weighted channel depends on one byte only: tables give the same
  // products without converting and multiplying per pixel.
  double wr[256], wg[256], wb[256];
  for (int i = 0; i < 256; ++i) {
    lum[i] = static_cast<float>(i / 255.0);
    wr[i] = 0.299 * i;
    wg[i] = 0.587 * i;
    wb[i] = 0.114 * i;
  }
  double sum = 0;
  ParallelItems(
      g.h2, kRowGrain, RowCost(g),
      [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
          float* out = g.Row(L, y);
          if (y >= g.h) {
            std::fill(out, out + g.w2, 0.0f);
            continue;
          }
          std::fill(out, out + kBorder, 0.0f);
          const uint8_t* p = bmp->ReadRow(y);
          for (int x = 0; x < g.w; ++x, p += 3) {
            const double v = wr[p[2]] + wg[p[1]] + wb[p[0]];
            const int Y = std::clamp(static_cast<int>(v), 0, 255);
            out[kBorder + x] = lum[Y];
          }
        }
      },
      [&](int y) {
        // Summed on this thread in row order so the total has fixed bits.
        const float* row = g.Row(L, y);
        for (int x = 0; x < g.w2; ++x) sum += row[x];
        progress.Row(y, g.h2 - 1);
      });
  progress.EndStage();
  return sum;
}

// --- recursive Gaussian ---------------------------------------------------

// The right boundary from the last three forward values and u = x[N-1]·S:
// the output at N-1 and the two samples beyond the end.
inline void Boundary(const TEnhanceFilter& f, double S, double B2, double u, double w1, double w2,
                     double w3, double z[3]) {
  const double v = u * S;
  const double d1 = w1 - u, d2 = w2 - u, d3 = w3 - u;
  for (int i = 0; i < 3; ++i)
    z[i] = B2 * (f.M[i][0] * d1 + f.M[i][1] * d2 + f.M[i][2] * d3 + v);
}

// One row on its own (the rows left over after the blocks of eight).
void FilterRow(const float* in, float* out, int n, const TEnhanceFilter& f) {
  const double S = 1.0 / (1.0 - f.A1 - f.A2 - f.A3);
  const double B2 = f.B * f.B;
  double w1 = in[0] / f.B, w2 = w1, w3 = w1;
  for (int x = 0; x < n; ++x) {
    const double w = in[x] + f.A1 * w1 + f.A2 * w2 + f.A3 * w3;
    out[x] = static_cast<float>(w);
    w3 = w2;
    w2 = w1;
    w1 = w;
  }
  double z[3];
  Boundary(f, S, B2, in[n - 1] * S, w1, w2, w3, z);
  out[n - 1] = static_cast<float>(z[0]);
  double y1 = z[0], y2 = z[1], y3 = z[2];
  for (int x = n - 2; x >= 0; --x) {
    const double y = B2 * out[x] + f.bA1 * y1 + f.bA2 * y2 + f.bA3 * y3;
    out[x] = static_cast<float>(y);
    y3 = y2;
    y2 = y1;
    y1 = y;
  }
}

// Sample x of four rows as one vector, and back (rounded to float).
inline v4d Gather4(const float* const* rows, int x) {
  return v4d{rows[0][x], rows[1][x], rows[2][x], rows[3][x]};
}
inline void Scatter4(float* const* rows, int x, v4d v) {
  for (int l = 0; l < 4; ++l) rows[l][x] = static_cast<float>(v[l]);
}

// Eight rows in step, as two vectors of four independent recurrences:
// each lane does exactly what FilterRow does for its row.
ENHANCE_CLONES void FilterEightRows(const float* const* in, float* const* out, int n,
                                    const TEnhanceFilter& f) {
  const double S = 1.0 / (1.0 - f.A1 - f.A2 - f.A3);
  const double B2 = f.B * f.B;
  const v4d a1 = Splat(f.A1), a2 = Splat(f.A2), a3 = Splat(f.A3);
  const v4d b1 = Splat(f.bA1), b2 = Splat(f.bA2), b3 = Splat(f.bA3), bb = Splat(B2);
  v4d w1[2], w2[2], w3[2];
  for (int v = 0; v < 2; ++v) {
    w1[v] = Gather4(in + 4 * v, 0) / Splat(f.B);
    w2[v] = w3[v] = w1[v];
  }
  for (int x = 0; x < n; ++x) {
    for (int v = 0; v < 2; ++v) {
      const v4d w = Gather4(in + 4 * v, x) + a1 * w1[v] + a2 * w2[v] + a3 * w3[v];
      Scatter4(out + 4 * v, x, w);
      w3[v] = w2[v];
      w2[v] = w1[v];
      w1[v] = w;
    }
  }
  v4d y1[2], y2[2], y3[2];
  for (int v = 0; v < 2; ++v)
    for (int l = 0; l < 4; ++l) {
      double z[3];
      Boundary(f, S, B2, in[4 * v + l][n - 1] * S, w1[v][l], w2[v][l], w3[v][l], z);
      out[4 * v + l][n - 1] = static_cast<float>(z[0]);
      y1[v][l] = z[0];
      y2[v][l] = z[1];
      y3[v][l] = z[2];
    }
  for (int x = n - 2; x >= 0; --x) {
    for (int v = 0; v < 2; ++v) {
      const v4d y = bb * Gather4(out + 4 * v, x) + b1 * y1[v] + b2 * y2[v] + b3 * y3[v];
      Scatter4(out + 4 * v, x, y);
      y3[v] = y2[v];
      y2[v] = y1[v];
      y1[v] = y;
    }
  }
}

void HorizontalPass(const Plane& in, const Plane& out, const Geometry& g, const TEnhanceFilter& f,
                    Progress& progress) {
  ParallelItems(
      g.h2, kRowGrain, RowCost(g) * 4,
      [&](int begin, int end) {
        int y = begin;
        for (; y + kRowBlock <= end; y += kRowBlock) {
          const float* src[kRowBlock];
          float* dst[kRowBlock];
          for (int r = 0; r < kRowBlock; ++r) {
            src[r] = g.Row(in, y + r);
            dst[r] = g.Row(out, y + r);
          }
          FilterEightRows(src, dst, g.w2, f);
        }
        for (; y < end; ++y) FilterRow(g.Row(in, y), g.Row(out, y), g.w2, f);
      },
      [&](int y) { progress.Row(y, g.h2 - 1); });
  progress.EndStage();
}

// One row of the vertical forward pass over n columns: io holds x and
// receives w, which is also the new history row.
ENHANCE_CLONES void ForwardRow(float* __restrict io, const float* __restrict h1,
                               const float* __restrict h2, const float* __restrict h3,
                               float* __restrict nw, int n, const TEnhanceFilter& f) {
  const double A1 = f.A1, A2 = f.A2, A3 = f.A3;
  for (int c = 0; c < n; ++c) {
    nw[c] = static_cast<float>(io[c] + A1 * h1[c] + A2 * h2[c] + A3 * h3[c]);
    io[c] = nw[c];
  }
}

// One row of the vertical backward pass: o holds the forward values and
// becomes y + m; nw receives y.
ENHANCE_CLONES void BackwardRow(const float* __restrict y1, const float* __restrict y2,
                                const float* __restrict y3, float* __restrict nw,
                                float* __restrict o, int n, const TEnhanceFilter& f, double B2) {
  const double A1 = f.bA1, A2 = f.bA2, A3 = f.bA3, m = f.m;
  for (int c = 0; c < n; ++c) {
    nw[c] = static_cast<float>(B2 * o[c] + A1 * y1[c] + A2 * y2[c] + A3 * y3[c]);
    o[c] = static_cast<float>(nw[c] + m);
  }
}

// Vertical pass walking rows, in place: x of a row is read just before
// the row is overwritten with the forward values, so the plane given is
// both H and V. Every column's filter state lives in row buffers (floats):
// four rotate through the histories, the buffer of row j being buf[j mod 4]
// (the new row takes the one four back); the fifth holds u = x[N-1]·S per
// column, taken before the last row is overwritten. Columns are
// independent, so the threads split them between row groups.
void VerticalPass(const Plane& plane, const Geometry& g, const TEnhanceFilter& f,
                  Progress& progress) {
  const int w = g.w2, n = g.h2;
  const double S = 1.0 / (1.0 - f.A1 - f.A2 - f.A3);
  const double B2 = f.B * f.B;
  std::vector<float> store(static_cast<size_t>(w) * 5);
  float* buf[4] = {store.data(), store.data() + w, store.data() + 2 * w, store.data() + 3 * w};
  float* ubuf = store.data() + 4 * static_cast<size_t>(w);
  auto hist = [&](int j) { return buf[j & 3]; };  // j may be negative: two's complement

  // One chunk of columns per thread, but enough columns to keep a thread
  // busy between synchronisations.
  const int threads = std::max(1, MaxWorkerThreads());
  const int chunkCols = std::max(256, (w + threads - 1) / threads);
  const int chunks = (w + chunkCols - 1) / chunkCols;
  auto inColumns = [&](int rowsInGroup, auto&& fn) {
    ParallelItems(chunks, 1, static_cast<int64_t>(chunkCols) * rowsInGroup * 8,
                  [&](int cb, int ce) {
                    fn(cb * chunkCols, std::min(w, ce * chunkCols));
                  },
                  nullptr);
  };

  // Forward.
  for (int g0 = 0; g0 < n; g0 += kVerticalGroup) {
    const int g1 = std::min(n, g0 + kVerticalGroup);
    inColumns(g1 - g0, [&](int c0, int c1) {
      for (int row = g0; row < g1; ++row) {
        float* io = g.Row(plane, row);
        if (row == 0)
          for (int c = c0; c < c1; ++c)
            hist(-1)[c] = hist(-2)[c] = hist(-3)[c] = static_cast<float>(io[c] / f.B);
        if (row == n - 1)
          for (int c = c0; c < c1; ++c) ubuf[c] = static_cast<float>(io[c] * S);
        ForwardRow(io + c0, hist(row - 1) + c0, hist(row - 2) + c0, hist(row - 3) + c0,
                   hist(row) + c0, c1 - c0, f);
      }
    });
    for (int row = g0; row < g1; ++row) progress.Row(row, n - 1);
  }
  progress.EndStage();

  // Boundary, then backward; every row becomes y + m.
  for (int g1 = n; g1 > 0; g1 -= kVerticalGroup) {
    const int g0 = std::max(0, g1 - kVerticalGroup);
    inColumns(g1 - g0, [&](int c0, int c1) {
      for (int row = g1 - 1; row >= g0; --row) {
        float* o = g.Row(plane, row);
        if (row == n - 1) {
          float* z1 = hist(n - 1);
          float* z2 = hist(n);
          float* z3 = hist(n + 1);
          const float* w2b = hist(n - 2);
          for (int c = c0; c < c1; ++c) {
            double z[3];
            Boundary(f, S, B2, ubuf[c], z1[c], w2b[c], z3[c], z);
            z1[c] = static_cast<float>(z[0]);
            z2[c] = static_cast<float>(z[1]);
            z3[c] = static_cast<float>(z[2]);
            o[c] = static_cast<float>(z1[c] + f.m);
          }
          continue;
        }
        BackwardRow(hist(row + 1) + c0, hist(row + 2) + c0, hist(row + 3) + c0, hist(row) + c0,
                    o + c0, c1 - c0, f, B2);
      }
    });
    for (int row = g1 - 1; row >= g0; --row) progress.Row(n - 1 - row, n - 1);
  }
  progress.EndStage();
}

// E = A (V + 1) / (A + V) where A + V > 0, else 0.
inline float ResponseValue(float a, float v) {
  const double av = static_cast<double>(a) + v;
  const double q = a * (v + 1.0) / (av > 0 ? av : 1.0);  // divisor guarded for the lanes not taken
  return av > 0 ? static_cast<float>(q) : 0.0f;
}

ENHANCE_CLONES void ResponseRow(const float* __restrict a, const float* __restrict v,
                                float* __restrict e, int n) {
  for (int x = 0; x < n; ++x) e[x] = ResponseValue(a[x], v[x]);
}

// The same with E written over V.
ENHANCE_CLONES void ResponseRowOverV(const float* __restrict a, float* __restrict ve, int n) {
  for (int x = 0; x < n; ++x) ve[x] = ResponseValue(a[x], ve[x]);
}

// The response of A to V into E (which may be V itself). Returns the sum
// of E, taken in row order, when asked for it.
double Response(const Plane& A, const Plane& V, const Plane& E, const Geometry& g, bool wantSum,
                Progress& progress) {
  double sum = 0;
  ParallelItems(
      g.h2, kRowGrain, RowCost(g),
      [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
          if (E == V)
            ResponseRowOverV(g.Row(A, y), g.Row(V, y), g.w2);
          else
            ResponseRow(g.Row(A, y), g.Row(V, y), g.Row(E, y), g.w2);
        }
      },
      [&](int y) {
        if (wantSum) {
          const float* e = g.Row(E, y);
          for (int x = 0; x < g.w2; ++x) sum += e[x];
        }
        progress.Row(y, g.h2 - 1);
      });
  progress.EndStage();
  return sum;
}

// T(x)[i] = 255 (i/255)^(1/x), halves to even, clamped.
void Curve(double x, uint8_t* table) {
  for (int i = 0; i < 256; ++i) {
    const double v = std::nearbyint(255 * std::pow(i / 255.0, 1 / x));
    table[i] = !(v > 0) ? 0 : v > 255 ? 255 : static_cast<uint8_t>(v);
  }
}

// The per-pixel steps work on segments of a row: first the arithmetic
// over plain arrays (which vectorises), then the byte and table traffic.
constexpr int kSegment = 256;

inline v4d Load4(const double* p) {
  v4d v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Clamped to 0..255 lane by lane, then the integer part; inputs are never
// NaN and the clamp keeps the conversion in range.
inline void StoreTruncClamped(int32_t* p, v4d v) {
  const v4d zero = Splat(0.0), top = Splat(255.0);
  v = v > zero ? v : zero;
  v = v < top ? v : top;
  const v4i i = __builtin_convertvector(v, v4i);
  std::memcpy(p, &i, sizeof i);
}

// Colour mapping of n <= kSegment pixels in place; tin holds the input
// curve as doubles.
ENHANCE_CLONES void MapSegment(uint8_t* p, const float* __restrict l, const float* __restrict e,
                               int n, const double* tin, const uint8_t* tout) {
  alignas(32) double den[kSegment], r[kSegment], c[3][kSegment];
  alignas(16) int32_t idx[3][kSegment];
  const int n4 = (n + 3) & ~3;
  for (int i = 0; i < n; ++i) den[i] = tin[std::min(static_cast<int>(255 * static_cast<double>(l[i])), 255)];
  for (int i = n; i < n4; ++i) den[i] = 1;
  for (int i = 0; i < n4; ++i) r[i] = 255 * static_cast<double>(i < n ? e[i] : 0.0f) / den[i];
  for (int i = 0; i < n4; ++i)
    for (int ch = 0; ch < 3; ++ch) c[ch][i] = i < n ? tin[p[3 * i + ch]] : 0;
  for (int ch = 0; ch < 3; ++ch)
    for (int i = 0; i < n4; i += 4) StoreTruncClamped(&idx[ch][i], Load4(&c[ch][i]) * Load4(&r[i]));
  for (int i = 0; i < n; ++i)
    for (int ch = 0; ch < 3; ++ch) p[3 * i + ch] = tout[idx[ch][i]];
}

// Only the picture's own pixels are mapped: the border rows and columns
// would be cut off again unseen.
void ColourMapping(TPxBitmap* bmp, const Plane& L, const Plane& E2, const Geometry& g, double gamma,
                   Progress& progress) {
  uint8_t tin[256], tout[256];
  Curve(2.2, tin);
  tin[0] = 1;  // k = 0 divides by it
  Curve(gamma, tout);
  double tinValue[256];
  for (int i = 0; i < 256; ++i) tinValue[i] = tin[i];
  ParallelItems(
      g.h2, kRowGrain, RowCost(g),
      [&](int begin, int end) {
        for (int y = begin; y < std::min(end, g.h); ++y) {
          uint8_t* p = bmp->GetRow(y);
          const float* l = g.Row(L, y) + kBorder;
          const float* e = g.Row(E2, y) + kBorder;
          for (int x = 0; x < g.w; x += kSegment)
            MapSegment(p + 3 * x, l + x, e + x, std::min(kSegment, g.w - x), tinValue, tout);
        }
      },
      [&](int y) { progress.Row(y, g.h2 - 1); });
  progress.EndStage();
}

// c' = Y + s (c - Y), with each difference formed by its own weights;
// n <= kSegment pixels in place. Rounding halves to even: adding and
// taking away 2^52 does exactly what nearbyint does under the default
// rounding mode, and vectorises; after the clamp the value is whole.
ENHANCE_CLONES void SaturateSegment(uint8_t* p, int n, double s) {
  alignas(32) double ch[3][kSegment];  // blue, green, red
  alignas(16) int32_t o[3][kSegment];
  const int n4 = (n + 3) & ~3;
  for (int i = 0; i < n4; ++i)
    for (int c = 0; c < 3; ++c) ch[c][i] = i < n ? p[3 * i + c] : 0;
  const v4d sv = Splat(s), magic = Splat(0x1p52);
  const v4d k03 = Splat(0.3), k059 = Splat(0.59), k011 = Splat(0.11);
  const v4d k07 = Splat(0.7), k041 = Splat(0.41), k089 = Splat(0.89), km03 = Splat(-0.3);
  for (int i = 0; i < n4; i += 4) {
    const v4d B = Load4(&ch[0][i]), G = Load4(&ch[1][i]), R = Load4(&ch[2][i]);
    const v4d Y = k03 * R + k059 * G + k011 * B;
    const v4d outR = (Y + sv * (k07 * R - k059 * G - k011 * B) + magic) - magic;
    const v4d outG = (Y + sv * (km03 * R + k041 * G - k011 * B) + magic) - magic;
    const v4d outB = (Y + sv * (km03 * R - k059 * G + k089 * B) + magic) - magic;
    StoreTruncClamped(&o[2][i], outR);
    StoreTruncClamped(&o[1][i], outG);
    StoreTruncClamped(&o[0][i], outB);
  }
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c) p[3 * i + c] = static_cast<uint8_t>(o[c][i]);
}

void ScaleSaturation(TPxBitmap* bmp, const Geometry& g, int saturation, Progress& progress) {
  const double s = saturation / 100.0;
  ParallelItems(
      g.h2, kRowGrain, RowCost(g),
      [&](int begin, int end) {
        for (int y = begin; y < std::min(end, g.h); ++y) {
          uint8_t* p = bmp->GetRow(y);
          for (int x = 0; x < g.w; x += kSegment) SaturateSegment(p + 3 * x, std::min(kSegment, g.w - x), s);
        }
      },
      // This stage counts row / rows and adds nothing to the total.
      [&](int y) { progress.Row(y, g.h2); });
}

}  // namespace

TEnhanceFilter MakeEnhanceFilter(double sigma) {
  TEnhanceFilter f;
  const double q = sigma < 3.556 ? 0.0561 * (sigma * sigma) + 0.5784 * sigma - 0.2568
                                 : 0.9804 * (sigma - 3.556) + 2.5091;
  const double q2 = q * q, q3 = q2 * q;
  const double D = (q + 1.1668) * (q2 + 2.21566 * q + 3.2037296485);
  const double A1 = q * (3 * q2 + 6.76492 * q + 5.7889617365) / D;
  const double A2 = -q2 * (3 * q + 3.38246) / D;
  const double A3 = q3 / D;
  f.A3 = A3;
  f.A2 = A2;
  f.A1 = A1;
  f.B = 3.7381117538698 / D;
  f.bA1 = A1;
  f.bA2 = A2;
  f.bA3 = A3;
  const double k = 1 / ((1 + A1 - A2 + A3) * (1 - A1 - A2 - A3) * (1 + A2 + (A1 - A3) * A3));
  const double A1sq = A1 * A1, A2sq = A2 * A2, A3sq = A3 * A3;
  f.M[0][0] = k * (1 - A1 * A3 - A2 - A3sq);
  f.M[0][1] = k * (A3 + A1) * (A2 + A1 * A3);
  f.M[0][2] = k * A3 * (A1 + A2 * A3);
  f.M[1][0] = k * (A1 + A2 * A3);
  f.M[1][1] = -k * (A2 - 1) * (A2 + A1 * A3);
  f.M[1][2] = -k * A3 * (A1 * A3 + A3sq + A2 - 1);
  f.M[2][0] = k * (A1 * A3 + A2 + A1sq - A2sq);
  f.M[2][1] = k * (A1 * A2 + A3 * A2sq - A1 * A3sq - A3sq * A3 - A2 * A3 + A3);
  f.M[2][2] = k * A3 * (A1 + A2 * A3);
  return f;
}

void SetEnhancePlaneAllocator(TEnhancePlaneAllocator allocator) { gPlaneAllocator = allocator; }

namespace {

Geometry EnlargedGeometry(const TPxBitmap& bmp) {
  Geometry g;
  g.w = bmp.Width();
  g.h = bmp.Height();
  // A 24-bit picture this wide cannot exist; no plane could hold it either.
  if (g.w > INT32_MAX - kBorder || g.h > INT32_MAX - kBorder) throw std::bad_alloc();
  g.w2 = g.w + kBorder;
  g.h2 = g.h + kBorder;
  return g;
}

struct ResponsePlanes {
  Plane L, E2;
};

// Luminance and the two-scale response. The vertical passes
// work in place (H becomes V) and the second response is written over V2,
// so three planes suffice: L, H1/V1 then H2/V2/E2 in the same memory, E1.
ResponsePlanes BuildResponse(const TPxBitmap* bmp, const Geometry& g, Progress& progress) {
  ResponsePlanes out;
  out.L = NewPlane(g.Count());
  TEnhanceFilter f = MakeEnhanceFilter(3);
  f.m = g.Offset(BuildLuminance(bmp, g, out.L, progress));

  Plane HV = NewPlane(g.Count());
  HorizontalPass(out.L, HV, g, f, progress);
  VerticalPass(HV, g, f, progress);
  Plane E1 = NewPlane(g.Count());
  const double m2 = g.Offset(Response(out.L, HV, E1, g, true, progress));

  f = MakeEnhanceFilter(1.5);
  f.m = m2;
  HorizontalPass(E1, HV, g, f, progress);
  VerticalPass(HV, g, f, progress);
  Response(E1, HV, HV, g, false, progress);
  out.E2 = std::move(HV);
  return out;
}

}  // namespace

void EnhanceResponsePlanes(const TPxBitmap& bmp, std::vector<float>& L, std::vector<float>& E2) {
  L.clear();
  E2.clear();
  if (bmp.IsEmpty() || bmp.PixelFormat() != px24RGB) return;
  const Geometry g = EnlargedGeometry(bmp);
  const TPxProgressEvent none;
  Progress progress(nullptr, none);
  const ResponsePlanes p = BuildResponse(&bmp, g, progress);
  L.assign(p.L.get(), p.L.get() + g.Count());
  E2.assign(p.E2.get(), p.E2.get() + g.Count());
}

void AutoImageEnhance3Routine(TPxBitmap* bmp, double gamma, int saturation, void* sender,
                              const TPxProgressEvent& onProgress) {
  if (!bmp || bmp->IsEmpty() || bmp->PixelFormat() != px24RGB) return;
  bmp->MakeUnique();  // once, before the rows are shared out
  const Geometry g = EnlargedGeometry(*bmp);
  Progress progress(sender, onProgress);
  ResponsePlanes planes = BuildResponse(bmp, g, progress);

  // Every allocation is behind us: from here on the picture is written.
  ColourMapping(bmp, planes.L, planes.E2, g, gamma, progress);
  planes = {};
  ScaleSaturation(bmp, g, saturation, progress);
  bmp->RemoveAlphaChannel(false, 0);
  bmp->SetFull(false);
}

}  // namespace velmora
