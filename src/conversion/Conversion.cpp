/*
 * Holds the thirteen looks as a table of rows with their display names, and turns a one-layer view
 * into the ten-layer stack and switches between looks on it. ConvertStack must run first: it
 * copies layer 0 into layers 1 to 9 with their adjustments and blend operations, checking for
 * cancellation between layers and at each progress report. ApplyLook then reads one table row to
 * set a layer's operation and the visibility of layers 3 to 9. SetLookOpacity only changes the
 * transparency of those layers.
 */
#include "conversion/Conversion.h"

#include <cctype>
#include <utility>

#include "processing/ImageProc.h"

namespace velmora {

namespace {

constexpr bool on = true, off = false;

// Each row gives the layer that receives the operation, the operation, the visibility of layers
// 3..9 (entry n-3) and the slider flag; row 7, for instance, gives layer 9 pxlColor and shows
// layers 3, 5 and 9.
const std::array<TLookRow, kLookCount> kLooks = {{
    {2, pxlSoftLight, {off, off, off, off, off, off, off}, false},
    {2, pxlSoftLight, {off, off, off, on, off, off, off}, false},
    {7, pxlColor, {off, off, off, off, on, off, off}, true},
    {7, pxlColor, {off, off, off, on, on, off, off}, true},
    {2, pxlSoftLight, {on, off, off, off, off, off, off}, true},
    {4, pxlMAX, {on, on, off, off, off, off, off}, true},
    {5, pxlAverage, {on, off, on, off, off, off, off}, true},
    {9, pxlColor, {on, off, on, off, off, off, on}, true},
    {9, pxlColor, {on, on, on, off, off, off, on}, true},
    {7, pxlAverage, {on, off, off, off, on, off, off}, true},
    {7, pxlAverage, {on, on, off, off, on, off, off}, true},
    {8, pxlBlue, {on, off, off, off, off, on, off}, true},
    {8, pxlBlue, {on, on, off, off, off, on, off}, true},
}};

// Indices must match kLooks row for row, since LookIndex and LookSlug map names to rows by
// position.
const std::array<const char*, kLookCount> kLookNames = {
    "Classic Black & White", "BW + Shadow Detail",  "Sepia Toned Print",
    "ST + Shadow Detail",    "High Contrast Colour", "HC + Shadow Detail",
    "Colour Balanced",       "Intense Saturation",  "IS + Shadow Detail",
    "Warm Vintage Cast",     "WV + Shadow Detail",  "Faded Colour Print",
    "FC + Shadow Detail",
};

// With no callback the current layer's Operation is written directly; with no current layer
// nothing changes.
void SetOperation(TImageView& view, const TSetOperation& setOperation, TPxRenderOperation op) {
  if (setOperation)
    setOperation(view, op);
  else if (TPxLayer* layer = view.CurrentLayer())
    layer->Operation = op;
}

}  // namespace

const std::array<const char*, kLookCount>& LookNames() { return kLookNames; }

int LookIndex(const std::string& name) {
  for (int i = 0; i < kLookCount; ++i)
    if (name == kLookNames[static_cast<size_t>(i)]) return i;
  return -1;
}

// Runs of non-alphanumerics become a single '-', with none at the start or end: "BW + Shadow
// Detail" becomes "bw-shadow-detail".
std::string LookSlug(int index) {
  std::string s;
  for (const char* c = kLookNames[static_cast<size_t>(index)]; *c; ++c) {
    const auto u = static_cast<unsigned char>(*c);
    if (std::isalnum(u))
      s += static_cast<char>(std::tolower(u));
    else if (!s.empty() && s.back() != '-')
      s += '-';
  }
  while (!s.empty() && s.back() == '-') s.pop_back();
  return s;
}

// No bounds check; callers keep index within 0..kLookCount-1.
const TLookRow& LookRow(int index) { return kLooks[static_cast<size_t>(index)]; }

void ConvertStack(TImageView& view, const TConversionOptions& options) {
  TImageProc* proc = Proc(view);
  // Returns the index of the new layer copied from layer `source`.
  auto copyOf = [&view](int source) {
    view.SetLayersCurrent(source);
    return view.LayersCreateFromSelection();
  };
  auto setOp = [&](TPxRenderOperation op) { SetOperation(view, options.setOperation, op); };
  const auto cancelled = [&options] {
    if (options.cancel && options.cancel->load()) throw EConversionCancelled();
  };
  // betweenLayers runs before the flag is read, so a cancel it lets in is seen at once.
  const auto checkCancel = [&options, &cancelled] {
    if (options.betweenLayers) options.betweenLayers();
    cancelled();
  };
  // The operations report after each band of rows: a cancel is honoured
  // there too, not only between layers.
  struct RestoreProgress {
    TImageProc* proc;
    TPxProgressEvent saved;
    ~RestoreProgress() { proc->OnProgress = std::move(saved); }
  } restore{proc, proc->OnProgress};
  if (options.cancel) {
    // Calls the saved handler first, then may throw; the throw unwinds out of the running
    // operation.
    proc->OnProgress = [&restore, &cancelled](void* sender, int percent) {
      if (restore.saved) restore.saved(sender, percent);
      cancelled();
    };
  }

  checkCancel();
  if (options.autoEnhance) proc->AutoImageEnhance3(0.35, 80);
  view.DeSelect();
  checkCancel();

  // Layer 1: the desaturated copy.
  view.LayersCreateFromSelection();
  proc->AdjustBrightnessContrastSaturation(0, 0, -100);
  view.DeSelect();

  checkCancel();
  // Layer 2: the blurred copy, soft light.
  view.SetLayersCurrent(copyOf(0));
  proc->Blur(8.0);
  setOp(pxlSoftLight);

  checkCancel();
  // Layers 3 and 4: plain copies.
  view.SetLayersCurrent(copyOf(0));
  setOp(pxlInterpolation);
  view.CurrentLayer()->Transparency = 255;

  checkCancel();
  view.SetLayersCurrent(copyOf(0));
  setOp(pxlMAX);
  view.CurrentLayer()->Transparency = 255;

  checkCancel();
  // Layer 5.
  view.SetLayersCurrent(copyOf(0));
  setOp(pxlAverage);

  checkCancel();
  // Layer 6: from the desaturated layer, hidden.
  view.SetLayersCurrent(copyOf(1));
  view.CurrentLayer()->Visible = false;
  setOp(pxlMAX);

  checkCancel();
  // Layers 7 and 8: tints of the unaltered copy in layer 3.
  int l7 = copyOf(3);
  proc->Colorize(40, 30, 1.1);
  view.SetLayersCurrent(l7);
  setOp(pxlAverage);

  checkCancel();
  int l8 = copyOf(3);
  proc->Colorize(200, 30, 1.1);
  view.SetLayersCurrent(l8);
  setOp(pxlInterpolation);

  checkCancel();
  // Layer 9: the saturated copy.
  view.SetLayersCurrent(copyOf(0));
  proc->AdjustBrightnessContrastSaturation(0, 0, 100);
  setOp(pxlMAX);

  checkCancel();
  view.DeSelect();
  // Leaves layer 9 current before the repaint.
  view.SetLayersCurrent(9);
  view.Update();
}

std::optional<bool> ApplyLook(TImageView& view, int index, const TSetOperation& setOperation) {
  // A view that has not been converted yet has fewer than two layers.
  if (view.LayersCount() < 2) return std::nullopt;
  if (index < 0 || index >= kLookCount) return std::nullopt;
  const TLookRow& row = LookRow(index);
  // A row naming a layer the stack lacks leaves operations untouched but still sets visibility.
  if (row.layer < view.LayersCount()) {
    view.SetLayersCurrent(row.layer);
    SetOperation(view, setOperation, row.operation);
  }
  // Afterwards the highest existing layer up to 9 is current.
  for (int n = 3; n <= 9 && n < view.LayersCount(); ++n) {
    view.SetLayersCurrent(n);
    view.Layers(n)->Visible = row.visible[static_cast<size_t>(n - 3)];
  }
  view.Redraw();
  return row.slider;
}

void SetLookOpacity(TImageView& view, int opacity) {
  if (view.LayersCount() < 2) return;
  // Layers 0..2 keep their transparency.
  for (int n = 3; n <= 9 && n < view.LayersCount(); ++n) {
    view.SetLayersCurrent(n);
    view.Layers(n)->Transparency = opacity;
  }
  view.Redraw();
}

}  // namespace velmora
