// The blur's fixed-point kernel, its line filter and its plain scalar form
// (BlurReference), which the fast paths are tested against.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace velmora {

class TPxBitmap;

constexpr int kBlurMaxHalfWidth = 100;

struct TBlurKernel {
  int K = 1;  // half-width: offsets -K .. K are used
  // w[i + kBlurMaxHalfWidth] is the weight of offset i (16 fractional bits).
  std::array<int32_t, 2 * kBlurMaxHalfWidth + 1> w{};
  int32_t Weight(int offset) const { return w[static_cast<size_t>(offset + kBlurMaxHalfWidth)]; }
};

// Kernel for a standard deviation of `radius` pixels (radius > 0).
TBlurKernel BuildBlurKernel(double radius);

// out[k] = (32768 + sum over t of w[t] * taps[t][k]) >> 16 for k in [0, n),
// with ntaps taps. Vector code is used when the weights allow it (and not
// under plain paths, see Parallel.h); the bits are those of the plain sum
// either way.
void BlurConvolve(const uint8_t* const* taps, const int32_t* w, int ntaps, uint8_t* out, int n);

// The blur written plainly, one output at a time, rows then columns, over
// the whole of `bmp` (px8g or px24RGB, each channel alone): output j of a
// line of n values is (32768 + sum over i of w[i]·v[j + i]) >> 16, weights
// falling before the line multiplying its first value and those after it
// its last. BlurRoutine gives these bits; this is its reference.
void BlurReference(TPxBitmap* bmp, double radius);

}  // namespace velmora
