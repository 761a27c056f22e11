// The pixel routines behind the operations of TImageProc. Each works on
// `bmp` inside the half-open rectangle [x1, x2) x [y1, y2) (the whole image
// in this program), reports per-row progress through onProgress when it is
// set (sender passed through), and changes colour pixels only unless it
// says otherwise. The frame (undo snapshot, format check, selection
// write-back, final 100 and finish event) is TImageProc's job, not theirs.
#pragma once

#include <cstdint>

#include "imaging/PxBitmap.h"
#include "imaging/PxEvents.h"

namespace velmora {

enum TPxAntialiasMode : uint8_t { pxrFast = 0, pxrBilinear = 1, pxrBicubic = 2 };
enum TFlipDirection : uint8_t { fdHorizontal = 0, fdVertical = 1 };

// Tone and colour (px24RGB).
void AdjustBrightnessContrastSaturationRoutine(TPxBitmap* bmp, int x1, int y1, int x2, int y2,
                                               int brightness, int contrast, int saturation,
                                               void* sender, const TPxProgressEvent& onProgress);
void ColorizeRoutine(TPxBitmap* bmp, int x1, int y1, int x2, int y2, int hue, int saturation,
                     double luminosity, void* sender, const TPxProgressEvent& onProgress);

// Gaussian-like blur with the 16-bit fixed-point kernel (px24RGB, px8g).
void BlurRoutine(TPxBitmap* bmp, int x1, int y1, int x2, int y2, double radius, void* sender,
                 const TPxProgressEvent& onProgress);

// Rotation of the whole image (alpha channel rotated with it). `background`
// is a resolved colour. Returns false when nothing was done.
bool RotateRoutine(TPxBitmap* bmp, double angle, bool antialias, TPxAntialiasMode mode,
                   TColor background, void* sender, const TPxProgressEvent& onProgress);
// Mirror of the whole image (alpha channel with it).
bool FlipRoutine(TPxBitmap* bmp, TFlipDirection direction);

// Local-contrast enhancement (px24RGB). Drops the alpha channel. Throws
// std::bad_alloc when its planes cannot be had; the image is then unchanged.
void AutoImageEnhance3Routine(TPxBitmap* bmp, double gamma, int saturation, void* sender,
                              const TPxProgressEvent& onProgress);

}  // namespace velmora
