// The image buffer on a camera-sized picture (6000 x 4000, 72 MB at 24 bits).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "imaging/PxBitmap.h"
#include "imaging/PxQuantize.h"
#include "imaging/PxStream.h"

namespace velmora {
namespace {

// Every benchmark in this file uses this size. At three bytes per pixel a row holds 18000 bytes of
// pixels, and the whole picture 72,000,000.
constexpr int kW = 6000, kH = 4000;

// Fills each pixel so that no channel is constant. Channel 0 ramps with x, so x = 3000 gives 3000
// * 255 / 6000 = 127. Channel 1 ramps the same way with y. Channel 2 is the low byte of x XOR y.
std::unique_ptr<TPxBitmap> Picture() {
  auto b = std::make_unique<TPxBitmap>(kW, kH, px24RGB);
  for (int y = 0; y < kH; ++y) {
    uint8_t* p = b->GetRow(y);
    for (int x = 0; x < kW; ++x, p += 3) {
      p[0] = static_cast<uint8_t>(x * 255 / kW);
      p[1] = static_cast<uint8_t>(y * 255 / kH);
      p[2] = static_cast<uint8_t>((x ^ y) & 0xFF);
    }
  }
  return b;
}

// Call this only after the timing loop, when iterations() holds the final count; the reported rate
// is then bytes per iteration times iterations.
void SetBytes(benchmark::State& state, int64_t perIteration) {
  state.SetBytesProcessed(state.iterations() * perIteration);
}

void BM_Fill(benchmark::State& state) {
  TPxBitmap b(kW, kH, px24RGB);
  for (auto _ : state) {
    b.Fill(RGBToColor(10, 20, 30));
    // The filled bitmap is never read, so this keeps its writes from being treated as dead.
    benchmark::ClobberMemory();
  }
  // The int64_t operand makes the byte count a 64-bit product.
  SetBytes(state, int64_t{b.Rowlen()} * kH);
}
BENCHMARK(BM_Fill)->Unit(benchmark::kMillisecond);

void BM_Assign(benchmark::State& state) {
  auto src = Picture();
  TPxBitmap dst;
  for (auto _ : state) {
    // dst is reused across iterations, and reading row 0 afterwards keeps the copy observable.
    dst.Assign(src.get());
    benchmark::DoNotOptimize(dst.GetRow(0));
  }
  SetBytes(state, int64_t{src->Rowlen()} * kH);
}
BENCHMARK(BM_Assign)->Unit(benchmark::kMillisecond);

void BM_ToGray(benchmark::State& state) {
  auto src = Picture();
  TPxBitmap b;
  for (auto _ : state) {
    // SetPixelFormat converts b in place, so each iteration first needs a fresh 24-bit copy. That
    // copy is untimed, leaving only the conversion to 8-bit gray in the figure.
    state.PauseTiming();
    b.Assign(src.get());
    state.ResumeTiming();
    b.SetPixelFormat(px8g);
    benchmark::DoNotOptimize(b.GetRow(0));
  }
  SetBytes(state, int64_t{src->Rowlen()} * kH);
}
BENCHMARK(BM_ToGray)->Unit(benchmark::kMillisecond);

void BM_Quantize(benchmark::State& state) {
  auto src = Picture();
  TPxBitmap dst;
  // Quantizes to at most 256 colours into dst; the return value is kept so the call cannot be
  // discarded.
  for (auto _ : state) benchmark::DoNotOptimize(QuantizeTo8p(*src, dst, 256));
  SetBytes(state, int64_t{src->Rowlen()} * kH);
}
BENCHMARK(BM_Quantize)->Unit(benchmark::kMillisecond);

void BM_RawRoundTrip(benchmark::State& state) {
  auto src = Picture();
  // Called once before timing, so whatever AlphaChannel sets up on src is in place for every save,
  // and its cost stays out of the loop.
  src->AlphaChannel();
  TPxMemoryStream stream;
  TPxBitmap back;
  for (auto _ : state) {
    // Emptying the stream leaves it holding exactly one save, and rewinding lets the load read
    // that save from its start.
    stream.Clear();
    src->SaveRAWToBufferOrStream(nullptr, &stream);
    stream.Seek(0);
    if (!back.LoadRAWFromBufferOrStream(nullptr, &stream)) state.SkipWithError("load failed");
  }
  // Per-iteration bytes are the size of one RAW save, taken from its 64-bit calculation.
  SetBytes(state, static_cast<int64_t>(src->CalcRAWSize64()));
}
BENCHMARK(BM_RawRoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora
