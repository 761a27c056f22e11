// A window with a converted stack for the layer panel and edit command
// tests, and helpers to compare buffers.
#pragma once

#include <cstring>
#include <vector>

#include "WindowFixture.h"
#include "imaging/PxBitmap.h"
#include "platform/ThumbView.h"

namespace velmora {

// Every pixel byte of a buffer, row by row (no padding), for comparisons.
inline std::vector<uint8_t> PixelBytes(const TPxBitmap& b) {
  std::vector<uint8_t> out;
  if (b.IsEmpty()) return out;
  const size_t len = static_cast<size_t>((static_cast<int64_t>(b.Width()) * b.BitCount() + 7) / 8);
  for (int y = 0; y < b.Height(); ++y) {
    const uint8_t* r = b.GetRow(y);
    out.insert(out.end(), r, r + len);
  }
  return out;
}

// The stack composited as the screen shows it.
inline std::vector<uint8_t> CompositeBytes(TImageView& view) {
  TPxBitmap flat;
  view.LayersDrawTo(&flat);
  return PixelBytes(flat);
}

class PanelTest : public WindowTest {
protected:
  MainWindow& Converted(int w = 40, int h = 30) {
    MainWindow& f = ShownWindow();
    Open(f, Picture("p.png", w, h));
    f.startConversion();
    return f;
  }

  static std::vector<QString> Captions(const MainWindow& f) {
    std::vector<QString> out;
    for (int i = 0; i < f.layerThumbs->ImageCount(); ++i) out.push_back(f.layerThumbs->ImageTopText(i));
    return out;
  }
  static std::vector<QString> Expected(int n) {
    std::vector<QString> out;
    for (int i = 0; i < n; ++i) out.push_back(QStringLiteral("Layer %1").arg(i));
    return out;
  }
};

}  // namespace velmora
