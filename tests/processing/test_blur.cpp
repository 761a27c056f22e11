/*
 * Tests the blur: the fixed-point kernel built for a radius, BlurRoutine against BlurReference on
 * random images in three engine modes, edge and degenerate cases, progress reporting, and the
 * helpers BlurConvolve and ParallelItems. RandomImage and Pixels work on raw row bytes of 24-bit
 * or 8-bit bitmaps, and every comparison is exact byte equality. The BlurEngine fixture resets
 * SetPlainPaths and SetMaxWorkerThreads after each test, because those settings are global and
 * would otherwise carry into later tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "processing/Blur.h"
#include "imaging/Parallel.h"
#include "processing/PxRoutines.h"

namespace velmora {
namespace {

// Fills each row from a generator with a fixed seed, so every run gets the same image. The caller
// owns the returned bitmap. Any format other than px24RGB is taken as one byte per pixel.
TPxBitmap* RandomImage(int w, int h, TPxPixelFormat f, unsigned seed) {
  auto* bmp = new TPxBitmap(w, h, f);
  std::mt19937 rng(seed);
  const int bytes = w * (f == px24RGB ? 3 : 1);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = bmp->GetRow(y);
    for (int i = 0; i < bytes; ++i) row[i] = static_cast<uint8_t>(rng() & 0xFF);
  }
  return bmp;
}

std::vector<uint8_t> Pixels(const TPxBitmap& bmp) {
  // Only the pixel bytes of each row are collected, skipping anything past them, so two bitmaps
  // compare by content alone.
  const int bytes = bmp.Width() * (bmp.PixelFormat() == px24RGB ? 3 : 1);
  std::vector<uint8_t> out;
  for (int y = 0; y < bmp.Height(); ++y) out.insert(out.end(), bmp.GetRow(y), bmp.GetRow(y) + bytes);
  return out;
}

// The plain formula over the whole picture, from src/.
std::vector<uint8_t> ReferenceBlur(const TPxBitmap& src, double radius) {
  TPxBitmap img(src);
  BlurReference(&img, radius);
  return Pixels(img);
}

// Restores the default vector and thread settings after a test.
struct BlurEngine : ::testing::Test {
  void TearDown() override {
    SetPlainPaths(false);
    SetMaxWorkerThreads(0);
  }
};

TEST(BlurKernel, RadiusEightMatchesTheKnownWeights) {
  const TBlurKernel k = BuildBlurKernel(8);
  // Weights are fixed-point with 65536 as one. For radius 8 the kernel reaches 33 taps on each
  // side, weights past K read as 0, and the whole kernel sums to exactly 65536, so a uniform area
  // keeps its value.
  EXPECT_EQ(k.K, 33);
  const std::vector<std::pair<int, int>> expected = {
      {0, 3268}, {1, 3243}, {2, 3168}, {8, 1982}, {16, 442}, {32, 1}, {33, 1}, {34, 0}};
  for (auto [offset, weight] : expected) {
    EXPECT_EQ(k.Weight(offset), weight) << "offset " << offset;
    EXPECT_EQ(k.Weight(-offset), weight) << "offset " << -offset;
  }
  int sum = 0;
  for (int i = -k.K; i <= k.K; ++i) sum += k.Weight(i);
  EXPECT_EQ(sum, 65536);
}

TEST(BlurKernel, HalfWidthFollowsTheRadius) {
  // Even a 0.1 radius gets a half-width of 1, but the side weights round to 0, which leaves the
  // pixel unchanged.
  const TBlurKernel tiny = BuildBlurKernel(0.1);
  EXPECT_EQ(tiny.K, 1);
  EXPECT_EQ(tiny.Weight(-1), 0);
  EXPECT_EQ(tiny.Weight(0), 65536);
  EXPECT_EQ(tiny.Weight(1), 0);
  EXPECT_EQ(BuildBlurKernel(30).K, 100);  // cut off at the table's end
  EXPECT_LT(BuildBlurKernel(2).K, 33);
}

TEST_F(BlurEngine, MatchesThePlainFormulaBitForBit) {
  struct Case {
    int w, h;
    TPxPixelFormat f;
    double radius;
  };
  const std::vector<Case> cases = {
      {1, 1, px24RGB, 8},    {1, 9, px24RGB, 8},   {9, 1, px8g, 8},      {13, 9, px24RGB, 0.3},
      {17, 11, px24RGB, 0.7}, {37, 29, px24RGB, 1}, {37, 29, px8g, 2.5},  {50, 40, px24RGB, 30},
      {210, 160, px24RGB, 8}, {300, 120, px8g, 8},  {33, 70, px24RGB, 5.5},
  };
  for (const Case& c : cases) {
    // The seed is derived from the size, so each case is repeatable.
    std::unique_ptr<TPxBitmap> src(RandomImage(c.w, c.h, c.f, static_cast<unsigned>(c.w * 31 + c.h)));
    const std::vector<uint8_t> want = ReferenceBlur(*src, c.radius);
    // Mode 0 uses the default engine; mode 1 forces the plain paths; mode 2 keeps the vector paths
    // but limits work to one thread. The cases include 1 x 1, single rows and columns, and a
    // radius larger than the image.
    for (int mode = 0; mode < 3; ++mode) {
      SetPlainPaths(mode == 1);  // 1: one thread, scalar; 2: one thread, vectors
      SetMaxWorkerThreads(mode == 2 ? 1 : 0);
      TPxBitmap img(*src);
      BlurRoutine(&img, 0, 0, img.Width(), img.Height(), c.radius, nullptr, nullptr);
      EXPECT_EQ(Pixels(img), want) << c.w << "x" << c.h << " radius " << c.radius << " mode " << mode;
    }
  }
}

TEST(Blur, SingleWhitePixelLeavesASpotOfOnes) {
  TPxBitmap img(81, 81, px24RGB);
  img.Fill(0);
  img.SetPixel24(40, 40, TRGB{255, 255, 255});
  // The single 255 spreads so thin that no output rises above 1. Exactly 83 pixels end at 1, and
  // the channels stay equal because each is blurred alike.
  BlurRoutine(&img, 0, 0, 81, 81, 8, nullptr, nullptr);
  int ones = 0, others = 0;
  for (int y = 0; y < 81; ++y)
    for (int x = 0; x < 81; ++x) {
      const TRGB p = img.GetPixel24(x, y);
      EXPECT_TRUE(p.r == p.g && p.g == p.b);
      if (p.r == 1) ++ones;
      else if (p.r != 0) ++others;
    }
  EXPECT_EQ(ones, 83);
  EXPECT_EQ(others, 0);
}

TEST(Blur, UniformImageStaysUniformUpToTheEdges) {
  TPxBitmap img(70, 45, px24RGB);
  img.Fill(RGBToColor(201, 13, 77));
  BlurRoutine(&img, 0, 0, 70, 45, 8, nullptr, nullptr);
  // A uniform picture stays uniform right to its border, so the edges do not pull in a darker
  // value. TRGB{77, 13, 201} is RGBToColor(201, 13, 77) stored blue first.
  for (int y = 0; y < 45; ++y)
    for (int x = 0; x < 70; ++x) ASSERT_EQ(img.GetPixel24(x, y), (TRGB{77, 13, 201})) << x << "," << y;
}

TEST(Blur, OnePixelWideImageIsOnlyBlurredDownTheColumn) {
  TPxBitmap img(1, 40, px8g);
  for (int y = 0; y < 40; ++y) img.SetPixel8(0, y, y < 20 ? 0 : 200);
  TPxBitmap column(img);
  BlurRoutine(&img, 0, 0, 1, 40, 3, nullptr, nullptr);
  BlurReference(&column, 3);  // a row of one value stays that value
  for (int y = 0; y < 40; ++y) EXPECT_EQ(img.GetPixel8(0, y), column.GetPixel8(0, y));
  // The step between rows 19 and 20 is softened.
  EXPECT_GT(img.GetPixel8(0, 20), 0);
  EXPECT_LT(img.GetPixel8(0, 20), 200);
}

TEST(Blur, NonPositiveOrUndefinedRadiusChangesNothing) {
  std::unique_ptr<TPxBitmap> src(RandomImage(20, 10, px24RGB, 7));
  // NaN makes every comparison false, yet it takes the same no-op path as zero and negative radii,
  // and progress is never called.
  for (double r : {0.0, -3.0, std::nan("")}) {
    TPxBitmap img(*src);
    int calls = 0;
    BlurRoutine(&img, 0, 0, 20, 10, r, nullptr, [&](void*, int) { ++calls; });
    EXPECT_EQ(Pixels(img), Pixels(*src)) << r;
    EXPECT_EQ(calls, 0);
  }
}

TEST(Blur, LeavesTheAlphaChannelAndOtherFormatsAlone) {
  std::unique_ptr<TPxBitmap> img(RandomImage(30, 20, px24RGB, 3));
  TPxBitmap* alpha = img->AlphaChannel();
  alpha->Fill(0);
  alpha->SetPixel8(10, 10, 255);
  BlurRoutine(img.get(), 0, 0, 30, 20, 4, nullptr, nullptr);
  // The alpha channel is not blurred: its single 255 stays put, and its neighbour stays 0.
  EXPECT_EQ(img->AlphaChannel()->GetPixel8(10, 10), 255);
  EXPECT_EQ(img->AlphaChannel()->GetPixel8(11, 10), 0);

  TPxBitmap bits(16, 4, px1g);  // the frame converts such images first
  bits.Fill(0);
  bits.SetPixel1(3, 2, 1);
  BlurRoutine(&bits, 0, 0, 16, 4, 4, nullptr, nullptr);
  // A 1-bit image comes back unchanged.
  EXPECT_EQ(bits.GetPixel1(3, 2), 1);
}

TEST_F(BlurEngine, ProgressCountsRowsThenColumns) {
  std::vector<int> seen;
  TPxBitmap img(5, 3, px24RGB);
  img.Fill(0);
  int tag = 0;
  BlurRoutine(&img, 0, 0, 5, 3, 2, &tag, [&](void* sender, int per) {
    EXPECT_EQ(sender, &tag);
    seen.push_back(per);
  });
  // A 5 x 3 image has 3 rows and then 5 columns, 8 steps in all. Step i reports i * 100 / 8, so
  // the sequence is 0, 12, 25 ... 87, and 100 itself never appears.
  EXPECT_EQ(seen, (std::vector<int>{0, 12, 25, 37, 50, 62, 75, 87}));

  // Threaded: every row and column reported once, in order, on this thread.
  const int W = 400, H = 300;
  std::unique_ptr<TPxBitmap> big(RandomImage(W, H, px24RGB, 11));
  std::vector<int> want;
  // Rows report r * 100 / (W + H); columns continue the count after the H rows.
  for (int r = 0; r < H; ++r) want.push_back(r * 100 / (W + H));
  for (int c = 0; c < W; ++c) want.push_back((H + c) * 100 / (W + H));
  seen.clear();
  const auto caller = std::this_thread::get_id();
  BlurRoutine(big.get(), 0, 0, W, H, 8, nullptr, [&](void*, int per) {
    // Callbacks must arrive on the calling thread even when workers process the rows.
    EXPECT_EQ(std::this_thread::get_id(), caller);
    seen.push_back(per);
  });
  EXPECT_EQ(seen, want);
}

TEST_F(BlurEngine, VectorLineFilterMatchesThePlainLoop) {
  std::mt19937 rng(5);
  std::vector<uint8_t> data(400);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (int ntaps : {3, 5, 7, 67, 201}) {
    std::vector<int32_t> w(static_cast<size_t>(ntaps));
    // Symmetric random weights, with taps that are consecutive offsets into one buffer. Lengths
    // 15, 16 and 17 sit either side of 16, while 1 and 190 cover very short and long runs.
    for (int t = 0; t <= ntaps / 2; ++t)
      w[static_cast<size_t>(t)] = w[static_cast<size_t>(ntaps - 1 - t)] = static_cast<int32_t>(rng() % 600);
    std::vector<const uint8_t*> taps;
    for (int t = 0; t < ntaps; ++t) taps.push_back(data.data() + t);
    for (int n : {1, 15, 16, 17, 190}) {
      std::vector<uint8_t> a(static_cast<size_t>(n)), b(static_cast<size_t>(n));
      SetPlainPaths(false);
      BlurConvolve(taps.data(), w.data(), ntaps, a.data(), n);
      SetPlainPaths(true);
      BlurConvolve(taps.data(), w.data(), ntaps, b.data(), n);
      EXPECT_EQ(a, b) << ntaps << " taps, n " << n;
    }
  }
}

TEST_F(BlurEngine, ParallelItemsReportsInOrderAndPassesErrorsOn) {
  SetMaxWorkerThreads(4);
  std::vector<int> done;
  std::vector<int> touched(1000, 0);
  // The work callback receives half-open ranges and must touch each index exactly once, while the
  // progress callback sees 0 to 999 in order.
  ParallelItems(1000, 7, 1 << 20, [&](int b, int e) {
    for (int i = b; i < e; ++i) ++touched[static_cast<size_t>(i)];
  }, [&](int i) { done.push_back(i); });
  std::vector<int> all(1000);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(done, all);
  EXPECT_TRUE(std::all_of(touched.begin(), touched.end(), [](int t) { return t == 1; }));

  // An exception thrown in a worker, or in the progress callback, reaches the caller of
  // ParallelItems.
  EXPECT_THROW(ParallelItems(1000, 7, 1 << 20, [&](int b, int) {
                 if (b >= 500) throw std::runtime_error("worker");
               }, nullptr),
               std::runtime_error);
  EXPECT_THROW(ParallelItems(1000, 7, 1 << 20, [](int, int) {}, [](int i) {
                 if (i == 10) throw std::runtime_error("progress");
               }),
               std::runtime_error);
}

}  // namespace
}  // namespace velmora
