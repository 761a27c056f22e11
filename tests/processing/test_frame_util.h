// Helpers for the processing frame and undo history tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "imaging/ImageView.h"
#include "imaging/PxBitmap.h"
#include "imaging/PxMask.h"
#include "processing/ImageProc.h"

namespace velmora::testing {

// Pixel (x, y) of a px24RGB picture becomes fn(x, y).
inline void Paint24(TPxBitmap& b, const std::function<TRGB(int, int)>& fn) {
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) b.SetPixel24(x, y, fn(x, y));
}

// A picture that differs from pixel to pixel, with a seed per picture.
inline void PaintPattern(TPxBitmap& b, int seed) {
  Paint24(b, [seed](int x, int y) {
    return TRGB{static_cast<uint8_t>(seed + x), static_cast<uint8_t>(seed * 3 + y),
                static_cast<uint8_t>(x * y + seed)};
  });
}

// Same size, format and meaningful row bytes (padding excluded).
inline ::testing::AssertionResult SameImage(const TPxBitmap& a, const TPxBitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height() || a.PixelFormat() != b.PixelFormat())
    return ::testing::AssertionFailure()
           << a.Width() << "x" << a.Height() << " format " << int(a.PixelFormat()) << " vs "
           << b.Width() << "x" << b.Height() << " format " << int(b.PixelFormat());
  const size_t n = (static_cast<size_t>(a.Width()) * a.BitCount() + 7) / 8;
  for (int y = 0; y < a.Height(); ++y)
    for (size_t i = 0; i < n; ++i)
      if (a.GetRow(y)[i] != b.GetRow(y)[i])
        return ::testing::AssertionFailure() << "row " << y << " byte " << i << ": "
                                             << int(a.GetRow(y)[i]) << " vs "
                                             << int(b.GetRow(y)[i]);
  return ::testing::AssertionSuccess();
}

// Runs one operation through the frame the way TImageProc's own operations
// do, with `op` standing in for a pixel routine.
inline bool RunFramed(TImageProc& proc, TPxPixelFormatSet allowed, const std::function<void(TPxBitmap*)>& op,
               int* rect = nullptr, const std::string& caption = "Test op") {
  int x1 = -1, y1 = -1, x2 = -1, y2 = -1;
  TPxBitmap* bmp = nullptr;
  TPxMask* mask = nullptr;
  if (!proc.BeginImageProcessing(allowed, x1, y1, x2, y2, caption, bmp, mask)) return false;
  if (rect != nullptr) {
    rect[0] = x1, rect[1] = y1, rect[2] = x2, rect[3] = y2;
  }
  op(bmp);
  proc.EndImageProcessing(bmp, mask);
  proc.ReportFinished();
  return true;
}

inline void FillAll(TPxBitmap* b, uint8_t v) {
  for (int y = 0; y < b->Height(); ++y)
    std::memset(b->GetRow(y), v, static_cast<size_t>(b->Width()) * b->BitCount() / 8);
}

// Records progress values and the finish event in the order they come.
struct EventLog {
  std::vector<int> progress;
  int finished = 0;
  std::vector<std::string> order;
  void Attach(TImageProc& proc) {
    proc.OnProgress = [this](void*, int per) {
      progress.push_back(per);
      order.push_back("p" + std::to_string(per));
    };
    proc.OnFinishWork = [this](void*) {
      ++finished;
      order.push_back("finish");
    };
  }
};

}  // namespace velmora::testing
