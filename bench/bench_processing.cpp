// Pixel operations on a camera-sized picture (6000 x 4000, 24-bit). The
// operations run in place on one picture: their speed does not depend on
// the pixel values, so no copy is needed between iterations.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "imaging/PxBitmap.h"
#include "imaging/Parallel.h"
#include "processing/PxRoutines.h"

namespace velmora {
namespace {

// Size of the picture every operation here runs on.
constexpr int kW = 6000, kH = 4000;

// Each byte is a diagonal ramp plus noise. x / 3 is the pixel column, so pixel (3000, 2000) has a
// ramp of (3000 + 2000) * 255 / 10000 = 127. Each channel then adds its own noise, from -8 to 7,
// and the result is clamped to 0..255.
std::unique_ptr<TPxBitmap> Picture() {
  auto b = std::make_unique<TPxBitmap>(kW, kH, px24RGB);
  uint32_t seed = 777;
  for (int y = 0; y < kH; ++y) {
    uint8_t* p = b->GetRow(y);
    for (int x = 0; x < kW * 3; ++x) {
      seed = seed * 1664525u + 1013904223u;
      p[x] = static_cast<uint8_t>(std::clamp((x / 3 + y) * 255 / (kW + kH) + static_cast<int>(seed >> 28) - 8, 0, 255));
    }
  }
  return b;
}

// Arg: worker threads (0 = all cores, 1 = serial).
template <class Op>
void Run(benchmark::State& state, Op op) {
  // The thread limit is set before the picture is made and before timing starts.
  SetMaxWorkerThreads(static_cast<int>(state.range(0)));
  auto img = Picture();
  for (auto _ : state) {
    // Each iteration works on the result of the previous one, because the picture is never
    // restored.
    op(img.get());
    benchmark::ClobberMemory();
  }
  // Restores the all-cores setting so the next benchmark does not inherit this limit.
  SetMaxWorkerThreads(0);
  // Items are pixels; the int64_t operand keeps the product 64-bit.
  state.SetItemsProcessed(state.iterations() * int64_t{kW} * kH);
}

void BM_BlurRadius8(benchmark::State& state) {
  Run(state, [](TPxBitmap* b) { BlurRoutine(b, 0, 0, b->Width(), b->Height(), 8, nullptr, nullptr); });
}
void BM_Desaturate(benchmark::State& state) {
  Run(state, [](TPxBitmap* b) {
    AdjustBrightnessContrastSaturationRoutine(b, 0, 0, b->Width(), b->Height(), 0, 0, -100, nullptr, nullptr);
  });
}
void BM_Saturate(benchmark::State& state) {
  Run(state, [](TPxBitmap* b) {
    AdjustBrightnessContrastSaturationRoutine(b, 0, 0, b->Width(), b->Height(), 0, 0, 100, nullptr, nullptr);
  });
}
void BM_Colorize(benchmark::State& state) {
  Run(state, [](TPxBitmap* b) {
    ColorizeRoutine(b, 0, 0, b->Width(), b->Height(), 40, 30, 1.1, nullptr, nullptr);
  });
}
void BM_Rotate90(benchmark::State& state) {
  // The lambda reads the size from b itself, not from kW and kH.
  Run(state, [](TPxBitmap* b) { RotateRoutine(b, 90, false, pxrFast, 0, nullptr, nullptr); });
}
void BM_FlipHorizontal(benchmark::State& state) {
  Run(state, [](TPxBitmap* b) { FlipRoutine(b, fdHorizontal); });
}
void BM_FlipVertical(benchmark::State& state) {
  Run(state, [](TPxBitmap* b) { FlipRoutine(b, fdVertical); });
}

// Registers each operation with all cores and with one thread. Real time is used because the work
// can spread over worker threads.
#define VELMORA_BENCH(fn) BENCHMARK(fn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()
VELMORA_BENCH(BM_BlurRadius8);
VELMORA_BENCH(BM_Desaturate);
VELMORA_BENCH(BM_Saturate);
VELMORA_BENCH(BM_Colorize);
VELMORA_BENCH(BM_Rotate90);
VELMORA_BENCH(BM_FlipHorizontal);
VELMORA_BENCH(BM_FlipVertical);

}  // namespace
}  // namespace velmora
