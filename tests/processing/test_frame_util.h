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
#include "imaging/test_bitmap_util.h"
#include "processing/ImageProc.h"

namespace velmora::testing {

// A picture that differs from pixel to pixel, with a seed per picture.
inline void PaintPattern(TPxBitmap& b, int seed) {
  Paint24(b, [seed](int x, int y) {
    return TRGB{static_cast<uint8_t>(seed + x), static_cast<uint8_t>(seed * 3 + y),
                static_cast<uint8_t>(x * y + seed)};
  });
}

// Runs one operation through the frame the way TImageProc's own operations
// do, with `op` standing in for a pixel routine.
inline bool RunFramed(TImageProc& proc, TPxPixelFormatSet allowed,
                      const std::function<void(TPxBitmap*)>& op, int* rect = nullptr,
                      const std::string& caption = "Test op") {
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
