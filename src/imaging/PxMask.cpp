/*
 * Keeps a selection mask of 1 or 8 bits per pixel in rows padded to four bytes, along with a
 * bounding box of the nonzero pixels and a Full flag. Allocate and Empty reset the box. SetPixel
 * and SetRect grow it through Widen, and SyncBoundingBox rebuilds it from the bits. CopyPxBitmap
 * writes source pixels into a destination wherever the mask is set. It can shift either buffer so
 * that it covers only the box, and the TPxBitmap CopyWithMask members build on it. SaveToStream
 * and LoadFromStream move a mask through a stream with a magic tag, and loading checks every field
 * before changing the mask.
 */
#include "imaging/PxMask.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "imaging/PxStream.h"

namespace velmora {

namespace {

// Largest mask we agree to hold; beyond that Allocate fails instead of
// asking for absurd amounts of memory.
constexpr int64_t kMaxMaskBytes = int64_t{1} << 34;

// Blend of one byte towards the source by m/256, rounding toward minus
// infinity; the shift is an arithmetic floor division for negative values.
inline uint8_t BlendByte(uint8_t d, uint8_t s, int m) {
  return static_cast<uint8_t>(d + (((s - d) * m) >> 8));
}

// Bits run from the most significant bit down: x = 10 is byte 1, mask 0x20.
inline bool Bit(const uint8_t* row, int x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; }
inline void PutBit(uint8_t* row, int x, bool on) {
  const uint8_t b = static_cast<uint8_t>(0x80 >> (x & 7));
  if (on)
    row[x >> 3] |= b;
  else
    row[x >> 3] &= static_cast<uint8_t>(~b);
}

// Bytes of one pixel for the formats copied whole; 0 for px1g and formats
// the write-back does not handle.
int PixelBytes(TPxPixelFormat f) {
  switch (f) {
    case px8g:
    case px8p:
      return 1;
    case px16g:
      return 2;
    case px24RGB:
    case pxCIELab:
      return 3;
    case px32f:
    case pxCMYK:
      return 4;
    case px48RGB:
      return 6;
    default:
      return 0;
  }
}

template <typename T>
void Put(TPxStream* s, T v) {
  s->Write(&v, sizeof v);
}
template <typename T>
bool Get(TPxStream* s, T& v) {
  return s->ReadExact(&v, sizeof v);
}

constexpr char kMaskMagic[8] = {'P', 'X', 'M', 'A', 'S', 'K', '0', '1'};

}  // namespace

bool TPxMask::Allocate(int width, int height, int bitsPerPixel) {
  // Any depth other than 1 is treated as 8.
  const int bpp = bitsPerPixel == 1 ? 1 : 8;
  // The old state is dropped before the size checks, so a failed Allocate leaves an empty 0 by 0
  // mask.
  Width = Height = Rowlen = 0;
  BitsPerPixel = bpp;
  Bits.clear();
  Bits.shrink_to_fit();
  Empty();
  if (width <= 0 || height <= 0) return false;
  // Rows round up to whole 32-bit words: width 10 gives 12 bytes at 8 bits and 4 bytes at 1 bit.
  const int64_t rowlen = ((int64_t{width} * bpp + 31) / 32) * 4;
  const int64_t bytes = rowlen * height;
  if (bytes > kMaxMaskBytes) return false;
  try {
    Bits.assign(static_cast<size_t>(bytes), 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  Width = width;
  Height = height;
  Rowlen = static_cast<int32_t>(rowlen);
  return true;
}

void TPxMask::Empty() {
  std::fill(Bits.begin(), Bits.end(), uint8_t{0});
  // kEmptyBox in X1 marks the box as empty; LoadFromStream uses the same test.
  X1 = Y1 = kEmptyBox;
  X2 = Y2 = 0;
  Full = true;
}

uint8_t TPxMask::GetPixel(int x, int y) const {
  // Outside the mask reads as 0, and a 1-bit mask reads as 0 or 255, so callers can treat both
  // depths as 8-bit weights.
  if (x < 0 || y < 0 || x >= Width || y >= Height) return 0;
  const uint8_t* row = Row(y);
  if (BitsPerPixel == 1) return Bit(row, x) ? 255 : 0;
  return row[x];
}

void TPxMask::Widen(int x, int y) {
  // Callers pass coordinates inside the mask, so the box stays clamped to it.
  X1 = std::min(X1, x);
  Y1 = std::min(Y1, y);
  X2 = std::max(X2, x);
  Y2 = std::max(Y2, y);
}

void TPxMask::SetPixel(int x, int y, uint8_t value) {
  if (x < 0 || y < 0 || x >= Width || y >= Height) return;
  uint8_t* row = Row(y);
  if (BitsPerPixel == 1) {
    PutBit(row, x, value != 0);
  } else {
    row[x] = value;
    // Full is cleared only by 8-bit values below 255.
    if (value != 255) Full = false;
  }
  // Writing 0 never shrinks the box; SyncBoundingBox rebuilds it when that is needed.
  if (value != 0) Widen(x, y);
}

void TPxMask::SetRect(int x1, int y1, int x2, int y2, uint8_t value) {
  // The corners may come in any order and are clipped to the mask. For example (5,5)-(-3,2)
  // becomes x 0..5, y 2..5, both ends inclusive.
  if (x1 > x2) std::swap(x1, x2);
  if (y1 > y2) std::swap(y1, y2);
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  x2 = std::min(x2, Width - 1);
  y2 = std::min(y2, Height - 1);
  if (x1 > x2 || y1 > y2) return;
  for (int y = y1; y <= y2; ++y) {
    uint8_t* row = Row(y);
    if (BitsPerPixel == 1) {
      for (int x = x1; x <= x2; ++x) PutBit(row, x, value != 0);
    } else {
      std::memset(row + x1, value, static_cast<size_t>(x2 - x1 + 1));
    }
  }
  if (BitsPerPixel == 8 && value != 255) Full = false;
  if (value != 0) {
    Widen(x1, y1);
    Widen(x2, y2);
  }
}

void TPxMask::SyncBoundingBox() {
  X1 = Y1 = kEmptyBox;
  X2 = Y2 = 0;
  for (int y = 0; y < Height; ++y) {
    const uint8_t* row = Row(y);
    for (int x = 0; x < Width; ++x) {
      const bool on = BitsPerPixel == 1 ? Bit(row, x) : row[x] != 0;
      if (on) Widen(x, y);
    }
  }
}

// Write-back: for every mask position (x, y) of the bounding box, S is the
// source pixel at (x, y) minus the source offset and D the destination
// pixel at (x, y) minus the destination offset. An 8-bit mask blends
// D + floor((S - D) * m / 256) per byte, so even m = 255 stops one short
// of S when moving up (0 -> 254) but reaches 0 when moving down.
void TPxMask::CopyPxBitmap(TPxBitmap* dest, TPxBitmap* source, bool dstOnlyMask, bool srcOnlyMask,
                           bool useAlphaChannel) const {
  if (dest == nullptr || source == nullptr || IsEmpty() || dest->IsEmpty() || source->IsEmpty())
    return;
  // With srcOnlyMask the source is indexed from the box corner (source pixel 0,0 lies under
  // X1,Y1); dstOnlyMask does the same for the destination.
  const int sx = srcOnlyMask ? X1 : 0, sy = srcOnlyMask ? Y1 : 0;
  const int dx = dstOnlyMask ? X1 : 0, dy = dstOnlyMask ? Y1 : 0;
  int xEnd = X2, yEnd = Y2;
  if (srcOnlyMask) {
    xEnd = X1 + std::min({X2 - X1, source->Width() - 1, dest->Width() - 1});
    yEnd = Y1 + std::min({Y2 - Y1, source->Height() - 1, dest->Height() - 1});
  }
  // The copy stops here only when both spans are empty; a span empty on one axis alone is caught
  // by the clamps below.
  if (xEnd < X1 && yEnd < Y1) return;
  // Keep every access inside the mask and both buffers.
  const int xBeg = std::max({X1, 0, sx, dx});
  const int yBeg = std::max({Y1, 0, sy, dy});
  xEnd = std::min({xEnd, Width - 1, source->Width() - 1 + sx, dest->Width() - 1 + dx});
  yEnd = std::min({yEnd, Height - 1, source->Height() - 1 + sy, dest->Height() - 1 + dy});

  const TPxPixelFormat sf = source->PixelFormat(), df = dest->PixelFormat();
  // A format mismatch copies no colour data; only the alpha step at the end can still run.
  if (sf == df) {
    const int pb = PixelBytes(sf);
    for (int y = yBeg; y <= yEnd; ++y) {
      const uint8_t* mrow = Row(y);
      const uint8_t* s = source->ReadRow(y - sy);
      uint8_t* d = dest->GetRow(y - dy);
      if (BitsPerPixel == 8) {
        if (sf == px24RGB || sf == px8g || sf == px8p) {
          for (int x = xBeg; x <= xEnd; ++x) {
            const int m = mrow[x];
            // Weight 0 leaves the pixel as it is; any other weight blends it toward the source.
            if (m == 0) continue;
            uint8_t* dp = d + static_cast<ptrdiff_t>(x - dx) * pb;
            const uint8_t* sp = s + static_cast<ptrdiff_t>(x - sx) * pb;
            for (int c = 0; c < pb; ++c) dp[c] = BlendByte(dp[c], sp[c], m);
          }
        } else if (sf == px1g) {
          for (int x = xBeg; x <= xEnd; ++x)
            if (mrow[x] != 0) PutBit(d, x - dx, Bit(s, x - sx));
        }
        // Other formats: an 8-bit mask writes nothing back.
      } else {
        if (sf == px1g) {
          for (int x = xBeg; x <= xEnd; ++x)
            if (Bit(mrow, x)) PutBit(d, x - dx, Bit(s, x - sx));
        } else if (pb > 0) {
          for (int x = xBeg; x <= xEnd; ++x)
            if (Bit(mrow, x))
              std::memcpy(d + static_cast<ptrdiff_t>(x - dx) * pb,
                          s + static_cast<ptrdiff_t>(x - sx) * pb, static_cast<size_t>(pb));
        }
      }
    }
  }
  // The alpha channels go through the same mask and offsets as the colour data.
  if (useAlphaChannel) CopyPxBitmapAlpha(dest, source, dstOnlyMask, srcOnlyMask);
}

void TPxMask::CopyPxBitmapAlpha(TPxBitmap* dest, TPxBitmap* source, bool dstOnlyMask,
                                bool srcOnlyMask) const {
  // Skipping buffers that are alpha channels themselves, together with passing false below, limits
  // the recursion to one level.
  if (dest == nullptr || source == nullptr || dest->IsAlpha() || source->IsAlpha()) return;
  TPxBitmap* da = dest->AlphaChannel();
  TPxBitmap* sa = source->AlphaChannel();
  if (da == nullptr || sa == nullptr) return;
  CopyPxBitmap(da, sa, dstOnlyMask, srcOnlyMask, false);
  da->SetFull(false);
}

void TPxMask::SaveToStream(TPxStream* stream) const {
  stream->Write(kMaskMagic, sizeof kMaskMagic);
  // Eight native-order 32-bit fields, then a Full byte, then Rowlen times Height bytes of bits.
  for (int32_t v : {Width, Height, BitsPerPixel, Rowlen, X1, Y1, X2, Y2}) Put(stream, v);
  Put(stream, static_cast<uint8_t>(Full ? 1 : 0));
  if (!Bits.empty()) stream->Write(Bits.data(), Bits.size());
}

bool TPxMask::LoadFromStream(TPxStream* stream) {
  char magic[sizeof kMaskMagic];
  if (!stream->ReadExact(magic, sizeof magic) || std::memcmp(magic, kMaskMagic, sizeof magic) != 0)
    return false;
  int32_t v[8];
  for (int32_t& f : v)
    if (!Get(stream, f)) return false;
  uint8_t full = 0;
  if (!Get(stream, full)) return false;
  const int32_t w = v[0], h = v[1], bpp = v[2], rowlen = v[3];
  if (w < 0 || h < 0 || (bpp != 1 && bpp != 8)) return false;
  const int64_t expectRow = ((int64_t{w} * bpp + 31) / 32) * 4;
  // Width and height must be zero together, and the row length must match the depth, so a crafted
  // header cannot describe more bits than it carries.
  if ((w == 0) != (h == 0) || rowlen != (w == 0 ? 0 : expectRow)) return false;
  const int64_t bytes = int64_t{rowlen} * h;
  // The size is checked against the bytes the stream has left before any memory is allocated.
  if (bytes > kMaxMaskBytes || bytes > stream->Remaining()) return false;
  const bool boxEmpty = v[4] == kEmptyBox;
  if (!boxEmpty && (v[4] < 0 || v[5] < 0 || v[4] > v[6] || v[5] > v[7] || v[6] >= w || v[7] >= h))
    return false;
  std::vector<uint8_t> bits;
  try {
    bits.resize(static_cast<size_t>(bytes));
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (bytes > 0 && !stream->ReadExact(bits.data(), bits.size())) return false;
  // Fields are committed only after the bits have been read in full.
  Width = w;
  Height = h;
  BitsPerPixel = bpp;
  Rowlen = rowlen;
  Bits = std::move(bits);
  X1 = v[4];
  Y1 = v[5];
  X2 = v[6];
  Y2 = v[7];
  if (boxEmpty) {
    X1 = Y1 = kEmptyBox;
    X2 = Y2 = 0;
  }
  Full = full != 0;
  return true;
}

// --- TPxBitmap members that copy through a mask --------------------------------

namespace {

// Allocates dest to the mask's bounding box in src's format (palette too).
bool AllocateBox(TPxBitmap* dest, const TPxBitmap* src, const TPxMask* mask) {
  // The buffer is sized inclusively: a box of 3..7 gives width 5.
  if (!dest->Allocate(mask->X2 - mask->X1 + 1, mask->Y2 - mask->Y1 + 1, src->PixelFormat()))
    return false;
  if (dest->Palette() != nullptr && src->Palette() != nullptr)
    std::memcpy(dest->Palette(), src->Palette(),
                sizeof(TRGB) * static_cast<size_t>(std::min(dest->PaletteLen(), src->PaletteLen())));
  return true;
}

}  // namespace

void TPxBitmap::CopyWithMask1(TPxBitmap* dest, TPxMask* sourceMask, TColor background) {
  if (dest == nullptr || sourceMask == nullptr || sourceMask->IsEmpty() || IsEmpty()) return;
  if (!AllocateBox(dest, this, sourceMask)) return;
  // The destination starts as background, and the mask then writes the source into it at
  // box-relative positions.
  dest->Fill(static_cast<double>(background));
  sourceMask->CopyPxBitmap(dest, this, true, false, HasAlphaChannel());
}

void TPxBitmap::CopyWithMask1(TPxBitmap* dest, TPxMask* sourceMask) {
  if (dest == nullptr || sourceMask == nullptr || sourceMask->IsEmpty() || IsEmpty()) return;
  if (!AllocateBox(dest, this, sourceMask)) return;
  const int w = dest->Width(), h = dest->Height();
  // Copying the box first means that pixels the mask leaves untouched keep the source's values
  // instead of undefined contents.
  CopyRectTo(dest, sourceMask->X1, sourceMask->Y1, 0, 0, w, h);
  if (HasAlphaChannel()) {
    fAlphaChannel->CopyRectTo(dest->AlphaChannel(), sourceMask->X1, sourceMask->Y1, 0, 0, w, h);
    dest->AlphaChannel()->SyncFull();
  }
  sourceMask->CopyPxBitmap(dest, this, true, false, HasAlphaChannel());
}

void TPxBitmap::CopyWithMask2(TPxBitmap* dest, TPxMask* destMask) {
  if (dest == nullptr || destMask == nullptr || destMask->IsEmpty() || IsEmpty()) return;
  // The destination keeps mask coordinates, and this bitmap is read as a box-sized image whose
  // pixel 0,0 maps to X1,Y1.
  destMask->CopyPxBitmap(dest, this, false, true, HasAlphaChannel());
}

}  // namespace velmora
