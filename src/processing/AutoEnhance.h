// Internals of the local-contrast enhancement (AutoImageEnhance3Routine in
// PxRoutines.h), exposed for tests and benchmarks.
//
// The routine smooths the luminance at two scales with a third-order
// recursive Gaussian. Working planes hold one float per pixel; everything
// computed between two stores is double, evaluated in the written order,
// so a run on any number of threads gives the same bits.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "imaging/PxBitmap.h"

namespace velmora {

// One scale of the recursive Gaussian, fields in the order the filter
// state keeps them.
struct TEnhanceFilter {
  double A3 = 0, A2 = 0, A1 = 0;     // forward feedback: three back, two back, previous
  double B = 0;                      // gain (= 1 - A1 - A2 - A3)
  double bA1 = 0, bA2 = 0, bA3 = 0;  // backward feedback, same values
  double M[3][3] = {};               // right-boundary correction, row by row
  double m = 0;                      // offset the vertical pass adds
};

// Coefficients and boundary matrix for scale `sigma` (offset left 0).
TEnhanceFilter MakeEnhanceFilter(double sigma);

// The luminance plane L and the final response E2 of a px24RGB picture
// enlarged by the border, (W + 8) x (H + 8) floats row by row: everything
// the colour mapping reads besides the picture. Empty for other formats.
void EnhanceResponsePlanes(const TPxBitmap& bmp, std::vector<float>& L, std::vector<float>& E2);

// Where the float planes come from. Tests swap in a counting or failing
// pair; failure is signalled by throwing std::bad_alloc. Passing nulls
// restores the default (malloc / free).
struct TEnhancePlaneAllocator {
  float* (*allocate)(size_t count) = nullptr;
  void (*release)(float* plane) = nullptr;
};
void SetEnhancePlaneAllocator(TEnhancePlaneAllocator allocator);

// --- the plain form (AutoEnhanceReference.cpp) ---------------------------------

// One row through the recursive Gaussian: histories and boundary values in
// doubles, forward values kept as floats in the output.
void EnhanceReferenceRow(const float* x, float* out, int n, const TEnhanceFilter& f);

// The picture enlarged by the border, its luminance plane and the final
// response, as EnhanceResponsePlanes gives them.
struct TEnhanceReference {
  std::unique_ptr<TPxBitmap> enlarged;
  std::vector<float> L, E2;
};
TEnhanceReference EnhanceReferencePlanes(const TPxBitmap& src);

// AutoImageEnhance3Routine on a px24RGB picture, computed plainly; without
// withSaturation the colour mapping's saturation step is left out.
std::unique_ptr<TPxBitmap> AutoEnhanceReference(const TPxBitmap& src, double gamma, int saturation,
                                                bool withSaturation = true);

}  // namespace velmora
