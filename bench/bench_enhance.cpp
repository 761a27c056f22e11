// Automatic enhancement on a camera-sized picture (6000 x 4000).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "imaging/PxBitmap.h"
#include "imaging/Parallel.h"
#include "processing/PxRoutines.h"

namespace velmora {
namespace {

// Smooth gradients with some texture, so the planes hold photo-like values.
std::unique_ptr<TPxBitmap> Picture(int w, int h) {
  auto b = std::make_unique<TPxBitmap>(w, h, px24RGB);
  uint32_t seed = 12345;
  for (int y = 0; y < h; ++y) {
    uint8_t* p = b->GetRow(y);
    for (int x = 0; x < w; ++x, p += 3) {
      seed = seed * 1664525u + 1013904223u;
      const int noise = static_cast<int>(seed >> 28) - 8;
      const int base = (x * 255 / w + y * 255 / h) / 2;
      p[0] = static_cast<uint8_t>(std::clamp(base / 2 + noise, 0, 255));
      p[1] = static_cast<uint8_t>(std::clamp(base + noise, 0, 255));
      p[2] = static_cast<uint8_t>(std::clamp(255 - base + noise, 0, 255));
    }
  }
  return b;
}

// Arg: worker threads (0 = all cores).
void BM_AutoImageEnhance3(benchmark::State& state) {
  SetMaxWorkerThreads(static_cast<int>(state.range(0)));
  const auto source = Picture(6000, 4000);
  for (auto _ : state) {
    state.PauseTiming();
    TPxBitmap work(*source);
    state.ResumeTiming();
    AutoImageEnhance3Routine(&work, 0.35, 80, nullptr, nullptr);
    benchmark::DoNotOptimize(work.GetRow(0));
  }
  SetMaxWorkerThreads(0);
  state.SetItemsProcessed(state.iterations() * 6000 * 4000);
}
// Process CPU time counts the worker threads too; on a busy machine it says
// more than the wall clock.
BENCHMARK(BM_AutoImageEnhance3)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
}  // namespace velmora
