#include "imaging/ImageView.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "imaging/PxMask.h"
#include "imaging/PxStream.h"
#include "imaging/ScreenCache.h"

namespace velmora {

namespace {

int ClampToInt(double v) {
  if (!(v > std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  if (!(v < std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  return static_cast<int>(v);
}

constexpr double kWheelStep = 1.25;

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

TImageView::TImageView(int clientWidth, int clientHeight) {
  fClientWidth = std::max(clientWidth, 0);
  fClientHeight = std::max(clientHeight, 0);
  auto platform = std::make_unique<TPxPlatformBitmap>(std::max(fClientWidth, 1),
                                                      std::max(fClientHeight, 1), 24);
  auto bmp = std::make_unique<TPxBitmap>();
  if (bmp->EncapsulateTBitmap(platform.get(), true)) platform.release();
  auto layer = std::make_unique<TPxLayer>(this, bmp.get(), true);
  bmp.release();
  layer->VisibleBox = false;
  layer->Locked = true;
  fLayers.push_back(std::move(layer));
  fLayersCurrent = 0;
  fPxBitmap = fLayers[0]->Bitmap;
}

TImageView::~TImageView() {
  // Components first learn that the view goes away, then go themselves;
  // only then do the layers (whose buffers they may point at) die.
  auto events = fBitmapChangeEvents;
  for (auto& [handle, event] : events)
    if (fBitmapChangeEvents.count(handle) != 0 && event) event(this, true);
  fProc.reset();
  fIO.reset();
  fPxBitmap = nullptr;
  fLayers.clear();
}

// --- layer list -------------------------------------------------------------

int TImageView::LayerIndex(const TPxLayer* layer) const {
  for (size_t i = 0; i < fLayers.size(); ++i)
    if (fLayers[i].get() == layer) return static_cast<int>(i);
  return -1;
}

TPxLayer* TImageView::FindLayer(const TGUID& guid) const {
  for (const auto& l : fLayers)
    if (l->GUID == guid) return l.get();
  return nullptr;
}

TPxLayer* TImageView::CurrentLayer() const {
  if (fLayersCurrent < 0 || fLayersCurrent >= LayersCount()) return nullptr;
  return fLayers[static_cast<size_t>(fLayersCurrent)].get();
}

void TImageView::StoreCurrentBitmap() {
  TPxLayer* cur = CurrentLayer();
  if (cur == nullptr || fPxBitmap == nullptr || cur->Bitmap == fPxBitmap) return;
  if (cur->FreeBitmapOnDestroy) delete cur->Bitmap;
  cur->Bitmap = fPxBitmap;
}

void TImageView::MarkNoCurrent() {
  fLayersCurrent = -1;
  fPxBitmap = nullptr;
}

void TImageView::SetLayersCurrent(int v) {
  if (v < 0 || v >= LayersCount() || v == fLayersCurrent) return;
  StoreCurrentBitmap();
  for (;;) {
    fLayersCurrent = v;
    if (fLayers[static_cast<size_t>(v)]->Selectable || v == 0 || !LayersSelectConstrains) break;
    --v;
  }
  fPxBitmap = fLayers[static_cast<size_t>(fLayersCurrent)]->Bitmap;
  if (fSelected) AdaptSelection();
  CallBitmapChangeEvents();
  Redraw();
}

TPxLayer* TImageView::NewLayer(TPxBitmap* templateBitmap, bool justAssign) {
  return new TPxLayer(this, templateBitmap, justAssign);
}

// Platform bitmaps hold only some formats (16-bit gray would be cut to 8);
// the others stay in ordinary storage rather than fail or lose precision.
void TImageView::PrepareNewBuffer(TPxBitmap* bmp, TPxPixelFormat format) const {
  switch (format) {
    case px1g:
    case px8p:
    case px8g:
    case px24RGB:
    case px32RGB:
      if (LegacyBitmap) bmp->SetLocation(pxTBitmap);
      break;
    default:
      break;
  }
}

int TImageView::AppendLayer(std::unique_ptr<TPxLayer> layer) {
  fLayers.push_back(std::move(layer));
  const int index = LayersCount() - 1;
  SetLayersCurrent(index);
  return index;
}

std::unique_ptr<TPxLayer> TImageView::TakeLayer(int index) {
  auto it = fLayers.begin() + index;
  std::unique_ptr<TPxLayer> layer = std::move(*it);
  fLayers.erase(it);
  return layer;
}

int TImageView::LayersAdd() {
  DropPreviewsOnExit drop(*this);
  const int index = AppendLayer(std::unique_ptr<TPxLayer>(NewLayer(fPxBitmap, false)));
  Clear();
  return index;
}

int TImageView::LayersAdd(int width, int height, TPxPixelFormat format) {
  DropPreviewsOnExit drop(*this);
  std::unique_ptr<TPxLayer> layer(NewLayer(nullptr, false));
  PrepareNewBuffer(layer->Bitmap, format);
  layer->Bitmap->Allocate(width, height, format);
  return AppendLayer(std::move(layer));
}

int TImageView::LayersAdd(TPxBitmap* bitmap, bool doCopy) {
  DropPreviewsOnExit drop(*this);
  std::unique_ptr<TPxLayer> layer;
  if (doCopy || bitmap == nullptr) {
    layer.reset(NewLayer(nullptr, false));
    if (bitmap != nullptr) {
      PrepareNewBuffer(layer->Bitmap, bitmap->PixelFormat());
      layer->Bitmap->Assign(bitmap);
    }
  } else {
    layer.reset(NewLayer(bitmap, true));
  }
  return AppendLayer(std::move(layer));
}

int TImageView::LayersAdd(const std::string& fileName, int posX, int posY) {
  DropPreviewsOnExit drop(*this);
  if (!fIO) throw std::runtime_error("Cannot load \"" + fileName + "\" into a new layer: the view has no input/output component");
  const int previous = fLayersCurrent;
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
  fLayers[static_cast<size_t>(index)]->PosX = posX;
  fLayers[static_cast<size_t>(index)]->PosY = posY;
  return index;
}

void TImageView::LayersInsert(int position) {
  DropPreviewsOnExit drop(*this);
  if (position < 0 || position > LayersCount()) return;
  if (position < LayersCount() && position > 0 && fLayers[static_cast<size_t>(position)]->IsMask)
    --position;
  StoreCurrentBitmap();
  std::unique_ptr<TPxLayer> layer(NewLayer(fPxBitmap, false));
  fLayers.insert(fLayers.begin() + position, std::move(layer));
  MarkNoCurrent();
  SetLayersCurrent(position);
}

int TImageView::LayersCreateFromSelection() {
  DropPreviewsOnExit drop(*this);
  const int c = fLayersCurrent;
  if (const TPxMask* selection = fSelected ? SelectionMask() : nullptr;
      selection == nullptr || selection->IsEmpty()) {
    // A plain copy shares the pixels until one of the two is written: no
    // new block is made or filled.
    StoreCurrentBitmap();
    const TPxLayer* src = fLayers[static_cast<size_t>(c)].get();
    std::unique_ptr<TPxLayer> copy(NewLayer(nullptr, false));
    if (src->Bitmap->Location() != pxTBitmap) copy->Bitmap->SetMinFileSize(src->Bitmap->MinFileSize());
    copy->Bitmap->SetLocation(src->Bitmap->Location());
    copy->Bitmap->Assign(src->Bitmap);
    copy->PosX = src->PosX;
    copy->PosY = src->PosY;
    return AppendLayer(std::move(copy));
  }
  const int r = LayersAdd();
  SetLayersCurrent(c);
  TPxLayer* src = fLayers[static_cast<size_t>(c)].get();
  TPxLayer* dst = fLayers[static_cast<size_t>(r)].get();
  TPxMask* mask = fSelected ? SelectionMask() : nullptr;
  if (mask == nullptr || mask->IsEmpty()) {
    dst->Bitmap->Assign(src->Bitmap);
    dst->PosX = src->PosX;
    dst->PosY = src->PosY;
  } else {
    if (mask->BitsPerPixel == 1)
      src->Bitmap->CopyWithMask1(dst->Bitmap, mask, Background);
    else
      src->Bitmap->CopyWithMask1(dst->Bitmap, mask);
    dst->PosX = mask->X1 + src->PosX;
    dst->PosY = mask->Y1 + src->PosY;
  }
  SetLayersCurrent(r);
  return r;
}

void TImageView::LayersRemove(int idx) {
  DropPreviewsOnExit drop(*this);
  if (LayersCount() < 2 || idx < 0 || idx >= LayersCount()) return;
  StoreCurrentBitmap();
  TPxLayer* current = CurrentLayer();
  const bool withMask = idx + 1 < LayersCount() && fLayers[static_cast<size_t>(idx) + 1]->IsMask;
  const bool currentGone = current == fLayers[static_cast<size_t>(idx)].get() ||
                           (withMask && current == fLayers[static_cast<size_t>(idx) + 1].get());
  if (currentGone) MarkNoCurrent();
  if (withMask) TakeLayer(idx + 1);
  TakeLayer(idx);
  if (currentGone) {
    SetLayersCurrent(std::min(idx, LayersCount() - 1));
  } else {
    const int now = LayerIndex(current);
    if (now != fLayersCurrent) {
      MarkNoCurrent();
      SetLayersCurrent(now);
    }
  }
}

void TImageView::LayersClear() {
  DropPreviewsOnExit drop(*this);
  StoreCurrentBitmap();
  MarkNoCurrent();
  while (LayersCount() > 1) fLayers.pop_back();
  SetLayersCurrent(0);
  TPxLayer* layer0 = fLayers[0].get();
  layer0->SetDefaults();
  layer0->VisibleBox = false;
  layer0->Locked = true;
  Clear();
}

void TImageView::LayersMove(int curIndex, int newIndex) {
  DropPreviewsOnExit drop(*this);
  const int count = LayersCount();
  // The source index is the caller's to get right; a wrong one is ignored
  // rather than read out of range.
  if (newIndex < 0 || newIndex >= count || curIndex < 0 || curIndex >= count) return;
  StoreCurrentBitmap();
  TPxLayer* current = CurrentLayer();
  MarkNoCurrent();

  TPxLayer* mask = curIndex + 1 < count && fLayers[static_cast<size_t>(curIndex) + 1]->IsMask
                       ? fLayers[static_cast<size_t>(curIndex) + 1].get()
                       : nullptr;
  if (mask != nullptr && newIndex == curIndex + 1) newIndex = curIndex + 2;
  std::unique_ptr<TPxLayer> layer = TakeLayer(curIndex);
  TPxLayer* moved = layer.get();
  fLayers.insert(fLayers.begin() + std::min(newIndex, LayersCount()), std::move(layer));
  if (mask != nullptr) {
    // A mask layer travels with its owner, directly above it.
    std::unique_ptr<TPxLayer> m = TakeLayer(LayerIndex(mask));
    fLayers.insert(fLayers.begin() + LayerIndex(moved) + 1, std::move(m));
  }
  SetLayersCurrent(LayerIndex(current));
}

void TImageView::LayersSaveToStream(TPxStream* stream) const {
  const uint32_t head[2] = {static_cast<uint32_t>(LayersCount()),
                            static_cast<uint32_t>(fLayersCurrent)};
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(head[i / 4] >> (8 * (i % 4)));
  stream->Write(bytes, sizeof bytes);
  for (const auto& l : fLayers) {
    // The view's buffer is the current layer's; save what is shown.
    l->SaveInfo(stream, true);
  }
}

bool TImageView::LayersLoadFromStream(TPxStream* stream) {
  DropPreviewsOnExit drop(*this);
  uint8_t bytes[8];
  if (!stream->ReadExact(bytes, sizeof bytes)) return false;
  auto u32 = [&](int at) {
    return static_cast<uint32_t>(bytes[at]) | (static_cast<uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<uint32_t>(bytes[at + 2]) << 16) | (static_cast<uint32_t>(bytes[at + 3]) << 24);
  };
  const uint32_t count = u32(0);
  const int32_t current = static_cast<int32_t>(u32(4));
  if (count == 0 || count > static_cast<uint64_t>(stream->Remaining())) return false;

  std::vector<std::unique_ptr<TPxLayer>> loaded;
  for (uint32_t i = 0; i < count; ++i) {
    auto layer = std::make_unique<TPxLayer>(this, nullptr, false);
    if (!layer->LoadInfo(stream)) return false;
    // The format is known only now; a move that fails keeps the pixels.
    PrepareNewBuffer(layer->Bitmap, layer->Bitmap->PixelFormat());
    loaded.push_back(std::move(layer));
  }
  MarkNoCurrent();
  fLayers = std::move(loaded);
  SetLayersCurrent(current >= 0 && current < LayersCount() ? current : 0);
  return true;
}

// --- the current image ------------------------------------------------------

void TImageView::Clear() {
  if (fPxBitmap != nullptr) {
    fPxBitmap->Fill(static_cast<double>(Background));
    fPxBitmap->RemoveAlphaChannel(false, Background);
  }
  Update();
}

void TImageView::RemoveAlphaChannel(bool merge) {
  if (fPxBitmap != nullptr) fPxBitmap->RemoveAlphaChannel(merge, Background);
  DropScreenPreviews();
}

void TImageView::Update() {
  DropScreenPreviews();
  Redraw();
}

void TImageView::Redraw() {
  ClampScroll();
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

int TImageView::ImageWidth() const { return fLayers.empty() ? 0 : fLayers[0]->Width(); }
int TImageView::ImageHeight() const { return fLayers.empty() ? 0 : fLayers[0]->Height(); }

int TImageView::ZoomedWidth() const {
  return ClampToInt(std::nearbyint(static_cast<double>(ImageWidth()) * fZoom / 100.0));
}

int TImageView::ZoomedHeight() const {
  return ClampToInt(std::nearbyint(static_cast<double>(ImageHeight()) * fZoom / 100.0));
}

int TImageView::OffsetX() const {
  const int zw = ZoomedWidth();
  return zw < fClientWidth ? (fClientWidth - zw) / 2 : -fViewX;
}

int TImageView::OffsetY() const {
  const int zh = ZoomedHeight();
  return zh < fClientHeight ? (fClientHeight - zh) / 2 : -fViewY;
}

int TImageView::XBmp2Scr(int x) const {
  return ClampToInt(OffsetX() + std::floor(static_cast<double>(x) * fZoom / 100.0));
}

int TImageView::YBmp2Scr(int y) const {
  return ClampToInt(OffsetY() + std::floor(static_cast<double>(y) * fZoom / 100.0));
}

int TImageView::XScr2Bmp(int x) const {
  return ClampToInt(std::floor((static_cast<double>(x) - OffsetX()) * 100.0 / fZoom));
}

int TImageView::YScr2Bmp(int y) const {
  return ClampToInt(std::floor((static_cast<double>(y) - OffsetY()) * 100.0 / fZoom));
}

void TImageView::ClampScroll() {
  fViewX = std::clamp(fViewX, 0, std::max(0, ZoomedWidth() - fClientWidth));
  fViewY = std::clamp(fViewY, 0, std::max(0, ZoomedHeight() - fClientHeight));
}

void TImageView::SetZoom(double zoom) {
  if (!(zoom > 0) || !std::isfinite(zoom)) return;
  // Keep the image point under the centre of the client area in place.
  const double cx = (fClientWidth / 2.0 - OffsetX()) / fZoom;
  const double cy = (fClientHeight / 2.0 - OffsetY()) / fZoom;
  fZoom = zoom;
  fViewX = ClampToInt(std::nearbyint(cx * fZoom - fClientWidth / 2.0));
  fViewY = ClampToInt(std::nearbyint(cy * fZoom - fClientHeight / 2.0));
  Redraw();
}

void TImageView::Fit() {
  const int w = ImageWidth(), h = ImageHeight();
  if (w <= 0 || h <= 0 || fClientWidth <= 0 || fClientHeight <= 0) return;
  fZoom = std::min(fClientWidth * 100.0 / w, fClientHeight * 100.0 / h);
  fViewX = fViewY = 0;
  Redraw();
}

void TImageView::WheelZoom(bool zoomIn) {
  const double next = zoomIn ? fZoom * kWheelStep : fZoom / kWheelStep;
  const TPxZoomEvent& event = zoomIn ? OnZoomIn : OnZoomOut;
  if (event) event(this, next);
  SetZoom(next);
}

// Both repaint only on a real change: the widget reports its size and
// scroll position from inside its own paint.
void TImageView::SetClientSize(int width, int height) {
  width = std::max(width, 0);
  height = std::max(height, 0);
  if (width == fClientWidth && height == fClientHeight) return;
  fClientWidth = width;
  fClientHeight = height;
  Redraw();
}

void TImageView::SetViewXY(int x, int y) {
  const int oldX = fViewX, oldY = fViewY;
  fViewX = x;
  fViewY = y;
  ClampScroll();
  if (fViewX != oldX || fViewY != oldY) Redraw();
}

// --- selection --------------------------------------------------------------

TPxMask* TImageView::SelectionMask() {
  if (!fSelectionMask) {
    fSelectionMask = std::make_unique<TPxMask>();
    if (fPxBitmap != nullptr && !fPxBitmap->IsEmpty())
      fSelectionMask->Allocate(fPxBitmap->Width(), fPxBitmap->Height(), fSelectionMaskDepth);
  } else {
    AdaptSelection();
  }
  return fSelectionMask.get();
}

void TImageView::AdaptSelection() {
  if (!fSelectionMask) return;
  const int w = fPxBitmap != nullptr ? fPxBitmap->Width() : 0;
  const int h = fPxBitmap != nullptr ? fPxBitmap->Height() : 0;
  TPxMask& mask = *fSelectionMask;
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
  if (mask.IsEmpty()) fSelected = false;
}

void TImageView::DeSelect() {
  fSelected = false;
  if (fSelectionMask) fSelectionMask->Empty();
  Update();
}

void TImageView::SetSelectionMaskDepth(int bits) {
  bits = bits == 1 ? 1 : 8;
  if (bits == fSelectionMaskDepth) return;
  fSelectionMaskDepth = bits;
  fSelected = false;
  fSelectionMask.reset();
}

void TImageView::SetSelectionIntensity(int v) { fSelectionIntensity = std::clamp(v, 0, 255); }

void TImageView::SelectRect(int x1, int y1, int x2, int y2, int value) {
  TPxMask* mask = SelectionMask();
  if (mask->Width == 0) return;
  const int v = value < 0 ? fSelectionIntensity : std::min(value, 255);
  mask->SetRect(std::min(x1, x2), std::min(y1, y2), std::max(x1, x2), std::max(y1, y2),
                static_cast<uint8_t>(v));
  fSelected = !mask->IsEmpty();
  Update();
}

void TImageView::SaveSelectionToStream(TPxStream* stream) const {
  const uint8_t flag = fSelected && fSelectionMask ? 1 : 0;
  stream->Write(&flag, 1);
  if (flag) fSelectionMask->SaveToStream(stream);
}

bool TImageView::LoadSelectionFromStream(TPxStream* stream) {
  uint8_t flag = 0;
  if (!stream->ReadExact(&flag, 1) || flag > 1) return false;
  if (flag == 0) {
    DeSelect();
    return true;
  }
  auto mask = std::make_unique<TPxMask>();
  if (!mask->LoadFromStream(stream)) return false;
  fSelectionMask = std::move(mask);
  fSelected = !fSelectionMask->IsEmpty();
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
