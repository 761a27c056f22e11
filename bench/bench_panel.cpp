// The layer panel's rebuild after an operation: ten thumbnails made from a
// 6000 x 4000 ten-layer stack (what every image operation of a conversion
// triggers through the view's image-change event).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QColor>

#include <memory>

#include "OffscreenApp.h"
#include "app/MainWindow.h"
#include "imaging/ImageView.h"
#include "platform/ImageViewControl.h"
#include "platform/ThumbView.h"

namespace velmora {
namespace {

void FillGradient(TPxBitmap& b) {
  for (int y = 0; y < b.Height(); ++y) {
    uint8_t* r = b.GetRow(y);
    for (int x = 0; x < b.Width(); ++x, r += 3) {
      r[0] = static_cast<uint8_t>(x);
      r[1] = static_cast<uint8_t>(y);
      r[2] = static_cast<uint8_t>(x + y);
    }
  }
}

// One window with the ten-layer stack, made once for all runs.
MainWindow& StackForm() {
  static MainWindow* form = [] {
    OffscreenApp();
    auto* f = new MainWindow;
    TImageView& view = f->View();
    view.PxBitmap()->Allocate(6000, 4000, px24RGB);
    FillGradient(*view.PxBitmap());
    for (int i = 1; i < 10; ++i) {
      view.SetLayersCurrent(0);
      view.LayersCreateFromSelection();
    }
    return f;
  }();
  return *form;
}

void BM_RefreshLayerViewer_6000x4000x10(benchmark::State& state) {
  MainWindow& form = StackForm();
  for (auto _ : state) {
    form.refreshLayerPanel();
    benchmark::DoNotOptimize(form.layerThumbs->Thumbnail(9).constBits());
  }
}
BENCHMARK(BM_RefreshLayerViewer_6000x4000x10)->Unit(benchmark::kMillisecond);

void BM_MakeThumbnail_6000x4000(benchmark::State& state) {
  OffscreenApp();
  TPxBitmap bmp(6000, 4000, px24RGB);
  FillGradient(bmp);
  for (auto _ : state) benchmark::DoNotOptimize(MakeThumbnail(bmp, 92, 69, Qt::white));
}
BENCHMARK(BM_MakeThumbnail_6000x4000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmora
