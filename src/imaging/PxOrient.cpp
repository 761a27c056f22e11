/*
 * Turns a picture upright by building a second buffer of the upright size and filling it through a
 * per-orientation map from each upright position to its stored position. MapFor turns the
 * orientation number into that map, and CopyPlane picks the bit, byte or three-byte copier for the
 * pixel format. OrientUpright runs the copy for the picture and again for its alpha channel, and
 * only then lets the turned buffer replace the original.
 */
#include "imaging/PxOrient.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace velmora {

namespace {

// Where the pixel shown at (x, y) is stored, for one orientation: stored
// column = (swap ? y : x), stored row = (swap ? x : y), each counted from
// the far side when its flip is set.
struct TOrientMap {
  bool swap, flipCol, flipRow;
};

// Example, orientation 6 on a 4 x 3 stored picture: the upright buffer is 3 x 4, and its pixel (0,
// 0) reads stored column 0, row 3 - 1 - 0 = 2, the bottom-left stored pixel.
TOrientMap MapFor(int orientation) {
  switch (orientation) {
    case 2: return {false, true, false};
    case 3: return {false, true, true};
    case 4: return {false, false, true};
    case 5: return {true, false, false};
    case 6: return {true, false, true};
    case 7: return {true, true, true};
    case 8: return {true, true, false};
    default: return {false, false, false};
  }
}

// 1-bit rows are packed most significant bit first, so pixel x lives in byte x / 8 at bit 7 - x %
// 8.
inline bool Bit(const uint8_t* row, int x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; }

inline void SetBit(uint8_t* row, int x, bool on) {
  const uint8_t mask = static_cast<uint8_t>(0x80 >> (x & 7));
  row[x >> 3] = on ? static_cast<uint8_t>(row[x >> 3] | mask) : static_cast<uint8_t>(row[x >> 3] & ~mask);
}

// Copies `src` into `dst` (already at the upright size) through the map.
// Byte-sized pixels go in square tiles so that the column-wise reads of a
// quarter turn stay within the cache.
template <int N>
void CopyTurned(const TPxBitmap& src, TPxBitmap& dst, const TOrientMap& m) {
  const int sw = src.Width(), sh = src.Height();
  const int dw = dst.Width(), dh = dst.Height();
  constexpr int kTile = 64;
  for (int ty = 0; ty < dh; ty += kTile) {
    const int yEnd = std::min(dh, ty + kTile);
    for (int tx = 0; tx < dw; tx += kTile) {
      const int xEnd = std::min(dw, tx + kTile);
      for (int y = ty; y < yEnd; ++y) {
        uint8_t* out = dst.GetRow(y) + static_cast<ptrdiff_t>(tx) * N;
        for (int x = tx; x < xEnd; ++x, out += N) {
          int col = m.swap ? y : x, row = m.swap ? x : y;
          if (m.flipCol) col = sw - 1 - col;
          if (m.flipRow) row = sh - 1 - row;
          std::memcpy(out, src.GetRow(row) + static_cast<ptrdiff_t>(col) * N, N);
        }
      }
    }
  }
}

void CopyTurnedBits(const TPxBitmap& src, TPxBitmap& dst, const TOrientMap& m) {
  const int sw = src.Width(), sh = src.Height();
  for (int y = 0; y < dst.Height(); ++y) {
    uint8_t* out = dst.GetRow(y);
    for (int x = 0; x < dst.Width(); ++x) {
      int col = m.swap ? y : x, row = m.swap ? x : y;
      if (m.flipCol) col = sw - 1 - col;
      if (m.flipRow) row = sh - 1 - row;
      SetBit(out, x, Bit(src.GetRow(row), col));
    }
  }
}

bool CopyPlane(const TPxBitmap& src, TPxBitmap& dst, const TOrientMap& m) {
  switch (src.PixelFormat()) {
    case px1g: CopyTurnedBits(src, dst, m); return true;
    case px8g: CopyTurned<1>(src, dst, m); return true;
    case px24RGB: CopyTurned<3>(src, dst, m); return true;
    default: return false;
  }
}

// The turned buffer takes over the source's size threshold and location before allocating; an
// allocation that throws or yields an empty buffer counts as failure.
bool AllocateLike(TPxBitmap& dst, const TPxBitmap& src, int w, int h) {
  dst.SetMinFileSize(src.MinFileSize());
  dst.SetLocation(src.Location());
  try {
    return dst.Allocate(w, h, src.PixelFormat()) && !dst.IsEmpty();
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

bool OrientUpright(TPxBitmap& image, int orientation) {
  if (orientation < 2 || orientation > 8 || image.IsEmpty()) return true;
  const TPxPixelFormat f = image.PixelFormat();
  if (f != px1g && f != px8g && f != px24RGB) return true;
  const TOrientMap m = MapFor(orientation);
  const int w = m.swap ? image.Height() : image.Width();
  const int h = m.swap ? image.Width() : image.Height();

  // Everything is built in this local buffer first, and each early return drops it, so the image
  // itself is touched only by the SwitchTo at the end.
  TPxBitmap turned;
  if (!AllocateLike(turned, image, w, h)) return false;
  CopyPlane(image, turned, m);
  if (const TPxBitmap* alpha = image.AlphaChannelIfAny()) {
    TPxBitmap* turnedAlpha = nullptr;
    try {
      turnedAlpha = TPxBitmap::CreateAsAlphaChannel(w, h, alpha->Location());
    } catch (const std::bad_alloc&) {
      return false;
    }
    // Covers a failed allocation and also an alpha plane in a format CopyPlane has no copier for;
    // the half-built alpha is deleted here because it has not yet been handed to turned.
    if (!turnedAlpha || turnedAlpha->IsEmpty() || !CopyPlane(*alpha, *turnedAlpha, m)) {
      delete turnedAlpha;
      return false;
    }
    turned.SetAlphaChannel(turnedAlpha);
  }
  turned.SwitchTo(&image);
  return true;
}

}  // namespace velmora
