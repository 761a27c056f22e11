// Turning a picture upright from the way a camera stored it.
//
// Orientations are numbered as EXIF and TIFF number them: 1 upright,
// 2 mirrored left-right, 3 turned half round, 4 mirrored top-bottom,
// 5 mirrored along the main diagonal, 6 stored a quarter turn
// anticlockwise (shown turned clockwise), 7 mirrored along the other
// diagonal, 8 stored a quarter turn clockwise. 5 to 8 swap width and height.
#pragma once

#include "imaging/PxBitmap.h"

namespace velmora {

// True for the orientations that swap width and height.
inline bool OrientationSwapsSides(int orientation) { return orientation >= 5 && orientation <= 8; }

// Rearranges `image` (and its alpha channel) so that it shows upright.
// 1 and values outside 1..8 leave it as it is. Pixel formats other than
// px1g, px8g and px24RGB are left alone too. Returns false, with the image
// unchanged, when memory for the turned copy cannot be had.
bool OrientUpright(TPxBitmap& image, int orientation);

}  // namespace velmora
