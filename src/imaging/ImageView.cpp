/*
 * Keeps a stack of layers, a viewport and a selection mask, and hands out callbacks when the image
 * changes. Each stack operation that adds, removes, moves, clears or loads layers creates a
 * DropPreviewsOnExit guard first, so the screen cache is emptied on every exit, including a throw.
 * The selection mask is kept the size of the current bitmap: AdaptSelection runs whenever the
 * current layer changes and whenever SelectionMask() is asked for an existing mask. Zoom, scroll
 * and size changes go through the viewport and repaint only when it reports a change.
 */
#include "imaging/ImageView.h"

#include <algorithm>
#include <stdexcept>

#include "imaging/PxMask.h"
#include "imaging/PxStream.h"
#include "imaging/ScreenCache.h"

namespace velmora {

namespace {

// List operations change which pixels lie where: whatever the screen
// composite kept goes when one ends, however it ends.
class DropPreviewsOnExit {
public:
  explicit DropPreviewsOnExit(TImageView& view) : fView(view) {}
  ~DropPreviewsOnExit() { fView.DropScreenPreviews(); }
  DropPreviewsOnExit(const DropPreviewsOnExit&) = delete;
  DropPreviewsOnExit& operator=(const DropPreviewsOnExit&) = delete;

private:
  TImageView& fView;
};

}  // namespace

TImageView::TImageView(int clientWidth, int clientHeight)
    : fViewport(fStack, clientWidth, clientHeight) {
  // The bitmap is at least 1 x 1 even for a zero client size. The platform bitmap is released only
  // when EncapsulateTBitmap succeeds; otherwise the unique_ptr frees it.
  auto platform = std::make_unique<TPxPlatformBitmap>(std::max(ClientWidth(), 1),
                                                      std::max(ClientHeight(), 1), 24);
  auto bmp = std::make_unique<TPxBitmap>();
  if (bmp->EncapsulateTBitmap(platform.get(), true)) platform.release();
  auto layer = fStack.NewLayer(bmp.get(), true);
  // The layer has been given the bitmap, so the local owner lets go of it.
  bmp.release();
  layer->VisibleBox = false;
  layer->Locked = true;
  fStack.Reset(std::move(layer));
  // The selection is fitted to the new current bitmap before the change callbacks run, so they
  // never see a mask of the old size.
  fStack.OnCurrentChanged = [this] {
    if (fSelected) AdaptSelection();
    CallBitmapChangeEvents();
    Redraw();
  };
}

TImageView::~TImageView() {
  // Components first learn that the view goes away, then go themselves;
  // only then do the layers (whose buffers they may point at) die.
  auto events = fBitmapChangeEvents;
  // The loop runs over a copy; a handler that an earlier callback unregistered is skipped. The
  // second argument, true, tells handlers the view is going away.
  for (auto& [handle, event] : events)
    if (fBitmapChangeEvents.count(handle) != 0 && event) event(this, true);
  fProc.reset();
  fIO.reset();
  fStack.DestroyAll();
}

// --- layer list -------------------------------------------------------------

int TImageView::LayersAdd() {
  DropPreviewsOnExit drop(*this);
  // Clear() then fills whatever bitmap is current with Background, drops its alpha and repaints.
  const int index = fStack.Add(fStack.NewLayer(PxBitmap(), false));
  Clear();
  return index;
}

int TImageView::LayersAdd(int width, int height, TPxPixelFormat format) {
  DropPreviewsOnExit drop(*this);
  std::unique_ptr<TPxLayer> layer = fStack.NewLayer(nullptr, false);
  // The buffer is prepared for the format before any pixels are allocated.
  fStack.PrepareNewBuffer(layer->Bitmap, format);
  layer->Bitmap->Allocate(width, height, format);
  return fStack.Add(std::move(layer));
}

int TImageView::LayersAdd(TPxBitmap* bitmap, bool doCopy) {
  DropPreviewsOnExit drop(*this);
  std::unique_ptr<TPxLayer> layer;
  // Without a source bitmap the layer gets a fresh empty bitmap. With doCopy it gets a copy.
  // Otherwise it takes the caller's bitmap itself.
  if (doCopy || bitmap == nullptr) {
    layer = fStack.NewLayer(nullptr, false);
    if (bitmap != nullptr) {
      fStack.PrepareNewBuffer(layer->Bitmap, bitmap->PixelFormat());
      layer->Bitmap->Assign(bitmap);
    }
  } else {
    layer = fStack.NewLayer(bitmap, true);
  }
  return fStack.Add(std::move(layer));
}

int TImageView::LayersAdd(const std::string& fileName, int posX, int posY) {
  DropPreviewsOnExit drop(*this);
  if (!fIO) throw std::runtime_error("Cannot load \"" + fileName + "\" into a new layer: the view has no input/output component");
  const int previous = LayersCurrent();
  // The file is loaded into the current layer. On a false return or a throw, the added layer is
  // removed and the previous current layer is restored; a throw is passed on.
  const int index = LayersAdd();
  bool loaded = false;
  try {
    loaded = fIO->LoadFileToCurrentLayer(fileName);
  } catch (...) {
    LayersRemove(index);
    SetLayersCurrent(previous);
    throw;
  }
  if (!loaded) {
    LayersRemove(index);
    SetLayersCurrent(previous);
    return -1;
  }
  // The position is set only after a successful load.
  Layers(index)->PosX = posX;
  Layers(index)->PosY = posY;
  return index;
}

void TImageView::LayersInsert(int position) {
  DropPreviewsOnExit drop(*this);
  fStack.Insert(position);
}

int TImageView::LayersCreateFromSelection() {
  DropPreviewsOnExit drop(*this);
  const int c = LayersCurrent();
  // With no selection, or an empty one, the copy shares the source's pixels and keeps its
  // position.
  if (const TPxMask* selection = fSelected ? SelectionMask() : nullptr;
      selection == nullptr || selection->IsEmpty()) {
    // A plain copy shares the pixels until one of the two is written: no
    // new block is made or filled.
    fStack.StoreCurrentBitmap();
    const TPxLayer* src = Layers(c);
    std::unique_ptr<TPxLayer> copy = fStack.NewLayer(nullptr, false);
    // The minimum file size is carried over only for bitmaps not located in pxTBitmap.
    if (src->Bitmap->Location() != pxTBitmap) copy->Bitmap->SetMinFileSize(src->Bitmap->MinFileSize());
    copy->Bitmap->SetLocation(src->Bitmap->Location());
    copy->Bitmap->Assign(src->Bitmap);
    copy->PosX = src->PosX;
    copy->PosY = src->PosY;
    return fStack.Add(std::move(copy));
  }
  // LayersAdd may change the current layer, so the source is made current again. The mask fetched
  // next is then adapted to the source's size.
  const int r = LayersAdd();
  SetLayersCurrent(c);
  TPxLayer* src = Layers(c);
  TPxLayer* dst = Layers(r);
  TPxMask* mask = fSelected ? SelectionMask() : nullptr;
  if (mask == nullptr || mask->IsEmpty()) {
    dst->Bitmap->Assign(src->Bitmap);
    dst->PosX = src->PosX;
    dst->PosY = src->PosY;
  } else {
    // A 1-bit mask uses the variant that is passed Background; an 8-bit mask does not.
    if (mask->BitsPerPixel == 1)
      src->Bitmap->CopyWithMask1(dst->Bitmap, mask, Background);
    else
      src->Bitmap->CopyWithMask1(dst->Bitmap, mask);
    // The new layer sits at the mask's top-left corner, offset by the source's position. For
    // example, X1 = 10 and PosX = 5 give PosX = 15.
    dst->PosX = mask->X1 + src->PosX;
    dst->PosY = mask->Y1 + src->PosY;
  }
  // The new layer is current on return.
  SetLayersCurrent(r);
  return r;
}

void TImageView::LayersRemove(int idx) {
  DropPreviewsOnExit drop(*this);
  fStack.Remove(idx);
}

void TImageView::LayersClear() {
  DropPreviewsOnExit drop(*this);
  fStack.Clear();
  Clear();
}

void TImageView::LayersMove(int curIndex, int newIndex) {
  DropPreviewsOnExit drop(*this);
  fStack.Move(curIndex, newIndex);
}

void TImageView::LayersSaveToStream(TPxStream* stream) const { fStack.SaveToStream(stream); }

bool TImageView::LayersLoadFromStream(TPxStream* stream) {
  DropPreviewsOnExit drop(*this);
  return fStack.LoadFromStream(stream);
}

// --- the current image ------------------------------------------------------

void TImageView::Clear() {
  if (TPxBitmap* current = PxBitmap()) {
    current->Fill(static_cast<double>(Background));
    current->RemoveAlphaChannel(false, Background);
  }
  Update();
}

void TImageView::RemoveAlphaChannel(bool merge) {
  if (TPxBitmap* current = PxBitmap()) current->RemoveAlphaChannel(merge, Background);
  // The previews are dropped, but nothing is repainted.
  DropScreenPreviews();
}

void TImageView::Update() {
  DropScreenPreviews();
  Redraw();
}

void TImageView::Redraw() {
  // The scroll position is clamped first, since zoom or size may have left it out of range.
  fViewport.ClampScroll();
  if (OnRepaint) OnRepaint();
}

void TImageView::DropScreenPreviews() {
  if (fScreenCache) fScreenCache->Clear();
}

void TImageView::CallBitmapChangeEvents() {
  // A callback may unregister itself or another one while we run.
  auto events = fBitmapChangeEvents;
  for (auto& [handle, event] : events)
    if (fBitmapChangeEvents.count(handle) != 0 && event) event(this, false);
}

int TImageView::RegisterBitmapChangeEvent(TPxBitmapChangeEvent event) {
  // Handles come from a counter that only increments, so an unregistered handle is not handed out
  // again.
  const int handle = fNextEventHandle++;
  fBitmapChangeEvents.emplace(handle, std::move(event));
  return handle;
}

void TImageView::UnregisterBitmapChangeEvent(int handle) { fBitmapChangeEvents.erase(handle); }

void TImageView::ImageChange() {
  DropScreenPreviews();
  if (OnImageChange) OnImageChange(this);
}

void TImageView::Click() {
  if (OnClick) OnClick(this);
}

// --- zoom and scroll --------------------------------------------------------

void TImageView::SetZoom(double zoom) {
  if (fViewport.SetZoom(zoom)) Redraw();
}

void TImageView::Fit() {
  if (fViewport.Fit()) Redraw();
}

void TImageView::WheelZoom(bool zoomIn) {
  // The zoom event receives the target zoom before it is applied.
  const double next = fViewport.WheelZoomTarget(zoomIn);
  const TPxZoomEvent& event = zoomIn ? OnZoomIn : OnZoomOut;
  if (event) event(this, next);
  SetZoom(next);
}

// Both repaint only on a real change: the widget reports its size and
// scroll position from inside its own paint.
void TImageView::SetClientSize(int width, int height) {
  if (fViewport.SetClientSize(width, height)) Redraw();
}

void TImageView::SetViewXY(int x, int y) {
  if (fViewport.SetViewXY(x, y)) Redraw();
}

// --- selection --------------------------------------------------------------

TPxMask* TImageView::SelectionMask() {
  // The mask is created lazily at fSelectionMaskDepth. With no image, it stays unallocated (width
  // 0).
  if (!fSelectionMask) {
    fSelectionMask = std::make_unique<TPxMask>();
    if (PxBitmap() != nullptr && !PxBitmap()->IsEmpty())
      fSelectionMask->Allocate(PxBitmap()->Width(), PxBitmap()->Height(), fSelectionMaskDepth);
  } else {
    AdaptSelection();
  }
  return fSelectionMask.get();
}

void TImageView::AdaptSelection() {
  if (!fSelectionMask) return;
  const int w = PxBitmap() != nullptr ? PxBitmap()->Width() : 0;
  const int h = PxBitmap() != nullptr ? PxBitmap()->Height() : 0;
  TPxMask& mask = *fSelectionMask;
  // Example: a 100 x 80 mask and an image shrunk to 50 x 80 give x2 = min(99, 49) = 49, so columns
  // 50..99 are lost. When the image grows, the new area is unselected. A zero width or height
  // leaves the result unallocated.
  if (mask.Width == w && mask.Height == h) return;
  // The mask always has the image's size: keep what lies inside the new
  // size, top-left aligned.
  TPxMask adapted;
  if (w > 0 && h > 0) adapted.Allocate(w, h, mask.BitsPerPixel);
  if (!mask.IsEmpty() && adapted.Width > 0) {
    const int x2 = std::min(mask.X2, w - 1), y2 = std::min(mask.Y2, h - 1);
    for (int y = mask.Y1; y <= y2; ++y)
      for (int x = mask.X1; x <= x2; ++x) {
        const uint8_t v = mask.GetPixel(x, y);
        if (v != 0) adapted.SetPixel(x, y, v);
      }
  }
  adapted.Full = mask.Full;
  mask = std::move(adapted);
  // A mask left empty also ends the selection.
  if (mask.IsEmpty()) fSelected = false;
}

void TImageView::DeSelect() {
  fSelected = false;
  if (fSelectionMask) fSelectionMask->Empty();
  Update();
}

void TImageView::SetSelectionMaskDepth(int bits) {
  // Any value other than 1 means 8. A changed depth discards the mask and the selection, and the
  // next SelectionMask() builds a new mask.
  bits = bits == 1 ? 1 : 8;
  if (bits == fSelectionMaskDepth) return;
  fSelectionMaskDepth = bits;
  fSelected = false;
  fSelectionMask.reset();
}

void TImageView::SetSelectionIntensity(int v) { fSelectionIntensity = std::clamp(v, 0, 255); }

void TImageView::SelectRect(int x1, int y1, int x2, int y2, int value) {
  TPxMask* mask = SelectionMask();
  // An unallocated mask (no image) ignores the request.
  if (mask->Width == 0) return;
  // A negative value means the view's intensity; values above 255 become 255. The corners are put
  // in order, so x1 > x2 works.
  const int v = value < 0 ? fSelectionIntensity : std::min(value, 255);
  mask->SetRect(std::min(x1, x2), std::min(y1, y2), std::max(x1, x2), std::max(y1, y2),
                static_cast<uint8_t>(v));
  fSelected = !mask->IsEmpty();
  Update();
}

void TImageView::SaveSelectionToStream(TPxStream* stream) const {
  // The stream holds a flag byte (0 or 1), followed by the mask only when the flag is 1.
  const uint8_t flag = fSelected && fSelectionMask ? 1 : 0;
  stream->Write(&flag, 1);
  if (flag) fSelectionMask->SaveToStream(stream);
}

bool TImageView::LoadSelectionFromStream(TPxStream* stream) {
  uint8_t flag = 0;
  // Flags other than 0 or 1 are rejected. Flag 0 ends the selection.
  if (!stream->ReadExact(&flag, 1) || flag > 1) return false;
  if (flag == 0) {
    DeSelect();
    return true;
  }
  auto mask = std::make_unique<TPxMask>();
  // If reading the mask fails, the existing selection is left untouched.
  if (!mask->LoadFromStream(stream)) return false;
  fSelectionMask = std::move(mask);
  fSelected = !fSelectionMask->IsEmpty();
  // A loaded mask is fitted to the current image's size.
  AdaptSelection();
  Update();
  return true;
}

// --- components -------------------------------------------------------------

void TImageView::SetProcComponent(std::unique_ptr<TPxViewComponent> component) {
  fProc = std::move(component);
}

void TImageView::SetIOComponent(std::unique_ptr<TPxViewIOComponent> component) {
  fIO = std::move(component);
}

}  // namespace velmora
