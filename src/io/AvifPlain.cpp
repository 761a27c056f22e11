// Most AVIF files hold one AV1 picture and nothing derived from it. libheif
// 1.15 decodes those on one thread and then converts every pixel from
// YCbCr to RGB in float, several times slower than the AV1 decode itself
// (on a 24 MP photo, 0.4 s against 0.07 s). Here the picture's data is
// found in the file's item tables, decoded by dav1d on every core and
// converted in fixed point on every core. Any file with more to it (grids,
// alpha, rotation, mirroring, crops, colour matrices other than the usual
// ones, monochrome) goes through libheif as before, and so does one whose
// picture fails here, so that a broken file reports libheif's reason.
#include "io/AvifPlain.h"

#include <dav1d/dav1d.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "imaging/Parallel.h"
#include "io/Codec.h"
#include "io/IsoBoxes.h"

namespace velmora {

namespace {

using iso::BigEndian;
using iso::ForEachBox;
using iso::Is;

// The primary item's coded data, when it is a lone AV1 picture.
struct TPlainItem {
  std::vector<uint8_t> copy;  // set when the data is in several pieces
  const uint8_t* data = nullptr;
  size_t size = 0;
  // Its nclx colour box, when it has one: ISO/IEC 23091-2 matrix
  // coefficients and range.
  bool hasColour = false;
  int matrix = 2;
  bool fullRange = true;
};

// Properties that change nothing in how the picture's pixels are read.
bool Harmless(const uint8_t* type) {
  for (const char* name : {"av1C", "ispe", "colr", "pixi", "pasp", "clli", "mdcv"})
    if (Is(type, name)) return true;
  return false;
}

// Reads the meta box: the primary item must be an `av01` item whose every
// property is harmless and which has no auxiliary picture (alpha, depth).
bool FindPlainItem(const uint8_t* file, size_t fileSize, TPlainItem& out) {
  bool found = false, plain = true;
  ForEachBox(file, fileSize, [&](const uint8_t* type, const uint8_t* meta, size_t metaSize) {
    if (!Is(type, "meta") || metaSize < 4 || found) return;
    found = true;
    const uint8_t *pitm = nullptr, *iinf = nullptr, *iloc = nullptr, *idat = nullptr, *iref = nullptr;
    const uint8_t *ipco = nullptr, *ipma = nullptr;
    size_t pitmSize = 0, iinfSize = 0, ilocSize = 0, idatSize = 0, irefSize = 0, ipcoSize = 0, ipmaSize = 0;
    ForEachBox(meta + 4, metaSize - 4, [&](const uint8_t* t, const uint8_t* body, size_t n) {
      if (Is(t, "pitm")) pitm = body, pitmSize = n;
      if (Is(t, "iinf")) iinf = body, iinfSize = n;
      if (Is(t, "iloc")) iloc = body, ilocSize = n;
      if (Is(t, "idat")) idat = body, idatSize = n;
      if (Is(t, "iref")) iref = body, irefSize = n;
      if (Is(t, "iprp"))
        ForEachBox(body, n, [&](const uint8_t* pt, const uint8_t* pb, size_t pn) {
          if (Is(pt, "ipco")) ipco = pb, ipcoSize = pn;
          if (Is(pt, "ipma")) ipma = pb, ipmaSize = pn;
        });
    });
    if (!pitm || pitmSize < 6 || !iinf || iinfSize < 6 || !iloc || ilocSize < 8 || !ipco || !ipma || ipmaSize < 8) {
      plain = false;
      return;
    }
    const uint64_t primary = pitm[0] == 0 ? BigEndian(pitm + 4, 2) : pitmSize >= 8 ? BigEndian(pitm + 4, 4) : 0;

    // Its type.
    bool isAv1 = false;
    iso::ForEachItemInfo(iinf, iinfSize, [&](uint64_t id, const uint8_t* kind) {
      if (id == primary) isAv1 = Is(kind, "av01");
    });

    // No auxiliary picture (alpha, depth) belongs to it.
    if (iref)
      iso::ForEachReference(iref, irefSize, [&](const uint8_t* t, uint64_t to) {
        if (Is(t, "auxl") && to == primary) plain = false;
      });

    // Its properties.
    struct TProperty {
      const uint8_t* type;
      const uint8_t* body;
      size_t size;
    };
    std::vector<TProperty> properties;
    ForEachBox(ipco, ipcoSize, [&](const uint8_t* t, const uint8_t* b, size_t n) { properties.push_back({t, b, n}); });
    bool associated = false;
    {
      const int idBytes = ipma[0] < 1 ? 2 : 4, indexBytes = (ipma[3] & 1) ? 2 : 1;
      size_t pos = 8;
      const uint64_t entries = BigEndian(ipma + 4, 4);
      for (uint64_t e = 0; e < entries && plain; ++e) {
        if (ipmaSize - pos < size_t(idBytes + 1)) {
          plain = false;
          break;
        }
        const uint64_t id = BigEndian(ipma + pos, idBytes);
        const size_t count = ipma[pos + idBytes];
        pos += idBytes + 1;
        if (ipmaSize - pos < count * indexBytes) {
          plain = false;
          break;
        }
        for (size_t a = 0; a < count && id == primary; ++a) {
          const uint64_t index = BigEndian(ipma + pos + a * indexBytes, indexBytes) & (indexBytes == 2 ? 0x7FFF : 0x7F);
          if (index == 0) continue;
          if (index > properties.size() || !Harmless(properties[index - 1].type)) {
            plain = false;
            break;
          }
          const TProperty& property = properties[index - 1];
          // colour type, primaries, transfer, matrix, full-range bit
          if (Is(property.type, "colr") && property.size >= 11 && Is(property.body, "nclx")) {
            out.hasColour = true;
            out.matrix = static_cast<int>(BigEndian(property.body + 8, 2));
            out.fullRange = (property.body[10] & 0x80) != 0;
          }
        }
        associated = associated || id == primary;
        pos += count * indexBytes;
      }
    }
    if (!isAv1 || !associated || !plain) {
      plain = false;
      return;
    }

    // Where its data lies.
    plain = false;
    std::vector<iso::TItemLocation> locations;
    if (!iso::ReadItemLocations(iloc, ilocSize, locations)) return;
    for (const iso::TItemLocation& location : locations) {
      if (location.id != primary) continue;
      const uint64_t method = location.method & 15, base = location.base;
      const uint8_t* from = method == 0 ? file : method == 1 ? idat : nullptr;
      const size_t fromSize = method == 0 ? fileSize : idat ? idatSize : 0;
      if (!location.complete || !from || location.reference != 0 || location.extents.empty() || base > fromSize)
        return;
      // Pieces may repeat bytes; more of them than the file holds would be
      // a way to make us copy without end.
      std::vector<std::pair<const uint8_t*, size_t>> pieces;
      uint64_t total = 0;
      for (const iso::TItemExtent& extent : location.extents) {
        if (extent.offset > fromSize - base) return;
        const size_t start = static_cast<size_t>(base + extent.offset);
        const uint64_t length = extent.length == 0 && location.extents.size() == 1 ? fromSize - start : extent.length;
        if (length == 0 || length > fromSize - start) return;
        total += length;
        if (total > fileSize) return;
        pieces.emplace_back(from + start, static_cast<size_t>(length));
      }
      if (pieces.size() == 1) {
        out.data = pieces[0].first;
        out.size = pieces[0].second;
      } else {
        for (const auto& [p, n] : pieces) out.copy.insert(out.copy.end(), p, p + n);
        out.data = out.copy.data();
        out.size = out.copy.size();
      }
      plain = true;
      return;
    }
  });
  return found && plain && out.data != nullptr;
}

struct TPictureFree {
  void operator()(Dav1dPicture* p) const {
    dav1d_picture_unref(p);
    delete p;
  }
};
struct TDecoderFree {
  void operator()(Dav1dContext* c) const { dav1d_close(&c); }
};

// dav1d reads the file's bytes in place; they outlive the decoder.
void KeepBytes(const uint8_t*, void*) {}

std::unique_ptr<Dav1dPicture, TPictureFree> DecodeAv1(const TPlainItem& item, int width, int height) {
  Dav1dSettings settings;
  dav1d_default_settings(&settings);
  settings.n_threads = MaxWorkerThreads();
  settings.max_frame_delay = 1;  // one picture: no frame threading to wait for
  settings.frame_size_limit = static_cast<unsigned>(std::min<int64_t>(int64_t{width} * height, UINT32_MAX));
  settings.logger.callback = nullptr;  // failures go the libheif way, which reports them
  Dav1dContext* raw = nullptr;
  if (dav1d_open(&raw, &settings) != 0) return nullptr;
  std::unique_ptr<Dav1dContext, TDecoderFree> decoder(raw);
  Dav1dData data{};
  if (dav1d_data_wrap(&data, item.data, item.size, KeepBytes, nullptr) != 0) return nullptr;
  std::unique_ptr<Dav1dPicture, TPictureFree> picture(new Dav1dPicture{});
  // Hand over the data until a picture comes out; a picture the data does
  // not finish never does.
  for (;;) {
    if (data.sz > 0) {
      const int sent = dav1d_send_data(decoder.get(), &data);
      if (sent < 0 && sent != DAV1D_ERR(EAGAIN)) break;
    }
    const int got = dav1d_get_picture(decoder.get(), picture.get());
    if (got == 0) {
      dav1d_data_unref(&data);
      return picture;
    }
    if (got != DAV1D_ERR(EAGAIN) || data.sz == 0) break;
  }
  dav1d_data_unref(&data);
  picture.reset();
  return nullptr;
}

// YCbCr to RGB in 16-bit fixed point: R = Y' + crR Cr', G = Y' - cbG Cb'
// - crG Cr', B = Y' + cbB Cb', where Y' and the centred chroma C' are
// stretched to full range first when the file is in video range.
struct TYcbcrToRgb {
  static constexpr int kShift = 16;
  int32_t yScale, yOffset, mid, top;
  int32_t crR, cbG, crG, cbB;
};

bool MatrixWeights(int matrix, double& kr, double& kb) {
  switch (matrix) {
    case 1: kr = 0.2126, kb = 0.0722; return true;  // BT.709
    case 5:
    case 6: kr = 0.299, kb = 0.114; return true;      // BT.601
    case 9: kr = 0.2627, kb = 0.0593; return true;    // BT.2020, non-constant luminance
    default: return false;
  }
}

TYcbcrToRgb ConversionFor(double kr, double kb, bool fullRange, int bits) {
  const double one = 1 << TYcbcrToRgb::kShift, top = (1 << bits) - 1, unit = 1 << (bits - 8);
  const double yScale = fullRange ? 1.0 : top / (219.0 * unit), cScale = fullRange ? 1.0 : top / (224.0 * unit);
  const double kg = 1.0 - kr - kb;
  auto fixed = [one](double v) { return static_cast<int32_t>(std::lround(v * one)); };
  TYcbcrToRgb c;
  c.yScale = fixed(yScale);
  c.yOffset = fullRange ? 0 : static_cast<int32_t>(16 * unit);
  c.mid = 1 << (bits - 1);
  c.top = (1 << bits) - 1;
  c.crR = fixed(2.0 * (1.0 - kr) * cScale);
  c.cbB = fixed(2.0 * (1.0 - kb) * cScale);
  c.cbG = fixed(2.0 * kb * (1.0 - kb) / kg * cScale);
  c.crG = fixed(2.0 * kr * (1.0 - kr) / kg * cScale);
  return c;
}

// The row loops are kept simple enough for the compiler to vectorise, with
// an AVX2 clone picked at load time; integer arithmetic, so every clone
// gives the same bits.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define AVIF_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define AVIF_CLONES
#endif

template <typename T>
AVIF_CLONES void ChromaTerms(const T* __restrict cb, const T* __restrict cr, int n, const TYcbcrToRgb& c,
                             int32_t* __restrict r, int32_t* __restrict g, int32_t* __restrict b) {
  const int32_t mid = c.mid, crR = c.crR, cbG = c.cbG, crG = c.crG, cbB = c.cbB;
  for (int x = 0; x < n; ++x) {
    const int32_t u = int32_t{cb[x]} - mid, v = int32_t{cr[x]} - mid;
    r[x] = crR * v;
    g[x] = -cbG * u - crG * v;
    b[x] = cbB * u;
  }
}

// Each chroma term over the two pixels it covers.
AVIF_CLONES void Repeat2(const int32_t* __restrict in, int n, int32_t* __restrict out) {
  for (int x = 0; x < n; ++x) {
    out[2 * x] = in[x];
    out[2 * x + 1] = in[x];
  }
}

template <typename T, typename TOut>
AVIF_CLONES void MixRow(const T* __restrict luma, const int32_t* __restrict rTerm, const int32_t* __restrict gTerm,
                        const int32_t* __restrict bTerm, int w, const TYcbcrToRgb& c, TOut* __restrict r,
                        TOut* __restrict g, TOut* __restrict b) {
  constexpr int kShift = TYcbcrToRgb::kShift;
  const int32_t yScale = c.yScale, yOffset = c.yOffset, top = c.top, half = 1 << (kShift - 1);
  for (int x = 0; x < w; ++x) {
    const int32_t y = yScale * (int32_t{luma[x]} - yOffset) + half;
    r[x] = static_cast<TOut>(std::clamp((y + rTerm[x]) >> kShift, 0, top));
    g[x] = static_cast<TOut>(std::clamp((y + gTerm[x]) >> kShift, 0, top));
    b[x] = static_cast<TOut>(std::clamp((y + bTerm[x]) >> kShift, 0, top));
  }
}

AVIF_CLONES void Interleave24(const uint8_t* __restrict r, const uint8_t* __restrict g, const uint8_t* __restrict b,
                              int w, TRGB* __restrict out) {
  for (int x = 0; x < w; ++x) out[x] = TRGB{b[x], g[x], r[x]};
}

// 10/12-bit samples to 16 bits through `to16`, as R, G, B.
void Interleave48(const uint16_t* r, const uint16_t* g, const uint16_t* b, int w, const uint16_t* to16,
                  uint16_t* out) {
  for (int x = 0; x < w; ++x) {
    out[3 * x] = to16[r[x]];
    out[3 * x + 1] = to16[g[x]];
    out[3 * x + 2] = to16[b[x]];
  }
}

// Chroma is repeated over the 2 x 2 or 2 x 1 pixels it covers, as libheif
// does.
template <typename T>
void ConvertPicture(const Dav1dPicture& p, const TYcbcrToRgb& c, TPxBitmap& image) {
  using TSample = std::conditional_t<sizeof(T) == 1, uint8_t, uint16_t>;
  const int w = p.p.w;
  const int sx = p.p.layout == DAV1D_PIXEL_LAYOUT_I444 ? 0 : 1;
  const int sy = p.p.layout == DAV1D_PIXEL_LAYOUT_I420 ? 1 : 0;
  const int chromaWidth = (w + sx) >> sx;
  std::vector<uint16_t> to16;
  if (sizeof(T) > 1)
    for (int32_t v = 0; v <= c.top; ++v) to16.push_back(static_cast<uint16_t>((v * 65535 + c.top / 2) / c.top));
  ParallelRows(0, p.p.h, w, [&](int begin, int end) {
    const size_t n = static_cast<size_t>(chromaWidth) * 2;
    std::vector<int32_t> terms(6 * n);
    std::vector<TSample> planes(3 * static_cast<size_t>(w));
    int32_t *r = terms.data(), *g = r + n, *b = g + n;
    int32_t *rWide = b + n, *gWide = rWide + n, *bWide = gWide + n;
    if (sx == 0) rWide = r, gWide = g, bWide = b;
    int chromaRow = -1;
    for (int y = begin; y < end; ++y) {
      if ((y >> sy) != chromaRow) {
        chromaRow = y >> sy;
        const ptrdiff_t at = chromaRow * p.stride[1];
        ChromaTerms(reinterpret_cast<const T*>(static_cast<const uint8_t*>(p.data[1]) + at),
                    reinterpret_cast<const T*>(static_cast<const uint8_t*>(p.data[2]) + at), chromaWidth, c, r, g, b);
        if (sx) {
          Repeat2(r, chromaWidth, rWide);
          Repeat2(g, chromaWidth, gWide);
          Repeat2(b, chromaWidth, bWide);
        }
      }
      const T* luma = reinterpret_cast<const T*>(static_cast<const uint8_t*>(p.data[0]) + y * p.stride[0]);
      TSample *rOut = planes.data(), *gOut = rOut + w, *bOut = gOut + w;
      MixRow(luma, rWide, gWide, bWide, w, c, rOut, gOut, bOut);
      if constexpr (sizeof(T) == 1) Interleave24(rOut, gOut, bOut, w, reinterpret_cast<TRGB*>(image.GetRow(y)));
      else Interleave48(rOut, gOut, bOut, w, to16.data(), reinterpret_cast<uint16_t*>(image.GetRow(y)));
    }
  });
}

}  // namespace

TAvifPlainResult DecodePlainAvif(const uint8_t* data, size_t size, int width, int height, TPxBitmap& image,
                                 std::string& error) {
  TPlainItem item;
  double kr = 0, kb = 0;
  if (!FindPlainItem(data, size, item)) return TAvifPlainResult::kOtherWay;
  // A colour box this path does not follow is known before any decoding.
  if (item.hasColour && !MatrixWeights(item.matrix, kr, kb)) return TAvifPlainResult::kOtherWay;
  const std::unique_ptr<Dav1dPicture, TPictureFree> picture = DecodeAv1(item, width, height);
  if (!picture) return TAvifPlainResult::kOtherWay;
  const Dav1dPicture& p = *picture;
  if (p.p.w != width || p.p.h != height || p.p.layout == DAV1D_PIXEL_LAYOUT_I400 || !p.seq_hdr ||
      (p.p.bpc != 8 && p.p.bpc != 10 && p.p.bpc != 12))
    return TAvifPlainResult::kOtherWay;
  // The file's colour box rules; without one, the AV1 sequence header.
  const int matrix = item.hasColour ? item.matrix : p.seq_hdr->mtrx;
  const bool fullRange = item.hasColour ? item.fullRange : p.seq_hdr->color_range != 0;
  if (!MatrixWeights(matrix, kr, kb)) return TAvifPlainResult::kOtherWay;

  const bool deep = p.p.bpc > 8;
  if (!AllocateImage(image, width, height, deep ? px48RGB : px24RGB, error)) return TAvifPlainResult::kFailed;
  const TYcbcrToRgb conversion = ConversionFor(kr, kb, fullRange, p.p.bpc);
  if (deep) ConvertPicture<uint16_t>(p, conversion, image);
  else ConvertPicture<uint8_t>(p, conversion, image);
  return TAvifPlainResult::kDecoded;
}

}  // namespace velmora
