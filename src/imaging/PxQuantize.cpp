/*
 * Reduces a 24-bit picture to a palette picture from one histogram pass. Histogram gathers per-bin
 * pixel counts and channel sums plus a bitset of exact colours. When the exact colours fit, they
 * become the palette. Otherwise each non-empty bin becomes a weighted Point, MedianCut splits the
 * points into boxes whose means form the palette, and Refine moves the entries by Lloyd passes.
 * NearestSearch then maps each pixel to an entry, behind a small cache of exact colours.
 */
#include "imaging/PxQuantize.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace velmora {

namespace {

// 64 levels per channel give 2^18 = 262144 bins; counts, sums and the exact-colour bitset together
// take about 10 MiB.
constexpr int kBinBits = 6;
constexpr int kBins = 1 << (3 * kBinBits);
constexpr uint32_t kNoColour = 0xFFFFFFFFu;  // never a packed 24-bit colour

// Bin index from the top six bits of each channel, red highest: (255, 128, 3) gives 63 << 12 | 32
// << 6 | 0 = 260096.
inline uint32_t BinOf(uint8_t r, uint8_t g, uint8_t b) {
  constexpr int s = 8 - kBinBits;
  return (static_cast<uint32_t>(r >> s) << (2 * kBinBits)) |
         (static_cast<uint32_t>(g >> s) << kBinBits) | static_cast<uint32_t>(b >> s);
}
inline uint32_t Packed(uint8_t r, uint8_t g, uint8_t b) {
  return (static_cast<uint32_t>(r) << 16) | (static_cast<uint32_t>(g) << 8) | b;
}

using Colour = std::array<int, 3>;  // r, g, b

// A histogram bin seen as one weighted point at the mean of its pixels.
struct Point {
  // Pixel count of the bin; empty bins make no point, so a box's weight is never 0 in the
  // divisions below.
  double w;
  double c[3];
};

struct Histogram {
  std::vector<uint64_t> count = std::vector<uint64_t>(kBins, 0);
  std::vector<uint64_t> sum = std::vector<uint64_t>(3 * static_cast<size_t>(kBins), 0);
  // Which exact colours occur, counted up to a limit: pictures with few
  // colours (gray, graphics) keep them exactly.
  std::vector<uint64_t> seen = std::vector<uint64_t>((1u << 24) / 64, 0);
  // distinct counts different exact colours; used counts non-empty bins, which is the number of
  // Points to reserve.
  int distinct = 0;
  int used = 0;

  void Add(uint8_t r, uint8_t g, uint8_t b) {
    const uint32_t bin = BinOf(r, g, b);
    if (count[bin]++ == 0) ++used;
    sum[3 * bin] += r;
    sum[3 * bin + 1] += g;
    sum[3 * bin + 2] += b;
    const uint32_t c = Packed(r, g, b);
    uint64_t& word = seen[c >> 6];
    const uint64_t bit = uint64_t{1} << (c & 63);
    if (!(word & bit)) {
      word |= bit;
      ++distinct;
    }
  }

  std::vector<Colour> DistinctColours() const {
    std::vector<Colour> out;
    for (uint32_t i = 0; i < seen.size(); ++i)
      for (uint64_t word = seen[i]; word; word &= word - 1) {
        // word &= word - 1 clears the lowest set bit, and the trailing-zero count gives that bit's
        // position, so colours come out in ascending packed order.
        const uint32_t c = (i << 6) | static_cast<uint32_t>(__builtin_ctzll(word));
        out.push_back({static_cast<int>(c >> 16), static_cast<int>((c >> 8) & 0xFF),
                       static_cast<int>(c & 0xFF)});
      }
    return out;
  }
};

// Nearest palette entry by squared RGB distance; ties go to the lower index.
class NearestSearch {
public:
  // Holds only a reference to the palette and an index order sorted by green, then by index; the
  // palette must outlive the search and stay unchanged while it is used.
  explicit NearestSearch(const std::vector<Colour>& palette) : fPalette(palette) {
    fOrder.resize(palette.size());
    for (size_t i = 0; i < fOrder.size(); ++i) fOrder[i] = static_cast<int>(i);
    std::sort(fOrder.begin(), fOrder.end(), [&](int a, int b) {
      return palette[a][1] != palette[b][1] ? palette[a][1] < palette[b][1] : a < b;
    });
  }

  // Entries are sorted by green; the search walks outwards from the pixel's
  // green and stops once the green distance alone exceeds the best match.
  int Find(int r, int g, int b) const {
    const int n = static_cast<int>(fOrder.size());
    int hi = static_cast<int>(
        std::lower_bound(fOrder.begin(), fOrder.end(), g,
                         [&](int idx, int value) { return fPalette[idx][1] < value; }) -
        fOrder.begin());
    // hi starts at the first entry whose green is at least g, and lo just below it; for example,
    // greens 10, 50, 90 and g = 60 start at 90 and 50.
    int lo = hi - 1;
    int best = -1, bestDist = 1 << 30;
    auto consider = [&](int idx) {
      const Colour& p = fPalette[idx];
      const int dr = p[0] - r, dg = p[1] - g, db = p[2] - b;
      const int d = dr * dr + dg * dg + db * db;
      if (d < bestDist || (d == bestDist && idx < best)) {
        bestDist = d;
        best = idx;
      }
    };
    while (lo >= 0 || hi < n) {
      bool progressed = false;
      if (hi < n) {
        const int dg = fPalette[fOrder[hi]][1] - g;
        // The test uses <= so an entry at exactly the best distance can still win on a lower
        // index; entries further out only get farther in green, so a failed test ends that side.
        if (dg * dg <= bestDist) {
          consider(fOrder[hi++]);
          progressed = true;
        } else {
          hi = n;
        }
      }
      if (lo >= 0) {
        const int dg = g - fPalette[fOrder[lo]][1];
        if (dg * dg <= bestDist) {
          consider(fOrder[lo--]);
          progressed = true;
        } else {
          lo = -1;
        }
      }
      if (!progressed) break;
    }
    return best;
  }

private:
  const std::vector<Colour>& fPalette;
  std::vector<int> fOrder;
};

struct Box {
  size_t begin, end;
  double sse;
};

double BoxError(const std::vector<Point>& pts, size_t begin, size_t end) {
  double w = 0, s[3] = {0, 0, 0}, q = 0;
  for (size_t i = begin; i < end; ++i) {
    const Point& p = pts[i];
    w += p.w;
    for (int a = 0; a < 3; ++a) {
      s[a] += p.w * p.c[a];
      q += p.w * p.c[a] * p.c[a];
    }
  }
  // Weighted squared error about the mean, computed as the sum of w|c|^2 minus |sum of wc|^2 / W:
  // points 0 and 10 of weight 1 give 100 - 100/2 = 50, that is 25 + 25.
  return q - (s[0] * s[0] + s[1] * s[1] + s[2] * s[2]) / w;
}

// Splits a box along its axis of largest variance at the position that
// leaves the smallest total squared error; returns the split index.
size_t SplitBox(std::vector<Point>& pts, const Box& box) {
  double w = 0, s[3] = {0, 0, 0}, q[3] = {0, 0, 0};
  for (size_t i = box.begin; i < box.end; ++i) {
    const Point& p = pts[i];
    w += p.w;
    for (int a = 0; a < 3; ++a) {
      s[a] += p.w * p.c[a];
      q[a] += p.w * p.c[a] * p.c[a];
    }
  }
  int axis = 0;
  double bestVar = -1;
  for (int a = 0; a < 3; ++a) {
    const double var = q[a] - s[a] * s[a] / w;
    if (var > bestVar) {
      bestVar = var;
      axis = a;
    }
  }
  // The full coordinate tie-break makes the order depend only on the points; bin means lie in
  // disjoint bin ranges, so no two points compare equal.
  std::sort(pts.begin() + static_cast<ptrdiff_t>(box.begin),
            pts.begin() + static_cast<ptrdiff_t>(box.end), [axis](const Point& a, const Point& b) {
              if (a.c[axis] != b.c[axis]) return a.c[axis] < b.c[axis];
              if (a.c[0] != b.c[0]) return a.c[0] < b.c[0];
              if (a.c[1] != b.c[1]) return a.c[1] < b.c[1];
              return a.c[2] < b.c[2];
            });
  // Maximising |S_left|^2/W_left + |S_right|^2/W_right minimises the error.
  double lw = 0, ls[3] = {0, 0, 0};
  // Splits are tried after each point except the last, so both halves keep at least one point and
  // lw and rw stay positive.
  size_t split = box.begin + 1;
  double bestGain = -1;
  for (size_t i = box.begin; i + 1 < box.end; ++i) {
    const Point& p = pts[i];
    lw += p.w;
    for (int a = 0; a < 3; ++a) ls[a] += p.w * p.c[a];
    const double rw = w - lw;
    double gain = (ls[0] * ls[0] + ls[1] * ls[1] + ls[2] * ls[2]) / lw;
    double rs2 = 0;
    for (int a = 0; a < 3; ++a) rs2 += (s[a] - ls[a]) * (s[a] - ls[a]);
    gain += rs2 / rw;
    if (gain > bestGain) {
      bestGain = gain;
      split = i + 1;
    }
  }
  return split;
}

Colour MeanOf(const std::vector<Point>& pts, size_t begin, size_t end) {
  double w = 0, s[3] = {0, 0, 0};
  for (size_t i = begin; i < end; ++i) {
    w += pts[i].w;
    for (int a = 0; a < 3; ++a) s[a] += pts[i].w * pts[i].c[a];
  }
  Colour c;
  for (int a = 0; a < 3; ++a) c[a] = static_cast<int>(std::clamp(std::nearbyint(s[a] / w), 0.0, 255.0));
  return c;
}

std::vector<Colour> MedianCut(std::vector<Point>& pts, int colours) {
  std::vector<Box> boxes{{0, pts.size(), BoxError(pts, 0, pts.size())}};
  // Splits the box with the largest error (the first one on ties) that has two or more points and
  // a non-zero error; when no such box is left, the palette ends up with fewer entries than asked
  // for.
  while (static_cast<int>(boxes.size()) < colours) {
    int pick = -1;
    for (size_t i = 0; i < boxes.size(); ++i)
      if (boxes[i].end - boxes[i].begin >= 2 && boxes[i].sse > 0 &&
          (pick < 0 || boxes[i].sse > boxes[pick].sse))
        pick = static_cast<int>(i);
    if (pick < 0) break;
    // Copied because boxes[pick] is overwritten before box.end is used, and push_back may move the
    // vector.
    const Box box = boxes[pick];
    const size_t split = SplitBox(pts, box);
    boxes[pick] = {box.begin, split, BoxError(pts, box.begin, split)};
    boxes.push_back({split, box.end, BoxError(pts, split, box.end)});
  }
  std::vector<Colour> palette;
  palette.reserve(boxes.size());
  for (const Box& b : boxes) palette.push_back(MeanOf(pts, b.begin, b.end));
  return palette;
}

// Lloyd iterations: each entry moves to the mean of the points nearest to it.
void Refine(const std::vector<Point>& pts, std::vector<Colour>& palette, int passes) {
  for (int pass = 0; pass < passes; ++pass) {
    std::vector<double> w(palette.size(), 0), s(3 * palette.size(), 0);
    {
      // Scoped so that each pass builds a fresh search, sorted by that pass's greens, before the
      // palette entries move below.
      NearestSearch search(palette);
      for (const Point& p : pts) {
        const int k = search.Find(static_cast<int>(std::nearbyint(p.c[0])),
                                  static_cast<int>(std::nearbyint(p.c[1])),
                                  static_cast<int>(std::nearbyint(p.c[2])));
        w[k] += p.w;
        for (int a = 0; a < 3; ++a) s[3 * k + a] += p.w * p.c[a];
      }
    }
    for (size_t k = 0; k < palette.size(); ++k)
      if (w[k] > 0)
        for (int a = 0; a < 3; ++a)
          palette[k][a] = static_cast<int>(std::clamp(std::nearbyint(s[3 * k + a] / w[k]), 0.0, 255.0));
  }
}

}  // namespace

bool QuantizeTo8p(const TPxBitmap& src, TPxBitmap& dst, int colours, int* coloursUsed) {
  if (&src == &dst || src.PixelFormat() != px24RGB || src.IsEmpty()) return false;
  colours = std::clamp(colours, 1, 256);
  const int w = src.Width(), h = src.Height();
  if (dst.PixelFormat() != px8p || dst.Width() != w || dst.Height() != h || !dst.Palette()) {
    if (!dst.Allocate(w, h, px8p) || !dst.Palette()) return false;
  }

  Histogram hist;
  for (int y = 0; y < h; ++y) {
    const uint8_t* p = src.ReadRow(y);
    // Pixel bytes are stored blue, green, red, hence p[2] is passed as red.
    for (int x = 0; x < w; ++x, p += 3) hist.Add(p[2], p[1], p[0]);
  }

  std::vector<Colour> palette;
  // With few enough colours, each pixel later finds its own colour at distance 0, so the picture
  // is kept exactly.
  if (hist.distinct <= colours) {
    palette = hist.DistinctColours();
  } else {
    std::vector<Point> pts;
    pts.reserve(static_cast<size_t>(hist.used));
    for (int bin = 0; bin < kBins; ++bin) {
      const uint64_t n = hist.count[bin];
      if (n == 0) continue;
      const double dn = static_cast<double>(n);
      pts.push_back({dn,
                     {static_cast<double>(hist.sum[3 * bin]) / dn,
                      static_cast<double>(hist.sum[3 * bin + 1]) / dn,
                      static_cast<double>(hist.sum[3 * bin + 2]) / dn}});
    }
    palette = MedianCut(pts, colours);
    Refine(pts, palette, 2);
  }

  TRGB* pal = dst.Palette();
  const int palLen = dst.PaletteLen();
  for (int i = 0; i < palLen; ++i) {
    pal[i] = i < static_cast<int>(palette.size())
                 ? TRGB{static_cast<uint8_t>(palette[i][2]), static_cast<uint8_t>(palette[i][1]),
                        static_cast<uint8_t>(palette[i][0])}
                 : TRGB{0, 0, 0};
  }

  // Photos repeat colours heavily: a small direct-mapped cache of exact
  // colours spares most of the searches.
  constexpr int kCacheBits = 16;
  std::vector<uint32_t> cacheKey(1u << kCacheBits, kNoColour);
  std::vector<uint8_t> cacheIndex(1u << kCacheBits, 0);
  NearestSearch search(palette);
  for (int y = 0; y < h; ++y) {
    const uint8_t* p = src.ReadRow(y);
    uint8_t* out = dst.GetRow(y);
    for (int x = 0; x < w; ++x, p += 3) {
      const uint32_t c = Packed(p[2], p[1], p[0]);
      // Multiplicative hash keeping the top 16 bits of c times 2654435761; a colliding colour
      // simply evicts the previous one, and kNoColour marks unused slots because no packed colour
      // reaches it.
      const uint32_t slot = (c * 2654435761u) >> (32 - kCacheBits);
      if (cacheKey[slot] != c) {
        cacheKey[slot] = c;
        // Find returns at most 255 because the palette never holds more than 256 entries, so the
        // index fits the byte.
        cacheIndex[slot] = static_cast<uint8_t>(search.Find(p[2], p[1], p[0]));
      }
      out[x] = cacheIndex[slot];
    }
  }
  if (coloursUsed) *coloursUsed = static_cast<int>(palette.size());
  return true;
}

}  // namespace velmora
