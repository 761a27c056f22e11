// TPxMask: the selection mask of a view, 1 or 8 bits per pixel.
//
// Rows are stored bottom-up (row y starts at (Height - 1 - y) * Rowlen) and
// padded to 32 bits, like a device-independent bitmap. 1-bit: leftmost pixel
// in the most significant bit, set = selected. 8-bit: 0 not selected, 255
// fully selected, values between partially selected.
// The bounding box X1..X2, Y1..Y2 (inclusive) only ever grows while pixels are
// written; Empty resets it. An empty box has X1 = Y1 = INT32_MAX, X2 = Y2 = 0.
// Coordinates outside the mask are ignored by the setters and read as 0.
#pragma once

#include <cstdint>
#include <vector>

#include "imaging/PxBitmap.h"

namespace velmora {

class TPxStream;

class TPxMask {
public:
  static constexpr int32_t kEmptyBox = 2147483647;

  TPxMask() = default;
  TPxMask(int width, int height, int bitsPerPixel) { Allocate(width, height, bitsPerPixel); }

  // New size and depth (1 or 8; anything else becomes 8); all pixels 0.
  // False (and a 0 x 0 mask) for a non-positive size or one too large.
  bool Allocate(int width, int height, int bitsPerPixel);
  // Every pixel 0, bounding box empty, Full true.
  void Empty();
  bool IsEmpty() const { return X1 == kEmptyBox; }

  // Address of row y (0 = top) inside Bits.
  uint8_t* Row(int y) { return Bits.data() + static_cast<size_t>(Height - 1 - y) * Rowlen; }
  const uint8_t* Row(int y) const {
    return Bits.data() + static_cast<size_t>(Height - 1 - y) * Rowlen;
  }

  // 0..255 for 8-bit masks, 0 or 255 for 1-bit masks.
  uint8_t GetPixel(int x, int y) const;
  // Any non-zero value selects a 1-bit pixel.
  void SetPixel(int x, int y, uint8_t value);
  // Sets the inclusive rectangle (clipped to the mask) to value.
  void SetRect(int x1, int y1, int x2, int y2, uint8_t value);
  // Recomputes the bounding box from the pixels (it may shrink).
  void SyncBoundingBox();

  // Writes Source into Dest where the mask selects (see the .cpp for the
  // arithmetic). srcOnlyMask: Source holds only the bounding box;
  // dstOnlyMask: Dest holds only the bounding box.
  void CopyPxBitmap(TPxBitmap* dest, TPxBitmap* source, bool dstOnlyMask, bool srcOnlyMask,
                    bool useAlphaChannel) const;
  // The same for the alpha channels of both buffers (created when missing).
  void CopyPxBitmapAlpha(TPxBitmap* dest, TPxBitmap* source, bool dstOnlyMask,
                         bool srcOnlyMask) const;

  void Assign(const TPxMask& source) { *this = source; }
  // A self-contained record of the mask (size, depth, box, Full, pixels).
  void SaveToStream(TPxStream* stream) const;
  // False, mask unchanged, when the record is short or does not parse.
  bool LoadFromStream(TPxStream* stream);

  int32_t Width = 0, Height = 0;
  int32_t BitsPerPixel = 8;
  int32_t Rowlen = 0;
  std::vector<uint8_t> Bits;
  int32_t X1 = kEmptyBox, Y1 = kEmptyBox, X2 = 0, Y2 = 0;
  bool Full = true;

private:
  void Widen(int x, int y);
};

}  // namespace velmora
