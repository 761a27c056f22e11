/*
 * Checks the brightness, contrast and saturation adjustment and the colorize routine against fixed
 * expected pixels, and checks the lookup tables and integer HSV conversion they rest on. The
 * helpers wrap one Rgb in a 1 x 1 24-bit bitmap, run a routine over it and read the result back.
 * Rgb lists red first while TRGB stores blue first, so ToTRGB and FromTRGB swap the order. Further
 * tests cover absurd arguments, palette images, the alpha channel, each routine's progress
 * rounding, and agreement between large threaded runs and single pixels.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "processing/Adjust.h"
#include "processing/PxRoutines.h"

namespace velmora {
namespace {

// A red-first colour with defaulted equality and a stream operator, so a failed EXPECT_EQ prints
// readable values.
struct Rgb {
  int r, g, b;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};
std::ostream& operator<<(std::ostream& os, const Rgb& c) {
  return os << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}
TRGB ToTRGB(Rgb c) {
  // TRGB's member order is blue, green, red. The casts truncate, so the inputs must already lie in
  // 0..255.
  return TRGB{static_cast<uint8_t>(c.b), static_cast<uint8_t>(c.g), static_cast<uint8_t>(c.r)};
}
Rgb FromTRGB(TRGB p) { return Rgb{p.r, p.g, p.b}; }

// One row holding the given pixels.
std::unique_ptr<TPxBitmap> Row(const std::vector<Rgb>& pixels) {
  auto bmp = std::make_unique<TPxBitmap>(static_cast<int>(pixels.size()), 1, px24RGB);
  for (size_t i = 0; i < pixels.size(); ++i) bmp->SetPixel24(static_cast<int>(i), 0, ToTRGB(pixels[i]));
  return bmp;
}

// Runs the adjustment over the 1 x 1 region at (0, 0), with no sender and no progress callback.
Rgb AdjustOne(Rgb in, int brightness, int contrast, int saturation) {
  auto bmp = Row({in});
  AdjustBrightnessContrastSaturationRoutine(bmp.get(), 0, 0, 1, 1, brightness, contrast, saturation,
                                            nullptr, nullptr);
  return FromTRGB(bmp->GetPixel24(0, 0));
}

Rgb ColorizeOne(Rgb in, int hue, int saturation, double luminosity) {
  auto bmp = Row({in});
  ColorizeRoutine(bmp.get(), 0, 0, 1, 1, hue, saturation, luminosity, nullptr, nullptr);
  return FromTRGB(bmp->GetPixel24(0, 0));
}

TEST(Adjust, ExamplePixels) {
  struct Case {
    int brightness, contrast, saturation;
    Rgb in, out;
  };
  // Saturation -100 gives the truncated channel mean: (200 + 100 + 50) / 3 = 116, and 255 / 3 =
  // 85. Saturation 100 doubles each channel's distance from that mean: (10, 20, 30) has mean 20
  // and becomes (0, 20, 40), while (200, 100, 50) clamps to (255, 84, 0). Contrast -100 sends
  // every level to the pivot 170.
  const std::vector<Case> cases = {
      {0, 0, 0, {200, 100, 50}, {200, 100, 50}},
      {0, 0, 0, {3, 254, 128}, {3, 254, 128}},
      {0, 0, -100, {200, 100, 50}, {116, 116, 116}},
      {0, 0, -100, {255, 0, 0}, {85, 85, 85}},
      {0, 0, -100, {255, 255, 255}, {255, 255, 255}},
      {0, 0, 100, {200, 100, 50}, {255, 84, 0}},
      {0, 0, 100, {10, 20, 30}, {0, 20, 40}},
      {0, 0, 100, {255, 0, 0}, {255, 0, 0}},
      {0, 0, 100, {77, 77, 77}, {77, 77, 77}},
      {0, 50, 0, {128, 170, 128}, {111, 170, 111}},  // 170 is the pivot
      {50, 0, 0, {100, 0, 100}, {149, 0, 149}},
      {0, -100, 0, {0, 0, 0}, {170, 170, 170}},
      {0, -100, 0, {255, 255, 255}, {170, 170, 170}},
      {0, -100, 0, {10, 200, 90}, {170, 170, 170}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AdjustOne(c.in, c.brightness, c.contrast, c.saturation), c.out)
        << "(" << c.brightness << ", " << c.contrast << ", " << c.saturation << ") on " << c.in;
}

TEST(Adjust, TablesFollowTheirFormulas) {
  const TAdjustTables t = BuildAdjustTables(-30, 40, 25);
  // This is the saturation scale in 1/256 units. E[v] = (v + 1) * 320 >> 8, so E[0] = 1 and E[255]
  // = 320.
  const int s = static_cast<int>((25 / 100.0 + 1) * 256);  // 320
  for (int v = 0; v < 256; ++v) EXPECT_EQ(t.E[static_cast<size_t>(v)], ((v + 1) * s) >> 8);
  // Q holds one entry for each possible channel sum from 0 to 765: the mean minus the scaled mean.
  for (int sum = 0; sum < 768; ++sum)
    EXPECT_EQ(t.Q[static_cast<size_t>(sum)], sum / 3 - t.E[static_cast<size_t>(sum / 3)]);
  // Contrast 100 would divide by zero; it acts as 99.
  EXPECT_EQ(BuildAdjustTables(10, 100, 0).T, BuildAdjustTables(10, 99, 0).T);
  // Brightness and contrast 0 leave the tone table the identity.
  const TAdjustTables id = BuildAdjustTables(0, 0, 0);
  for (int j = 0; j < 256; ++j) EXPECT_EQ(id.T[static_cast<size_t>(j)], j);
}

TEST(Adjust, AbsurdArgumentsStayInRange) {
  // Includes values whose arithmetic could overflow int. Contrast is taken modulo 1000, so
  // 2147483647 gives 647 and -100000 gives 0.
  for (int v : {-100000, -250, 250, 100000, 2147483647, -2147483647}) {
    const Rgb out = AdjustOne({200, 100, 50}, v, v % 1000, v);
    for (int c : {out.r, out.g, out.b}) {
      EXPECT_GE(c, 0);
      EXPECT_LE(c, 255);
    }
  }
}

TEST(Colorize, ExamplePixels) {
  struct Case {
    int hue, saturation;
    double luminosity;
    Rgb in, out;
  };
  const std::vector<Case> cases = {
      {40, 30, 1.1, {255, 255, 255}, {255, 229, 178}},
      {200, 30, 1.1, {255, 255, 255}, {178, 229, 255}},
      {40, 30, 1.1, {0, 0, 0}, {0, 0, 0}},
      {200, 30, 1.1, {0, 0, 0}, {0, 0, 0}},
      {40, 30, 1.1, {128, 128, 128}, {142, 129, 100}},
      {200, 30, 1.1, {128, 128, 128}, {100, 129, 142}},
      // saturation 0: greys of nearest(v / 99 * 255); L = 50, v = 55
      {40, 0, 1.1, {128, 128, 128}, {142, 142, 142}},
      // saturation above 99 acts as 99
      {40, 500, 1.0, {255, 255, 255}, {255, 170, 0}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ColorizeOne(c.in, c.hue, c.saturation, c.luminosity), c.out)
        << "(" << c.hue << ", " << c.saturation << ", " << c.luminosity << ") on " << c.in;
}

TEST(Colorize, IntegerHsvConversion) {
  struct Case {
    int h, s, v;
    Rgb out;
  };
  const std::vector<Case> cases = {
      {0, 99, 99, {255, 0, 0}},     {360, 99, 99, {255, 0, 0}},   {120, 99, 99, {0, 255, 0}},
      {240, 99, 99, {0, 0, 255}},   {-60, 99, 99, {255, 0, 255}}, {420, 99, 99, {255, 255, 0}},
      {-1000, 99, 99, {170, 255, 0}},  // far out: a full turn modulo, 80 degrees
      {30, 0, 50, {129, 129, 129}}, {30, 99, 0, {0, 0, 0}},       {30, 99, 200, {255, 129, 0}},
      {30, -5, 99, {255, 255, 255}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FromTRGB(HSVToRGB(c.h, c.s, c.v)), c.out) << c.h << ", " << c.s << ", " << c.v;
}

TEST(Colorize, BrightPixelsSaturateAtTheMaximalValue) {
  // L >= 90 with luminosity 1.1 gives v >= 99: all the same colour.
  const std::vector<TRGB> table = BuildColorizeTable(40, 30, 1.1);
  ASSERT_EQ(table.size(), 100u);
  for (int L = 90; L < 100; ++L) EXPECT_EQ(table[static_cast<size_t>(L)], table[99]) << L;
  EXPECT_NE(table[89], table[99]);
}

TEST(Colorize, PaletteImageRecolorsItsPaletteOnly) {
  // In an 8-bit palette image only the palette changes. Entries 7 and 8 take the colours that
  // white and mid grey get in ExamplePixels, the indices stay as they were, and no progress is
  // reported.
  TPxBitmap bmp(4, 2, px8p);
  bmp.Fill(7);
  bmp.Palette()[7] = TRGB{255, 255, 255};
  bmp.Palette()[8] = TRGB{128, 128, 128};
  int calls = 0;
  ColorizeRoutine(&bmp, 0, 0, 4, 2, 40, 30, 1.1, nullptr, [&](void*, int) { ++calls; });
  EXPECT_EQ(FromTRGB(bmp.Palette()[7]), (Rgb{255, 229, 178}));
  EXPECT_EQ(FromTRGB(bmp.Palette()[8]), (Rgb{142, 129, 100}));
  EXPECT_EQ(bmp.GetPixel8(3, 1), 7);
  EXPECT_EQ(calls, 0);
}

TEST(ToneAndColour, AlphaChannelKeepsItsValues) {
  auto bmp = Row({{200, 100, 50}, {10, 20, 30}});
  // Pixel (1, 0) is never written, and it reads 255 after both routines.
  bmp->AlphaChannel()->SetPixel8(0, 0, 17);
  AdjustBrightnessContrastSaturationRoutine(bmp.get(), 0, 0, 2, 1, 20, 20, 20, nullptr, nullptr);
  ColorizeRoutine(bmp.get(), 0, 0, 2, 1, 40, 30, 1.1, nullptr, nullptr);
  EXPECT_EQ(bmp->AlphaChannel()->GetPixel8(0, 0), 17);
  EXPECT_EQ(bmp->AlphaChannel()->GetPixel8(1, 0), 255);
}

TEST(ToneAndColour, ProgressFormulasDifferInTheirRounding) {
  // With 50 rows, row 29 gives trunc(29 / 50 * 100) = 57 but
  // trunc(29 * (100 / 50)) = 58: each operation keeps its own formula.
  TPxBitmap bmp(3, 50, px24RGB);
  bmp.Fill(0x405060);
  std::vector<int> adjust, colorize;
  int tag = 0;
  AdjustBrightnessContrastSaturationRoutine(&bmp, 0, 0, 3, 50, 0, 0, 10, &tag, [&](void* s, int per) {
    EXPECT_EQ(s, &tag);
    adjust.push_back(per);
  });
  ColorizeRoutine(&bmp, 0, 0, 3, 50, 40, 30, 1.1, &tag, [&](void* s, int per) {
    EXPECT_EQ(s, &tag);
    colorize.push_back(per);
  });
  ASSERT_EQ(adjust.size(), 50u);
  ASSERT_EQ(colorize.size(), 50u);
  for (int r = 0; r < 50; ++r) {
    // The adjustment divides first, while colorize multiplies by the precomputed 100 / 50.
    EXPECT_EQ(adjust[static_cast<size_t>(r)], static_cast<int>(static_cast<double>(r) / 50 * 100));
    EXPECT_EQ(colorize[static_cast<size_t>(r)], static_cast<int>(r * (100.0 / 50)));
  }
  EXPECT_EQ(adjust[29], 57);
  EXPECT_EQ(colorize[29], 58);
}

TEST(ToneAndColour, LargeImagesGiveTheSameResultAsSinglePixels) {
  // Large enough to be split over threads; every pixel must match the
  // single-pixel result for its colour.
  TPxBitmap bmp(300, 200, px24RGB);
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 300; ++x)
      bmp.SetPixel24(x, y, TRGB{static_cast<uint8_t>(x), static_cast<uint8_t>(y), static_cast<uint8_t>(x ^ y)});
  // A copy, so both routines start from the same pixels.
  TPxBitmap adj(bmp);
  AdjustBrightnessContrastSaturationRoutine(&adj, 0, 0, 300, 200, 15, -20, 60, nullptr, nullptr);
  ColorizeRoutine(&bmp, 0, 0, 300, 200, 200, 30, 1.1, nullptr, nullptr);
  // Only every seventh row and fifth column are sampled, to keep the single-pixel reruns cheap.
  for (int y = 0; y < 200; y += 7)
    for (int x = 0; x < 300; x += 5) {
      const Rgb src{(x ^ y) & 255, y & 255, x & 255};
      ASSERT_EQ(FromTRGB(adj.GetPixel24(x, y)), AdjustOne(src, 15, -20, 60)) << x << "," << y;
      ASSERT_EQ(FromTRGB(bmp.GetPixel24(x, y)), ColorizeOne(src, 200, 30, 1.1)) << x << "," << y;
    }
}

}  // namespace
}  // namespace velmora
