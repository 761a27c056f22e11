// Local-contrast enhancement. The golden checks compare the routine with a
// plain re-statement of the algorithm below (whole planes, column-by-column
// vertical pass, border added and removed by Resize), exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "imaging/PxBitmap.h"
#include "processing/AutoEnhance.h"
#include "processing/ImageProc.h"
#include "processing/PxParallel.h"
#include "processing/PxRoutines.h"

namespace velmora {
namespace {

const std::string kData = std::string(VELMORA_TEST_DIR) + "/processing/data/";

// --- pictures -----------------------------------------------------------------

std::unique_ptr<TPxBitmap> ReadPpm(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int w = 0, h = 0, maxv = 0;
  in >> magic >> w >> h >> maxv;
  in.get();
  if (!in || magic != "P6" || maxv != 255) return nullptr;
  auto bmp = std::make_unique<TPxBitmap>(w, h, px24RGB);
  std::vector<char> rgb(static_cast<size_t>(w) * 3);
  for (int y = 0; y < h; ++y) {
    if (!in.read(rgb.data(), static_cast<std::streamsize>(rgb.size()))) return nullptr;
    for (int x = 0; x < w; ++x)
      bmp->SetPixel24(x, y, TRGB{uint8_t(rgb[3 * x + 2]), uint8_t(rgb[3 * x + 1]), uint8_t(rgb[3 * x])});
  }
  return bmp;
}

// Copies of the pixels, for exact comparison with readable failures.
std::vector<TRGB> Pixels(const TPxBitmap& b) {
  std::vector<TRGB> v;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) v.push_back(b.GetPixel24(x, y));
  return v;
}

void ExpectSamePixels(const TPxBitmap& expected, const TPxBitmap& actual) {
  ASSERT_EQ(expected.Width(), actual.Width());
  ASSERT_EQ(expected.Height(), actual.Height());
  int reported = 0;
  for (int y = 0; y < expected.Height(); ++y)
    for (int x = 0; x < expected.Width(); ++x) {
      const TRGB e = expected.GetPixel24(x, y), a = actual.GetPixel24(x, y);
      if (!(e == a) && reported++ < 10)
        ADD_FAILURE() << "(" << x << "," << y << ") expected rgb " << int(e.r) << "," << int(e.g) << ","
                      << int(e.b) << " got " << int(a.r) << "," << int(a.g) << "," << int(a.b);
    }
}

// 64 x 48 cut at (340, 150) from the coffee sample photo: white rim, red
// glaze, coffee, highlights. The expected result beside it was made by
// Reference() below.
std::unique_ptr<TPxBitmap> Coffee() { return ReadPpm(kData + "enhance_coffee_64x48.ppm"); }

std::unique_ptr<TPxBitmap> Copy(const TPxBitmap& b) { return std::make_unique<TPxBitmap>(b); }

// The fixture repeated to a larger picture, so the threads get real work.
std::unique_ptr<TPxBitmap> Tiled(const TPxBitmap& tile, int w, int h) {
  auto b = std::make_unique<TPxBitmap>(w, h, px24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      TRGB p = tile.GetPixel24(x % tile.Width(), y % tile.Height());
      if ((x / tile.Width() + y / tile.Height()) % 2) p = TRGB{p.r, p.b, p.g};
      b->SetPixel24(x, y, p);
    }
  return b;
}

void Enhance(TPxBitmap* b, int saturation = 80, const TPxProgressEvent& progress = nullptr) {
  AutoImageEnhance3Routine(b, 0.35, saturation, nullptr, progress);
}

struct ThreadLimit {
  explicit ThreadLimit(int n) { SetMaxWorkerThreads(n); }
  ~ThreadLimit() { SetMaxWorkerThreads(0); }
};

// --- reference ------------------------------------------------------------------

using Planef = std::vector<float>;

// One row through the filter: histories and boundary values in doubles,
// forward values kept as floats in the output.
void RefFilterRow(const float* x, float* out, int n, const TEnhanceFilter& f) {
  const double S = 1 / (1 - f.A1 - f.A2 - f.A3);
  std::vector<double> w(n + 3), y(n + 2);
  w[0] = w[1] = w[2] = x[0] / f.B;  // w[i + 3] is w_i
  for (int i = 0; i < n; ++i) {
    w[i + 3] = x[i] + f.A1 * w[i + 2] + f.A2 * w[i + 1] + f.A3 * w[i];
    out[i] = static_cast<float>(w[i + 3]);
  }
  const double u = x[n - 1] * S, v = u * S;
  const double d[3] = {w[n + 2] - u, w[n + 1] - u, w[n] - u};
  for (int i = 0; i < 3; ++i)
    y[n - 1 + i] = f.B * f.B * (f.M[i][0] * d[0] + f.M[i][1] * d[1] + f.M[i][2] * d[2] + v);
  out[n - 1] = static_cast<float>(y[n - 1]);
  for (int i = n - 2; i >= 0; --i) {
    y[i] = f.B * f.B * out[i] + f.bA1 * y[i + 1] + f.bA2 * y[i + 2] + f.bA3 * y[i + 3];
    out[i] = static_cast<float>(y[i]);
  }
}

// One column: every stored value (histories, u, boundary values) is a float;
// the output gets y + m.
void RefFilterColumn(const std::vector<float>& x, std::vector<float>& out, const TEnhanceFilter& f) {
  const int n = static_cast<int>(x.size());
  const double S = 1 / (1 - f.A1 - f.A2 - f.A3);
  std::vector<float> w(n + 3), y(n + 2);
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
  for (int i = 0; i < n; ++i) out[i] = static_cast<float>(y[i] + f.m);
}

Planef RefGauss(const Planef& in, int w, int h, const TEnhanceFilter& f) {
  Planef hp(in.size()), vp(in.size());
  for (int y = 0; y < h; ++y) RefFilterRow(&in[size_t(y) * w], &hp[size_t(y) * w], w, f);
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
    if (static_cast<double>(a[i]) + v[i] > 0)
      e[i] = static_cast<float>(a[i] * (v[i] + 1.0) / (static_cast<double>(a[i]) + v[i]));
    sum += e[i];
  }
  *offset = 0.5 * sum / (double(w - 1) * double(h - 1));
  return e;
}

void RefCurve(double x, int* t) {
  for (int i = 0; i < 256; ++i)
    t[i] = static_cast<int>(std::fmin(255, std::fmax(0, std::nearbyint(255 * std::pow(i / 255.0, 1 / x)))));
}

int Clamp255(double v) { return v < 0 ? 0 : v > 255 ? 255 : static_cast<int>(v); }

// The picture enlarged by the border, its luminance and the final response.
struct RefPlanes {
  std::unique_ptr<TPxBitmap> enlarged;
  Planef L, E2;
};

RefPlanes ReferencePlanes(const TPxBitmap& src) {
  RefPlanes r;
  r.enlarged = Copy(src);
  TPxBitmap* p = r.enlarged.get();
  p->Resize(src.Width() + 8, src.Height() + 8, 0.5, 255, pxhRight, pxvTop);
  const int w = p->Width(), h = p->Height();

  Planef& L = r.L;
  L.resize(size_t(w) * h);
  double sum = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const TRGB c = p->GetPixel24(x, y);
      const int Y = Clamp255(std::trunc(0.299 * c.r + 0.587 * c.g + 0.114 * c.b));
      L[size_t(y) * w + x] = static_cast<float>(Y / 255.0);
      sum += L[size_t(y) * w + x];
    }
  TEnhanceFilter f = MakeEnhanceFilter(3);
  f.m = 0.5 * sum / (double(w - 1) * double(h - 1));
  const Planef E1 = RefResponse(L, RefGauss(L, w, h, f), w, h, &f.m);
  const double m2 = f.m;
  f = MakeEnhanceFilter(1.5);
  f.m = m2;
  double unused;
  r.E2 = RefResponse(E1, RefGauss(E1, w, h, f), w, h, &unused);
  return r;
}

std::unique_ptr<TPxBitmap> Reference(const TPxBitmap& src, double gamma, int saturation,
                                     bool withSaturation = true) {
  const RefPlanes planes = ReferencePlanes(src);
  const TPxBitmap* p = planes.enlarged.get();
  const Planef &L = planes.L, &E2 = planes.E2;
  const int W = src.Width(), H = src.Height(), w = p->Width(), h = p->Height();
  int tin[256], tout[256];
  RefCurve(2.2, tin);
  tin[0] = 1;
  RefCurve(gamma, tout);
  const double s = saturation / 100.0;
  auto r = std::make_unique<TPxBitmap>(w, h, px24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const TRGB c = p->GetPixel24(x, y);
      const size_t i = size_t(y) * w + x;
      const int k = static_cast<int>(std::trunc(255 * static_cast<double>(L[i])));
      const double ratio = 255 * static_cast<double>(E2[i]) / tin[k];
      const int R = tout[Clamp255(std::trunc(tin[c.r] * ratio))];
      const int G = tout[Clamp255(std::trunc(tin[c.g] * ratio))];
      const int B = tout[Clamp255(std::trunc(tin[c.b] * ratio))];
      TRGB o{uint8_t(B), uint8_t(G), uint8_t(R)};
      if (withSaturation) {
        const double Y = 0.3 * R + 0.59 * G + 0.11 * B;
        o.r = uint8_t(Clamp255(std::nearbyint(Y + s * (0.7 * R - 0.59 * G - 0.11 * B))));
        o.g = uint8_t(Clamp255(std::nearbyint(Y + s * (-0.3 * R + 0.41 * G - 0.11 * B))));
        o.b = uint8_t(Clamp255(std::nearbyint(Y + s * (-0.3 * R - 0.59 * G + 0.89 * B))));
      }
      r->SetPixel24(x, y, o);
    }
  r->Resize(W, H, 0.5, 255, pxhRight, pxvTop);
  return r;
}

// --- filter coefficients -----------------------------------------------------------

TEST(EnhanceFilter, CoefficientsAtBothScales) {
  struct Case {
    double sigma, A1, A2, A3, B;
  };
  for (const Case& c : {Case{3, 1.692882, -1.010548, 0.214760, 0.102906},
                        Case{1.5, 0.892601, -0.296652, 0.039088, 0.364963}}) {
    SCOPED_TRACE(c.sigma);
    const TEnhanceFilter f = MakeEnhanceFilter(c.sigma);
    EXPECT_NEAR(f.A1, c.A1, 1e-6);
    EXPECT_NEAR(f.A2, c.A2, 1e-6);
    EXPECT_NEAR(f.A3, c.A3, 1e-6);
    EXPECT_NEAR(f.B, c.B, 1e-6);
    EXPECT_NEAR(f.B, 1 - f.A1 - f.A2 - f.A3, 1e-12);
    EXPECT_EQ(f.bA1, f.A1);
    EXPECT_EQ(f.bA2, f.A2);
    EXPECT_EQ(f.bA3, f.A3);
  }
}

// The boundary matrix continues the filter past the end as if the last
// sample went on forever: a constant row comes out constant, to the end.
TEST(EnhanceFilter, BoundaryMatrixKeepsConstantRowsConstant) {
  for (double sigma : {3.0, 1.5}) {
    const TEnhanceFilter f = MakeEnhanceFilter(sigma);
    std::vector<float> x(40, 0.75f), out(40);
    RefFilterRow(x.data(), out.data(), 40, f);
    for (int i = 0; i < 40; ++i) EXPECT_NEAR(out[i], 0.75, 1e-5) << "sigma " << sigma << " at " << i;
  }
}

// A one-bit difference in a plane rarely reaches the output, so the planes
// themselves are compared, bit for bit.
void ExpectSamePlanes(const RefPlanes& expected, const TPxBitmap& input) {
  std::vector<float> L, E2;
  EnhanceResponsePlanes(input, L, E2);
  auto same = [](const Planef& a, const Planef& b, const char* name) {
    ASSERT_EQ(a.size(), b.size()) << name;
    size_t diff = 0, first = 0;
    for (size_t i = 0; i < a.size(); ++i)
      if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0 && diff++ == 0) first = i;
    EXPECT_EQ(diff, 0u) << name << " differs first at " << first << ": " << a[first] << " vs " << b[first];
  };
  same(expected.L, L, "L");
  same(expected.E2, E2, "E2");
}

TEST(AutoEnhance, ResponsePlanesMatchReferenceBitForBit) {
  auto input = Coffee();
  ASSERT_TRUE(input);
  ExpectSamePlanes(ReferencePlanes(*input), *input);
}

// --- whole routine ---------------------------------------------------------------------

TEST(AutoEnhance, PhotoFixtureMatchesReferenceAndStoredResult) {
  auto input = Coffee();
  auto stored = ReadPpm(kData + "enhance_coffee_64x48_expected.ppm");
  ASSERT_TRUE(input && stored);
  auto expected = Reference(*input, 0.35, 80);
  ExpectSamePixels(*stored, *expected);
  auto actual = Copy(*input);
  Enhance(actual.get());
  ExpectSamePixels(*expected, *actual);
}

// Threads split rows and columns; the bits must not depend on how.
TEST(AutoEnhance, LargerPictureSameOnOneOrSeveralThreads) {
  auto tile = Coffee();
  ASSERT_TRUE(tile);
  auto input = Tiled(*tile, 300, 200);
  auto expected = Reference(*input, 0.35, 80);
  const RefPlanes planes = ReferencePlanes(*input);
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    ThreadLimit limit(threads);
    ExpectSamePlanes(planes, *input);
    auto actual = Copy(*input);
    Enhance(actual.get());
    ExpectSamePixels(*expected, *actual);
  }
  // A picture kept in a temporary file is read and written through rows.
  TPxBitmap inFile;
  inFile.SetMinFileSize(0);
  inFile.Assign(input.get());
  ASSERT_EQ(inFile.Location(), pxFile);
  Enhance(&inFile);
  ExpectSamePixels(*expected, inFile);
}

TEST(AutoEnhance, SaturationHundredKeepsColoursAndZeroGivesGrey) {
  auto input = Coffee();
  ASSERT_TRUE(input);
  auto unsaturated = Reference(*input, 0.35, 0, false);
  auto full = Copy(*input);
  Enhance(full.get(), 100);
  ExpectSamePixels(*unsaturated, *full);

  auto grey = Copy(*input);
  Enhance(grey.get(), 0);
  for (int y = 0; y < grey->Height(); ++y)
    for (int x = 0; x < grey->Width(); ++x) {
      const TRGB c = full->GetPixel24(x, y), g = grey->GetPixel24(x, y);
      const int Y = static_cast<int>(std::nearbyint(0.3 * c.r + 0.59 * c.g + 0.11 * c.b));
      ASSERT_EQ(TRGB(uint8_t(Y), uint8_t(Y), uint8_t(Y)), g) << x << "," << y;
    }
}

TEST(AutoEnhance, BlackStaysBlackAndSizeIsKept) {
  for (auto [w, h] : {std::pair{1, 1}, std::pair{1, 30}, std::pair{23, 9}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    TPxBitmap b(w, h, px24RGB);
    b.Fill(0);
    Enhance(&b);
    ASSERT_EQ(b.Width(), w);
    ASSERT_EQ(b.Height(), h);
    ASSERT_EQ(b.PixelFormat(), px24RGB);
    for (const TRGB& p : Pixels(b)) ASSERT_EQ(p, (TRGB{0, 0, 0}));
  }
}

TEST(AutoEnhance, OnePixelPictureMatchesReference) {
  for (TRGB c : {TRGB{255, 255, 255}, TRGB{40, 120, 200}}) {
    TPxBitmap b(1, 1, px24RGB);
    b.SetPixel24(0, 0, c);
    auto expected = Reference(b, 0.35, 80);
    Enhance(&b);
    ExpectSamePixels(*expected, b);
  }
}

TEST(AutoEnhance, AlphaChannelIsDropped) {
  auto input = Coffee();
  ASSERT_TRUE(input);
  auto expected = Reference(*input, 0.35, 80);
  input->AlphaChannel()->SetPixel8(3, 3, 17);
  Enhance(input.get());
  EXPECT_FALSE(input->HasAlphaChannel());
  ExpectSamePixels(*expected, *input);
}

// Degenerate curve exponents and saturation factors must not drive a
// conversion out of range (the sanitizers watch); the picture keeps its size.
TEST(AutoEnhance, ExtremeArgumentsStayDefined) {
  auto input = Coffee();
  ASSERT_TRUE(input);
  struct Case {
    double gamma;
    int saturation;
  };
  for (const Case& c : {Case{0, 80}, Case{-1, 80}, Case{std::nan(""), 80}, Case{INFINITY, 80},
                        Case{0.35, INT32_MAX}, Case{0.35, INT32_MIN}, Case{0.35, -100}}) {
    SCOPED_TRACE(std::to_string(c.gamma) + " " + std::to_string(c.saturation));
    auto b = Copy(*input);
    AutoImageEnhance3Routine(b.get(), c.gamma, c.saturation, nullptr, nullptr);
    EXPECT_EQ(b->Width(), 64);
    EXPECT_EQ(b->Height(), 48);
  }
  // An infinite exponent sends every level below 255 to 0.
  auto b = Copy(*input);
  AutoImageEnhance3Routine(b.get(), 0, 100, nullptr, nullptr);
  for (const TRGB& p : Pixels(*b))
    for (uint8_t v : {p.r, p.g, p.b}) ASSERT_TRUE(v == 0 || v == 255);
}

TEST(AutoEnhance, OtherFormatsAndEmptyPicturesAreLeftAlone) {
  TPxBitmap empty;
  Enhance(&empty);
  EXPECT_TRUE(empty.IsEmpty());
  TPxBitmap grey(4, 4, px8g);
  grey.Fill(77);
  bool called = false;
  Enhance(&grey, 80, [&](void*, int) { called = true; });
  EXPECT_EQ(grey.PixelFormat(), px8g);
  EXPECT_EQ(grey.GetPixel8(2, 2), 77);
  EXPECT_FALSE(called);
}

// --- progress ------------------------------------------------------------------------------

// Stage share: the double 0.09 times 100 lies just below 9, so
// int(num/den * 0.09 * 100) is floor(9 num / den) except that an exact
// multiple drops by one.
int StageValue(int64_t num, int64_t den) {
  const int64_t v = 9 * num;
  return static_cast<int>(v / den - (num > 0 && v % den == 0 ? 1 : 0));
}

std::vector<int> ExpectedProgress(int rows) {
  std::vector<int> seq;
  int total = 0;
  for (int stage = 0; stage < 10; ++stage) {
    for (int r = 0; r < rows; ++r) seq.push_back(total + StageValue(r, rows - 1));
    total += 8;
  }
  for (int r = 0; r < rows; ++r) seq.push_back(total + StageValue(r, rows));
  return seq;
}

TEST(AutoEnhance, ProgressSequence) {
  // The 1 x 1 picture works on 9 rows; its sequence spelled out.
  std::vector<int> one;
  for (int total = 0; total < 80; total += 8)
    for (int v = 0; v <= 8; ++v) one.push_back(total + v);
  for (int v : {0, 0, 1, 2, 3, 4, 5, 6, 7}) one.push_back(80 + v);
  EXPECT_EQ(ExpectedProgress(9), one);

  for (int h : {1, 10, 37, 1000}) {
    SCOPED_TRACE(h);
    ThreadLimit limit(2);
    TPxBitmap b(5, h, px24RGB);
    b.Fill(0x336699);
    std::vector<int> seen;
    void* sender = &seen;
    AutoImageEnhance3Routine(&b, 0.35, 80, sender, [&](void* s, int per) {
      EXPECT_EQ(s, sender);
      seen.push_back(per);
    });
    EXPECT_EQ(seen, ExpectedProgress(h + 8));
  }
}

// Through the processing component: the routine stays at or below 88 and
// the frame's completion adds the one 100.
TEST(AutoEnhance, ComponentReportsHundredOnceAtTheEnd) {
  auto input = Coffee();
  ASSERT_TRUE(input);
  auto expected = Reference(*input, 0.35, 80);
  TImageProc proc(input.get());
  std::vector<int> seen;
  proc.OnProgress = [&](void*, int per) { seen.push_back(per); };
  proc.AutoImageEnhance3(0.35, 80);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 100);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 100), 1);
  EXPECT_LE(*std::max_element(seen.begin(), seen.end() - 1), 88);
  ExpectSamePixels(*expected, *input);
}

// --- memory ------------------------------------------------------------------------------

struct PlaneCounter {
  static inline int live = 0, peak = 0, calls = 0, failAt = 0;
  static float* Allocate(size_t n) {
    if (++calls == failAt) throw std::bad_alloc();
    peak = std::max(peak, ++live);
    return new float[n];
  }
  static void Release(float* p) {
    --live;
    delete[] p;
  }
  explicit PlaneCounter(int failAtCall) {
    live = peak = calls = 0;
    failAt = failAtCall;
    SetEnhancePlaneAllocator({&Allocate, &Release});
  }
  ~PlaneCounter() { SetEnhancePlaneAllocator({}); }
};

// Four would be allowed; in-place passes need three.
TEST(AutoEnhance, AtMostFourPlanesAndAllReleased) {
  auto b = Coffee();
  ASSERT_TRUE(b);
  PlaneCounter counter(0);
  Enhance(b.get());
  EXPECT_EQ(PlaneCounter::calls, 3);
  EXPECT_LE(PlaneCounter::peak, 4);
  EXPECT_EQ(PlaneCounter::live, 0);
}

TEST(AutoEnhance, FailedPlaneLeavesPictureUntouched) {
  auto input = Coffee();
  ASSERT_TRUE(input);
  input->AlphaChannel()->SetPixel8(1, 2, 9);
  for (int failAt = 1; failAt <= 3; ++failAt) {
    SCOPED_TRACE(failAt);
    auto b = Copy(*input);
    PlaneCounter counter(failAt);
    EXPECT_THROW(Enhance(b.get()), std::bad_alloc);
    EXPECT_EQ(PlaneCounter::live, 0);
    ExpectSamePixels(*input, *b);
    ASSERT_TRUE(b->HasAlphaChannel());
    EXPECT_EQ(b->AlphaChannel()->GetPixel8(1, 2), 9);
  }
}

}  // namespace
}  // namespace velmora
