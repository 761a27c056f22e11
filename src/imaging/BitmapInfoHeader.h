// The information header of a device-independent bitmap: what a BMP file
// holds after its file header and what the clipboard's bitmaps begin with.
// Written in one place for both.
#pragma once

#include <cmath>
#include <cstdint>

#include "imaging/ByteIO.h"

namespace velmora {

// Compression values of the header.
enum : uint32_t {
  kBI_RGB = 0,
  kBI_RLE8 = 1,
  kBI_RLE4 = 2,
  kBI_BITFIELDS = 3,
  kBI_JPEG = 4,
  kBI_PNG = 5,
  kBI_ALPHABITFIELDS = 6,
};

struct TBitmapInfoHeader {
  // 40, or the size of a longer header whose further fields the caller
  // appends.
  uint32_t headerSize = 40;
  int32_t width = 0;
  int32_t height = 0;  // positive: rows stored bottom-up
  uint16_t bitsPerPixel = 24;
  uint32_t compression = kBI_RGB;
  uint32_t imageBytes = 0;
  double dpiX = 0, dpiY = 0;  // stored as pixels per metre
  uint32_t coloursUsed = 0;   // palette entries that follow
};

// Dots per inch as pixels per metre, rounded to nearest (72 dpi is 2835)
// and kept within the field's signed 32-bit range.
inline uint32_t PixelsPerMetre(double dpi) {
  const double v = std::nearbyint(dpi / 0.0254);
  return static_cast<uint32_t>(v > 0 ? (v < 2147483647.0 ? v : 2147483647.0) : 0.0);
}

// The 40 bytes of the header (one plane, no "important colours" count).
inline void WriteBitmapInfoHeader(TByteWriter& out, const TBitmapInfoHeader& h) {
  out.U32LE(h.headerSize);
  out.I32LE(h.width);
  out.I32LE(h.height);
  out.U16LE(1);
  out.U16LE(h.bitsPerPixel);
  out.U32LE(h.compression);
  out.U32LE(h.imageBytes);
  out.U32LE(PixelsPerMetre(h.dpiX));
  out.U32LE(PixelsPerMetre(h.dpiY));
  out.U32LE(h.coloursUsed);
  out.U32LE(0);
}

}  // namespace velmora
