// The local-contrast enhancement written plainly: one row or column at a
// time, whole planes, no threads and no reuse of buffers. The routine in
// AutoEnhance.cpp gives these bits (its tests compare the two); read this
// first to see what it computes.
#include <cmath>
#include <memory>
#include <vector>

#include "imaging/PxBitmap.h"
#include "processing/AutoEnhance.h"

namespace velmora {

namespace {
using Planef = std::vector<float>;
}  // namespace

// One row through the filter: histories and boundary values in doubles,
// forward values kept as floats in the output.
void EnhanceReferenceRow(const float* x, float* out, int n, const TEnhanceFilter& f) {
  // S is 1 / (1 - A1 - A2 - A3). A constant input c makes the forward recursion settle at c·S,
  // which is what u and v below are built on.
  const double S = 1 / (1 - f.A1 - f.A2 - f.A3);
  std::vector<double> w(n + 3), y(n + 2);
  // The three history slots are primed with x[0]/B, so the left edge acts as if x[0] went on
  // before the row. With B = 1 - A1 - A2 - A3 that is x[0]·S.
  w[0] = w[1] = w[2] = x[0] / f.B;  // w[i + 3] is w_i
  for (int i = 0; i < n; ++i) {
    w[i + 3] = x[i] + f.A1 * w[i + 2] + f.A2 * w[i + 1] + f.A3 * w[i];
    out[i] = static_cast<float>(w[i + 3]);
  }
  // u is where the forward pass would settle if x[n-1] went on past the row, and v is that value
  // after a second pass. d holds how far the last three histories stand from u.
  const double u = x[n - 1] * S, v = u * S;
  const double d[3] = {w[n + 2] - u, w[n + 1] - u, w[n] - u};
  // Seeds the backward histories y[n-1..n+1] from the boundary matrix instead of zeros. This needs
  // n >= 1.
  for (int i = 0; i < 3; ++i)
    y[n - 1 + i] = f.B * f.B * (f.M[i][0] * d[0] + f.M[i][1] * d[1] + f.M[i][2] * d[2] + v);
  out[n - 1] = static_cast<float>(y[n - 1]);
  for (int i = n - 2; i >= 0; --i) {
    // Right to left, in place. Each step reads out[i] (the forward value rounded to float) before
    // overwriting it with the backward result.
    y[i] = f.B * f.B * out[i] + f.bA1 * y[i + 1] + f.bA2 * y[i + 2] + f.bA3 * y[i + 3];
    out[i] = static_cast<float>(y[i]);
  }
}

namespace {

// One column: every stored value (histories, u, boundary values) is a float;
// the output gets y + m.
void RefFilterColumn(const std::vector<float>& x, std::vector<float>& out, const TEnhanceFilter& f) {
  const int n = static_cast<int>(x.size());
  const double S = 1 / (1 - f.A1 - f.A2 - f.A3);
  std::vector<float> w(n + 3), y(n + 2);
  // Same steps as EnhanceReferenceRow, but each history and boundary value is rounded to float
  // when stored.
  w[0] = w[1] = w[2] = static_cast<float>(x[0] / f.B);
  for (int i = 0; i < n; ++i)
    w[i + 3] = static_cast<float>(x[i] + f.A1 * w[i + 2] + f.A2 * w[i + 1] + f.A3 * w[i]);
  const float u = static_cast<float>(x[n - 1] * S);
  const double v = u * S;
  const double d[3] = {w[n + 2] - static_cast<double>(u), w[n + 1] - static_cast<double>(u),
                       w[n] - static_cast<double>(u)};
  for (int i = 0; i < 3; ++i)
    y[n - 1 + i] =
        static_cast<float>(f.B * f.B * (f.M[i][0] * d[0] + f.M[i][1] * d[1] + f.M[i][2] * d[2] + v));
  for (int i = n - 2; i >= 0; --i)
    y[i] = static_cast<float>(f.B * f.B * w[i + 3] + f.bA1 * y[i + 1] + f.bA2 * y[i + 2] + f.bA3 * y[i + 3]);
  out.resize(n);
  // The offset m is added here, so a Gaussian adds it once.
  for (int i = 0; i < n; ++i) out[i] = static_cast<float>(y[i] + f.m);
}

// Horizontal pass into hp first, then each column of hp is copied out, filtered and written into
// vp.
Planef RefGauss(const Planef& in, int w, int h, const TEnhanceFilter& f) {
  Planef hp(in.size()), vp(in.size());
  for (int y = 0; y < h; ++y) EnhanceReferenceRow(&in[size_t(y) * w], &hp[size_t(y) * w], w, f);
  std::vector<float> col(h), out;
  for (int x = 0; x < w; ++x) {
    for (int y = 0; y < h; ++y) col[y] = hp[size_t(y) * w + x];
    RefFilterColumn(col, out, f);
    for (int y = 0; y < h; ++y) vp[size_t(y) * w + x] = out[y];
  }
  return vp;
}

Planef RefResponse(const Planef& a, const Planef& v, int w, int h, double* offset) {
  Planef e(a.size(), 0.0f);
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // Where a + v <= 0 the response stays 0. Example: a = 0.5, v = 0.5 gives 0.5·1.5/1 = 0.75.
    if (static_cast<double>(a[i]) + v[i] > 0)
      e[i] = static_cast<float>(a[i] * (v[i] + 1.0) / (static_cast<double>(a[i]) + v[i]));
    sum += e[i];
  }
  *offset = 0.5 * sum / (double(w - 1) * double(h - 1));
  return e;
}

// Fills t[i] = round(255·(i/255)^(1/x)), clamped to 0..255. Both end points map to themselves.
void RefCurve(double x, int* t) {
  for (int i = 0; i < 256; ++i)
    t[i] = static_cast<int>(std::fmin(255, std::fmax(0, std::nearbyint(255 * std::pow(i / 255.0, 1 / x)))));
}

int Clamp255(double v) { return v < 0 ? 0 : v > 255 ? 255 : static_cast<int>(v); }

}  // namespace

TEnhanceReference EnhanceReferencePlanes(const TPxBitmap& src) {
  TEnhanceReference r;
  r.enlarged = std::make_unique<TPxBitmap>(src);
  TPxBitmap* p = r.enlarged.get();
  p->Resize(src.Width() + 8, src.Height() + 8, 0.5, 255, pxhRight, pxvTop);
  const int w = p->Width(), h = p->Height();

  Planef& L = r.L;
  L.resize(size_t(w) * h);
  double sum = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const TRGB c = p->GetPixel24(x, y);
      // The luma is truncated to a whole byte before scaling. Example: pure red 255 gives 76.245,
      // so 76, stored as 76/255.
      const int Y = Clamp255(std::trunc(0.299 * c.r + 0.587 * c.g + 0.114 * c.b));
      L[size_t(y) * w + x] = static_cast<float>(Y / 255.0);
      sum += L[size_t(y) * w + x];
    }
  TEnhanceFilter f = MakeEnhanceFilter(3);
  f.m = 0.5 * sum / (double(w - 1) * double(h - 1));
  // RefGauss is an argument, so it runs with the luminance offset before RefResponse overwrites
  // f.m with the offset of E1.
  const Planef E1 = RefResponse(L, RefGauss(L, w, h, f), w, h, &f.m);
  const double m2 = f.m;
  // MakeEnhanceFilter leaves m at 0, so the saved offset is put back for the second scale.
  f = MakeEnhanceFilter(1.5);
  f.m = m2;
  double unused;
  r.E2 = RefResponse(E1, RefGauss(E1, w, h, f), w, h, &unused);
  return r;
}

std::unique_ptr<TPxBitmap> AutoEnhanceReference(const TPxBitmap& src, double gamma, int saturation,
                                                bool withSaturation) {
  const TEnhanceReference planes = EnhanceReferencePlanes(src);
  const TPxBitmap* p = planes.enlarged.get();
  const Planef &L = planes.L, &E2 = planes.E2;
  const int W = src.Width(), H = src.Height(), w = p->Width(), h = p->Height();
  int tin[256], tout[256];
  RefCurve(2.2, tin);
  // The 2.2 curve leaves only entry 0 at zero (entry 1 is already 21). Forcing it to 1 keeps the
  // ratio's divisor nonzero.
  tin[0] = 1;
  RefCurve(gamma, tout);
  const double s = saturation / 100.0;
  auto r = std::make_unique<TPxBitmap>(w, h, px24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const TRGB c = p->GetPixel24(x, y);
      const size_t i = size_t(y) * w + x;
      const int k = static_cast<int>(std::trunc(255 * static_cast<double>(L[i])));
      // Scales each linearized channel by the response over the linearized luminance, then maps
      // back through the gamma curve.
      const double ratio = 255 * static_cast<double>(E2[i]) / tin[k];
      const int R = tout[Clamp255(std::trunc(tin[c.r] * ratio))];
      const int G = tout[Clamp255(std::trunc(tin[c.g] * ratio))];
      const int B = tout[Clamp255(std::trunc(tin[c.b] * ratio))];
      TRGB o{uint8_t(B), uint8_t(G), uint8_t(R)};
      if (withSaturation) {
        // Each channel becomes Y + s·(channel − Y) with weights 0.3, 0.59, 0.11. So s = 1
        // (saturation 100) keeps the colour and s = 0 gives grey.
        const double Y = 0.3 * R + 0.59 * G + 0.11 * B;
        o.r = uint8_t(Clamp255(std::nearbyint(Y + s * (0.7 * R - 0.59 * G - 0.11 * B))));
        o.g = uint8_t(Clamp255(std::nearbyint(Y + s * (-0.3 * R + 0.41 * G - 0.11 * B))));
        o.b = uint8_t(Clamp255(std::nearbyint(Y + s * (-0.3 * R - 0.59 * G + 0.89 * B))));
      }
      r->SetPixel24(x, y, o);
    }
  // Same arguments as the enlarging Resize, back to W x H.
  r->Resize(W, H, 0.5, 255, pxhRight, pxvTop);
  return r;
}


}  // namespace velmora
