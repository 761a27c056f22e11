// The renderer (weighting, geometry, caches, threads), the merger and the
// view's compositing: LayersDrawTo, merges, flattening and the screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "imaging/ImageView.h"
#include "imaging/Render.h"
#include "test_bitmap_util.h"

namespace velmora {
namespace {

using testing::Paint24;
using testing::Paint8;
using testing::SamePixels;

// Builds a grey colour by putting the same value in all three channels of a TRGB.
TRGB Gray(uint8_t v) { return TRGB{v, v, v}; }

std::unique_ptr<TPxBitmap> Solid(int w, int h, TRGB c) {
  auto b = std::make_unique<TPxBitmap>(w, h, px24RGB);
  // Fill takes the packed colour as a double, so the TRGB is packed with TRGBToColor first; the
  // bitmap gets no alpha channel here.
  b->Fill(static_cast<double>(TRGBToColor(c)));
  return b;
}

// Alpha channel of one value on `b`, Full cleared as a direct writer must.
void SetAlpha(TPxBitmap& b, uint8_t v, bool full = false) {
  TPxBitmap* a = b.AlphaChannel();
  Paint8(*a, [&](int, int) { return v; });
  // The flag is set after the values are written, so a caller passing `full` true gets a channel
  // that the weighting treats as absent even though its values are not 255.
  a->SetFull(full);
}

// The renderer's weighting written from its integer description:
// (r - d)·(w·1024) shifted right by 18, low 8 bits added to d.
uint8_t Weighted(int d, int r, int w) {
  // Example: d = 100, r = 200, w = 128 gives 100·131072 = 13107200, and shifting right by 18 gives
  // 50, so the result is 150. With a negative difference the arithmetic shift rounds toward minus
  // infinity: d = 200, r = 0, w = 100 gives −78.125, which becomes −79, so the result is 121.
  return static_cast<uint8_t>((d + (((r - d) * (w * 1024)) >> 18)) & 0xFF);
}

void Draw(const TPxBitmap& src, TPxBitmap* dst, int transparency, TPxRenderOperation op,
          bool enableAlpha = true) {
  // Only source, sizes, operation, transparency and enableAlpha are set, so the source lands at
  // (0, 0) at 1:1 and every other field of the call keeps its default.
  RenderToTPxBitmap({.source = &src, .w = src.Width(), .h = src.Height(), .sw = src.Width(),
                     .sh = src.Height(), .op = op, .transparency = transparency,
                     .enableAlpha = enableAlpha},
                    dst);
}

// One row of the weighting table: a layer of grey `layer` drawn over grey `below`, with the pixel
// read back expected to equal `expected`.
struct WeightCase {
  int transparency;
  int alpha;  // -1: no alpha channel
  // When set, the alpha channel is marked Full, which is the case expected to behave as if the
  // layer had no alpha.
  bool full;
  uint8_t below, layer, expected;
};

// Only one pixel (2, 1) is checked per case, because both bitmaps are uniform and every pixel
// receives the same weighting.
TEST(Renderer, WeightsByTransparencyAndAlpha) {
  const WeightCase cases[] = {
      {128, -1, false, 100, 200, 150},
      {128, -1, false, 100, 0, 50},
      {0, -1, false, 100, 200, 100},
      {255, -1, false, 0, 200, 200},
      {100, -1, false, 200, 0, 121},  // floor(-78.125) = -79, not truncation
      {255, 255, false, 0, 200, 199},  // alpha in use: w = 255 stops one short
      {255, 255, true, 0, 200, 200},   // Full: alpha treated as absent
      {255, 255, false, 200, 0, 0},    // moving down reaches r exactly
      {255, 0, false, 100, 200, 100},
      {128, 0, false, 100, 200, 100},
      {50, 100, false, 0, 200, 39},   // w = min(50, 100)
      {255, 100, false, 0, 200, 78},  // w = 100
      {300, 100, false, 0, 200, 78},  // transparency above 255 is opaque
      {-20, 100, false, 50, 200, 50},  // below 0 draws nothing
  };
  for (const WeightCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "T " << c.transparency << " alpha " << c.alpha);
    auto layer = Solid(3, 2, Gray(c.layer));
    // A negative alpha value leaves the layer without an alpha channel, so only the transparency
    // weights the draw.
    if (c.alpha >= 0) SetAlpha(*layer, uint8_t(c.alpha), c.full);
    auto below = Solid(3, 2, Gray(c.below));
    Draw(*layer, below.get(), c.transparency, pxlNormal);
    EXPECT_EQ(below->GetPixel24(2, 1), Gray(c.expected));
  }
}

// With enableAlpha false, an alpha of 0 would otherwise hide the layer completely; the full 200
// shows that the channel was skipped and the transparency of 255 copied the layer.
TEST(Renderer, AlphaIsIgnoredWhenDisabled) {
  auto layer = Solid(2, 2, Gray(200));
  SetAlpha(*layer, 0);
  auto below = Solid(2, 2, Gray(0));
  Draw(*layer, below.get(), 255, pxlNormal, /*enableAlpha=*/false);
  EXPECT_EQ(below->GetPixel24(1, 1), Gray(200));
}

// Every operation through every weighting path of the renderer against the
// pixel rule followed by the documented weighting.
TEST(Renderer, EveryOperationMatchesRuleThenWeighting) {
  // A width of 37 is not a multiple of any small power of two, so any row processing done in
  // chunks also has to handle a leftover tail.
  const int w = 37, h = 4;
  uint32_t seed = 99;
  // Linear congruential step whose bits 16 to 23 form each byte, so source, base and alpha all get
  // fixed pseudo-random values that repeat on every run.
  auto next = [&] { return uint8_t((seed = seed * 1103515245u + 12345u) >> 16); };
  TPxBitmap src(w, h, px24RGB), base(w, h, px24RGB);
  Paint24(src, [&](int, int) { return TRGB{next(), next(), next()}; });
  Paint24(base, [&](int, int) { return TRGB{next(), next(), next()}; });
  TPxBitmap withAlpha(src);
  Paint8(*withAlpha.AlphaChannel(), [&](int, int) { return next(); });
  // Clearing Full makes the random alpha take part in the weighting; without this the withAlpha
  // paths would reduce to the plain source.
  withAlpha.AlphaChannel()->SetFull(false);

  struct Path {
    const TPxBitmap* layer;
    int transparency;
  } paths[] = {{&src, 255}, {&src, 100}, {&withAlpha, 255}, {&withAlpha, 170}};
  for (int op = 0; op < kPxRenderOperationCount; ++op)
    for (const Path& p : paths) {
      TPxBitmap dst(base);
      Draw(*p.layer, &dst, p.transparency, TPxRenderOperation(op));
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const TRGB d = base.GetPixel24(x, y);
          // The row y is passed to the rule as well, so any operation that depends on the row is
          // checked at the same row the renderer drew.
          const TRGB r = BlendPixel(TPxRenderOperation(op), src.GetPixel24(x, y), d, y);
          TRGB expect = r;
          // At transparency 255 with no alpha the rule's result is expected as it stands; every
          // other path runs each channel through the 10-bit-weight formula of Weighted.
          if (p.layer == &withAlpha || p.transparency < 255) {
            int wgt = p.transparency;
            if (p.layer == &withAlpha) wgt = std::min<int>(wgt, withAlpha.GetAlpha(x, y));
            // TRGB stores blue, green and red in that order, so each channel is weighted against
            // the same channel of the destination.
            expect = TRGB{Weighted(d.b, r.b, wgt), Weighted(d.g, r.g, wgt),
                          Weighted(d.r, r.r, wgt)};
          }
          ASSERT_EQ(dst.GetPixel24(x, y), expect)
              << "op " << op << " T " << p.transparency << " alpha "
              << (p.layer == &withAlpha) << " at " << x << "," << y;
        }
    }
}

// Grey and 1-bit sources take the Normal path whatever operation is asked for, so the destination
// pixels are simply replaced by the source values.
TEST(Renderer, NonColourSourcesAreDrawnAsNormal) {
  TPxBitmap gray(4, 1, px8g);
  // Values 0, 60, 120, 180; pxlSub would instead have given |200 − g| per pixel.
  Paint8(gray, [](int x, int) { return uint8_t(60 * x); });
  auto dst = Solid(4, 1, Gray(200));
  Draw(gray, dst.get(), 255, pxlSub);  // a blend would give |200 - g|
  for (int x = 0; x < 4; ++x) EXPECT_EQ(dst->GetPixel24(x, 0), Gray(uint8_t(60 * x)));

  TPxBitmap bw(10, 1, px1g);
  bw.Fill(0);
  bw.SetPixel1(3, 0, 1);
  auto dst2 = Solid(10, 1, Gray(77));
  Draw(bw, dst2.get(), 255, pxlAdd);
  // A set 1-bit pixel draws as white and a clear one as black; pxlAdd with 77 below would have
  // produced neither value.
  EXPECT_EQ(dst2->GetPixel24(3, 0), Gray(255));
  EXPECT_EQ(dst2->GetPixel24(4, 0), Gray(0));
}

// Pixel x of a one-row source holds value x in every channel.
std::unique_ptr<TPxBitmap> Ramp(int w, int h) {
  auto b = std::make_unique<TPxBitmap>(w, h, px24RGB);
  Paint24(*b, [](int x, int y) { return TRGB{uint8_t(x), uint8_t(y), uint8_t(x + y)}; });
  return b;
}

// Collects the blue channel of row y, which for a Ramp source equals the source column index.
std::vector<int> RowBlue(const TPxBitmap& b, int y) {
  std::vector<int> v;
  for (int x = 0; x < b.Width(); ++x) v.push_back(b.GetPixel24(x, y).b);
  return v;
}

TEST(Renderer, NearestSamplingAndClipping) {
  auto src = Ramp(4, 2);
  {  // magnified twice: every source pixel becomes a 2 x 2 block
    auto dst = Solid(8, 4, Gray(250));
    // Destination 8 × 4 from a 4 × 2 source is an exact ×2 scale, so destination column x takes
    // source column x / 2 and row 3 takes source row 1 (green 1).
    RenderToTPxBitmap({.source = src.get(), .w = 8, .h = 4, .sw = 4, .sh = 2}, dst.get());
    EXPECT_EQ(RowBlue(*dst, 3), (std::vector<int>{0, 0, 1, 1, 2, 2, 3, 3}));
    EXPECT_EQ(dst->GetPixel24(0, 3).g, 1);
  }
  {  // left clip: k = round(3 x 0.5) = 2 (half to even), so column 0 takes source 2
    auto dst = Solid(5, 1, Gray(250));
    RenderToTPxBitmap({.source = src.get(), .x = -3, .y = 0, .w = 8, .h = 1, .sw = 4, .sh = 1},
                      dst.get());
    // Column 0 is the fourth virtual column of the clipped 8-wide rectangle, so the walk through
    // the source starts at the rounded offset rather than at source 0.
    EXPECT_EQ(RowBlue(*dst, 0), (std::vector<int>{2, 2, 3, 3, 3}));
  }
  {  // right and bottom clip at 1:1
    auto dst = Solid(3, 3, Gray(250));
    // The rectangle starts at (1, 2) in a 3 × 3 target, so only target row 2 and columns 1 and 2
    // receive source row 0, columns 0 and 1.
    RenderToTPxBitmap({.source = src.get(), .x = 1, .y = 2, .w = 4, .h = 2, .sw = 4, .sh = 2},
                      dst.get());
    EXPECT_EQ(RowBlue(*dst, 2), (std::vector<int>{250, 0, 1}));
    // Row 1 lies above y = 2 and column 0 lies left of x = 1, so both stay at the fill value 250.
    EXPECT_EQ(RowBlue(*dst, 1), (std::vector<int>{250, 250, 250}));
  }
  // Rectangles that draw nothing.
  struct Rect {
    // Every entry leaves no drawn area: it starts at or past the right or bottom edge, has a zero
    // or negative width, has a zero source width, or ends at or before the left or top edge (−9 +
    // 8 = −1, −2 + 2 = 0).
    int x, y, dw, dh, sw, sh;
  } none[] = {{3, 0, 2, 2, 4, 2}, {0, 3, 2, 2, 4, 2}, {0, 0, 0, 2, 4, 2}, {0, 0, 2, 2, 0, 2},
              {-9, 0, 8, 2, 4, 2}, {0, 0, -4, 2, 4, 2}, {0, -2, 4, 2, 4, 2}};
  for (const Rect& r : none) {
    auto dst = Solid(3, 3, Gray(250));
    auto before = Solid(3, 3, Gray(250));
    RenderToTPxBitmap(
        {.source = src.get(), .x = r.x, .y = r.y, .w = r.dw, .h = r.dh, .sw = r.sw, .sh = r.sh},
        dst.get());
    EXPECT_TRUE(SamePixels(*dst, *before)) << r.x << "," << r.y << " " << r.dw << "x" << r.dh;
  }
}

// Hostile geometry: any rectangles, filters and operations stay inside both
// buffers (the sanitizers watch) and touch no pixel outside the rectangle.
TEST(Renderer, ArbitraryRectanglesStayInsideTheirBounds) {
  // Inclusive range [lo, hi] taken from bits above the low 8 of a linear congruential seed, so
  // every run replays the same 3000 draws.
  uint32_t seed = 77;
  auto rnd = [&](int lo, int hi) {
    seed = seed * 1664525u + 1013904223u;
    return lo + static_cast<int>((seed >> 8) % static_cast<uint32_t>(hi - lo + 1));
  };
  auto src = Ramp(13, 9);
  Paint8(*src->AlphaChannel(), [](int x, int y) { return uint8_t(x * 19 + y); });
  src->AlphaChannel()->SetFull(false);
  for (int i = 0; i < 3000; ++i) {
    auto dst = Solid(17, 11, Gray(3));
    // Positions, sizes and source rectangles include negative values and values much larger than
    // the 17 × 11 target and the 13 × 9 source.
    const int x = rnd(-40, 25), y = rnd(-30, 20), dw = rnd(-3, 60), dh = rnd(-3, 45);
    const int sx = rnd(-4, 15), sy = rnd(-4, 11), sw = rnd(-2, 20), sh = rnd(-2, 14);
    // The update rectangle is {left, top, right, bottom} and may itself hang outside the target.
    const TRect upd{rnd(-5, 10), rnd(-5, 8), rnd(0, 25), rnd(0, 20)};
    const bool useUpd = rnd(0, 1) == 1;
    const auto filter = static_cast<TResampleFilter>(rnd(0, 13));
    const auto op = static_cast<TPxRenderOperation>(rnd(0, 44));
    const int transparency = rnd(-10, 300);
    const bool solid = rnd(0, 1) == 1, enableAlpha = rnd(0, 1) == 1;
    RenderToTPxBitmap({.source = src.get(), .x = x, .y = y, .w = dw, .h = dh, .sx = sx, .sy = sy,
                       .sw = sw, .sh = sh, .filter = filter, .op = op,
                       .transparency = transparency, .enableAlpha = enableAlpha, .solid = solid},
                      dst.get(), {}, useUpd ? &upd : nullptr);
    for (int py = 0; py < 11; ++py)
      for (int px = 0; px < 17; ++px) {
        // A pixel may change only if it lies inside both the half-open draw rectangle and, when
        // one is given, the update rectangle; every other pixel must still hold the fill value 3.
        const bool inRect = px >= x && px < x + dw && py >= y && py < y + dh;
        const bool inUpd =
            !useUpd || (px >= upd.left && px < upd.right && py >= upd.top && py < upd.bottom);
        if (!(inRect && inUpd)) {
          ASSERT_EQ(dst->GetPixel24(px, py), Gray(3)) << "call " << i << " at " << px << "," << py;
        }
      }
  }
}

TEST(Renderer, UpdRectLimitsThePixelsTouched) {
  auto src = Solid(6, 6, Gray(9));
  auto dst = Solid(6, 6, Gray(250));
  // Fields are {left, top, right, bottom} with right and bottom exclusive, so only columns 2 and 3
  // of rows 1 and 2 may change.
  const TRect upd{2, 1, 4, 3};
  RenderToTPxBitmap({.source = src.get(), .w = 6, .h = 6, .sw = 6, .sh = 6}, dst.get(), {}, &upd);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 6; ++x) {
      const bool inside = x >= 2 && x < 4 && y >= 1 && y < 3;
      EXPECT_EQ(dst->GetPixel24(x, y), Gray(inside ? 9 : 250)) << x << "," << y;
    }
}

TEST(Renderer, CachesAreHandedBackOrFreed) {
  auto src = Ramp(5, 3);
  auto dst = Solid(10, 6, Gray(0));
  std::vector<uint8_t*> rows;
  std::vector<int> xl, yl;
  RenderToTPxBitmap({.source = src.get(), .w = 10, .h = 6, .sw = 5, .sh = 3}, dst.get(),
                    {.targetRows = &rows, .columns = &xl, .rows = &yl, .freeTables = false});
  // One row pointer for each of the 6 target rows.
  EXPECT_EQ(rows.size(), 6u);
  // Each source column appears twice because 10 target columns come from 5 source columns at
  // exactly ×2; the row map works the same way from 3 rows to 6.
  EXPECT_EQ(xl, (std::vector<int>{0, 0, 1, 1, 2, 2, 3, 3, 4, 4}));
  EXPECT_EQ(yl, (std::vector<int>{0, 0, 1, 1, 2, 2}));
  // Reused as given.
  auto again = Solid(10, 6, Gray(0));
  std::vector<uint8_t*> rows2;
  RenderToTPxBitmap({.source = src.get(), .w = 10, .h = 6, .sw = 5, .sh = 3}, again.get(),
                    {.targetRows = &rows2, .columns = &xl, .rows = &yl});
  EXPECT_TRUE(SamePixels(*dst, *again));
  // Maps the caller supplied already filled are used and left in place; only the empty rows2,
  // which the renderer filled itself, is emptied again.
  EXPECT_FALSE(xl.empty());  // given filled: not the renderer's to free
  EXPECT_TRUE(rows2.empty());
  // A table that does not fit the source is rebuilt, never followed.
  std::vector<int> bad(10, 1000000);
  auto third = Solid(10, 6, Gray(0));
  RenderToTPxBitmap({.source = src.get(), .w = 10, .h = 6, .sw = 5, .sh = 3}, third.get(),
                    {.columns = &bad});
  EXPECT_TRUE(SamePixels(*dst, *third));
}

// A large magnified blend with alpha drawn in one call (threads, row reuse)
// equals the same drawing done one row at a time.
TEST(Renderer, BandsAndRowReuseGiveTheSameBitsAsSingleRows) {
  const int sw = 300, sh = 170, dw = 700, dh = 450;
  TPxBitmap src(sw, sh, px24RGB);
  Paint24(src, [](int x, int y) { return TRGB{uint8_t(x * 7), uint8_t(y * 3), uint8_t(x ^ y)}; });
  Paint8(*src.AlphaChannel(), [](int x, int y) { return uint8_t((x * y) & 0xFF); });
  src.AlphaChannel()->SetFull(false);
  for (TPxRenderOperation op : {pxlNormal, pxlSoftLight, pxlColor, pxlStereoOdd}) {
    SCOPED_TRACE(int(op));
    // The rectangle overhangs the target by 5 and 3 pixels on the left and top and reaches past
    // the right and bottom, so clipping takes part in both drawings.
    TDrawCall draw{.source = &src, .x = -5, .y = -3, .w = dw + 9, .h = dh + 7, .sw = sw, .sh = sh,
                   .op = op, .transparency = 200};
    auto rows = Solid(dw, dh, Gray(90));
    for (int y = 0; y < dh; ++y) {
      const TRect one{0, y, dw, y + 1};
      // One call per target row, each limited by a one-row update rectangle, so every call draws a
      // single band.
      RenderToTPxBitmap(draw, rows.get(), {}, &one);
    }
    auto whole = Solid(dw, dh, Gray(90));
    // solid is set only for the whole-target call, so equal pixels also show that it changes no
    // bits in this drawing.
    draw.solid = true;
    RenderToTPxBitmap(draw, whole.get());
    EXPECT_TRUE(SamePixels(*whole, *rows));
  }
}

TEST(Renderer, WrongSizedAlphaDrawsNothing) {
  auto src = Solid(4, 4, Gray(10));
  // A 3 × 3 alpha on a 4 × 4 source does not match the source's size, and the draw is expected to
  // leave the destination unchanged.
  auto* alpha = new TPxBitmap(3, 3, px8g);
  alpha->Fill(128);
  alpha->SetFull(false);
  src->SetAlphaChannel(alpha);
  auto dst = Solid(4, 4, Gray(200));
  Draw(*src, dst.get(), 255, pxlNormal);
  EXPECT_EQ(dst->GetPixel24(3, 3), Gray(200));
}

TEST(Renderer, FiltersKeepFlatAreasFlatAndInterpolate) {
  const TResampleFilter filters[] = {rfTriangle, rfHermite, rfBell,    rfBSpline,   rfLanczos3,
                                     rfMitchell, rfNearest, rfLinear,  rfFastLinear, rfBilinear,
                                     rfBicubic,  rfProjectBW, rfProjectWB};
  // A flat source must come out exactly flat under every filter, whether shrinking to 3 × 3 or
  // enlarging to 13 × 13, so no filter may lose or gain anything at the edges or through rounding.
  auto flat = Solid(5, 4, TRGB{30, 60, 90});
  for (TResampleFilter f : filters) {
    for (int size : {3, 13}) {  // shrink and enlarge
      auto dst = Solid(size, size, Gray(0));
      RenderToTPxBitmap({.source = flat.get(), .w = size, .h = size, .sw = 5, .sh = 4, .filter = f},
                        dst.get());
      for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
          ASSERT_EQ(dst->GetPixel24(x, y), (TRGB{30, 60, 90})) << int(f) << " " << size;
    }
  }
  TPxBitmap edge(2, 1, px24RGB);
  edge.SetPixel24(0, 0, Gray(0));
  edge.SetPixel24(1, 0, Gray(200));
  auto dst = Solid(8, 1, Gray(7));
  // Bilinear enlargement from 2 pixels to 8 must keep the end values exactly, never decrease from
  // left to right, and produce values strictly between the ends in the middle columns 3 and 4.
  RenderToTPxBitmap({.source = &edge, .w = 8, .h = 1, .sw = 2, .sh = 1, .filter = rfBilinear},
                    dst.get());
  const std::vector<int> row = RowBlue(*dst, 0);
  EXPECT_EQ(row.front(), 0);
  EXPECT_EQ(row.back(), 200);
  for (size_t i = 1; i < row.size(); ++i) EXPECT_GE(row[i], row[i - 1]);
  EXPECT_GT(row[4], 0);
  EXPECT_LT(row[3], 200);
}

TEST(MergeWithAlpha, ComposesOverTheTargetAndItsAlpha) {
  auto target = Solid(4, 1, Gray(100));
  Paint8(*target->AlphaChannel(), [](int x, int) { return uint8_t(x == 2 ? 0 : 255); });
  target->AlphaChannel()->SetFull(false);
  auto upper = Solid(2, 1, Gray(200));
  // Arguments after the upper bitmap are x, y, width, height, transparency, filter and operation;
  // a width and height of −1 mean the upper bitmap's own size (see the extent used in the next
  // test).
  MergeWithAlpha(target.get(), *upper, 1, 0, -1, -1, 128, rfNone, pxlNormal);
  EXPECT_EQ(target->GetPixel24(0, 0), Gray(100));  // outside the overlap
  EXPECT_EQ(target->GetAlpha(0, 0), 255);
  // 100 + 100 · 128 / 255 = 150.2, which is stored as 150; the target's alpha is 255 there and
  // stays 255.
  EXPECT_EQ(target->GetPixel24(1, 0), Gray(150));  // 200·a + 100·(1 - a), a = 128/255
  EXPECT_EQ(target->GetAlpha(1, 0), 255);
  // Where the target's alpha is 0, the result is the upper colour with the upper layer's effective
  // alpha of 128.
  EXPECT_EQ(target->GetPixel24(2, 0), Gray(200));  // nothing below: the upper pixel
  EXPECT_EQ(target->GetAlpha(2, 0), 128);
  EXPECT_FALSE(target->AlphaChannel()->Full());
}

TEST(MergeWithAlpha, AnyPlacementTouchesOnlyTheOverlap) {
  uint32_t seed = 5;
  // Inclusive [lo, hi] from the same linear congruential step, seeded differently, so the 500
  // placements repeat on every run.
  auto rnd = [&](int lo, int hi) {
    seed = seed * 1664525u + 1013904223u;
    return lo + static_cast<int>((seed >> 8) % static_cast<uint32_t>(hi - lo + 1));
  };
  auto upper = Ramp(6, 5);
  for (int i = 0; i < 500; ++i) {
    auto target = Solid(9, 7, Gray(3));
    const int x = rnd(-12, 12), y = rnd(-10, 10), w = rnd(-1, 20), h = rnd(-1, 15);
    MergeWithAlpha(target.get(), *upper, x, y, w, h, rnd(0, 255),
                   static_cast<TResampleFilter>(rnd(0, 13)),
                   static_cast<TPxRenderOperation>(rnd(0, 42)));
    // A negative width or height falls back to the 6 × 5 size of the upper bitmap; this is the
    // rectangle outside which nothing may change.
    const int ew = w < 0 ? 6 : w, eh = h < 0 ? 5 : h;
    for (int py = 0; py < 7; ++py)
      for (int px = 0; px < 9; ++px) {
        if (px >= x && px < x + ew && py >= y && py < y + eh) continue;
        ASSERT_EQ(target->GetPixel24(px, py), Gray(3)) << i;
        // Outside the overlap the alpha must read 255, the same as the untouched colour.
        ASSERT_EQ(target->GetAlpha(px, py), 255) << i;
      }
  }
}

// ---- the view ---------------------------------------------------------------

constexpr TColor kBackground = 8421504;  // (128, 128, 128)

// A layer of w x h filled with c at (x, y), on top of the stack.
TPxLayer* AddLayer(TImageView& view, int w, int h, TRGB c, int x = 0, int y = 0) {
  // LayersAdd returns the new layer's index, and the layer is placed at the top of the stack.
  const int i = view.LayersAdd(w, h, px24RGB);
  TPxLayer* layer = view.Layers(i);
  layer->Bitmap->Fill(static_cast<double>(TRGBToColor(c)));
  layer->PosX = x;
  layer->PosY = y;
  return layer;
}

TEST(LayersDrawTo, GrowsToTheUnionAndPlacesLayersByTheMostNegativePosition) {
  TImageView view(100, 100);
  view.PxBitmap()->Fill(static_cast<double>(TRGBToColor(Gray(10))));
  // The 50 × 50 layer reaches from x = −20 to 30 and y = 70 to 120; together with the 100 × 100
  // layer 0 the union is 120 × 120, and every layer is shifted right by 20.
  AddLayer(view, 50, 50, Gray(20), -20, 70);
  TPxBitmap dest(10, 10, px24RGB);
  dest.Fill(static_cast<double>(TRGBToColor(Gray(250))));
  view.LayersDrawTo(&dest);
  ASSERT_EQ(dest.Width(), 120);
  ASSERT_EQ(dest.Height(), 120);
  EXPECT_EQ(dest.GetPixel24(20, 0), Gray(10));    // layer 0 at (20, 0)
  EXPECT_EQ(dest.GetPixel24(119, 99), Gray(10));
  EXPECT_EQ(dest.GetPixel24(0, 70), Gray(20));    // layer 1 at (0, 70)
  EXPECT_EQ(dest.GetPixel24(49, 119), Gray(20));
  // The 10 × 10 destination grows to the union, its old pixels stay at the top left where no layer
  // covers them, and only the newly added area gets the background.
  EXPECT_EQ(dest.GetPixel24(5, 5), Gray(250));    // previous content kept at top left
  EXPECT_EQ(dest.GetPixel24(15, 30), Gray(128));  // Background elsewhere
  EXPECT_EQ(dest.GetPixel24(100, 110), Gray(128));
}

// A given destination whose content is replaced shows what a new one
// shows: the background where no layer covers it, not its old pixels.
TEST(LayersDrawTo, ReplacingTheContentDrawsAsIntoANewDestination) {
  TImageView view(100, 100);
  view.PxBitmap()->Fill(static_cast<double>(TRGBToColor(Gray(10))));
  AddLayer(view, 50, 50, Gray(20), -20, 70);
  TPxBitmap fresh, given(120, 120, px24RGB);
  given.Fill(static_cast<double>(TRGBToColor(Gray(250))));
  view.LayersDrawTo(&fresh);
  // The third argument asks for the content to be replaced rather than kept, which discards the
  // 250 fill left from before.
  view.LayersDrawTo(&given, nullptr, true);
  EXPECT_TRUE(SamePixels(fresh, given));
  EXPECT_EQ(given.GetPixel24(5, 5), Gray(128));  // the background, where the old content was
}

TEST(LayersDrawTo, InvisibleLayersWidenButCroppedOnesDoNot) {
  TImageView view(20, 20);
  view.PxBitmap()->Fill(static_cast<double>(TRGBToColor(Gray(10))));
  TPxLayer* hidden = AddLayer(view, 10, 10, Gray(30), 25, 0);
  // A hidden layer still counts toward the size of the result: at x = 25 with width 10 it pushes
  // the width to 35.
  hidden->Visible = false;
  TPxLayer* cropped = AddLayer(view, 10, 10, Gray(40), 15, 15);
  // A cropped layer is clipped to layer 0's 20 × 20 area: it neither widens the result nor draws
  // past row and column 19.
  cropped->Cropped = true;
  TPxBitmap dest;
  view.LayersDrawTo(&dest);
  ASSERT_EQ(dest.Width(), 35);   // the hidden layer reaches to 35
  ASSERT_EQ(dest.Height(), 20);  // the cropped one would reach 25
  EXPECT_EQ(dest.GetPixel24(30, 5), Gray(128));  // hidden: not drawn
  EXPECT_EQ(dest.GetPixel24(19, 19), Gray(40));  // cropped: drawn inside layer 0
  EXPECT_EQ(dest.GetPixel24(14, 14), Gray(10));
}

TEST(LayersDrawTo, AnInvisibleBlendChangesNothingUntilShown) {
  TImageView view(8, 8);
  view.PxBitmap()->Fill(static_cast<double>(TRGBToColor(Gray(200))));
  TPxLayer* sub = AddLayer(view, 8, 8, Gray(50));
  sub->Operation = pxlSub;
  sub->Visible = false;
  TPxBitmap dest;
  view.LayersDrawTo(&dest);
  EXPECT_EQ(dest.GetPixel24(3, 3), Gray(200));
  sub->Visible = true;
  view.LayersDrawTo(&dest);
  // Once shown, pxlSub gives 200 − 50 = 150; while hidden it left the 200 untouched.
  EXPECT_EQ(dest.GetPixel24(3, 3), Gray(150));
}

TEST(LayersDrawTo, DrawsTheConversionStyleStackLikeLayerByLayerRendering) {
  TImageView view(64, 48);
  Paint24(*view.PxBitmap(), [](int x, int y) { return TRGB{uint8_t(x * 4), uint8_t(y * 5), 90}; });
  const TPxRenderOperation ops[] = {pxlSoftLight, pxlInterpolation, pxlMAX, pxlColor, pxlAverage};
  for (TPxRenderOperation op : ops) {
    // Each new layer has the size of layer 0, so the expected image is layer 0 with every upper
    // layer drawn over it in order at 1:1.
    const int i = view.LayersCreateFromSelection();
    view.Layers(i)->Operation = op;
    Paint24(*view.Layers(i)->Bitmap,
            [&](int x, int y) { return TRGB{uint8_t(x + op), uint8_t(200 - y), uint8_t(x * y)}; });
  }
  TPxBitmap dest;
  view.LayersDrawTo(&dest);
  TPxBitmap expect(*view.Layers(0)->Bitmap);
  for (int i = 1; i < view.LayersCount(); ++i)
    Draw(*view.Layers(i)->Bitmap, &expect, 255, view.Layers(i)->Operation);
  EXPECT_TRUE(SamePixels(dest, expect));
}

// Drawn in bands for a writer that follows: the same bits, and every row
// reported done is already final.
TEST(LayersDrawTo, InBandsGivesThePlainBitsAndReportsOnlyFinishedRows) {
  for (bool resized : {false, true}) {
    TImageView view(64, 200);
    Paint24(*view.PxBitmap(), [](int x, int y) { return TRGB{uint8_t(x * 4), uint8_t(y), 90}; });
    const TPxRenderOperation ops[] = {pxlSoftLight, pxlColor, pxlMAX, pxlAverage};
    for (TPxRenderOperation op : ops) {
      const int i = view.LayersCreateFromSelection();
      view.Layers(i)->Operation = op;
      // Gives each created layer a different transparency, so the weighted paths run in both the
      // plain drawing and the banded one.
      view.Layers(i)->Transparency = 100 + 40 * i;
      Paint24(*view.Layers(i)->Bitmap,
              [&](int x, int y) { return TRGB{uint8_t(x + op), uint8_t(200 - y), uint8_t(x * y)}; });
    }
    // Placed at y = 150 with height 90, this layer reaches row 240, so the result is taller than
    // layer 0's 200 rows and its lower rows contain only this layer and the background.
    TPxLayer* offset = AddLayer(view, 20, 90, Gray(70), 10, 150);  // reaches below layer 0
    if (resized) {
      offset->ResizedWidth = 30;
      offset->ResizedHeight = 120;
    }
    TPxBitmap plain, banded;
    view.LayersDrawTo(&plain);
    std::vector<int> reported;
    std::vector<std::vector<uint8_t>> seen;  // the rows as they were when reported
    // The callback receives the number of rows finished so far; each row is copied at its first
    // report, so a row changed after being reported would differ from the plain result.
    view.LayersDrawTo(&banded, [&](int rows) {
      for (int y = reported.empty() ? 0 : reported.back(); y < rows; ++y)
        seen.emplace_back(banded.GetRow(y), banded.GetRow(y) + 3 * banded.Width());
      reported.push_back(rows);
    });
    ASSERT_TRUE(SamePixels(plain, banded)) << resized;
    ASSERT_FALSE(reported.empty());
    EXPECT_EQ(reported.back(), plain.Height());
    EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
    if (!resized) {
      // Without resizing, the drawing is reported in at least four steps; with a resized layer
      // fewer reports are allowed.
      EXPECT_GE(reported.size(), 4u);  // a resized layer is drawn whole
    }
    // Exactly one snapshot per row means the reports covered every row once and in order.
    ASSERT_EQ(seen.size(), static_cast<size_t>(plain.Height()));
    for (int y = 0; y < plain.Height(); ++y)
      EXPECT_TRUE(std::equal(seen[y].begin(), seen[y].end(), plain.GetRow(y))) << "row " << y;
  }
}

TEST(LayersDrawTo, DrawsResizedLayersAtTheirDrawnSize) {
  TImageView view(4, 4);
  view.PxBitmap()->Fill(static_cast<double>(TRGBToColor(Gray(0))));
  TPxLayer* small = AddLayer(view, 2, 2, Gray(0), 1, 1);
  // Source values are 100·x + 50·y: 0, 100 in row 0 and 50, 150 in row 1.
  Paint24(*small->Bitmap, [](int x, int y) { return Gray(uint8_t(100 * x + 50 * y)); });
  small->ResizedWidth = 4;
  small->ResizedHeight = 4;
  TPxBitmap dest;
  view.LayersDrawTo(&dest);
  // The 2 × 2 layer drawn at 4 × 4 from (1, 1) reaches column and row 5, so the result is 5 × 5
  // even though layer 0 and the buffer are smaller.
  ASSERT_EQ(dest.Width(), 5);  // the drawn size counts, not the buffer's
  // Row 4 is layer row 3, which by nearest sampling at ×2 is source row 1: columns 1 to 4 take
  // source columns 0, 0, 1, 1. Column 0 lies outside both layers.
  EXPECT_EQ(RowBlue(dest, 4), (std::vector<int>{128, 50, 50, 150, 150}));  // 128: Background
  // The layer's own filter is used when it asks for one.
  small->UseResampleFilter = true;
  small->ResampleFilter = rfBilinear;
  view.LayersDrawTo(&dest);
  const std::vector<int> row = RowBlue(dest, 4);
  EXPECT_EQ(row[1], 50);
  EXPECT_EQ(row[4], 150);
  // With bilinear sampling the middle columns fall strictly between the end values 50 and 150,
  // unlike the nearest result.
  EXPECT_GT(row[2], 50);
  EXPECT_LT(row[3], 150);
}

TEST(LayersMerge, EqualOpaqueLayersGiveTheUpperPixelsWithoutAlpha) {
  for (int transparency : {255, 128}) {
    TImageView view(6, 4);
    view.PxBitmap()->Fill(static_cast<double>(TRGBToColor(Gray(100))));
    // Layer 1 covers layer 0 exactly; at 128 the result is 100 + 100 · 128 / 255, stored as 150.
    AddLayer(view, 6, 4, Gray(200))->Transparency = transparency;
    TPxBitmap dest;
    view.LayersMergeTo(0, 1, &dest);
    ASSERT_EQ(dest.Width(), 6);
    EXPECT_EQ(dest.GetPixel24(5, 3), Gray(transparency == 255 ? 200 : 150));
    // With both layers the same size and covering each other fully, no pixel is left uncovered, so
    // the merge produces no alpha channel.
    EXPECT_FALSE(dest.HasAlphaChannel());  // A = 1 everywhere
  }
}

TEST(LayersMerge, UncoveredAreaKeepsFillColourAndZeroAlpha) {
  TImageView view(100, 100);
  view.PxBitmap()->Fill(static_cast<double>(TRGBToColor(Gray(10))));
  // The upper layer starts exactly at layer 0's right edge, so the union is 150 × 100 and the area
  // x ≥ 100, y ≥ 50 is covered by neither layer.
  AddLayer(view, 50, 50, Gray(20), 100, 0);
  TPxBitmap dest;
  view.LayersMergeTo(1, 0, &dest);  // order of the indices does not matter
  ASSERT_EQ(dest.Width(), 150);
  ASSERT_EQ(dest.Height(), 100);
  ASSERT_TRUE(dest.HasAlphaChannel());
  EXPECT_EQ(dest.GetPixel24(10, 10), Gray(10));
  EXPECT_EQ(dest.GetAlpha(10, 10), 255);
  EXPECT_EQ(dest.GetPixel24(120, 10), Gray(20));
  EXPECT_EQ(dest.GetAlpha(120, 10), 255);
  // An uncovered pixel keeps the grey 128 fill with alpha 0; covered pixels have alpha 255.
  EXPECT_EQ(dest.GetPixel24(120, 70), Gray(128));  // below the upper layer: fill colour
  EXPECT_EQ(dest.GetAlpha(120, 70), 0);
}

TEST(LayersMerge, NegativePositionsShiftTheUnionToZero) {
  TImageView view(4, 4);
  view.PxBitmap()->Fill(static_cast<double>(TRGBToColor(Gray(10))));
  AddLayer(view, 2, 2, Gray(20), -2, -1);
  // The trailing true removes the upper layer after the merge; the layer count drops to 1.
  view.LayersMerge(0, 1, true);
  ASSERT_EQ(view.LayersCount(), 1);
  const TPxLayer* merged = view.Layers(0);
  EXPECT_EQ(merged->PosX, 0);  // a merge into layer 0 stays at (0, 0)
  TPxBitmap& b = *merged->Bitmap;
  ASSERT_EQ(b.Width(), 6);
  // The union spans x from −2 to 4 and y from −1 to 4, so the result is 6 × 5, with layer 1 at (0,
  // 0) and layer 0 at (2, 1).
  ASSERT_EQ(b.Height(), 5);
  ASSERT_TRUE(b.HasAlphaChannel());
  struct {
    int x, y;
    uint8_t v, a;
  } expect[] = {{0, 0, 20, 255}, {1, 1, 20, 255}, {3, 3, 10, 255}, {5, 4, 10, 255},
                {2, 0, 128, 0},  // in layer 0's columns, above its rows: fill
                {0, 4, 128, 0}};
  for (const auto& e : expect) {
    EXPECT_EQ(b.GetPixel24(e.x, e.y), Gray(e.v)) << e.x << "," << e.y;
    EXPECT_EQ(b.GetAlpha(e.x, e.y), e.a) << e.x << "," << e.y;
  }
}

TEST(LayersMerge, MergesThreeIntoOneOnFiveLayers) {
  TImageView view(4, 4);
  view.PxBitmap()->Fill(static_cast<double>(TRGBToColor(Gray(0))));
  // Layers 11, 22, 33 and 44 are added at indices 1 to 4 on top of layer 0, five layers in all,
  // each named after its grey value.
  for (uint8_t v : {11, 22, 33, 44}) AddLayer(view, 4, 4, Gray(v))->Name = std::to_string(v);
  view.Layers(1)->Locked = true;
  view.Layers(3)->Transparency = 0;
  // Only layers 3 and 1 are merged: layer 2 ("22") stays between them, and the merged pixel 11
  // shows that its opaque 22 was not drawn in.
  view.LayersMerge(3, 1, true);
  ASSERT_EQ(view.LayersCount(), 4);
  EXPECT_EQ(view.LayersCurrent(), 1);
  EXPECT_EQ(view.Layers(2)->Name, "22");
  EXPECT_EQ(view.Layers(3)->Name, "44");
  const TPxLayer* merged = view.Layers(1);
  // The merged layer gets an empty name and transparency 255, takes Locked from the lower layer,
  // becomes the current layer, and its bitmap becomes the view's PxBitmap.
  EXPECT_EQ(merged->Name, "");
  EXPECT_TRUE(merged->Locked);  // taken from the lower layer
  EXPECT_EQ(merged->Transparency, 255);
  EXPECT_EQ(merged->Bitmap->GetPixel24(2, 2), Gray(11));  // upper layer at transparency 0
  EXPECT_EQ(view.PxBitmap(), merged->Bitmap);
}

TEST(LayersMerge, KeepsTheUpperLayerWhenAskedAndPlacesTheResult) {
  TImageView view(4, 4);
  AddLayer(view, 4, 4, Gray(1), 10, 5);
  AddLayer(view, 4, 4, Gray(2), 12, 3);
  // With false, the upper layer is kept: the count goes from 3 to 3 because the merged result
  // replaces layer 1, and layer 2 still holds its own pixels.
  view.LayersMerge(1, 2, false);
  ASSERT_EQ(view.LayersCount(), 3);
  EXPECT_EQ(view.Layers(1)->PosX, 10);
  // The result sits at the top-left of the union, x = 10 from layer 1 and y = 3 from layer 2, and
  // spans 10 to 16 in width.
  EXPECT_EQ(view.Layers(1)->PosY, 3);
  EXPECT_EQ(view.Layers(1)->Bitmap->Width(), 6);
  EXPECT_EQ(view.Layers(2)->Bitmap->GetPixel24(0, 0), Gray(2));
}

TEST(LayersMergeAll, FlattensToWhatLayersDrawToDraws) {
  TImageView view(30, 20);
  Paint24(*view.PxBitmap(), [](int x, int y) { return TRGB{uint8_t(x), uint8_t(y), 3}; });
  TPxBitmap before(*view.PxBitmap());
  // With only one layer, flattening must leave the pixels as they were.
  view.LayersMergeAll();
  EXPECT_EQ(view.LayersCount(), 1);
  EXPECT_TRUE(SamePixels(*view.PxBitmap(), before));

  // The layer reaches from x = −5 and down to row 25, beyond layer 0's 30 × 20, so the flattened
  // image grows and has uncovered corners.
  AddLayer(view, 10, 10, Gray(99), -5, 15)->Operation = pxlAdd;
  TPxBitmap drawn;
  view.LayersDrawTo(&drawn);
  view.LayersMergeAll();
  ASSERT_EQ(view.LayersCount(), 1);
  EXPECT_TRUE(SamePixels(*view.PxBitmap(), drawn));
  // Unlike a merge of two layers, flattening fills uncovered areas the way LayersDrawTo does and
  // leaves no alpha channel.
  EXPECT_FALSE(view.PxBitmap()->HasAlphaChannel());
}

// Screen composite: a 20 x 10 picture in a 40 x 30 client.
std::vector<uint8_t> Screen(TImageView& view, int w, int h, int stride) {
  // Every byte starts at 7, so any byte the composite does not write, including row padding, can
  // be recognised afterwards.
  std::vector<uint8_t> buf(static_cast<size_t>(stride) * h, 7);
  view.DrawToScreen(buf.data(), w, h, stride);
  return buf;
}

TRGB At(const std::vector<uint8_t>& buf, int stride, int x, int y) {
  // Three bytes per pixel, from the row start given by the stride; the bytes are read back in
  // blue, green, red order, the same order as TRGB.
  const uint8_t* p = buf.data() + static_cast<size_t>(y) * stride + x * 3;
  return TRGB{p[0], p[1], p[2]};
}

TEST(DrawToScreen, CentresThePictureOverTheBackgroundAndZooms) {
  TImageView view(20, 10);
  Paint24(*view.PxBitmap(), [](int x, int y) { return TRGB{uint8_t(x), uint8_t(y), 200}; });
  view.SetClientSize(40, 30);
  view.SetZoom(100);
  for (int stride : {120, 125}) {  // aligned rows are drawn in place, others copied
    auto buf = Screen(view, 40, 30, stride);
    // At 100% zoom the 20 × 10 picture is centred in 40 × 30 at offset (10, 10), so screen (29,
    // 19) shows picture pixel (19, 9).
    EXPECT_EQ(At(buf, stride, 10, 10), (TRGB{0, 0, 200}));
    EXPECT_EQ(At(buf, stride, 29, 19), (TRGB{19, 9, 200}));
    EXPECT_EQ(At(buf, stride, 9, 10), Gray(128));
    EXPECT_EQ(At(buf, stride, 30, 25), Gray(128));
    if (stride == 125) {
      // With stride 125, bytes 120 to 124 of each row are padding and must still hold 7.
      EXPECT_EQ(buf[124], 7);  // padding untouched
    }
  }
  view.SetZoom(200);  // 40 x 20 picture, centred vertically
  const int top = view.OffsetY(), left = view.OffsetX();
  auto buf = Screen(view, 40, 30, 120);
  // At 200% each picture pixel covers 2 × 2 screen pixels, so screen (left + 5, top + 3) shows
  // picture pixel (2, 1).
  EXPECT_EQ(At(buf, 120, left + 5, top + 3), (TRGB{2, 1, 200}));
  EXPECT_EQ(At(buf, 120, 0, top - 1), Gray(128));
}

// On a screen of two device pixels per screen pixel the picture is drawn
// at twice the zoom into twice the area: what a view of twice the zoom and
// client size shows, scrolled or centred, with the kept previews or not.
// (Sizes that centre evenly: a centred picture keeps its screen-pixel
// place, so that clicks map as before.)
TEST(DrawToScreen, DevicePixelScaleDrawsAtTheDevicesResolution) {
  for (bool keep : {true, false}) {
    for (double zoom : {25.0, 100.0, 150.0}) {
      TImageView view(96, 64), twice(96, 64);
      for (TImageView* v : {&view, &twice}) {
        Paint24(*v->PxBitmap(), [](int x, int y) { return TRGB{uint8_t(x * 2), uint8_t(y * 3), uint8_t(x ^ y)}; });
        v->KeepScreenPreviews = keep;
      }
      view.SetClientSize(60, 40);
      view.SetZoom(zoom);
      view.SetViewXY(7, 5);
      twice.SetClientSize(120, 80);
      twice.SetZoom(zoom * 2);
      // The twice-sized view scrolls to double the first view's position, so both show the same
      // part of the picture in device pixels.
      twice.SetViewXY(view.ViewX() * 2, view.ViewY() * 2);
      std::vector<uint8_t> scaled(120 * 3 * 80, 7), plain = scaled;
      // The last argument is the device pixel scale; both buffers are 120 × 80 device pixels with
      // stride 360 and must match byte for byte.
      view.DrawToScreen(scaled.data(), 120, 80, 360, 2.0);
      twice.DrawToScreen(plain.data(), 120, 80, 360);
      EXPECT_EQ(scaled, plain) << "zoom " << zoom << " keep " << keep;
      const TRect on = view.PictureOnScreen(2.0);
      EXPECT_EQ(on.left, twice.OffsetX()) << zoom;
      EXPECT_EQ(on.top, twice.OffsetY()) << zoom;
      // The picture's width on screen in device pixels: 96 · zoom · 2 / 100, which is 48, 192 and
      // 288 for the three zooms tested.
      EXPECT_EQ(on.right - on.left, static_cast<int>(96 * zoom * 2 / 100)) << zoom;
    }
  }
}

TEST(DrawToScreen, PaintsOnlyTheBackgroundWithoutVisibleLayersAndNothingOnBadAlpha) {
  TImageView view(20, 10);
  view.SetClientSize(20, 10);
  // With the only layer hidden, the screen shows nothing but the background grey 128.
  view.Layers(0)->Visible = false;
  auto buf = Screen(view, 20, 10, 60);
  EXPECT_EQ(At(buf, 60, 5, 5), Gray(128));

  view.Layers(0)->Visible = true;
  // A 3 × 3 alpha on the 20 × 10 picture does not match its size; the composite then writes
  // nothing, and the buffer keeps its 7s.
  view.PxBitmap()->SetAlphaChannel(new TPxBitmap(3, 3, px8g));
  buf = Screen(view, 20, 10, 60);
  EXPECT_EQ(At(buf, 60, 5, 5), Gray(7));  // untouched
}

// What the view keeps between screen composites (layer previews at the
// display size, the screen under the layers that stayed) must give the bits
// of a composite drawn from scratch, through any sequence of changes made
// the way the program makes them.
TEST(DrawToScreen, KeptPreviewsGiveTheBitsOfAFreshComposite) {
  uint32_t seed = 77;
  // Returns a value in [0, n) from the same linear congruential step, so all 300 changes repeat on
  // every run.
  auto rnd = [&](uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<int>((seed >> 8) % n);
  };
  TImageView view(97, 61);
  view.SetClientSize(40, 30);
  Paint24(*view.PxBitmap(), [&](int, int) { return TRGB{uint8_t(rnd(256)), uint8_t(rnd(256)), uint8_t(rnd(256))}; });
  const TPxRenderOperation ops[] = {pxlNormal,  pxlSoftLight,  pxlInterpolation, pxlMAX,
                                    pxlAverage, pxlColor,      pxlHue,           pxlStereoEven,
                                    pxlBlue,    pxlSaturation, pxlLuminosity,    pxlScreen,
                                    pxlStereoColorDubois};
  // Each pass makes layer 0 current before creating a layer from the selection, so layers 1 to 9
  // are copies of layer 0's size, with ops[1] to ops[9] as their operations.
  for (int i = 1; i < 10; ++i) {
    view.SetLayersCurrent(0);
    const int n = view.LayersCreateFromSelection();
    TPxLayer* layer = view.Layers(n);
    Paint24(*layer->Bitmap, [&](int x, int y) {
      return TRGB{uint8_t(x * i + rnd(40)), uint8_t(y * 3 + rnd(60)), uint8_t(rnd(256))};
    });
    layer->Operation = ops[i];
  }
  // Unusual layers: one with alpha, one grey, one moved and cropped, one
  // drawn at another size through a filter.
  SetAlpha(*view.Layers(4)->Bitmap, 0);
  // SetAlpha marks the channel as not Full; these values then overwrite the zeros, giving layer 4
  // alpha that varies from pixel to pixel.
  Paint8(*view.Layers(4)->Bitmap->AlphaChannel(), [](int x, int y) { return uint8_t((x * 7 + y * 3) & 0xFF); });
  view.Layers(6)->Bitmap->SetPixelFormat(px8g);
  view.Layers(7)->PosX = -13;
  view.Layers(7)->PosY = 9;
  view.Layers(7)->Cropped = true;
  view.Layers(8)->SetWidth(50);
  view.Layers(8)->SetHeight(70);
  view.Layers(8)->UseResampleFilter = true;
  view.Layers(8)->ResampleFilter = rfBicubic;
  // Update is called after the direct pixel and size changes, and Fit sets a zoom, before the
  // first comparison.
  view.Update();
  view.Fit();

  // Each comparison draws once with the kept previews and once with KeepScreenPreviews off, then
  // switches it back on, so every later change again starts from the kept state.
  auto compare = [&](int step) {
    std::vector<uint8_t> kept(static_cast<size_t>(view.ClientWidth()) * 3 * view.ClientHeight(), 7);
    std::vector<uint8_t> fresh = kept;
    view.DrawToScreen(kept.data(), view.ClientWidth(), view.ClientHeight(), view.ClientWidth() * 3);
    view.KeepScreenPreviews = false;
    view.DrawToScreen(fresh.data(), view.ClientWidth(), view.ClientHeight(), view.ClientWidth() * 3);
    view.KeepScreenPreviews = true;
    ASSERT_EQ(kept, fresh) << "step " << step;
  };
  compare(-1);
  // Each colour-space rule on an opaque layer (drawn from worked-out hue,
  // saturation and lightness), twice so the second draw reuses them.
  for (TPxRenderOperation op : {pxlHue, pxlSaturation, pxlColor, pxlLuminosity}) {
    view.Layers(9)->Operation = op;
    view.Layers(9)->Transparency = 255;
    view.Layers(9)->Visible = true;
    // After each property change Redraw is called before comparing; the second comparison draws
    // with what the first one kept.
    view.Redraw();
    compare(-1);
    compare(-1);
  }
  for (int step = 0; step < 300; ++step) {
    const int i = rnd(view.LayersCount());
    TPxLayer* layer = view.Layers(i);
    switch (rnd(12)) {
      case 0:
      // Property changes to a layer are followed by Redraw, as the program does after changing
      // them.
      case 1: layer->Visible = !layer->Visible; view.Redraw(); break;
      case 2:
      case 3: layer->Operation = ops[rnd(std::size(ops))]; view.Redraw(); break;
      // About a third of the changes set the layer opaque; the rest pick any transparency from 0
      // to 255.
      case 4: layer->Transparency = rnd(3) == 0 ? 255 : rnd(256); view.Redraw(); break;
      case 5:  // pixels change, then the view is told
        // Pixel edits go through the current layer's bitmap, followed by Update, so the view
        // learns that the pixels changed.
        view.SetLayersCurrent(i);
        view.PxBitmap()->SetPixel24(rnd(view.PxBitmap()->Width()), rnd(view.PxBitmap()->Height()), Gray(uint8_t(rnd(256))));
        view.PxBitmap()->FillRect(rnd(20), rnd(20), 30, 25, TRGBToColor(Gray(uint8_t(rnd(256)))));
        view.Update();
        break;
      case 6: view.LayersMove(i, rnd(view.LayersCount())); break;
      // Zoom is either reduced (25 to 84) or enlarged (100 to 249), so previews are kept at both
      // kinds of scale.
      case 7: view.SetZoom(rnd(2) ? 25.0 + rnd(60) : 100.0 + rnd(150)); break;
      case 8: view.SetViewXY(rnd(200), rnd(200)); break;
      case 9: view.SetClientSize(20 + rnd(50), 15 + rnd(40)); break;
      // Either the usual grey 128 or any 24-bit colour, so the background under the layers changes
      // as well.
      case 10: view.Background = rnd(2) ? 8421504 : TColor(rnd(1 << 24)); break;
      default: view.Fit(); break;
    }
    compare(step);
  }
}

}  // namespace
}  // namespace velmora
