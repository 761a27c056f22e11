// TPxBitmap: allocation, size changes, filling, copying, the alpha channel and
// its Full flag, storage kinds.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "imaging/PxBitmap.h"
#include "test_bitmap_util.h"

namespace velmora {
namespace {

using testing::MinFileSizeOverride;
using testing::Paint24;
using testing::Paint8;
using testing::PaintBytes;
using testing::SamePixels;

// Stores 7, y and x in the three bytes, so a pixel found elsewhere tells where it came from; this
// holds while coordinates stay below 256.
TRGB Coord(int x, int y) { return TRGB{7, static_cast<uint8_t>(y), static_cast<uint8_t>(x)}; }

// A default buffer already carries the settings that a later Allocate uses, such as the 32-bit row
// alignment and the file location, before it holds any pixels.
TEST(BitmapTest, NewBufferIsEmptyWithInitialSettings) {
  TPxBitmap b;
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(b.PixelFormat(), pxnull);
  EXPECT_EQ(b.Location(), pxFile);
  EXPECT_EQ(b.BitAlignment(), 32);
  EXPECT_EQ(b.DefaultDitherMethod(), pxThreshold);
  EXPECT_EQ(b.PaletteUsed(), 256);
  EXPECT_EQ(b.CanvasCurrentAlpha(), -1);
  EXPECT_FALSE(b.Full());
  EXPECT_FALSE(b.HasAlphaChannel());
}

// Rows are padded to BitAlignment bits: 3 pixels of 24 bits make 9 bytes, rounded up to 12. Row 0
// has the highest address, so the two-row block starts at row 1.
TEST(BitmapTest, AllocateLaysOutRowsAndGoesToMemoryBelowTheThreshold) {
  TPxBitmap b(3, 2, px24RGB);
  ASSERT_FALSE(b.IsEmpty());
  EXPECT_EQ(b.Rowlen(), 12);  // 9 pixel bytes padded to 4
  EXPECT_EQ(b.BitCount(), 24);
  EXPECT_EQ(b.ChannelCount(), 3);
  EXPECT_EQ(b.Location(), pxMemory);
  // bottom-up block: row 0 is the last in memory, 64-byte aligned start
  EXPECT_EQ(b.GetRow(0) - b.GetRow(1), 12);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.GetRow(1)) % 64, 0u);

  TPxBitmap p(5, 1, px8p);
  EXPECT_EQ(p.PaletteLen(), 256);
  // 33 one-bit pixels need 33 bits, which round up to 64 bits, or 8 bytes.
  TPxBitmap one(33, 1, px1g);
  EXPECT_EQ(one.Rowlen(), 8);
}

struct AbsurdAllocation {
  int width, height;
  TPxPixelFormat format;
};

// Each case starts from a 4 x 4 buffer that has an alpha channel. A refused Allocate must
// therefore drop both the old pixels and the alpha, not just return false; Fill and FillRect on
// the result must then be harmless.
TEST(BitmapTest, AbsurdOrInvalidAllocationFailsAndLeavesAnEmptyBuffer) {
  const AbsurdAllocation cases[] = {
      {INT_MAX, INT_MAX, px24RGB},    // byte count overflows 64 bits of pixels per row
      {INT_MAX, 1, px48RGB},          // one row beyond 32-bit row length
      {1 << 20, 1 << 20, px48RGB},    // 6 TiB
      {0, 10, px24RGB},
      {10, -1, px8g},
      {10, 10, pxnull},
      {10, 10, static_cast<TPxPixelFormat>(11)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " format " << int(c.format));
    TPxBitmap b(4, 4, px24RGB);
    b.AlphaChannel();
    EXPECT_FALSE(b.Allocate(c.width, c.height, c.format));
    EXPECT_EQ(b.Width(), 0);
    EXPECT_EQ(b.Height(), 0);
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_FALSE(b.HasAlphaChannel());
    b.Fill(0);  // operations on the empty buffer do nothing
    b.FillRect(0, 0, 10, 10, 0);
  }
}

// Reallocating with the same size and format keeps both the pixels and the alpha. Any change, here
// one more row, drops the alpha channel and clears Full.
TEST(BitmapTest, AllocateKeepsPixelsOnlyWhenNothingChanges) {
  TPxBitmap b(4, 4, px8g);
  b.Fill(9);
  b.AlphaChannel();
  EXPECT_TRUE(b.Allocate(4, 4, px8g));
  EXPECT_EQ(b.GetPixel8(3, 3), 9);
  EXPECT_TRUE(b.HasAlphaChannel());
  EXPECT_TRUE(b.Allocate(4, 5, px8g));
  EXPECT_FALSE(b.HasAlphaChannel());
  EXPECT_FALSE(b.Full());
}

// --- Resize ----------------------------------------------------------------

struct ResizeCase {
  int newW, newH;
  TPxHAlign h;
  TPxVAlign v;
  // For example, centring 100 into 50 gives dx = (100 - 50) / 2 = 25; right-aligning 100 into 150
  // gives dx = 100 - 150 = -50.
  int dx, dy;  // new (x, y) shows old (x + dx, y + dy)
};

class ResizeTest : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(ResizeTest, KeepsThePictureWhereTheAlignmentsSayAndFillsTheRest) {
  const ResizeCase c = GetParam();
  const TColor background = RGBToColor(200, 100, 50);
  TPxBitmap b(100, 100, px24RGB);
  Paint24(b, Coord);
  // The alpha pattern stays below 250, so it never equals the fill value 251 that Resize uses for
  // new alpha, and kept pixels cannot be mistaken for filled ones.
  Paint8(*b.AlphaChannel(), [](int x, int y) { return static_cast<uint8_t>((x + 2 * y) % 250); });

  b.Resize(c.newW, c.newH, background, 251, c.h, c.v);

  ASSERT_EQ(b.Width(), c.newW);
  ASSERT_EQ(b.Height(), c.newH);
  ASSERT_TRUE(b.HasAlphaChannel());
  TPxBitmap* a = b.AlphaChannel();
  ASSERT_EQ(a->Width(), c.newW);
  for (int y = 0; y < c.newH; ++y)
    for (int x = 0; x < c.newW; ++x) {
      const int ox = x + c.dx, oy = y + c.dy;
      // The pixel is kept when its source position lies inside the original 100 x 100 picture;
      // otherwise it must hold the fill values.
      const bool old = ox >= 0 && ox < 100 && oy >= 0 && oy < 100;
      ASSERT_EQ(b.GetPixel24(x, y), old ? Coord(ox, oy) : ColorToTRGB(background))
          << "at " << x << "," << y;
      ASSERT_EQ(a->GetPixel8(x, y), old ? (ox + 2 * oy) % 250 : 251) << "alpha at " << x << "," << y;
    }
}

// The last case shows the rounding: (100 - 101) / 2 and (100 - 99) / 2 both truncate to 0. The
// extra column therefore goes on the right, and the dropped row is taken from the bottom.
INSTANTIATE_TEST_SUITE_P(
    Alignments, ResizeTest,
    ::testing::Values(ResizeCase{50, 50, pxhCenter, pxvCenter, 25, 25},
                      ResizeCase{150, 150, pxhCenter, pxvCenter, -25, -25},
                      ResizeCase{150, 150, pxhLeft, pxvTop, 0, 0},
                      ResizeCase{50, 50, pxhLeft, pxvTop, 0, 0},
                      ResizeCase{50, 50, pxhRight, pxvBottom, 50, 50},
                      ResizeCase{150, 150, pxhRight, pxvBottom, -50, -50},
                      ResizeCase{150, 60, pxhRight, pxvCenter, -50, 20},
                      ResizeCase{60, 150, pxhCenter, pxvBottom, 20, -50},
                      ResizeCase{101, 99, pxhCenter, pxvCenter, 0, 0}));

// Growing the width and shrinking the height keeps the top-left 4 x 2 pixels. The alpha channel
// follows the new size and is no longer Full.
TEST(BitmapTest, SetWidthAndHeightKeepTheTopLeftAndClearFull) {
  TPxBitmap b(4, 3, px8g);
  Paint8(b, [](int x, int y) { return static_cast<uint8_t>(10 * y + x); });
  b.AlphaChannel();
  b.SetWidth(6);
  b.SetHeight(2);
  ASSERT_EQ(b.Width(), 6);
  ASSERT_EQ(b.Height(), 2);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(b.GetPixel8(x, y), 10 * y + x);
  EXPECT_EQ(b.AlphaChannel()->Width(), 6);
  EXPECT_EQ(b.AlphaChannel()->Height(), 2);
  EXPECT_FALSE(b.AlphaChannel()->Full());
}

// --- Fill and FillRect ------------------------------------------------------

TEST(BitmapTest, FillRectClampsToTheBuffer) {
  TPxBitmap big(1000, 1000, px8g);
  big.Fill(1);
  // Corners are inclusive, so 1000 reaches one past the last index 999 and must be clamped.
  big.FillRect(0, 0, 1000, 1000, 7);
  big.SyncFull();
  for (int y : {0, 500, 999})
    for (int x : {0, 500, 999}) EXPECT_EQ(big.GetPixel8(x, y), 7);

  TPxBitmap b(8, 4, px8g);
  b.Fill(0);
  // The corners (-5, -5) and (1, 0) clamp to columns 0 to 1 of row 0 only, as the next four checks
  // trace.
  b.FillRect(-5, -5, 1, 0, 3);  // negative start clamped to 0
  EXPECT_EQ(b.GetPixel8(0, 0), 3);
  EXPECT_EQ(b.GetPixel8(1, 0), 3);
  EXPECT_EQ(b.GetPixel8(2, 0), 0);
  EXPECT_EQ(b.GetPixel8(0, 1), 0);
  b.FillRect(5, 2, 3, 2, 9);  // x2 < x1: the row stays as it was
  b.FillRect(0, 3, 7, 2, 9);  // y2 < y1: nothing
  b.FillRect(9, 0, 20, 3, 9);  // entirely right of the buffer
  for (int y = 1; y < 4; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(b.GetPixel8(x, y), 0) << x << "," << y;
}

// Fill converts the value to each format's own layout. The colour 10, 20, 30 reads back as
// TRGB{30, 20, 10}.
TEST(BitmapTest, FillStoresTheValueInEachFormat) {
  TPxBitmap rgb(3, 2, px24RGB);
  rgb.Fill(RGBToColor(10, 20, 30));
  EXPECT_EQ(rgb.GetPixel24(2, 1), (TRGB{30, 20, 10}));
  TPxBitmap one(11, 2, px1g);
  one.Fill(1);
  EXPECT_EQ(one.GetPixel1(10, 1), 1);
  // This clears columns 3 to 9 in rows 0 and 1, leaving columns 2 and 10 set.
  one.FillRect(3, 0, 9, 1, 0);
  EXPECT_EQ(one.GetPixel1(2, 1), 1);
  EXPECT_EQ(one.GetPixel1(3, 1), 0);
  EXPECT_EQ(one.GetPixel1(9, 0), 0);
  EXPECT_EQ(one.GetPixel1(10, 0), 1);
  TPxBitmap gray(2, 2, px8g);
  gray.Fill(300.9);  // truncated, low byte
  // 300.9 truncates to 300, and 300 - 256 = 44.
  EXPECT_EQ(gray.GetPixel8(1, 1), 44);
  TPxBitmap f(2, 2, px32f);
  f.Fill(0.25);
  EXPECT_FLOAT_EQ(f.GetPixel32f(1, 1), 0.25f);
}

// --- the Full flag -----------------------------------------------------------

struct FullCase {
  const char* what;
  std::function<void(TPxBitmap&)> act;  // on a full 4 x 3 px8g alpha channel
  bool full;
};

// CreateAsAlphaChannel starts each case Full. Fill sets the flag from its value, and SetPixel8
// clears it below 255. FillRect and direct row writes only count after SyncFull. Size changes,
// AssignImage and a storage change clear it, while Assign takes it from the source.
TEST(BitmapTest, FullFlagFollowsItsRules) {
  TPxBitmap source(4, 3, px8g);
  source.Fill(255);
  const FullCase cases[] = {
      {"Fill 255", [](TPxBitmap& b) { b.Fill(255); }, true},
      {"Fill 254", [](TPxBitmap& b) { b.Fill(254); }, false},
      {"FillRect 0 leaves it", [](TPxBitmap& b) { b.FillRect(0, 0, 1, 1, 0); }, true},
      {"FillRect 0 then SyncFull", [](TPxBitmap& b) { b.FillRect(0, 0, 1, 1, 0); b.SyncFull(); }, false},
      {"row write then SyncFull", [](TPxBitmap& b) { b.GetRow(2)[3] = 254; b.SyncFull(); }, false},
      {"SyncFull ignores padding", [](TPxBitmap& b) { b.SetWidth(3); b.Fill(255); b.GetRow(0)[3] = 0; b.SyncFull(); }, true},
      {"SetPixel8 255", [](TPxBitmap& b) { b.SetPixel8(1, 1, 255); }, true},
      {"SetPixel8 254", [](TPxBitmap& b) { b.SetPixel8(1, 1, 254); }, false},
      {"Allocate", [](TPxBitmap& b) { b.Allocate(5, 5, px8g); }, false},
      {"SetWidth", [](TPxBitmap& b) { b.SetWidth(5); }, false},
      {"SetHeight", [](TPxBitmap& b) { b.SetHeight(5); }, false},
      {"AssignImage of a full buffer", [&](TPxBitmap& b) { b.AssignImage(&source); }, false},
      {"Assign of a full buffer", [&](TPxBitmap& b) { b.Fill(0); b.Assign(&source); }, true},
      {"storage change", [](TPxBitmap& b) { b.SetMinFileSize(0); b.SetLocation(pxFile); }, false},
      {"SyncFull of an empty buffer", [](TPxBitmap& b) { b.FreeImage(); b.SyncFull(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<TPxBitmap> a(TPxBitmap::CreateAsAlphaChannel(4, 3, pxMemory));
    ASSERT_TRUE(a->Full());
    c.act(*a);
    EXPECT_EQ(a->Full(), c.full);
  }
}

// Only the largest value of each format counts as full: 0xFFFFFF, 1, 65535 and 1.0.
TEST(BitmapTest, FillSetsFullPerFormat) {
  struct {
    TPxPixelFormat format;
    double value;
    bool full;
  } cases[] = {{px24RGB, 0xFFFFFF, true}, {px24RGB, 0xFFFFFE, false}, {px1g, 1, true},
               {px1g, 0, false},          {px16g, 65535, true},      {px16g, 255, false},
               {px32f, 1.0, true},        {px32f, 0.5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "format " << int(c.format) << " value " << c.value);
    TPxBitmap b(3, 3, c.format);
    b.Fill(c.value);
    EXPECT_EQ(b.Full(), c.full);
  }
}

// Writing white over a full buffer keeps Full, but one channel at 254 clears it. SetAlpha writes
// into the owner's alpha channel, which starts opaque.
TEST(BitmapTest, PixelSettersClearFullWhenWritingLessThanFull) {
  TPxBitmap rgb(2, 2, px24RGB);
  rgb.Fill(0xFFFFFF);
  rgb.SetPixel24(0, 0, TRGB{255, 255, 255});
  EXPECT_TRUE(rgb.Full());
  rgb.SetPixel24(0, 0, TRGB{255, 254, 255});
  EXPECT_FALSE(rgb.Full());

  TPxBitmap owner(2, 2, px24RGB);
  TPxBitmap* alpha = owner.AlphaChannel();
  owner.SetAlpha(1, 1, 255);
  EXPECT_TRUE(alpha->Full());
  owner.SetAlpha(1, 1, 128);
  EXPECT_FALSE(alpha->Full());
  EXPECT_EQ(owner.GetAlpha(1, 1), 128);
}

// --- the alpha channel -------------------------------------------------------

TEST(BitmapTest, ReadingAlphaChannelCreatesAnOpaqueOne) {
  // AlphaChannel() creates an opaque 8-bit channel of the owner's size on first call and returns
  // the same pointer afterwards. The channel itself cannot get one.
  TPxBitmap b(640, 480, px24RGB);
  EXPECT_FALSE(b.HasAlphaChannel());
  TPxBitmap* a = b.AlphaChannel();
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(b.HasAlphaChannel());
  EXPECT_EQ(b.AlphaChannel(), a);
  EXPECT_EQ(a->Width(), 640);
  EXPECT_EQ(a->Height(), 480);
  EXPECT_EQ(a->PixelFormat(), px8g);
  EXPECT_TRUE(a->IsAlpha());
  EXPECT_TRUE(a->Full());
  EXPECT_EQ(a->AlphaChannel(), nullptr);  // never an alpha channel of its own
  EXPECT_FALSE(a->HasAlphaChannel());
  for (int y : {0, 479})
    for (int x : {0, 639}) EXPECT_EQ(a->GetPixel8(x, y), 255);
  a->SyncFull();
  EXPECT_TRUE(a->Full());
}

// Resident kB of the mapping of this process that holds `address`, -1 when
// no mapping does.
int64_t ResidentKB(const void* address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    uintptr_t from = 0, to = 0;
    char dash = 0;
    // Requiring three fields and a dash tells mapping headers apart from field lines, some of
    // which begin with hex letters, such as "AnonHugePages:".
    if (std::sscanf(line.c_str(), "%lx%c%lx", &from, &dash, &to) == 3 && dash == '-') {
      inside = at >= from && at < to;
    } else if (inside && line.rfind("Rss:", 0) == 0) {
      // The text after "Rss:" is like " 123 kB"; stoll skips the leading blanks and stops at the
      // unit.
      return std::stoll(line.substr(4));
    }
  }
  return -1;
}

TEST(BitmapTest, CopiesIntoAndOutOfATemporaryFileKeepEveryByteAndHoldNoPagesAfterwards) {
  // Several copy bands, rows that do not end on page boundaries, and an
  // alpha channel in its own file; a pattern no shift of rows repeats.
  const int w = 1501, h = 2003;
  // A multiplicative hash of x and y shifted down to a byte. The salt gives each channel and the
  // alpha a different pattern.
  const auto hashed = [](int x, int y, unsigned salt) {
    return static_cast<uint8_t>((static_cast<unsigned>(x) * 2654435761u ^
                                 static_cast<unsigned>(y) * 40503u ^ salt) >> 11);
  };
  TPxBitmap picture(w, h, px24RGB);
  ASSERT_EQ(picture.Location(), pxMemory);
  Paint24(picture, [&](int x, int y) {
    return TRGB{hashed(x, y, 1), hashed(x, y, 2), hashed(x, y, 3)};
  });
  Paint8(*picture.AlphaChannel(), [&](int x, int y) { return hashed(x, y, 4); });
  // The alpha was written through raw rows, so SyncFull is needed for Full to match its content.
  picture.AlphaChannel()->SyncFull();

  TPxBitmap inFile;
  // A threshold of 0 sends the copy to a temporary file whatever its size.
  inFile.SetMinFileSize(0);
  inFile.SetLocation(pxFile);
  inFile.Assign(&picture);
  ASSERT_EQ(inFile.Location(), pxFile);
  ASSERT_TRUE(inFile.HasAlphaChannel());
  ASSERT_EQ(inFile.AlphaChannelIfAny()->Location(), pxFile);
  // Probing through a const reference uses only read accessors, so the probe does not count as a
  // write.
  const TPxBitmap& file = inFile;
  // 0 kB resident means the copy released the file's pages; a row outside any mapping would give
  // -1 and fail.
  EXPECT_EQ(ResidentKB(file.ReadRow(0)), 0);
  EXPECT_EQ(ResidentKB(file.AlphaChannelIfAny()->ReadRow(0)), 0);

  TPxBitmap back;
  back.SetLocation(pxMemory);
  back.Assign(&inFile);
  EXPECT_EQ(ResidentKB(file.ReadRow(0)), 0);
  EXPECT_EQ(ResidentKB(file.AlphaChannelIfAny()->ReadRow(0)), 0);
  EXPECT_TRUE(SamePixels(back, picture));
  ASSERT_TRUE(back.HasAlphaChannel());
  EXPECT_TRUE(SamePixels(*back.AlphaChannel(), *picture.AlphaChannel()));
  // The file itself, read in again.
  EXPECT_TRUE(SamePixels(inFile, picture));
  EXPECT_TRUE(SamePixels(*inFile.AlphaChannel(), *picture.AlphaChannel()));
}

// With every block in files, the alpha channel goes to a file too; a platform bitmap's alpha goes
// to memory instead.
TEST(BitmapTest, AlphaChannelFollowsTheOwnersStorageExceptPlatformBitmaps) {
  {
    MinFileSizeOverride allInFiles(0);
    TPxBitmap inFile(8, 8, px24RGB);
    ASSERT_EQ(inFile.Location(), pxFile);
    EXPECT_EQ(inFile.AlphaChannel()->Location(), pxFile);
  }

  TPxBitmap platform;
  platform.SetLocation(pxTBitmap);
  ASSERT_TRUE(platform.Allocate(8, 8, px24RGB));
  ASSERT_EQ(platform.Location(), pxTBitmap);
  EXPECT_EQ(platform.AlphaChannel()->Location(), pxMemory);
}

struct MergeCase {
  uint8_t c, a, k, expected;
};

// The result is k + floor((c - k) * a / 256): for 200, 128, 0 that is 25600 / 256 = 100, and for
// 100, 255, 200 it is 200 + floor(-99.6) = 100.
TEST(BitmapTest, RemoveAlphaChannelMergesOntoTheBackgroundWithFloor) {
  const MergeCase cases[] = {
      {200, 128, 0, 100}, {200, 255, 0, 199}, {200, 0, 0, 0},  {100, 255, 200, 100},
      {0, 128, 255, 127},  // 255 + floor(-127.5): floor, not truncation
      {0, 1, 255, 254},    {255, 255, 255, 255}, {37, 0, 90, 90},
  };
  for (const auto& m : cases) {
    SCOPED_TRACE(::testing::Message() << "c " << int(m.c) << " a " << int(m.a) << " k " << int(m.k));
    TPxBitmap b(2, 1, px24RGB);
    b.Fill(RGBToColor(m.c, m.c, m.c));
    b.SetAlpha(0, 0, m.a);
    b.SetAlpha(1, 0, 255);
    b.RemoveAlphaChannel(true, RGBToColor(m.k, 0, m.k));
    EXPECT_FALSE(b.HasAlphaChannel());
    const TRGB p = b.GetPixel24(0, 0);
    EXPECT_EQ(p.r, m.expected);
    EXPECT_EQ(p.b, m.expected);
    // green against background 0
    EXPECT_EQ(p.g, static_cast<uint8_t>((m.c * m.a) >> 8));
  }
}

// Merging happens only when asked and only for 24-bit colour; an 8-bit gray picture keeps its
// value of 200.
TEST(BitmapTest, RemoveAlphaChannelWithoutMergeOrOnOtherFormatsKeepsPixels) {
  TPxBitmap b(2, 1, px24RGB);
  b.Fill(RGBToColor(200, 200, 200));
  b.SetAlpha(0, 0, 0);
  b.RemoveAlphaChannel(false, 0);
  EXPECT_FALSE(b.HasAlphaChannel());
  EXPECT_EQ(b.GetPixel24(0, 0), (TRGB{200, 200, 200}));

  TPxBitmap g(2, 1, px8g);
  g.Fill(200);
  g.SetAlpha(0, 0, 0);
  g.RemoveAlphaChannel(true, 0);
  EXPECT_FALSE(g.HasAlphaChannel());
  EXPECT_EQ(g.GetPixel8(0, 0), 200);
}

// --- copying -------------------------------------------------------------------

TEST(BitmapTest, AssignRemovesOrCopiesTheAlphaChannelAssignImageLeavesIt) {
  // AssignImage copies pixels only and leaves the destination's own alpha in place. Assign mirrors
  // the source: it drops the alpha when the source has none and makes a separate copy when it has
  // one.
  TPxBitmap plain(3, 2, px24RGB);
  Paint24(plain, Coord);
  TPxBitmap withAlpha(3, 2, px24RGB);
  withAlpha.SetAlpha(1, 1, 77);

  TPxBitmap dst(3, 2, px24RGB);
  dst.SetAlpha(0, 0, 10);
  dst.AssignImage(&plain);
  ASSERT_TRUE(dst.HasAlphaChannel());
  EXPECT_EQ(dst.AlphaChannel()->GetPixel8(0, 0), 10);
  EXPECT_TRUE(SamePixels(dst, plain));

  dst.Assign(&plain);
  EXPECT_FALSE(dst.HasAlphaChannel());
  EXPECT_TRUE(SamePixels(dst, plain));

  dst.Assign(&withAlpha);
  ASSERT_TRUE(dst.HasAlphaChannel());
  EXPECT_NE(dst.AlphaChannel(), withAlpha.AlphaChannel());  // a copy, not shared
  EXPECT_EQ(dst.AlphaChannel()->GetPixel8(1, 1), 77);
  EXPECT_TRUE(dst.AlphaChannel()->IsAlpha());
}

// Assign also copies the row alignment, so 5 one-byte pixels give a 5-byte row, along with the
// dither method and the palette. AssignImage from an empty source changes nothing.
TEST(BitmapTest, AssignCopiesSettingsAndPaletteAndAssignImageIgnoresEmptySources) {
  TPxBitmap src;
  src.SetBitAlignment(8);
  ASSERT_TRUE(src.Allocate(5, 3, px8p));
  src.SetDefaultDitherMethod(pxOrdered);
  PaintBytes(src);
  src.Palette()[4] = TRGB{1, 2, 3};

  TPxBitmap dst;
  dst.Assign(&src);
  EXPECT_EQ(dst.BitAlignment(), 8);
  EXPECT_EQ(dst.Rowlen(), 5);
  EXPECT_EQ(dst.DefaultDitherMethod(), pxOrdered);
  EXPECT_EQ(dst.Palette()[4], (TRGB{1, 2, 3}));
  EXPECT_TRUE(SamePixels(dst, src));

  TPxBitmap empty;
  dst.AssignImage(&empty);
  EXPECT_TRUE(SamePixels(dst, src));
}

TEST(BitmapTest, CopyRectToClipsNegativeDestinationAndEdges) {
  TPxBitmap src(20, 5, px8g);
  Paint8(src, [](int x, int y) { return static_cast<uint8_t>(1 + x + 20 * y); });

  TPxBitmap dst(20, 5, px8g);
  dst.Fill(0);
  // A destination x of -10 drops the first 10 source columns, so destination x shows source x +
  // 10.
  src.CopyRectTo(&dst, 0, 0, -10, 0, 20, 5);
  for (int x = 0; x < 20; ++x) EXPECT_EQ(dst.GetPixel8(x, 2), x < 10 ? src.GetPixel8(x + 10, 2) : 0) << x;

  dst.Fill(0);
  src.CopyRectTo(&dst, 2, 1, 15, -2, 100, 100);  // source starts at y 3; cut at both edges
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 20; ++x) {
      const bool in = x >= 15 && y < 2;
      // Destination columns 15 to 19 take source columns 2 to 6, which gives the offset of 13.
      // Destination rows 0 and 1 take source rows 3 and 4, and the source's height ends the copy
      // there.
      EXPECT_EQ(dst.GetPixel8(x, y), in ? src.GetPixel8(x - 13, y + 3) : 0) << x << "," << y;
    }
}

// One-bit pixels copy into RGB as white for 1 and black for 0, and between two one-bit buffers bit
// by bit. Other mismatched pairs copy nothing.
TEST(BitmapTest, CopyRectToPairsOnlyMatchingFormatsAndOneBitToRGB) {
  TPxBitmap bits(10, 2, px1g);
  bits.Fill(0);
  bits.SetPixel1(3, 1, 1);
  TPxBitmap rgb(10, 2, px24RGB);
  rgb.Fill(RGBToColor(9, 9, 9));
  bits.CopyRectTo(&rgb, 0, 0, 0, 0, 10, 2);
  EXPECT_EQ(rgb.GetPixel24(3, 1), (TRGB{255, 255, 255}));
  EXPECT_EQ(rgb.GetPixel24(4, 1), (TRGB{0, 0, 0}));

  TPxBitmap bits2(10, 2, px1g);
  bits2.Fill(1);
  bits.CopyRectTo(&bits2, 2, 0, 5, 0, 3, 2);  // bits 2..4 to 5..7
  // Source bit 3, the only one set, lands on bit 6; bit 5 comes from the clear bit 2, and bit 8
  // lies outside the copied range.
  EXPECT_EQ(bits2.GetPixel1(6, 1), 1);
  EXPECT_EQ(bits2.GetPixel1(5, 1), 0);
  EXPECT_EQ(bits2.GetPixel1(8, 1), 1);

  TPxBitmap gray(10, 2, px8g);
  gray.Fill(0);
  rgb.CopyRectTo(&gray, 0, 0, 0, 0, 10, 2);  // no pairing: nothing copied
  EXPECT_EQ(gray.GetPixel8(3, 1), 0);
}

TEST(BitmapTest, MergeAlphaRectToKeepsTheLargerAlpha) {
  TPxBitmap src(4, 1, px24RGB), dst(4, 1, px24RGB);
  Paint8(*src.AlphaChannel(), [](int x, int) { return static_cast<uint8_t>(x * 80); });
  dst.AlphaChannel()->Fill(100);
  src.MergeAlphaRectTo(&dst, 0, 0, 0, 0, 4, 1);
  // The source alphas are 0, 80, 160 and 240, so each pixel keeps max(that, 100).
  const uint8_t expected[] = {100, 100, 160, 240};
  for (int x = 0; x < 4; ++x) EXPECT_EQ(dst.AlphaChannel()->GetPixel8(x, 0), expected[x]);
}

// SwitchTo replaces b's 7 x 7 gray content and alpha with a's. The earlier copy is what the result
// is checked against.
TEST(BitmapTest, SwitchToHandsEverythingOverAndEmptiesTheSource) {
  TPxBitmap a(3, 3, px24RGB);
  Paint24(a, Coord);
  a.SetAlpha(2, 2, 5);
  TPxBitmap copy(a);
  TPxBitmap b(7, 7, px8g);
  b.AlphaChannel();
  a.SwitchTo(&b);
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_FALSE(a.HasAlphaChannel());
  EXPECT_TRUE(SamePixels(b, copy));
  EXPECT_EQ(b.AlphaChannel()->GetPixel8(2, 2), 5);
}

// --- storage -------------------------------------------------------------------

TEST(BitmapTest, FileStorageHoldsPixelsThroughEveryOperation) {
  TPxBitmap b;
  // A threshold of 0 overrides the memory location, and SetLocation then cannot leave the file
  // until the threshold is raised.
  b.SetMinFileSize(0);  // every non-empty block in a temporary file
  b.SetLocation(pxMemory);
  ASSERT_TRUE(b.Allocate(37, 11, px24RGB));
  ASSERT_EQ(b.Location(), pxFile);
  Paint24(b, Coord);
  TPxBitmap reference(b);
  EXPECT_TRUE(SamePixels(b, reference));

  b.SetLocation(pxMemory);  // MinFileSize 0 keeps it in a file
  EXPECT_EQ(b.Location(), pxFile);
  b.SetMinFileSize(1 << 30);
  b.SetLocation(pxMemory);
  EXPECT_EQ(b.Location(), pxMemory);
  EXPECT_TRUE(SamePixels(b, reference));
  b.SetMinFileSize(0);
  b.SetLocation(pxFile);
  EXPECT_EQ(b.Location(), pxFile);
  EXPECT_TRUE(SamePixels(b, reference));

  b.Resize(40, 11, 0, 255, pxhLeft, pxvTop);
  EXPECT_EQ(b.Location(), pxFile);
  EXPECT_EQ(b.GetPixel24(36, 10), Coord(36, 10));
  // Resize in file storage stays in the file, and the new columns take the fill colour 0.
  EXPECT_EQ(b.GetPixel24(39, 10), (TRGB{0, 0, 0}));
}

// A missing TMPDIR folder must not fail the allocation; it falls back to memory. The variable is
// restored before any assertion so that a failure cannot leak it into later tests.
TEST(BitmapTest, WithoutATemporaryFolderFileStorageFallsBackToMemory) {
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  setenv("TMPDIR", "/nonexistent-velmora-folder", 1);
  TPxBitmap b;
  b.SetMinFileSize(0);
  const bool ok = b.Allocate(64, 64, px24RGB);
  if (old) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
  ASSERT_TRUE(ok);
  EXPECT_EQ(b.Location(), pxMemory);
  b.Fill(RGBToColor(1, 2, 3));
  EXPECT_EQ(b.GetPixel24(63, 63), (TRGB{3, 2, 1}));
}

// The override sets MinFileSize for buffers created in its scope only; afterwards a small buffer
// goes to memory again.
TEST(BitmapTest, ProcessWideOverrideDecidesTheThreshold) {
  {
    MinFileSizeOverride allInFiles(0);
    TPxBitmap b(4, 4, px8g);
    EXPECT_EQ(b.MinFileSize(), 0);
    EXPECT_EQ(b.Location(), pxFile);
  }
  TPxBitmap normal(4, 4, px8g);
  EXPECT_GT(normal.MinFileSize(), 0);
  EXPECT_EQ(normal.Location(), pxMemory);
}

TEST(BitmapTest, BitAlignmentChangesOnlyInMemoryAndKeepsPixels) {
  TPxBitmap b(5, 3, px24RGB);
  Paint24(b, Coord);
  TPxBitmap reference(b);
  // At 8-bit alignment, 5 pixels of 3 bytes need 15 bytes; at 64-bit alignment the row rounds up
  // to 16.
  b.SetBitAlignment(8);
  EXPECT_EQ(b.Rowlen(), 15);
  EXPECT_TRUE(SamePixels(b, reference));
  b.SetBitAlignment(64);
  EXPECT_EQ(b.Rowlen(), 16);
  EXPECT_TRUE(SamePixels(b, reference));

  TPxBitmap f;
  f.SetMinFileSize(0);
  ASSERT_TRUE(f.Allocate(5, 3, px24RGB));
  // In file storage the alignment request is ignored and stays at 32.
  f.SetBitAlignment(8);
  EXPECT_EQ(f.BitAlignment(), 32);
}

// --- copies share pixels until written ---------------------------------------

// Size, format and the meaningful bytes of every row, read without writing.
std::vector<int> Snapshot(const TPxBitmap& b) {
  std::vector<int> out = {b.Width(), b.Height(), b.PixelFormat()};
  // Bytes per row are rounded up from width times bits, so padding is left out. Alpha values are
  // offset by 1000 so the vector keeps them apart from colour bytes.
  const size_t n = (static_cast<size_t>(b.Width()) * b.BitCount() + 7) / 8;
  for (int y = 0; y < b.Height(); ++y)
    for (size_t i = 0; i < n; ++i) out.push_back(b.GetRow(y)[i]);
  if (const TPxBitmap* a = b.AlphaChannelIfAny())
    for (int y = 0; y < a->Height(); ++y)
      for (int x = 0; x < a->Width(); ++x) out.push_back(1000 + a->GetRow(y)[x]);
  return out;
}

struct WriteCase {
  const char* name;
  void (*write)(TPxBitmap&);
};

const WriteCase kWrites[] = {
    {"row", [](TPxBitmap& b) { b.GetRow(1)[2] ^= 0xFF; }},
    {"scan line", [](TPxBitmap& b) { b.ScanLine(0)[0] ^= 0xFF; }},
    {"pixel", [](TPxBitmap& b) { b.SetPixel24(3, 2, TRGB{1, 2, 3}); }},
    {"fill", [](TPxBitmap& b) { b.Fill(0x123456); }},
    {"rectangle", [](TPxBitmap& b) { b.FillRect(1, 1, 3, 2, 0); }},
    {"canvas", [](TPxBitmap& b) { b.Canvas()->FillRect(0, 0, 2, 2); }},
    {"width", [](TPxBitmap& b) { b.SetWidth(9); }},
    {"resize", [](TPxBitmap& b) { b.Resize(8, 6, 0, 255, pxhCenter, pxvCenter); }},
    {"format", [](TPxBitmap& b) { b.SetPixelFormat(px8g); }},
    {"move", [](TPxBitmap& b) { b.MoveRegion(0, 0, 2, 2, 3, 1, 0, true); }},
    {"copy into", [](TPxBitmap& b) {
       TPxBitmap other(2, 2, px24RGB);
       other.Fill(0);
       other.CopyRectTo(&b, 0, 0, 1, 1, 2, 2);
     }},
    {"alpha", [](TPxBitmap& b) { b.SetAlpha(1, 1, 7); }},
    {"merge alpha", [](TPxBitmap& b) { b.RemoveAlphaChannel(true, 0xFFFFFF); }},
    {"location", [](TPxBitmap& b) {
       // Switching storage alone need not change any byte, so a write follows and the written copy
       // must differ.
       b.SetLocation(b.Location() == pxMemory ? pxTBitmap : pxMemory);
       b.GetRow(0)[0] ^= 0xFF;
     }},
};

class CopyOnWriteTest : public ::testing::TestWithParam<TPxLocation> {
protected:
  // A painted picture with a half-transparent alpha channel in `where`.
  static void Make(TPxBitmap& b, TPxLocation where) {
    b.SetLocation(where);
    ASSERT_TRUE(b.Allocate(6, 4, px24RGB));
    Paint24(b, Coord);
    // Setting one alpha creates the channel, so copies must carry it along as well.
    b.SetAlpha(0, 0, 128);
  }
  static void CopyInto(TPxBitmap& copy, const TPxBitmap& from, TPxLocation where) {
    copy.SetLocation(where);
    copy.Assign(&from);
  }
};

TEST_P(CopyOnWriteTest, WritingEitherCopyLeavesTheOtherAsItWas) {
  for (const WriteCase& c : kWrites) {
    for (bool writeCopy : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (writeCopy ? " on the copy" : " on the original"));
      MinFileSizeOverride files(GetParam() == pxFile ? 0 : -1);
      TPxBitmap original;
      Make(original, GetParam());
      TPxBitmap copy;
      CopyInto(copy, original, GetParam());
      ASSERT_EQ(Snapshot(copy), Snapshot(original));
      // file storage is copied as before; memory and platform storage is shared
      EXPECT_EQ(copy.SharesPixelsWith(original), GetParam() != pxFile);
      TPxBitmap& written = writeCopy ? copy : original;
      TPxBitmap& kept = writeCopy ? original : copy;
      const std::vector<int> before = Snapshot(kept);
      c.write(written);
      EXPECT_EQ(Snapshot(kept), before);
      // Each write must really change the picture, or the check on the kept copy would prove
      // nothing.
      EXPECT_NE(Snapshot(written), before);
    }
  }
}

// Reads keep the pixels shared. Once the original and a are gone, b is the only holder, so a write
// keeps its row address.
TEST_P(CopyOnWriteTest, ReadingKeepsThePixelsSharedAndTheLastCopyOwnsThem) {
  MinFileSizeOverride files(GetParam() == pxFile ? 0 : -1);
  if (GetParam() == pxFile) GTEST_SKIP() << "file storage is never shared";
  auto original = std::make_unique<TPxBitmap>();
  Make(*original, GetParam());
  TPxBitmap a, b;
  CopyInto(a, *original, GetParam());
  CopyInto(b, a, GetParam());
  // A non-const GetRow counts as a write, so the read goes through a const reference.
  const TPxBitmap& reader = a;
  (void)reader.GetRow(2);
  (void)a.ReadRow(3);
  (void)a.GetPixel24(1, 1);
  EXPECT_TRUE(a.SharesPixelsWith(*original));
  EXPECT_TRUE(b.SharesPixelsWith(*original));
  const std::vector<int> picture = Snapshot(*original);
  original.reset();
  a.FreeImage();
  // b is the only one left: written in place, no copy
  const uint8_t* before = b.ReadRow(0);
  b.GetRow(0)[0] ^= 0xFF;
  EXPECT_EQ(b.ReadRow(0), before);
  // Undoing the write lets the snapshot match the original picture again.
  b.GetRow(0)[0] ^= 0xFF;
  EXPECT_EQ(Snapshot(b), picture);
}

// Four threads each write one row of the shared copy. Afterwards the original is unchanged, and
// all four writes sit in one separate copy.
TEST_P(CopyOnWriteTest, ThreadsWritingASharedBufferTakeOneCopy) {
  MinFileSizeOverride files(GetParam() == pxFile ? 0 : -1);
  TPxBitmap original;
  Make(original, GetParam());
  const std::vector<int> picture = Snapshot(original);
  TPxBitmap copy;
  CopyInto(copy, original, GetParam());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&copy, t] { copy.GetRow(t)[0] = static_cast<uint8_t>(200 + t); });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(Snapshot(original), picture);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(copy.ReadRow(t)[0], 200 + t) << t;
  EXPECT_FALSE(copy.SharesPixelsWith(original));
}

INSTANTIATE_TEST_SUITE_P(Storage, CopyOnWriteTest, ::testing::Values(pxMemory, pxTBitmap, pxFile),
                         [](const auto& info) {
                           return std::string(info.param == pxMemory    ? "Memory"
                                              : info.param == pxTBitmap ? "Platform"
                                                                        : "File");
                         });

}  // namespace
}  // namespace velmora
