// Loading and saving a 6000 x 4000 photo in JPEG, PNG, TIFF, WebP, AVIF and
// HEIC through TImageIO, beside djpeg/cjpeg (libjpeg-turbo-progs),
// ImageMagick's convert and the newer formats' own tools (dwebp/cwebp,
// avifdec, heif-convert) on the same files, measured in the same run. The
// newer formats' decoders write raw YUV (.y4m) or PPM to /dev/shm, so their
// figure is the decode with the least output work.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "imaging/PxBitmap.h"
#include "io/Codec.h"
#include "io/ImageIO.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Size of the generated photo, 24 megapixels.
constexpr int kWidth = 6000, kHeight = 4000;

// The sample photo scaled up tenfold (bilinear) with a little noise, so the
// codecs see photo-like detail rather than flat blocks.
struct TPhotoFiles {
  // A fresh directory from mkdtemp; the destructor removes it with everything written into it.
  fs::path dir;
  TPxBitmap photo;
  // Paths of the files the benchmarks read. heic is left empty when heif-enc fails, and BM_Load
  // then skips with an error instead of loading.
  std::string jpg, png, tif, ppm, webp, avif, heic;

  // Runs once, on the first Files() call, so all encoding and file writing happens before any
  // timing loop.
  TPhotoFiles() {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather than a
    // string literal.
    char tmpl[] = "/tmp/velmora_bench_io_XXXXXX";
    dir = mkdtemp(tmpl);
    TPxBitmap small;
    TImageIO io;
    io.SetAttachedBitmap(&small);
    const fs::path samples = fs::path(VELMORA_SOURCE_DIR) / "tests/data/samples";
    io.LoadFromFile((samples / "coffee.png").string());
    // Without the sample, a flat 600 x 400 colour stands in, so the set-up still produces a
    // full-size photo.
    if (io.Aborting() || small.IsEmpty()) {
      small.Allocate(600, 400, px24RGB);
      small.Fill(RGBToColor(120, 90, 60));
    }
    // The same 1 << 40 minimum is set on each loaded image in BM_Load, so the source bitmap and
    // the loaded ones share this setting.
    photo.SetMinFileSize(int64_t{1} << 40);
    photo.Allocate(kWidth, kHeight, px24RGB);
    const int sw = small.Width(), sh = small.Height();
    uint32_t seed = 12345;
    for (int y = 0; y < kHeight; ++y) {
      // Maps pixel centres into the small image. With sh = 400, row 0 gives fy = -0.45, which y0 =
      // 0 and ty = 0 pin to the first row. Row 3999 gives 399.45, clamped to 399, so y0 = y1 =
      // 399.
      const double fy = std::min((y + 0.5) * sh / kHeight - 0.5, sh - 1.0);
      const int y0 = std::max(0, static_cast<int>(fy)), y1 = std::min(sh - 1, y0 + 1);
      const double ty = std::max(0.0, fy - y0);
      const TRGB* r0 = reinterpret_cast<const TRGB*>(small.GetRow(y0));
      const TRGB* r1 = reinterpret_cast<const TRGB*>(small.GetRow(y1));
      TRGB* out = reinterpret_cast<TRGB*>(photo.GetRow(y));
      for (int x = 0; x < kWidth; ++x) {
        const double fx = std::min((x + 0.5) * sw / kWidth - 0.5, sw - 1.0);
        const int x0 = std::max(0, static_cast<int>(fx)), x1 = std::min(sw - 1, x0 + 1);
        const double tx = std::max(0.0, fx - x0);
        // The pointer to member picks the channel. The value is interpolated along the top row,
        // then the bottom row, then between the two. Each call advances the seed once and adds
        // noise from -4 to 3 (seed >> 29 is 0..7).
        auto mix = [&](uint8_t TRGB::*c) {
          const double top = r0[x0].*c + (r0[x1].*c - r0[x0].*c) * tx;
          const double bottom = r1[x0].*c + (r1[x1].*c - r1[x0].*c) * tx;
          seed = seed * 1664525u + 1013904223u;
          const int noise = static_cast<int>(seed >> 29) - 4;
          return static_cast<uint8_t>(std::clamp(static_cast<int>(top + (bottom - top) * ty) + noise, 0, 255));
        };
        // A braced initializer evaluates left to right, so the three mix calls draw their noise in
        // a fixed order and every run builds identical pixels.
        out[x] = TRGB{mix(&TRGB::b), mix(&TRGB::g), mix(&TRGB::r)};
      }
    }
    jpg = Save("photo.jpg");
    png = Save("photo.png");
    tif = Save("photo.tif");
    ppm = (dir / "photo.ppm").string();
    {
      std::ofstream f(ppm, std::ios::binary);
      // Binary PPM: a text header, then r, g, b bytes per pixel. uint8_t streams as a character,
      // so each value is written as one raw byte.
      f << "P6\n" << kWidth << " " << kHeight << "\n255\n";
      for (int y = 0; y < kHeight; ++y) {
        const TRGB* row = reinterpret_cast<const TRGB*>(photo.GetRow(y));
        for (int x = 0; x < kWidth; ++x) f << row[x].r << row[x].g << row[x].b;
      }
    }
    webp = Save("photo.webp");
    // The AV1 file at the fastest speed: the benchmark reads it, and a slow
    // encode would only lengthen the set-up.
    TImageIOParams fast;
    fast.AVIF_Speed = 9;
    avif = Save("photo.avif", fast);
    heic = (dir / "photo.heic").string();
    // The HEIC file is made by the external encoder from the JPEG, because the library is not
    // asked to write it.
    if (std::system(("heif-enc -q 50 '" + jpg + "' -o '" + heic + "' > /dev/null 2>&1").c_str()) != 0) heic.clear();
  }
  // The error_code overload keeps a failed removal from throwing during static destruction.
  ~TPhotoFiles() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Writes photo into dir with the given parameters and returns the path without checking whether
  // the save succeeded.
  std::string Save(const std::string& name, const TImageIOParams& params = {}) {
    TImageIO io;
    io.Params = params;
    io.SetAttachedBitmap(&photo);
    io.SaveToFile((dir / name).string());
    return (dir / name).string();
  }
};

// Function-local static: built on first use inside a benchmark body, ahead of its loop, and
// destroyed at program exit.
TPhotoFiles& Files() {
  static TPhotoFiles files;
  return files;
}

// file selects which member path of TPhotoFiles to load, so one function serves every format.
void BM_Load(benchmark::State& state, std::string TPhotoFiles::*file) {
  const std::string path = Files().*file;
  if (path.empty()) {
    state.SkipWithError("the file could not be made");
    return;
  }
  for (auto _ : state) {
    // A new bitmap and a new TImageIO each iteration, so every load starts empty and its
    // allocation is part of the time.
    TPxBitmap image;
    image.SetMinFileSize(int64_t{1} << 40);
    TImageIO io;
    io.SetAttachedBitmap(&image);
    io.LoadFromFile(path);
    // SkipWithError marks the run as failed but does not leave the loop.
    if (io.Aborting()) state.SkipWithError(io.LastError().c_str());
    benchmark::DoNotOptimize(image.GetRow(0));
  }
  // Size of the loaded file in units of 1e6 bytes.
  state.counters["file_MB"] = static_cast<double>(fs::file_size(path)) / 1e6;
}

void BM_Save(benchmark::State& state, const char* name) {
  // The out_ prefix keeps the saved file apart from the file BM_Load reads.
  const std::string path = (Files().dir / (std::string("out_") + name)).string();
  TImageIO io;
  io.SetAttachedBitmap(&Files().photo);
  for (auto _ : state) {
    io.SaveToFile(path);
    if (io.Aborting()) state.SkipWithError(io.LastError().c_str());
  }
  state.counters["file_MB"] = static_cast<double>(fs::file_size(path)) / 1e6;
}

// An external program on the same file, timed as a whole process.
void BM_External(benchmark::State& state, const char* tool, std::string (*command)()) {
  // Uses the shell's command -v to look up the tool; when it is absent, the benchmark reports an
  // error and runs nothing.
  if (std::system((std::string("command -v ") + tool + " > /dev/null").c_str()) != 0) {
    state.SkipWithError((std::string(tool) + " is not installed").c_str());
    return;
  }
  // Built before the loop; command() calls Files(), so any first-time set-up stays untimed.
  const std::string cmd = command();
  for (auto _ : state) {
    // Any non-zero exit status, including a shell failure, marks the run as failed.
    if (std::system(cmd.c_str()) != 0) state.SkipWithError(cmd.c_str());
  }
}

// Real time is used because the external tools run as child processes, whose CPU time is not
// counted in this process's CPU clock; wall time is the figure all rows share.
BENCHMARK_CAPTURE(BM_Load, jpeg, &TPhotoFiles::jpg)->Unit(benchmark::kMillisecond)->UseRealTime();
// The lambdas capture nothing, so they convert to the plain function pointer BM_External expects.
BENCHMARK_CAPTURE(BM_External, djpeg, "djpeg", [] {
  return "djpeg -outfile /dev/null '" + Files().jpg + "'";
})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Save, jpeg, "photo.jpg")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_External, cjpeg, "cjpeg", [] {
  // The encoders read the uncompressed PPM, so their time includes no decode of another format.
  return "cjpeg -quality 80 -outfile /dev/null '" + Files().ppm + "'";
})->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_CAPTURE(BM_Load, png, &TPhotoFiles::png)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_External, convert_png_load, "convert", [] {
  return "convert '" + Files().png + "' -depth 8 rgb:/dev/null";
})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Save, png, "photo.png")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_External, convert_png_save, "convert", [] {
  return "convert '" + Files().ppm + "' -quality 55 '" + (Files().dir / "im.png").string() + "'";
})->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_CAPTURE(BM_Load, tiff, &TPhotoFiles::tif)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_External, convert_tiff_load, "convert", [] {
  return "convert '" + Files().tif + "' -depth 8 rgb:/dev/null";
})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Save, tiff, "photo.tif")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_External, convert_tiff_save, "convert", [] {
  return "convert '" + Files().ppm + "' -compress none '" + (Files().dir / "im.tif").string() + "'";
})->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_CAPTURE(BM_Load, webp, &TPhotoFiles::webp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_External, dwebp, "dwebp", [] {
  return "dwebp -mt -ppm '" + Files().webp + "' -o /dev/null > /dev/null 2>&1";
})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Save, webp, "photo.webp")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_External, cwebp, "cwebp", [] {
  return "cwebp -mt -q 80 -quiet '" + Files().ppm + "' -o /dev/null";
})->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_CAPTURE(BM_Load, avif, &TPhotoFiles::avif)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_External, avifdec, "avifdec", [] {
  // The decoded output goes to /dev/shm, so the decode time includes no disk writes.
  return "avifdec -j all '" + Files().avif + "' /dev/shm/velmora_bench.y4m > /dev/null";
})->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_CAPTURE(BM_Load, heic, &TPhotoFiles::heic)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_External, heif_convert, "heif-convert", [] {
  return "heif-convert '" + Files().heic + "' /dev/shm/velmora_bench.y4m > /dev/null";
})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velmora
