// Applying a layer's opacity: how a blend result r moves the pixel below d.
//
// Two rounding rules are in use, one per compositor, and each stays because
// pictures are pinned to its bits: the renderer (every repaint and
// LayersDrawTo) weighs in 8-bit integers and floors, which is cheap enough
// to fold into byte tables; the merger (LayersMergeTo, MergeWithAlpha)
// composes in double precision with the lower layer's own alpha, producing
// an alpha channel too, and rounds half to even.
#pragma once

#include <cmath>
#include <cstdint>

namespace velmora {

// The renderer's rule: d + floor((r - d)·w / 256), w in 0..255 (the
// transparency, or the smaller of it and the pixel's alpha).
inline uint8_t WeighFloor256(int d, int r, int w) {
  return static_cast<uint8_t>(d + (((r - d) * w) >> 8));
}

// v rounded half to even and clamped to 0..255.
inline uint8_t RoundHalfEvenByte(double v) {
  const double r = std::nearbyint(v);
  return static_cast<uint8_t>(r < 0 ? 0 : (r > 255 ? 255 : r));
}

// The merger's rule for one channel: the blend result b over the lower
// pixel l, with aU the upper layer's opacity, R = (1 - aU)·aL what shows of
// the lower one and A = aU + R the result's opacity (A > 0):
// (b·aU + l·R) / A rounded half to even.
inline uint8_t OverRoundHalfEven(int b, int l, double aU, double R, double A) {
  return RoundHalfEvenByte((b * aU + l * R) / A);
}

}  // namespace velmora
