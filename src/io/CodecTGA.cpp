// Truevision Targa: types 1, 2, 3 and their run-length forms 9, 10, 11;
// 8/15/16/24/32-bit pixels, 15/16/24/32-bit colour maps, all four origins,
// alpha from attribute bits unless the 2.0 extension area says otherwise.
// Writes 24-bit (32-bit with alpha) true colour, run-length on request.
#include <algorithm>
#include <cstring>
#include <vector>

#include "io/Codec.h"

namespace velmora {

namespace {

// One decoded pixel: its colour and an alpha value, which is 255 wherever the stored form has no
// alpha.
struct TPixel {
  TRGB c;
  uint8_t a;
};

// 5-bit channels widen by repeating their top bits, so 31 gives 255.
inline uint8_t Scale5(int v) { return static_cast<uint8_t>((v << 3) | (v >> 2)); }

// One stored true-colour value of `bits` bits at p.
TPixel DecodeColour(const uint8_t* p, int bits) {
  // 15- and 16-bit values are little-endian with five bits per channel, lowest bits first into the
  // first TRGB field, and the top bit as alpha; 0x7FFF gives 255 in every channel with alpha 0.
  // Any depth other than 15, 16 or 24 is read as four bytes.
  switch (bits) {
    case 15:
    case 16: {
      const int v = p[0] | (p[1] << 8);
      return {TRGB{Scale5(v & 31), Scale5((v >> 5) & 31), Scale5((v >> 10) & 31)},
              static_cast<uint8_t>((v & 0x8000) ? 255 : 0)};
    }
    case 24:
      return {TRGB{p[0], p[1], p[2]}, 255};
    default:
      return {TRGB{p[0], p[1], p[2]}, p[3]};
  }
}

// TGA 2.0 files end in a footer pointing at the extension area, whose
// attribute type says whether the attribute bits are alpha. -1: no footer.
int ExtensionAlphaType(const uint8_t* data, size_t size) {
  static const char kSig[] = "TRUEVISION-XFILE.";
  // The footer is the last 26 bytes: a 4-byte extension offset, a 4-byte developer offset and the
  // 18-byte signature, whose terminating zero byte is compared too.
  if (size < 18 + 26 || std::memcmp(data + size - 18, kSig, 18) != 0) return -1;
  TByteReader r(data, size);
  r.Seek(size - 26);
  const uint32_t ext = r.U32LE();
  // The attribute-type byte sits at offset 494 of the extension area, so 495 bytes must fit before
  // the footer; an offset inside the 18-byte header is refused.
  if (ext == 0 || ext < 18 || uint64_t{ext} + 495 > size - 26) return -1;
  return data[ext + 494];
}

}  // namespace

TLoadStatus LoadTGA(const uint8_t* data, size_t size, TPxBitmap& image, TCodecInfo&,
                    std::string& error) {
  if (size < 18) {
    error = "Not a Targa file.";
    return lsFailed;
  }
  TByteReader r(data, size);
  const int idLength = r.U8();
  const int cmapType = r.U8();
  const int type = r.U8();
  const int cmFirst = r.U16LE();
  const int cmLength = r.U16LE();
  const int cmBits = r.U8();
  // Skips the x and y origin, which are not used.
  r.U16LE();
  r.U16LE();
  const int64_t w = r.U16LE(), h = r.U16LE();
  const int bits = r.U8();
  const int descriptor = r.U8();
  // The descriptor holds the attribute bit count in bits 0 to 3, right-to-left order in bit 4 and
  // top-down order in bit 5.
  const int attrBits = descriptor & 0x0F;
  const bool rightToLeft = descriptor & 0x10;
  const bool topDown = descriptor & 0x20;

  const int base = type & 7;
  const bool rle = type & 8;
  // Masking off bit 3 maps 9, 10 and 11 onto 1, 2 and 3; type 10 is run-length true colour.
  if ((type & ~8) < 1 || (type & ~8) > 3 || cmapType > 1) {
    error = "Unsupported Targa image type " + std::to_string(type) + ".";
    return lsFailed;
  }
  const bool mapped = base == 1, grey = base == 3;
  if ((mapped && (cmapType != 1 || (bits != 8 && bits != 16))) ||
      (base == 2 && bits != 15 && bits != 16 && bits != 24 && bits != 32) ||
      (grey && bits != 8 && bits != 16)) {
    error = "Unsupported Targa pixel depth " + std::to_string(bits) + ".";
    return lsFailed;
  }
  if (cmapType == 1 && cmBits != 15 && cmBits != 16 && cmBits != 24 && cmBits != 32) {
    error = "Unsupported Targa colour map entry size " + std::to_string(cmBits) + ".";
    return lsFailed;
  }
  if (!CheckDimensions(w, h, error)) return lsFailed;

  r.Seek(18 + static_cast<size_t>(idLength));
  std::vector<TPixel> cmap;
  if (cmapType == 1) {
    // Entry sizes round up to whole bytes: 15 and 16 bits take 2 bytes, 24 take 3 and 32 take 4.
    const size_t entryBytes = (cmBits + 7) / 8;
    if (r.Remaining() < entryBytes * cmLength) {
      error = "The Targa colour map is incomplete.";
      return lsFailed;
    }
    // A colour map in an unmapped picture is stepped over unread.
    if (mapped) {
      cmap.resize(static_cast<size_t>(cmLength));
      for (int i = 0; i < cmLength; ++i) cmap[i] = DecodeColour(r.Ptr() + i * entryBytes, cmBits);
    }
    r.Skip(entryBytes * cmLength);
  }
  if (r.Overrun()) {
    error = "The Targa file ends in its header.";
    return lsFailed;
  }

  const int extAlpha = ExtensionAlphaType(data, size);
  bool alpha;
  if (mapped) alpha = cmBits == 32 || (cmBits == 16 && attrBits > 0);
  else if (grey) alpha = bits == 16;
  else alpha = (bits == 32 || bits == 16) && attrBits > 0;
  // Extension attribute types 0 to 2 turn alpha off, except for 16-bit grey, whose second byte is
  // always alpha.
  if (extAlpha >= 0 && extAlpha < 3 && !(grey && bits == 16)) alpha = false;

  TPxBitmap* alphaImg = nullptr;
  if (!AllocateImage(image, w, h, px24RGB, alpha, alphaImg, error)) return lsFailed;

  const int pixelBytes = (bits + 7) / 8;
  auto decode = [&](const uint8_t* p) -> TPixel {
    if (mapped) {
      // An index outside the loaded map gives opaque black rather than failing.
      const int idx = (bits == 8 ? p[0] : (p[0] | (p[1] << 8))) - cmFirst;
      return idx >= 0 && idx < static_cast<int>(cmap.size()) ? cmap[idx] : TPixel{TRGB{0, 0, 0}, 255};
    }
    if (grey) return {TRGB{p[0], p[0], p[0]}, bits == 16 ? p[1] : uint8_t{255}};
    return DecodeColour(p, bits);
  };

  const int64_t total = w * h;
  int64_t done = 0;
  // Pixels are counted in file order and placed by the origin bits. With w = 10 and h = 5, done =
  // 23 gives fy = 2 and fx = 3, which becomes row 2 for a bottom-up file.
  auto store = [&](const TPixel& px, int64_t count) {
    for (; count > 0 && done < total; --count, ++done) {
      const int64_t fy = done / w, fx = done % w;
      const int y = static_cast<int>(topDown ? fy : h - 1 - fy);
      const int64_t x = rightToLeft ? w - 1 - fx : fx;
      reinterpret_cast<TRGB*>(image.GetRow(y))[x] = px.c;
      if (alphaImg) alphaImg->GetRow(y)[x] = px.a;
    }
  };
  // Decoding stops at the first packet or pixel the data cannot complete, leaving done below
  // total.
  while (done < total) {
    if (!rle) {
      if (r.Remaining() < static_cast<size_t>(pixelBytes)) break;
      store(decode(r.Ptr()), 1);
      r.Skip(pixelBytes);
      continue;
    }
    if (r.Remaining() < 1) break;
    const int head = r.U8();
    // The low seven bits hold the count minus one: 0x83 repeats one pixel 4 times, 0x03 is
    // followed by 4 literal pixels.
    const int count = (head & 0x7F) + 1;
    if (head & 0x80) {
      if (r.Remaining() < static_cast<size_t>(pixelBytes)) break;
      store(decode(r.Ptr()), count);
      r.Skip(pixelBytes);
    } else {
      int i = 0;
      for (; i < count && r.Remaining() >= static_cast<size_t>(pixelBytes); ++i) {
        store(decode(r.Ptr()), 1);
        r.Skip(pixelBytes);
      }
      if (i < count) break;
    }
  }
  if (done == 0) {
    image.FreeImage();
    error = "The Targa file holds no pixel data.";
    return lsFailed;
  }
  if (done < total) {
    // Fill every pixel not reached; rows may run in either direction.
    const TPixel white{TRGB{255, 255, 255}, 255};
    // Continuing in file order fills exactly the unreached pixels, whatever the origin.
    store(white, total - done);
    error = "The Targa data ends early.";
    return lsPartial;
  }
  if (alphaImg) DropAllZeroAlpha(image);
  return lsOk;
}

bool SaveTGA(const TPxBitmap& image, const TImageIOParams& params, FILE* out,
             std::string& error) {
  const int w = image.Width(), h = image.Height();
  if (!CheckSaveSize(ioTGA, w, h, error)) return false;
  const TPxBitmap* alpha = image.AlphaChannelIfAny();
  const int pb = alpha ? 4 : 3;
  // The type goes in byte 2, little-endian width and height in bytes 12 to 15, and depth in byte
  // 16. Byte 17 gives 8 attribute bits with alpha, and its clear bit 5 means rows run bottom-up.
  uint8_t head[18] = {};
  head[2] = params.TGA_Compressed ? 10 : 2;
  head[12] = static_cast<uint8_t>(w);
  head[13] = static_cast<uint8_t>(w >> 8);
  head[14] = static_cast<uint8_t>(h);
  head[15] = static_cast<uint8_t>(h >> 8);
  head[16] = static_cast<uint8_t>(pb * 8);
  head[17] = alpha ? 8 : 0;  // bottom-left origin
  if (!WriteAll(out, head, sizeof head, error)) return false;
  std::vector<TRGB> rgb(static_cast<size_t>(w));
  std::vector<uint8_t> px(static_cast<size_t>(w) * pb), enc;
  for (int fy = 0; fy < h; ++fy) {
    // Rows go out last first, matching the bottom-left origin in the header.
    const int y = h - 1 - fy;
    ReadRow24(image, y, rgb.data());
    const uint8_t* a = alpha ? alpha->GetRow(y) : nullptr;
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[static_cast<size_t>(x) * pb];
      p[0] = rgb[x].b;
      p[1] = rgb[x].g;
      p[2] = rgb[x].r;
      if (a) p[3] = a[x];
    }
    enc.clear();
    if (!params.TGA_Compressed) {
      enc = px;
    } else {
      // Packets stay within the row, as the format recommends.
      auto same = [&](int i, int j) {
        return std::memcmp(px.data() + size_t(i) * pb, px.data() + size_t(j) * pb, pb) == 0;
      };
      int x = 0;
      while (x < w) {
        // A run packet is up to 128 equal pixels, each compared to the first pixel of the run.
        int run = 1;
        while (x + run < w && run < 128 && same(x, x + run)) ++run;
        if (run > 1) {
          enc.push_back(static_cast<uint8_t>(0x80 | (run - 1)));
          enc.insert(enc.end(), px.data() + size_t(x) * pb, px.data() + size_t(x + 1) * pb);
          x += run;
          continue;
        }
        int lit = 1;
        while (x + lit < w && lit < 128 && !(x + lit + 1 < w && same(x + lit, x + lit + 1))) ++lit;
        enc.push_back(static_cast<uint8_t>(lit - 1));
        enc.insert(enc.end(), px.data() + size_t(x) * pb, px.data() + size_t(x + lit) * pb);
        x += lit;
      }
    }
    // A failed write returns at once with the header and any earlier rows already in the stream.
    if (!WriteAll(out, enc.data(), enc.size(), error)) return false;
  }
  return true;
}

}  // namespace velmora
