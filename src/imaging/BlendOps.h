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
// - Each rule is written plainly once (BlendPixelReference applies it);
//   the byte tables, the direct byte loops and the vector code of the HSL
//   rules are fast paths held to its bits.
// - Every operation is one row of one table (BlendOperations): its value,
//   the layer panel's name for it, the kind of rule and the rule. Adding an
//   operation is writing its rule and adding its row; nothing else lists
//   them.
// - Hot loops dispatch once per row (BlendRow) or once per layer
//   (ChannelPlanFor), never per pixel.
// - An operation value the table does not hold leaves d unchanged.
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
#include <span>
#include <string>
#include <vector>

#include "imaging/PxBitmap.h"
#include "imaging/PxLayer.h"

namespace velmora {

// T[i] = 64 - 64·cos(i·pi/255) rounded to nearest; T[0] = 0, T[255] = 128.
const std::array<uint8_t, 256>& InterpolationTable();

// Dubois red/cyan matrices, rows = output red, green, blue, columns = input
// red, green, blue.
extern const double kDuboisLeft[3][3];
extern const double kDuboisRight[3][3];

// The kinds of rule an operation can have.
enum class TBlendKind : uint8_t {
  kByte,             // r[c] = byteRule(s[c], d[c]) for each channel c
  kByteFromLayerRed,  // r[c] = byteRule(s.red, d[c]) for each channel c
  kChannels,         // r takes the channels in channelsFromLayer from s, the others from d
  kRowParity,        // r = s on target rows of parity layerRowParity, d on the others
  kPixel,            // r = pixelRule(s, d): the rule needs the whole pixel
};

// s = layer byte, d = byte below.
using TByteRule = uint8_t (*)(uint8_t s, uint8_t d);
// A byte rule over n bytes of pixels, each channel over its own channel.
using TByteRowRule = void (*)(const uint8_t* s, const uint8_t* d, uint8_t* out, size_t n);
using TPixelRule = TRGB (*)(TRGB s, TRGB d);
// Runs a whole-pixel rule over the first pixels of a row with the same bits
// as the rule; returns how many it did. `out` may be `d`.
using TPixelRowRule = int (*)(const TRGB* s, const TRGB* d, TRGB* out, int n);
// A whole-pixel rule over a whole row; `out` may be `d`.
using TPixelRowFn = void (*)(const TRGB* s, const TRGB* d, TRGB* out, int n);

struct TBlendOperation {
  TPxRenderOperation value;
  const char* name;  // the layer panel's entry; null: not offered there
  TBlendKind kind;
  TByteRule byteRule = nullptr;  // kByte, kByteFromLayerRed
  // kByte: the rule computed on whole rows of bytes (same bits as its
  // table), null when the table is faster.
  TByteRowRule directRow = nullptr;
  TPixelRule pixelRule = nullptr;  // kPixel: the rule, pixel by pixel
  TPixelRowFn pixelRow = nullptr;  // kPixel: the rule over a row, fast paths included
  uint8_t channelsFromLayer = 0;   // kChannels: 1 blue, 2 green, 4 red
  uint8_t layerRowParity = 0;      // kRowParity
};

// Every operation, in value order (entry i has value i).
std::span<const TBlendOperation> BlendOperations();
// The table's row for `op`, null for a value it does not hold.
const TBlendOperation* FindBlendOperation(int op);
inline bool IsKnownRenderOperation(int op) { return FindBlendOperation(op) != nullptr; }

// The layer panel's list: the operations it offers in value order, their
// names (same order), and the entry of an operation (-1: not offered).
std::vector<TPxRenderOperation> LayerPanelBlendOperations();
std::vector<std::string> LayerPanelBlendNames();
int LayerPanelIndexOf(TPxRenderOperation op);

// The rule of `op` for one pixel; `row` only matters to the row-interleave
// stereo rules.
TRGB BlendPixel(TPxRenderOperation op, TRGB s, TRGB d, int row = 0);

// The same written plainly from the table: the byte rule on each channel,
// the whole-pixel rule as written (no tables, no vectors). Every fast path
// here gives these bits.
TRGB BlendPixelReference(TPxRenderOperation op, TRGB s, TRGB d, int row = 0);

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

// The table of r = d (identity) and of r = s (pxlNormal).
const uint8_t* IdentityLut();
const uint8_t* CopyLut();

}  // namespace velmora
