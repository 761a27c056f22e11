// Separable blur with 16-bit fixed-point weights: rows first, then columns
// of the row-blurred bytes, edges extended by repeating the edge pixel.
//
// Both passes reduce to one primitive, BlurConvolve: the sum of 2K+1
// shifted byte vectors times their weights. Rows feed it from a padded copy
// of the row (tap t = copy + t pixels); columns are done in strips, from a
// padded copy of the strip (tap t = strip row y + t), so the output can be
// written back in place. Integer sums are exact, so the vector code, the
// plain loop and any split over threads all give the same bits.
#include "processing/Blur.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELMORA_BLUR_X86 1
#endif

#include "imaging/Parallel.h"
#include "processing/PxRoutines.h"

namespace velmora {

TBlurKernel BuildBlurKernel(double radius) {
  constexpr int M = kBlurMaxHalfWidth;
  std::array<double, 2 * M + 1> g{};
  double sum = 0;
  for (int i = -M; i <= M; ++i) {
    const double a = i / radius;
    g[static_cast<size_t>(i + M)] = std::exp(-a * a / 2);
  }
  for (int i = -M; i <= M; ++i) sum += g[static_cast<size_t>(i + M)];

  TBlurKernel k;
  for (int i = -M; i <= M; ++i)
    k.w[static_cast<size_t>(i + M)] =
        static_cast<int32_t>(std::nearbyint(g[static_cast<size_t>(i + M)] * 65536 / sum));
  k.K = M;
  while (k.K > 1 && k.Weight(k.K) == 0 && k.Weight(-k.K) == 0) --k.K;
  return k;
}

namespace {

void ConvolvePlain(const uint8_t* const* taps, const int32_t* w, int ntaps, uint8_t* out, int n) {
  // Chunks keep the accumulators in cache and let the compiler vectorize
  // the tap loop.
  constexpr int kChunk = 512;
  uint32_t acc[kChunk];
  for (int k0 = 0; k0 < n; k0 += kChunk) {
    const int len = std::min(kChunk, n - k0);
    std::fill(acc, acc + len, 32768u);
    for (int t = 0; t < ntaps; ++t) {
      const uint32_t wt = static_cast<uint32_t>(w[t]);
      const uint8_t* src = taps[t] + k0;
      for (int k = 0; k < len; ++k) acc[k] += wt * src[k];
    }
    for (int k = 0; k < len; ++k) out[k0 + k] = static_cast<uint8_t>(std::min(acc[k] >> 16, 255u));
  }
}

#ifdef VELMORA_BLUR_X86
__attribute__((target("avx2"), always_inline)) inline __m256i load16(const uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// The kernel is symmetric, so taps t and ntaps-1-t are added first (at most
// 510, fits 16 bits) and two such folded terms go through one
// multiply-add of 16-bit pairs. Needs weights below 32768, which holds for
// every radius above about 0.8; smaller radii take the plain loop.
__attribute__((target("avx2"))) void ConvolveAvx2(const uint8_t* const* taps, const int32_t* w,
                                                  int ntaps, uint8_t* out, int n) {
  const int K = ntaps / 2;
  const int terms = K + 1;  // folded terms j = 0 .. K-1, then the centre
  const int pairs = (terms + 1) / 2;
  __m256i wpair[(kBlurMaxHalfWidth + 2) / 2];
  for (int p = 0; p < pairs; ++p) {
    const uint32_t w0 = static_cast<uint32_t>(w[2 * p]);
    const uint32_t w1 = 2 * p + 1 < terms ? static_cast<uint32_t>(w[2 * p + 1]) : 0u;
    wpair[p] = _mm256_set1_epi32(static_cast<int>((w1 << 16) | w0));
  }
  const __m256i half = _mm256_set1_epi32(32768);
  const __m256i zero = _mm256_setzero_si256();
  const int fullPairs = K / 2;  // pairs made of two folded terms
  int k = 0;
  for (; k + 16 <= n; k += 16) {
    __m256i accLo = half, accHi = half;
    for (int p = 0; p < fullPairs; ++p) {
      const int j = 2 * p;
      const __m256i s0 = _mm256_add_epi16(load16(taps[j] + k), load16(taps[ntaps - 1 - j] + k));
      const __m256i s1 =
          _mm256_add_epi16(load16(taps[j + 1] + k), load16(taps[ntaps - 2 - j] + k));
      accLo = _mm256_add_epi32(accLo, _mm256_madd_epi16(_mm256_unpacklo_epi16(s0, s1), wpair[p]));
      accHi = _mm256_add_epi32(accHi, _mm256_madd_epi16(_mm256_unpackhi_epi16(s0, s1), wpair[p]));
    }
    __m256i s0, s1;
    if (K % 2 == 1) {  // last folded term with the centre
      s0 = _mm256_add_epi16(load16(taps[K - 1] + k), load16(taps[K + 1] + k));
      s1 = load16(taps[K] + k);
    } else {  // the centre alone
      s0 = load16(taps[K] + k);
      s1 = zero;
    }
    accLo = _mm256_add_epi32(accLo, _mm256_madd_epi16(_mm256_unpacklo_epi16(s0, s1), wpair[fullPairs]));
    accHi = _mm256_add_epi32(accHi, _mm256_madd_epi16(_mm256_unpackhi_epi16(s0, s1), wpair[fullPairs]));
    // unpacklo/hi split each 128-bit lane, and packs joins them back in order.
    const __m256i words = _mm256_packs_epi32(_mm256_srli_epi32(accLo, 16), _mm256_srli_epi32(accHi, 16));
    const __m128i bytes =
        _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), bytes);
  }
  if (k < n) {
    const uint8_t* rest[2 * kBlurMaxHalfWidth + 1];
    for (int t = 0; t < ntaps; ++t) rest[t] = taps[t] + k;
    ConvolvePlain(rest, w, ntaps, out + k, n - k);
  }
}

bool Avx2Usable(const int32_t* w, int ntaps) {
  if (VectorLevel() < TVectorLevel::kAvx2 || ntaps % 2 == 0) return false;
  for (int t = 0; t < ntaps; ++t)
    if (w[t] < 0 || w[t] > 32767 || w[t] != w[ntaps - 1 - t]) return false;
  return true;
}
#endif

// Line and strip buffers, taken before any pixel changes so that running
// out of memory leaves the image as it was.
class TBufferPool {
public:
  TBufferPool(int count, size_t bytes) : fBytes(bytes), fFree(static_cast<size_t>(count)) {
    for (auto& b : fFree) b.resize(bytes);
  }
  std::vector<uint8_t> Take() {
    std::lock_guard<std::mutex> lk(fMutex);
    if (fFree.empty()) return std::vector<uint8_t>(fBytes);  // more threads than planned
    std::vector<uint8_t> b = std::move(fFree.back());
    fFree.pop_back();
    return b;
  }
  void Give(std::vector<uint8_t>&& b) {
    std::lock_guard<std::mutex> lk(fMutex);
    fFree.push_back(std::move(b));
  }

private:
  size_t fBytes;
  std::mutex fMutex;
  std::vector<std::vector<uint8_t>> fFree;
};

// Borrows a buffer for one chunk of work.
class TBorrowed {
public:
  explicit TBorrowed(TBufferPool& pool) : fPool(pool), fBuf(pool.Take()) {}
  ~TBorrowed() { fPool.Give(std::move(fBuf)); }
  uint8_t* data() { return fBuf.data(); }

private:
  TBufferPool& fPool;
  std::vector<uint8_t> fBuf;
};

}  // namespace

void BlurConvolve(const uint8_t* const* taps, const int32_t* w, int ntaps, uint8_t* out, int n) {
#ifdef VELMORA_BLUR_X86
  if (n >= 16 && Avx2Usable(w, ntaps)) {
    ConvolveAvx2(taps, w, ntaps, out, n);
    return;
  }
#endif
  ConvolvePlain(taps, w, ntaps, out, n);
}

void BlurRoutine(TPxBitmap* bmp, int x1, int y1, int x2, int y2, double radius, void* sender,
                 const TPxProgressEvent& onProgress) {
  if (bmp == nullptr || bmp->IsEmpty() || !(radius > 0)) return;
  bmp->MakeUnique();  // once, before the rows are shared out
  int bpp;
  if (bmp->PixelFormat() == px24RGB)
    bpp = 3;
  else if (bmp->PixelFormat() == px8g)
    bpp = 1;
  else
    return;
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  x2 = std::min(x2, bmp->Width());
  y2 = std::min(y2, bmp->Height());
  if (x2 <= x1 || y2 <= y1) return;
  const int W = x2 - x1, H = y2 - y1;

  const TBlurKernel kernel = BuildBlurKernel(radius);
  const int K = kernel.K;
  const int ntaps = 2 * K + 1;
  const int32_t* w = &kernel.w[static_cast<size_t>(kBlurMaxHalfWidth - K)];

  // Column strips of about 192 bytes: all taps of a strip stay in L1. No
  // wider than the picture, or narrow pictures pay for the strip per row.
  const int stripCols = std::min(bpp == 3 ? 64 : 192, W);
  const size_t lineBytes = static_cast<size_t>(W + 2 * K) * static_cast<size_t>(bpp);
  const size_t stripBytes = static_cast<size_t>(H + 2 * K) * static_cast<size_t>(stripCols * bpp);
  TBufferPool pool(MaxWorkerThreads(), std::max(lineBytes, stripBytes));
  const int64_t total = static_cast<int64_t>(W) + H;

  // Horizontal pass.
  auto rows = [&](int begin, int end) {
    TBorrowed buf(pool);
    uint8_t* line = buf.data();
    const uint8_t* taps[2 * kBlurMaxHalfWidth + 1];
    for (int t = 0; t < ntaps; ++t) taps[t] = line + static_cast<size_t>(t) * bpp;
    for (int r = begin; r < end; ++r) {
      uint8_t* row = bmp->GetRow(y1 + r) + static_cast<size_t>(x1) * bpp;
      const uint8_t* last = row + static_cast<size_t>(W - 1) * bpp;
      uint8_t* p = line;
      for (int i = 0; i < K; ++i, p += bpp) std::memcpy(p, row, static_cast<size_t>(bpp));
      std::memcpy(p, row, static_cast<size_t>(W) * bpp);
      p += static_cast<size_t>(W) * bpp;
      for (int i = 0; i < K; ++i, p += bpp) std::memcpy(p, last, static_cast<size_t>(bpp));
      BlurConvolve(taps, w, ntaps, row, W * bpp);
    }
  };
  std::function<void(int)> rowDone;
  if (onProgress)
    rowDone = [&](int r) { onProgress(sender, static_cast<int>(static_cast<int64_t>(r) * 100 / total)); };
  ParallelItems(H, std::max(1, H / 64), static_cast<int64_t>(W) * bpp * ntaps, rows, rowDone);

  // Vertical pass, on the bytes the horizontal pass left.
  auto columns = [&](int begin, int end) {
    TBorrowed buf(pool);
    uint8_t* strip = buf.data();
    const size_t n = static_cast<size_t>(end - begin) * bpp;
    const size_t xoff = static_cast<size_t>(x1 + begin) * bpp;
    for (int y = -K; y < H + K; ++y) {
      const int sy = std::clamp(y, 0, H - 1);
      std::memcpy(strip + static_cast<size_t>(y + K) * n, bmp->GetRow(y1 + sy) + xoff, n);
    }
    const uint8_t* taps[2 * kBlurMaxHalfWidth + 1];
    for (int y = 0; y < H; ++y) {
      for (int t = 0; t < ntaps; ++t) taps[t] = strip + static_cast<size_t>(y + t) * n;
      BlurConvolve(taps, w, ntaps, bmp->GetRow(y1 + y) + xoff, static_cast<int>(n));
    }
  };
  std::function<void(int)> columnDone;
  if (onProgress)
    columnDone = [&](int c) {
      onProgress(sender, static_cast<int>((static_cast<int64_t>(H) + c) * 100 / total));
    };
  ParallelItems(W, stripCols, static_cast<int64_t>(H) * bpp * ntaps, columns, columnDone);
}

namespace {

void ReferenceLine(std::vector<int>& v, const TBlurKernel& k) {
  const int n = static_cast<int>(v.size());
  std::vector<int> out(v.size());
  for (int j = 0; j < n; ++j) {
    int64_t sum = 32768, before = 0, after = 0;
    for (int i = -k.K; i <= k.K; ++i) {
      if (j + i < 0)
        before += k.Weight(i);
      else if (j + i > n - 1)
        after += k.Weight(i);
      else
        sum += int64_t{k.Weight(i)} * v[static_cast<size_t>(j + i)];
    }
    sum += before * v[0] + after * v[static_cast<size_t>(n - 1)];
    out[static_cast<size_t>(j)] = static_cast<int>(sum >> 16);
  }
  v = out;
}

}  // namespace

void BlurReference(TPxBitmap* bmp, double radius) {
  if (!bmp || bmp->IsEmpty() || (bmp->PixelFormat() != px8g && bmp->PixelFormat() != px24RGB))
    return;
  const TBlurKernel k = BuildBlurKernel(radius);
  const int W = bmp->Width(), H = bmp->Height(), ch = bmp->PixelFormat() == px24RGB ? 3 : 1;
  auto at = [&](int x, int y, int c) -> uint8_t& { return bmp->GetRow(y)[x * ch + c]; };
  for (int c = 0; c < ch; ++c) {
    std::vector<int> line(static_cast<size_t>(W));
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) line[static_cast<size_t>(x)] = at(x, y, c);
      ReferenceLine(line, k);
      for (int x = 0; x < W; ++x) at(x, y, c) = static_cast<uint8_t>(line[static_cast<size_t>(x)]);
    }
    line.assign(static_cast<size_t>(H), 0);
    for (int x = 0; x < W; ++x) {
      for (int y = 0; y < H; ++y) line[static_cast<size_t>(y)] = at(x, y, c);
      ReferenceLine(line, k);
      for (int y = 0; y < H; ++y) at(x, y, c) = static_cast<uint8_t>(line[static_cast<size_t>(y)]);
    }
  }
}

}  // namespace velmora
