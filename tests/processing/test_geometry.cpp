/*
 * Tests RotateRoutine and FlipRoutine across pixel formats. Multiples of 90 degrees must move
 * whole pixels exactly, keeping alpha, storage location and palette. Other angles grow the canvas
 * to the rotated bounding box and fill uncovered pixels with the background. RandomImage fills raw
 * rows with mt19937 bytes so images can be compared byte by byte through PixelAt. ReferenceNearest
 * restates the expected nearest-neighbour mapping pixel by pixel.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "processing/PxRoutines.h"

namespace velmora {
namespace {

// Integer division gives 0 for px1g, which is why PixelAt handles that format separately.
int BytesPerPixel(TPxPixelFormat f) { return PixelFormatBits(f) / 8; }

// The pixel at (x, y) as bytes (one 0/1 value for 1-bit images).
std::vector<uint8_t> PixelAt(const TPxBitmap& bmp, int x, int y) {
  if (bmp.PixelFormat() == px1g) return {bmp.GetPixel1(x, y)};
  const int b = BytesPerPixel(bmp.PixelFormat());
  // Reads only the pixel's own bytes at x * b, so row padding never takes part in a comparison.
  const uint8_t* p = bmp.GetRow(y) + static_cast<size_t>(x) * b;
  return std::vector<uint8_t>(p, p + b);
}

// Fills whole rows up to Rowlen, padding included. The same seed always yields the same image.
std::unique_ptr<TPxBitmap> RandomImage(int w, int h, TPxPixelFormat f, unsigned seed, bool alpha = false) {
  auto bmp = std::make_unique<TPxBitmap>(w, h, f);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = bmp->GetRow(y);
    for (int i = 0; i < bmp->Rowlen(); ++i) row[i] = static_cast<uint8_t>(rng());
  }
  if (f == px32f)  // keep floats ordinary numbers
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) bmp->SetPixel32f(x, y, static_cast<float>(rng() % 1000) / 999.0f);
  if (alpha)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) bmp->AlphaChannel()->SetPixel8(x, y, static_cast<uint8_t>(rng()));
  return bmp;
}

// Same size, format and pixels (padding ignored), alpha channel included.
void ExpectSameImage(const TPxBitmap& a, const TPxBitmap& b) {
  ASSERT_EQ(a.Width(), b.Width());
  ASSERT_EQ(a.Height(), b.Height());
  ASSERT_EQ(a.PixelFormat(), b.PixelFormat());
  for (int y = 0; y < a.Height(); ++y)
    for (int x = 0; x < a.Width(); ++x) ASSERT_EQ(PixelAt(a, x, y), PixelAt(b, x, y)) << x << "," << y;
  ASSERT_EQ(a.HasAlphaChannel(), b.HasAlphaChannel());
  if (a.HasAlphaChannel()) ExpectSameImage(*a.AlphaChannelIfAny(), *b.AlphaChannelIfAny());
}

// Fixes the smooth flag to false and the mode to pxrFast, so only the angle, background and
// progress vary.
bool Rotate(TPxBitmap* bmp, double angle, TColor background = 0, const TPxProgressEvent& progress = nullptr) {
  return RotateRoutine(bmp, angle, false, pxrFast, background, nullptr, progress);
}

const std::vector<TPxPixelFormat> kFormats = {px1g, px8g, px8p, px16g, px24RGB, px32f, px48RGB, pxCMYK};

// A positive angle turns counter-clockwise, so a 4 x 2 image becomes 2 x 4.
TEST(RotateExact, QuarterTurnsOfAFourByTwoImage) {
  auto src = RandomImage(4, 2, px24RGB, 1);
  auto ccw = std::make_unique<TPxBitmap>(*src);
  ASSERT_TRUE(Rotate(ccw.get(), 90));
  EXPECT_EQ(ccw->Width(), 2);
  EXPECT_EQ(ccw->Height(), 4);
  EXPECT_EQ(ccw->GetPixel24(0, 0), src->GetPixel24(3, 0));  // top-right comes to the top-left

  auto cw = std::make_unique<TPxBitmap>(*src);
  ASSERT_TRUE(Rotate(cw.get(), -90));
  EXPECT_EQ(cw->Width(), 2);
  EXPECT_EQ(cw->Height(), 4);
  EXPECT_EQ(cw->GetPixel24(0, 0), src->GetPixel24(0, 1));  // bottom-left comes to the top-left
}

// For one quarter turn, destination (x,y) comes from (W-1-y, x); with W = 11, destination (0,0)
// comes from (10,0). Both 450 and -270 reduce to one counter-clockwise quarter turn.
TEST(RotateExact, EveryFormatMovesWholePixels) {
  const int W = 11, H = 6;
  struct Turn {
    double angle;
    int q;  // counter-clockwise quarter turns
  };
  for (TPxPixelFormat f : kFormats)
    for (Turn t : {Turn{90, 1}, Turn{180, 2}, Turn{-90, 3}, Turn{450, 1}, Turn{-270, 1}, Turn{-180, 2}}) {
      // The seed varies with the format so each format gets its own pixels.
      auto src = RandomImage(W, H, f, 17 + f);
      TPxBitmap img(*src);
      ASSERT_TRUE(Rotate(&img, t.angle));
      const bool swap = t.q % 2 == 1;
      ASSERT_EQ(img.Width(), swap ? H : W);
      ASSERT_EQ(img.Height(), swap ? W : H);
      for (int y = 0; y < img.Height(); ++y)
        for (int x = 0; x < img.Width(); ++x) {
          const int sx = t.q == 1 ? W - 1 - y : t.q == 2 ? W - 1 - x : y;
          const int sy = t.q == 1 ? x : t.q == 2 ? H - 1 - y : H - 1 - x;
          ASSERT_EQ(PixelAt(img, x, y), PixelAt(*src, sx, sy))
              << "format " << int(f) << " angle " << t.angle << " at " << x << "," << y;
        }
    }
}

// Each trip sums to a multiple of 360, for example -90 - 270 + 360 = 0, so image and alpha must
// come back byte for byte.
TEST(RotateExact, RoundTripsRestoreImageAndAlpha) {
  const std::vector<std::vector<double>> trips = {{180, 180}, {90, 90, 90, 90}, {90, -90}, {-90, -270, 360}};
  for (TPxPixelFormat f : {px1g, px8g, px24RGB, px48RGB})
    for (const auto& trip : trips) {
      auto src = RandomImage(13, 7, f, 5, true);
      TPxBitmap img(*src);
      for (double a : trip) ASSERT_TRUE(Rotate(&img, a));
      ExpectSameImage(img, *src);
    }
}

// The 5 x 3 alpha becomes 3 x 5 using the same mapping with W = 5: (x,y) comes from (4-y, x).
TEST(RotateExact, AlphaTurnsWithTheImage) {
  auto img = RandomImage(5, 3, px24RGB, 9, true);
  TPxBitmap src(*img);
  ASSERT_TRUE(Rotate(img.get(), 90));
  ASSERT_TRUE(img->HasAlphaChannel());
  TPxBitmap* a = img->AlphaChannelIfAny();
  EXPECT_EQ(a->Width(), 3);
  EXPECT_EQ(a->Height(), 5);
  EXPECT_TRUE(a->IsAlpha());
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(a->GetPixel8(x, y), src.AlphaChannel()->GetPixel8(4 - y, x));
}

// Angle 0 returns false because nothing is done. Full turns return true and leave the image
// unchanged. NaN and an empty image both return false.
TEST(RotateExact, ZeroDoesNothingAndFullTurnsChangeNothing) {
  auto src = RandomImage(6, 4, px24RGB, 2);
  TPxBitmap img(*src);
  int calls = 0;
  auto count = [&](void*, int) { ++calls; };
  EXPECT_FALSE(Rotate(&img, 0, 0, count));
  EXPECT_TRUE(Rotate(&img, 360, 0, count));
  EXPECT_TRUE(Rotate(&img, -720, 0, count));
  EXPECT_TRUE(Rotate(&img, 90, 0, count));
  EXPECT_TRUE(Rotate(&img, -90, 0, count));
  ExpectSameImage(img, *src);
  EXPECT_EQ(calls, 0);  // whole turns report nothing; the final 100 is the caller's
  EXPECT_FALSE(Rotate(&img, std::nan("")));
  TPxBitmap empty;
  EXPECT_FALSE(Rotate(&empty, 90));
}

// The nearest-neighbour mapping written out per pixel.
std::vector<uint8_t> ReferenceNearest(const TPxBitmap& src, double angle, int xr, int yr, int Wr, int Hr,
                                      std::vector<uint8_t> background) {
  // Maps a destination pixel about its centre back to the source centre. The column part (X,Y) and
  // the row part (dx,dy) are rounded separately and then combined, so the result can differ by one
  // from rounding the whole sum.
  const double a = angle * std::numbers::pi / 180;
  const double cx = (src.Width() - 1) / 2.0, cy = (src.Height() - 1) / 2.0;
  const double cxr = (Wr - 1) / 2.0, cyr = (Hr - 1) / 2.0;
  const int X = static_cast<int>(std::nearbyint((xr - cxr) * std::cos(a) + cx));
  const int Y = static_cast<int>(std::nearbyint((xr - cxr) * std::sin(a) + cy));
  const int dx = static_cast<int>(std::nearbyint((yr - cyr) * std::sin(a)));
  const int dy = static_cast<int>(std::nearbyint((yr - cyr) * std::cos(a)));
  const int sx = X - dx, sy = Y + dy;
  // Source coordinates off the image give the background bytes.
  if (sx < 0 || sy < 0 || sx >= src.Width() || sy >= src.Height()) return background;
  return PixelAt(src, sx, sy);
}

TEST(RotateExact, ImageKeepsItsStorageKindAndPalette) {
  // Layers live in platform-bitmap storage; a rotation must not move them out.
  auto img = RandomImage(10, 4, px24RGB, 12);
  // Platform-bitmap storage must survive the rotation, and the platform bitmap must take the new
  // width of 4.
  img->SetLocation(pxTBitmap);
  ASSERT_EQ(img->Location(), pxTBitmap);
  ASSERT_TRUE(Rotate(img.get(), 90));
  EXPECT_EQ(img->Location(), pxTBitmap);
  ASSERT_NE(img->PlatformBitmap(), nullptr);
  EXPECT_EQ(img->PlatformBitmap()->Width(), 4);

  auto pal = RandomImage(10, 4, px8p, 13);
  // A general angle such as 33 must keep the palette, not only the indices.
  pal->Palette()[200] = TRGB{1, 2, 3};
  ASSERT_TRUE(Rotate(pal.get(), 33));
  EXPECT_EQ(pal->Palette()[200], (TRGB{1, 2, 3}));
}

// The canvas is round(|cos a|*w + |sin a|*h) by round(|sin a|*w + |cos a|*h). For 40 x 25 at 30
// degrees, that is 34.64 + 12.5 rounding to 47 wide and 20 + 21.65 rounding to 42 high.
TEST(RotateGeneral, NearestNeighbourFollowsTheRoundedTables) {
  struct Case {
    TPxPixelFormat f;
    int w, h;
    double angle;
  };
  const TColor bg = RGBToColor(10, 20, 30);
  for (Case c : {Case{px24RGB, 40, 25, 30}, Case{px24RGB, 33, 50, -117.5}, Case{px1g, 29, 17, 12},
                 Case{px8g, 20, 20, 200}, Case{px24RGB, 300, 240, 17}}) {
    auto src = RandomImage(c.w, c.h, c.f, 3);
    TPxBitmap img(*src);
    ASSERT_TRUE(Rotate(&img, c.angle, bg));
    const double a = c.angle * std::numbers::pi / 180;
    const int Wr = static_cast<int>(std::nearbyint(std::fabs(std::cos(a) * c.w) + std::fabs(std::sin(a) * c.h)));
    const int Hr = static_cast<int>(std::nearbyint(std::fabs(std::sin(a) * c.w) + std::fabs(std::cos(a) * c.h)));
    ASSERT_EQ(img.Width(), Wr);
    ASSERT_EQ(img.Height(), Hr);
    // 24-bit pixels store blue first, so RGBToColor(10,20,30) appears as the bytes 30, 20, 10.
    std::vector<uint8_t> background = c.f == px24RGB ? std::vector<uint8_t>{30, 20, 10}
                                      : c.f == px8g  ? std::vector<uint8_t>{10}  // low byte of the colour
                                                     : std::vector<uint8_t>{0};  // 1 bit starts black
    for (int y = 0; y < Hr; ++y)
      for (int x = 0; x < Wr; ++x)
        ASSERT_EQ(PixelAt(img, x, y), ReferenceNearest(*src, c.angle, x, y, Wr, Hr, background))
            << c.angle << " at " << x << "," << y;
  }
}

// 100 * cos 45 + 100 * sin 45 is about 141.42, giving a 141 x 141 canvas. Its corners get the
// background and zero alpha, and progress arrives on the calling thread.
TEST(RotateGeneral, FortyFiveDegreesGrowsTheImageAndFillsTheCorners) {
  auto img = RandomImage(100, 100, px24RGB, 4, true);
  std::vector<int> seen;
  const auto caller = std::this_thread::get_id();
  ASSERT_TRUE(Rotate(img.get(), 45, RGBToColor(1, 2, 3), [&](void*, int per) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    seen.push_back(per);
  }));
  ASSERT_EQ(img->Width(), 141);
  ASSERT_EQ(img->Height(), 141);
  for (auto [x, y] : {std::pair{0, 0}, {140, 0}, {0, 140}, {140, 140}}) {
    EXPECT_EQ(img->GetPixel24(x, y), (TRGB{3, 2, 1})) << x << "," << y;
    EXPECT_EQ(img->AlphaChannel()->GetPixel8(x, y), 0) << x << "," << y;
  }
  EXPECT_EQ(img->AlphaChannel()->Width(), 141);
  EXPECT_FALSE(img->AlphaChannel()->Full());

  // A white background must not leave the image claiming to be all white.
  auto dark = RandomImage(30, 20, px24RGB, 6);
  dark->Fill(0);
  ASSERT_TRUE(Rotate(dark.get(), 10, RGBToColor(255, 255, 255)));
  EXPECT_FALSE(dark->Full());
  std::vector<int> want;
  // One report per destination row, at y * 100 / 141; row 140 gives 99, and the final 100 is left
  // to the caller.
  for (int y = 0; y < 141; ++y) want.push_back(y * 100 / 141);
  EXPECT_EQ(seen, want);
}

// For each mode, a uniform colour must stay exact in the centre, the corners must be background
// with zero alpha, and more than 20 border pixels must lie strictly between the colour and the
// background. The width is round(51.96 + 20) = 72, with one progress report per row.
TEST(RotateSmooth, MethodsKeepFlatAreasAndBlendTheBorders) {
  const TColor bg = RGBToColor(0, 0, 0);
  for (TPxAntialiasMode mode : {pxrFast, pxrBilinear, pxrBicubic}) {
    TPxBitmap img(60, 40, px24RGB);
    img.Fill(RGBToColor(200, 150, 100));
    img.AlphaChannel()->Fill(255);
    std::vector<int> seen;
    ASSERT_TRUE(RotateRoutine(&img, 30, true, mode, bg, nullptr, [&](void*, int per) { seen.push_back(per); }));
    const double a = 30 * std::numbers::pi / 180;
    EXPECT_EQ(img.Width(), static_cast<int>(std::nearbyint(std::cos(a) * 60 + std::sin(a) * 40)));
    EXPECT_EQ(seen.size(), static_cast<size_t>(img.Height()));
    EXPECT_EQ(img.PixelFormat(), px24RGB);
    EXPECT_EQ(img.GetPixel24(img.Width() / 2, img.Height() / 2), (TRGB{100, 150, 200})) << mode;
    EXPECT_EQ(img.GetPixel24(0, 0), (TRGB{0, 0, 0})) << mode;
    EXPECT_EQ(img.AlphaChannel()->GetPixel8(0, 0), 0) << mode;
    EXPECT_EQ(img.AlphaChannel()->GetPixel8(img.Width() / 2, img.Height() / 2), 255) << mode;
    // Along the border some pixels lie between the colour and the background.
    int blended = 0;
    for (int y = 0; y < img.Height(); ++y)
      for (int x = 0; x < img.Width(); ++x) {
        const TRGB p = img.GetPixel24(x, y);
        if (p.r > 0 && p.r < 200) ++blended;
      }
    EXPECT_GT(blended, 20) << mode;
  }
}

// Smoothing has no effect on quarter turns. A smoothed 1-bit image stays 1-bit, with the
// background at the corner and set pixels in the middle.
TEST(RotateSmooth, QuarterTurnsStayExactAndOneBitStaysOneBit) {
  auto src = RandomImage(9, 5, px24RGB, 8);
  TPxBitmap smooth(*src), plain(*src);
  ASSERT_TRUE(RotateRoutine(&smooth, 90, true, pxrBicubic, 0, nullptr, nullptr));
  ASSERT_TRUE(Rotate(&plain, 90));
  ExpectSameImage(smooth, plain);

  TPxBitmap bits(40, 30, px1g);
  bits.Fill(1);
  ASSERT_TRUE(RotateRoutine(&bits, 20, true, pxrFast, RGBToColor(0, 0, 0), nullptr, nullptr));
  EXPECT_EQ(bits.PixelFormat(), px1g);
  EXPECT_EQ(bits.GetPixel1(0, 0), 0);
  EXPECT_EQ(bits.GetPixel1(bits.Width() / 2, bits.Height() / 2), 1);
}

// Widths 1, 8, 13, 16 and 21 give 1-bit rows that are shorter than a byte, exactly whole bytes, or
// partial bytes. A second flip must restore the source, alpha included.
TEST(Flip, MirrorsEveryFormatAndRoundTrips) {
  for (TPxPixelFormat f : kFormats)
    for (TFlipDirection dir : {fdHorizontal, fdVertical})
      for (int w : {1, 8, 13, 16, 21}) {
        auto src = RandomImage(w, 5, f, 31 + w, true);
        TPxBitmap img(*src);
        ASSERT_TRUE(FlipRoutine(&img, dir));
        ASSERT_EQ(img.Width(), w);
        ASSERT_EQ(img.Height(), 5);
        for (int y = 0; y < 5; ++y)
          for (int x = 0; x < w; ++x) {
            const int sx = dir == fdHorizontal ? w - 1 - x : x;
            const int sy = dir == fdVertical ? 4 - y : y;
            ASSERT_EQ(PixelAt(img, x, y), PixelAt(*src, sx, sy))
                << "format " << int(f) << " dir " << int(dir) << " width " << w << " at " << x << "," << y;
            ASSERT_EQ(img.AlphaChannel()->GetPixel8(x, y), src->AlphaChannel()->GetPixel8(sx, sy));
          }
        ASSERT_TRUE(FlipRoutine(&img, dir));
        ExpectSameImage(img, *src);
      }
}

TEST(Flip, OneBitRowOfWidthThirteen) {
  // 1011001110001 mirrored is 1000111001101.
  TPxBitmap img(13, 1, px1g);
  const char* pattern = "1011001110001";
  img.Fill(0);
  for (int x = 0; x < 13; ++x) img.SetPixel1(x, 0, pattern[x] == '1');
  ASSERT_TRUE(FlipRoutine(&img, fdHorizontal));
  std::string got;
  for (int x = 0; x < 13; ++x) got += img.GetPixel1(x, 0) ? '1' : '0';
  EXPECT_EQ(got, "1000111001101");
  TPxBitmap empty;
  // An empty image cannot be flipped, so FlipRoutine returns false.
  EXPECT_FALSE(FlipRoutine(&empty, fdHorizontal));
}

}  // namespace
}  // namespace velmora
