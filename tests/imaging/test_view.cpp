/*
 * Unit tests for the layered image view and its two stand-alone parts, the layer stack and the
 * viewport. Most tests build a view whose current layer's buffer is what PxBitmap() returns, and
 * check that this holds after each layer change. Other tests cover adding, removing, moving and
 * inserting layers, mask layers travelling with their owner, IO and processing components,
 * bitmap-change callbacks, stream round trips for the stack and the selection, and the zoom and
 * scroll arithmetic between screen, picture and layer coordinates.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include "imaging/ImageView.h"
#include "imaging/PxMask.h"
#include "imaging/PxStream.h"

namespace velmora {
namespace {

// A view with `count` layers named L0, L1, ... and layer `current` current.
struct Stack {
  TImageView view{8, 8};
  int repaints = 0;
  int changes = 0;

  Stack(int count, int current) {
    view.Layers(0)->Name = "L0";
    // LayersAdd returns the new layer's index, which is then used to name it.
    for (int i = 1; i < count; ++i) view.Layers(view.LayersAdd())->Name = "L" + std::to_string(i);
    view.SetLayersCurrent(current);
    view.OnRepaint = [this] { ++repaints; };
    view.RegisterBitmapChangeEvent([this](void*, bool) { ++changes; });
  }
  std::string Names() const {
    std::string s;
    for (int i = 0; i < view.LayersCount(); ++i) s += (i ? " " : "") + view.Layers(i)->Name;
    return s;
  }
  std::string Current() const { return view.CurrentLayer()->Name; }
  // Checked after every layer change: there must be a current layer, and the view's working buffer
  // must be that layer's bitmap.
  void ExpectInvariant() const {
    ASSERT_NE(view.CurrentLayer(), nullptr);
    EXPECT_EQ(view.PxBitmap(), view.CurrentLayer()->Bitmap);
  }
};

TEST(View, StartsWithOneLockedLayerAroundAPlatformBitmap) {
  TImageView v(40, 30);
  ASSERT_EQ(v.LayersCount(), 1);
  EXPECT_EQ(v.LayersCurrent(), 0);
  TPxLayer* l = v.Layers(0);
  EXPECT_EQ(v.CurrentLayer(), l);
  EXPECT_EQ(v.PxBitmap(), l->Bitmap);
  EXPECT_FALSE(l->VisibleBox);
  EXPECT_TRUE(l->Locked);
  EXPECT_EQ(l->Bitmap->PixelFormat(), px24RGB);
  EXPECT_EQ(l->Bitmap->Location(), pxTBitmap);
  EXPECT_EQ(l->Bitmap->Width(), 40);
  EXPECT_EQ(l->Bitmap->Height(), 30);
  EXPECT_EQ(v.Background, 8421504u);
  EXPECT_TRUE(v.EnableAlphaChannel);
  EXPECT_TRUE(v.LegacyBitmap);
  EXPECT_TRUE(v.LayersSelectConstrains);
  EXPECT_EQ(v.BackgroundStyle, pxbsSolid);
  EXPECT_EQ(v.MinBitmapSize, 2);
  EXPECT_EQ(v.SelectionMaskDepth(), 8);
  EXPECT_EQ(v.SelectionIntensity(), 255);
}

TEST(View, SetLayersCurrentIgnoresOutOfRangeAndSameIndexWithoutRepaint) {
  Stack s(3, 1);
  // Index 1 is already current, and -1, 3 and 100 fall outside the three layers, so none of these
  // calls changes anything or fires a callback.
  for (int v : {1, -1, 3, 100}) s.view.SetLayersCurrent(v);
  EXPECT_EQ(s.view.LayersCurrent(), 1);
  EXPECT_EQ(s.repaints, 0);
  EXPECT_EQ(s.changes, 0);
  // A real change gives exactly one repaint and one bitmap-change notice.
  s.view.SetLayersCurrent(2);
  EXPECT_EQ(s.view.LayersCurrent(), 2);
  EXPECT_EQ(s.repaints, 1);
  EXPECT_EQ(s.changes, 1);
  s.ExpectInvariant();
}

TEST(View, UnselectableLayerPassesTheChoiceDown) {
  Stack s(4, 0);
  s.view.Layers(3)->Selectable = false;
  s.view.Layers(2)->Selectable = false;
  // Layers 3 and 2 are unselectable, so the request moves down to the first selectable layer
  // below, which is 1.
  s.view.SetLayersCurrent(3);
  EXPECT_EQ(s.view.LayersCurrent(), 1);
  s.view.Layers(1)->Selectable = false;
  s.view.Layers(0)->Selectable = false;
  s.view.SetLayersCurrent(0);
  // With every layer unselectable the search ends at 0, which is taken anyway.
  s.view.SetLayersCurrent(3);
  EXPECT_EQ(s.view.LayersCurrent(), 0);  // layer 0 is always accepted
  // Turning the constraint off lets any in-range index be chosen, whatever Selectable says.
  s.view.LayersSelectConstrains = false;
  s.view.SetLayersCurrent(3);
  EXPECT_EQ(s.view.LayersCurrent(), 3);
  s.ExpectInvariant();
}

TEST(View, LayersRemoveCases) {
  struct Case {
    // Each case is a stack size, the index that starts current and the index to remove, followed
    // by the expected names bottom to top and the name of the layer current afterwards.
    int count, current, remove;
    const char* names;
    const char* current_after;
  } cases[] = {
      {5, 2, 2, "L0 L1 L3 L4", "L3"},     // the layer moving into idx becomes current
      {5, 4, 4, "L0 L1 L2 L3", "L3"},     // top removed: new top
      {5, 2, 0, "L1 L2 L3 L4", "L2"},     // below: same layer stays current
      {5, 2, 4, "L0 L1 L2 L3", "L2"},     // above: nothing changes
      {1, 0, 0, "L0", "L0"},              // the last layer stays
      {3, 1, -1, "L0 L1 L2", "L1"},
      {3, 1, 3, "L0 L1 L2", "L1"},
  };
  for (const Case& c : cases) {
    Stack s(c.count, c.current);
    s.view.LayersRemove(c.remove);
    // The streamed count/current/remove triple identifies the failing case.
    EXPECT_EQ(s.Names(), c.names) << c.count << "/" << c.current << "/" << c.remove;
    EXPECT_EQ(s.Current(), c.current_after) << c.count << "/" << c.current << "/" << c.remove;
    s.ExpectInvariant();
  }
}

TEST(View, LayersRemoveTakesTheMaskLayerAboveWithIt) {
  Stack s(4, 3);
  // A mask layer belongs to the layer just below it, so L2 is the mask of L1; removing L1 removes
  // both, leaving L0 and L3.
  s.view.Layers(2)->IsMask = true;
  s.view.LayersRemove(1);
  EXPECT_EQ(s.Names(), "L0 L3");
  EXPECT_EQ(s.Current(), "L3");
  s.ExpectInvariant();
}

TEST(View, LayersMoveCases) {
  struct Case {
    // Moves layer `from` to index `to`; current_index is where the current layer ends up, since it
    // is tracked by layer and not by index.
    int count, current, from, to;
    const char* names;
    int current_index;
  } cases[] = {
      {5, 1, 1, 3, "L0 L2 L3 L1 L4", 3},
      {5, 1, 1, 5, "L0 L1 L2 L3 L4", 1},   // target out of range
      {5, 1, 1, -1, "L0 L1 L2 L3 L4", 1},
      {5, 1, 4, 0, "L4 L0 L1 L2 L3", 2},   // another layer moves; the current one follows
      {5, 3, 3, 0, "L3 L0 L1 L2 L4", 0},
      {3, 0, 9, 1, "L0 L1 L2", 0},         // bad source: ignored, not read out of range
  };
  for (const Case& c : cases) {
    Stack s(c.count, c.current);
    s.view.LayersMove(c.from, c.to);
    EXPECT_EQ(s.Names(), c.names) << c.from << "->" << c.to;
    EXPECT_EQ(s.view.LayersCurrent(), c.current_index) << c.from << "->" << c.to;
    s.ExpectInvariant();
  }
}

TEST(View, LayersMoveCarriesTheMaskLayer) {
  Stack s(5, 1);
  // The owner and its mask move as one block, so "to" counts positions among blocks.
  s.view.Layers(2)->IsMask = true;  // L2 masks L1
  s.view.LayersMove(1, 2);          // one step up = above L3
  EXPECT_EQ(s.Names(), "L0 L3 L1 L2 L4");
  EXPECT_EQ(s.Current(), "L1");
  // L1 and its mask sit at 2 and 3; moving index 2 to the bottom gives L1 L2 L0 L3 L4.
  s.view.LayersMove(2, 0);
  EXPECT_EQ(s.Names(), "L1 L2 L0 L3 L4");
  s.ExpectInvariant();
}

TEST(View, LayersAddCopiesSizeAndFormatAndFillsWithBackground) {
  TImageView v(8, 8);
  // An explicit size and format: the view's first layer stays 8 x 8, and this new 640 x 480 layer
  // becomes current.
  v.LayersAdd(640, 480, px24RGB);
  v.CurrentLayer()->PosX = 30;
  v.CurrentLayer()->PosY = 40;
  v.CurrentLayer()->Transparency = 10;
  v.Background = RGBToColor(1, 2, 3);
  // With no arguments the new layer copies the current layer's size and format, but not its
  // position, transparency or alpha channel, and is filled with Background.
  const int r = v.LayersAdd();
  EXPECT_EQ(r, 2);
  EXPECT_EQ(v.LayersCurrent(), 2);
  TPxLayer* l = v.Layers(2);
  EXPECT_EQ(l->Bitmap->Width(), 640);
  EXPECT_EQ(l->Bitmap->Height(), 480);
  EXPECT_EQ(l->Bitmap->PixelFormat(), px24RGB);
  EXPECT_EQ(l->Bitmap->Location(), pxTBitmap);
  EXPECT_EQ(l->PosX, 0);
  EXPECT_EQ(l->PosY, 0);
  EXPECT_EQ(l->Transparency, 255);
  EXPECT_FALSE(l->Bitmap->HasAlphaChannel());
  for (auto [x, y] : {std::pair{0, 0}, {639, 479}, {320, 17}})
    EXPECT_EQ(l->Bitmap->GetPixel24(x, y), (TRGB{3, 2, 1}));
}

TEST(View, LayersAddOfABufferCopiesOrTakesIt) {
  TImageView v(8, 8);
  TPxBitmap mine(5, 4, px8g);
  mine.Fill(77);
  // true copies the caller's buffer, which stays the caller's; the layer gets its own bitmap with
  // the same format and pixels.
  EXPECT_EQ(v.LayersAdd(&mine, true), 1);
  EXPECT_NE(v.PxBitmap(), &mine);
  EXPECT_EQ(v.PxBitmap()->PixelFormat(), px8g);
  EXPECT_EQ(v.PxBitmap()->GetPixel8(4, 3), 77);

  auto* given = new TPxBitmap(2, 2, px24RGB);
  // false hands the heap buffer over, so the layer uses that very pointer and it must not be freed
  // by the test.
  EXPECT_EQ(v.LayersAdd(given, false), 2);
  EXPECT_EQ(v.PxBitmap(), given);  // the view frees it
  EXPECT_EQ(v.LayersCount(), 3);
}

TEST(View, NewLayersUsePlatformStorageOnlyForFormatsItHolds) {
  struct Case {
    TPxPixelFormat format;
    bool platform;
  } cases[] = {{px24RGB, true}, {px8g, true}, {px1g, true}, {px16g, false}, {px32f, false}};
  for (const Case& c : cases) {
    TImageView v(8, 8);
    v.LayersAdd(5, 3, c.format);
    EXPECT_EQ(v.PxBitmap()->PixelFormat(), c.format) << int(c.format);
    EXPECT_EQ(v.PxBitmap()->Width(), 5) << int(c.format);
    EXPECT_EQ(v.PxBitmap()->Location() == pxTBitmap, c.platform) << int(c.format);

    TPxBitmap src(2, 2, c.format);
    v.LayersAdd(&src, true);
    EXPECT_EQ(v.PxBitmap()->PixelFormat(), c.format) << int(c.format);
    EXPECT_EQ(v.PxBitmap()->Width(), 2) << int(c.format);

    // With LegacyBitmap off, new layers never use platform storage, even for formats it could
    // hold.
    v.LegacyBitmap = false;
    v.LayersAdd(5, 3, c.format);
    EXPECT_NE(v.PxBitmap()->Location(), pxTBitmap) << int(c.format);
  }
}

TEST(View, LayersAddOfAnUnallocatableSizeStillAddsAnEmptyLayer) {
  TImageView v(8, 8);
  // A zero width still adds a layer and returns its index; the bitmap is just empty.
  EXPECT_EQ(v.LayersAdd(0, 5, px24RGB), 1);
  EXPECT_TRUE(v.PxBitmap()->IsEmpty());
  v.Clear();  // nothing to fill, no crash
  // Copying the size of an empty current layer gives another empty layer, still counted as index
  // 2.
  EXPECT_EQ(v.LayersAdd(), 2);
  EXPECT_TRUE(v.PxBitmap()->IsEmpty());
}

TEST(View, LayersInsertBelowTheCurrentLayer) {
  Stack s(3, 2);
  // The new layer goes in at index 1 and becomes current, sized like the former current layer (8 x
  // 8).
  s.view.LayersInsert(1);
  s.view.CurrentLayer()->Name = "new";
  EXPECT_EQ(s.Names(), "L0 new L1 L2");
  EXPECT_EQ(s.view.LayersCurrent(), 1);
  EXPECT_EQ(s.view.PxBitmap()->Width(), 8);
  // Index 3 is L2, so L2 becomes the mask of L1 at index 2.
  s.view.Layers(3)->IsMask = true;
  // Inserting at 3 would split L1 from its mask, so the layer goes in at 2 instead.
  s.view.LayersInsert(3);  // never between a layer and its mask: below the owner
  s.view.CurrentLayer()->Name = "new2";
  EXPECT_EQ(s.Names(), "L0 new new2 L1 L2");
  EXPECT_EQ(s.view.LayersCurrent(), 2);
  s.ExpectInvariant();
}

TEST(View, CreateFromSelectionCopiesPixelsAndPositionOnly) {
  TImageView v(6, 4);
  TPxLayer* l0 = v.Layers(0);
  l0->Bitmap->Fill(RGBToColor(9, 8, 7));
  l0->Bitmap->SetPixel24(5, 3, TRGB{1, 2, 3});
  // Asking for the alpha channel creates it, so the copy below must carry it over.
  l0->Bitmap->AlphaChannel()->SetPixel8(2, 2, 100);
  l0->PosX = 12;
  l0->PosY = -3;
  l0->Transparency = 40;
  l0->Operation = pxlMul;
  l0->Visible = false;
  l0->Name = "base";

  // With nothing selected the whole current layer is copied into a new layer on top, which becomes
  // current.
  EXPECT_EQ(v.LayersCreateFromSelection(), 1);
  EXPECT_EQ(v.LayersCount(), 2);
  EXPECT_EQ(v.LayersCurrent(), 1);
  TPxLayer* l1 = v.Layers(1);
  EXPECT_EQ(v.PxBitmap(), l1->Bitmap);
  EXPECT_EQ(l1->Bitmap->GetPixel24(5, 3), (TRGB{1, 2, 3}));
  // The fill colour built from (9, 8, 7) reads back as {7, 8, 9}, the same reversed channel order.
  EXPECT_EQ(l1->Bitmap->GetPixel24(0, 0), (TRGB{7, 8, 9}));
  ASSERT_TRUE(l1->Bitmap->HasAlphaChannel());
  EXPECT_EQ(l1->Bitmap->AlphaChannel()->GetPixel8(2, 2), 100);
  EXPECT_EQ(l1->PosX, 12);
  EXPECT_EQ(l1->PosY, -3);
  // Only pixels, alpha and position are copied; transparency, blend operation, visibility and name
  // return to their defaults.
  EXPECT_EQ(l1->Transparency, 255);
  EXPECT_EQ(l1->Operation, pxlNormal);
  EXPECT_TRUE(l1->Visible);
  EXPECT_EQ(l1->Name, "");

  // Each call copies the layer that is current at the time.
  l1->Bitmap->SetPixel24(0, 0, TRGB{50, 50, 50});
  EXPECT_EQ(v.LayersCreateFromSelection(), 2);
  EXPECT_EQ(v.Layers(2)->Bitmap->GetPixel24(0, 0), (TRGB{50, 50, 50}));
}

TEST(View, CreateFromSelectionCutsToTheSelectedBox) {
  TImageView v(10, 10);
  v.Layers(0)->Bitmap->Fill(RGBToColor(200, 200, 200));
  v.Layers(0)->PosX = 100;
  // Corners are inclusive: x 2..5 and y 3..4 make a 4 x 2 box.
  v.SelectRect(2, 3, 5, 4);
  ASSERT_TRUE(v.Selected());
  const int r = v.LayersCreateFromSelection();
  TPxLayer* l = v.Layers(r);
  EXPECT_EQ(l->Bitmap->Width(), 4);
  EXPECT_EQ(l->Bitmap->Height(), 2);
  // The new layer's position is the source position plus the box corner: 100 + 2 = 102 and 0 + 3 =
  // 3.
  EXPECT_EQ(l->PosX, 102);
  EXPECT_EQ(l->PosY, 3);
  EXPECT_EQ(l->Bitmap->GetPixel24(3, 1), (TRGB{200, 200, 200}));
}

TEST(View, LayersClearLeavesOneClearedLayer0OfTheSameSize) {
  TImageView v(8, 8);
  // Layer 0 is given a size different from the view's, an alpha channel and non-default
  // properties, so the reset can be seen.
  v.Layers(0)->Bitmap->Allocate(800, 600, px24RGB);
  v.Layers(0)->Bitmap->AlphaChannel();
  v.Layers(0)->Transparency = 3;
  v.Layers(0)->Locked = false;
  v.Layers(0)->VisibleBox = true;
  v.Layers(0)->PosX = 7;
  v.Layers(0)->Name = "photo";
  v.LayersAdd();
  v.LayersAdd();
  int destroyed = 0;
  // Counts only notices that say a bitmap is being destroyed; clearing the stack is expected to
  // send none.
  v.RegisterBitmapChangeEvent([&](void*, bool destroying) { destroyed += destroying; });
  v.LayersClear();
  ASSERT_EQ(v.LayersCount(), 1);
  EXPECT_EQ(v.LayersCurrent(), 0);
  TPxLayer* l = v.Layers(0);
  EXPECT_EQ(v.PxBitmap(), l->Bitmap);
  // The surviving layer keeps its buffer size and name, drops its alpha channel, is filled with
  // Background and gets default flags, transparency and position.
  EXPECT_EQ(l->Bitmap->Width(), 800);
  EXPECT_EQ(l->Bitmap->Height(), 600);
  EXPECT_FALSE(l->Bitmap->HasAlphaChannel());
  EXPECT_EQ(l->Bitmap->GetPixel24(799, 599), ColorToTRGB(v.Background));
  EXPECT_TRUE(l->Locked);
  EXPECT_FALSE(l->VisibleBox);
  EXPECT_EQ(l->Transparency, 255);
  EXPECT_EQ(l->PosX, 0);
  EXPECT_EQ(l->Name, "photo");
  EXPECT_EQ(destroyed, 0);
}

TEST(View, ClearAndRemoveAlphaChannelActOnTheCurrentBuffer) {
  TImageView v(4, 4);
  v.PxBitmap()->Fill(0);
  v.PxBitmap()->AlphaChannel()->Fill(0);
  // Every alpha value is 0, so merging over Background gives exactly the Background colour.
  v.RemoveAlphaChannel(true);
  EXPECT_FALSE(v.PxBitmap()->HasAlphaChannel());
  EXPECT_EQ(v.PxBitmap()->GetPixel24(1, 1), ColorToTRGB(v.Background));  // merged over Background

  v.PxBitmap()->AlphaChannel();
  int repaints = 0;
  v.OnRepaint = [&] { ++repaints; };
  v.Background = RGBToColor(0, 0, 255);
  // Clear fills the current buffer with Background, drops its alpha channel and repaints once;
  // blue given as (0, 0, 255) reads back as {255, 0, 0}.
  v.Clear();
  EXPECT_FALSE(v.PxBitmap()->HasAlphaChannel());
  EXPECT_EQ(v.PxBitmap()->GetPixel24(3, 3), (TRGB{255, 0, 0}));
  EXPECT_EQ(repaints, 1);
}

// --- components and events ------------------------------------------------------

struct FakeIO : TPxViewIOComponent {
  TImageView* view;
  // kLoad gives the current buffer a 3 x 2 image, kFail reports failure, and kThrow throws as an
  // unreadable file would.
  enum { kLoad, kFail, kThrow } mode = kLoad;
  explicit FakeIO(TImageView* v) : view(v) {}
  bool LoadFileToCurrentLayer(const std::string& name) override {
    if (mode == kThrow) throw std::runtime_error("cannot open " + name);
    if (mode == kFail) return false;
    view->PxBitmap()->Allocate(3, 2, px24RGB);
    return true;
  }
};

TEST(View, LayersAddFromFileLoadsThroughTheIOComponent) {
  TImageView v(8, 8);
  // With no IO component the load throws and the stack is left as it was.
  EXPECT_THROW(v.LayersAdd(std::string("a.png"), 1, 2), std::runtime_error);
  EXPECT_EQ(v.LayersCount(), 1);

  auto io = std::make_unique<FakeIO>(&v);
  FakeIO* fake = io.get();
  v.SetIOComponent(std::move(io));
  // The loaded layer is placed at the given position and takes the size the loader gave it.
  EXPECT_EQ(v.LayersAdd(std::string("a.png"), 5, -6), 1);
  EXPECT_EQ(v.CurrentLayer()->PosX, 5);
  EXPECT_EQ(v.CurrentLayer()->PosY, -6);
  EXPECT_EQ(v.PxBitmap()->Width(), 3);

  // A failed load adds nothing and leaves the former layer current.
  fake->mode = FakeIO::kFail;
  // A failed load returns -1; neither it nor the throwing load may leave a layer behind or move
  // the current index.
  EXPECT_EQ(v.LayersAdd(std::string("b.png"), 0, 0), -1);
  fake->mode = FakeIO::kThrow;
  EXPECT_THROW(v.LayersAdd(std::string("c.png"), 0, 0), std::runtime_error);
  EXPECT_EQ(v.LayersCount(), 2);
  EXPECT_EQ(v.LayersCurrent(), 1);
  EXPECT_EQ(v.PxBitmap(), v.Layers(1)->Bitmap);
}

// Reads the view while it dies: ASan reports a use after free if the
// layers go first.
struct WatchingComponent : TPxViewComponent {
  TImageView* view;
  bool* toldFirst;
  int handle;
  WatchingComponent(TImageView* v, bool* told) : view(v), toldFirst(told) {
    handle = view->RegisterBitmapChangeEvent([this](void*, bool destroying) {
      // When the view reports that it is being destroyed, the single 8 x 8 layer must still be
      // there to read.
      if (destroying) *toldFirst = view->LayersCount() == 1 && view->PxBitmap()->Width() == 8;
    });
  }
  ~WatchingComponent() override {
    // The component is destroyed while the view's layers still exist, so it can still read them
    // and unregister.
    EXPECT_EQ(view->PxBitmap()->Width(), 8);
    view->UnregisterBitmapChangeEvent(handle);
  }
};

TEST(View, ComponentsAreToldAndDestroyedBeforeTheLayers) {
  bool told = false;
  {
    TImageView v(8, 8);
    v.SetProcComponent(std::make_unique<WatchingComponent>(&v, &told));
  }
  // told is only set true if the destroying notice arrived while the layers were intact.
  EXPECT_TRUE(told);
}

TEST(View, BitmapChangeCallbacksMayUnregisterWhileCalled) {
  TImageView v(8, 8);
  v.LayersAdd();
  int a = 0, b = 0;
  int ha = 0;
  // The handle is assigned before any callback runs, so the lambda unregisters itself on its first
  // call.
  ha = v.RegisterBitmapChangeEvent([&](void* sender, bool) {
    EXPECT_EQ(sender, &v);
    ++a;
    v.UnregisterBitmapChangeEvent(ha);
  });
  v.RegisterBitmapChangeEvent([&](void*, bool) { ++b; });
  // Two changes of the current layer: a sees only the first, b sees both, showing that the
  // unregistering did not skip or break the other callback.
  v.SetLayersCurrent(0);
  v.SetLayersCurrent(1);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
}

// --- whole stack and selection streams -------------------------------------------

TEST(View, LayerStackStreamRoundTripAndBrokenStreamKeepsTheStack) {
  Stack s(3, 1);
  s.view.Layers(2)->Bitmap->Fill(RGBToColor(5, 6, 7));
  s.view.Layers(2)->Operation = pxlScreen;
  TPxMemoryStream out;
  s.view.LayersSaveToStream(&out);

  TImageView other(4, 4);
  const std::vector<uint8_t>& bytes = out.Data();
  // Every strict prefix of the saved bytes, including the empty one, must fail and leave the 4 x 4
  // single-layer stack untouched.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    TPxMemoryStream broken(std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut));
    EXPECT_FALSE(other.LayersLoadFromStream(&broken)) << "cut at " << cut;
    ASSERT_EQ(other.LayersCount(), 1) << "cut at " << cut;
    EXPECT_EQ(other.PxBitmap(), other.Layers(0)->Bitmap);
    EXPECT_EQ(other.PxBitmap()->Width(), 4);
  }

  // The full stream is read from the start and must rebuild all three layers, the current index,
  // names, GUIDs, blend operations and pixels.
  out.Seek(0);
  ASSERT_TRUE(other.LayersLoadFromStream(&out));
  ASSERT_EQ(other.LayersCount(), 3);
  EXPECT_EQ(other.LayersCurrent(), 1);
  EXPECT_EQ(other.PxBitmap(), other.Layers(1)->Bitmap);
  EXPECT_EQ(other.Layers(2)->Name, "L2");
  EXPECT_EQ(other.Layers(2)->GUID, s.view.Layers(2)->GUID);
  EXPECT_EQ(other.Layers(2)->Operation, pxlScreen);
  EXPECT_EQ(other.Layers(2)->Bitmap->GetPixel24(7, 7), (TRGB{7, 6, 5}));
}

TEST(View, SelectionFollowsTheCurrentImageSize) {
  TImageView v(10, 10);
  v.SelectRect(3, 3, 9, 9, 200);
  TPxMask* m = v.SelectionMask();
  EXPECT_EQ(m->Width, 10);
  EXPECT_EQ(m->BitsPerPixel, 8);
  // The mask is as large as the image and holds the given intensity over the selected rectangle.
  EXPECT_EQ(m->GetPixel(9, 9), 200);

  // The new current layer is 20 x 5, so the mask is resized: rows past 4 are lost, columns 10 and
  // up are unselected, and the bottom edge becomes 4.
  v.LayersAdd(20, 5, px24RGB);  // the selection stays, cut to the new size
  EXPECT_TRUE(v.Selected());
  m = v.SelectionMask();
  EXPECT_EQ(m->Width, 20);
  EXPECT_EQ(m->Height, 5);
  EXPECT_EQ(m->GetPixel(9, 4), 200);
  EXPECT_EQ(m->GetPixel(10, 4), 0);
  EXPECT_EQ(m->Y2, 4);
  v.DeSelect();
  EXPECT_FALSE(v.Selected());
  v.SelectRect(0, 0, 1, 1);
  // Shrinking to 1 x 1 keeps the selection because pixel (0, 0) was in it.
  v.LayersAdd(1, 1, px24RGB);  // (0, 0) survives
  EXPECT_TRUE(v.Selected());
  v.SelectionMask()->Empty();
  // A rectangle wholly outside the 1 x 1 image selects nothing.
  v.SelectRect(4, 4, 4, 4);
  EXPECT_FALSE(v.Selected());  // outside the 1 x 1 image

  // With depth 1 new selections use a 1-bit mask.
  v.SetSelectionMaskDepth(1);
  v.SelectRect(0, 0, 0, 0);
  EXPECT_EQ(v.SelectionMask()->BitsPerPixel, 1);
}

TEST(View, SelectionStreamRoundTrip) {
  TImageView v(10, 10);
  v.SelectRect(1, 2, 3, 4, 128);
  TPxMemoryStream s;
  v.SaveSelectionToStream(&s);
  v.DeSelect();
  s.Seek(0);
  ASSERT_TRUE(v.LoadSelectionFromStream(&s));
  EXPECT_TRUE(v.Selected());
  EXPECT_EQ(v.SelectionMask()->GetPixel(3, 4), 128);
  EXPECT_EQ(v.SelectionMask()->X1, 1);

  TPxMemoryStream empty;
  EXPECT_FALSE(v.LoadSelectionFromStream(&empty));
  EXPECT_TRUE(v.Selected());
}

// --- zoom and scroll ------------------------------------------------------------------

TEST(View, ZoomIgnoresNonPositiveValues) {
  TImageView v(100, 100);
  v.SetZoom(15);
  // Zero, negative and NaN zooms are all dropped, leaving 15.
  for (double z : {0.0, -5.0, std::nan("")}) v.SetZoom(z);
  EXPECT_EQ(v.Zoom(), 15);
}

TEST(View, FitShowsTheWholePicture) {
  struct Case {
    int w, h;
    double zoom;
  } cases[] = {{2000, 300, 20}, {300, 2000, 17.5}, {200, 175, 200}};
  for (const Case& c : cases) {
    TImageView v(400, 350);
    v.PxBitmap()->Allocate(c.w, c.h, px24RGB);
    v.Fit();
    EXPECT_DOUBLE_EQ(v.Zoom(), c.zoom) << c.w << "x" << c.h;
    EXPECT_LE(v.ZoomedWidth(), 400);
    EXPECT_LE(v.ZoomedHeight(), 350);
  }
}

TEST(View, WheelZoomReportsBeforeApplying) {
  TImageView v(100, 100);
  double seen = 0, proposed = 0;
  // The handler sees the current zoom and the proposed one before the view switches to it.
  v.OnZoomIn = [&](void*, double z) {
    seen = v.Zoom();
    proposed = z;
  };
  v.WheelZoom(true);
  EXPECT_EQ(seen, 100);
  EXPECT_GT(proposed, 100);
  EXPECT_EQ(v.Zoom(), proposed);
}

TEST(View, ScreenGeometryCentresSmallPicturesAndScrollsLargeOnes) {
  TImageView v(100, 80);
  v.PxBitmap()->Allocate(50, 40, px24RGB);
  // 50 x 40 at 100 % in 100 x 80 is centred: offsets (100 - 50) / 2 = 25 and (80 - 40) / 2 = 20,
  // so picture x 10 is screen x 35.
  v.SetZoom(100);
  EXPECT_EQ(v.OffsetX(), 25);
  EXPECT_EQ(v.OffsetY(), 20);
  EXPECT_EQ(v.XBmp2Scr(10), 35);
  EXPECT_EQ(v.XScr2Bmp(35), 10);

  v.SetZoom(400);  // 200 x 160 on a 100 x 80 client
  // The zoomed picture is 200 wide in a 100 wide client, so ViewX is clamped to 200 - 100 = 100
  // and ViewY to 0; picture x 30 is 30 * 4 - 100 = 20 on screen.
  v.SetViewXY(1000, -4);
  EXPECT_EQ(v.ViewX(), 100);
  EXPECT_EQ(v.ViewY(), 0);
  EXPECT_EQ(v.XBmp2Scr(30), 20);
  EXPECT_EQ(v.XScr2Bmp(20), 30);
  v.CurrentLayer()->PosX = 10;
  // A layer at PosX 10 subtracts its position from picture coordinates: screen 20 is picture 30,
  // which is layer x 20.
  EXPECT_EQ(v.CurrentLayer()->ConvXScr2Bmp(20), 20);
  EXPECT_EQ(v.CurrentLayer()->ConvXBmp2Scr(20), 20);

  // A layer whose 10 x 10 buffer is drawn at 20 x 40 from (5, 5).
  v.LayersAdd(10, 10, px24RGB);
  TPxLayer* l = v.CurrentLayer();
  l->PosX = l->PosY = 5;
  l->SetWidth(20);
  l->SetHeight(40);
  // Picture x 15 is (15 - 5) * 10 / 20 = 5 in the buffer, and picture y 25 is (25 - 5) * 10 / 40 =
  // 5.
  EXPECT_EQ(l->ConvXScr2Bmp(v.XBmp2Scr(15)), 5);
  EXPECT_EQ(l->ConvYScr2Bmp(v.YBmp2Scr(25)), 5);
  EXPECT_EQ(l->ConvXBmp2Scr(5), v.XBmp2Scr(15));
  EXPECT_EQ(l->ConvYBmp2Scr(5), v.YBmp2Scr(25));
}

TEST(View, UnchangedSizeOrScrollDoesNotRepaint) {
  // The widget reports both from inside its paint; a repaint there would
  // loop forever.
  TImageView v(100, 80);
  v.PxBitmap()->Allocate(400, 400, px24RGB);
  int repaints = 0;
  v.OnRepaint = [&] { ++repaints; };
  // The same client size and a scroll that clamps to the present position change nothing, so
  // neither may repaint.
  v.SetClientSize(100, 80);
  v.SetViewXY(0, 0);
  v.SetViewXY(-3, -3);  // clamps back to (0, 0)
  EXPECT_EQ(repaints, 0);
  // Each real change of scroll or size repaints once, two in all.
  v.SetViewXY(10, 0);
  v.SetClientSize(90, 80);
  EXPECT_EQ(repaints, 2);
}

// The stack and the viewport stand on their own: no view, no screen. The
// stack tells of every change of the current layer; the viewport maps
// through layer 0's size, and layers map through the viewport.
TEST(LayerStack, WorksWithoutAViewAndTellsOfCurrentChanges) {
  // Named constants make the two bool arguments readable; the stack has no view, so nothing here
  // paints.
  const bool legacy = false, constrains = true;
  TLayerStack stack(nullptr, legacy, constrains);
  TViewport viewport(stack, 10, 10);
  auto first = std::make_unique<TPxLayer>(&viewport, nullptr, false);
  first->Bitmap->Allocate(4, 2, px24RGB);
  // Reset installs the first layer; callbacks are attached after it, so it is not counted as a
  // change.
  stack.Reset(std::move(first));
  int changes = 0;
  stack.OnCurrentChanged = [&] { ++changes; };
  // NewLayer is sized from the current buffer (4 x 2); adding it makes it current, one notice.
  EXPECT_EQ(stack.Add(stack.NewLayer(stack.CurrentBitmap(), false)), 1);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(stack.At(1)->Bitmap->Width(), 4);
  stack.SetCurrent(1);  // already current: no notice
  EXPECT_EQ(changes, 1);
  // Moving the current layer to the bottom changes its index, which counts as a change.
  stack.Move(1, 0);
  EXPECT_EQ(stack.CurrentIndex(), 0);
  EXPECT_EQ(changes, 2);
  // Removing the current layer makes the remaining one current and sends a third notice.
  stack.Remove(0);
  EXPECT_EQ(changes, 3);
  EXPECT_EQ(stack.Count(), 1);
  EXPECT_EQ(stack.CurrentBitmap(), stack.At(0)->Bitmap);

  // 4 x 2 at 200 % in 10 x 10: 8 x 4, centred at (1, 3).
  EXPECT_TRUE(viewport.SetZoom(200));
  EXPECT_FALSE(viewport.SetZoom(-1));
  EXPECT_EQ(viewport.ZoomedWidth(), 8);
  EXPECT_EQ(viewport.OffsetX(), 1);
  EXPECT_EQ(viewport.OffsetY(), 3);
  // Screen x 4 minus offset 1 is 3, halved at 200 % to picture x 1 by whole-number division.
  EXPECT_EQ(viewport.XScr2Bmp(4), 1);
  const auto layer = std::make_unique<TPxLayer>(&viewport, nullptr, false);
  layer->Bitmap->Allocate(2, 2, px24RGB);
  layer->PosX = 1;
  layer->SetWidth(4);  // drawn twice as wide as its buffer
  // Screen x 7 is picture x 3; minus PosX 1 gives 2, scaled by buffer 2 over drawn width 4 gives
  // buffer x 1.
  EXPECT_EQ(layer->ConvXScr2Bmp(1 + 2 * 3), 1);  // picture x 3 is buffer x 1
  // Layer 0 at position 0: buffer x 2 is 2 * 2 + 1 = 5 on screen.
  EXPECT_EQ(stack.At(0)->ConvXBmp2Scr(2), 5);
}

}  // namespace
}  // namespace velmora
