// Cost of one undo snapshot of a large layer (the history copies the whole
// image into a temporary file before every operation).
#include <benchmark/benchmark.h>

#include "imaging/ImageView.h"
#include "processing/ImageProc.h"

namespace velmora {
namespace {

void BM_SaveUndoSnapshot6000x4000(benchmark::State& state) {
  TImageView view(6000, 4000);  // one 24-bit layer in platform-bitmap storage
  TPxBitmap* img = view.PxBitmap();
  for (int y = 0; y < img->Height(); ++y)
    for (int x = 0; x < img->Width() * 3; ++x) img->GetRow(y)[x] = static_cast<uint8_t>(x ^ y);
  TImageProc* proc = Proc(view);
  proc->SetUndoLocation(pxMemory);
  proc->SetUndoLimit(1);  // each save replaces the previous snapshot
  for (auto _ : state) {
    proc->SaveUndoCaptioned("Blur 8.00", pxuImage);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * int64_t{6000} * 4000 * 3);
}
BENCHMARK(BM_SaveUndoSnapshot6000x4000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velmora
