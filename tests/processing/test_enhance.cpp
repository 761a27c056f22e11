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

#include "imaging/Parallel.h"
#include "imaging/PxBitmap.h"
#include "processing/AutoEnhance.h"
#include "processing/ImageProc.h"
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
// AutoEnhanceReference() below.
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

using Planef = std::vector<float>;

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
    EnhanceReferenceRow(x.data(), out.data(), 40, f);
    for (int i = 0; i < 40; ++i) EXPECT_NEAR(out[i], 0.75, 1e-5) << "sigma " << sigma << " at " << i;
  }
}

// A one-bit difference in a plane rarely reaches the output, so the planes
// themselves are compared, bit for bit.
void ExpectSamePlanes(const TEnhanceReference& expected, const TPxBitmap& input) {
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
  ExpectSamePlanes(EnhanceReferencePlanes(*input), *input);
}

// --- whole routine ---------------------------------------------------------------------

TEST(AutoEnhance, PhotoFixtureMatchesReferenceAndStoredResult) {
  auto input = Coffee();
  auto stored = ReadPpm(kData + "enhance_coffee_64x48_expected.ppm");
  ASSERT_TRUE(input && stored);
  auto expected = AutoEnhanceReference(*input, 0.35, 80);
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
  auto expected = AutoEnhanceReference(*input, 0.35, 80);
  const TEnhanceReference planes = EnhanceReferencePlanes(*input);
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
  auto unsaturated = AutoEnhanceReference(*input, 0.35, 0, false);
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
    auto expected = AutoEnhanceReference(b, 0.35, 80);
    Enhance(&b);
    ExpectSamePixels(*expected, b);
  }
}

TEST(AutoEnhance, AlphaChannelIsDropped) {
  auto input = Coffee();
  ASSERT_TRUE(input);
  auto expected = AutoEnhanceReference(*input, 0.35, 80);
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
  auto expected = AutoEnhanceReference(*input, 0.35, 80);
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
