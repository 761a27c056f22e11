// Palette pictures for the writers that need them (GIF, RLE8 bitmaps).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imaging/PxBitmap.h"

namespace velmora {

// Reduces `image` (any format) to at most maxColours colours through the
// buffer's quantizer: `indices` gets width x height palette indices, row by
// row from the top; `palette` the colours used (at least one).
bool PaletteImage(const TPxBitmap& image, int maxColours, std::vector<uint8_t>& indices,
                  std::vector<TRGB>& palette, std::string& error);

}  // namespace velmora
