// Blend rules: exact single-pixel results, the interpolation table, and the
// stereo renderings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "imaging/BlendOps.h"
#include "imaging/Parallel.h"

namespace velmora {
namespace {

TRGB Gray(uint8_t v) { return TRGB{v, v, v}; }

struct ChannelCase {
  TPxRenderOperation op;
  uint8_t s, d, r;
};

// One channel value applied to all three channels of s and d.
TEST(BlendOps, ChannelRulesGiveTheDocumentedValues) {
  const ChannelCase cases[] = {
      {pxlNormal, 7, 200, 7},
      {pxlAdd, 200, 100, 255},
      {pxlAdd, 20, 30, 50},
      {pxlSub, 200, 50, 150},
      {pxlSub, 50, 200, 150},
      {pxlDiv, 0, 77, 77},  // s = 0 taken as 1
      {pxlDiv, 2, 255, 127},
      {pxlMul, 255, 255, 254},
      {pxlOR, 0x0F, 0xA0, 0xAF},
      {pxlAND, 0x0F, 0xAF, 0x0F},
      {pxlXOR, 0xFF, 0x0F, 0xF0},
      {pxlMAX, 10, 20, 20},
      {pxlMIN, 10, 20, 10},
      {pxlAverage, 255, 0, 127},
      {pxlScreen, 128, 128, 191},  // 191.75 truncated
      {pxlNegation, 200, 200, 110},
      {pxlExclusion, 255, 255, 2},
      {pxlOverlay, 255, 127, 253},
      {pxlOverlay, 0, 128, 2},
      {pxlHardLight, 127, 255, 253},
      {pxlHardLight, 128, 0, 2},
      {pxlXFader, 255, 255, 254},
      {pxlColorEdge, 255, 0, 255},
      {pxlColorEdge, 128, 100, 201},  // 25600 div 127
      {pxlColorBurn, 0, 200, 0},
      {pxlColorBurn, 200, 100, 57},  // 255 - 39680 div 200
      {pxlInverseColorDodge, 0, 255, 255},
      {pxlInverseColorBurn, 200, 0, 0},
      {pxlSoftDodge, 100, 100, 82},  // s + d < 256: 12800 div 155
      {pxlSoftDodge, 200, 100, 185},  // s + d >= 256: 255 - 7040 div 100
      {pxlSoftBurn, 100, 100, 82},
      {pxlSoftBurn, 100, 200, 185},
      {pxlReflect, 255, 3, 255},
      {pxlReflect, 200, 100, 181},  // 10000 div 55
      {pxlGlow, 3, 255, 255},
      {pxlFreeze, 0, 9, 0},
      {pxlFreeze, 100, 200, 225},  // 255 - 3025 div 100
      {pxlEat, 9, 0, 0},
      {pxlSubtractive, 100, 100, 0},
      {pxlSubtractive, 200, 100, 44},
      {pxlInterpolation, 0, 0, 0},
      {pxlInterpolation, 255, 255, 255},  // 128 + 128 clamped
      {pxlInterpolation, 255, 0, 128},
      {pxlStamp, 128, 0, 0},
      {pxlStamp, 200, 100, 244},
      {pxlStamp, 255, 255, 255},  // clamped
  };
  for (const ChannelCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "op " << int(c.op) << " s " << int(c.s) << " d "
                                      << int(c.d));
    EXPECT_EQ(BlendPixel(c.op, Gray(c.s), Gray(c.d)), Gray(c.r));
  }
}

struct PixelCase {
  TPxRenderOperation op;
  TRGB s, d, r;
};

TEST(BlendOps, WholePixelRulesGiveTheDocumentedValues) {
  const TRGB red{0, 0, 255}, blue{255, 0, 0}, midGray{128, 128, 128}, darkRed{0, 0, 200};
  const PixelCase cases[] = {
      // Soft light is driven by the layer's red byte in every channel.
      {pxlSoftLight, TRGB{0, 0, 255}, Gray(0), Gray(0)},
      {pxlSoftLight, TRGB{255, 255, 0}, Gray(255), Gray(255)},
      {pxlSoftLight, TRGB{0, 0, 255}, Gray(64), Gray(127)},
      {pxlSoftLight, TRGB{255, 255, 0}, Gray(64), Gray(16)},
      {pxlBlue, TRGB{10, 20, 30}, TRGB{40, 50, 60}, TRGB{10, 50, 60}},
      {pxlGreen, TRGB{10, 20, 30}, TRGB{40, 50, 60}, TRGB{40, 20, 60}},
      {pxlRed, TRGB{10, 20, 30}, TRGB{40, 50, 60}, TRGB{40, 50, 30}},
      {pxlColor, red, midGray, TRGB{1, 1, 255}},
      {pxlLuminosity, red, midGray, midGray},
      {pxlLuminosity, midGray, red, TRGB{1, 1, 255}},
      {pxlHue, blue, darkRed, TRGB{200, 0, 0}},
      {pxlSaturation, midGray, red, midGray},  // saturation 0 from the layer
      {pxlSaturation, red, midGray, TRGB{1, 1, 255}},  // grey below has hue 0: red
      {static_cast<TPxRenderOperation>(200), TRGB{1, 2, 3}, TRGB{9, 8, 7}, TRGB{9, 8, 7}},
      // the first value past the table
      {static_cast<TPxRenderOperation>(kPxRenderOperationCount), TRGB{1, 2, 3}, TRGB{9, 8, 7}, TRGB{9, 8, 7}},
  };
  for (const PixelCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "op " << int(c.op));
    TRGB got = BlendPixel(c.op, c.s, c.d);
    EXPECT_EQ(got, c.r) << "got " << int(got.b) << "," << int(got.g) << "," << int(got.r);
  }
}

TEST(BlendOps, SoftLightKeepsAGrayStackGray) {
  for (int s = 0; s < 256; s += 5)
    for (int d = 0; d < 256; d += 3) {
      TRGB r = BlendPixel(pxlSoftLight, TRGB{uint8_t(255 - s), uint8_t(s / 2), uint8_t(s)},
                          Gray(uint8_t(d)));
      ASSERT_TRUE(r.b == r.g && r.g == r.r) << s << " " << d;
    }
}

TEST(BlendOps, InterpolationTableFollowsTheCosineCurve) {
  const auto& t = InterpolationTable();
  EXPECT_EQ(t[0], 0);
  EXPECT_EQ(t[85], 32);
  EXPECT_EQ(t[127], 64);
  EXPECT_EQ(t[255], 128);
  for (int i = 1; i < 256; ++i) EXPECT_GE(t[i], t[i - 1]) << i;
}

TEST(BlendOps, ColourSpaceRulesMatchThePlainSteps) {
  uint32_t seed = 2024;
  auto next = [&] { return uint8_t((seed = seed * 1103515245u + 12345u) >> 16); };
  std::vector<TRGB> layer, below;
  for (int i = 0; i < 200000; ++i) {
    // Mix random pixels with greys and two-equal-channel pixels (ties of max).
    TRGB s{next(), next(), next()}, d{next(), next(), next()};
    if (i % 7 == 0) s.g = s.r;
    if (i % 11 == 0) d = Gray(d.b);
    if (i % 13 == 0) s = Gray(s.r);
    // The same layer pixel over a pixel with the same largest and smallest
    // channel but the channels permuted.
    const TRGB permuted{d.r, d.b, d.g};
    for (TRGB b : {d, permuted}) {
      layer.push_back(s);
      below.push_back(b);
    }
  }
  struct Case {
    TPxRenderOperation op;
  };
  const Case cases[] = {{pxlHue}, {pxlSaturation}, {pxlColor}, {pxlLuminosity}};
  const int n = static_cast<int>(layer.size());
  for (const Case& c : cases) {
    // Whole rows (the grouped path, with a ragged end) and single pixels.
    std::vector<TRGB> row(n);
    BlendRow(c.op, layer.data(), below.data(), row.data(), n - 3, 0);
    std::vector<TRGB> inPlace = below;
    BlendRow(c.op, layer.data(), inPlace.data(), inPlace.data(), n, 0);
    // The same from the layer's hue, saturation and lightness worked out
    // beforehand.
    std::vector<double> h(n), sat(n), l(n);
    LayerHslRow(layer.data(), h.data(), sat.data(), l.data(), n - 1);
    LayerHslRow(layer.data() + n - 1, &h[n - 1], &sat[n - 1], &l[n - 1], 1);
    std::vector<TRGB> fromPlanes(n);
    ASSERT_TRUE(BlendRowFromLayerHsl(c.op, h.data(), sat.data(), l.data(), below.data(),
                                     fromPlanes.data(), n - 2));
    BlendRowFromLayerHsl(c.op, &h[n - 2], &sat[n - 2], &l[n - 2], &below[n - 2], &fromPlanes[n - 2], 2);
    for (int i = 0; i < n; ++i) {
      const TRGB want = BlendPixelReference(c.op, layer[i], below[i]);
      if (i < n - 3) {
        ASSERT_EQ(row[i], want) << c.op << " at " << i;
      }
      ASSERT_EQ(inPlace[i], want) << c.op << " in place at " << i;
      ASSERT_EQ(fromPlanes[i], want) << c.op << " from the layer's planes at " << i;
      if (i % 17 == 0) {
        ASSERT_EQ(BlendPixel(c.op, layer[i], below[i]), want) << c.op << " at " << i;
      }
    }
  }
}

// Rules computed on whole rows of bytes instead of looked up must agree with
// their tables on every pair of bytes, in place too.
TEST(BlendOps, ComputedByteRulesMatchTheirTables) {
  std::vector<TRGB> s, d;
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b) {
      s.push_back(TRGB{uint8_t(a), uint8_t(b), uint8_t(255 - a)});
      d.push_back(TRGB{uint8_t(b), uint8_t(a), uint8_t(b ^ 0x5A)});
    }
  const int n = static_cast<int>(s.size()) - 5;  // a ragged end
  for (int op = 0; op < kPxRenderOperationCount; ++op) {
    TPxChannelPlan plan;
    if (!ChannelPlanFor(static_cast<TPxRenderOperation>(op), 0, &plan) || plan.byteRule < 0) continue;
    TPxChannelPlan looked = plan;
    looked.byteRule = -1;
    std::vector<TRGB> want(n), got(n), inPlace(d.begin(), d.begin() + n);
    PlanRow(looked, s.data(), d.data(), want.data(), n);
    PlanRow(plan, s.data(), d.data(), got.data(), n);
    PlanRow(plan, s.data(), inPlace.data(), inPlace.data(), n);
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(got[i], want[i]) << "operation " << op << " pixel " << i;
      ASSERT_EQ(inPlace[i], want[i]) << "operation " << op << " in place, pixel " << i;
    }
  }
}

// The table is what the layer panel and the compositor read: one row per
// value, every row carrying the rule its kind needs, and the panel's list
// the named rows in value order.
TEST(BlendOps, TheTableHoldsEveryOperationOnce) {
  const auto table = BlendOperations();
  ASSERT_GE(table.size(), static_cast<size_t>(kPxRenderOperationCount));
  for (size_t i = 0; i < table.size(); ++i) {
    const TBlendOperation& o = table[i];
    EXPECT_EQ(o.value, i);
    EXPECT_EQ(FindBlendOperation(static_cast<int>(i)), &o);
    switch (o.kind) {
      case TBlendKind::kByte:
      case TBlendKind::kByteFromLayerRed: EXPECT_NE(o.byteRule, nullptr) << i; break;
      case TBlendKind::kChannels: EXPECT_NE(o.channelsFromLayer, 0) << i; break;
      case TBlendKind::kRowParity: EXPECT_LE(o.layerRowParity, 1) << i; break;
      case TBlendKind::kPixel:
        EXPECT_NE(o.pixelRule, nullptr) << i;
        EXPECT_NE(o.pixelRow, nullptr) << i;
        break;
    }
  }
  EXPECT_EQ(FindBlendOperation(-1), nullptr);
  EXPECT_EQ(FindBlendOperation(static_cast<int>(table.size())), nullptr);
  EXPECT_FALSE(IsKnownRenderOperation(static_cast<int>(table.size())));

  const std::vector<std::string> names = LayerPanelBlendNames();
  const std::vector<TPxRenderOperation> offered = LayerPanelBlendOperations();
  ASSERT_EQ(names.size(), offered.size());
  ASSERT_GE(names.size(), static_cast<size_t>(pxlLuminosity + 1));
  for (size_t i = 0; i < offered.size(); ++i) {
    if (i <= pxlLuminosity) EXPECT_EQ(offered[i], i);  // Normal .. Luminosity lead, in order
    if (i > 0) EXPECT_LT(offered[i - 1], offered[i]);
    EXPECT_EQ(LayerPanelIndexOf(offered[i]), static_cast<int>(i));
  }
  EXPECT_EQ(names[0], "Normal");
  EXPECT_EQ(names[8], "MAX (Lighten)");
  EXPECT_EQ(names[pxlLuminosity], "Luminosity");
  EXPECT_EQ(LayerPanelIndexOf(pxlStereoBW), -1);
}

// Each whole-pixel rule over a row gives, pixel by pixel, its own rule's
// bits, with rows long enough for every vector path and a ragged end.
TEST(BlendOps, PixelRowsMatchTheirRule) {
  std::vector<TRGB> s, d;
  uint32_t seed = 11;
  for (int i = 0; i < 1000; ++i) {
    seed = seed * 1664525u + 1013904223u;
    s.push_back(TRGB{uint8_t(seed >> 8), uint8_t(seed >> 16), uint8_t(seed >> 24)});
    d.push_back(TRGB{uint8_t(seed >> 24), uint8_t(seed >> 4), uint8_t(i % 3 ? seed >> 12 : 0)});
  }
  for (const TBlendOperation& o : BlendOperations()) {
    if (o.kind != TBlendKind::kPixel) continue;
    for (int n : {1, 7, 131, 1000}) {
      std::vector<TRGB> row(static_cast<size_t>(n));
      o.pixelRow(s.data(), d.data(), row.data(), n);
      for (int i = 0; i < n; ++i)
        ASSERT_EQ(row[i], o.pixelRule(s[i], d[i])) << "operation " << int(o.value) << " pixel " << i;
    }
  }
}

// Every operation's fast row (tables, direct byte loops, vectors), on rows
// of both parities, in place and plain, gives its rule's bits as written.
TEST(BlendOps, FastRowsMatchTheWrittenRules) {
  std::vector<TRGB> s, d;
  for (int a = 0; a < 256; a += 3)
    for (int b = 0; b < 256; b += 5) {
      s.push_back(TRGB{uint8_t(a), uint8_t(b), uint8_t(255 - a)});
      d.push_back(TRGB{uint8_t(b), uint8_t(a ^ 0x33), uint8_t(b ^ 0x5A)});
    }
  const int n = static_cast<int>(s.size()) - 3;  // a ragged end
  for (bool plain : {false, true}) {
    SetPlainPaths(plain);
    for (const TBlendOperation& o : BlendOperations())
      for (int row : {0, 1}) {
        std::vector<TRGB> got(n), inPlace(d.begin(), d.begin() + n);
        BlendRow(o.value, s.data(), d.data(), got.data(), n, row);
        BlendRow(o.value, s.data(), inPlace.data(), inPlace.data(), n, row);
        for (int i = 0; i < n; ++i) {
          const TRGB want = BlendPixelReference(o.value, s[i], d[i], row);
          ASSERT_EQ(got[i], want) << "operation " << int(o.value) << " row " << row << " pixel " << i
                                  << (plain ? " plain" : "");
          ASSERT_EQ(inPlace[i], want) << "operation " << int(o.value) << " in place";
        }
      }
  }
  SetPlainPaths(false);
  EXPECT_EQ(BlendPixelReference(static_cast<TPxRenderOperation>(200), Gray(1), Gray(2)), Gray(2));
}

TEST(BlendOps, StereoRenderings) {
  const TRGB left{10, 20, 30}, right{200, 150, 100};
  // Colour anaglyph: red from the layer (left eye), green and blue from below.
  EXPECT_EQ(BlendPixel(pxlStereoColor, left, right), (TRGB{200, 150, 30}));
  // Grey anaglyph: red = grey of the layer, green = blue = grey of below.
  const uint8_t gl = GrayOf(left.r, left.g, left.b), gr = GrayOf(right.r, right.g, right.b);
  EXPECT_EQ(BlendPixel(pxlStereoBW, left, right), (TRGB{gr, gr, gl}));
  // Row interleave: even rows show the layer with pxlStereoEven, odd rows
  // with pxlStereoOdd; the other rows keep the pixel below.
  EXPECT_EQ(BlendPixel(pxlStereoEven, left, right, 0), left);
  EXPECT_EQ(BlendPixel(pxlStereoEven, left, right, 1), right);
  EXPECT_EQ(BlendPixel(pxlStereoOdd, left, right, 2), right);
  EXPECT_EQ(BlendPixel(pxlStereoOdd, left, right, 3), left);
  // Dubois: each output row's weights sum to about 1, so white and black
  // pairs stay white and black; a red-only left eye lands in red mostly.
  EXPECT_EQ(BlendPixel(pxlStereoColorDubois, Gray(255), Gray(255)), Gray(255));
  EXPECT_EQ(BlendPixel(pxlStereoColorDubois, Gray(0), Gray(0)), Gray(0));
  const TRGB r = BlendPixel(pxlStereoColorDubois, TRGB{0, 0, 255}, Gray(0));
  EXPECT_EQ(r.r, static_cast<uint8_t>(std::nearbyint(0.4561 * 255)));
  EXPECT_EQ(r.g, 0);  // negative weights clamp to 0
  EXPECT_EQ(r.b, 0);
}

}  // namespace
}  // namespace velmora
