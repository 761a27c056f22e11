/*
 * Tests for TPxMask, a selection stored as 1-bit or 8-bit rows. It keeps a bounding box X1..Y2
 * that grows with non-zero writes, and a Full flag. CopyPxBitmap writes source pixels into a
 * destination where the mask selects them. An 8-bit value blends the pixel and a 1-bit value
 * copies it whole. Other tests cover CopyWithMask1, which cuts the bounding box out of a bitmap,
 * CopyWithMask2, which writes it back, and the stream record. A failed load there must leave the
 * mask as it was.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "imaging/PxBitmap.h"
#include "imaging/PxMask.h"
#include "imaging/PxStream.h"

namespace velmora {
namespace {

TEST(Mask, RowLayoutIsBottomUpAndPaddedTo32Bits) {
  TPxMask m1(13, 3, 1);
  // 13 one-bit pixels need 2 bytes, padded to 4 for a 32-bit boundary. With 3 rows that makes the
  // 12 bytes checked next.
  EXPECT_EQ(m1.Rowlen, 4);
  EXPECT_EQ(m1.Bits.size(), 12u);
  m1.SetPixel(0, 0, 1);   // top row, leftmost pixel: last row in memory, bit 0x80
  m1.SetPixel(7, 2, 1);   // bottom row: first in memory, bit 0x01
  m1.SetPixel(8, 2, 1);   // next byte, bit 0x80
  // Rows are stored bottom-up: y = 0 starts at (3 - 1 - 0) * 4 = 8. Within a byte, pixel x uses
  // bit 0x80 >> (x mod 8).
  EXPECT_EQ(m1.Bits[8], 0x80);
  EXPECT_EQ(m1.Bits[0], 0x01);
  EXPECT_EQ(m1.Bits[1], 0x80);
  // A set 1-bit pixel reads back as 255, so callers see the same scale at both depths.
  EXPECT_EQ(m1.GetPixel(0, 0), 255);
  EXPECT_EQ(m1.GetPixel(1, 0), 0);

  TPxMask m8(5, 2, 8);
  EXPECT_EQ(m8.Rowlen, 8);
  m8.SetPixel(4, 0, 77);
  // 5 bytes padded to 8. Row y = 0 of a 2-row mask is the second row in memory, so pixel 4 is at
  // byte 8 + 4.
  EXPECT_EQ(m8.Bits[8 + 4], 77);
  EXPECT_EQ(m8.GetPixel(4, 0), 77);

  // Depths other than 1 become 8; non-positive sizes fail to an empty mask.
  TPxMask m;
  EXPECT_TRUE(m.Allocate(2, 2, 4));
  EXPECT_EQ(m.BitsPerPixel, 8);
  EXPECT_FALSE(m.Allocate(0, 5, 8));
  EXPECT_EQ(m.Width, 0);
  EXPECT_TRUE(m.Bits.empty());
  // Sizes whose byte count cannot be allocated must fail instead of wrapping around.
  EXPECT_FALSE(m.Allocate(2000000000, 2000000000, 8));
}

TEST(Mask, BoundingBoxGrowsWithNonZeroWritesAndEmptyResetsIt) {
  TPxMask m(10, 8, 8);
  EXPECT_TRUE(m.IsEmpty());
  // An empty box is marked by X1 = Y1 = INT_MAX and X2 = Y2 = 0, so the first non-zero write sets
  // all four values.
  EXPECT_EQ(m.X1, 2147483647);
  EXPECT_EQ(m.Y1, 2147483647);
  EXPECT_EQ(m.X2, 0);
  EXPECT_EQ(m.Y2, 0);
  m.SetPixel(3, 4, 0);  // a zero does not select anything
  EXPECT_TRUE(m.IsEmpty());
  m.SetPixel(3, 4, 10);
  m.SetPixel(6, 2, 255);
  m.SetPixel(20, 20, 255);  // outside: ignored
  m.SetPixel(-1, 0, 255);
  EXPECT_FALSE(m.IsEmpty());
  EXPECT_EQ(m.X1, 3);
  EXPECT_EQ(m.Y1, 2);
  EXPECT_EQ(m.X2, 6);
  EXPECT_EQ(m.Y2, 4);
  m.SetPixel(6, 2, 0);  // clearing a pixel keeps the box
  EXPECT_EQ(m.X2, 6);
  // SyncBoundingBox rescans the pixels. Only (3,4) is left, so the box shrinks to the single point
  // X 3..3, Y 4..4.
  m.SyncBoundingBox();
  EXPECT_EQ(m.X2, 3);
  EXPECT_EQ(m.Y1, 4);

  // The rectangle (-5,-5)-(1,1) is clipped to (0,0)-(1,1), and that pulls the box corner to 0.
  m.SetRect(-5, -5, 1, 1, 200);  // clipped to the mask
  EXPECT_EQ(m.X1, 0);
  EXPECT_EQ(m.Y1, 0);
  EXPECT_EQ(m.GetPixel(0, 0), 200);
  EXPECT_EQ(m.GetPixel(1, 1), 200);

  m.Empty();
  EXPECT_TRUE(m.IsEmpty());
  EXPECT_EQ(m.GetPixel(3, 4), 0);
  EXPECT_EQ(m.GetPixel(0, 0), 0);
}

TEST(Mask, FullStaysTrueOnlyWhileEvery8BitWriteIs255) {
  TPxMask m(4, 4, 8);
  // A new 8-bit mask starts Full. Writes of 255 keep it so, any lower value clears it, and Empty
  // sets it again.
  EXPECT_TRUE(m.Full);
  m.SetRect(0, 0, 3, 3, 255);
  EXPECT_TRUE(m.Full);
  m.SetPixel(1, 1, 128);
  EXPECT_FALSE(m.Full);
  m.Empty();
  EXPECT_TRUE(m.Full);

  TPxMask b(4, 4, 1);
  b.SetPixel(1, 1, 0);
  b.SetPixel(2, 2, 1);
  // At depth 1, writes of 0 or 1 leave Full set.
  EXPECT_TRUE(b.Full);
}

// One 1 x 1 px24RGB write-back through an 8-bit mask value.
uint8_t WriteBack8(uint8_t d, uint8_t s, uint8_t m) {
  TPxBitmap dest(1, 1, px24RGB), src(1, 1, px24RGB);
  dest.SetPixel24(0, 0, TRGB{d, d, d});
  src.SetPixel24(0, 0, TRGB{s, s, s});
  TPxMask mask(1, 1, 8);
  mask.SetPixel(0, 0, m);
  mask.CopyPxBitmap(&dest, &src, false, false, false);
  const TRGB r = dest.GetPixel24(0, 0);
  // Gray in and the same mask weight for each channel, so b, g and r must match.
  EXPECT_EQ(r.b, r.g);
  EXPECT_EQ(r.g, r.r);
  return r.r;
}

TEST(Mask, EightBitWriteBackRoundsTowardMinusInfinity) {
  struct Case {
    uint8_t d, s, m, want;
  };
  // Each expected value equals d + floor((s - d) * m / 256). For example, 0 + 255 * 255 / 256 =
  // 254.004 gives 254, while 255 - 254.004 = 0.996 gives 0.
  const Case cases[] = {
      {0, 255, 255, 254},  // full selection still stops one short going up
      {255, 0, 255, 0},    // ... but reaches 0 going down
      {100, 200, 128, 150},
      {200, 100, 128, 150},
      {255, 0, 1, 254},  // floor(-255 / 256) = -1, not 0
      {0, 255, 1, 0},
      {10, 20, 0, 10},
      {7, 7, 255, 7},
  };
  for (const Case& c : cases)
    EXPECT_EQ(WriteBack8(c.d, c.s, c.m), c.want) << int(c.d) << " " << int(c.s) << " " << int(c.m);
}

// A 6 x 5 image, a selection (2,1)-(4,3) of 255 with one hole of 0 at
// (3,2), and a working copy of the bounding box.
TEST(Mask, WriteBackFromBoundingBoxCopyTouchesOnlySelectedPixels) {
  // Both depths run the same scene. The true in the fourth argument maps box pixel (0,0) onto the
  // mask's corner (2,1).
  for (int depth : {1, 8}) {
    TPxBitmap image(6, 5, px24RGB);
    image.Fill(RGBToColor(0, 0, 0));
    TPxMask mask(6, 5, depth);
    mask.SetRect(2, 1, 4, 3, 255);
    mask.SetPixel(3, 2, 0);
    TPxBitmap box(3, 3, px24RGB);
    box.Fill(RGBToColor(255, 255, 255));
    mask.CopyPxBitmap(&image, &box, false, true, false);
    // White over black through an 8-bit 255 gives 0 + floor(255 * 255 / 256) = 254. A 1-bit mask
    // copies the full 255.
    const uint8_t selected = depth == 8 ? 254 : 255;
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 6; ++x) {
        const bool in = x >= 2 && x <= 4 && y >= 1 && y <= 3 && !(x == 3 && y == 2);
        EXPECT_EQ(image.GetPixel24(x, y).g, in ? selected : 0) << depth << " " << x << "," << y;
      }
  }
}

TEST(Mask, OneBitMaskCopiesWholePixelsOfEqualFormats) {
  TPxMask mask(4, 1, 1);
  mask.SetPixel(1, 0, 1);
  mask.SetPixel(3, 0, 1);
  for (TPxPixelFormat f : {px8g, px16g, px32f, px48RGB}) {
    TPxBitmap dest(4, 1, f), src(4, 1, f);
    std::memset(dest.GetRow(0), 0x00, static_cast<size_t>(dest.Rowlen()));
    std::memset(src.GetRow(0), 0xAB, static_cast<size_t>(src.Rowlen()));
    mask.CopyPxBitmap(&dest, &src, false, false, false);
    // Bytes per pixel. The selected pixels 1 and 3 must receive all of their bytes, whatever the
    // width of the format.
    const int pb = PixelFormatBits(f) / 8;
    for (int x = 0; x < 4; ++x)
      for (int b = 0; b < pb; ++b)
        EXPECT_EQ(dest.GetRow(0)[x * pb + b], (x == 1 || x == 3) ? 0xAB : 0) << int(f) << " " << x;
  }
  // Unequal formats are not paired.
  TPxBitmap dest(4, 1, px8g), src(4, 1, px24RGB);
  dest.Fill(0);
  src.Fill(RGBToColor(255, 255, 255));
  // A px8g destination with a px24RGB source: nothing is copied, so pixel 1 stays 0.
  mask.CopyPxBitmap(&dest, &src, false, false, false);
  EXPECT_EQ(dest.GetPixel8(1, 0), 0);
}

TEST(Mask, OneBitImagesCopyBitsUnderEitherMaskDepth) {
  for (int depth : {1, 8}) {
    TPxMask mask(13, 1, depth);
    // The value 30 is not 255, yet for px1g images both depths copy the bit whole. The range 8..12
    // starts on the second byte of the row.
    mask.SetRect(8, 0, 12, 0, 30);
    TPxBitmap dest(13, 1, px1g), src(13, 1, px1g);
    dest.Fill(0);
    src.Fill(1);
    mask.CopyPxBitmap(&dest, &src, false, false, false);
    for (int x = 0; x < 13; ++x) EXPECT_EQ(dest.GetPixel1(x, 0) != 0, x >= 8) << depth << " " << x;
  }
}

TEST(Mask, EightBitMaskLeavesOtherFormatsAlone) {
  TPxMask mask(2, 2, 8);
  mask.SetRect(0, 0, 1, 1, 255);
  TPxBitmap dest(2, 2, px16g), src(2, 2, px16g);
  dest.Fill(0);
  src.Fill(65535);
  // With an 8-bit mask, a px16g pair is left untouched even where the mask is 255.
  mask.CopyPxBitmap(&dest, &src, false, false, false);
  EXPECT_EQ(dest.GetPixel16(1, 1), 0);
}

TEST(Mask, AlphaChannelsFollowWhenAsked) {
  TPxMask mask(3, 1, 1);
  mask.SetPixel(1, 0, 1);
  TPxBitmap dest(3, 1, px24RGB), src(3, 1, px24RGB);
  dest.Fill(0);
  src.Fill(0);
  src.AlphaChannel()->Fill(0);
  // The last argument brings the alpha along. The destination gets a channel whose unselected
  // pixels stay 255, and the selected pixel takes the source's 0.
  mask.CopyPxBitmap(&dest, &src, false, false, true);
  ASSERT_TRUE(dest.HasAlphaChannel());
  EXPECT_EQ(dest.GetAlpha(0, 0), 255);
  EXPECT_EQ(dest.GetAlpha(1, 0), 0);
  EXPECT_FALSE(dest.AlphaChannelIfAny()->Full());
}

TEST(Mask, OffsetsNeverReachOutsideTheBuffers) {
  // A source smaller than the box and a destination-only copy: every access
  // is clipped (the sanitizer run catches a stray one).
  TPxMask mask(50, 50, 8);
  // The box covers 10..49, but the source is only 5 x 5, so just 10..14 can be written.
  mask.SetRect(10, 10, 49, 49, 255);
  TPxBitmap small(5, 5, px24RGB), image(50, 50, px24RGB);
  small.Fill(RGBToColor(255, 255, 255));
  image.Fill(0);
  mask.CopyPxBitmap(&image, &small, false, true, false);
  // This pixel maps to source (4,4), the last one that exists, and blends white over black to 254.
  // At (15,15) there is no source pixel.
  EXPECT_EQ(image.GetPixel24(14, 14).r, 254);
  EXPECT_EQ(image.GetPixel24(15, 15).r, 0);
  TPxBitmap tiny(3, 3, px24RGB);
  tiny.Fill(0);
  // Destinations smaller than the mask, in two flag combinations. The test passes when nothing is
  // touched outside the buffers.
  mask.CopyPxBitmap(&tiny, &image, true, false, false);
  mask.CopyPxBitmap(&tiny, &small, true, true, false);
}

TEST(Mask, CopyWithMaskCutsTheBoundingBox) {
  TPxBitmap image(6, 4, px24RGB);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x)
      image.SetPixel24(x, y, TRGB{static_cast<uint8_t>(x * 10), static_cast<uint8_t>(y * 10), 255});
  TPxMask mask(6, 4, 1);
  // The selection (1,1)-(3,2) gives a 3 x 2 box, so the cut-out's (0,0) is image pixel (1,1).
  mask.SetRect(1, 1, 3, 2, 1);
  mask.SetPixel(2, 1, 0);  // a hole inside the box

  TPxBitmap withBg;
  image.CopyWithMask1(&withBg, &mask, RGBToColor(1, 2, 3));
  ASSERT_EQ(withBg.Width(), 3);
  ASSERT_EQ(withBg.Height(), 2);
  // Image pixel (1,1) has x * 10 = 10 and y * 10 = 10, with blue fixed at 255.
  EXPECT_EQ(withBg.GetPixel24(0, 0), (TRGB{10, 10, 255}));
  EXPECT_EQ(withBg.GetPixel24(1, 0), ColorToTRGB(RGBToColor(1, 2, 3)));  // hole: background
  EXPECT_EQ(withBg.GetPixel24(2, 1), (TRGB{30, 20, 255}));

  TPxBitmap plain;
  image.CopyWithMask1(&plain, &mask);
  ASSERT_EQ(plain.Width(), 3);
  // Without a background colour, the hole at image (2,1) keeps its own pixel {20, 10, 255}.
  EXPECT_EQ(plain.GetPixel24(1, 0), (TRGB{20, 10, 255}));  // hole: the source's own pixel

  // Back into a cleared image through the mask.
  TPxBitmap target(6, 4, px24RGB);
  target.Fill(0);
  // Only selected pixels go back: the hole (2,1) and pixels outside the box stay black.
  withBg.CopyWithMask2(&target, &mask);
  EXPECT_EQ(target.GetPixel24(1, 1), (TRGB{10, 10, 255}));
  EXPECT_EQ(target.GetPixel24(2, 1), (TRGB{0, 0, 0}));
  EXPECT_EQ(target.GetPixel24(0, 0), (TRGB{0, 0, 0}));

  // An empty mask does nothing at all.
  TPxMask none(6, 4, 1);
  TPxBitmap untouched(2, 2, px8g);
  image.CopyWithMask1(&untouched, &none, 0);
  image.CopyWithMask1(&untouched, &none);
  // With an empty mask, the bitmap is not resized or converted.
  EXPECT_EQ(untouched.Width(), 2);
  EXPECT_EQ(untouched.PixelFormat(), px8g);
}

TEST(Mask, StreamRecordRoundTripsAndRejectsDamage) {
  TPxMask m(9, 3, 1);
  m.SetRect(2, 1, 5, 2, 1);
  TPxMemoryStream s;
  m.SaveToStream(&s);

  TPxMask back;
  s.Seek(0);
  ASSERT_TRUE(back.LoadFromStream(&s));
  EXPECT_EQ(back.Width, 9);
  EXPECT_EQ(back.BitsPerPixel, 1);
  EXPECT_EQ(back.X1, 2);
  EXPECT_EQ(back.Y2, 2);
  EXPECT_EQ(back.Bits, m.Bits);

  // Truncated, or with a box outside the mask: refused, target unchanged.
  TPxMask keep(2, 2, 8);
  keep.SetPixel(1, 1, 9);
  std::vector<uint8_t> bytes = s.Data();
  // One byte short must fail.
  TPxMemoryStream shortStream(std::vector<uint8_t>(bytes.begin(), bytes.end() - 1));
  EXPECT_FALSE(keep.LoadFromStream(&shortStream));
  std::vector<uint8_t> badBox = bytes;
  const int32_t far = 100;
  // Offset 32 holds X2. Setting it to 100 puts the box outside a mask 9 wide.
  std::memcpy(badBox.data() + 8 + 6 * 4, &far, 4);  // X2
  TPxMemoryStream badStream(badBox);
  EXPECT_FALSE(keep.LoadFromStream(&badStream));
  TPxMemoryStream garbage(std::vector<uint8_t>(40, 0xFF));
  EXPECT_FALSE(keep.LoadFromStream(&garbage));
  // After three refused loads, the width and pixel are still those set before.
  EXPECT_EQ(keep.Width, 2);
  EXPECT_EQ(keep.GetPixel(1, 1), 9);
}

}  // namespace
}  // namespace velmora
