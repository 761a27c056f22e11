// The compositing methods of TImageView: drawing the stack (on screen and
// into a buffer), merging two layers and flattening the stack.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "imaging/ImageView.h"
#include "imaging/Parallel.h"
#include "imaging/Render.h"
#include "imaging/ScreenCache.h"

namespace velmora {

namespace {

// The live buffer of layer i: the view's PxBitmap for the current layer
// (the view may have swapped it in without storing it back yet).
TPxBitmap* BufferOf(const TImageView& view, int i) {
  if (i == view.LayersCurrent() && view.PxBitmap()) return view.PxBitmap();
  return view.Layers(i)->Bitmap;
}

bool AlphaInUse(const TPxBitmap& b, bool enableAlpha) {
  const TPxBitmap* a = b.AlphaChannelIfAny();
  return enableAlpha && a && !a->Full();
}

int ClampCoord(int64_t v) {
  // Far beyond any target; keeps the renderer's arithmetic in range.
  constexpr int64_t kLimit = int64_t(1) << 30;
  return static_cast<int>(std::clamp(v, -kLimit, kLimit));
}

// Where the stack is drawn: image coordinate x lands at
// offX + floor(x·zoom/100) (the view's own mapping).
struct StackTarget {
  TPxBitmap* bmp;
  int64_t offX, offY;
  double zoom;
  bool paintBackground;  // on screen: the view's background under the first layer
  int64_t MapX(int64_t x) const {
    return offX + static_cast<int64_t>(std::floor(static_cast<double>(x) * zoom / 100.0));
  }
  int64_t MapY(int64_t y) const {
    return offY + static_cast<int64_t>(std::floor(static_cast<double>(y) * zoom / 100.0));
  }
};

// An alpha channel of the wrong size on the current layer suppresses every
// composite rather than being read outside its rows.
bool CurrentAlphaMismatched(const TImageView& view) {
  const TPxBitmap* cur = view.PxBitmap();
  const TPxBitmap* a = cur ? cur->AlphaChannelIfAny() : nullptr;
  return a && (a->Width() != cur->Width() || a->Height() != cur->Height());
}

// The draws of the visible layers bottom to top, each layer's DrawingInfo
// brought up to date. Layers under one that replaces every target pixel
// (opaque, plain, covering the target) are left out, as is the background
// then. *background tells whether the background is painted first.
std::vector<TDrawCall> PlanStack(const TImageView& view, const StackTarget& t, bool* background) {
  std::vector<TDrawCall> calls;
  const TPxBitmap* target = t.bmp;
  const TPxLayer* base = view.Layers(0);
  size_t firstKept = 0;
  bool replaced = false;
  for (int i = 0; i < view.LayersCount(); ++i) {
    TPxLayer* layer = view.Layers(i);
    const TPxBitmap* buf = BufferOf(view, i);
    if (!layer->Visible || !buf || buf->IsEmpty()) continue;
    if (buf->Width() < view.MinBitmapSize && buf->Height() < view.MinBitmapSize) continue;
    const int bw = buf->Width(), bh = buf->Height();
    const int64_t lw = layer->Width(), lh = layer->Height();
    if (lw <= 0 || lh <= 0) continue;
    // Image-space rectangle and source rectangle.
    int64_t ix0 = layer->PosX, iy0 = layer->PosY, ix1 = ix0 + lw, iy1 = iy0 + lh;
    int64_t sx = 0, sy = 0, sw = bw, sh = bh;
    if (layer->Cropped) {
      const int64_t cx0 = std::max<int64_t>(ix0, base->PosX);
      const int64_t cy0 = std::max<int64_t>(iy0, base->PosY);
      const int64_t cx1 = std::min<int64_t>(ix1, int64_t(base->PosX) + base->Width());
      const int64_t cy1 = std::min<int64_t>(iy1, int64_t(base->PosY) + base->Height());
      if (cx0 >= cx1 || cy0 >= cy1) continue;
      const double fx = static_cast<double>(bw) / lw, fy = static_cast<double>(bh) / lh;
      sx = static_cast<int64_t>(std::nearbyint((cx0 - ix0) * fx));
      sy = static_cast<int64_t>(std::nearbyint((cy0 - iy0) * fy));
      sw = std::max<int64_t>(1, static_cast<int64_t>(std::nearbyint((cx1 - ix0) * fx)) - sx);
      sh = std::max<int64_t>(1, static_cast<int64_t>(std::nearbyint((cy1 - iy0) * fy)) - sy);
      ix0 = cx0, iy0 = cy0, ix1 = cx1, iy1 = cy1;
    }
    const int64_t dx0 = t.MapX(ix0), dy0 = t.MapY(iy0);
    const int64_t dw = t.MapX(ix1) - dx0, dh = t.MapY(iy1) - dy0;
    const bool resized = lw != bw || lh != bh || t.zoom != 100.0;
    TDrawCall c;
    c.source = buf;
    c.x = ClampCoord(dx0);
    c.y = ClampCoord(dy0);
    c.w = ClampCoord(dw);
    c.h = ClampCoord(dh);
    c.sx = static_cast<int>(sx);
    c.sy = static_cast<int>(sy);
    c.sw = static_cast<int>(sw);
    c.sh = static_cast<int>(sh);
    c.filter = !resized ? rfNone : (layer->UseResampleFilter ? layer->ResampleFilter : view.ZoomFilter);
    c.op = layer->Operation;
    c.transparency = layer->Transparency;
    c.enableAlpha = view.EnableAlphaChannel;
    TPxDrawingInfo& info = layer->DrawingInfo;
    info.XDst = c.x;
    info.YDst = c.y;
    info.WidthDst = c.w;
    info.HeightDst = c.h;
    info.XSrc = c.sx;
    info.YSrc = c.sy;
    info.WidthSrc = c.sw;
    info.HeightSrc = c.sh;
    const bool replaces = layer->Transparency >= 255 &&
                          !AlphaInUse(*buf, view.EnableAlphaChannel) &&
                          DrawnOperation(*buf, layer->Operation) == pxlNormal;
    const bool covers = c.x <= 0 && c.y <= 0 && int64_t(c.x) + c.w >= target->Width() &&
                        int64_t(c.y) + c.h >= target->Height() && c.w > 0 && c.h > 0 &&
                        !layer->Cropped;
    if (replaces && covers) {
      firstKept = calls.size();
      replaced = true;
    }
    calls.push_back(c);
  }
  calls.erase(calls.begin(), calls.begin() + static_cast<ptrdiff_t>(firstKept));
  *background = t.paintBackground && !replaced;
  // Row reuse wants a uniform target below the first draw, or a first draw
  // that replaces every pixel.
  if (!calls.empty())
    calls[0].solid = view.BackgroundStyle == pxbsSolid && t.paintBackground;
  return calls;
}

void Execute(const TDrawCall& c, TPxBitmap* target, std::vector<uint8_t*>* rows, const TRect* band = nullptr) {
  RenderToTPxBitmap(c, target, TRenderTables{.targetRows = rows, .freeTables = false}, band);
}

// Draws the visible layers bottom to top. False when nothing may be drawn.
// With `bandDone`, every layer is drawn into one band of rows before the
// next band is begun, and bandDone(rows drawn so far) follows each band.
bool DrawStack(TImageView& view, const StackTarget& t, const std::function<void(int)>& bandDone = nullptr) {
  if (CurrentAlphaMismatched(view)) return false;
  bool background = false;
  const std::vector<TDrawCall> calls = PlanStack(view, t, &background);
  if (background) t.bmp->Fill(static_cast<double>(view.Background));
  std::vector<uint8_t*> rows;  // target row addresses, shared by every layer
  // A resized layer would be resampled anew for every band: drawn whole.
  const bool resizes = std::any_of(calls.begin(), calls.end(), [](const TDrawCall& c) {
    return c.filter != rfNone && (c.w != c.sw || c.h != c.sh);
  });
  if (!bandDone || resizes) {
    for (const TDrawCall& c : calls) Execute(c, t.bmp, &rows);
    if (bandDone) bandDone(t.bmp->Height());
    return true;
  }
  // Bands of about two megapixels, and at least four: large enough to keep
  // the row threads busy, small enough for a writer to start early.
  const int width = std::max(1, t.bmp->Width()), height = t.bmp->Height();
  const int bandRows = std::max(16, std::min((2 << 20) / width, (height + 3) / 4));
  for (int top = 0; top < height; top += bandRows) {
    const int bottom = std::min(height, top + bandRows);
    const TRect band{0, top, width, bottom};
    for (const TDrawCall& c : calls) Execute(c, t.bmp, &rows, &band);
    bandDone(bottom);
  }
  return true;
}

// Previews are kept while they stay within this many bytes.
constexpr int64_t kPreviewBudget = int64_t(256) << 20;

TBufferStamp StampOf(const TPxBitmap& b) {
  const TPxBitmap* a = b.AlphaChannelIfAny();
  return TBufferStamp{b.GetRow(0), b.Width(), b.Height(), b.PixelFormat(), a, !a || a->Full()};
}

// A preview pays when the draw reads more source pixels than it writes, or
// resamples with a filter.
bool WorthPreview(const TDrawCall& c) {
  if (c.filter != rfNone && (c.w != c.sw || c.h != c.sh)) return true;
  return int64_t(c.w) * c.h < int64_t(c.sw) * c.sh;
}

// The preview for `c`, made when missing or stale; null when none can be
// had (the draw then reads the source itself).
TLayerPreview* PreviewFor(TScreenCache& cache, const TDrawCall& c, const TPxBitmap& target) {
  TDrawCall geometry = c;
  geometry.op = pxlNormal;
  geometry.transparency = 255;
  geometry.solid = false;
  const TBufferStamp stamp = StampOf(*c.source);
  auto it = cache.previews.find(c.source);
  if (it != cache.previews.end()) {
    TLayerPreview& p = it->second;
    if (p.stamp == stamp && p.geometry == geometry && p.targetWidth == target.Width() &&
        p.targetHeight == target.Height())
      return &p;
    cache.previewBytes -= p.bytes;
    cache.previews.erase(it);
  }
  const int64_t w = std::min<int64_t>(c.w, target.Width());
  const int64_t h = std::min<int64_t>(c.h, target.Height());
  const int64_t estimate = w * h * 4;
  if (cache.previewBytes + estimate > kPreviewBudget) return nullptr;
  TLayerPreview& p = cache.previews[c.source];
  if (!SampleForDraw(c, target.Width(), target.Height(), &p.pixels, &p.drawn)) {
    cache.previews.erase(c.source);
    return nullptr;
  }
  p.stamp = stamp;
  p.geometry = geometry;
  p.targetWidth = target.Width();
  p.targetHeight = target.Height();
  p.bytes = estimate;
  cache.previewBytes += estimate;
  return &p;
}

// An opaque colour-space layer without alpha is drawn from its preview's
// hue, saturation and lightness, worked out on first use (same bits as
// drawing the preview's pixels). False when the draw is not of that kind or
// the planes cannot be had.
bool DrawFromHslPlanes(TScreenCache& cache, TLayerPreview& p, TPxRenderOperation op,
                       int transparency, TPxBitmap* target) {
  // A preview has an alpha channel only when the draw uses alpha.
  if (!IsHslRule(op) || transparency < 255 || p.pixels.HasAlphaChannel()) return false;
  const int w = p.pixels.Width(), h = p.pixels.Height();
  const size_t plane = static_cast<size_t>(w) * h;
  if (p.hsl.empty()) {
    const int64_t bytes = static_cast<int64_t>(plane) * 3 * sizeof(double);
    if (cache.previewBytes + bytes > kPreviewBudget) return false;
    try {
      p.hsl.resize(plane * 3);
    } catch (const std::bad_alloc&) {
      return false;
    }
    double* hp = p.hsl.data();
    ParallelRows(0, h, w, [&](int b, int e) {
      for (int y = b; y < e; ++y) {
        const size_t at = static_cast<size_t>(y) * w;
        LayerHslRow(reinterpret_cast<const TRGB*>(p.pixels.ReadRow(y)), hp + at, hp + plane + at,
                    hp + 2 * plane + at, w);
      }
    });
    p.bytes += bytes;
    cache.previewBytes += bytes;
  }
  const double* hp = p.hsl.data();
  ParallelRows(0, h, w, [&](int b, int e) {
    for (int y = b; y < e; ++y) {
      const size_t at = static_cast<size_t>(y) * w;
      TRGB* d = reinterpret_cast<TRGB*>(target->GetRow(p.drawn.top + y)) + p.drawn.left;
      BlendRowFromLayerHsl(op, hp + at, hp + plane + at, hp + 2 * plane + at, d, d, w);
    }
  });
  return true;
}

// Draws `c` from its preview: same bits as drawing the layer's buffer.
void DrawFromPreview(TScreenCache& cache, TLayerPreview& p, const TDrawCall& c,
                     TPxBitmap* target, std::vector<uint8_t*>* rows) {
  const TPxRenderOperation op = DrawnOperation(*c.source, c.op);
  if (DrawFromHslPlanes(cache, p, op, c.transparency, target)) return;
  const int pw = p.pixels.Width(), ph = p.pixels.Height();
  TDrawCall fromPreview = c;
  fromPreview.source = &p.pixels;
  fromPreview.x = p.drawn.left, fromPreview.y = p.drawn.top, fromPreview.w = pw, fromPreview.h = ph;
  fromPreview.sx = 0, fromPreview.sy = 0, fromPreview.sw = pw, fromPreview.sh = ph;
  fromPreview.filter = rfNone;
  fromPreview.op = op;
  Execute(fromPreview, target, rows);
}

void CopyAll(const TPxBitmap& from, TPxBitmap* to) {
  from.CopyRectTo(to, 0, 0, 0, 0, from.Width(), from.Height());
}

// The screen composite with the view's caches: layers drawn from their
// previews, and the part of the stack that did not change since the last
// composite taken from the snapshot. Same bits as DrawStack.
bool DrawScreen(TImageView& view, const StackTarget& t, TScreenCache& cache) {
  if (CurrentAlphaMismatched(view)) return false;
  TPxBitmap* target = t.bmp;
  TScreenBase base;
  const std::vector<TDrawCall> calls = PlanStack(view, t, &base.paintBackground);
  base.width = target->Width();
  base.height = target->Height();
  base.background = view.Background;

  size_t start = 0;
  if (cache.haveSnapshot && cache.snapshotBase == base &&
      cache.snapshotPlan.size() <= calls.size() &&
      std::equal(cache.snapshotPlan.begin(), cache.snapshotPlan.end(), calls.begin())) {
    CopyAll(cache.snapshot, target);
    start = cache.snapshotPlan.size();
  } else if (base.paintBackground) {
    target->Fill(static_cast<double>(view.Background));
  }
  // The draws shared with the last composite are likely to stay: keep the
  // screen after them.
  size_t keep = 0;
  if (cache.lastBase == base)
    while (keep < calls.size() && keep < cache.lastPlan.size() && calls[keep] == cache.lastPlan[keep])
      ++keep;
  if (keep <= start) keep = 0;

  std::vector<uint8_t*> rows;
  for (size_t k = start; k < calls.size(); ++k) {
    const TDrawCall& c = calls[k];
    if (TLayerPreview* p = WorthPreview(c) ? PreviewFor(cache, c, *target) : nullptr)
      DrawFromPreview(cache, *p, c, target, &rows);
    else
      Execute(c, target, &rows);
    if (k + 1 == keep) {
      cache.haveSnapshot = false;
      if (cache.snapshot.Allocate(base.width, base.height, px24RGB)) {  // kept when it fits
        CopyAll(*target, &cache.snapshot);
        cache.snapshotBase = base;
        cache.snapshotPlan.assign(calls.begin(), calls.begin() + static_cast<ptrdiff_t>(keep));
        cache.haveSnapshot = true;
      }
    }
  }
  cache.lastBase = base;
  cache.lastPlan = calls;
  return true;
}

}  // namespace

void TImageView::LayersDrawTo(TPxBitmap* destination) { LayersDrawTo(destination, nullptr); }

void TImageView::LayersDrawTo(TPxBitmap* destination, const std::function<void(int rows)>& bandDone,
                              bool replaceContent) {
  if (!destination || LayersCount() == 0) return;
  const TPxLayer* base = Layers(0);
  int64_t right = int64_t(base->PosX) + base->Width();
  int64_t bottom = int64_t(base->PosY) + base->Height();
  int64_t ox = 0, oy = 0;
  for (const auto& layer : LayersList()) {
    if (layer->Cropped) continue;
    right = std::max(right, int64_t(layer->PosX) + layer->Width());
    bottom = std::max(bottom, int64_t(layer->PosY) + layer->Height());
    if (layer->PosX < 0) ox = std::max(ox, -int64_t(layer->PosX));
    if (layer->PosY < 0) oy = std::max(oy, -int64_t(layer->PosY));
  }
  const int64_t w = right + ox, h = bottom + oy;
  if (w <= 0 || h <= 0 || w > INT_MAX || h > INT_MAX) return;
  // A new destination (or one whose content is replaced) gets the
  // background only where no layer covers it all (the stack's plan knows);
  // a given one keeps its content under layer 0, so row reuse (which
  // assumes a uniform target) stays off.
  const bool fresh = destination->IsEmpty() || replaceContent;
  if (destination->IsEmpty()) {
    if (!destination->Allocate(static_cast<int>(w), static_cast<int>(h), px24RGB)) return;
  } else {
    if (destination->PixelFormat() != px24RGB) destination->SetPixelFormat(px24RGB);
    if (destination->PixelFormat() != px24RGB) return;
    destination->Resize(static_cast<int>(w), static_cast<int>(h), static_cast<double>(Background),
                        255, pxhLeft, pxvTop);
    if (destination->Width() != w || destination->Height() != h) return;  // no memory
  }
  if (!DrawStack(*this, StackTarget{destination, ox, oy, 100.0, fresh}, bandDone) && fresh)
    destination->Fill(static_cast<double>(Background));
  Update();
}

namespace {

// The screen mapping at `scale` device pixels per screen pixel.
StackTarget ScreenTarget(const TImageView& view, TPxBitmap* bmp, double scale) {
  return StackTarget{bmp, std::llround(view.OffsetX() * scale), std::llround(view.OffsetY() * scale),
                     view.Zoom() * scale, true};
}

}  // namespace

TRect TImageView::PictureOnScreen(double scale) const {
  const StackTarget t = ScreenTarget(*this, nullptr, scale);
  auto clamp = [](int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
  return TRect{clamp(t.offX), clamp(t.offY), clamp(t.MapX(ImageWidth())), clamp(t.MapY(ImageHeight()))};
}

void TImageView::DrawToScreen(uint8_t* dst24, int dstWidth, int dstHeight, int dstRowBytes, double scale) {
  if (!dst24 || dstWidth <= 0 || dstHeight <= 0 || LayersCount() == 0 ||
      static_cast<int64_t>(dstRowBytes) < static_cast<int64_t>(dstWidth) * 3)
    return;
  TPxBitmap target;
  const bool wrap = TPxBitmap::CalcRowLen(dstWidth, 24, 32) == dstRowBytes &&
                    target.EncapsulateMemory(dst24, dstWidth, dstHeight, px24RGB, false,
                                             pxboTOPLEFT);
  if (!wrap) {
    if (!target.Allocate(dstWidth, dstHeight, px24RGB)) return;
    for (int y = 0; y < dstHeight; ++y)
      std::memcpy(target.GetRow(y), dst24 + static_cast<ptrdiff_t>(y) * dstRowBytes,
                  static_cast<size_t>(dstWidth) * 3);
  }
  if (!(scale > 0) || !std::isfinite(scale)) scale = 1.0;
  const StackTarget t = ScreenTarget(*this, &target, scale);
  if (KeepScreenPreviews) {
    if (!fScreenCache) fScreenCache = std::make_unique<TScreenCache>();
    if (!DrawScreen(*this, t, *fScreenCache)) return;
  } else if (!DrawStack(*this, t)) {
    return;
  }
  if (!wrap)
    for (int y = 0; y < dstHeight; ++y)
      std::memcpy(dst24 + static_cast<ptrdiff_t>(y) * dstRowBytes, target.ReadRow(y),
                  static_cast<size_t>(dstWidth) * 3);
}

void TImageView::LayersMergeTo(int layer0, int layer1, TPxBitmap* destination) {
  fStack.MergeTo(layer0, layer1, destination, ZoomFilter, Background);
}

void TImageView::LayersMerge(int layer0, int layer1, bool removeUpperLayer) {
  if (!fStack.Merge(layer0, layer1, removeUpperLayer, ZoomFilter, Background)) return;
  DropScreenPreviews();
  SetLayersCurrent(std::min(layer0, layer1));
}

void TImageView::LayersMergeAll() {
  if (LayersCount() == 0 || CurrentAlphaMismatched(*this)) return;  // would flatten to nothing
  TPxBitmap composite;
  const TPxBitmap* cur = PxBitmap();
  if (cur && !cur->IsEmpty() && composite.Allocate(cur->Width(), cur->Height(), px24RGB))
    composite.Fill(static_cast<double>(Background));
  LayersDrawTo(&composite);
  if (composite.IsEmpty()) return;  // nothing could be drawn: keep the stack
  LayersClear();
  Layers(0)->Bitmap->Assign(&composite);
  CallBitmapChangeEvents();
  Update();
}

}  // namespace velmora
