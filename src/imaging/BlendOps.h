// Blend operations: how one layer pixel s combines with the pixel below d.
//
// Conventions:
// - Pixels are TRGB (blue, green, red); a rule produces the blend result r
//   only. Weighting r against d by transparency and alpha is the
//   compositor's job (Render.h), never a rule's.
// - Most rules work per channel on two bytes; those are served by 256 x 256
//   lookup tables built once per process on first use (thread-safe).
//   pxlSoftLight reads the layer's red byte for every channel, the channel
//   selectors (pxlRed, pxlGreen, pxlBlue) replace one channel, and the HSL
//   rules (pxlHue .. pxlLuminosity) and two stereo rules need the triple.
// - Hot loops dispatch once per row (BlendRow) or once per layer
//   (ChannelPlanFor), never per pixel.
// - An operation value outside 0..42 leaves d unchanged.
//
// Stereo rules (the layer is the left eye, the pixel below the right eye,
// for red/cyan glasses; rows count in the target):
// - pxlStereoBW: grey anaglyph: red = grey of s, green = blue = grey of d,
//   grey by the process-wide gray weights.
// - pxlStereoColor: colour anaglyph: red from s, green and blue from d.
// - pxlStereoColorDubois: Dubois' least-squares red/cyan projection:
//   (R, G, B) = ML·s + MR·d on 0..255 values, rounded half to even and
//   clamped, ML and MR the matrices below.
// - pxlStereoEven / pxlStereoOdd: row interleave for line-polarised
//   displays: on even (odd) target rows r = s, on the others r = d.
#pragma once

#include <array>
#include <cstdint>

#include "imaging/PxBitmap.h"
#include "imaging/PxLayer.h"

namespace velmora {

// T[i] = 64 - 64·cos(i·pi/255) rounded to nearest; T[0] = 0, T[255] = 128.
const std::array<uint8_t, 256>& InterpolationTable();

// Dubois red/cyan matrices, rows = output red, green, blue, columns = input
// red, green, blue.
extern const double kDuboisLeft[3][3];
extern const double kDuboisRight[3][3];

// True for 0..42.
inline bool IsKnownRenderOperation(int op) { return op >= 0 && op < kPxRenderOperationCount; }

// The rule of `op` for one pixel; `row` only matters to the row-interleave
// stereo rules. Reference implementation, also used by tests.
TRGB BlendPixel(TPxRenderOperation op, TRGB s, TRGB d, int row = 0);

// out[i] = op(s[i], d[i]) for i < n; `out` may be `d`. One dispatch per call.
void BlendRow(TPxRenderOperation op, const TRGB* s, const TRGB* d, TRGB* out, int n, int row);

// For operations that act channel by channel through byte tables: result
// channel c (0 blue, 1 green, 2 red) is lut[c][s[srcChannel[c]] * 256 + d[c]].
// Tables stay valid for the life of the process.
struct TPxChannelPlan {
  const uint8_t* lut[3];
  uint8_t srcChannel[3];
  // Every table is the identity (r = d): the layer changes nothing.
  bool identity;
  // The operation whose byte rule every channel applies to its own channel
  // through these tables, or -1 (PlanRow may then compute the rule instead
  // of looking it up). Whoever replaces a table must reset it.
  int16_t byteRule = -1;
};

// The plan of `op` at target row `row`, or false when `op` needs the whole
// pixel (pxlHue .. pxlLuminosity, pxlStereoBW, pxlStereoColorDubois).
bool ChannelPlanFor(TPxRenderOperation op, int row, TPxChannelPlan* plan);

// out[i] = the plan applied to s[i] over d[i]; `out` may be `d`.
void PlanRow(const TPxChannelPlan& plan, const TRGB* s, const TRGB* d, TRGB* out, int n);

// The colour-space rules (pxlHue .. pxlLuminosity) over a layer drawn again
// and again: the layer pixels' hue, saturation and lightness are worked out
// once (LayerHslRow) and the rule is then applied from them
// (BlendRowFromLayerHsl), with the bits BlendRow gives on the pixels.
bool IsHslRule(TPxRenderOperation op);
void LayerHslRow(const TRGB* s, double* h, double* sat, double* l, int n);
// False, nothing written, when `op` is not a colour-space rule. `out` may
// be `d`.
bool BlendRowFromLayerHsl(TPxRenderOperation op, const double* h, const double* sat,
                          const double* l, const TRGB* d, TRGB* out, int n);

// The operation's name as the layer panel lists it (0..37; the stereo
// rules have names too), "" outside 0..42.
const char* BlendOperationName(TPxRenderOperation op);

// The table of r = d (identity) and of r = s (pxlNormal).
const uint8_t* IdentityLut();
const uint8_t* CopyLut();

}  // namespace velmora
