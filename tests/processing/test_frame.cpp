/*
 * Tests TImageProc's processing frame: caption formatting, following a view's current layer,
 * pixel-format negotiation before an operation, undo snapshots and their captions, writing a
 * selection's working copy back through its mask, progress and finish events, exceptions thrown
 * from inside an operation, and cutting a selection to a clipboard. Most frame tests go through
 * RunFramed from the helper header, which calls BeginImageProcessing, the op, EndImageProcessing
 * and ReportFinished in that order, so the frame is checked without a real pixel routine.
 * FakeClipboard counts calls and keeps what it is given, so the cut tests can read the DIB header
 * bytes directly.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "imaging/ImageView.h"
#include "imaging/PxMask.h"
#include "imaging/PxStream.h"
#include "processing/AutoEnhance.h"
#include "processing/ImageProc.h"
#include "processing/PxClipboard.h"
#include "test_frame_util.h"

namespace velmora {
namespace {

using testing::EventLog;
using testing::FillAll;
using testing::RunFramed;
using testing::Paint24;
using testing::PaintPattern;
using testing::SamePixels;

// Each case formats a template with a list mixing ints and doubles; %f is expected to give exactly
// two decimals, negative values keep their sign and %% yields a single percent sign.
TEST(FrameCaption, FormatsIntegersAndRealsWithTwoDecimals) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {FormatCaption("Blur %f", {8.0}), "Blur 8.00"},
      {FormatCaption("Colorize %d, %d, %f", {40, 30, 1.1}), "Colorize 40, 30, 1.10"},
      {FormatCaption("AdjustBrightnessContrastSaturation %d, %d, %d", {0, 0, -100}),
       "AdjustBrightnessContrastSaturation 0, 0, -100"},
      {FormatCaption("AutoImageEnhance3 %f, %d", {0.35, 80}), "AutoImageEnhance3 0.35, 80"},
      {FormatCaption("Rotate %f", {-90.0}), "Rotate -90.00"},
      {FormatCaption("Rotate %f", {0.125}), "Rotate 0.12"},  // 0.125 is exact: half to even
      {FormatCaption("100%% %d", {7}), "100% 7"},
  };
  // All captions are computed while the array is built, so a failure names the case by its
  // expected string.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FrameCaption, UsesTheLocaleDecimalSeparator) {
  // Copied into a std::string because the string setlocale returns may be overwritten by the next
  // setlocale call.
  const std::string old = std::setlocale(LC_NUMERIC, nullptr);
  bool found = false;
  // The first installed locale whose decimal point is a comma is kept; a name that is missing or
  // uses a dot is skipped.
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "C.UTF-8"}) {
    if (std::setlocale(LC_NUMERIC, name) != nullptr &&
        std::string(std::localeconv()->decimal_point) == ",") {
      found = true;
      break;
    }
  }
  const std::string caption = FormatCaption("Blur %f", {8.0});
  // The old locale is restored before GTEST_SKIP or any assertion, so a skip or failure never
  // leaves later tests in a comma locale.
  std::setlocale(LC_NUMERIC, old.c_str());
  if (!found) GTEST_SKIP() << "no locale with a decimal comma installed";
  EXPECT_EQ(caption, "Blur 8,00");
}

// A default TImageProc has only its own empty image. RunFramed fails without calling the op, and
// Flip, Rotate and Blur neither snapshot nor raise events. EnsureAllowedFormat fails even for the
// empty set, which elsewhere accepts any format.
TEST(Frame, WithoutAnImageNothingRuns) {
  TImageProc proc;  // its own empty image
  EventLog log;
  log.Attach(proc);
  bool ran = false;
  EXPECT_FALSE(RunFramed(proc, {}, [&](TPxBitmap*) { ran = true; }));
  proc.Flip(fdHorizontal);
  proc.Rotate(90, false, pxrFast, kPxUseBackground);
  proc.Blur(8);
  EXPECT_FALSE(ran);
  EXPECT_EQ(proc.UndoCount(), 0);
  EXPECT_TRUE(log.order.empty());
  EXPECT_FALSE(proc.EnsureAllowedFormat({}));
}

// Without a selection the op receives the layer's own bitmap, and the rect is expected as 0,0 to
// the layer's width and height (7,5). OnImageChange fires once, and the snapshot carries
// RunFramed's default caption.
TEST(Frame, WithoutSelectionTheLayerIsProcessedInPlace) {
  TImageView view(7, 5);
  TImageProc* proc = Proc(view);
  int changes = 0;
  view.OnImageChange = [&](void*) { ++changes; };
  int rect[4];
  TPxBitmap* seen = nullptr;
  ASSERT_TRUE(RunFramed(*proc, PxFormats({px24RGB}), [&](TPxBitmap* b) { seen = b; }, rect));
  EXPECT_EQ(seen, view.PxBitmap());
  EXPECT_EQ(rect[0], 0);
  EXPECT_EQ(rect[1], 0);
  EXPECT_EQ(rect[2], 7);
  EXPECT_EQ(rect[3], 5);
  EXPECT_EQ(changes, 1);
  std::string caption;
  ASSERT_TRUE(proc->UndoCaption(0, caption));
  EXPECT_EQ(caption, "Test op");
}

// Proc(view) returns the same component each time. Its attached bitmap follows whichever layer
// LayersAdd or SetLayersCurrent makes current. The view's OnProgress was set before the first Proc
// call and still receives the single 100 from ReportFinished.
TEST(Frame, ProcFollowsTheCurrentLayerAndCopiesTheViewHandlers) {
  TImageView view(4, 4);
  std::vector<int> viewProgress;
  view.OnProgress = [&](void*, int per) { viewProgress.push_back(per); };
  TImageProc* proc = Proc(view);
  EXPECT_EQ(Proc(view), proc);
  EXPECT_EQ(proc->AttachedImageView(), &view);
  EXPECT_EQ(proc->AttachedPxBitmap(), view.PxBitmap());
  view.LayersAdd();
  EXPECT_EQ(proc->AttachedPxBitmap(), view.Layers(1)->Bitmap);
  view.SetLayersCurrent(0);
  EXPECT_EQ(proc->AttachedPxBitmap(), view.Layers(0)->Bitmap);
  proc->ReportFinished();
  EXPECT_EQ(viewProgress, std::vector<int>{100});

  // Background is the view's while attached.
  view.Background = 123;
  // While attached, Background is read from and written to the view, in both directions.
  EXPECT_EQ(proc->Background(), 123u);
  proc->SetBackground(456);
  EXPECT_EQ(view.Background, 456u);
}

// If the view is destroyed first, the component clears its view pointer and falls back to an empty
// bitmap that is not null, so later operations find nothing to do.
TEST(Frame, OutlivingItsViewLeavesTheComponentDetached) {
  TImageProc proc;
  {
    TImageView view(4, 4);
    proc.SetAttachedImageView(&view);
    EXPECT_EQ(proc.AttachedPxBitmap(), view.PxBitmap());
  }
  EXPECT_EQ(proc.AttachedImageView(), nullptr);
  ASSERT_NE(proc.AttachedPxBitmap(), nullptr);
  EXPECT_TRUE(proc.AttachedPxBitmap()->IsEmpty());
  proc.Flip(fdVertical);  // nothing to do, and nothing dangling
}

// With AutoConvertFormat off, a px8g layer cannot become px24RGB, so BeginImageProcessing fails
// after its undo snapshot is taken. One undo entry remains, the format is unchanged, and no
// progress or finish event fires.
TEST(Frame, RefusedFormatLeavesOnlyTheSnapshot) {
  TImageView view(5, 4);
  view.PxBitmap()->SetPixelFormat(px8g);
  ASSERT_EQ(view.PxBitmap()->PixelFormat(), px8g);
  TImageProc* proc = Proc(view);
  proc->AutoConvertFormat = false;
  EventLog log;
  log.Attach(*proc);
  bool ran = false;
  EXPECT_FALSE(RunFramed(*proc, PxFormats({px24RGB}), [&](TPxBitmap*) { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_EQ(view.PxBitmap()->PixelFormat(), px8g);
  EXPECT_EQ(proc->UndoCount(), 1);
  EXPECT_TRUE(log.order.empty());
}

// Rule traced by the cases: a format already in the set, or any format with an empty set, stays as
// it is. Otherwise the format's preference row is walked and the first allowed entry wins. For
// example, px24RGB with {px8g, px16g} gives px16g because px16g is earlier in the row.
TEST(Frame, ConvertsByThePreferenceTable) {
  struct Case {
    TPxPixelFormat from;
    TPxPixelFormatSet allowed;
    TPxPixelFormat want;
  };
  const Case cases[] = {
      {px1g, PxFormats({px24RGB}), px24RGB},         // px8g, px16g, px32f tried first
      {px8g, PxFormats({px8p, px24RGB}), px24RGB},   // the row order decides, not the set
      {px8g, PxFormats({px8g, px24RGB}), px8g},      // allowed as it is
      {px24RGB, {}, px24RGB},                        // the empty set takes anything
      {px24RGB, PxFormats({px8g, px16g}), px16g},    // px16g comes before px8g in the row
      {px8g, PxFormats({px32RGB, px8p}), px32RGB},   // no candidate: highest ordinal first
  };
  for (const Case& c : cases) {
    TPxBitmap image(4, 3, c.from);
    TImageProc proc(&image);
    EXPECT_TRUE(proc.EnsureAllowedFormat(c.allowed)) << int(c.from);
    EXPECT_EQ(image.PixelFormat(), c.want) << int(c.from);
  }
  // With conversion switched off, a disallowed format makes EnsureAllowedFormat fail and leaves
  // the pixels untouched.
  TPxBitmap image(4, 3, px24RGB);
  TImageProc proc(&image);
  proc.AutoConvertFormat = false;
  EXPECT_FALSE(proc.EnsureAllowedFormat(PxFormats({px8g})));
  EXPECT_EQ(image.PixelFormat(), px24RGB);
}

TEST(Frame, GrayLayerIsConvertedForGoodAndUndoRestoresIt) {
  TImageView view(6, 4);
  // (Existing comment explains the legacy flag.)
  view.LegacyBitmap = false;  // platform storage cannot turn gray into colour
  view.LayersAdd(6, 4, px8g);
  TPxBitmap* img = view.PxBitmap();
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) img->SetPixel8(x, y, static_cast<uint8_t>(x * 40 + y));
  TPxBitmap before(*img);
  TImageProc* proc = Proc(view);
  // The gray layer is converted to px24RGB for good before the op fills every byte with 9.
  ASSERT_TRUE(RunFramed(*proc, PxFormats({px24RGB}), [](TPxBitmap* b) { FillAll(b, 9); }));
  EXPECT_EQ(img->PixelFormat(), px24RGB);
  EXPECT_EQ(img->GetPixel24(5, 3), (TRGB{9, 9, 9}));

  // The window's Undo: redo snapshot, restore, drop the undo entry.
  proc->SaveRedo(pxuImage);
  proc->Undo(false);
  proc->ClearUndo();
  EXPECT_TRUE(SamePixels(*view.PxBitmap(), before));
  // Undo refills the existing TPxBitmap object rather than replacing it, so pointers held to the
  // layer stay valid.
  EXPECT_EQ(view.PxBitmap(), img);  // same buffer object, refilled
}

// On the default platform-bitmap layer, the px8g to px24RGB conversion is expected to fail, so the
// whole operation is refused without running.
TEST(Frame, AConversionTheStorageCannotMakeRefusesTheOperation) {
  TImageView view(6, 4);  // platform-bitmap layer
  view.PxBitmap()->SetPixelFormat(px8g);
  TImageProc* proc = Proc(view);
  bool ran = false;
  EXPECT_FALSE(RunFramed(*proc, PxFormats({px24RGB}), [&](TPxBitmap*) { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_EQ(view.PxBitmap()->PixelFormat(), px8g);
}

// A selection (1,1)-(3,3) at 255 with a hole of 0 at (2,2) on a 6 x 5 layer.
struct SelectionFixture {
  // Declared before proc so it is constructed first, since member initialisers run in declaration
  // order and Proc needs the view.
  TImageView view{6, 5};
  TImageProc* proc = Proc(view);
  explicit SelectionFixture(uint8_t start) {
    // The mask depth is set before SelectRect so the mask holds 0..255 values. The hole is punched
    // only after the rectangle is selected.
    view.SetSelectionMaskDepth(8);
    FillAll(view.PxBitmap(), start);
    view.SelectRect(1, 1, 3, 3, 255);
    view.SelectionMask()->SetPixel(2, 2, 0);
  }
  // Matches the selected pixels: the 3 x 3 box from (1,1) to (3,3) minus its centre.
  bool Inside(int x, int y) const { return x >= 1 && x <= 3 && y >= 1 && y <= 3 && !(x == 2 && y == 2); }
};

// At a mask value of 255, the written-back value is expected to be 254 when rising from 0 to 255,
// but exactly 0 when falling from 255 to 0. Pixels outside the box and at the hole keep the start
// value.
TEST(Frame, EightBitSelectionWritesBackTowardsTheResult) {
  struct Case {
    uint8_t start, result, want;
  };
  for (const Case c : {Case{0, 255, 254}, Case{255, 0, 0}}) {
    SelectionFixture f(c.start);
    int rect[4];
    TPxBitmap* work = nullptr;
    ASSERT_TRUE(RunFramed(*f.proc, PxFormats({px24RGB}), [&](TPxBitmap* b) {
      work = b;
      FillAll(b, c.result);
    }, rect));
    // rect reports the box's far corner as 3,3, which is the inclusive coordinate, unlike the
    // width and height given when nothing is selected.
    EXPECT_NE(work, f.view.PxBitmap());  // a working copy of the bounding box
    EXPECT_EQ(rect[2], 3);
    EXPECT_EQ(rect[3], 3);
    // Only green is checked, because FillAll writes the same byte into every channel.
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 6; ++x)
        EXPECT_EQ(f.view.PxBitmap()->GetPixel24(x, y).g, f.Inside(x, y) ? c.want : c.start)
            << x << "," << y;
  }
}

TEST(Frame, SelectionWriteBackOfTheAlphaChannel) {
  // An operation that leaves alpha alone keeps the layer's alpha; one that
  // clears the working copy's alpha writes that back through the mask too.
  for (bool clearAlpha : {false, true}) {
    SelectionFixture f(0);
    // Layer alpha is 200 everywhere before the frame runs, so any pixel that differs afterwards
    // was written back.
    f.view.PxBitmap()->AlphaChannel()->Fill(200);
    ASSERT_TRUE(RunFramed(*f.proc, PxFormats({px24RGB}), [&](TPxBitmap* b) {
      FillAll(b, 255);
      if (clearAlpha) b->AlphaChannel()->Fill(0);
    }));
    ASSERT_TRUE(f.view.PxBitmap()->HasAlphaChannel());
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 6; ++x)
        EXPECT_EQ(f.view.PxBitmap()->GetAlpha(x, y), clearAlpha && f.Inside(x, y) ? 0 : 200)
            << clearAlpha << " " << x << "," << y;
    if (clearAlpha) {
      // Clearing alpha in part of the layer must also leave the channel no longer reported as
      // full.
      EXPECT_FALSE(f.view.PxBitmap()->AlphaChannelIfAny()->Full());
    }
  }
}

// Each operation that changes the image ends with progress 100 and then exactly one finish event.
// A zero-degree Rotate changes nothing, so it produces neither.
TEST(Frame, EveryCompletedOperationEndsWith100ThenFinish) {
  TImageView view(6, 4);
  PaintPattern(*view.PxBitmap(), 3);
  TImageProc* proc = Proc(view);
  EventLog log;
  log.Attach(*proc);
  proc->Flip(fdHorizontal);
  EXPECT_EQ(log.order, (std::vector<std::string>{"p100", "finish"}));
  log.order.clear();
  proc->Rotate(90, false, pxrFast, kPxUseBackground);
  EXPECT_EQ(log.order, (std::vector<std::string>{"p100", "finish"}));
  log.order.clear();
  proc->Rotate(0, false, pxrFast, kPxUseBackground);  // no-op: no snapshot, no report
  EXPECT_TRUE(log.order.empty());
  EXPECT_EQ(proc->UndoCount(), 1);  // UndoLimit starts at 1

  proc->SetUndoLimit(25);
  proc->ClearAllUndo();
  // Resets the recorded events before Blur so only its reports are checked.
  log = EventLog{};
  log.Attach(*proc);
  proc->Blur(2);
  // Blur reports once per row before the final 100, so at least two values arrive.
  ASSERT_GE(log.progress.size(), 2u);  // per-row reports, then the final 100
  EXPECT_EQ(log.progress.back(), 100);
  EXPECT_EQ(log.order.back(), "finish");
  EXPECT_EQ(log.finished, 1);
  std::string caption;
  ASSERT_TRUE(proc->UndoCaption(0, caption));
  EXPECT_EQ(caption, "Blur 2.00");
}

// With a limit of 25, all four snapshots are kept and index 0 is the newest. Flip takes no
// parameters, so its caption is the bare name.
TEST(Frame, OperationsCaptionTheirSnapshots) {
  TImageView view(6, 4);
  PaintPattern(*view.PxBitmap(), 5);
  TImageProc* proc = Proc(view);
  proc->SetUndoLimit(25);
  proc->Flip(fdVertical);
  proc->Rotate(-90, false, pxrFast, kPxUseBackground);
  proc->Colorize(40, 30, 1.1);
  proc->AdjustBrightnessContrastSaturation(0, 0, -100);
  const std::vector<std::string> want = {"AdjustBrightnessContrastSaturation 0, 0, -100",
                                         "Colorize 40, 30, 1.10", "Rotate -90.00", "Flip"};
  ASSERT_EQ(proc->UndoCount(), 4);
  for (int i = 0; i < 4; ++i) {
    std::string caption = "unchanged";
    ASSERT_TRUE(proc->UndoCaption(i, caption));
    EXPECT_EQ(caption, want[static_cast<size_t>(i)]);
  }
  std::string caption = "unchanged";
  // An index past the last entry returns false and leaves the output string as it was.
  EXPECT_FALSE(proc->UndoCaption(4, caption));
  EXPECT_EQ(caption, "unchanged");
}

// Throws on every plane request, so AutoImageEnhance3 fails after its snapshot has been taken.
float* FailingPlane(size_t) { throw std::bad_alloc(); }
void ReleasePlane(float* p) { delete[] p; }

// bad_alloc passes through the frame to the caller, both in place and on a selection's working
// copy. The pixels are unchanged, no finish event fires, and the snapshot with its caption
// remains.
TEST(Frame, OutOfMemoryInsideAnOperationReachesTheCaller) {
  // In place and on a selection's working copy (which must not leak).
  for (bool select : {false, true}) {
    TImageView view(12, 10);
    PaintPattern(*view.PxBitmap(), 4);
    if (select) view.SelectRect(2, 2, 8, 6, 255);
    TPxBitmap before(*view.PxBitmap());
    TImageProc* proc = Proc(view);
    EventLog log;
    log.Attach(*proc);
    SetEnhancePlaneAllocator({&FailingPlane, &ReleasePlane});
    EXPECT_THROW(proc->AutoImageEnhance3(0.35, 80), std::bad_alloc);
    // Clears the throwing allocator right after the call so later loop passes and tests do not
    // inherit it.
    SetEnhancePlaneAllocator({});
    EXPECT_TRUE(SamePixels(*view.PxBitmap(), before));
    EXPECT_EQ(log.finished, 0);
    std::string caption;
    ASSERT_TRUE(proc->UndoCaption(0, caption));  // taken before the work started
    EXPECT_EQ(caption, "AutoImageEnhance3 0.35, 80");
  }
}

// --- cut to the clipboard ------------------------------------------------------

struct FakeClipboard : TPxClipboard {
  int openCalls = 0, emptyCalls = 0, closeCalls = 0;
  // Open fails until openCalls exceeds failOpens, so 1000 keeps the clipboard busy for any number
  // of retries.
  int failOpens = 0;
  bool refuseDIB = false;
  std::vector<uint8_t> dib;
  std::string privateName;
  std::vector<uint8_t> privateData;
  bool Open() override {
    ++openCalls;
    return openCalls > failOpens;
  }
  void Close() override { ++closeCalls; }
  bool Empty() override {
    ++emptyCalls;
    return true;
  }
  bool SetDIB(std::vector<uint8_t> data) override {
    if (refuseDIB) return false;
    dib = std::move(data);
    return true;
  }
  bool SetPrivate(const std::string& name, std::vector<uint8_t> data) override {
    privateName = name;
    privateData = std::move(data);
    return true;
  }
  // True once any clipboard call was made or a DIB was stored.
  bool Touched() const { return openCalls + emptyCalls + closeCalls > 0 || !dib.empty(); }
};

// Reads four bytes at `at` in host byte order, which matches the DIB's little-endian fields on
// little-endian hosts. `at` + 4 must not exceed the buffer size.
int32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  int32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// With no selection, SelCutToClip fails before opening the clipboard or taking a snapshot.
TEST(FrameCut, WithoutSelectionNothingChanges) {
  TImageView view(5, 4);
  PaintPattern(*view.PxBitmap(), 1);
  TPxBitmap before(*view.PxBitmap());
  TImageProc* proc = Proc(view);
  FakeClipboard clip;
  proc->Clipboard = &clip;
  EXPECT_FALSE(proc->SelCutToClip(true));
  EXPECT_FALSE(clip.Touched());
  EXPECT_EQ(proc->UndoCount(), 0);
  EXPECT_TRUE(SamePixels(*view.PxBitmap(), before));
}

TEST(FrameCut, SelectionGoesOutAsDIBAndRawRecordAndIsCleared) {
  TImageView view(5, 4);
  view.DpiX = view.DpiY = 300;
  view.Background = RGBToColor(10, 20, 30);
  Paint24(*view.PxBitmap(), [](int x, int y) {
    return TRGB{static_cast<uint8_t>(x * 50), static_cast<uint8_t>(y * 60), 200};
  });
  TPxBitmap before(*view.PxBitmap());
  view.SetSelectionMaskDepth(1);
  // A 1-bit mask selecting (1,1) to (3,2), a bounding box 3 wide and 2 high.
  view.SelectRect(1, 1, 3, 2, 255);
  TImageProc* proc = Proc(view);
  proc->SetUndoLimit(5);
  FakeClipboard clip;
  proc->Clipboard = &clip;
  ASSERT_TRUE(proc->SelCutToClip(true));
  EXPECT_EQ(clip.emptyCalls, 1);
  EXPECT_EQ(clip.closeCalls, 1);

  // BITMAPINFOHEADER of the 3 x 2 bounding box, 24 bits, bottom-up rows.
  ASSERT_EQ(clip.dib.size(), 40u + 2 * 12);
  // Header offsets: 0 is the header size, 4 the width, 8 the height (positive for bottom-up), 14
  // the bit count and 24 the horizontal resolution.
  EXPECT_EQ(Le32(clip.dib, 0), 40);
  EXPECT_EQ(Le32(clip.dib, 4), 3);
  EXPECT_EQ(Le32(clip.dib, 8), 2);
  EXPECT_EQ(clip.dib[14], 24);
  EXPECT_EQ(Le32(clip.dib, 24), 11811);  // 300 dpi in pixels per metre, as BMP files store it
  // The first stored row is the box's bottom row, y = 2, with each pixel's bytes in blue, green,
  // red order.
  const uint8_t* bottomRowFirst = clip.dib.data() + 40;
  const TRGB p = before.GetPixel24(1, 2);  // bottom-left of the box
  EXPECT_EQ(bottomRowFirst[0], p.b);
  EXPECT_EQ(bottomRowFirst[1], p.g);
  EXPECT_EQ(bottomRowFirst[2], p.r);

  EXPECT_EQ(clip.privateName, "PXBITMAP RAW FORMAT");
  TPxBitmap raw;
  TPxMemoryStream rawStream(clip.privateData);
  ASSERT_TRUE(raw.LoadRAWFromBufferOrStream(nullptr, &rawStream));
  EXPECT_EQ(raw.Width(), 3);
  // Raw pixel (2,1) is layer pixel (3,2), shifted by the box origin (1,1).
  EXPECT_EQ(raw.GetPixel24(2, 1), before.GetPixel24(3, 2));

  // The cut fills only the selected box with the view's background colour; every other pixel keeps
  // its old value.
  const TRGB bg = ColorToTRGB(view.Background);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) {
      const bool in = x >= 1 && x <= 3 && y >= 1 && y <= 2;
      EXPECT_EQ(view.PxBitmap()->GetPixel24(x, y), in ? bg : before.GetPixel24(x, y)) << x << "," << y;
    }
  std::string caption;
  ASSERT_TRUE(proc->UndoCaption(0, caption));
  EXPECT_EQ(caption, "SelCutToClip");
}

// For 10 pixels, 1 bit needs 2 bytes padded to 4, 8 bits need 10 bytes padded to 12, and 24 bits
// need 30 bytes padded to 32. The palette adds 4 bytes per colour.
TEST(FrameCut, DIBDepthAndPaletteFollowThePixelFormat) {
  struct Case {
    TPxPixelFormat format;
    int bits, colours, rowBytes;
  };
  // A 10 x 2 layer, all selected: 1- and 8-bit rows keep their depth with a
  // palette, other formats go out as 24-bit.
  for (const Case c : {Case{px1g, 1, 2, 4}, Case{px8g, 8, 256, 12}, Case{px16g, 24, 0, 32}}) {
    TImageView view(4, 4);
    // A non-legacy layer keeps px1g and px16g instead of being limited by platform storage.
    view.LegacyBitmap = false;
    view.LayersAdd(10, 2, c.format);
    view.PxBitmap()->Fill(0);
    view.SetSelectionMaskDepth(1);
    view.SelectRect(0, 0, 9, 1, 255);
    TImageProc* proc = Proc(view);
    FakeClipboard clip;
    proc->Clipboard = &clip;
    // Passing false asks for the DIB only, so no private record is written.
    ASSERT_TRUE(proc->SelCutToClip(false)) << int(c.format);
    EXPECT_TRUE(clip.privateData.empty());  // no internal format asked for
    ASSERT_EQ(clip.dib.size(), 40u + 4 * c.colours + 2 * c.rowBytes) << int(c.format);
    EXPECT_EQ(clip.dib[14], c.bits);
    // Offset 32 holds the number of palette colours used, 0 when there is no palette.
    EXPECT_EQ(Le32(clip.dib, 32), c.colours);
    if (c.colours == 256) {
      // In the gray palette, entry 200 holds 200 in each of its three colour bytes.
      EXPECT_EQ(Le32(clip.dib, 40 + 4 * 200), 200 * 0x010101);
    }
    if (c.colours == 2) {
      // Offset 44 is palette entry 1 (40 + 4), which is white in the 1-bit palette.
      EXPECT_EQ(Le32(clip.dib, 44), 0xFFFFFF);
    }
  }
}

// A busy clipboard is one whose Open always fails. A refusing one opens but rejects the DIB. In
// both cases the cut fails, the private record is never written and the image is unchanged.
TEST(FrameCut, BusyOrRefusingClipboardLeavesTheImage) {
  for (bool busy : {true, false}) {
    TImageView view(4, 4);
    PaintPattern(*view.PxBitmap(), 2);
    TPxBitmap before(*view.PxBitmap());
    view.SelectRect(0, 0, 1, 1, 255);
    TImageProc* proc = Proc(view);
    FakeClipboard clip;
    clip.failOpens = busy ? 1000 : 0;
    clip.refuseDIB = !busy;
    proc->Clipboard = &clip;
    EXPECT_FALSE(proc->SelCutToClip(true));
    if (busy) {
      // The cut gives up after 10 failed Open attempts and never reaches Empty.
      EXPECT_EQ(clip.openCalls, 10);
      EXPECT_EQ(clip.emptyCalls, 0);
    } else {
      // After SetDIB is refused, the clipboard is still closed once.
      EXPECT_EQ(clip.closeCalls, 1);
    }
    EXPECT_TRUE(clip.privateData.empty());
    EXPECT_TRUE(SamePixels(*view.PxBitmap(), before));
  }
}

}  // namespace
}  // namespace velmora
