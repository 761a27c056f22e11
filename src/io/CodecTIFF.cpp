// TIFF through libtiff: the first page of the file. Bilevel strips (raw,
// CCITT fax, any other compression) load as px1g; everything else goes
// through libtiff's RGBA reader (palette, grey, RGB, CMYK, YCbCr, JPEG,
// tiles, 8/16-bit, extra alpha samples) in bands of strips or tiles.
// Pixels are delivered as stored; the Orientation tag is reported and
// applied above the codec. Metadata: the ICC profile tag, and EXIF, XMP and
// IPTC as Exiv2 reads them. Writes RGB(A) or bilevel pages with the
// compression of TIFF_Compression and the metadata.
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <vector>

#include "io/Codec.h"
#include "io/Metadata.h"

namespace velmora {

namespace {

// Strips or tiles in one picture; a 16384-row picture in one-row strips
// stays well below.
constexpr uint32_t kMaxTiffBlocks = 1u << 20;

// Messages of one open file; libtiff reports through these instead of
// printing to stderr.
struct TTiffMessages {
  int errors = 0;
  std::string first;
};

int OnTiffError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* m = static_cast<TTiffMessages*>(user);
  if (m->errors++ == 0) {
    char buf[512];
    vsnprintf(buf, sizeof buf, fmt, ap);
    try {  // nothing may be thrown through libtiff
      m->first = module ? std::string(module) + ": " + buf : buf;
    } catch (...) {
    }
  }
  return 1;
}

int OnTiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TMemFile {
  const uint8_t* data;
  toff_t size;
  toff_t pos;
};

tmsize_t MemRead(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<TMemFile*>(h);
  if (n <= 0 || f->pos >= f->size) return 0;
  const toff_t k = std::min<toff_t>(static_cast<toff_t>(n), f->size - f->pos);
  std::memcpy(buf, f->data + f->pos, k);
  f->pos += k;
  return static_cast<tmsize_t>(k);
}
tmsize_t MemWrite(thandle_t, void*, tmsize_t) { return -1; }
toff_t MemSeek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<TMemFile*>(h);
  toff_t base = whence == SEEK_CUR ? f->pos : whence == SEEK_END ? f->size : 0;
  if (off > UINT64_MAX - base) return static_cast<toff_t>(-1);
  f->pos = base + off;
  return f->pos;
}
int MemClose(thandle_t) { return 0; }
toff_t MemSize(thandle_t h) { return static_cast<TMemFile*>(h)->size; }
int MemMap(thandle_t h, void** base, toff_t* size) {
  auto* f = static_cast<TMemFile*>(h);
  *base = const_cast<uint8_t*>(f->data);
  *size = f->size;
  return 1;
}
void MemUnmap(thandle_t, void*, toff_t) {}

tmsize_t FileRead(thandle_t h, void* buf, tmsize_t n) {
  return static_cast<tmsize_t>(fread(buf, 1, static_cast<size_t>(n), static_cast<FILE*>(h)));
}
tmsize_t FileWrite(thandle_t h, void* buf, tmsize_t n) {
  return static_cast<tmsize_t>(fwrite(buf, 1, static_cast<size_t>(n), static_cast<FILE*>(h)));
}
toff_t FileSeek(thandle_t h, toff_t off, int whence) {
  FILE* f = static_cast<FILE*>(h);
  if (fseeko(f, static_cast<off_t>(off), whence) != 0) return static_cast<toff_t>(-1);
  return static_cast<toff_t>(ftello(f));
}
int FileClose(thandle_t) { return 0; }
// Through the stream itself: it need not be backed by a descriptor.
toff_t FileSize(thandle_t h) {
  FILE* f = static_cast<FILE*>(h);
  const off_t at = ftello(f);
  if (at < 0 || fseeko(f, 0, SEEK_END) != 0) return 0;
  const off_t end = ftello(f);
  fseeko(f, at, SEEK_SET);
  return end < 0 ? 0 : static_cast<toff_t>(end);
}
int NoMap(thandle_t, void**, toff_t*) { return 0; }

struct TTiffDeleter {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using TTiffPtr = std::unique_ptr<TIFF, TTiffDeleter>;

TIFFOpenOptions* MakeOptions(TTiffMessages& messages) {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  // One allocation inside libtiff never needs more than a full 16-bit RGBA
  // picture at the pixel limit.
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(std::min<int64_t>(
                                                MaxImagePixels() * 8, int64_t{1} << 31)));
  TIFFOpenOptionsSetErrorHandlerExtR(opts, OnTiffError, &messages);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, OnTiffWarning, nullptr);
  return opts;
}

void ReadResolution(TIFF* tif, TCodecInfo& info) {
  float xr = 0, yr = 0;
  uint16_t unit = RESUNIT_INCH;
  const bool hasX = TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xr) == 1;
  const bool hasY = TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yr) == 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
  if (unit == RESUNIT_NONE || (!hasX && !hasY)) return;
  if (!hasY) yr = xr;
  if (!hasX) xr = yr;
  const double f = unit == RESUNIT_CENTIMETER ? 2.54 : 1.0;
  if (std::isfinite(xr) && xr > 0) info.DpiX = xr * f;
  if (std::isfinite(yr) && yr > 0) info.DpiY = yr * f;
}

// Reads the page scan line by scan line into the allocated `image`, each
// line handed to convert(y, bytes). A line that fails ends the load: with
// no line read that is a failure, otherwise a partial picture.
template <class Convert>
TLoadStatus ReadScanlines(TIFF* tif, size_t minBytes, TPxBitmap& image, std::string& error, Convert&& convert) {
  const tmsize_t scan = TIFFScanlineSize(tif);
  if (scan <= 0 || static_cast<size_t>(scan) < minBytes) {
    image.FreeImage();
    error = "Bad TIFF scan line size.";
    return lsFailed;
  }
  std::vector<uint8_t> line(static_cast<size_t>(scan));
  for (int y = 0; y < image.Height(); ++y) {
    if (TIFFReadScanline(tif, line.data(), static_cast<uint32_t>(y), 0) < 0) {
      error = "The TIFF data ends or breaks at row " + std::to_string(y) + ".";
      if (y == 0) {
        image.FreeImage();
        return lsFailed;
      }
      FillRemainingRows(image, y);
      return lsPartial;
    }
    convert(y, line.data());
  }
  return lsOk;
}

// Bilevel strips straight into px1g (1 = white).
TLoadStatus LoadBilevel(TIFF* tif, int w, int h, bool invert, TPxBitmap& image, std::string& error) {
  if (!AllocateImage(image, w, h, px1g, error)) return lsFailed;
  const size_t rowBytes = static_cast<size_t>((w + 7) / 8);
  return ReadScanlines(tif, rowBytes, image, error, [&](int y, const uint8_t* line) {
    uint8_t* dst = image.GetRow(y);
    for (size_t i = 0; i < rowBytes; ++i) dst[i] = invert ? static_cast<uint8_t>(~line[i]) : line[i];
  });
}

// 8-bit RGB strips, with unassociated alpha as a fourth sample, read
// straight: the general reader would premultiply the alpha and lose the
// colour of nearly transparent pixels.
TLoadStatus LoadRGB8(TIFF* tif, int w, int h, bool alpha, TPxBitmap& image, std::string& error) {
  TPxBitmap* alphaImg = nullptr;
  if (!AllocateImage(image, w, h, px24RGB, alpha, alphaImg, error)) return lsFailed;
  const int spp = alpha ? 4 : 3;
  return ReadScanlines(tif, static_cast<size_t>(w) * spp, image, error, [&](int y, const uint8_t* line) {
    TRGB* row = reinterpret_cast<TRGB*>(image.GetRow(y));
    uint8_t* a = alphaImg ? alphaImg->GetRow(y) : nullptr;
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = &line[static_cast<size_t>(x) * spp];
      row[x] = TRGB{p[2], p[1], p[0]};
      if (a) a[x] = p[3];
    }
  });
}

// Decodes the start of the first strip or tile into a small buffer. The
// general reader holds a band of the picture and a whole strip or tile
// besides the picture: a file whose data cannot even begin to decode should
// not cost that.
bool FirstBlockDecodes(TIFF* tif, std::string& error) {
  const bool tiled = TIFFIsTiled(tif);
  const tmsize_t blockSize = tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
  std::vector<uint8_t> probe(static_cast<size_t>(std::clamp<tmsize_t>(blockSize, 1, 64 << 10)));
  const tmsize_t got = tiled ? TIFFReadEncodedTile(tif, 0, probe.data(), static_cast<tmsize_t>(probe.size()))
                             : TIFFReadEncodedStrip(tif, 0, probe.data(), static_cast<tmsize_t>(probe.size()));
  if (blockSize > 0 && got > 0) return true;
  error = "The TIFF data cannot be decoded.";
  return false;
}

TLoadStatus LoadRGBA(TIFF* tif, int w, int h, TPxBitmap& image, std::string& error) {
  char emsg[1024] = "";
  if (!TIFFRGBAImageOK(tif, emsg)) {
    error = emsg;
    return lsFailed;
  }
  TIFFRGBAImage img;
  if (!TIFFRGBAImageBegin(&img, tif, 1, emsg)) {
    error = emsg;
    return lsFailed;
  }
  struct TEnd {
    TIFFRGBAImage* img;
    ~TEnd() { TIFFRGBAImageEnd(img); }
  } end{&img};
  // Rows and columns as stored, like the other readers: the reader would
  // otherwise flip each band of a bottom-up file on its own and leave the
  // bands in file order. The orientation is applied to the whole picture
  // later.
  img.req_orientation = img.orientation;
  const bool alpha = img.alpha != 0;

  // One strip or one row of tiles at a time: each is decoded once, and a
  // damaged one costs only its own rows.
  uint32_t band = 0;
  if (TIFFIsTiled(tif)) TIFFGetField(tif, TIFFTAG_TILELENGTH, &band);
  else TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &band);
  if (band == 0 || band > static_cast<uint32_t>(h)) band = static_cast<uint32_t>(h);

  TPxBitmap* alphaImg = nullptr;
  if (!AllocateImage(image, w, h, px24RGB, alpha, alphaImg, error)) return lsFailed;
  if (!FirstBlockDecodes(tif, error)) {
    image.FreeImage();
    return lsFailed;
  }
  std::vector<uint32_t> raster;
  try {
    raster.resize(static_cast<size_t>(w) * band);
  } catch (const std::bad_alloc&) {
    image.FreeImage();
    error = "Not enough memory to decode the TIFF picture.";
    return lsFailed;
  }
  for (int y0 = 0; y0 < h; y0 += static_cast<int>(band)) {
    const int n = std::min<int>(static_cast<int>(band), h - y0);
    std::fill(raster.begin(), raster.end(), 0xFFFFFFFFu);
    img.row_offset = y0;
    img.col_offset = 0;
    const bool ok = TIFFRGBAImageGet(&img, raster.data(), static_cast<uint32_t>(w), static_cast<uint32_t>(n)) != 0;
    for (int dy = 0; dy < n; ++dy) {
      const uint32_t* src = &raster[static_cast<size_t>(dy) * w];
      TRGB* row = reinterpret_cast<TRGB*>(image.GetRow(y0 + dy));
      uint8_t* a = alphaImg ? alphaImg->GetRow(y0 + dy) : nullptr;
      for (int x = 0; x < w; ++x) {
        const uint32_t p = src[x];
        uint8_t r = TIFFGetR(p), g = TIFFGetG(p), b = TIFFGetB(p);
        if (a) {
          // The reader delivers premultiplied colour; layers keep it straight.
          const uint32_t av = TIFFGetA(p);
          a[x] = static_cast<uint8_t>(av);
          if (av == 0) {
            r = g = b = 0;
          } else if (av < 255) {
            r = static_cast<uint8_t>(std::min<uint32_t>(255, (r * 255u + av / 2) / av));
            g = static_cast<uint8_t>(std::min<uint32_t>(255, (g * 255u + av / 2) / av));
            b = static_cast<uint8_t>(std::min<uint32_t>(255, (b * 255u + av / 2) / av));
          }
        }
        row[x] = TRGB{b, g, r};
      }
    }
    if (!ok) {
      if (y0 == 0) {
        image.FreeImage();
        error = "The TIFF data cannot be decoded.";
        return lsFailed;
      }
      FillRemainingRows(image, y0 + n);
      error = "The TIFF data ends or breaks near row " + std::to_string(y0) + ".";
      return lsPartial;
    }
  }
  return lsOk;
}

}  // namespace

TLoadStatus LoadTIFF(const uint8_t* data, size_t size, TPxBitmap& image, TCodecInfo& info,
                     std::string& error) {
  TMemFile mem{data, size, 0};
  TTiffMessages messages;
  TIFFOpenOptions* opts = MakeOptions(messages);
  TTiffPtr tif(TIFFClientOpenExt("file", "r", &mem, MemRead, MemWrite, MemSeek, MemClose, MemSize,
                                 MemMap, MemUnmap, opts));
  TIFFOpenOptionsFree(opts);
  if (!tif) {
    error = messages.first.empty() ? "Not a TIFF file." : messages.first;
    return lsFailed;
  }
  uint32_t w = 0, h = 0;
  TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
  if (!CheckDimensions(w, h, error)) return lsFailed;
  // Each strip or tile costs a library call and a seek however small it
  // is: a picture cut into millions of them would take unbounded time.
  const uint32_t blocks = TIFFIsTiled(tif.get()) ? TIFFNumberOfTiles(tif.get()) : TIFFNumberOfStrips(tif.get());
  if (blocks > kMaxTiffBlocks) {
    error = "The TIFF picture is cut into " + std::to_string(blocks) + (TIFFIsTiled(tif.get()) ? " tiles" : " strips") +
            ", more than the " + std::to_string(kMaxTiffBlocks) + " allowed.";
    return lsFailed;
  }
  ReadResolution(tif.get(), info);
  uint16_t orientation = 0;
  if (TIFFGetField(tif.get(), TIFFTAG_ORIENTATION, &orientation) == 1 && orientation >= 1 && orientation <= 8)
    info.Orientation = orientation;
  uint32_t iccLength = 0;
  void* icc = nullptr;
  if (TIFFGetField(tif.get(), TIFFTAG_ICCPROFILE, &iccLength, &icc) == 1 && icc && iccLength > 0) {
    const auto* p = static_cast<const uint8_t*>(icc);
    info.Metadata.Icc.assign(p, p + iccLength);
  }
  ReadTiffMetadata(data, size, info.Metadata, info.Warning);

  uint16_t bps = 1, spp = 1, photometric = PHOTOMETRIC_MINISWHITE;
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric);
  if (bps == 1 && spp == 1 && !TIFFIsTiled(tif.get())) {
    bool bilevel = photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK;
    bool invert = photometric == PHOTOMETRIC_MINISWHITE;
    uint16_t *red, *green, *blue;
    if (photometric == PHOTOMETRIC_PALETTE &&
        TIFFGetField(tif.get(), TIFFTAG_COLORMAP, &red, &green, &blue)) {
      auto level = [&](int i) -> int {
        if (red[i] == green[i] && green[i] == blue[i] && (red[i] == 0 || red[i] == 65535)) return red[i] ? 1 : 0;
        return -1;
      };
      const int l0 = level(0), l1 = level(1);
      bilevel = l0 >= 0 && l1 >= 0 && l0 != l1;
      invert = l0 == 1;
    }
    if (bilevel) {
      messages.errors = 0;
      TLoadStatus st = LoadBilevel(tif.get(), static_cast<int>(w), static_cast<int>(h), invert, image, error);
      if (st != lsOk && !messages.first.empty()) error = messages.first;
      return st;
    }
  }
  uint16_t planar = PLANARCONFIG_CONTIG, extraCount = 0, *extra = nullptr;
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
  const bool straightAlpha = spp == 4 && extraCount == 1 && extra && extra[0] == EXTRASAMPLE_UNASSALPHA;
  if (bps == 8 && photometric == PHOTOMETRIC_RGB && planar == PLANARCONFIG_CONTIG &&
      !TIFFIsTiled(tif.get()) && (spp == 3 || straightAlpha)) {
    TLoadStatus st = LoadRGB8(tif.get(), static_cast<int>(w), static_cast<int>(h), spp == 4, image, error);
    if (st != lsOk && !messages.first.empty()) error = messages.first;
    return st;
  }
  TLoadStatus st = LoadRGBA(tif.get(), static_cast<int>(w), static_cast<int>(h), image, error);
  if (st != lsOk && !messages.first.empty()) error = messages.first;
  return st;
}

namespace {

uint16_t CompressionTag(TIOTIFFCompression c, bool bilevel) {
  switch (c) {
    case ioTIFF_CCITT1D: return bilevel ? COMPRESSION_CCITTRLE : COMPRESSION_NONE;
    case ioTIFF_G3FAX1D: return bilevel ? COMPRESSION_CCITTFAX3 : COMPRESSION_NONE;
    case ioTIFF_G4FAX: return bilevel ? COMPRESSION_CCITTFAX4 : COMPRESSION_NONE;
    case ioTIFF_LZW: return COMPRESSION_LZW;
    case ioTIFF_JPEG: return bilevel ? COMPRESSION_NONE : COMPRESSION_JPEG;
    case ioTIFF_PACKBITS: return COMPRESSION_PACKBITS;
    case ioTIFF_ZIP: return COMPRESSION_ADOBE_DEFLATE;
    default: return COMPRESSION_NONE;
  }
}

}  // namespace

bool SaveTIFF(const TPxBitmap& image, const TImageIOParams& params, FILE* out,
              std::string& error) {
  const int w = image.Width(), h = image.Height();
  const bool bilevel = image.PixelFormat() == px1g;
  const uint16_t compression = CompressionTag(params.TIFF_Compression, bilevel);
  const bool jpeg = compression == COMPRESSION_JPEG;
  const TPxBitmap* alpha = jpeg ? nullptr : image.AlphaChannelIfAny();
  const uint16_t spp = bilevel ? 1 : alpha ? 4 : 3;

  TTiffMessages messages;
  TIFFOpenOptions* opts = MakeOptions(messages);
  TIFF* tif = TIFFClientOpenExt("file", "w", out, FileRead, FileWrite, FileSeek, FileClose, FileSize,
                                NoMap, MemUnmap, opts);
  TIFFOpenOptionsFree(opts);
  if (!tif) {
    error = messages.first.empty() ? "Cannot start the TIFF file." : messages.first;
    return false;
  }
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(w));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(h));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bilevel ? 1 : 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
  // Fax pages are min-is-white by convention; bits are inverted below.
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
               bilevel ? PHOTOMETRIC_MINISWHITE : jpeg ? PHOTOMETRIC_YCBCR : PHOTOMETRIC_RGB);
  if (alpha) {
    const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  if (jpeg) {
    TIFFSetField(tif, TIFFTAG_JPEGQUALITY, std::clamp(params.JPEG_Quality, 1, 100));
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  }
  if (!bilevel && (compression == COMPRESSION_LZW || compression == COMPRESSION_ADOBE_DEFLATE))
    TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, static_cast<float>(params.DpiX));
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, static_cast<float>(params.DpiY));
  TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  const TImageMetadata& md = params.Metadata;
  if (!md.Icc.empty() && !bilevel && md.Icc.size() <= UINT32_MAX)
    TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(md.Icc.size()), md.Icc.data());
  if (!md.Xmp.empty() && md.Xmp.size() <= UINT32_MAX)
    TIFFSetField(tif, TIFFTAG_XMLPACKET, static_cast<uint32_t>(md.Xmp.size()), md.Xmp.data());
  uint32_t rps = TIFFDefaultStripSize(tif, 0);
  if (jpeg) rps = std::max<uint32_t>(16, rps - rps % 16);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rps);

  const size_t rowBytes = bilevel ? static_cast<size_t>((w + 7) / 8) : static_cast<size_t>(w) * spp;
  std::vector<uint8_t> line(rowBytes);
  std::vector<TRGB> rgb(static_cast<size_t>(w));
  bool ok = true;
  for (int y = 0; ok && y < h; ++y) {
    if (bilevel) {
      const uint8_t* src = image.ReadRow(y);
      for (size_t i = 0; i < rowBytes; ++i) line[i] = static_cast<uint8_t>(~src[i]);
    } else {
      ReadRow24(image, y, rgb.data());
      const uint8_t* a = alpha ? alpha->ReadRow(y) : nullptr;
      for (int x = 0; x < w; ++x) {
        uint8_t* p = &line[static_cast<size_t>(x) * spp];
        p[0] = rgb[x].r;
        p[1] = rgb[x].g;
        p[2] = rgb[x].b;
        if (a) p[3] = a[x];
      }
    }
    ok = TIFFWriteScanline(tif, line.data(), static_cast<uint32_t>(y), 0) >= 0;
  }
  TIFFClose(tif);
  if (!ok || messages.errors > 0 || ferror(out)) {
    error = messages.first.empty() ? "Write error." : messages.first;
    return false;
  }
  // libtiff writes EXIF and IPTC only field by field; Exiv2 adds them to
  // the finished file instead.
  std::string leftOut;
  if (!AddTiffMetadata(out, md, leftOut)) {
    error = "Write error.";
    return false;
  }
  error = leftOut;
  return true;
}

}  // namespace velmora
