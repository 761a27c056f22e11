// Small helpers shared by the buffer, format and raw record tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "imaging/PxBitmap.h"

namespace velmora::testing {

// Sets the process-wide file threshold for one test and restores "none".
struct MinFileSizeOverride {
  explicit MinFileSizeOverride(int64_t bytes) { SetMinFileSizeOverride(bytes); }
  ~MinFileSizeOverride() { SetMinFileSizeOverride(-1); }
};

// A px24RGB picture whose pixel (x, y) is fn(x, y).
inline void Paint24(TPxBitmap& b, const std::function<TRGB(int, int)>& fn) {
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) b.SetPixel24(x, y, fn(x, y));
}

// An 8-bit picture (gray, palette or alpha) whose pixel (x, y) is fn(x, y).
inline void Paint8(TPxBitmap& b, const std::function<uint8_t(int, int)>& fn) {
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) b.GetRow(y)[x] = fn(x, y);
}

// Fills the meaningful bytes of every row (padding excluded) with a pattern
// that differs from row to row.
inline void PaintBytes(TPxBitmap& b, uint8_t seed = 1) {
  const size_t n = (static_cast<size_t>(b.Width()) * b.BitCount() + 7) / 8;
  for (int y = 0; y < b.Height(); ++y)
    for (size_t i = 0; i < n; ++i) b.GetRow(y)[i] = static_cast<uint8_t>(seed + 31 * y + 7 * i);
}

// Same size, format and meaningful row bytes; the first difference otherwise.
inline ::testing::AssertionResult SamePixels(const TPxBitmap& a, const TPxBitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height() || a.PixelFormat() != b.PixelFormat())
    return ::testing::AssertionFailure()
           << a.Width() << "x" << a.Height() << " format " << int(a.PixelFormat()) << " vs "
           << b.Width() << "x" << b.Height() << " format " << int(b.PixelFormat());
  const size_t n = (static_cast<size_t>(a.Width()) * a.BitCount() + 7) / 8;
  for (int y = 0; y < a.Height(); ++y)
    for (size_t i = 0; i < n; ++i)
      if (a.GetRow(y)[i] != b.GetRow(y)[i])
        return ::testing::AssertionFailure() << "row " << y << " byte " << i << ": "
                                             << int(a.GetRow(y)[i]) << " vs " << int(b.GetRow(y)[i]);
  return ::testing::AssertionSuccess();
}

}  // namespace velmora::testing
