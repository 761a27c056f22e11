// The converter's work on one picture already in memory, without the files:
// the ten-layer stack, one look and the flattened result, as velmora-convert
// runs it between loading and saving. The Python module's convert does the
// same plus one copy in and one copy out; bench/python.sh sets the two side
// by side on the same pixels.
//
// VELMORA_BENCH_PHOTO names the picture; without it the bundled 600 x 400
// sample is tiled to 6000 x 4000 (24 megapixels), as bench/python.sh does.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "BenchTiming.h"
#include "conversion/Conversion.h"
#include "conversion/FileConversion.h"
#include "imaging/ImageView.h"

namespace velmora {
namespace {

const TPxBitmap& Photo() {
  static TPxBitmap photo;
  if (!photo.IsEmpty()) return photo;
  TImageView loaded;
  const char* given = std::getenv("VELMORA_BENCH_PHOTO");
  LoadPicture(loaded, given ? given : VELMORA_SOURCE_DIR "/tests/data/samples/coffee.png");
  const TPxBitmap& tile = *loaded.PxBitmap();
  if (given) {
    photo.Assign(&tile);
    return photo;
  }
  photo.Allocate(tile.Width() * 10, tile.Height() * 10, px24RGB);
  for (int y = 0; y < photo.Height(); y += tile.Height())
    for (int x = 0; x < photo.Width(); x += tile.Width())
      tile.CopyRectTo(&photo, 0, 0, x, y, tile.Width(), tile.Height());
  return photo;
}

// The converter's work on a loaded picture: the stack (all ten layers, or
// only those look 8 draws, as a single-look conversion builds it), look 8
// flattened, and for one look the stack let go of as the converter does
// after each file (the whole stack's release is left out, as before).
void Convert(benchmark::State& state, int onlyLook) {
  const TPxBitmap& photo = Photo();
  const bool enhance = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto view = std::make_unique<TImageView>();
    PrepareBatchView(*view);
    view->PxBitmap()->Assign(&photo);  // where the converter's load leaves it
    view->Update();
    state.ResumeTiming();
    TConversionOptions options;
    options.autoEnhance = enhance;
    options.onlyLook = onlyLook;
    ConvertStack(*view, options);
    TPxBitmap flat;
    FlattenLook(*view, 8, 255, flat);
    benchmark::DoNotOptimize(flat.GetRow(0));
    if (onlyLook < 0) state.PauseTiming();
    view.reset();
    if (onlyLook < 0) state.ResumeTiming();
  }
  state.SetLabel(std::to_string(photo.Width()) + "x" + std::to_string(photo.Height()) + " look 8");
}
void ConvertPicture(benchmark::State& state) { Convert(state, -1); }
void ConvertOneLook(benchmark::State& state) { Convert(state, 8); }
BENCHMARK(ConvertPicture)->Arg(0)->Arg(1)->Iterations(3)->Apply(WallAndCpu);
BENCHMARK(ConvertOneLook)->Arg(0)->Arg(1)->Iterations(3)->Apply(WallAndCpu);

}  // namespace
}  // namespace velmora
