// What the view keeps between screen composites so that a change of layer
// properties (a look, an opacity, a hidden layer) redraws from small
// previews instead of re-reading every full-size layer:
// - per layer buffer, the pixels the screen draw reads from it at the
//   current geometry (TLayerPreview);
// - the screen after the first few layer draws of the last composite, so a
//   change higher up the stack starts from there.
// Both hold only while the layers' pixels stay as they are: the view drops
// them whenever pixels may have changed (TImageView::Update, ImageChange and
// every list operation), and both are checked against the geometry and the
// buffer they were made from before use.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "imaging/PxBitmap.h"
#include "imaging/PxLayer.h"
#include "imaging/Render.h"

namespace velmora {

// The buffer a preview was made from, as far as it can be seen from outside.
struct TBufferStamp {
  const uint8_t* firstRow = nullptr;
  int width = 0, height = 0;
  TPxPixelFormat format = pxnull;
  const TPxBitmap* alpha = nullptr;
  bool alphaFull = true;
  friend bool operator==(const TBufferStamp&, const TBufferStamp&) = default;
};

struct TLayerPreview {
  TBufferStamp stamp;
  int targetWidth = 0, targetHeight = 0;
  TDrawCall geometry;  // op, transparency and solid left at their defaults (a layer draw of a composite)
  TPxBitmap pixels;
  TRect drawn;
  int64_t bytes = 0;
  // Hue, saturation and lightness planes of `pixels` (each width x height),
  // made when a colour-space rule first draws the layer.
  std::vector<double> hsl;
};

// The screen before any layer is drawn.
struct TScreenBase {
  int width = 0, height = 0;
  TColor background = 0;
  bool paintBackground = false;
  friend bool operator==(const TScreenBase&, const TScreenBase&) = default;
};

struct TScreenCache {
  std::map<const TPxBitmap*, TLayerPreview> previews;
  int64_t previewBytes = 0;

  // `snapshot` is the screen after the calls in snapshotPlan.
  TScreenBase snapshotBase;
  std::vector<TDrawCall> snapshotPlan;
  TPxBitmap snapshot;
  bool haveSnapshot = false;

  // The last composite's calls, to see which part of the stack stays.
  TScreenBase lastBase;
  std::vector<TDrawCall> lastPlan;

  void Clear() {
    previews.clear();
    previewBytes = 0;
    snapshot.FreeImage();
    snapshotPlan.clear();
    haveSnapshot = false;
    lastPlan.clear();
  }
};

}  // namespace velmora
