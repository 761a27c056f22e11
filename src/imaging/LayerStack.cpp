/*
 * Keeps a picture's layers in an owned list, bottom first, together with the index of the current
 * layer and its live buffer, which may not yet be stored back into that layer. Every operation
 * that changes the list first calls StoreCurrentBitmap. It then calls MarkNoCurrent before
 * SetCurrent, so that SetCurrent neither stores a buffer into a layer that has shifted nor ignores
 * an index equal to the stale one. A mask layer sits directly above its owner, and Insert, Remove,
 * Move and Merge keep the pair together. MergeTo composes two layers row by row through MergeSide
 * into one 24-bit image with alpha; Merge wraps it as a list operation.
 */
#include "imaging/LayerStack.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "imaging/PxRecord.h"
#include "imaging/PxStream.h"
#include "imaging/Render.h"

namespace velmora {

// The two settings are held by reference, so later changes by the owner are seen here; the owner
// must outlive the stack.
TLayerStack::TLayerStack(const TPxScreenMapping* screen, const bool& legacyBitmap,
                         const bool& selectConstrains)
    : fScreen(screen), fLegacyBitmap(legacyBitmap), fSelectConstrains(selectConstrains) {}

TLayerStack::~TLayerStack() { DestroyAll(); }

void TLayerStack::DestroyAll() {
  // Only the pointer is dropped; the buffer is owned by a layer or freed with it.
  fCurrentBitmap = nullptr;
  fCurrent = -1;
  fLayers.clear();
}

void TLayerStack::Reset(std::unique_ptr<TPxLayer> first) {
  fLayers.clear();
  fLayers.push_back(std::move(first));
  fCurrent = 0;
  // The live buffer starts as the layer's own, so StoreCurrentBitmap has nothing to store until
  // another buffer is set.
  fCurrentBitmap = fLayers[0]->Bitmap;
}

int TLayerStack::IndexOf(const TPxLayer* layer) const {
  for (size_t i = 0; i < fLayers.size(); ++i)
    if (fLayers[i].get() == layer) return static_cast<int>(i);
  return -1;
}

TPxLayer* TLayerStack::Find(const TGUID& guid) const {
  for (const auto& l : fLayers)
    if (l->GUID == guid) return l.get();
  return nullptr;
}

TPxLayer* TLayerStack::Current() const {
  if (fCurrent < 0 || fCurrent >= Count()) return nullptr;
  return fLayers[static_cast<size_t>(fCurrent)].get();
}

TPxBitmap* TLayerStack::BufferOf(int i) const {
  // While a layer is current, its live buffer may differ from At(i)->Bitmap until
  // StoreCurrentBitmap runs.
  if (i == fCurrent && fCurrentBitmap) return fCurrentBitmap;
  return At(i)->Bitmap;
}

void TLayerStack::StoreCurrentBitmap() {
  TPxLayer* cur = Current();
  // Nothing to store when no layer is current, no live buffer is set, or the layer already holds
  // it.
  if (cur == nullptr || fCurrentBitmap == nullptr || cur->Bitmap == fCurrentBitmap) return;
  // The layer's old buffer is freed only when the layer owns it; then the layer takes the live
  // buffer.
  if (cur->FreeBitmapOnDestroy) delete cur->Bitmap;
  cur->Bitmap = fCurrentBitmap;
}

void TLayerStack::MarkNoCurrent() {
  fCurrent = -1;
  fCurrentBitmap = nullptr;
}

void TLayerStack::SetCurrent(int v) {
  // The test compares the requested index, not the one the walk below may settle on.
  if (v < 0 || v >= Count() || v == fCurrent) return;
  StoreCurrentBitmap();
  // With fSelectConstrains on, this walks down to the nearest selectable layer, stopping at 0:
  // asking for 3 when layers 3 and 2 are unselectable and 1 is selectable makes 1 current.
  for (;;) {
    fCurrent = v;
    if (fLayers[static_cast<size_t>(v)]->Selectable || v == 0 || !fSelectConstrains) break;
    --v;
  }
  fCurrentBitmap = fLayers[static_cast<size_t>(fCurrent)]->Bitmap;
  if (OnCurrentChanged) OnCurrentChanged();
}

std::unique_ptr<TPxLayer> TLayerStack::NewLayer(TPxBitmap* templateBitmap, bool justAssign) const {
  return std::make_unique<TPxLayer>(fScreen, templateBitmap, justAssign);
}

// Platform bitmaps hold only some formats (16-bit gray would be cut to 8);
// the others stay in ordinary storage rather than fail or lose precision.
void TLayerStack::PrepareNewBuffer(TPxBitmap* bmp, TPxPixelFormat format) const {
  switch (format) {
    case px1g:
    case px8p:
    case px8g:
    case px24RGB:
    case px32RGB:
      // The setting is read at call time, so buffers prepared before a change keep their storage.
      if (fLegacyBitmap) bmp->SetLocation(pxTBitmap);
      break;
    default:
      break;
  }
}

int TLayerStack::Add(std::unique_ptr<TPxLayer> layer) {
  fLayers.push_back(std::move(layer));
  const int index = Count() - 1;
  // SetCurrent may settle on a lower layer when the new one is unselectable; the index returned is
  // still the new layer's.
  SetCurrent(index);
  return index;
}

std::unique_ptr<TPxLayer> TLayerStack::Take(int index) {
  auto it = fLayers.begin() + index;
  std::unique_ptr<TPxLayer> layer = std::move(*it);
  fLayers.erase(it);
  return layer;
}

void TLayerStack::Insert(int position) {
  if (position < 0 || position > Count()) return;
  // Inserting at a mask's index would split it from its owner at position-1, so the new layer goes
  // below the owner instead.
  if (position < Count() && position > 0 && fLayers[static_cast<size_t>(position)]->IsMask)
    --position;
  StoreCurrentBitmap();
  // The new layer gets a new buffer shaped like the current one, which was just stored back.
  fLayers.insert(fLayers.begin() + position, NewLayer(fCurrentBitmap, false));
  // Indices above position have shifted; without this SetCurrent could store the live buffer into
  // the wrong layer or ignore position as already current.
  MarkNoCurrent();
  SetCurrent(position);
}

void TLayerStack::Remove(int idx) {
  if (Count() < 2 || idx < 0 || idx >= Count()) return;
  StoreCurrentBitmap();
  TPxLayer* current = Current();
  // A mask directly above idx is removed with it.
  const bool withMask = idx + 1 < Count() && fLayers[static_cast<size_t>(idx) + 1]->IsMask;
  const bool currentGone = current == fLayers[static_cast<size_t>(idx)].get() ||
                           (withMask && current == fLayers[static_cast<size_t>(idx) + 1].get());
  if (currentGone) MarkNoCurrent();
  // The mask goes first, so idx still names its owner.
  if (withMask) Take(idx + 1);
  Take(idx);
  if (currentGone) {
    // The layer that slid into idx becomes current, or the new top when idx was the top.
    SetCurrent(std::min(idx, Count() - 1));
  } else {
    // The current layer survived but may have moved down one or two places.
    const int now = IndexOf(current);
    if (now != fCurrent) {
      MarkNoCurrent();
      SetCurrent(now);
    }
  }
}

void TLayerStack::Clear() {
  StoreCurrentBitmap();
  // Ensures SetCurrent(0) runs even when 0 was already current, reloading the live buffer from
  // layer 0.
  MarkNoCurrent();
  while (Count() > 1) fLayers.pop_back();
  SetCurrent(0);
  // Expects at least one layer; layer 0 survives and is reset in place.
  TPxLayer* layer0 = fLayers[0].get();
  layer0->SetDefaults();
  layer0->VisibleBox = false;
  layer0->Locked = true;
}

void TLayerStack::Move(int curIndex, int newIndex) {
  const int count = Count();
  // The source index is the caller's to get right; a wrong one is ignored
  // rather than read out of range.
  if (newIndex < 0 || newIndex >= count || curIndex < 0 || curIndex >= count) return;
  StoreCurrentBitmap();
  TPxLayer* current = Current();
  MarkNoCurrent();

  TPxLayer* mask = curIndex + 1 < count && fLayers[static_cast<size_t>(curIndex) + 1]->IsMask
                       ? fLayers[static_cast<size_t>(curIndex) + 1].get()
                       : nullptr;
  // Moving an owner one up would land it beside its own mask again; the target is pushed past the
  // mask. With [A, B, M, C], moving B from 1 to 2 becomes 3 and gives [A, C, B, M].
  if (mask != nullptr && newIndex == curIndex + 1) newIndex = curIndex + 2;
  std::unique_ptr<TPxLayer> layer = Take(curIndex);
  TPxLayer* moved = layer.get();
  // The list is one shorter after Take, so the target is clamped to its end.
  fLayers.insert(fLayers.begin() + std::min(newIndex, Count()), std::move(layer));
  if (mask != nullptr) {
    // A mask layer travels with its owner, directly above it.
    std::unique_ptr<TPxLayer> m = Take(IndexOf(mask));
    fLayers.insert(fLayers.begin() + IndexOf(moved) + 1, std::move(m));
  }
  // The layer current before the move stays current at its new index.
  SetCurrent(IndexOf(current));
}

void TLayerStack::SaveToStream(TPxStream* stream) const {
  TRecordWriter head;
  // Header: layer count, then the current index.
  head.U32(static_cast<uint32_t>(Count()));
  head.I32(fCurrent);
  head.WriteTo(stream);
  // Layers are written bottom to top, the order LoadFromStream reads them back in.
  for (const auto& l : fLayers) {
    // The current buffer is the current layer's; save what is shown.
    l->SaveInfo(stream, true);
  }
}

bool TLayerStack::LoadFromStream(TPxStream* stream) {
  TRecordReader head(stream);
  const uint32_t count = head.U32();
  const int32_t current = head.I32();
  // A count larger than the bytes left is rejected before any layer is made, so a damaged header
  // cannot drive the loop past the data.
  if (!head.Ok() || count == 0 || count > static_cast<uint64_t>(stream->Remaining())) return false;

  // Layers are built in a separate list, so a failure part way leaves the stack untouched.
  std::vector<std::unique_ptr<TPxLayer>> loaded;
  for (uint32_t i = 0; i < count; ++i) {
    auto layer = NewLayer(nullptr, false);
    if (!layer->LoadInfo(stream)) return false;
    // The format is known only now; a move that fails keeps the pixels.
    PrepareNewBuffer(layer->Bitmap, layer->Bitmap->PixelFormat());
    loaded.push_back(std::move(layer));
  }
  MarkNoCurrent();
  fLayers = std::move(loaded);
  // A stored index out of range falls back to layer 0.
  SetCurrent(current >= 0 && current < Count() ? current : 0);
  return true;
}

// --- merges --------------------------------------------------------------------

bool TLayerStack::Merge(int layer0, int layer1, bool removeUpperLayer, TResampleFilter filter,
                        TColor background) {
  const int count = Count();
  if (layer0 == layer1 || layer0 < 0 || layer1 < 0 || layer0 >= count || layer1 >= count)
    return false;
  const int lo = std::min(layer0, layer1), hi = std::max(layer0, layer1);
  StoreCurrentBitmap();
  // The merged layer gets a new buffer shaped from layer0's, which MergeTo then reallocates to the
  // union size.
  std::unique_ptr<TPxLayer> merged = NewLayer(fLayers[static_cast<size_t>(layer0)]->Bitmap, false);
  if (!MergeTo(layer0, layer1, merged->Bitmap, filter, background)) return false;
  const TPxLayer& lower = *fLayers[static_cast<size_t>(lo)];
  const TPxLayer& upper = *fLayers[static_cast<size_t>(hi)];
  // Above the base layer, the result is placed at the union's top-left, matching MergeTo's origin;
  // for layer 0 the position is not taken from the inputs.
  if (lo > 0) {
    merged->PosX = std::min(lower.PosX, upper.PosX);
    merged->PosY = std::min(lower.PosY, upper.PosY);
  }
  merged->Locked = lower.Locked;
  merged->VisibleBox = lower.VisibleBox;
  merged->Selectable = lower.Selectable;
  MarkNoCurrent();
  // The upper layer and its mask go first; lo < hi, so index lo stays valid for the replacement.
  if (removeUpperLayer) {
    if (hi + 1 < Count() && fLayers[static_cast<size_t>(hi + 1)]->IsMask) Take(hi + 1);
    Take(hi);
  }
  fLayers[static_cast<size_t>(lo)] = std::move(merged);
  return true;
}

namespace {

// One side of a merge: the layer's image at its drawn size and where it is.
struct MergeSide {
  const TPxBitmap* bmp = nullptr;
  // Holds the resampled copy when the layer is drawn at another size than its buffer.
  TPxBitmap resized;
  const TPxBitmap* alpha = nullptr;  // null: 255 everywhere
  int64_t x = 0, y = 0;
  int w = 0, h = 0;
  int transparency = 255;
  // One row of the layer in 24-bit colour, and its alpha in a, reloaded per union row.
  std::vector<TRGB> pix;
  std::vector<uint8_t> a;

  // False when the resized copy cannot be made (the merge must not drop
  // the layer then).
  bool Init(const TPxLayer& layer, const TPxBitmap* buffer, TResampleFilter filter) {
    x = layer.PosX;
    y = layer.PosY;
    transparency = std::clamp(layer.Transparency, 0, 255);
    bmp = buffer;
    // w and h stay 0, so the layer's column span [x, x) is empty.
    if (!buffer || buffer->IsEmpty()) return true;  // contributes nothing
    const int lw = layer.Width(), lh = layer.Height();
    // The buffer is resampled to the layer's drawn size before composing.
    if (lw != buffer->Width() || lh != buffer->Height()) {
      if (!ResampleRect(*buffer, 0, 0, buffer->Width(), buffer->Height(), lw, lh, filter, true,
                        &resized))
        return false;
      bmp = &resized;
    }
    w = bmp->Width();
    h = bmp->Height();
    alpha = bmp->AlphaChannelIfAny();
    // An alpha channel that does not match the image or is not 8-bit gray is ignored, and the
    // layer counts as opaque.
    if (alpha && (alpha->Width() != w || alpha->Height() != h || alpha->PixelFormat() != px8g))
      alpha = nullptr;
    pix.resize(w);
    a.resize(w);
    return true;
  }

  // Loads union row y: the layer's row, or the fill colour with alpha 0
  // when the row lies outside the layer.
  void LoadRow(int64_t uy, TRGB fill) {
    // r is the union row in the layer's own coordinates.
    const int64_t r = uy - y;
    if (r >= 0 && r < h) {
      ReadRow24(*bmp, static_cast<int>(r), 0, w, pix.data());
      if (alpha)
        std::memcpy(a.data(), alpha->ReadRow(static_cast<int>(r)), static_cast<size_t>(w));
      else
        std::fill(a.begin(), a.end(), uint8_t(255));
    } else {
      std::fill(pix.begin(), pix.end(), fill);
      std::fill(a.begin(), a.end(), uint8_t(0));
    }
  }
};

}  // namespace

bool TLayerStack::MergeTo(int layer0, int layer1, TPxBitmap* destination, TResampleFilter filter,
                          TColor background) const {
  const int count = Count();
  if (!destination || layer0 == layer1 || layer0 < 0 || layer1 < 0 || layer0 >= count ||
      layer1 >= count)
    return false;
  const int lo = std::min(layer0, layer1), hi = std::max(layer0, layer1);
  const TPxLayer& lower = *At(lo);
  const TPxLayer& upper = *At(hi);
  const TPxBitmap* lowerBuf = BufferOf(lo);
  const TPxBitmap* upperBuf = BufferOf(hi);
  MergeSide L, U;
  if (!L.Init(lower, lowerBuf, filter) || !U.Init(upper, upperBuf, filter)) return false;
  // Bring every coordinate to >= 0 keeping the relative positions.
  if (L.x < 0) U.x -= L.x, L.x = 0;
  if (L.y < 0) U.y -= L.y, L.y = 0;
  if (U.x < 0) L.x -= U.x, U.x = 0;
  if (U.y < 0) L.y -= U.y, U.y = 0;
  const int64_t right = std::max(L.x + L.w, U.x + U.w);
  const int64_t bottom = std::max(L.y + L.h, U.y + U.h);
  const bool first = lo == 0;
  // Against the base layer the result starts at 0 and keeps the empty margin: L at x 5 width 10
  // and U at x 8 width 10 give width 18 from 0, or width 13 from 5 otherwise.
  const int64_t ox = first ? 0 : std::min(L.x, U.x), oy = first ? 0 : std::min(L.y, U.y);
  const int64_t w64 = right - ox, h64 = bottom - oy;
  // A union that is empty or too wide for int fails before any allocation.
  if (w64 <= 0 || h64 <= 0 || w64 > INT_MAX || h64 > INT_MAX) return false;
  const int w = static_cast<int>(w64), h = static_cast<int>(h64);

  // Write in place unless the destination is one of the inputs.
  TPxBitmap scratch;
  // Input rows are read while output rows are written, so an output that is also an input gets a
  // scratch image first.
  const bool aliased = destination == lowerBuf || destination == upperBuf;
  TPxBitmap* out = aliased ? &scratch : destination;
  if (out->Width() != w || out->Height() != h || out->PixelFormat() != px24RGB || out->IsEmpty())
    if (!out->Allocate(w, h, px24RGB)) return false;
  // An alpha channel left from earlier use that does not fit the new size or format is removed
  // first.
  if (TPxBitmap* old = out->AlphaChannelIfAny();
      old && (old->Width() != w || old->Height() != h || old->PixelFormat() != px8g))
    out->RemoveAlphaChannel(false, background);
  TPxBitmap* outAlpha = out->AlphaChannel();
  if (!outAlpha || outAlpha->IsEmpty()) return false;
  outAlpha->SetFull(false);

  const TRGB fill = ColorToTRGB(background);
  // The upper layer's blend operation, as drawn for its buffer; normal when it has none.
  const TPxRenderOperation op =
      upperBuf ? DrawnOperation(*upperBuf, upper.Operation) : pxlNormal;
  // Column spans in union coordinates.
  const int64_t lx0 = L.x, lx1 = L.x + L.w, ux0 = U.x, ux1 = U.x + U.w;
  // Sorted unique column boundaries cut each row into spans over which the set of covering layers
  // does not change, so each span is tested once at its first column.
  std::vector<int64_t> cuts{ox, ox + w, lx0, lx1, ux0, ux1};
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  for (int row = 0; row < h; ++row) {
    const int64_t uy = row + oy;
    // A side with no pixels has empty row vectors and is never read, since its span is empty.
    if (L.w > 0) L.LoadRow(uy, fill);
    if (U.w > 0) U.LoadRow(uy, fill);
    TRGB* d = reinterpret_cast<TRGB*>(out->GetRow(row));
    uint8_t* da = outAlpha->GetRow(row);
    for (size_t k = 0; k + 1 < cuts.size(); ++k) {
      const int64_t a = std::max(cuts[k], ox), b = std::min(cuts[k + 1], ox + w);
      if (a >= b) continue;
      const int n = static_cast<int>(b - a);
      TRGB* dp = d + (a - ox);
      uint8_t* ap = da + (a - ox);
      const bool inL = a >= lx0 && a < lx1, inU = a >= ux0 && a < ux1;
      if (inL && inU) {
        // Where both layers cover the span, the upper layer is composed over the lower with the
        // operation and both opacities.
        MergeOverRow(U.pix.data() + (a - ux0), U.a.data() + (a - ux0), U.transparency,
                     L.pix.data() + (a - lx0), L.a.data() + (a - lx0), L.transparency, op, row, dp,
                     ap, n);
      } else if (inL || inU) {
        MergeSide& s = inL ? L : U;
        const int64_t off = a - (inL ? lx0 : ux0);
        // Three bytes per pixel; the alpha is the smaller of the pixel's alpha and the layer's
        // transparency.
        std::memcpy(dp, s.pix.data() + off, static_cast<size_t>(n) * 3);
        for (int i = 0; i < n; ++i)
          ap[i] = static_cast<uint8_t>(std::min<int>(s.a[off + i], s.transparency));
      } else {
        // Columns outside both layers get the background colour, fully transparent.
        std::fill(dp, dp + n, fill);
        std::memset(ap, 0, static_cast<size_t>(n));
      }
    }
  }
  outAlpha->SyncFull();
  // When the channel reports full after the rows are written, it is removed and the result is
  // plain 24-bit.
  if (outAlpha->Full()) out->RemoveAlphaChannel(false, background);
  if (aliased) {
    destination->Assign(&scratch);
    // The assign must leave the destination at the union size, or the merge counts as failed.
    if (destination->Width() != w || destination->Height() != h) return false;
  }
  return true;
}


}  // namespace velmora
