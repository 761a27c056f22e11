// Windows bitmap: 1/2/4/8/16/24/32-bit, RLE4/RLE8, BITFIELDS, OS/2 and
// V4/V5 headers, embedded JPEG/PNG streams. Writes 24-bit (1-bit for px1g,
// 32-bit with an alpha mask when the picture has alpha), RLE8 on request.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "imaging/BitmapInfoHeader.h"
#include "io/Codec.h"
#include "io/PaletteImage.h"

namespace velmora {

namespace {

// One colour channel described by a bit mask, scaled to 0..255.
struct TMaskChannel {
  // The constructor takes shift as the mask's trailing zero count and max as the mask shifted
  // down. For example, 0x7C00 gives shift 10 and max 31. A zero mask leaves max at 0, which Get
  // avoids dividing by.
  uint32_t mask = 0;
  int shift = 0;
  uint32_t max = 0;
  explicit TMaskChannel(uint32_t m = 0) : mask(m) {
    if (m) {
      shift = std::countr_zero(m);
      max = m >> shift;
    }
  }
  // Scales with rounding into 0..255: for a 5-bit field, 31 gives (31*255+15)/31 = 255 and 16
  // gives 132. The value is widened to 64 bits because a 32-bit field times 255 would overflow.
  uint8_t Get(uint32_t px) const {
    if (!mask) return 0;
    uint64_t v = (px & mask) >> shift;
    return static_cast<uint8_t>((v * 255 + max / 2) / max);
  }
};

// After ReadHeader, height is positive and its sign is kept in topDown. paletteEntrySize is 3 for
// the 12-byte core header and 4 otherwise. masks[3] is the alpha mask.
struct TBmpHeader {
  int64_t width = 0, height = 0;
  bool topDown = false;
  int bpp = 0;
  uint32_t compression = kBI_RGB;
  uint32_t colorsUsed = 0;
  int paletteEntrySize = 4;
  double dpiX = 0, dpiY = 0;
  uint32_t masks[4] = {0, 0, 0, 0};
  bool hasMasks = false;
  bool hasAlphaMask = false;
};

// The reads begin at offset 14, after the file header, and are checked together through Overrun
// afterwards. Core headers give unsigned 16-bit sides, and the others signed 32-bit sides.
// headerEnd is where the palette or the masks would start.
bool ReadHeader(TByteReader& r, TBmpHeader& h, size_t& headerEnd, std::string& error) {
  r.Seek(14);
  const uint32_t headerSize = r.U32LE();
  const bool core = headerSize == 12;
  const bool os2v2 = headerSize == 16 || headerSize == 64;
  if (!core && !os2v2 && headerSize != 40 && headerSize != 52 && headerSize != 56 &&
      headerSize != 108 && headerSize != 124) {
    error = "Unsupported bitmap header size " + std::to_string(headerSize) + ".";
    return false;
  }
  int planes;
  if (core) {
    h.width = r.U16LE();
    h.height = r.U16LE();
    planes = r.U16LE();
    h.bpp = r.U16LE();
    h.paletteEntrySize = 3;
  } else {
    h.width = static_cast<int32_t>(r.U32LE());
    h.height = static_cast<int32_t>(r.U32LE());
    planes = r.U16LE();
    h.bpp = r.U16LE();
    // An OS/2 16-byte header stops before the compression field, so its compression stays kBI_RGB.
    if (headerSize >= 20) h.compression = r.U32LE();
    if (headerSize >= 40) {
      r.U32LE();  // image size: unreliable, never used
      const int32_t xppm = static_cast<int32_t>(r.U32LE());
      const int32_t yppm = static_cast<int32_t>(r.U32LE());
      if (xppm > 0) h.dpiX = DpmToDpi(xppm);
      if (yppm > 0) h.dpiY = DpmToDpi(yppm);
      h.colorsUsed = r.U32LE();
      r.U32LE();  // colours important
    }
    if (os2v2 && h.compression != kBI_RGB && h.compression != kBI_RLE8 &&
        h.compression != kBI_RLE4) {
      error = "Unsupported OS/2 bitmap compression.";
      return false;
    }
  }
  if (r.Overrun()) {
    error = "The bitmap header is incomplete.";
    return false;
  }
  headerEnd = 14 + static_cast<size_t>(headerSize);
  if (planes != 1) {
    error = "Bitmap with " + std::to_string(planes) + " planes.";
    return false;
  }
  if (h.height < 0) {
    h.topDown = true;
    h.height = -h.height;
  }
  // The masks are always read at 14+40. A 40-byte header keeps them outside, so headerEnd moves
  // past 12 or 16 bytes and the palette and pixels are looked for after them.
  if (h.compression == kBI_BITFIELDS || h.compression == kBI_ALPHABITFIELDS) {
    // Masks follow a 40-byte header; larger headers contain them.
    const int count = (h.compression == kBI_ALPHABITFIELDS || headerSize >= 56) ? 4 : 3;
    r.Seek(14 + 40);
    for (int i = 0; i < count; ++i) h.masks[i] = r.U32LE();
    if (headerSize == 40) headerEnd += 4 * static_cast<size_t>(count);
    if (r.Overrun()) {
      error = "The bitmap colour masks are missing.";
      return false;
    }
    h.hasMasks = true;
    h.hasAlphaMask = count == 4 && h.masks[3] != 0;
  }
  return true;
}

// Decodes RLE8/RLE4 into palette indices (index 0 where the data skips).
// Returns the number of rows (counted from the bottom) the data reached, or
// height when it ended properly.
int64_t DecodeRle(TByteReader& r, bool rle4, int64_t w, int64_t height, std::vector<uint8_t>& idx) {
  // put ignores positions outside w x height but still advances x, so deltas and runs that leave
  // the picture cannot write outside `idx`.
  int64_t x = 0, y = 0;  // y counts from the bottom
  auto put = [&](uint8_t v) {
    if (x < w && y < height) idx[static_cast<size_t>(y * w + x)] = v;
    ++x;
  };
  while (y < height) {
    // If the data stops without an end-of-bitmap code, the count returned is the rows reached so
    // far.
    if (r.Remaining() < 2) return y;
    const uint8_t count = r.U8();
    const uint8_t code = r.U8();
    // For RLE4 the run alternates the high and low nibble: count 5 and code 0x12 give 1 2 1 2 1.
    // The part of a run past the row end is dropped.
    if (count > 0) {
      for (int i = 0; i < count && x < w; ++i)
        put(rle4 ? ((i & 1) ? (code & 0x0F) : (code >> 4)) : code);
      continue;
    }
    switch (code) {
      case 0:  // end of line
        x = 0;
        ++y;
        break;
      case 1:  // end of bitmap
        // Rows not yet reached stay index 0, yet the decode counts as complete.
        return height;
      case 2: {  // delta
        if (r.Remaining() < 2) return y;
        // The delta moves right and then up, since y counts from the bottom.
        x += r.U8();
        y += r.U8();
        break;
      }
      default: {  // absolute run, padded to 16 bits
        // The code is a pixel count. For RLE4 with code 5 that is 3 bytes, and the skip is padded
        // to 4.
        const size_t bytes = rle4 ? (code + 1u) / 2 : code;
        if (r.Remaining() < bytes) return y;
        const uint8_t* p = r.Ptr();
        for (int i = 0; i < code && x < w; ++i)
          put(rle4 ? ((i & 1) ? (p[i / 2] & 0x0F) : (p[i / 2] >> 4)) : p[i]);
        r.Skip(bytes + (bytes & 1));
        break;
      }
    }
  }
  return height;
}

}  // namespace

TLoadStatus LoadBMP(const uint8_t* data, size_t size, TPxBitmap& image, TCodecInfo& info,
                    std::string& error) {
  TByteReader r(data, size);
  // 18 bytes cover the file header plus the header-size field that ReadHeader reads first.
  if (size < 18 || data[0] != 'B' || data[1] != 'M') {
    error = "Not a Windows bitmap.";
    return lsFailed;
  }
  r.Seek(10);
  const uint32_t dataOffset = r.U32LE();
  TBmpHeader h;
  size_t headerEnd = 0;
  if (!ReadHeader(r, h, headerEnd, error)) return lsFailed;
  info.DpiX = h.dpiX;
  info.DpiY = h.dpiY;

  // Only the embedded stream's pixels are kept. Its own info is discarded, so the resolution comes
  // from the bitmap header already copied into info.
  if (h.compression == kBI_JPEG || h.compression == kBI_PNG) {
    // Printer formats: the pixel data is a complete JPEG or PNG stream.
    if (dataOffset >= size) {
      error = "The embedded picture is missing.";
      return lsFailed;
    }
    TCodecInfo inner;
    const TLoadFunc load = h.compression == kBI_JPEG ? LoadJPEG : LoadPNG;
    return load(data + dataOffset, size - dataOffset, image, inner, error);
  }

  const int bpp = h.bpp;
  const bool indexed = bpp == 1 || bpp == 2 || bpp == 4 || bpp == 8;
  if (!indexed && bpp != 16 && bpp != 24 && bpp != 32) {
    error = "Unsupported bitmap depth of " + std::to_string(bpp) + " bits.";
    return lsFailed;
  }
  const bool rle = h.compression == kBI_RLE8 || h.compression == kBI_RLE4;
  // RLE must match its depth, masks need 16 or 32 bits, and any other compression value is
  // refused.
  if ((h.compression == kBI_RLE8 && bpp != 8) || (h.compression == kBI_RLE4 && bpp != 4) ||
      (h.hasMasks && bpp != 16 && bpp != 32) ||
      (!rle && !h.hasMasks && h.compression != kBI_RGB)) {
    error = "Unsupported bitmap compression " + std::to_string(h.compression) + ".";
    return lsFailed;
  }
  if (rle && h.topDown) {
    error = "A run-length bitmap cannot be stored top-down.";
    return lsFailed;
  }
  if (!CheckDimensions(h.width, h.height, error)) return lsFailed;
  const int64_t w = h.width, height = h.height;

  // Palette: between the header and the pixels, at most 256 entries used.
  std::vector<TRGB> palette;
  // The entry count is colorsUsed, or 2^bpp when that is 0. It is capped by the room between
  // headerEnd and the pixel offset (or the file end when the offset is unusable) and by 256. For
  // example, 64 bytes of 4-byte entries give 16 colours.
  if (indexed) {
    int64_t count = h.colorsUsed ? h.colorsUsed : (int64_t{1} << bpp);
    const size_t limit = dataOffset > headerEnd && dataOffset <= size ? dataOffset : size;
    const int64_t fits = limit > headerEnd ? static_cast<int64_t>((limit - headerEnd) / h.paletteEntrySize) : 0;
    count = std::min<int64_t>({count, fits, 256});
    r.Seek(headerEnd);
    for (int64_t i = 0; i < count; ++i) {
      TRGB c{r.U8(), r.U8(), r.U8()};
      if (h.paletteEntrySize == 4) r.U8();
      palette.push_back(c);
    }
    if (palette.empty()) {
      error = "The bitmap has no palette.";
      return lsFailed;
    }
  }

  // When the offset is 0 or beyond the file, the pixels are taken to follow the palette directly.
  size_t pixelStart = dataOffset;
  if (pixelStart == 0 || pixelStart >= size)
    pixelStart = headerEnd + palette.size() * static_cast<size_t>(h.paletteEntrySize);
  if (pixelStart >= size) {
    error = "The bitmap holds no pixel data.";
    return lsFailed;
  }

  // Only 1-bit data with exactly a black and a white entry becomes px1g; other 1-bit palettes load
  // as RGB through lookup.
  const bool blackWhite = bpp == 1 && palette.size() == 2 && IsBlackWhitePair(palette[0], palette[1]);
  const bool alpha = h.hasAlphaMask;
  TPxBitmap* alphaImg = nullptr;
  if (!AllocateImage(image, w, height, blackWhite ? px1g : px24RGB, alpha, alphaImg, error)) return lsFailed;
  // An index beyond the palette reads as black. destRow maps file order to buffer rows: in a
  // bottom-up file, file row 0 is buffer row height-1.
  auto lookup = [&](uint32_t i) { return i < palette.size() ? palette[i] : TRGB{0, 0, 0}; };
  auto destRow = [&](int64_t fileRow) { return static_cast<int>(h.topDown ? fileRow : height - 1 - fileRow); };

  if (rle) {
    // The RLE depth is 4 or 8, so this path never has a px1g buffer and the rows are always TRGB.
    // Rows the data never reached keep index 0, so they show palette entry 0.
    std::vector<uint8_t> idx(static_cast<size_t>(w * height), 0);
    r.Seek(pixelStart);
    const int64_t reached = DecodeRle(r, h.compression == kBI_RLE4, w, height, idx);
    for (int64_t fy = 0; fy < height; ++fy) {
      TRGB* row = reinterpret_cast<TRGB*>(image.GetRow(destRow(fy)));
      const uint8_t* src = &idx[static_cast<size_t>(fy * w)];
      for (int64_t x = 0; x < w; ++x) row[x] = lookup(src[x]);
    }
    if (reached < height) {
      error = "The run-length data ends early.";
      if (reached == 0) {
        image.FreeImage();
        return lsFailed;
      }
      return lsPartial;
    }
    return lsOk;
  }

  // The stride is rounded up to 32-bit words: 5 pixels at 24 bits is 120 bits, which gives 4
  // words, or 16 bytes. Only whole rows count as available.
  const int64_t stride = ((w * bpp + 31) / 32) * 4;
  const int64_t available = static_cast<int64_t>(size - pixelStart) / stride;
  const int64_t rows = std::min(available, height);
  // Without masks, 16-bit data is 5-5-5 and 32-bit data uses its low three bytes. The alpha mask
  // is then 0, so no alpha is read.
  const TMaskChannel red(h.hasMasks ? h.masks[0] : (bpp == 16 ? 0x7C00u : 0x00FF0000u));
  const TMaskChannel green(h.hasMasks ? h.masks[1] : (bpp == 16 ? 0x03E0u : 0x0000FF00u));
  const TMaskChannel blue(h.hasMasks ? h.masks[2] : (bpp == 16 ? 0x001Fu : 0x000000FFu));
  const TMaskChannel alphaCh(h.hasAlphaMask ? h.masks[3] : 0);
  // When palette entry 0 is white, the bits are inverted so that px1g keeps one meaning. SaveBMP
  // writes it back with the palette black, white.
  const bool invertBits = blackWhite && palette[0] == TRGB{255, 255, 255};
  for (int64_t fy = 0; fy < rows; ++fy) {
    const uint8_t* src = data + pixelStart + fy * stride;
    const int y = destRow(fy);
    uint8_t* dst = image.GetRow(y);
    if (blackWhite) {
      // Whole bytes are copied, so the unused bits of the last byte come along as stored.
      const size_t bytes = static_cast<size_t>((w + 7) / 8);
      for (size_t i = 0; i < bytes; ++i) dst[i] = invertBits ? static_cast<uint8_t>(~src[i]) : src[i];
      continue;
    }
    TRGB* row = reinterpret_cast<TRGB*>(dst);
    uint8_t* arow = alphaImg ? alphaImg->GetRow(y) : nullptr;
    for (int64_t x = 0; x < w; ++x) {
      switch (bpp) {
        case 1: case 2: case 4: case 8: {
          // Pixels are read from the most significant bits first: at 4 bits, x=3 is bit 12, which
          // is byte 1 with shift 0, the low nibble.
          const int64_t bit = x * bpp;
          const uint32_t v = (src[bit >> 3] >> (8 - bpp - (bit & 7))) & ((1u << bpp) - 1);
          row[x] = lookup(v);
          break;
        }
        case 24:
          // TRGB lists blue first, as the mask case and SaveBMP show, so the stored bytes are
          // taken in file order.
          row[x] = TRGB{src[3 * x], src[3 * x + 1], src[3 * x + 2]};
          break;
        default: {
          // Pixels are assembled little-endian from 2 or 4 bytes.
          const uint32_t px = bpp == 16 ? static_cast<uint32_t>(src[2 * x] | (src[2 * x + 1] << 8))
                                        : static_cast<uint32_t>(src[4 * x] | (src[4 * x + 1] << 8) |
                                                                (src[4 * x + 2] << 16) |
                                                                (static_cast<uint32_t>(src[4 * x + 3]) << 24));
          row[x] = TRGB{blue.Get(px), green.Get(px), red.Get(px)};
          if (arow) arow[x] = alphaCh.Get(px);
          break;
        }
      }
    }
  }
  if (rows == 0) {
    image.FreeImage();
    error = "The bitmap data ends before its first row.";
    return lsFailed;
  }
  if (rows < height) {
    // Rows missing at the end of the file are at the bottom of a bottom-up
    // bitmap; fill whichever rows were not reached.
    for (int64_t fy = rows; fy < height; ++fy) {
      const int y = destRow(fy);
      std::memset(image.GetRow(y), 0xFF, static_cast<size_t>(image.Rowlen()));
      if (alphaImg) std::memset(alphaImg->GetRow(y), 0xFF, static_cast<size_t>(alphaImg->Rowlen()));
    }
    error = "The bitmap data ends early.";
    return lsPartial;
  }
  // Only a complete load drops an all-zero alpha channel. A partial one keeps the channel, whose
  // missing rows were filled opaque.
  if (alpha) DropAllZeroAlpha(image);
  return lsOk;
}

namespace {

// RLE8 of one row of indices: runs of equal bytes, literal stretches as
// absolute runs (at least 3 bytes; shorter ones as runs of 1 or 2).
void EncodeRle8Row(const uint8_t* p, int w, std::vector<uint8_t>& out) {
  // Runs of two or more become encoded runs. A literal stretch grows until an equal pair starts,
  // 255 bytes, or the row end. Absolute mode needs at least 3 bytes because codes 0 to 2 are
  // escapes. For example, 7 7 7 1 2 3 gives 03 07, 00 03 01 02 03 00, then 00 00.
  int x = 0;
  while (x < w) {
    int run = 1;
    while (x + run < w && run < 255 && p[x + run] == p[x]) ++run;
    if (run >= 2) {
      out.push_back(static_cast<uint8_t>(run));
      out.push_back(p[x]);
      x += run;
      continue;
    }
    int lit = 1;
    while (x + lit < w && lit < 255 && !(x + lit + 1 < w && p[x + lit] == p[x + lit + 1])) ++lit;
    if (lit < 3) {
      for (int i = 0; i < lit; ++i) {
        out.push_back(1);
        out.push_back(p[x + i]);
      }
    } else {
      out.push_back(0);
      out.push_back(static_cast<uint8_t>(lit));
      out.insert(out.end(), p + x, p + x + lit);
      if (lit & 1) out.push_back(0);
    }
    x += lit;
  }
  out.push_back(0);
  out.push_back(0);
}

}  // namespace

// Rows are written bottom-up. A px1g picture is copied bit for bit behind a black, white palette.
// RLE8 is used only without alpha, and an alpha picture takes a 108-byte header with BITFIELDS and
// 32 bits.
bool SaveBMP(const TPxBitmap& image, const TImageIOParams& params, FILE* out,
             std::string& error) {
  const int w = image.Width(), height = image.Height();
  const bool oneBit = image.PixelFormat() == px1g;
  const TPxBitmap* alpha = image.AlphaChannelIfAny();
  const bool rle8 = !oneBit && !alpha && params.BMP_Compression == ioBMP_RLE;
  const int bpp = oneBit ? 1 : rle8 ? 8 : alpha ? 32 : 24;
  const uint32_t headerSize = alpha ? 108 : 40;

  std::vector<uint8_t> indices;
  std::vector<TRGB> palette;
  if (oneBit) palette = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
  // RLE8 first reduces the picture to at most 256 colours; if that fails, the save fails with
  // PaletteImage's error.
  if (rle8 && !PaletteImage(image, 256, indices, palette, error)) return false;

  std::vector<uint8_t> pixels;
  const int64_t stride = ((int64_t{w} * bpp + 31) / 32) * 4;
  std::vector<TRGB> rgb(static_cast<size_t>(w));
  if (rle8) {
    for (int fy = 0; fy < height; ++fy)
      EncodeRle8Row(&indices[static_cast<size_t>(height - 1 - fy) * w], w, pixels);
    // The final 00 00 becomes 00 01.
    pixels[pixels.size() - 1] = 1;  // the last end-of-line becomes end-of-bitmap
  } else {
    // The buffer is zeroed so the row padding bytes are 0.
    pixels.assign(static_cast<size_t>(stride * height), 0);
    for (int fy = 0; fy < height; ++fy) {
      const int y = height - 1 - fy;
      uint8_t* dst = &pixels[static_cast<size_t>(fy * stride)];
      if (oneBit) {
        std::memcpy(dst, image.ReadRow(y), static_cast<size_t>((w + 7) / 8));
        continue;
      }
      ReadRow24(image, y, rgb.data());
      const uint8_t* a = alpha ? alpha->ReadRow(y) : nullptr;
      for (int x = 0; x < w; ++x) {
        uint8_t* px = dst + static_cast<ptrdiff_t>(x) * (bpp / 8);
        px[0] = rgb[x].b;
        px[1] = rgb[x].g;
        px[2] = rgb[x].r;
        if (a) px[3] = a[x];
      }
    }
  }

  const uint32_t paletteBytes = static_cast<uint32_t>(palette.size() * 4);
  // The pixel offset is the 14-byte file header plus the info header plus 4 bytes per palette
  // entry. The size field adds the pixel bytes.
  const uint32_t offset = 14 + headerSize + paletteBytes;
  TByteWriter head;
  head.U8('B');
  head.U8('M');
  head.U32LE(static_cast<uint32_t>(offset + pixels.size()));
  head.U32LE(0);
  head.U32LE(offset);
  TBitmapInfoHeader info;
  info.headerSize = headerSize;
  info.width = w;
  info.height = height;
  info.bitsPerPixel = static_cast<uint16_t>(bpp);
  info.compression = alpha ? kBI_BITFIELDS : rle8 ? kBI_RLE8 : kBI_RGB;
  info.imageBytes = static_cast<uint32_t>(pixels.size());
  info.dpiX = params.DpiX;
  info.dpiY = params.DpiY;
  info.coloursUsed = static_cast<uint32_t>(palette.size());
  WriteBitmapInfoHeader(head, info);
  // The V4 part adds the red, green, blue and alpha masks and the colour-space tag. head.Size()
  // includes the 14-byte file header, so Zeros pads to the end of the 108-byte header.
  if (alpha) {
    head.U32LE(0x00FF0000);
    head.U32LE(0x0000FF00);
    head.U32LE(0x000000FF);
    head.U32LE(0xFF000000);
    head.U32LE(0x73524742);  // 'sRGB'
    head.Zeros(14 + 108 - head.Size());  // end points and gamma unused
  }
  for (const TRGB& c : palette) {
    head.U8(c.b);
    head.U8(c.g);
    head.U8(c.r);
    head.U8(0);
  }
  // The && skips the pixel write once the header write has failed.
  return WriteAll(out, head.Data(), head.Size(), error) && WriteAll(out, pixels.data(), pixels.size(), error);
}

}  // namespace velmora
