// Drawing one buffer over another: the renderer (8-bit weighting, used by
// every repaint and by LayersDrawTo) and the merger's "over" rule (double
// precision, used by LayersMergeTo and MergeWithAlpha).
//
// Conventions:
// - Targets are px24RGB; the renderer never touches a target's alpha
//   channel. Sources of any format are read as 24-bit (px1g bit 1 white,
//   px8g gray, px8p through the palette, px16g/px48RGB by the high byte);
//   only 24-bit colour sources (px24RGB, px32RGB, px48RGB) are blended, the
//   others are drawn as pxlNormal.
// - Alpha is in use when asked for and the source's alpha channel has
//   `Full` false; a channel whose size differs from its buffer draws nothing.
// - Renderer weighting, with T the transparency and w = min(T, a) when
//   alpha is in use, else T (clamped to 0..255): T >= 255 without alpha
//   stores r = op(s, d); otherwise d += floor((r - d)·w / 256).
// - Bad geometry (zero or negative sizes, rectangles that miss the target)
//   draws nothing; nothing here throws or reports.
// - Rows are processed in bands on several threads (ParallelRows) only
//   when that gives the same bits as one thread.
//
// Resampling filters (used only when a filter other than rfNone is asked
// for and the drawn size differs from the source size; sources px24RGB and
// px1g): rfNearest is a box, rfTriangle, rfLinear, rfFastLinear and
// rfBilinear the triangle (tent), rfHermite, rfBell, rfBSpline (cubic
// B-spline), rfLanczos3 and rfMitchell (B = C = 1/3) their usual kernels,
// rfBicubic the Keys cubic with a = -0.5; rfProjectBW and rfProjectWB map to
// the box. Kernels are widened by the scale when shrinking.
#pragma once

#include <cstdint>
#include <vector>

#include "imaging/BlendOps.h"
#include "imaging/PxBitmap.h"
#include "imaging/PxLayer.h"

namespace velmora {

// One draw of a source buffer into a target: everything the result depends
// on besides the pixels of the source and of the target below.
struct TDrawCall {
  const TPxBitmap* source = nullptr;
  int x = 0, y = 0, w = 0, h = 0;      // destination rectangle in the target
  int sx = 0, sy = 0, sw = 0, sh = 0;  // source rectangle
  // Applies only when the drawn size differs from the source size.
  TResampleFilter filter = rfNone;
  TPxRenderOperation op = pxlNormal;
  int transparency = 255;  // the layer's opacity, clamped to 0..255
  // Read the source's alpha channel (when it has one not flagged full).
  bool enableAlpha = true;
  // The target held one uniform colour before this draw, so a destination
  // row whose source row equals the previous one may be copied from it.
  bool solid = false;
  friend bool operator==(const TDrawCall&, const TDrawCall&) = default;
};

// Tables a caller may keep between draws of the same geometry, each
// optional (null = temporary). When passed non-empty they are used as they
// are (a table that does not fit the draw is rebuilt); when passed empty
// they are built and afterwards cleared when freeTables, else left filled
// for the next call.
struct TRenderTables {
  std::vector<uint8_t*>* targetRows = nullptr;  // the target's row addresses
  // columns[i]: source column of the i-th drawn column of the clipped
  // destination rectangle; rows[j]: source row of its j-th row.
  std::vector<int>* columns = nullptr;
  std::vector<int>* rows = nullptr;
  bool freeTables = true;
};

// Draws `draw` into `target` (px24RGB), nearest-neighbour unless a filter
// applies. `updateRect` (left, top inclusive; right, bottom exclusive),
// when given, limits the target pixels touched.
void RenderToTPxBitmap(const TDrawCall& draw, TPxBitmap* target, const TRenderTables& tables = {},
                       const TRect* updateRect = nullptr);

// The pixels RenderToTPxBitmap would blend for the same draw, laid out as
// they land: `out` becomes a px24RGB bitmap of the clipped destination
// rectangle's size (with the read alpha channel, not flagged full, when
// alpha is in use) and `drawn` that rectangle in the target. Drawing `out`
// at `drawn` without resampling, with the same alpha, transparency and
// operation (the operation taken as pxlNormal when the source is not 24-bit
// colour, see DrawnOperation), gives the same bits as the draw itself.
// Only the geometry, filter and alpha use of `draw` matter. False, `out`
// untouched, when the draw would touch nothing or memory runs out.
bool SampleForDraw(const TDrawCall& draw, int targetWidth, int targetHeight, TPxBitmap* out,
                   TRect* drawn);

// Composes `bitmap` (placed at DstX, DstY, resampled to DstWidth x
// DstHeight, -1 = its own size) into `target` (px24RGB) with the merger's
// rule where both overlap: target is the lower layer with its own alpha
// (255 where it has none) at transparency 255, `bitmap` the upper one with
// its alpha, `Transparency` and `Operation`. The target's alpha channel is
// created when missing and receives A·255 rounded.
void MergeWithAlpha(TPxBitmap* target, const TPxBitmap& bitmap, int DstX, int DstY,
                    int DstWidth, int DstHeight, int Transparency,
                    TResampleFilter ResampleFilter, TPxRenderOperation Operation);

// The merger's rule on n pixels at target row `row` (for the row-interleave
// operations). Opacities: aL[i] = min(alphaL[i], tL)/255 (alphaL null = 255),
// likewise aU; R = (1 - aU)·aL, A = aU + R, b = op(pU, pL);
// out = (b·aU + pL·R)/A rounded half to even and clamped, or b when A = 0;
// outAlpha = A·255 rounded. `out` may be pL and `outAlpha` may be alphaL.
void MergeOverRow(const TRGB* pU, const uint8_t* alphaU, int tU, const TRGB* pL,
                  const uint8_t* alphaL, int tL, TPxRenderOperation op, int row, TRGB* out,
                  uint8_t* outAlpha, int n);

// Reads `count` pixels of `row` starting at column `x` as 24-bit.
void ReadRow24(const TPxBitmap& src, int row, int x, int count, TRGB* out);

// True for the formats that are blended (24-bit colour).
bool IsBlendableFormat(TPxPixelFormat f);
// The operation a draw of `source` applies: `op`, or pxlNormal for a source
// that is not 24-bit colour.
TPxRenderOperation DrawnOperation(const TPxBitmap& source, TPxRenderOperation op);

// Resamples the rectangle (sx, sy, sw x sh) of `src` to dw x dh into `out`
// (px24RGB, with a resampled alpha channel when withAlpha and the source has
// one). rfNone samples nearest-neighbour with truncated source positions.
// False, with `out` untouched, when sizes are not positive or allocation
// fails.
bool ResampleRect(const TPxBitmap& src, int sx, int sy, int sw, int sh, int dw, int dh,
                  TResampleFilter filter, bool withAlpha, TPxBitmap* out);

}  // namespace velmora
