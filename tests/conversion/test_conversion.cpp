/*
 * Tests the conversion of one picture into the ten-layer stack and the looks shown from it. Each
 * view starts from one 40 x 30 coloured picture. ConvertStack builds the layers, ApplyLook shows
 * and sets layers 3 to 9 for one look, and SetLookOpacity sets their transparency. Expected pixels
 * come from running the same TImageProc calls on bare copies. Pixel sharing between layers shows
 * which copies were actually computed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "conversion/Conversion.h"
#include "imaging/ImageView.h"
#include "imaging/test_bitmap_util.h"
#include "processing/ImageProc.h"

using namespace velmora;
using velmora::testing::SamePixels;

namespace {

// A small picture with colour and texture, so every operation changes it.
void FillPicture(TPxBitmap& b, int w, int h) {
  b.Allocate(w, h, px24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      b.SetPixel24(x, y, TRGB{uint8_t(x * 7 + y * 3), uint8_t(255 - x * 5), uint8_t((x * y) & 0xFF)});
}


// The same operation on a bare copy, outside any view.
template <typename Op>
std::unique_ptr<TPxBitmap> Processed(const TPxBitmap& src, Op op) {
  // The copy leaves src untouched, so one base can feed several expected results.
  auto copy = std::make_unique<TPxBitmap>(src);
  TImageProc proc(copy.get());
  op(proc);
  return copy;
}

struct ViewFixture : ::testing::Test {
  TImageView view;
  TPxBitmap original;
  void SetUp() override {
    FillPicture(original, 40, 30);
    view.PxBitmap()->Assign(&original);
    // The undo limit is set before any conversion; another test counts the undo entries that
    // conversion leaves.
    Proc(view)->SetUndoLimit(25);
  }
};

struct StackRow {
  TPxRenderOperation op;
  int transparency;
  bool visible;
};

// The stack before any look.
const StackRow kStack[kStackLayers] = {
    {pxlNormal, 255, true},        {pxlNormal, 255, true},     {pxlSoftLight, 255, true},
    {pxlInterpolation, 255, true}, {pxlMAX, 255, true},        {pxlAverage, 255, true},
    {pxlMAX, 255, false},          {pxlAverage, 255, true},    {pxlInterpolation, 255, true},
    {pxlMAX, 255, true},
};

// Checks each layer's operation, transparency, visibility and zero offset, then its pixels against
// the expected table; layer 9 is current after conversion.
void ExpectStack(TImageView& view, const TPxBitmap& base) {
  ASSERT_EQ(view.LayersCount(), kStackLayers);
  EXPECT_EQ(view.LayersCurrent(), 9);
  for (int i = 0; i < kStackLayers; ++i) {
    SCOPED_TRACE(i);
    TPxLayer* l = view.Layers(i);
    EXPECT_EQ(l->Operation, kStack[i].op);
    EXPECT_EQ(l->Transparency, kStack[i].transparency);
    EXPECT_EQ(l->Visible, kStack[i].visible);
    EXPECT_EQ(l->PosX, 0);
    EXPECT_EQ(l->PosY, 0);
  }
  const auto grey = Processed(base, [](TImageProc& p) { p.AdjustBrightnessContrastSaturation(0, 0, -100); });
  const auto blurred = Processed(base, [](TImageProc& p) { p.Blur(8.0); });
  const auto warm = Processed(base, [](TImageProc& p) { p.Colorize(40, 30, 1.1); });
  const auto cool = Processed(base, [](TImageProc& p) { p.Colorize(200, 30, 1.1); });
  const auto vivid = Processed(base, [](TImageProc& p) { p.AdjustBrightnessContrastSaturation(0, 0, 100); });
  // Expected pixels per layer: 0 and 3 to 5 are the base, 1 and 6 grey, 2 blurred, 7 the warm
  // tint, 8 the cool tint, and 9 saturated.
  const TPxBitmap* expected[kStackLayers] = {&base,       grey.get(), blurred.get(), &base,      &base,
                                             &base,       grey.get(), warm.get(),    cool.get(), vivid.get()};
  for (int i = 0; i < kStackLayers; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(SamePixels(*view.Layers(i)->Bitmap, *expected[i]));
  }
  // The operations really changed something, so the comparisons above mean something.
  EXPECT_FALSE(SamePixels(*grey, base));
  EXPECT_FALSE(SamePixels(*warm, *cool));
}

}  // namespace

TEST_F(ViewFixture, ConversionBuildsTheTenLayerStack) {
  ConvertStack(view, {});
  ExpectStack(view, original);
}

TEST_F(ViewFixture, AutoEnhanceChangesLayerZeroAndEveryCopyInheritsIt) {
  // With autoEnhance the base itself changes, and every derived layer is built from the enhanced
  // picture, not the original.
  const auto enhanced = Processed(original, [](TImageProc& p) { p.AutoImageEnhance3(0.35, 80); });
  ASSERT_FALSE(SamePixels(*enhanced, original));
  TConversionOptions opt;
  opt.autoEnhance = true;
  ConvertStack(view, opt);
  ExpectStack(view, *enhanced);
}

// Which stack layers read the pixels of which: -1 for a picture of its own.
std::vector<int> SharedWith(TImageView& view) {
  // For each layer i, finds the lowest layer j below it whose bitmap shares its pixel memory, or
  // -1 when none does.
  std::vector<int> out;
  for (int i = 0; i < view.LayersCount(); ++i) {
    int with = -1;
    for (int j = 0; j < i && with < 0; ++j)
      if (view.Layers(i)->Bitmap->SharesPixelsWith(*view.Layers(j)->Bitmap)) with = j;
    out.push_back(with);
  }
  return out;
}

TEST_F(ViewFixture, PlainCopiesShareTheirSourcesPixelsThroughDrawing) {
  ConvertStack(view, {});
  // six distinct pictures: the original, grey, blurred, two tints, saturated
  const std::vector<int> full = {-1, -1, -1, 0, 0, 0, 1, -1, -1, -1};
  EXPECT_EQ(SharedWith(view), full);
  ApplyLook(view, 8);
  TPxBitmap flat;
  // Drawing the stack must not give any layer its own copy: the sharing after LayersDrawTo is the
  // same as before.
  view.LayersDrawTo(&flat);
  EXPECT_EQ(SharedWith(view), full);
}

TEST_F(ViewFixture, OneLookComputesOnlyTheLayersItDraws) {
  struct Case {
    int look;
    std::vector<int> shared;  // as SharedWith
    int steps;                // image operations run
  };
  // With onlyLook, layers the look never shows stay plain copies of layer 0 and are not computed.
  // For look 0, layers 7, 8 and 9 all share 0, and only grey and blur run: 2 steps.
  const Case cases[] = {
      {0, {-1, -1, -1, 0, 0, 0, 1, 0, 0, 0}, 2},     // grey and blur only
      {2, {-1, -1, -1, 0, 0, 0, 1, -1, 0, 0}, 3},    // the warm tint
      {8, {-1, -1, -1, 0, 0, 0, 1, 0, 0, -1}, 3},    // the saturated copy
      {11, {-1, -1, -1, 0, 0, 0, 1, 0, -1, 0}, 3},   // the cool tint
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.look);
    TImageView one;
    one.PxBitmap()->Assign(&original);
    TConversionOptions opt;
    opt.onlyLook = c.look;
    // ConversionSteps predicts the count, and OnFinishWork fires once per step run.
    EXPECT_EQ(ConversionSteps(opt), c.steps);
    int finished = 0;
    one.OnFinishWork = [&](void*) { ++finished; };
    ConvertStack(one, opt);
    EXPECT_EQ(finished, c.steps);
    EXPECT_EQ(SharedWith(one), c.shared);
    ApplyLook(one, c.look);
    for (int layer = 0; layer < kStackLayers; ++layer)
      EXPECT_EQ(LookShowsLayer(c.look, layer), one.Layers(layer)->Visible) << layer;
  }
  TConversionOptions all;
  all.autoEnhance = true;
  // With auto-enhance and no onlyLook: the five operations plus the enhancement.
  EXPECT_EQ(ConversionSteps(all), 6);
}

TEST_F(ViewFixture, ConversionRecordsOneUndoEntryPerOperation) {
  ConvertStack(view, {});
  // Five undo entries: grey, blur, two tints and saturation. Layer 6 reuses layer 1's grey and
  // adds none.
  EXPECT_EQ(Proc(view)->UndoCount(), 5);
}

TEST_F(ViewFixture, ConversionRoutesBlendOperationsThroughTheHook) {
  std::vector<std::pair<int, TPxRenderOperation>> seen;
  TConversionOptions opt;
  // ConvertStack makes the target layer current before calling the hook, so LayersCurrent
  // identifies it; this hook also stores the operation itself.
  opt.setOperation = [&](TImageView& v, TPxRenderOperation op) {
    seen.emplace_back(v.LayersCurrent(), op);
    v.CurrentLayer()->Operation = op;
  };
  ConvertStack(view, opt);
  // Layers 2 to 9, in order; layers 0 and 1 stay pxlNormal and never reach the hook.
  const std::vector<std::pair<int, TPxRenderOperation>> want = {
      {2, pxlSoftLight}, {3, pxlInterpolation}, {4, pxlMAX}, {5, pxlAverage},
      {6, pxlMAX},       {7, pxlAverage},       {8, pxlInterpolation}, {9, pxlMAX}};
  EXPECT_EQ(seen, want);
}

TEST(Looks, NamesInListOrder) {
  EXPECT_STREQ(LookNames()[0], "Classic Black & White");
  EXPECT_STREQ(LookNames()[12], "FC + Shadow Detail");
  EXPECT_EQ(LookIndex("Warm Vintage Cast"), 9);
  // Lookup is exact and case-sensitive; an unknown name gives -1.
  EXPECT_EQ(LookIndex("warm vintage cast"), -1);
}

namespace {
// What each look shows over layers 0..2: visible layer -> its operation.
const std::vector<std::pair<int, TPxRenderOperation>> kShows[kLookCount] = {
    {},
    {{6, pxlMAX}},
    {{7, pxlColor}},
    {{6, pxlMAX}, {7, pxlColor}},
    {{3, pxlInterpolation}},
    {{3, pxlInterpolation}, {4, pxlMAX}},
    {{3, pxlInterpolation}, {5, pxlAverage}},
    {{3, pxlInterpolation}, {5, pxlAverage}, {9, pxlColor}},
    {{3, pxlInterpolation}, {4, pxlMAX}, {5, pxlAverage}, {9, pxlColor}},
    {{3, pxlInterpolation}, {7, pxlAverage}},
    {{3, pxlInterpolation}, {4, pxlMAX}, {7, pxlAverage}},
    {{3, pxlInterpolation}, {8, pxlBlue}},
    {{3, pxlInterpolation}, {4, pxlMAX}, {8, pxlBlue}},
};

// Layers 0 to 2 keep their stack settings and stay visible for every look. Each of layers 3 to 9
// is visible exactly when kShows lists it, with the listed operation.
void ExpectLookShown(TImageView& view, int look) {
  SCOPED_TRACE(look);
  EXPECT_EQ(view.Layers(0)->Operation, pxlNormal);
  EXPECT_EQ(view.Layers(1)->Operation, pxlNormal);
  EXPECT_EQ(view.Layers(2)->Operation, pxlSoftLight);
  for (int n = 0; n < 3; ++n) EXPECT_TRUE(view.Layers(n)->Visible);
  for (int n = 3; n <= 9; ++n) {
    bool shown = false;
    for (auto& [layer, op] : kShows[look])
      if (layer == n) {
        shown = true;
        EXPECT_EQ(view.Layers(n)->Operation, op) << "layer " << n;
      }
    EXPECT_EQ(view.Layers(n)->Visible, shown) << "layer " << n;
  }
}
}  // namespace

TEST_F(ViewFixture, EveryLookSetsItsLayersAndSlider) {
  ConvertStack(view, {});
  for (int look = 0; look < kLookCount; ++look) {
    std::optional<bool> slider = ApplyLook(view, look);
    ASSERT_TRUE(slider.has_value());
    // The returned flag is false for looks 0 and 1 and true from look 2 on, and the current layer
    // goes back to 9.
    EXPECT_EQ(*slider, look >= 2) << look;
    EXPECT_EQ(view.LayersCurrent(), 9);
    ExpectLookShown(view, look);
  }
}

TEST_F(ViewFixture, LookResultDoesNotDependOnTheLookBefore) {
  ConvertStack(view, {});
  // All 13 x 13 pairs of looks applied one after the other.
  for (int before = 0; before < kLookCount; ++before)
    for (int look = 0; look < kLookCount; ++look) {
      ApplyLook(view, before);
      ApplyLook(view, look);
      ExpectLookShown(view, look);
    }
  // look 7 then 2 keeps layer 9's pxlColor, hidden
  ApplyLook(view, 7);
  ApplyLook(view, 2);
  EXPECT_EQ(view.Layers(9)->Operation, pxlColor);
  EXPECT_FALSE(view.Layers(9)->Visible);
}

TEST_F(ViewFixture, LookOpacityReachesHiddenLayersToo) {
  ConvertStack(view, {});
  ApplyLook(view, 8);
  // Opacity 0 reaches all of layers 3 to 9, visible or not. Layers 0 to 2 stay at 255, and layer 9
  // stays current.
  SetLookOpacity(view, 0);
  for (int n = 3; n <= 9; ++n) EXPECT_EQ(view.Layers(n)->Transparency, 0) << n;
  for (int n = 0; n < 3; ++n) EXPECT_EQ(view.Layers(n)->Transparency, 255) << n;
  EXPECT_EQ(view.LayersCurrent(), 9);
}

TEST_F(ViewFixture, LooksAndOpacityNeedAStack) {
  // A fresh view has a single layer, so no look applies and the opacity call changes nothing.
  EXPECT_FALSE(ApplyLook(view, 0).has_value());
  SetLookOpacity(view, 10);
  EXPECT_EQ(view.Layers(0)->Transparency, 255);
  EXPECT_EQ(view.Layers(0)->Operation, pxlNormal);
}

TEST_F(ViewFixture, LookOnAShortStackSkipsMissingLayers) {
  for (int i = 0; i < 4; ++i) view.LayersCreateFromSelection();  // layers 0..4
  ASSERT_EQ(view.LayersCount(), 5);
  // On five layers, look 7 still succeeds: it shows layer 3 and hides 4. It sets no operation,
  // since all stay pxlNormal, and skips its missing layers 5 and 9.
  EXPECT_TRUE(ApplyLook(view, 7).value());  // its layer 9 does not exist
  for (int n = 0; n < 5; ++n) EXPECT_EQ(view.Layers(n)->Operation, pxlNormal) << n;
  EXPECT_TRUE(view.Layers(3)->Visible);
  EXPECT_FALSE(view.Layers(4)->Visible);
  // Look numbers outside 0..12 give no result.
  EXPECT_FALSE(ApplyLook(view, 13).has_value());
  EXPECT_FALSE(ApplyLook(view, -1).has_value());
  // Opacity reaches only layers 3 and 4, the look layers that exist.
  SetLookOpacity(view, 7);
  EXPECT_EQ(view.Layers(3)->Transparency, 7);
  EXPECT_EQ(view.Layers(4)->Transparency, 7);
  EXPECT_EQ(view.Layers(2)->Transparency, 255);
}
