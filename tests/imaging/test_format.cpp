// Pixel format conversion: gray weights, 1-bit dithering and threshold,
// palette quantizer, the other formats, platform-bitmap storage.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <set>

#include "imaging/PxBitmap.h"
#include "imaging/PxQuantize.h"
#include "test_bitmap_util.h"

namespace velmora {
namespace {

using testing::Paint24;
using testing::Paint8;
using testing::SamePixels;

TEST(FormatTest, RGBToGrayUsesTheWeights21_71_8WithIntegerDivision) {
  struct {
    TRGB pixel;
    uint8_t gray;
  } cases[] = {{{0, 0, 255}, 53},      {{0, 255, 0}, 181},   {{255, 0, 0}, 20},
               {{255, 255, 255}, 255}, {{0, 0, 0}, 0},       {{10, 20, 30}, 21},  // 630+1420+80 = 2130
               {{1, 1, 1}, 1},         {{100, 200, 50}, 160}};  // 1050+14200+800 = 16050
  TPxBitmap b(8, 1, px24RGB);
  for (int x = 0; x < 8; ++x) b.SetPixel24(x, 0, cases[x].pixel);
  b.AlphaChannel()->Fill(33);
  b.SetPixelFormat(px8g);
  ASSERT_EQ(b.PixelFormat(), px8g);
  EXPECT_EQ(b.Rowlen(), 8);
  for (int x = 0; x < 8; ++x) EXPECT_EQ(b.GetPixel8(x, 0), cases[x].gray) << "pixel " << x;
  // the alpha channel does not depend on the format
  ASSERT_TRUE(b.HasAlphaChannel());
  EXPECT_EQ(b.AlphaChannel()->GetPixel8(7, 0), 33);
}

TEST(FormatTest, ExpansionsToRGBAndGray) {
  TPxBitmap bits(10, 2, px1g);
  bits.Fill(0);
  bits.SetPixel1(9, 1, 1);
  TPxBitmap gray(bits);
  bits.SetPixelFormat(px24RGB);
  EXPECT_EQ(bits.GetPixel24(9, 1), (TRGB{255, 255, 255}));
  EXPECT_EQ(bits.GetPixel24(8, 1), (TRGB{0, 0, 0}));
  gray.SetPixelFormat(px8g);
  EXPECT_EQ(gray.GetPixel8(9, 1), 255);
  EXPECT_EQ(gray.GetPixel8(0, 0), 0);

  TPxBitmap g(3, 1, px8g);
  Paint8(g, [](int x, int) { return static_cast<uint8_t>(x * 100); });
  g.SetPixelFormat(px24RGB);
  EXPECT_EQ(g.GetPixel24(2, 0), (TRGB{200, 200, 200}));

  TPxBitmap p(3, 1, px8p);
  p.Palette()[0] = TRGB{1, 2, 3};
  p.Palette()[255] = TRGB{4, 5, 6};
  Paint8(p, [](int x, int) { return static_cast<uint8_t>(x == 1 ? 255 : 0); });
  p.SetPixelFormat(px24RGB);
  EXPECT_EQ(p.GetPixel24(0, 0), (TRGB{1, 2, 3}));
  EXPECT_EQ(p.GetPixel24(1, 0), (TRGB{4, 5, 6}));
  EXPECT_EQ(p.PaletteLen(), 0);
}

// 1-bit with the 8 x 8 ordered-dither matrix: per 8 x 8 block, a gray g
// lights exactly the matrix cells below g div 4, which is g div 4 cells.
TEST(FormatTest, OrderedDitherLightsGrayDiv4CellsPerBlock) {
  for (int gray : {0, 3, 4, 128, 200, 255}) {
    SCOPED_TRACE(gray);
    TPxBitmap b(16, 16, px24RGB);
    b.Fill(RGBToColor(gray, gray, gray));
    b.SetDefaultDitherMethod(pxOrdered);
    b.SetPixelFormat(px1g);
    ASSERT_EQ(b.PixelFormat(), px1g);
    for (int by = 0; by < 16; by += 8)
      for (int bx = 0; bx < 16; bx += 8) {
        int white = 0;
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < 8; ++x) white += b.GetPixel1(bx + x, by + y);
        EXPECT_EQ(white, gray / 4);
      }
  }
}

TEST(FormatTest, OrderedDitherOfWhiteLeavesTheCellOf63Black) {
  TPxBitmap b(20, 10, px8g);
  b.Fill(255);
  b.SetDefaultDitherMethod(pxOrdered);
  b.SetPixelFormat(px1g);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 20; ++x) {
      // the matrix is indexed (x mod 8) * 8 + (y mod 8); 63 sits at index 56
      const bool black = x % 8 == 7 && y % 8 == 0;
      EXPECT_EQ(b.GetPixel1(x, y), black ? 0 : 1) << x << "," << y;
    }
  EXPECT_EQ(kBayer8x8[56], 63);
  EXPECT_EQ(kBayer8x8[1], 32);  // first row 0, 32, 8, 40, ...
}

TEST(FormatTest, ThresholdMethodSplitsAtTheMeanColoursGray) {
  TPxBitmap b(4, 1, px24RGB);
  const TRGB row[] = {{10, 10, 10}, {20, 20, 20}, {30, 30, 30}, {100, 100, 100}};  // mean 40
  for (int x = 0; x < 4; ++x) b.SetPixel24(x, 0, row[x]);
  b.SetPixelFormat(px1g);  // pxThreshold is the initial method
  const int expected[] = {0, 0, 0, 1};
  for (int x = 0; x < 4; ++x) EXPECT_EQ(b.GetPixel1(x, 0), expected[x]) << x;

  // uniform pictures keep their look
  for (int v : {0, 255}) {
    TPxBitmap u(9, 3, px24RGB);
    u.Fill(RGBToColor(v, v, v));
    u.SetPixelFormat(px1g);
    for (int x = 0; x < 9; ++x) EXPECT_EQ(u.GetPixel1(x, 2), v ? 1 : 0);
  }
}

TEST(FormatTest, EightBitFormatsRoundTripExactlyThroughWiderFormats) {
  TPxBitmap rgb(37, 5, px24RGB);
  Paint24(rgb, [](int x, int y) {
    return TRGB{static_cast<uint8_t>(x * 7), static_cast<uint8_t>(y * 50 + x), static_cast<uint8_t>(255 - x)};
  });
  TPxBitmap gray(37, 5, px8g);
  Paint8(gray, [](int x, int y) { return static_cast<uint8_t>(x * 7 + y); });

  struct {
    const TPxBitmap* start;
    TPxPixelFormat via;
  } cases[] = {{&rgb, px48RGB}, {&rgb, px32RGB}, {&gray, px16g}, {&gray, px32f},
               {&gray, px48RGB}, {&gray, px24RGB}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "via format " << int(c.via));
    TPxBitmap b(*c.start);
    b.SetPixelFormat(c.via);
    ASSERT_EQ(b.PixelFormat(), c.via);
    b.SetPixelFormat(c.start->PixelFormat());
    EXPECT_TRUE(SamePixels(b, *c.start));
  }
}

TEST(FormatTest, ColourModelsRoundTripClosely) {
  TPxBitmap rgb(64, 4, px24RGB);
  Paint24(rgb, [](int x, int y) {
    return TRGB{static_cast<uint8_t>(x * 4), static_cast<uint8_t>(y * 80), static_cast<uint8_t>(255 - 3 * x)};
  });
  for (TPxPixelFormat via : {pxCMYK, pxCIELab}) {
    SCOPED_TRACE(int(via));
    TPxBitmap b(rgb);
    b.SetPixelFormat(via);
    b.SetPixelFormat(px24RGB);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 64; ++x) {
        const TRGB p = b.GetPixel24(x, y), q = rgb.GetPixel24(x, y);
        ASSERT_LE(std::abs(p.r - q.r) + std::abs(p.g - q.g) + std::abs(p.b - q.b), 12) << x << "," << y;
      }
  }
  // black, white and gray have their obvious Lab values
  TPxBitmap lab(2, 1, px24RGB);
  lab.SetPixel24(0, 0, TRGB{0, 0, 0});
  lab.SetPixel24(1, 0, TRGB{255, 255, 255});
  lab.SetPixelFormat(pxCIELab);
  EXPECT_EQ(lab.GetRow(0)[0], 0);
  EXPECT_EQ(lab.GetRow(0)[3], 255);
  EXPECT_NEAR(lab.GetRow(0)[4], 128, 1);
  EXPECT_NEAR(lab.GetRow(0)[5], 128, 1);
}

TEST(FormatTest, QuantizerKeepsFewColoursExactly) {
  TPxBitmap b(256, 3, px24RGB);
  // 256 gray levels: as many colours as the palette holds
  Paint24(b, [](int x, int) { return TRGB{static_cast<uint8_t>(x), static_cast<uint8_t>(x), static_cast<uint8_t>(x)}; });
  TPxBitmap reference(b);
  b.SetPixelFormat(px8p);
  ASSERT_EQ(b.PixelFormat(), px8p);
  b.SetPixelFormat(px24RGB);
  EXPECT_TRUE(SamePixels(b, reference));
}

TEST(FormatTest, QuantizerApproximatesAPhotoLikeGradientWell) {
  const int w = 192, h = 128;
  TPxBitmap b(w, h, px24RGB);
  Paint24(b, [](int x, int y) {
    return TRGB{static_cast<uint8_t>(128 + 100 * std::sin(x * 0.05)), static_cast<uint8_t>(y * 2),
                static_cast<uint8_t>(x + y / 2)};
  });
  TPxBitmap reference(b);
  for (int colours : {256, 16}) {
    SCOPED_TRACE(colours);
    TPxBitmap q;
    int used = 0;
    ASSERT_TRUE(QuantizeTo8p(reference, q, colours, &used));
    EXPECT_EQ(used, colours);
    std::set<int> indices;
    double squared = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int i = q.GetPixel8(x, y);
        indices.insert(i);
        const TRGB p = q.Palette()[i], r = reference.GetPixel24(x, y);
        squared += (p.r - r.r) * (p.r - r.r) + (p.g - r.g) * (p.g - r.g) + (p.b - r.b) * (p.b - r.b);
      }
    EXPECT_LE(static_cast<int>(indices.size()), colours);
    const double psnr = 10 * std::log10(255.0 * 255.0 / (squared / (3.0 * w * h)));
    EXPECT_GT(psnr, colours == 256 ? 31.0 : 20.0);
  }
  // PaletteUsed drives the conversion
  b.SetPaletteUsed(2);
  b.SetPixelFormat(px8p);
  std::set<int> indices;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) indices.insert(b.GetPixel8(x, y));
  EXPECT_LE(indices.size(), 2u);
}

TEST(FormatTest, QuantizerRejectsWhatItCannotUse) {
  TPxBitmap gray(4, 4, px8g), dst(2, 2, px24RGB), empty;
  EXPECT_FALSE(QuantizeTo8p(gray, dst, 256));
  EXPECT_FALSE(QuantizeTo8p(empty, dst, 256));
  EXPECT_EQ(dst.PixelFormat(), px24RGB);
  TPxBitmap rgb(4, 4, px24RGB);
  EXPECT_FALSE(QuantizeTo8p(rgb, rgb, 256));
  EXPECT_EQ(rgb.PixelFormat(), px24RGB);
}

TEST(FormatTest, PlatformStorageConvertsOnlyItsThreeChanges) {
  auto platform = [](TPxPixelFormat f) {
    auto b = std::make_unique<TPxBitmap>();
    b->SetLocation(pxTBitmap);
    EXPECT_TRUE(b->Allocate(9, 2, f));
    return b;
  };
  auto rgb = platform(px24RGB);
  rgb->Fill(RGBToColor(255, 0, 0));
  rgb->SetPixelFormat(px8g);
  EXPECT_EQ(rgb->PixelFormat(), px8g);
  EXPECT_EQ(rgb->Location(), pxTBitmap);
  EXPECT_EQ(rgb->GetPixel8(8, 1), 53);
  ASSERT_NE(rgb->PlatformBitmap(), nullptr);
  EXPECT_EQ(rgb->PlatformBitmap()->Depth(), 8);

  auto bits = platform(px1g);
  bits->Fill(1);
  bits->SetPixelFormat(px24RGB);
  EXPECT_EQ(bits->PixelFormat(), px24RGB);
  EXPECT_EQ(bits->GetPixel24(8, 1), (TRGB{255, 255, 255}));
  bits->SetPixelFormat(px1g);
  EXPECT_EQ(bits->PixelFormat(), px1g);
  EXPECT_EQ(bits->GetPixel1(8, 1), 1);

  auto gray = platform(px8g);
  gray->Fill(7);
  gray->SetPixelFormat(px24RGB);  // not one of the three: left alone
  EXPECT_EQ(gray->PixelFormat(), px8g);
  EXPECT_EQ(gray->GetPixel8(0, 0), 7);
}

TEST(FormatTest, CopyAndConvertFormatNeedsEqualSizesAndNoPlatformStorage) {
  TPxBitmap src(5, 2, px24RGB);
  src.Fill(RGBToColor(0, 255, 0));
  TPxBitmap dst(5, 2, px8g);
  dst.Fill(1);
  dst.CopyAndConvertFormat(&src);
  EXPECT_EQ(dst.GetPixel8(4, 1), 181);

  TPxBitmap other(4, 2, px8g);
  other.Fill(1);
  other.CopyAndConvertFormat(&src);
  EXPECT_EQ(other.GetPixel8(0, 0), 1);

  TPxBitmap platform;
  platform.SetLocation(pxTBitmap);
  ASSERT_TRUE(platform.Allocate(5, 2, px8g));
  platform.Fill(1);
  platform.CopyAndConvertFormat(&src);
  EXPECT_EQ(platform.GetPixel8(0, 0), 1);
}

TEST(FormatTest, FormatChangeOfAnEmptyOrFileBackedBuffer) {
  TPxBitmap empty;
  empty.SetPixelFormat(px24RGB);
  EXPECT_EQ(empty.PixelFormat(), px24RGB);
  EXPECT_TRUE(empty.IsEmpty());

  TPxBitmap file;
  file.SetMinFileSize(0);
  ASSERT_TRUE(file.Allocate(6, 6, px24RGB));
  ASSERT_EQ(file.Location(), pxFile);
  file.Fill(RGBToColor(0, 0, 255));
  file.SetPixelFormat(px8g);
  EXPECT_EQ(file.Location(), pxFile);
  EXPECT_EQ(file.GetPixel8(5, 5), 20);
}

}  // namespace
}  // namespace velmora
