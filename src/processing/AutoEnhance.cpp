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
#include <memory>
#include <new>
#include <vector>

#include "processing/PxParallel.h"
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
constexpr int kRowBlock = 4;

// Set only by tests, never while an enhancement runs.
TEnhancePlaneAllocator gPlaneAllocator;

struct PlaneDeleter {
  void (*release)(float*) = nullptr;
  void operator()(float* p) const {
    if (release)
      release(p);
    else
      delete[] p;
  }
};
using Plane = std::unique_ptr<float[], PlaneDeleter>;

Plane NewPlane(size_t count) {
  const TEnhancePlaneAllocator a = gPlaneAllocator;
  if (a.allocate && a.release) return Plane(a.allocate(count), PlaneDeleter{a.release});
  return Plane(new float[count]);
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
  for (int y = 0; y < 256; ++y) lum[y] = static_cast<float>(y / 255.0);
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
          const uint8_t* p = bmp->GetRow(y);
          for (int x = 0; x < g.w; ++x, p += 3) {
            const double v = 0.299 * p[2] + 0.587 * p[1] + 0.114 * p[0];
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

// Filters kRowBlock rows together; histories and boundary values are doubles,
// the forward values go through the output row as floats.
template <int R>
void FilterRows(const float* const* in, float* const* out, int n, const TEnhanceFilter& f) {
  const double S = 1.0 / (1.0 - f.A1 - f.A2 - f.A3);
  const double B2 = f.B * f.B;
  double w1[R], w2[R], w3[R];
  for (int r = 0; r < R; ++r) w1[r] = w2[r] = w3[r] = in[r][0] / f.B;
  for (int x = 0; x < n; ++x) {
    for (int r = 0; r < R; ++r) {
      const double w = in[r][x] + f.A1 * w1[r] + f.A2 * w2[r] + f.A3 * w3[r];
      out[r][x] = static_cast<float>(w);
      w3[r] = w2[r];
      w2[r] = w1[r];
      w1[r] = w;
    }
  }
  double y1[R], y2[R], y3[R];
  for (int r = 0; r < R; ++r) {
    const double u = in[r][n - 1] * S;
    const double v = u * S;
    const double d1 = w1[r] - u, d2 = w2[r] - u, d3 = w3[r] - u;
    y1[r] = B2 * (f.M[0][0] * d1 + f.M[0][1] * d2 + f.M[0][2] * d3 + v);
    y2[r] = B2 * (f.M[1][0] * d1 + f.M[1][1] * d2 + f.M[1][2] * d3 + v);
    y3[r] = B2 * (f.M[2][0] * d1 + f.M[2][1] * d2 + f.M[2][2] * d3 + v);
    out[r][n - 1] = static_cast<float>(y1[r]);
  }
  for (int x = n - 2; x >= 0; --x) {
    for (int r = 0; r < R; ++r) {
      const double y = B2 * out[r][x] + f.bA1 * y1[r] + f.bA2 * y2[r] + f.bA3 * y3[r];
      out[r][x] = static_cast<float>(y);
      y3[r] = y2[r];
      y2[r] = y1[r];
      y1[r] = y;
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
          FilterRows<kRowBlock>(src, dst, g.w2, f);
        }
        for (; y < end; ++y) {
          const float* src[1] = {g.Row(in, y)};
          float* dst[1] = {g.Row(out, y)};
          FilterRows<1>(src, dst, g.w2, f);
        }
      },
      [&](int y) { progress.Row(y, g.h2 - 1); });
  progress.EndStage();
}

// Vertical pass walking rows: every column's filter state lives in row
// buffers (floats). Four rotate through the histories, the buffer of row j
// being buf[j mod 4] (the new row takes the one four back); the fifth holds
// u = x[N-1]·S per column. Columns are independent, so the threads split
// them between row groups.
void VerticalPass(const Plane& in, const Plane& out, const Geometry& g, const TEnhanceFilter& f,
                  Progress& progress) {
  const int w = g.w2, n = g.h2;
  const double S = 1.0 / (1.0 - f.A1 - f.A2 - f.A3);
  const double B2 = f.B * f.B;
  const double m = f.m;
  std::vector<float> store(static_cast<size_t>(w) * 5);
  float* buf[4] = {store.data(), store.data() + w, store.data() + 2 * w, store.data() + 3 * w};
  float* ubuf = store.data() + 4 * static_cast<size_t>(w);
  auto hist = [&](int j) { return buf[j & 3]; };  // j may be negative: two's complement

  // Enough columns per chunk to keep a thread busy between synchronisations.
  const int chunkCols = std::max(256, (w + 1) / 2);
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
        const float* x = g.Row(in, row);
        if (row == 0)
          for (int c = c0; c < c1; ++c)
            hist(-1)[c] = hist(-2)[c] = hist(-3)[c] = static_cast<float>(x[c] / f.B);
        const float* h1 = hist(row - 1);
        const float* h2 = hist(row - 2);
        const float* h3 = hist(row - 3);
        float* nw = hist(row);
        float* o = g.Row(out, row);
        for (int c = c0; c < c1; ++c) {
          nw[c] = static_cast<float>(x[c] + f.A1 * h1[c] + f.A2 * h2[c] + f.A3 * h3[c]);
          o[c] = nw[c];
        }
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
        float* o = g.Row(out, row);
        if (row == n - 1) {
          const float* x = g.Row(in, n - 1);
          float* z1 = hist(n - 1);
          float* z2 = hist(n);
          float* z3 = hist(n + 1);
          const float* w2b = hist(n - 2);
          for (int c = c0; c < c1; ++c) {
            ubuf[c] = static_cast<float>(x[c] * S);
            const double u = ubuf[c];
            const double v = u * S;
            const double d1 = z1[c] - u, d2 = w2b[c] - u, d3 = z3[c] - u;
            z1[c] = static_cast<float>(B2 * (f.M[0][0] * d1 + f.M[0][1] * d2 + f.M[0][2] * d3 + v));
            z2[c] = static_cast<float>(B2 * (f.M[1][0] * d1 + f.M[1][1] * d2 + f.M[1][2] * d3 + v));
            z3[c] = static_cast<float>(B2 * (f.M[2][0] * d1 + f.M[2][1] * d2 + f.M[2][2] * d3 + v));
            o[c] = static_cast<float>(z1[c] + m);
          }
          continue;
        }
        const float* y1 = hist(row + 1);
        const float* y2 = hist(row + 2);
        const float* y3 = hist(row + 3);
        float* nw = hist(row);
        for (int c = c0; c < c1; ++c) {
          nw[c] = static_cast<float>(B2 * o[c] + f.bA1 * y1[c] + f.bA2 * y2[c] + f.bA3 * y3[c]);
          o[c] = static_cast<float>(nw[c] + m);
        }
      }
    });
    for (int row = g1 - 1; row >= g0; --row) progress.Row(n - 1 - row, n - 1);
  }
  progress.EndStage();
}

// E = A (V + 1) / (A + V) where A + V > 0, else 0. Returns the sum of E
// (row order) when asked for it.
double Response(const Plane& A, const Plane& V, const Plane& E, const Geometry& g, bool wantSum,
                Progress& progress) {
  double sum = 0;
  ParallelItems(
      g.h2, kRowGrain, RowCost(g),
      [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
          const float* a = g.Row(A, y);
          const float* v = g.Row(V, y);
          float* e = g.Row(E, y);
          for (int x = 0; x < g.w2; ++x) {
            const double av = static_cast<double>(a[x]) + v[x];
            e[x] = av > 0 ? static_cast<float>(a[x] * (v[x] + 1.0) / av) : 0.0f;
          }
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

inline uint8_t ClampIndex(double v) { return !(v > 0) ? 0 : v >= 255 ? 255 : static_cast<uint8_t>(v); }

// Only the picture's own pixels are mapped: the border rows and columns
// would be cut off again unseen.
void ColourMapping(TPxBitmap* bmp, const Plane& L, const Plane& E2, const Geometry& g, double gamma,
                   Progress& progress) {
  uint8_t tin[256], tout[256];
  Curve(2.2, tin);
  tin[0] = 1;  // k = 0 divides by it
  Curve(gamma, tout);
  ParallelItems(
      g.h2, kRowGrain, RowCost(g),
      [&](int begin, int end) {
        for (int y = begin; y < std::min(end, g.h); ++y) {
          uint8_t* p = bmp->GetRow(y);
          const float* l = g.Row(L, y) + kBorder;
          const float* e = g.Row(E2, y) + kBorder;
          for (int x = 0; x < g.w; ++x, p += 3) {
            const int k = static_cast<int>(255 * static_cast<double>(l[x]));
            const double r = 255 * static_cast<double>(e[x]) / tin[k];
            const uint8_t B = p[0], G = p[1], R = p[2];
            p[2] = tout[ClampIndex(tin[R] * r)];
            p[1] = tout[ClampIndex(tin[G] * r)];
            p[0] = tout[ClampIndex(tin[B] * r)];
          }
        }
      },
      [&](int y) { progress.Row(y, g.h2 - 1); });
  progress.EndStage();
}

inline uint8_t RoundChannel(double v) {
  const double r = std::nearbyint(v);
  return !(r > 0) ? 0 : r > 255 ? 255 : static_cast<uint8_t>(r);
}

// c' = Y + s (c - Y), with each difference formed by its own weights.
void ScaleSaturation(TPxBitmap* bmp, const Geometry& g, int saturation, Progress& progress) {
  const double s = saturation / 100.0;
  ParallelItems(
      g.h2, kRowGrain, RowCost(g),
      [&](int begin, int end) {
        for (int y = begin; y < std::min(end, g.h); ++y) {
          uint8_t* p = bmp->GetRow(y);
          for (int x = 0; x < g.w; ++x, p += 3) {
            const double B = p[0], G = p[1], R = p[2];
            const double Y = 0.3 * R + 0.59 * G + 0.11 * B;
            p[2] = RoundChannel(Y + s * (0.7 * R - 0.59 * G - 0.11 * B));
            p[1] = RoundChannel(Y + s * (-0.3 * R + 0.41 * G - 0.11 * B));
            p[0] = RoundChannel(Y + s * (-0.3 * R - 0.59 * G + 0.89 * B));
          }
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

// Steps 2 to 8: luminance and the two-scale response, each plane released
// as soon as its last reader is done (never more than four at once).
ResponsePlanes BuildResponse(const TPxBitmap* bmp, const Geometry& g, Progress& progress) {
  ResponsePlanes out;
  out.L = NewPlane(g.Count());
  TEnhanceFilter f = MakeEnhanceFilter(3);
  f.m = g.Offset(BuildLuminance(bmp, g, out.L, progress));

  Plane E1;
  {
    Plane H1 = NewPlane(g.Count());
    HorizontalPass(out.L, H1, g, f, progress);
    Plane V1 = NewPlane(g.Count());
    VerticalPass(H1, V1, g, f, progress);
    H1.reset();
    E1 = NewPlane(g.Count());
    const double m2 = g.Offset(Response(out.L, V1, E1, g, true, progress));
    f = MakeEnhanceFilter(1.5);
    f.m = m2;
  }
  Plane H2 = NewPlane(g.Count());
  HorizontalPass(E1, H2, g, f, progress);
  Plane V2 = NewPlane(g.Count());
  VerticalPass(H2, V2, g, f, progress);
  H2.reset();
  out.E2 = NewPlane(g.Count());
  Response(E1, V2, out.E2, g, false, progress);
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
