// GIF through giflib: the first image of the file placed on the logical
// screen (the rest filled with the background colour), interlaced or not,
// local or global colour table, transparency from the graphic control
// extension. Writes GIF89a (GIF87a when asked and nothing is transparent)
// through the buffer's colour quantizer.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "io/Codec.h"
#include "io/PaletteImage.h"

namespace velmora {

namespace {

struct TMemSource {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

int ReadMem(GifFileType* gif, GifByteType* buf, int len) {
  auto* src = static_cast<TMemSource*>(gif->UserData);
  const size_t n = std::min(static_cast<size_t>(std::max(len, 0)), src->size - src->pos);
  if (n == 0) return 0;  // an empty file has no data pointer to copy from
  std::memcpy(buf, src->data + src->pos, n);
  src->pos += n;
  return static_cast<int>(n);
}

int WriteFile(GifFileType* gif, const GifByteType* buf, int len) {
  return static_cast<int>(fwrite(buf, 1, static_cast<size_t>(len), static_cast<FILE*>(gif->UserData)));
}

std::string GifError(int code) {
  const char* s = GifErrorString(code);
  return s ? s : "GIF error " + std::to_string(code);
}

struct TGifCloser {
  GifFileType* gif;
  ~TGifCloser() {
    int err;
    if (gif) DGifCloseFile(gif, &err);
  }
};

// Reads records up to the first image descriptor (its separator consumed),
// noting the transparent index of a graphic control extension on the way.
bool FindFirstImage(GifFileType* gif, int& transparent, std::string& error) {
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) {
      error = GifError(gif->Error);
      return false;
    }
    if (type == IMAGE_DESC_RECORD_TYPE) return true;
    if (type == TERMINATE_RECORD_TYPE) {
      error = "The GIF file holds no image.";
      return false;
    }
    if (type == EXTENSION_RECORD_TYPE) {
      int code;
      GifByteType* ext;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) {
        error = GifError(gif->Error);
        return false;
      }
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4)
        transparent = (ext[1] & 1) ? ext[4] : -1;
      while (ext) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) {
          error = GifError(gif->Error);
          return false;
        }
      }
    }
  }
}

// LZW of GIF image data: variable-width codes from minCodeSize + 1 up to 12
// bits, least significant bit first. Calls emit for at most `total` pixels;
// false when a code is impossible (the pixels before it are kept).
template <class Emit>
bool DecodeLzw(const std::vector<uint8_t>& data, int minCodeSize, int64_t total, Emit&& emit) {
  if (minCodeSize < 1 || minCodeSize > 11) return false;
  const int clear = 1 << minCodeSize, eoi = clear + 1;
  uint16_t prefix[4096];
  uint8_t suffix[4096], first[4096], stack[4097];
  for (int i = 0; i < clear; ++i) suffix[i] = first[i] = static_cast<uint8_t>(i);
  int codeSize = minCodeSize + 1, next = clear + 2, prev = -1;
  size_t bitPos = 0;
  const size_t bits = data.size() * 8;
  int64_t n = 0;
  while (n < total && bitPos + codeSize <= bits) {
    int code = 0;
    for (int i = 0; i < codeSize; ++i, ++bitPos)
      code |= ((data[bitPos >> 3] >> (bitPos & 7)) & 1) << i;
    if (code == clear) {
      codeSize = minCodeSize + 1;
      next = clear + 2;
      prev = -1;
      continue;
    }
    if (code == eoi) return true;
    if (prev < 0) {
      if (code >= clear) return false;
      emit(static_cast<uint8_t>(code));
      ++n;
      prev = code;
      continue;
    }
    if (code > next || (code == next && next >= 4096)) return false;
    if (next < 4096) {
      prefix[next] = static_cast<uint16_t>(prev);
      suffix[next] = code == next ? first[prev] : first[code];
      first[next] = first[prev];
      ++next;
      if (next == (1 << codeSize) && codeSize < 12) ++codeSize;
    }
    int sp = 0;
    for (int c = code; ; c = prefix[c]) {
      stack[sp++] = suffix[c];
      if (c < clear) break;
    }
    while (sp > 0 && n < total) {
      emit(stack[--sp]);
      ++n;
    }
    prev = code;
  }
  return true;
}

}  // namespace

TLoadStatus LoadGIF(const uint8_t* data, size_t size, TPxBitmap& image, TCodecInfo&,
                    std::string& error) {
  TMemSource src{data, size, 0};
  int err = 0;
  TGifCloser closer{DGifOpen(&src, ReadMem, &err)};
  GifFileType* gif = closer.gif;
  if (!gif) {
    error = GifError(err);
    return lsFailed;
  }
  const int64_t w = gif->SWidth, h = gif->SHeight;
  if (!CheckDimensions(w, h, error)) return lsFailed;
  int transparent = -1;
  if (!FindFirstImage(gif, transparent, error)) return lsFailed;

  // giflib has found the image; its descriptor, colour table and data are
  // read here, so that LZW code sizes up to 11, full code tables without a
  // clear code and damaged codes are all handled.
  TByteReader r(data, size);
  r.Seek(src.pos);
  const int64_t left = r.U16LE(), top = r.U16LE(), iw = r.U16LE(), ih = r.U16LE();
  const uint8_t flags = r.U8();
  const bool interlace = flags & 0x40;
  std::vector<TRGB> localMap;
  if (flags & 0x80) {
    const int n = 2 << (flags & 7);
    for (int i = 0; i < n; ++i) {
      const uint8_t red = r.U8(), green = r.U8(), blue = r.U8();
      localMap.push_back(TRGB{blue, green, red});
    }
  }
  const int codeSize = r.U8();
  if (r.Overrun()) {
    error = "The GIF image descriptor is incomplete.";
    return lsFailed;
  }
  if (!CheckDimensions(iw, ih, error)) return lsFailed;
  std::vector<TRGB> globalMap;
  if (gif->SColorMap)
    for (int i = 0; i < gif->SColorMap->ColorCount; ++i) {
      const GifColorType& c = gif->SColorMap->Colors[i];
      globalMap.push_back(TRGB{c.Blue, c.Green, c.Red});
    }
  const std::vector<TRGB>& map = localMap.empty() ? globalMap : localMap;
  const int mapCount = static_cast<int>(map.size());
  auto colour = [&](int i) { return i >= 0 && i < mapCount ? map[i] : TRGB{0, 0, 0}; };
  const bool covers = left == 0 && top == 0 && iw >= w && ih >= h;
  const bool hasAlpha = transparent >= 0;
  const bool blackWhite =
      !hasAlpha && covers && mapCount == 2 && IsBlackWhitePair(colour(0), colour(1));

  TPxBitmap* alpha = nullptr;
  if (!AllocateImage(image, w, h, blackWhite ? px1g : px24RGB, hasAlpha, alpha, error)) return lsFailed;

  // Every index goes through the colour table, so that indexes past its
  // end read black whichever pixel format the picture gets.
  const TRGB white{255, 255, 255};
  auto put = [&](int64_t x, int64_t y, int v) {
    uint8_t* dst = image.GetRow(static_cast<int>(y));
    const TRGB c = colour(v);
    if (blackWhite) {
      const uint8_t bit = static_cast<uint8_t>(0x80 >> (x & 7));
      if (c == white) dst[x >> 3] |= bit;
      else dst[x >> 3] &= static_cast<uint8_t>(~bit);
      return;
    }
    reinterpret_cast<TRGB*>(dst)[x] = c;
    if (alpha) alpha->GetRow(static_cast<int>(y))[x] = v == transparent ? 0 : 255;
  };
  // The screen starts as the background colour; the image is drawn on it.
  const int bgIndex = gif->SBackGroundColor;
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) put(x, y, bgIndex);

  bool complete = true;
  std::vector<uint8_t> lzw;
  for (size_t p = r.Pos();;) {
    if (p >= size) {
      complete = false;
      error = "The GIF image data ends early.";
      break;
    }
    const size_t len = data[p++];
    if (len == 0) break;
    const size_t take = std::min(len, size - p);
    lzw.insert(lzw.end(), data + p, data + p + take);
    p += take;
  }

  // Pixels arrive in storage order; interlaced pictures store their rows in
  // four passes.
  static const int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
  const int64_t total = iw * ih;
  int64_t n = 0, col = 0, row = 0;
  int pass = 0;
  auto emit = [&](uint8_t v) {
    const int64_t y = top + row, x = left + col;
    if (y < h && x < w) put(x, y, v);
    ++n;
    if (++col < iw) return;
    col = 0;
    row += interlace ? kStep[pass] : 1;
    while (interlace && row >= ih && pass < 3) row = kStart[++pass];
  };
  if (!DecodeLzw(lzw, codeSize, total, emit)) {
    if (error.empty()) error = "The GIF image data is damaged.";
    complete = false;
  }
  if (n < total) {
    if (error.empty()) error = "The GIF image data ends early.";
    complete = false;
  }
  if (n == 0) {
    image.FreeImage();
    return lsFailed;
  }
  return complete ? lsOk : lsPartial;
}

bool SaveGIF(const TPxBitmap& image, const TImageIOParams& params, FILE* out,
             std::string& error) {
  const int w = image.Width(), h = image.Height();
  if (!CheckSaveSize(ioGIF, w, h, error)) return false;
  const TPxBitmap* alpha = image.AlphaChannelIfAny();
  std::vector<uint8_t> indices;
  std::vector<TRGB> palette;
  if (image.PixelFormat() == px1g) {
    palette = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
    indices.resize(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
      const uint8_t* row = image.GetRow(y);
      for (int x = 0; x < w; ++x)
        indices[static_cast<size_t>(y) * w + x] = (row[x >> 3] >> (7 - (x & 7))) & 1;
    }
  } else if (!PaletteImage(image, alpha ? 255 : 256, indices, palette, error)) {
    return false;
  }
  int transparent = -1;
  if (alpha) {
    transparent = static_cast<int>(palette.size());
    palette.push_back(TRGB{0, 0, 0});
    for (int y = 0; y < h; ++y) {
      const uint8_t* a = alpha->GetRow(y);
      for (int x = 0; x < w; ++x)
        if (a[x] < 128) indices[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(transparent);
    }
  }
  int mapSize = 2;
  while (mapSize < static_cast<int>(palette.size())) mapSize *= 2;
  std::vector<GifColorType> colours(static_cast<size_t>(mapSize), GifColorType{0, 0, 0});
  for (size_t i = 0; i < palette.size(); ++i)
    colours[i] = GifColorType{palette[i].r, palette[i].g, palette[i].b};

  int err = 0;
  GifFileType* gif = EGifOpen(out, WriteFile, &err);
  if (!gif) {
    error = GifError(err);
    return false;
  }
  ColorMapObject* map = GifMakeMapObject(mapSize, colours.data());
  bool ok = map != nullptr;
  EGifSetGifVersion(gif, transparent >= 0 || params.GIF_Version != "GIF87a");
  ok = ok && EGifPutScreenDesc(gif, w, h, 8, 0, map) != GIF_ERROR;
  if (ok && transparent >= 0) {
    GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, transparent};
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext) != GIF_ERROR;
  }
  ok = ok && EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr) != GIF_ERROR;
  for (int y = 0; ok && y < h; ++y)
    ok = EGifPutLine(gif, &indices[static_cast<size_t>(y) * w], w) != GIF_ERROR;
  if (!ok) error = GifError(gif->Error);
  if (EGifCloseFile(gif, &err) == GIF_ERROR && ok) {
    ok = false;
    error = GifError(err);
  }
  if (map) GifFreeMapObject(map);
  return ok;
}

}  // namespace velmora
