/*
 * Turns any bitmap into palette indices and a colour list. Input that is not 24-bit is first
 * copied row by row into a 24-bit RGB buffer, QuantizeTo8p then builds an 8-bit paletted bitmap,
 * and its rows and palette are copied out. The palette is cut to the smaller of the count the
 * quantizer reports as used and the bitmap's palette length.
 */
#include "io/PaletteImage.h"

#include <algorithm>
#include <cstring>

#include "imaging/PxQuantize.h"
#include "io/Codec.h"

namespace velmora {

bool PaletteImage(const TPxBitmap& image, int maxColours, std::vector<uint8_t>& indices,
                  std::vector<TRGB>& palette, std::string& error) {
  const int w = image.Width(), h = image.Height();
  const TPxBitmap* rgb = &image;
  TPxBitmap converted;
  if (image.PixelFormat() != px24RGB) {
    if (!AllocateImage(converted, w, h, px24RGB, error)) return false;
    for (int y = 0; y < h; ++y) ReadRow24(image, y, reinterpret_cast<TRGB*>(converted.GetRow(y)));
    rgb = &converted;
  }
  TPxBitmap paletted;
  int used = 0;
  if (!QuantizeTo8p(*rgb, paletted, maxColours, &used) || used < 1 || !paletted.Palette()) {
    error = "The picture could not be reduced to a palette.";
    return false;
  }
  // One byte per pixel with no row padding, so each row takes exactly w bytes of `indices`.
  indices.resize(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    std::memcpy(&indices[static_cast<size_t>(y) * w], paletted.ReadRow(y), static_cast<size_t>(w));
  palette.assign(paletted.Palette(), paletted.Palette() + std::min(used, paletted.PaletteLen()));
  return true;
}

}  // namespace velmora
