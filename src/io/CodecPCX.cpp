// PCX: run-length (or raw) scan lines of 1/2/4/8-bit planes. Reads 1-bit
// black and white, 2/4-bit packed and 1-bit x 2..4 planar palette pictures,
// 8-bit with the 256-colour palette at the end, 24-bit as three planes and
// 32-bit as four. Writes version 5 run-length 24-bit (1-bit for px1g).
#include <algorithm>
#include <cstring>
#include <vector>

#include "io/Codec.h"

namespace velmora {

namespace {

// Delivers the decoded scan-line bytes; a run may continue into the next line.
class TPcxDecoder {
public:
  // With `rle` false every byte is copied through as data. The read position and any unfinished
  // run stay in the object between calls, so scan lines must be read in order from the start.
  TPcxDecoder(const uint8_t* data, size_t size, bool rle) : fData(data), fSize(size), fRle(rle) {}
  // Fills `n` bytes; false when the data ends first (the rest zeroed).
  bool Read(uint8_t* dst, size_t n) {
    size_t i = 0;
    while (i < n) {
      // A run left over from the previous call is used up first. This is how a run that crosses a
      // scan-line boundary carries on into the next line.
      if (fRunLeft > 0) {
        const size_t k = std::min<size_t>(fRunLeft, n - i);
        std::memset(dst + i, fRunValue, k);
        fRunLeft -= k;
        i += k;
        continue;
      }
      if (fPos >= fSize) {
        std::memset(dst + i, 0, n - i);
        return false;
      }
      const uint8_t b = fData[fPos++];
      // A byte with both top bits set is a count (its low six bits, 0 to 63) for the byte that
      // follows. For example, 0xC3 0x7F gives three 0x7F bytes, and a count of zero gives none.
      if (fRle && (b & 0xC0) == 0xC0) {
        // A count byte at the very end has no value to repeat, so it is treated like any other
        // early end of the data.
        if (fPos >= fSize) {
          std::memset(dst + i, 0, n - i);
          return false;
        }
        fRunLeft = b & 0x3F;
        fRunValue = fData[fPos++];
      } else {
        dst[i++] = b;
      }
    }
    return true;
  }

private:
  const uint8_t* fData;
  size_t fSize;
  bool fRle;
  size_t fPos = 0;
  size_t fRunLeft = 0;
  uint8_t fRunValue = 0;
};

}  // namespace

TLoadStatus LoadPCX(const uint8_t* data, size_t size, TPxBitmap& image, TCodecInfo& info,
                    std::string& error) {
  // Byte 1 is the version, which may be at most 5. Byte 2 is the encoding: 1 means run-length, and
  // it is passed to the decoder below.
  if (size < 128 || data[0] != 0x0A || data[1] > 5 || data[2] > 1) {
    error = "Not a PCX file.";
    return lsFailed;
  }
  TByteReader r(data, size);
  r.Seek(3);
  const int bits = r.U8();
  // The bounds are inclusive, so xmin 0 and xmax 639 make a picture 640 pixels wide.
  const int xmin = r.U16LE(), ymin = r.U16LE(), xmax = r.U16LE(), ymax = r.U16LE();
  info.DpiX = r.U16LE();
  info.DpiY = r.U16LE();
  TRGB headerPal[16];
  for (TRGB& c : headerPal) {
    c.r = r.U8();
    c.g = r.U8();
    c.b = r.U8();
  }
  // This skips the reserved byte at offset 64, so the plane count is read from offset 65.
  r.U8();
  const int planes = r.U8();
  const int64_t bpl = r.U16LE();
  if (xmax < xmin || ymax < ymin) {
    error = "The PCX picture has no pixels.";
    return lsFailed;
  }
  const int64_t w = int64_t{xmax} - xmin + 1, h = int64_t{ymax} - ymin + 1;
  const bool mono = bits == 1 && planes == 1;
  const bool packed = (bits == 2 || bits == 4) && planes == 1;
  const bool planar = bits == 1 && planes >= 2 && planes <= 4;
  const bool indexed8 = bits == 8 && planes == 1;
  const bool rgb = bits == 8 && (planes == 3 || planes == 4);
  if (!mono && !packed && !planar && !indexed8 && !rgb) {
    error = "Unsupported PCX layout: " + std::to_string(planes) + " planes of " +
            std::to_string(bits) + " bits.";
    return lsFailed;
  }
  // Each plane's line must hold the picture's width in bits. For 1 bit and w = 641, bpl must be at
  // least 81 (81 × 8 = 648). For 8-bit planes bpl must be at least w.
  if (bpl * 8 < w * bits) {
    error = "PCX scan lines are shorter than the picture is wide.";
    return lsFailed;
  }
  if (!CheckDimensions(w, h, error)) return lsFailed;

  TRGB palette[256];
  for (int i = 0; i < 256; ++i) palette[i] = i < 16 ? headerPal[i] : TRGB{0, 0, 0};
  bool paletteMissing = false;
  if (indexed8) {
    // The 256-colour palette is the 0x0C byte followed by 768 bytes of red, green, blue at the end
    // of the file. Each entry is reversed into TRGB's order.
    if (size >= 128 + 769 && data[size - 769] == 0x0C) {
      const uint8_t* p = data + size - 768;
      for (int i = 0; i < 256; ++i) palette[i] = TRGB{p[3 * i + 2], p[3 * i + 1], p[3 * i]};
    } else {
      paletteMissing = true;
      // Without the palette the indices are shown as a grey ramp, and the load ends as partial.
      for (int i = 0; i < 256; ++i) palette[i] = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
    }
  }

  TPxBitmap* alpha = nullptr;
  // An alpha plane is allocated only for the four-plane 8-bit layout.
  if (!AllocateImage(image, w, h, mono ? px1g : px24RGB, rgb && planes == 4, alpha, error)) return lsFailed;

  TPcxDecoder dec(data + 128, size - 128, data[2] == 1);
  // One scan line holds all of its planes, each `bpl` bytes long, one after another.
  std::vector<uint8_t> line(static_cast<size_t>(bpl * planes));
  for (int64_t y = 0; y < h; ++y) {
    if (!dec.Read(line.data(), line.size())) {
      error = "The PCX data ends early.";
      // If not even the first row came, nothing is kept. Otherwise the rows not yet decoded are
      // filled in.
      if (y == 0) {
        image.FreeImage();
        return lsFailed;
      }
      FillRemainingRows(image, static_cast<int>(y));
      return lsPartial;
    }
    uint8_t* dst = image.GetRow(static_cast<int>(y));
    TRGB* row = reinterpret_cast<TRGB*>(dst);
    if (mono) {
      // The packed bits are copied as they are, (w + 7) / 8 bytes per row; for w = 10 that is 2
      // bytes.
      std::memcpy(dst, line.data(), static_cast<size_t>((w + 7) / 8));
    } else if (packed) {
      for (int64_t x = 0; x < w; ++x) {
        const int64_t bit = x * bits;
        // Pixels are packed from the high bit down. With 4 bits and x = 3, the pixel is at bit 12:
        // byte 1, shift 8 − 4 − 4 = 0, which is the low nibble.
        row[x] = palette[(line[bit >> 3] >> (8 - bits - (bit & 7))) & ((1 << bits) - 1)];
      }
    } else if (planar) {
      for (int64_t x = 0; x < w; ++x) {
        int v = 0;
        for (int p = 0; p < planes; ++p)
          v |= ((line[p * bpl + (x >> 3)] >> (7 - (x & 7))) & 1) << p;
        row[x] = palette[v];
      }
    } else if (indexed8) {
      for (int64_t x = 0; x < w; ++x) row[x] = palette[line[x]];
    } else {
      // The planes are stored red, green, blue, and the fourth plane, when present, is the alpha.
      for (int64_t x = 0; x < w; ++x) row[x] = TRGB{line[2 * bpl + x], line[bpl + x], line[x]};
      if (alpha) std::memcpy(alpha->GetRow(static_cast<int>(y)), &line[3 * bpl], static_cast<size_t>(w));
    }
  }
  if (paletteMissing) {
    error = "The PCX palette is missing.";
    return lsPartial;
  }
  return lsOk;
}

namespace {

// Run counts are limited to 63 because the count has only six bits.
void EncodeLine(const uint8_t* p, size_t n, bool rle, std::vector<uint8_t>& out) {
  if (!rle) {
    out.insert(out.end(), p, p + n);
    return;
  }
  size_t i = 0;
  while (i < n) {
    size_t run = 1;
    while (i + run < n && run < 63 && p[i + run] == p[i]) ++run;
    // A lone byte with both top bits set would be read back as a count, so it is written as a run
    // of one. For example, a single 0xC5 becomes C1 C5.
    if (run > 1 || (p[i] & 0xC0) == 0xC0) out.push_back(static_cast<uint8_t>(0xC0 | run));
    out.push_back(p[i]);
    i += run;
  }
}

}  // namespace

bool SavePCX(const TPxBitmap& image, const TImageIOParams& params, FILE* out,
             std::string& error) {
  const int w = image.Width(), h = image.Height();
  if (!CheckSaveSize(ioPCX, w, h, error)) return false;
  const bool mono = image.PixelFormat() == px1g;
  const bool rle = params.PCX_Compression != ioPCX_UNCOMPRESSED;
  const int planes = mono ? 1 : 3;
  int bpl = mono ? (w + 7) / 8 : w;
  bpl += bpl & 1;  // scan lines hold an even number of bytes

  uint8_t head[128] = {};
  head[0] = 0x0A;
  head[1] = static_cast<uint8_t>(std::clamp(params.PCX_Version, 0, 5));
  head[2] = rle ? 1 : 0;
  head[3] = mono ? 1 : 8;
  auto put16 = [&](int at, int v) {
    head[at] = static_cast<uint8_t>(v);
    head[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  // The header is zero-filled, so xmin and ymin are 0 and the inclusive bounds are the width and
  // height minus one.
  put16(8, w - 1);
  put16(10, h - 1);
  put16(12, std::clamp(params.DpiX, 0, 65535));
  put16(14, std::clamp(params.DpiY, 0, 65535));
  // This makes palette entry 1 white; entry 0 stays black from the zeroed header.
  if (mono) std::memset(head + 16 + 3, 0xFF, 3);  // entry 1 white
  head[65] = static_cast<uint8_t>(planes);
  put16(66, bpl);
  put16(68, 1);  // colour palette
  if (!WriteAll(out, head, sizeof head, error)) return false;
  std::vector<uint8_t> line(static_cast<size_t>(bpl) * planes);
  std::vector<TRGB> rgb(static_cast<size_t>(w));
  std::vector<uint8_t> enc;
  for (int y = 0; y < h; ++y) {
    // Clearing the line keeps the padding bytes at the end of each plane zero.
    std::fill(line.begin(), line.end(), 0);
    if (mono) {
      std::memcpy(line.data(), image.GetRow(y), static_cast<size_t>((w + 7) / 8));
    } else {
      ReadRow24(image, y, rgb.data());
      for (int x = 0; x < w; ++x) {
        // The planes are written red, green, blue, the layout LoadPCX reads back.
        line[x] = rgb[x].r;
        line[bpl + x] = rgb[x].g;
        line[2 * bpl + x] = rgb[x].b;
      }
    }
    enc.clear();
    // Each plane is encoded on its own, so no run the writer makes spans two planes.
    for (int p = 0; p < planes; ++p) EncodeLine(&line[static_cast<size_t>(p) * bpl], bpl, rle, enc);
    if (!WriteAll(out, enc.data(), enc.size(), error)) return false;
  }
  return true;
}

}  // namespace velmora
