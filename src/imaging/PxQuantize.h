// Colour quantizer: reduces a 24-bit picture to a palette picture.
//
// Pictures with no more distinct colours than asked for keep them exactly.
// Others get a palette by variance-minimising median cut over a 6-bit-per-
// channel histogram (box colours are the true means of their pixels), refined
// by two k-means passes; each pixel then takes its nearest palette entry
// (squared RGB distance). The result depends only on the pixels.
#pragma once

#include "imaging/PxBitmap.h"

namespace velmora {

// Builds a palette of at most `colours` entries (clamped to 1..256) for the
// px24RGB picture `src` and stores each pixel's palette index in `dst`, which
// is (re)allocated as px8p of the same size unless it already is one; palette
// entries past the ones built are black. False, dst untouched, when src is
// not a non-empty px24RGB picture; false and an empty dst when dst cannot be
// allocated.
// `coloursUsed`, when given, receives the number of entries built.
bool QuantizeTo8p(const TPxBitmap& src, TPxBitmap& dst, int colours, int* coloursUsed = nullptr);

}  // namespace velmora
