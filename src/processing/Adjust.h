// Tables behind the tone and colour operations, exposed for tests.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "imaging/PxBitmap.h"

namespace velmora {

// Integer HSV to RGB: hue in degrees, saturation and value 0 .. 99.
TRGB HSVToRGB(int hue, int saturation, int value);

struct TAdjustTables {
  std::array<uint8_t, 256> T{};  // brightness, then contrast
  std::array<int32_t, 256> E{};  // saturation: ((v + 1) * s) >> 8
  std::array<int32_t, 768> Q{};  // grey part, by R + G + B
};
TAdjustTables BuildAdjustTables(int brightness, int contrast, int saturation);

// Colour for every weighted brightness L (index) that a pixel can have.
std::vector<TRGB> BuildColorizeTable(int hue, int saturation, double luminosity);

}  // namespace velmora
