#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "imaging/ImageView.h"
#include "imaging/PxMask.h"
#include "processing/ImageProc.h"
#include "test_frame_util.h"

namespace velmora {
namespace {

using testing::FillAll;
using testing::PaintPattern;
using testing::RunFramed;
using testing::SamePixels;

// The main window's Undo and Redo commands.
void WindowUndo(TImageProc& proc) {
  proc.SaveRedo(pxuImage);
  proc.Undo(false);
  proc.ClearUndo();
}
void WindowRedo(TImageProc& proc) {
  proc.SaveUndo(pxuImage);
  proc.Redo();
  proc.ClearRedo();
}

// An operation that sets every byte of the current image to v.
void FillOp(TImageProc& proc, uint8_t v, const std::string& caption = "Fill") {
  ASSERT_TRUE(RunFramed(proc, {}, [v](TPxBitmap* b) { FillAll(b, v); }, nullptr, caption));
}

// A view of `layers` layers of 5 x 4, layer i painted with pattern i; the
// top layer is current.
std::unique_ptr<TImageView> MakeStack(int layers) {
  auto view = std::make_unique<TImageView>(5, 4);
  PaintPattern(*view->PxBitmap(), 0);
  for (int i = 1; i < layers; ++i) {
    view->LayersAdd();
    PaintPattern(*view->PxBitmap(), i * 10);
  }
  TImageProc* proc = Proc(*view);
  proc->SetUndoLimit(25);
  proc->SetUndoLocation(pxMemory);
  return view;
}

// Temporary files this process holds open (they are unlinked on creation,
// so they show as deleted links under /proc/self/fd).
int OpenTempFiles() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.find("velmora-") != std::string::npos) ++n;
  }
  return n;
}

TEST(Undo, LimitKeepsTheNewest25Of30AndUndoWalksBackThroughThem) {
  auto view = MakeStack(1);
  TImageProc& proc = *Proc(*view);
  std::vector<std::unique_ptr<TPxBitmap>> before;  // image before operation i (1-based)
  before.emplace_back();
  for (int i = 1; i <= 30; ++i) {
    before.push_back(std::make_unique<TPxBitmap>(*view->PxBitmap()));
    FillOp(proc, static_cast<uint8_t>(i), "op " + std::to_string(i));
  }
  ASSERT_EQ(proc.UndoCount(), 25);
  std::string caption;
  ASSERT_TRUE(proc.UndoCaption(24, caption));
  EXPECT_EQ(caption, "op 6");
  ASSERT_TRUE(proc.UndoCaption(0, caption));
  EXPECT_EQ(caption, "op 30");

  for (int k = 1; k <= 25; ++k) {
    WindowUndo(proc);
    ASSERT_TRUE(SamePixels(*view->PxBitmap(), *before[static_cast<size_t>(31 - k)])) << "undo " << k;
  }
  EXPECT_FALSE(proc.CanUndo());
  WindowUndo(proc);  // the 26th: nothing to restore
  EXPECT_TRUE(SamePixels(*view->PxBitmap(), *before[6]));
  EXPECT_EQ(proc.RedoCount(), 25);  // the redo stack is bounded by the same limit
}

TEST(Undo, UndoThenRedoOnTheSameLayerShowsTheImageAgain) {
  auto view = MakeStack(1);
  TImageProc& proc = *Proc(*view);
  FillOp(proc, 40);
  TPxBitmap shown(*view->PxBitmap());
  WindowUndo(proc);
  EXPECT_FALSE(SamePixels(*view->PxBitmap(), shown));
  WindowRedo(proc);
  EXPECT_TRUE(SamePixels(*view->PxBitmap(), shown));
  EXPECT_EQ(proc.RedoCount(), 0);
  EXPECT_EQ(proc.UndoCount(), 1);
}

TEST(Undo, LargeSnapshotsInTemporaryFilesComeBackByteForByte) {
  // Large enough to be copied to and from its file in several bands, with
  // rows that do not end on page boundaries; every row differs.
  auto view = std::make_unique<TImageView>(1501, 2003);
  testing::Paint24(*view->PxBitmap(), [](int x, int y) {
    const unsigned h = static_cast<unsigned>(x) * 2654435761u ^ static_cast<unsigned>(y) * 40503u;
    return TRGB{static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h >> 16), static_cast<uint8_t>(h >> 24)};
  });
  TImageProc& proc = *Proc(*view);
  proc.SetUndoLimit(25);
  const TPxBitmap original(*view->PxBitmap());
  FillOp(proc, 40);
  const TPxBitmap filled(*view->PxBitmap());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    WindowUndo(proc);
    EXPECT_TRUE(SamePixels(*view->PxBitmap(), original));
    WindowRedo(proc);
    EXPECT_TRUE(SamePixels(*view->PxBitmap(), filled));
  }
  proc.UndoRect(0, 0, 1500, 2002);
  EXPECT_TRUE(SamePixels(*view->PxBitmap(), original));
}

TEST(Undo, SnapshotsGoBackToTheLayerTheyCameFrom) {
  auto view = MakeStack(6);
  TImageProc& proc = *Proc(*view);
  TPxBitmap layer2(*view->Layers(2)->Bitmap), layer5(*view->Layers(5)->Bitmap);
  view->SetLayersCurrent(2);
  FillOp(proc, 77);
  view->SetLayersCurrent(5);

  WindowUndo(proc);  // restores layer 2 although layer 5 is current
  EXPECT_TRUE(SamePixels(*view->Layers(2)->Bitmap, layer2));
  EXPECT_TRUE(SamePixels(*view->Layers(5)->Bitmap, layer5));
  EXPECT_EQ(view->LayersCurrent(), 5);

  WindowRedo(proc);  // the redo entry was layer 5's own image
  EXPECT_TRUE(SamePixels(*view->Layers(5)->Bitmap, layer5));
  EXPECT_TRUE(SamePixels(*view->Layers(2)->Bitmap, layer2));
}

TEST(Undo, SnapshotOfARemovedLayerGoesToTheLastOne) {
  auto view = MakeStack(4);
  TImageProc& proc = *Proc(*view);
  view->SetLayersCurrent(3);
  TPxBitmap layer3(*view->PxBitmap());
  FillOp(proc, 5);
  view->LayersRemove(3);
  view->LayersRemove(2);
  view->SetLayersCurrent(0);
  proc.Undo(false);
  EXPECT_TRUE(SamePixels(*view->Layers(1)->Bitmap, layer3));
}

TEST(Undo, EmptyStackLeavesTheImageAndAddsOneRedoEntry) {
  auto view = MakeStack(1);
  TImageProc& proc = *Proc(*view);
  TPxBitmap shown(*view->PxBitmap());
  WindowUndo(proc);
  EXPECT_TRUE(SamePixels(*view->PxBitmap(), shown));
  EXPECT_EQ(proc.RedoCount(), 1);
  EXPECT_EQ(proc.UndoCount(), 0);
  // Out-of-range and negative positions do nothing either.
  proc.UndoAt(0, true);
  proc.RedoAt(5);
  proc.RedoAt(-1);
  proc.ClearUndoAt(-1);
  proc.ClearUndoAt(3);
  EXPECT_EQ(proc.RedoCount(), 1);
}

TEST(Undo, AlphaChannelFollowsTheSnapshot) {
  auto view = MakeStack(1);
  TImageProc& proc = *Proc(*view);
  TPxBitmap* img = view->PxBitmap();

  proc.SaveUndo(pxuImage);  // no alpha channel
  img->AlphaChannel()->Fill(90);
  proc.Undo(false);
  EXPECT_FALSE(img->HasAlphaChannel());

  img->AlphaChannel()->Fill(0);
  img->SetAlpha(1, 2, 33);
  proc.SaveUndo(pxuImage);
  img->RemoveAlphaChannel(false, 0);
  proc.Undo(false);
  ASSERT_TRUE(img->HasAlphaChannel());
  EXPECT_EQ(img->GetAlpha(1, 2), 33);
  EXPECT_EQ(img->GetAlpha(0, 0), 0);
}

TEST(Undo, SavingRules) {
  auto view = MakeStack(1);
  TImageProc& proc = *Proc(*view);
  std::vector<int> events;
  proc.OnSaveUndo = [&](void* sender, TPxUndoSource s) {
    EXPECT_EQ(sender, &proc);
    events.push_back(s);
  };

  proc.SaveRedo(pxuImage);  // the redo side fires nothing
  EXPECT_TRUE(events.empty());
  proc.SaveUndo(pxuLayer);
  proc.SaveUndoCaptioned("second", pxuImage);
  EXPECT_EQ(events, (std::vector<int>{pxuLayer, pxuImage}));
  // Peek counts from the oldest, UndoAt and captions from the newest.
  EXPECT_EQ(proc.UndoPeekAt(0), pxuLayer);
  EXPECT_EQ(proc.UndoPeekAt(1), pxuImage);
  EXPECT_EQ(proc.UndoPeekAt(2), pxuUnknown);
  EXPECT_EQ(proc.UndoPeekAt(-1), pxuUnknown);
  EXPECT_EQ(proc.RedoPeekAt(0), pxuImage);
  std::string caption = "x";
  ASSERT_TRUE(proc.UndoCaption(0, caption));
  EXPECT_EQ(caption, "second");
  ASSERT_TRUE(proc.UndoCaption(1, caption));
  EXPECT_EQ(caption, "");

  // A lower limit trims only on the next save.
  proc.SetUndoLimit(1);
  EXPECT_EQ(proc.UndoCount(), 2);
  proc.SaveUndo(pxuImage);
  EXPECT_EQ(proc.UndoCount(), 1);

  // Limit 0: nothing saved, no event.
  proc.SetUndoLimit(0);
  events.clear();
  proc.SaveUndo(pxuImage);
  proc.SaveUndoCaptioned("none", pxuImage);
  EXPECT_EQ(proc.UndoCount(), 1);
  EXPECT_TRUE(events.empty());
}

TEST(Undo, ImagesBelow2x2AreNeverSnapshotted) {
  TPxBitmap tiny(1, 5, px24RGB);
  TImageProc proc(&tiny);
  proc.SetUndoLimit(5);
  int events = 0;
  proc.OnSaveUndo = [&](void*, TPxUndoSource) { ++events; };
  proc.SaveUndo(pxuImage);  // nothing stored, but the event still fires
  EXPECT_EQ(proc.UndoCount(), 0);
  EXPECT_EQ(events, 1);
  proc.SaveUndoCaptioned("x", pxuImage);  // the captioned form does nothing at all
  EXPECT_EQ(events, 1);
  EXPECT_EQ(proc.UndoCount(), 0);
}

TEST(Undo, WithoutAViewTheOwnImageIsRestored) {
  TPxBitmap image(4, 3, px24RGB);
  PaintPattern(image, 7);
  TPxBitmap original(image);
  TImageProc proc(&image);
  EXPECT_FALSE(proc.AutoUndo);
  proc.SaveUndo(pxuImage);
  FillAll(&image, 0);
  proc.Undo(true);  // AutoRedo: the present state goes on the redo stack first
  EXPECT_TRUE(SamePixels(image, original));
  EXPECT_EQ(proc.RedoCount(), 1);
  EXPECT_EQ(proc.UndoCount(), 1);  // restoring does not remove the entry
  proc.Redo();
  EXPECT_EQ(image.GetPixel24(3, 2), (TRGB{0, 0, 0}));
}

TEST(Undo, UndoRectCopiesOneRectangleBack) {
  auto view = MakeStack(1);
  TImageProc& proc = *Proc(*view);
  TPxBitmap original(*view->PxBitmap());
  proc.SaveUndo(pxuImage);
  FillAll(view->PxBitmap(), 0);
  proc.UndoRect(3, 2, 1, 1);  // corners in any order: (1,1)-(3,2)
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) {
      const bool in = x >= 1 && x <= 3 && y >= 1 && y <= 2;
      EXPECT_EQ(view->PxBitmap()->GetPixel24(x, y), in ? original.GetPixel24(x, y) : TRGB{})
          << x << "," << y;
    }
  EXPECT_EQ(proc.UndoCount(), 1);
}

TEST(Undo, LayerRecordsAreRestoredByIdentity) {
  auto view = MakeStack(3);
  TImageProc& proc = *Proc(*view);
  view->SetLayersCurrent(1);
  TPxBitmap image1(*view->PxBitmap());
  proc.SaveUndo(pxuLayer);
  proc.SaveUndo(pxuFullLayer);

  for (int i = 0; i < 3; ++i) {
    TPxLayer* l = view->Layers(i);
    l->Transparency = 10 + i;
    l->Visible = false;
    l->Operation = pxlScreen;
    l->PosX = -7;
    l->Name = "changed";
  }
  FillAll(view->Layers(1)->Bitmap, 3);
  view->LayersAdd();  // a layer without a record keeps its state
  view->CurrentLayer()->Transparency = 99;
  view->LayersRemove(0);  // a record without its layer is skipped

  proc.UndoAt(1, false);  // pxuLayer: fields only
  EXPECT_EQ(view->Layers(0)->Transparency, 255);  // the former layer 1
  EXPECT_TRUE(view->Layers(0)->Visible);
  EXPECT_EQ(view->Layers(0)->Operation, pxlNormal);
  EXPECT_EQ(view->Layers(0)->PosX, 0);
  EXPECT_EQ(view->Layers(0)->Name, "");
  EXPECT_EQ(view->Layers(1)->Transparency, 255);
  EXPECT_EQ(view->Layers(2)->Transparency, 99);
  EXPECT_EQ(view->Layers(0)->Bitmap->GetPixel24(0, 0), (TRGB{3, 3, 3}));

  proc.UndoAt(0, false);  // pxuFullLayer: the then-current layer's image too
  EXPECT_TRUE(SamePixels(*view->Layers(0)->Bitmap, image1));
}

TEST(Undo, WholeStackAndSelectionSnapshots) {
  auto view = MakeStack(3);
  TImageProc& proc = *Proc(*view);
  TPxBitmap top(*view->PxBitmap());
  view->SelectRect(1, 1, 2, 2, 255);
  proc.SaveUndo(pxuObjectsAndLayers);
  proc.SaveUndo(pxuSelection);

  view->DeSelect();
  view->LayersRemove(2);
  view->LayersRemove(1);
  FillAll(view->PxBitmap(), 0);

  proc.Undo(false);  // the selection
  EXPECT_TRUE(view->Selected());
  EXPECT_EQ(view->SelectionMask()->GetPixel(2, 2), 255);
  EXPECT_EQ(view->SelectionMask()->GetPixel(3, 3), 0);

  proc.UndoAt(1, false);  // the whole stack
  ASSERT_EQ(view->LayersCount(), 3);
  EXPECT_TRUE(SamePixels(*view->Layers(2)->Bitmap, top));
  EXPECT_EQ(proc.AttachedPxBitmap(), view->PxBitmap());
}

TEST(Undo, TemporaryFilesLiveExactlyAsLongAsTheirSnapshots) {
  const int before = OpenTempFiles();
  {
    auto view = MakeStack(1);
    TImageProc& proc = *Proc(*view);
    proc.SetUndoLocation(pxMemory);  // MinFileSize 0 still sends snapshots to files
    proc.SaveUndo(pxuImage);
    proc.SaveUndo(pxuImage);
    EXPECT_EQ(OpenTempFiles(), before + 2);
    proc.ClearUndo();
    EXPECT_EQ(OpenTempFiles(), before + 1);
    proc.SaveRedo(pxuImage);
    proc.ClearAllUndo();
    EXPECT_EQ(OpenTempFiles(), before + 1);
  }  // the view destroys its component and the component its history
  EXPECT_EQ(OpenTempFiles(), before);
}

}  // namespace
}  // namespace velmora
