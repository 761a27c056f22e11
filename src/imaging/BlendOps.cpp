#include "imaging/BlendOps.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <numbers>
#include <vector>

#include "imaging/Parallel.h"

namespace velmora {

const double kDuboisLeft[3][3] = {
    {0.4561, 0.500484, 0.176381},
    {-0.0400822, -0.0378246, -0.0157589},
    {-0.0152161, -0.0205971, -0.00546856},
};
const double kDuboisRight[3][3] = {
    {-0.0434706, -0.0879388, -0.00155529},
    {0.378476, 0.73364, -0.0184503},
    {-0.0721527, -0.112961, 1.2264},
};

const std::array<uint8_t, 256>& InterpolationTable() {
  static const std::array<uint8_t, 256> table = [] {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
      double v = 64.0 - 64.0 * std::cos(i * std::numbers::pi / 255.0);
      t[i] = static_cast<uint8_t>(std::nearbyint(v));
    }
    return t;
  }();
  return table;
}

namespace {

// ---- per-channel rules: s = layer byte, d = byte below ---------------------
// Results are taken modulo 256 (all stay in 0..255). The rules marked
// "direct" are written so that vector code can run them on whole rows of
// bytes (see ByteOperation); the others are looked up in their tables.

int Clamp255(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

using B = uint8_t;

B OpNormal(B s, B) { return s; }                                    // direct
B OpAdd(B s, B d) { return d > 255 - s ? 255 : B(d + s); }          // direct: min(d + s, 255)
B OpSub(B s, B d) { return d > s ? B(d - s) : B(s - d); }           // direct: |d - s|
B OpDiv(B s, B d) { return B(d / std::max<int>(s, 1)); }            // s = 0 taken as 1
B OpMul(B s, B d) { return B((d * s) >> 8); }                       // 255 over 255 gives 254
B OpOr(B s, B d) { return d | s; }                                  // direct
B OpAnd(B s, B d) { return d & s; }                                 // direct
B OpXor(B s, B d) { return d ^ s; }                                 // direct
B OpMax(B s, B d) { return d > s ? d : s; }                         // direct
B OpMin(B s, B d) { return d < s ? d : s; }                         // direct
// direct: (d + s) >> 1 without leaving bytes: the rounded-up mean minus the
// odd bit.
B OpAverage(B s, B d) { return B(((s + d + 1) >> 1) - ((s ^ d) & 1)); }
// 255 - (255-d)(255-s)/255 in floating point, truncated.
B OpScreen(B s, B d) {
  return B(static_cast<int>(255.0 - static_cast<double>((255 - d) * (255 - s)) / 255.0));
}
B OpNegation(B s, B d) { return B(255 - std::abs(255 - s - d)); }
B OpExclusion(B s, B d) { return B(s + d - ((s * d) >> 7)); }
B OpOverlay(B s, B d) { return B(d < 128 ? (s * d) >> 7 : 255 - (((255 - s) * (255 - d)) >> 7)); }
B OpHardLight(B s, B d) {
  return B(s < 128 ? (s * d) >> 7 : 255 - (((255 - s) * (255 - d)) >> 7));
}
// Soft light is driven by the layer's red byte: `s` here is that byte.
B OpSoftLight(B s, B d) {
  double S = s / 255.0;
  double D = d / 255.0;
  double v = S < 0.5 ? D * D * (1 - 2 * S) + 2 * D * S
                     : std::sqrt(D) * (2 * S - 1) + 2 * D * (1 - S);
  return B(Clamp255(static_cast<int>(255 * v)));
}
B OpXFader(B s, B d) {
  int m = (d * s) >> 8;
  int c = ((255 - d) * (255 - s)) >> 8;
  return B(m + (((255 - c - m) * d) >> 8));
}
B OpColorEdge(B s, B d) { return B(s == 255 ? 255 : std::min((d << 8) / (255 - s), 255)); }
B OpColorBurn(B s, B d) { return B(s == 0 ? 0 : std::max(255 - ((255 - d) << 8) / s, 0)); }
B OpInverseColorDodge(B s, B d) {
  return B(d == 255 ? 255 : std::min((s << 8) / (255 - d), 255));
}
B OpInverseColorBurn(B s, B d) {
  return B(d == 0 ? 0 : std::max(255 - ((255 - s) << 8) / d, 0));
}
B OpSoftDodge(B s, B d) {
  if (s + d < 256) return B(s == 255 ? 255 : std::min((d << 7) / (255 - s), 255));
  return B(std::max(255 - ((255 - s) << 7) / d, 0));
}
B OpSoftBurn(B s, B d) {
  if (s + d < 256) return B(d == 255 ? 255 : std::min((s << 7) / (255 - d), 255));
  return B(std::max(255 - ((255 - d) << 7) / s, 0));
}
B OpReflect(B s, B d) { return B(s == 255 ? 255 : std::min(d * d / (255 - s), 255)); }
B OpGlow(B s, B d) { return B(d == 255 ? 255 : std::min(s * s / (255 - d), 255)); }
B OpFreeze(B s, B d) { return B(s == 0 ? 0 : std::max(255 - (255 - d) * (255 - d) / s, 0)); }
B OpEat(B s, B d) { return B(d == 0 ? 0 : std::max(255 - (255 - s) * (255 - s) / d, 0)); }
B OpSubtractive(B s, B d) { return B(std::max(d + s - 256, 0)); }
B OpInterpolation(B s, B d) {
  const auto& t = InterpolationTable();
  return B(std::min(t[s] + t[d], 255));
}
B OpStamp(B s, B d) { return B(Clamp255(d + 2 * s - 256)); }
B OpIdentity(B, B d) { return d; }

constexpr int kLutSize = 256 * 256;
constexpr int kIdentitySlot = 256;  // extra slot for r = d, after every operation value

struct LutCache {
  std::once_flag once[kIdentitySlot + 1];
  std::unique_ptr<uint8_t[]> table[kIdentitySlot + 1];
};

LutCache& Luts() {
  static LutCache cache;
  return cache;
}

const uint8_t* LutOf(int slot, TByteRule rule) {
  LutCache& c = Luts();
  std::call_once(c.once[slot], [&] {
    auto t = std::make_unique<uint8_t[]>(kLutSize);
    for (int s = 0; s < 256; ++s)
      for (int d = 0; d < 256; ++d) t[s * 256 + d] = rule(static_cast<uint8_t>(s), static_cast<uint8_t>(d));
    c.table[slot] = std::move(t);
  });
  return c.table[slot].get();
}

// ---- HSL, written plainly (hue as a fraction of a turn) ---------------------
// The reference form of the colour-space rules. The vector code further down
// takes the same steps in the same order on several pixels at once and is
// held to these bits.

struct Hsl {
  double h, s, l;
};

Hsl HslOf(TRGB p) {
  const double R = p.r / 255.0, G = p.g / 255.0, B = p.b / 255.0;
  const double mx = std::max(R, std::max(G, B)), mn = std::min(R, std::min(G, B));
  Hsl o{0, 0, (mx + mn) / 2};
  if (mx == mn) return o;  // a grey: no hue, no saturation
  const double delta = mx - mn;
  o.s = o.l < 0.5 ? delta / (mx + mn) : delta / (2 - mx - mn);
  double h;
  if (mx == R)
    h = (G - B) / delta;
  else if (mx == G)
    h = (B - R) / delta + 2;
  else
    h = (R - G) / delta + 4;
  h = h / 6;
  if (h < 0) h = h + 1;
  o.h = h;
  return o;
}

double WrapOnce(double h) {
  if (h < 0) return h + 1;
  if (h > 1) return h - 1;
  return h;
}

// One channel from the hue, with p and q the lower and upper channel values.
double HueToChannel(double p, double q, double h) {
  h = WrapOnce(h);
  if (6 * h < 1) return p + (q - p) * 6 * h;
  if (2 * h < 1) return q;
  if (3 * h < 2) return p + (q - p) * (2.0 / 3.0 - h) * 6;
  return p;
}

// v·255 rounded half to even and clamped.
uint8_t UnitToByte(double v) {
  const double r = std::nearbyint(v * 255);
  return static_cast<uint8_t>(r < 0 ? 0 : (r > 255 ? 255 : r));
}

TRGB FromHsl(Hsl c) {
  const double h = WrapOnce(c.h), s = std::clamp(c.s, 0.0, 1.0), l = std::clamp(c.l, 0.0, 1.0);
  if (s == 0) {
    const uint8_t v = UnitToByte(l);
    return TRGB{v, v, v};
  }
  const double q = l <= 0.5 ? l * (1 + s) : l + s - l * s;
  const double p = 2 * l - q;
  return TRGB{UnitToByte(HueToChannel(p, q, h - 1.0 / 3.0)), UnitToByte(HueToChannel(p, q, h)),
              UnitToByte(HueToChannel(p, q, h + 1.0 / 3.0))};
}

// v / 255.0 for every byte (the same doubles the division gives), for the
// vector code.
const std::array<double, 256>& UnitTable() {
  static const std::array<double, 256> t = [] {
    std::array<double, 256> u{};
    for (int i = 0; i < 256; ++i) u[i] = i / 255.0;
    return u;
  }();
  return t;
}

// ---- whole-pixel rules -------------------------------------------------------

// Hue, saturation and lightness each taken from the layer pixel (true) or
// from the pixel below (false).
template <bool kHueFromLayer, bool kSatFromLayer, bool kLightFromLayer>
struct HslMixRule {
  static TRGB Apply(TRGB s, TRGB d) {
    const Hsl a = HslOf(s), b = HslOf(d);
    return FromHsl({kHueFromLayer ? a.h : b.h, kSatFromLayer ? a.s : b.s,
                    kLightFromLayer ? a.l : b.l});
  }
  // Whole groups of vector lanes at once; returns how many pixels were done.
  static int Row(const TRGB* s, const TRGB* d, TRGB* out, int n);
};
using HueRule = HslMixRule<true, false, false>;
using SaturationRule = HslMixRule<false, true, false>;
using ColorRule = HslMixRule<true, true, false>;
using LuminosityRule = HslMixRule<true, false, true>;  // hue from the layer, not from below

// ---- the colour-space rules on vectors ---------------------------------------
// The steps of HslOf and FromHsl on W lanes of doubles, each operation the
// same and in the same order, so every lane gets the plain code's bits
// (IEEE additions, multiplications and divisions; selections instead of
// branches, rounding by the 1.5·2^52 trick, which is nearbyint's rounding
// for these magnitudes). Rows go in chunks: the pixels are first spread into planes
// of unit values by table, then computed W at a time, then packed back.
// Built for AVX-512, AVX2 and the baseline instruction set.
namespace hslv {

// Everything below is inlined into the entry points, so it is built with
// each one's instruction set.
#define VELMORA_HSLV_INLINE __attribute__((always_inline)) inline
#define VELMORA_HSLV_LAMBDA __attribute__((always_inline))

constexpr int kChunk = 64;

// One side's pixels (layer or below) as unit values. The largest and
// smallest are taken from these later: the table rises strictly, so the
// largest unit value is the unit value of the largest byte.
struct Planes {
  alignas(64) double R[kChunk], G[kChunk], B[kChunk];
};

VELMORA_HSLV_INLINE void Spread(const TRGB* p, int n, Planes& o) {
  const auto& u = UnitTable();
  for (int i = 0; i < n; ++i) {
    o.R[i] = u[p[i].r];
    o.G[i] = u[p[i].g];
    o.B[i] = u[p[i].b];
  }
}

// Vectors of 8, 4 and 2 lanes: doubles, the masks their comparisons give,
// and 32-bit integers.
typedef double D8 __attribute__((vector_size(64)));
typedef int64_t M8 __attribute__((vector_size(64)));
typedef int32_t I8 __attribute__((vector_size(32)));
typedef double D4 __attribute__((vector_size(32)));
typedef int64_t M4 __attribute__((vector_size(32)));
typedef int32_t I4 __attribute__((vector_size(16)));
typedef double D2 __attribute__((vector_size(16)));
typedef int64_t M2 __attribute__((vector_size(16)));
typedef int32_t I2 __attribute__((vector_size(8)));

template <class D, class M, class I>
struct V {
  static constexpr int W = sizeof(D) / sizeof(double);

  static VELMORA_HSLV_INLINE D Splat(double v) { return D{} + v; }
  template <class T>
  static VELMORA_HSLV_INLINE T Get(const void* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }

  static VELMORA_HSLV_INLINE D Max(D x, D y) { return x < y ? y : x; }
  static VELMORA_HSLV_INLINE D Min(D x, D y) { return y < x ? y : x; }

  static VELMORA_HSLV_INLINE D L(D mx, D mn) { return (mx + mn) / 2; }

  // Conditions are always fresh comparisons: a mask kept in a variable of
  // its own is tested lane by lane by the compiler.
  static VELMORA_HSLV_INLINE D S(D mx, D mn) {
    // mx == mn: a grey (the unit values of distinct bytes differ).
    const D delta = mx - mn;
    const D den = L(mx, mn) < 0.5 ? mx + mn : 2 - mx - mn;
    return mx == mn ? Splat(0) : delta / (mx == mn ? Splat(1) : den);
  }

  static VELMORA_HSLV_INLINE D H(D R, D G, D B, D mx, D mn) {
    const D delta = mx - mn;
    // Where red is the largest the outer choice wins, so the inner one
    // needs only "green is the largest".
    const D num = mx == R ? G - B : (mx == G ? B - R : R - G);
    const D off = mx == R ? Splat(0) : (mx == G ? Splat(2) : Splat(4));
    D h = num / (mx == mn ? Splat(1) : delta) + off;
    h = h / 6;
    h = h < 0 ? h + 1 : h;
    return mx == mn ? Splat(0) : h;
  }

  static VELMORA_HSLV_INLINE D WrapOnce(D h) { return h < 0 ? h + 1 : (h > 1 ? h - 1 : h); }
  static VELMORA_HSLV_INLINE D Clamp01(D v) { return v < 0 ? Splat(0) : (1 < v ? Splat(1) : v); }

  static VELMORA_HSLV_INLINE D HueToChannel(D p, D q, D h) {
    h = WrapOnce(h);
    const D rising = p + (q - p) * 6 * h;
    const D falling = p + (q - p) * (2.0 / 3.0 - h) * 6;
    D r = 3 * h < 2 ? falling : p;
    r = 2 * h < 1 ? q : r;
    return 6 * h < 1 ? rising : r;
  }

  static VELMORA_HSLV_INLINE D UnitToByte(D v) {
    constexpr double kMagic = 6755399441055744.0;  // 1.5 * 2^52
    const D r = (v * 255 + kMagic) - kMagic;
    return r < 0 ? Splat(0) : (r > 255 ? Splat(255) : r);
  }

  // Hue (wrapped), saturation and lightness (clamped) of one side's lanes
  // [i, i + W), as FromHsl takes them; only the asked-for components.
  template <bool kWantH, bool kWantS, bool kWantL>
  static VELMORA_HSLV_INLINE void Side(const Planes& x, int i, D* h, D* sat, D* l) {
    const D R = Get<D>(x.R + i), G = Get<D>(x.G + i), B = Get<D>(x.B + i);
    const D mx = Max(R, Max(G, B)), mn = Min(R, Min(G, B));
    if constexpr (kWantH) *h = WrapOnce(H(R, G, B, mx, mn));
    if constexpr (kWantS) *sat = Clamp01(S(mx, mn));
    if constexpr (kWantL) *l = Clamp01(L(mx, mn));
  }

  static VELMORA_HSLV_INLINE void Put(Planes& hsl, int i, D h, D sat, D l) {
    std::memcpy(hsl.R + i, &h, sizeof h);
    std::memcpy(hsl.G + i, &sat, sizeof sat);
    std::memcpy(hsl.B + i, &l, sizeof l);
  }

  // The mixed hue, saturation and lightness of lanes [i, i + W).
  template <bool kH, bool kS, bool kL>
  static VELMORA_HSLV_INLINE void Mix(const Planes& a, const Planes& b, int i, Planes& hsl) {
    D h, sat, l;
    Side<kH, kS, kL>(a, i, &h, &sat, &l);
    Side<!kH, !kS, !kL>(b, i, &h, &sat, &l);
    Put(hsl, i, h, sat, l);
  }

  // As Mix with the layer's side given (lh, ls, ll at the chunk's start).
  template <bool kH, bool kS, bool kL>
  static VELMORA_HSLV_INLINE void MixLayer(const double* lh, const double* ls, const double* ll,
                                           const Planes& b, int i, Planes& hsl) {
    D h, sat, l;
    if constexpr (kH) h = Get<D>(lh + i);
    if constexpr (kS) sat = Get<D>(ls + i);
    if constexpr (kL) l = Get<D>(ll + i);
    Side<!kH, !kS, !kL>(b, i, &h, &sat, &l);
    Put(hsl, i, h, sat, l);
  }

  // FromHsl on lanes [i, i + W).
  static VELMORA_HSLV_INLINE void Back(const Planes& hsl, int i, int32_t* ob, int32_t* og,
                                       int32_t* orr) {
    const D h = Get<D>(hsl.R + i), sat = Get<D>(hsl.G + i), l = Get<D>(hsl.B + i);
    const D q = l <= 0.5 ? l * (1 + sat) : l + sat - l * sat;
    const D p = 2 * l - q;
    const D vl = UnitToByte(l);
    const D vb = sat == 0 ? vl : UnitToByte(HueToChannel(p, q, h - 1.0 / 3.0));
    const D vg = sat == 0 ? vl : UnitToByte(HueToChannel(p, q, h));
    const D vr = sat == 0 ? vl : UnitToByte(HueToChannel(p, q, h + 1.0 / 3.0));
    const I ib = __builtin_convertvector(vb, I), ig = __builtin_convertvector(vg, I),
            ir = __builtin_convertvector(vr, I);
    std::memcpy(ob + i, &ib, sizeof ib);
    std::memcpy(og + i, &ig, sizeof ig);
    std::memcpy(orr + i, &ir, sizeof ir);
  }

  // Whole groups of W over the pixels below; returns how many were done.
  // mix(base, m, b, hsl) fills a chunk's mixed hue, saturation and
  // lightness (chunk start `base`, m pixels, the pixels below as planes b).
  // Each step runs over the whole chunk before the next, so that the
  // processor overlaps many groups' long chains of dependent operations.
  // `out` may be `d` (a chunk is read before it is written).
  template <class MixFn>
  static VELMORA_HSLV_INLINE int Chunks(const TRGB* d, TRGB* out, int n, MixFn mix) {
    Planes b, hsl;
    alignas(64) int32_t ob[kChunk], og[kChunk], orr[kChunk];
    const int whole = n / W * W;
    for (int base = 0; base < whole; base += kChunk) {
      const int m = std::min(kChunk, whole - base);
      Spread(d + base, m, b);
      mix(base, m, b, hsl);
      for (int i = 0; i < m; i += W) Back(hsl, i, ob, og, orr);
      TRGB* o = out + base;
      for (int i = 0; i < m; ++i)
        o[i] = TRGB{static_cast<uint8_t>(ob[i]), static_cast<uint8_t>(og[i]),
                    static_cast<uint8_t>(orr[i])};
    }
    return whole;
  }

  // The rule on layer pixels s over d.
  template <bool kH, bool kS, bool kL>
  static VELMORA_HSLV_INLINE int Row(const TRGB* s, const TRGB* d, TRGB* out, int n) {
    Planes a;
    return Chunks(d, out, n, [&](int base, int m, const Planes& b, Planes& hsl) VELMORA_HSLV_LAMBDA {
      Spread(s + base, m, a);
      for (int i = 0; i < m; i += W) Mix<kH, kS, kL>(a, b, i, hsl);
    });
  }

  // The rule with the layer's side given as planes.
  template <bool kH, bool kS, bool kL>
  static VELMORA_HSLV_INLINE int RowLayer(const double* lh, const double* ls, const double* ll,
                                          const TRGB* d, TRGB* out, int n) {
    return Chunks(d, out, n, [&](int base, int m, const Planes& b, Planes& hsl) VELMORA_HSLV_LAMBDA {
      for (int i = 0; i < m; i += W) MixLayer<kH, kS, kL>(lh + base, ls + base, ll + base, b, i, hsl);
    });
  }

  // The layer's side of n pixels as planes.
  static VELMORA_HSLV_INLINE int Layer(const TRGB* s, double* h, double* sat, double* l, int n) {
    Planes a;
    const int whole = n / W * W;
    for (int base = 0; base < whole; base += kChunk) {
      const int m = std::min(kChunk, whole - base);
      Spread(s + base, m, a);
      for (int i = 0; i < m; i += W) {
        D vh, vs, vl;
        Side<true, true, true>(a, i, &vh, &vs, &vl);
        std::memcpy(h + base + i, &vh, sizeof vh);
        std::memcpy(sat + base + i, &vs, sizeof vs);
        std::memcpy(l + base + i, &vl, sizeof vl);
      }
    }
    return whole;
  }
};

// Runs fn with the vector type of the best instruction set; fn is a generic
// lambda taking a V<...> value for its type.
template <class Fn>
__attribute__((target("avx512f,avx512dq,avx512vl"))) int OnAvx512(Fn fn) {
  return fn(V<D8, M8, I8>{});
}
template <class Fn>
__attribute__((target("avx2"))) int OnAvx2(Fn fn) {
  return fn(V<D4, M4, I4>{});
}
template <class Fn>
int OnBase(Fn fn) {
  return fn(V<D2, M2, I2>{});
}

// Runs fn on the widest vectors the machine has (the bits are the same
// whichever does); 0 pixels done under plain paths, which leaves the whole
// row to the scalar rule.
template <class Fn>
int OnBest(Fn fn) {
  switch (VectorLevel()) {
    case TVectorLevel::kAvx512: return OnAvx512(fn);
    case TVectorLevel::kAvx2: return OnAvx2(fn);
    case TVectorLevel::kBaseline: return OnBase(fn);
    case TVectorLevel::kScalar: break;
  }
  return 0;
}

template <bool kH, bool kS, bool kL>
int MixRow(const TRGB* s, const TRGB* d, TRGB* out, int n) {
  return OnBest([=](auto v) VELMORA_HSLV_LAMBDA { return decltype(v)::template Row<kH, kS, kL>(s, d, out, n); });
}

template <bool kH, bool kS, bool kL>
int MixRowLayer(const double* lh, const double* ls, const double* ll, const TRGB* d, TRGB* out,
                int n) {
  return OnBest([=](auto v) VELMORA_HSLV_LAMBDA {
    return decltype(v)::template RowLayer<kH, kS, kL>(lh, ls, ll, d, out, n);
  });
}

inline int LayerRow(const TRGB* s, double* h, double* sat, double* l, int n) {
  return OnBest([=](auto v) VELMORA_HSLV_LAMBDA { return decltype(v)::Layer(s, h, sat, l, n); });
}

#undef VELMORA_HSLV_INLINE
#undef VELMORA_HSLV_LAMBDA

}  // namespace hslv

TRGB StereoGray(TRGB s, TRGB d) {
  uint8_t right = GrayOf(d.r, d.g, d.b);
  return TRGB{right, right, GrayOf(s.r, s.g, s.b)};
}

// Output channel i (0 blue .. 2 red) of the Dubois projection; the
// matrices' rows run red, green, blue.
uint8_t DuboisChannel(int row, TRGB l, TRGB r) {
  const double* a = kDuboisLeft[row];
  const double* b = kDuboisRight[row];
  double v = a[0] * l.r + a[1] * l.g + a[2] * l.b + b[0] * r.r + b[1] * r.g + b[2] * r.b;
  return static_cast<uint8_t>(Clamp255(static_cast<int>(std::nearbyint(v))));
}
TRGB StereoDubois(TRGB s, TRGB d) {
  return TRGB{DuboisChannel(2, s, d), DuboisChannel(1, s, d), DuboisChannel(0, s, d)};
}

template <bool kHueFromLayer, bool kSatFromLayer, bool kLightFromLayer>
int HslMixRule<kHueFromLayer, kSatFromLayer, kLightFromLayer>::Row(const TRGB* s, const TRGB* d,
                                                                  TRGB* out, int n) {
  return hslv::MixRow<kHueFromLayer, kSatFromLayer, kLightFromLayer>(s, d, out, n);
}

// The layer side of a colour-space rule as FromHsl takes it.
Hsl LayerSide(TRGB p) {
  const Hsl a = HslOf(p);
  return Hsl{WrapOnce(a.h), std::clamp(a.s, 0.0, 1.0), std::clamp(a.l, 0.0, 1.0)};
}

template <bool kH, bool kS, bool kL>
void RowFromLayerHsl(const double* h, const double* sat, const double* l, const TRGB* d,
                     TRGB* out, int n) {
  int i = hslv::MixRowLayer<kH, kS, kL>(h, sat, l, d, out, n);
  for (; i < n; ++i) {
    const Hsl b = HslOf(d[i]);
    out[i] = FromHsl({kH ? h[i] : b.h, kS ? sat[i] : b.s, kL ? l[i] : b.l});
  }
}

// ---- the rows of the table ---------------------------------------------------

// A whole-pixel rule over a row: the fast path (when there is one) takes
// what it can, the rule itself the rest. `out` may be `d`.
template <TPixelRule kRule, TPixelRowRule kFast>
void PixelRuleRow(const TRGB* s, const TRGB* d, TRGB* out, int n) {
  int i = 0;
  if constexpr (kFast != nullptr) i = kFast(s, d, out, n);
  for (; i < n; ++i) out[i] = kRule(s[i], d[i]);
}

// A byte rule run directly over every byte of a row (each channel over its
// own channel). The loops are plain so the compiler vectorizes them, once
// for AVX2 and once for the baseline; the bits are the rule's own.
template <TByteRule kRule>
void DirectBytes(const uint8_t* s, const uint8_t* d, uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = kRule(s[i], d[i]);
}
template <TByteRule kRule>
__attribute__((target("avx2"))) void DirectBytesAvx2(const uint8_t* s, const uint8_t* d,
                                                      uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = kRule(s[i], d[i]);
}
template <TByteRule kRule>
void DirectByteRow(const uint8_t* s, const uint8_t* d, uint8_t* out, size_t n) {
  VectorLevel() >= TVectorLevel::kAvx2 ? DirectBytesAvx2<kRule>(s, d, out, n)
                                       : DirectBytes<kRule>(s, d, out, n);
}

// Rows of the table, one per kind of rule. `direct`: the rule is cheap
// enough on bytes to be computed rather than looked up.
template <TByteRule kRule>
constexpr TBlendOperation ByteOperation(TPxRenderOperation value, const char* name,
                                        bool direct = false) {
  return {value, name, TBlendKind::kByte, kRule, direct ? &DirectByteRow<kRule> : nullptr};
}
template <TByteRule kRule>
constexpr TBlendOperation RedDrivenOperation(TPxRenderOperation value, const char* name) {
  return {value, name, TBlendKind::kByteFromLayerRed, kRule};
}
constexpr TBlendOperation ChannelOperation(TPxRenderOperation value, const char* name,
                                           uint8_t channelsFromLayer) {
  return {value, name, TBlendKind::kChannels, nullptr, nullptr, nullptr, nullptr,
          channelsFromLayer};
}
constexpr TBlendOperation RowParityOperation(TPxRenderOperation value, const char* name,
                                             uint8_t layerRowParity) {
  return {value, name, TBlendKind::kRowParity, nullptr, nullptr, nullptr, nullptr, 0,
          layerRowParity};
}
template <TPixelRule kRule, TPixelRowRule kFast = nullptr>
constexpr TBlendOperation PixelOperation(TPxRenderOperation value, const char* name) {
  return {value, name, TBlendKind::kPixel, nullptr, nullptr, kRule, &PixelRuleRow<kRule, kFast>};
}

constexpr uint8_t kBlue = 1, kGreen = 2, kRed = 4;

// Every operation, in value order. A name is the layer panel's entry; the
// stereo operations are not offered there.
constexpr TBlendOperation kOperations[] = {
    ByteOperation<OpNormal>(pxlNormal, "Normal", true),
    ByteOperation<OpAdd>(pxlAdd, "Add (Additive)", true),
    ByteOperation<OpSub>(pxlSub, "Sub (Difference)", true),
    ByteOperation<OpDiv>(pxlDiv, "Div"),
    ByteOperation<OpMul>(pxlMul, "Mul"),
    ByteOperation<OpOr>(pxlOR, "OR", true),
    ByteOperation<OpAnd>(pxlAND, "AND", true),
    ByteOperation<OpXor>(pxlXOR, "XOR", true),
    ByteOperation<OpMax>(pxlMAX, "MAX (Lighten)", true),
    ByteOperation<OpMin>(pxlMIN, "MIN (Darken)", true),
    ByteOperation<OpAverage>(pxlAverage, "Average", true),
    ByteOperation<OpScreen>(pxlScreen, "Screen"),
    ByteOperation<OpNegation>(pxlNegation, "Negation"),
    ByteOperation<OpExclusion>(pxlExclusion, "Exclusion"),
    ByteOperation<OpOverlay>(pxlOverlay, "Overlay"),
    ByteOperation<OpHardLight>(pxlHardLight, "HardLight"),
    RedDrivenOperation<OpSoftLight>(pxlSoftLight, "SoftLight"),
    ByteOperation<OpXFader>(pxlXFader, "XFader"),
    ByteOperation<OpColorEdge>(pxlColorEdge, "ColorEdge"),
    ByteOperation<OpColorBurn>(pxlColorBurn, "ColorBurn"),
    ByteOperation<OpInverseColorDodge>(pxlInverseColorDodge, "InverseColorDodge"),
    ByteOperation<OpInverseColorBurn>(pxlInverseColorBurn, "InverseColorBurn"),
    ByteOperation<OpSoftDodge>(pxlSoftDodge, "SoftDodge"),
    ByteOperation<OpSoftBurn>(pxlSoftBurn, "SoftBurn"),
    ByteOperation<OpReflect>(pxlReflect, "Reflect"),
    ByteOperation<OpGlow>(pxlGlow, "Glow"),
    ByteOperation<OpFreeze>(pxlFreeze, "Freeze"),
    ByteOperation<OpEat>(pxlEat, "Eat"),
    ByteOperation<OpSubtractive>(pxlSubtractive, "Subtractive"),
    ByteOperation<OpInterpolation>(pxlInterpolation, "Interpolation"),
    ByteOperation<OpStamp>(pxlStamp, "Stamp"),
    ChannelOperation(pxlRed, "Red", kRed),
    ChannelOperation(pxlGreen, "Green", kGreen),
    ChannelOperation(pxlBlue, "Blue", kBlue),
    PixelOperation<HueRule::Apply, HueRule::Row>(pxlHue, "Hue"),
    PixelOperation<SaturationRule::Apply, SaturationRule::Row>(pxlSaturation, "Saturation"),
    PixelOperation<ColorRule::Apply, ColorRule::Row>(pxlColor, "Color"),
    PixelOperation<LuminosityRule::Apply, LuminosityRule::Row>(pxlLuminosity, "Luminosity"),
    PixelOperation<StereoGray>(pxlStereoBW, nullptr),
    ChannelOperation(pxlStereoColor, nullptr, kRed),
    PixelOperation<StereoDubois>(pxlStereoColorDubois, nullptr),
    RowParityOperation(pxlStereoEven, nullptr, 0),
    RowParityOperation(pxlStereoOdd, nullptr, 1),
};

constexpr bool InValueOrder() {
  for (size_t i = 0; i < std::size(kOperations); ++i)
    if (kOperations[i].value != i) return false;
  return true;
}
static_assert(InValueOrder(), "the table is indexed by operation value");
// Every value of the enum has its row, and no row is beyond it.
static_assert(std::size(kOperations) == kPxRenderOperationCount);

}  // namespace

std::span<const TBlendOperation> BlendOperations() { return kOperations; }

const TBlendOperation* FindBlendOperation(int op) {
  return op >= 0 && static_cast<size_t>(op) < std::size(kOperations) ? &kOperations[op] : nullptr;
}

std::vector<TPxRenderOperation> LayerPanelBlendOperations() {
  std::vector<TPxRenderOperation> offered;
  for (const TBlendOperation& o : kOperations)
    if (o.name) offered.push_back(o.value);
  return offered;
}

std::vector<std::string> LayerPanelBlendNames() {
  std::vector<std::string> names;
  for (const TBlendOperation& o : kOperations)
    if (o.name) names.emplace_back(o.name);
  return names;
}

int LayerPanelIndexOf(TPxRenderOperation op) {
  int index = 0;
  for (const TBlendOperation& o : kOperations) {
    if (o.value == op) return o.name ? index : -1;
    if (o.name) ++index;
  }
  return -1;
}

void PlanRow(const TPxChannelPlan& plan, const TRGB* s, const TRGB* d, TRGB* out, int n) {
  if (plan.byteRule >= 0 && n > 0) {
    if (const TByteRowRule direct = kOperations[plan.byteRule].directRow) {
      direct(reinterpret_cast<const uint8_t*>(s), reinterpret_cast<const uint8_t*>(d),
             reinterpret_cast<uint8_t*>(out), static_cast<size_t>(n) * 3);
      return;
    }
  }
  const uint8_t *lb = plan.lut[0], *lg = plan.lut[1], *lr = plan.lut[2];
  const int cb = plan.srcChannel[0], cg = plan.srcChannel[1], cr = plan.srcChannel[2];
  for (int i = 0; i < n; ++i) {
    const uint8_t* sp = &s[i].b;
    TRGB o;
    o.b = lb[sp[cb] * 256 + d[i].b];
    o.g = lg[sp[cg] * 256 + d[i].g];
    o.r = lr[sp[cr] * 256 + d[i].r];
    out[i] = o;
  }
}

const uint8_t* IdentityLut() { return LutOf(kIdentitySlot, OpIdentity); }
const uint8_t* CopyLut() { return LutOf(pxlNormal, OpNormal); }

bool ChannelPlanFor(TPxRenderOperation op, int row, TPxChannelPlan* plan) {
  const uint8_t* id = IdentityLut();
  auto set = [&](const uint8_t* b, const uint8_t* g, const uint8_t* r, int cb, int cg, int cr) {
    plan->lut[0] = b;
    plan->lut[1] = g;
    plan->lut[2] = r;
    plan->srcChannel[0] = static_cast<uint8_t>(cb);
    plan->srcChannel[1] = static_cast<uint8_t>(cg);
    plan->srcChannel[2] = static_cast<uint8_t>(cr);
    plan->identity = b == id && g == id && r == id;
    return true;
  };
  plan->byteRule = -1;
  const TBlendOperation* o = FindBlendOperation(op);
  if (!o) return set(id, id, id, 0, 1, 2);  // unknown value: the pixel below stays
  const uint8_t* cp = CopyLut();
  switch (o->kind) {
    case TBlendKind::kByte: {
      const uint8_t* t = LutOf(op, o->byteRule);
      set(t, t, t, 0, 1, 2);
      plan->byteRule = static_cast<int16_t>(op);
      return true;
    }
    case TBlendKind::kByteFromLayerRed: {
      const uint8_t* t = LutOf(op, o->byteRule);
      return set(t, t, t, 2, 2, 2);
    }
    case TBlendKind::kChannels: {
      const uint8_t c = o->channelsFromLayer;
      return set(c & kBlue ? cp : id, c & kGreen ? cp : id, c & kRed ? cp : id, 0, 1, 2);
    }
    case TBlendKind::kRowParity:
      return (row & 1) == o->layerRowParity ? set(cp, cp, cp, 0, 1, 2) : set(id, id, id, 0, 1, 2);
    case TBlendKind::kPixel: return false;
  }
  return set(id, id, id, 0, 1, 2);
}

TRGB BlendPixelReference(TPxRenderOperation op, TRGB s, TRGB d, int row) {
  const TBlendOperation* o = FindBlendOperation(op);
  if (!o) return d;
  switch (o->kind) {
    case TBlendKind::kByte:
      return TRGB{o->byteRule(s.b, d.b), o->byteRule(s.g, d.g), o->byteRule(s.r, d.r)};
    case TBlendKind::kByteFromLayerRed:
      return TRGB{o->byteRule(s.r, d.b), o->byteRule(s.r, d.g), o->byteRule(s.r, d.r)};
    case TBlendKind::kChannels: {
      const uint8_t c = o->channelsFromLayer;
      return TRGB{c & kBlue ? s.b : d.b, c & kGreen ? s.g : d.g, c & kRed ? s.r : d.r};
    }
    case TBlendKind::kRowParity: return (row & 1) == o->layerRowParity ? s : d;
    case TBlendKind::kPixel: return o->pixelRule(s, d);
  }
  return d;
}

void BlendRow(TPxRenderOperation op, const TRGB* s, const TRGB* d, TRGB* out, int n, int row) {
  const TBlendOperation* o = FindBlendOperation(op);
  if (o && o->kind == TBlendKind::kPixel) return o->pixelRow(s, d, out, n);
  TPxChannelPlan plan;
  ChannelPlanFor(op, row, &plan);
  PlanRow(plan, s, d, out, n);
}

bool IsHslRule(TPxRenderOperation op) {
  return op == pxlHue || op == pxlSaturation || op == pxlColor || op == pxlLuminosity;
}

void LayerHslRow(const TRGB* s, double* h, double* sat, double* l, int n) {
  int i = hslv::LayerRow(s, h, sat, l, n);
  for (; i < n; ++i) {
    const Hsl c = LayerSide(s[i]);
    h[i] = c.h;
    sat[i] = c.s;
    l[i] = c.l;
  }
}

bool BlendRowFromLayerHsl(TPxRenderOperation op, const double* h, const double* sat,
                          const double* l, const TRGB* d, TRGB* out, int n) {
  switch (op) {
    case pxlHue: RowFromLayerHsl<true, false, false>(h, sat, l, d, out, n); return true;
    case pxlSaturation: RowFromLayerHsl<false, true, false>(h, sat, l, d, out, n); return true;
    case pxlColor: RowFromLayerHsl<true, true, false>(h, sat, l, d, out, n); return true;
    case pxlLuminosity: RowFromLayerHsl<true, false, true>(h, sat, l, d, out, n); return true;
    default: return false;
  }
}

TRGB BlendPixel(TPxRenderOperation op, TRGB s, TRGB d, int row) {
  TRGB out;
  BlendRow(op, &s, &d, &out, 1, row);
  return out;
}

}  // namespace velmora
