// Compositing of a ten-layer stack shaped like the conversion's, at
// 6000 x 4000: the full-size LayersDrawTo and the screen composite at fit
// zoom into a 1280 x 800 client, for the lightest look and the heaviest one
// (soft light, interpolation, MAX, average and colour over the base pair),
// and switching between looks; then single blend rules on long rows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "BenchTiming.h"
#include "conversion/Conversion.h"
#include "imaging/BlendOps.h"
#include "imaging/ImageView.h"

namespace velmora {
namespace {

constexpr int kWidth = 6000, kHeight = 4000;

// A photo-like base picture: smooth gradients with a little texture.
void PaintBase(TPxBitmap& b) {
  uint32_t seed = 7;
  for (int y = 0; y < b.Height(); ++y) {
    auto* row = reinterpret_cast<TRGB*>(b.GetRow(y));
    for (int x = 0; x < b.Width(); ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int n = static_cast<int>(seed >> 28);
      row[x] = TRGB{static_cast<uint8_t>((x * 255 / kWidth + n) & 0xFF),
                    static_cast<uint8_t>((y * 200 / kHeight + 30 + n) & 0xFF),
                    static_cast<uint8_t>(((x + y) * 180 / (kWidth + kHeight) + 60) & 0xFF)};
    }
  }
}

// Rewrites every pixel of layer i with fn.
template <class Fn>
void Rework(TImageView& view, int i, Fn fn) {
  TPxBitmap& b = *view.Layers(i)->Bitmap;
  for (int y = 0; y < b.Height(); ++y) {
    auto* row = reinterpret_cast<TRGB*>(b.GetRow(y));
    for (int x = 0; x < b.Width(); ++x) row[x] = fn(row[x]);
  }
}

struct Stack {
  TImageView view{kWidth, kHeight};

  Stack() {
    PaintBase(*view.PxBitmap());
    // Layers 1..9 copied from layer 0 as the conversion does, with stand-ins
    // for its pixel operations (desaturate, tint, saturate).
    const TPxRenderOperation ops[10] = {pxlNormal, pxlNormal, pxlSoftLight, pxlInterpolation,
                                        pxlMAX,    pxlAverage, pxlMAX,      pxlAverage,
                                        pxlInterpolation, pxlMAX};
    for (int i = 1; i < 10; ++i) {
      view.SetLayersCurrent(0);
      const int n = view.LayersCreateFromSelection();
      view.Layers(n)->Operation = ops[i];
    }
    Rework(view, 1, [](TRGB p) {
      uint8_t g = GrayOf(p.r, p.g, p.b);
      return TRGB{g, g, g};
    });
    Rework(view, 7, [](TRGB p) { return TRGB{uint8_t(p.b / 2), p.g, uint8_t(std::min(255, p.r + 40))}; });
    Rework(view, 8, [](TRGB p) { return TRGB{uint8_t(std::min(255, p.b + 50)), p.g, uint8_t(p.r / 2)}; });
    Rework(view, 9, [](TRGB p) {
      auto push = [](int v) { return uint8_t(std::clamp(2 * v - 128, 0, 255)); };
      return TRGB{push(p.b), push(p.g), push(p.r)};
    });
    view.Update();  // the pixels were written behind the view's back
    view.SetClientSize(1280, 800);
  }

  // Look 0 "Classic Black & White": layers 0, 1, 2 only.
  void LookLightest() {
    for (int i = 3; i < 10; ++i) view.Layers(i)->Visible = false;
  }
  // Look 8 "IS + Shadow Detail": 3 interpolation, 4 MAX, 5 average, 9 colour.
  void LookHeaviest() {
    for (int i = 3; i < 10; ++i) view.Layers(i)->Visible = i == 3 || i == 4 || i == 5 || i == 9;
    view.Layers(9)->Operation = pxlColor;
  }
};

Stack& TheStack() {
  static Stack stack;
  return stack;
}

void LayersDrawTo(benchmark::State& state, bool heavy) {
  Stack& s = TheStack();
  heavy ? s.LookHeaviest() : s.LookLightest();
  TPxBitmap dest(kWidth, kHeight, px24RGB);
  for (auto _ : state) {
    s.view.LayersDrawTo(&dest);
    benchmark::DoNotOptimize(dest.GetRow(0));
  }
}

// The screen composite right after the layers' pixels changed (nothing kept
// from earlier composites can be used).
void ScreenComposite(benchmark::State& state, bool heavy) {
  Stack& s = TheStack();
  heavy ? s.LookHeaviest() : s.LookLightest();
  s.view.Fit();
  const int w = s.view.ClientWidth(), h = s.view.ClientHeight();
  std::vector<uint8_t> screen(static_cast<size_t>(w) * 3 * h);
  for (auto _ : state) {
    s.view.DropScreenPreviews();
    s.view.DrawToScreen(screen.data(), w, h, w * 3);
    benchmark::DoNotOptimize(screen.data());
  }
}

// Switching looks in the window: each timed step applies a look and
// composes the screen, as choosing an entry of the look list does.
// heaviest: from the lightest look (untimed) to the heaviest; all: through
// the thirteen looks in turn.
void LookSwitch(benchmark::State& state, bool all) {
  Stack& s = TheStack();
  s.view.Fit();
  const int w = s.view.ClientWidth(), h = s.view.ClientHeight();
  std::vector<uint8_t> screen(static_cast<size_t>(w) * 3 * h);
  auto compose = [&](int look) {
    ApplyLook(s.view, look);
    s.view.DrawToScreen(screen.data(), w, h, w * 3);
    benchmark::DoNotOptimize(screen.data());
  };
  compose(0);
  int next = 0;
  for (auto _ : state) {
    if (all) {
      next = (next + 1) % kLookCount;
      compose(next);
    } else {
      state.PauseTiming();
      compose(0);
      state.ResumeTiming();
      compose(8);
    }
  }
}

BENCHMARK_CAPTURE(LayersDrawTo, lightest_look, false)->Apply(WallAndCpu);
BENCHMARK_CAPTURE(LayersDrawTo, heaviest_look, true)->Apply(WallAndCpu);
BENCHMARK_CAPTURE(ScreenComposite, fit_lightest_look, false)->Apply(WallAndCpu);
BENCHMARK_CAPTURE(ScreenComposite, fit_heaviest_look, true)->Apply(WallAndCpu);
BENCHMARK_CAPTURE(LookSwitch, lightest_to_heaviest, false)->Apply(WallAndCpu);
BENCHMARK_CAPTURE(LookSwitch, through_all_looks, true)->Apply(WallAndCpu);

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

constexpr int kRowPixels = 1 << 20;

// A million random layer pixels and pixels below.
void RandomPairs(std::vector<TRGB>& s, std::vector<TRGB>& d) {
  s.resize(kRowPixels);
  d.resize(kRowPixels);
  uint32_t seed = 3;
  auto next = [&] { return uint8_t((seed = seed * 1664525u + 1013904223u) >> 24); };
  for (int i = 0; i < kRowPixels; ++i) {
    s[i] = TRGB{next(), next(), next()};
    d[i] = TRGB{next(), next(), next()};
  }
}

// One row-level blend over a million random pixels, single thread.
void BlendRowOf(benchmark::State& state, TPxRenderOperation op) {
  const int n = kRowPixels;
  std::vector<TRGB> s, d, out(n);
  RandomPairs(s, d);
  for (auto _ : state) {
    BlendRow(op, s.data(), d.data(), out.data(), n, 0);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// The colour rule from the layer's hue, saturation and lightness worked out
// beforehand (as the screen does for a layer it keeps).
void BlendRowFromPlanes(benchmark::State& state) {
  const int n = kRowPixels;
  std::vector<TRGB> s, d, out(n);
  RandomPairs(s, d);
  std::vector<double> h(n), sat(n), l(n);
  LayerHslRow(s.data(), h.data(), sat.data(), l.data(), n);
  for (auto _ : state) {
    BlendRowFromLayerHsl(pxlColor, h.data(), sat.data(), l.data(), d.data(), out.data(), n);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK_CAPTURE(BlendRowOf, color, pxlColor)->Unit(benchmark::kMillisecond);
BENCHMARK(BlendRowFromPlanes)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BlendRowOf, hue, pxlHue)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BlendRowOf, soft_light, pxlSoftLight)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BlendRowOf, interpolation, pxlInterpolation)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora
