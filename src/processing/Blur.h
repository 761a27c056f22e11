// The blur's fixed-point kernel and line filter, exposed so that tests can
// check them against the plain formula.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace velmora {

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
// with ntaps taps. Vector code is used when the weights allow it; the bits
// are those of the plain sum either way.
void BlurConvolve(const uint8_t* const* taps, const int32_t* w, int ntaps, uint8_t* out, int n);

// Test hook: false forces the plain loop everywhere.
void SetBlurVectorized(bool on);

}  // namespace velmora
