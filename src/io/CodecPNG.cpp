// PNG through libpng: every colour type and bit depth, Adam7, tRNS (as an
// alpha channel), pHYs in metres as resolution; 16-bit samples are scaled
// to 8 bits. Metadata: eXIf, the XMP packet of iTXt "XML:com.adobe.xmp",
// iCCP, and IPTC as the hex text of "Raw profile type iptc". Writes 8-bit
// RGB(A) or 1-bit grey with PNG_Compression, PNG_Filter, PNG_Interlaced,
// the resolution and the metadata.
//
// libpng reports fatal errors by longjmp. The functions that call setjmp
// below hold only plain C data in their frames.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <vector>

#include "io/Codec.h"
#include "io/Metadata.h"

namespace velmora {

namespace {

enum TPngLayout { plBilevel, plBGR, plBGRA };

struct TPngRead {
  png_structp png;
  png_infop info;
  const uint8_t* data;
  size_t size, pos;
  char message[256];
  // header facts
  png_uint_32 width, height;
  int passes;
  TPngLayout layout;
  bool invertBits;
  double dpiX, dpiY;
  // row targets, set up by the caller between the stages
  TPxBitmap* image;
  TPxBitmap* alpha;  // set for BGRA rows, which pass through `line`
  uint8_t* line;
  int rowsDone;
  int pass, passRow;  // where reading is (or broke off)
};

void OnPngError(png_structp png, png_const_charp msg) {
  auto* r = static_cast<TPngRead*>(png_get_error_ptr(png));
  if (r) snprintf(r->message, sizeof r->message, "%s", msg);
  png_longjmp(png, 1);
}

void OnPngWarning(png_structp, png_const_charp) {}

void ReadMem(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<TPngRead*>(png_get_io_ptr(png));
  if (n > r->size - r->pos) png_error(png, "The PNG data ends early.");
  std::memcpy(out, r->data + r->pos, n);
  r->pos += n;
}

bool ReadHeader(TPngRead* r) {
  if (setjmp(png_jmpbuf(r->png))) return false;
  png_set_read_fn(r->png, r, ReadMem);
  // Ancillary chunks (zTXt and the like) may not inflate to more than this.
  png_set_chunk_malloc_max(r->png, 8u << 20);
  png_set_user_limits(r->png, 0x7FFFFFFF, 0x7FFFFFFF);
  png_read_info(r->png, r->info);
  int depth, colourType, interlace;
  png_get_IHDR(r->png, r->info, &r->width, &r->height, &depth, &colourType, &interlace, nullptr, nullptr);
  png_uint_32 xres, yres;
  int unit;
  if (png_get_pHYs(r->png, r->info, &xres, &yres, &unit) && unit == PNG_RESOLUTION_METER) {
    r->dpiX = DpmToDpi(xres);
    r->dpiY = DpmToDpi(yres);
  }
  const bool trns = png_get_valid(r->png, r->info, PNG_INFO_tRNS) != 0;
  r->layout = plBGR;
  if (depth == 1 && !trns && colourType == PNG_COLOR_TYPE_GRAY) {
    r->layout = plBilevel;
  } else if (depth == 1 && !trns && colourType == PNG_COLOR_TYPE_PALETTE) {
    png_colorp pal;
    int count = 0;
    if (png_get_PLTE(r->png, r->info, &pal, &count) && count == 2 &&
        IsBlackWhitePair(TRGB{pal[0].blue, pal[0].green, pal[0].red}, TRGB{pal[1].blue, pal[1].green, pal[1].red})) {
      r->layout = plBilevel;
      r->invertBits = pal[0].red == 255;
    }
  }
  if (r->layout != plBilevel) {
    png_set_expand(r->png);
    png_set_scale_16(r->png);
    png_set_gray_to_rgb(r->png);
    png_set_bgr(r->png);
    if (trns || (colourType & PNG_COLOR_MASK_ALPHA)) r->layout = plBGRA;
  }
  r->passes = png_set_interlace_handling(r->png);
  png_read_update_info(r->png, r->info);
  return true;
}

// BGRA rows into the colour rows and the alpha channel, and back.
void SplitRow(TPxBitmap& image, TPxBitmap& alpha, int y, const uint8_t* src) {
  TRGB* dst = reinterpret_cast<TRGB*>(image.GetRow(y));
  uint8_t* a = alpha.GetRow(y);
  for (int x = 0; x < image.Width(); ++x) {
    dst[x] = TRGB{src[4 * x], src[4 * x + 1], src[4 * x + 2]};
    a[x] = src[4 * x + 3];
  }
}

void JoinRow(const TPxBitmap& image, const TPxBitmap& alpha, int y, uint8_t* dst) {
  const TRGB* src = reinterpret_cast<const TRGB*>(image.GetRow(y));
  const uint8_t* a = alpha.GetRow(y);
  for (int x = 0; x < image.Width(); ++x) {
    dst[4 * x] = src[x].b;
    dst[4 * x + 1] = src[x].g;
    dst[4 * x + 2] = src[x].r;
    dst[4 * x + 3] = a[x];
  }
}

// The first Adam7 pass that reaches row y.
int FirstPass(png_uint_32 y) {
  int pass = 0;
  while (pass < 6 && !PNG_ROW_IN_INTERLACE_PASS(y, pass)) ++pass;
  return pass;
}

// White, opaque: what an interlaced row holds before its first pass.
void WhiteRow(TPxBitmap& image, TPxBitmap* alpha, int y) {
  std::memset(image.GetRow(y), 0xFF, static_cast<size_t>(image.Rowlen()));
  if (alpha) std::memset(alpha->GetRow(y), 0xFF, static_cast<size_t>(alpha->Rowlen()));
}

// Rows are decoded straight into the picture. Interlaced BGRA rows, which
// each pass revisits, are rebuilt from the picture before every visit, so
// no buffer larger than a row is ever held; interlaced rows are whitened
// only when first reached, so a file that breaks early costs little.
bool ReadRows(TPngRead* r) {
  if (setjmp(png_jmpbuf(r->png))) return false;
  for (int pass = 0; pass < r->passes; ++pass) {
    for (png_uint_32 y = 0; y < r->height; ++y) {
      const int row = static_cast<int>(y);
      r->pass = pass;
      r->passRow = row;
      if (r->passes > 1 && FirstPass(y) == pass) WhiteRow(*r->image, r->alpha, row);
      if (!r->alpha) {
        png_read_row(r->png, r->image->GetRow(row), nullptr);
      } else {
        const bool visited = r->passes == 1 || PNG_ROW_IN_INTERLACE_PASS(y, pass);
        if (visited && r->passes > 1) JoinRow(*r->image, *r->alpha, row, r->line);
        png_read_row(r->png, r->line, nullptr);
        if (visited) SplitRow(*r->image, *r->alpha, row, r->line);
      }
      if (r->passes == 1) r->rowsDone = row + 1;
    }
  }
  r->rowsDone = static_cast<int>(r->height);
  return true;
}

// Chunks after the picture data (text and eXIf may come there). A broken
// tail costs nothing: what was read before it stays.
void ReadEnd(TPngRead* r) {
  if (setjmp(png_jmpbuf(r->png))) return;
  png_read_end(r->png, r->info);
}

constexpr char kXmpKey[] = "XML:com.adobe.xmp";
constexpr char kIptcKey[] = "Raw profile type iptc";

// The bytes of a "Raw profile type" text: a newline, the profile name, a
// newline, the length in decimal, then the bytes in hex over many lines.
std::vector<uint8_t> RawProfileBytes(const char* text, size_t n) {
  size_t i = 0;
  while (i < n && text[i] == '\n') ++i;
  while (i < n && text[i] != '\n') ++i;  // the profile's name
  size_t length = 0;
  bool digits = false;
  for (; i < n && (text[i] == '\n' || text[i] == ' ' || (text[i] >= '0' && text[i] <= '9')); ++i) {
    if (text[i] >= '0' && text[i] <= '9') {
      if (length > (n / 2)) return {};  // more than the text can hold
      length = length * 10 + static_cast<size_t>(text[i] - '0');
      digits = true;
    } else if (digits) {
      break;
    }
  }
  std::vector<uint8_t> out;
  if (!digits || length > n / 2) return out;
  out.reserve(length);
  int high = -1;
  for (; i < n && out.size() < length; ++i) {
    const char c = text[i];
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (out.size() != length) out.clear();
  return out;
}

std::string RawProfileText(const char* name, const std::vector<uint8_t>& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string s = std::string("\n") + name + "\n" + std::to_string(bytes.size()) + "\n";
  s.reserve(s.size() + bytes.size() * 2 + bytes.size() / 36 + 1);
  for (size_t i = 0; i < bytes.size(); ++i) {
    s += kHex[bytes[i] >> 4];
    s += kHex[bytes[i] & 15];
    if (i % 36 == 35) s += '\n';
  }
  s += '\n';
  return s;
}

void ReadMetadata(png_structp png, png_infop info, TImageMetadata& md) {
  png_charp name;
  int compression;
  png_bytep profile;
  png_uint_32 profileLength;
  if (png_get_iCCP(png, info, &name, &compression, &profile, &profileLength) && profileLength > 0)
    md.Icc.assign(profile, profile + profileLength);
  png_uint_32 exifLength = 0;
  png_bytep exif = nullptr;
  if (png_get_eXIf_1(png, info, &exifLength, &exif) && exif && exifLength > 0)
    md.Exif.assign(exif, exif + exifLength);
  png_textp texts = nullptr;
  const int count = png_get_text(png, info, &texts, nullptr);
  for (int i = 0; i < count; ++i) {
    const png_text& t = texts[i];
    if (!t.key || !t.text) continue;
    const size_t n = t.compression > 0 ? t.itxt_length : t.text_length;
    if (md.Xmp.empty() && std::strcmp(t.key, kXmpKey) == 0) {
      md.Xmp.assign(t.text, n);
    } else if (md.Iptc.empty() && std::strcmp(t.key, kIptcKey) == 0) {
      const std::vector<uint8_t> raw = RawProfileBytes(t.text, n);
      md.Iptc = IptcFromImageResources(raw.data(), raw.size());
      // Some writers store the records without the resource around them.
      if (md.Iptc.empty() && !raw.empty() && raw[0] == 0x1C) md.Iptc = raw;
    }
  }
}

}  // namespace

TLoadStatus LoadPNG(const uint8_t* data, size_t size, TPxBitmap& image, TCodecInfo& info,
                    std::string& error) {
  if (size < 8 || png_sig_cmp(data, 0, 8) != 0) {
    error = "Not a PNG file.";
    return lsFailed;
  }
  TPngRead r;
  std::memset(&r, 0, sizeof r);
  r.data = data;
  r.size = size;
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, OnPngError, OnPngWarning);
  if (r.png) r.info = png_create_info_struct(r.png);
  struct TDestroy {
    TPngRead* r;
    ~TDestroy() { png_destroy_read_struct(&r->png, r->info ? &r->info : nullptr, nullptr); }
  } destroy{&r};
  if (!r.png || !r.info) {
    error = "Not enough memory to read the PNG file.";
    return lsFailed;
  }
  if (!ReadHeader(&r)) {
    error = r.message[0] ? r.message : "Bad PNG header.";
    return lsFailed;
  }
  info.DpiX = r.dpiX;
  info.DpiY = r.dpiY;
  const int64_t w = r.width, h = r.height;
  TPxBitmap* alpha = nullptr;
  if (!AllocateImage(image, w, h, r.layout == plBilevel ? px1g : px24RGB, r.layout == plBGRA, alpha, error))
    return lsFailed;

  std::vector<uint8_t> line;
  try {
    if (r.layout == plBGRA) line.resize(static_cast<size_t>(w) * 4);
  } catch (const std::bad_alloc&) {
    image.FreeImage();
    error = "Not enough memory to decode the PNG picture.";
    return lsFailed;
  }
  r.image = &image;
  r.alpha = alpha;
  r.line = line.data();
  const bool ok = ReadRows(&r);
  if (ok) ReadEnd(&r);
  ReadMetadata(r.png, r.info, info.Metadata);
  if (r.layout == plBilevel && r.invertBits) {
    for (int64_t y = 0; y < r.rowsDone; ++y) {
      uint8_t* row = image.GetRow(static_cast<int>(y));
      for (int64_t i = 0; i < (w + 7) / 8; ++i) row[i] = static_cast<uint8_t>(~row[i]);
    }
  }
  if (!ok) {
    error = r.message[0] ? r.message : "The PNG data cannot be decoded.";
    if (r.passes == 1 ? r.rowsDone == 0 : r.pass == 0 && r.passRow == 0) {
      image.FreeImage();
      return lsFailed;
    }
    if (r.passes == 1) {
      FillRemainingRows(image, r.rowsDone);
    } else {
      for (png_uint_32 y = 0; y < r.height; ++y) {
        const int first = FirstPass(y);
        if (first > r.pass || (first == r.pass && static_cast<int>(y) > r.passRow))
          WhiteRow(image, alpha, static_cast<int>(y));
      }
    }
    return lsPartial;
  }
  return lsOk;
}

namespace {

// --- writing ------------------------------------------------------------------

struct TPngWrite {
  png_structp png;
  png_infop info;
  char message[256];
  FILE* out;
  png_uint_32 width, height;
  int depth, colourType, interlace, level, filters;
  png_uint_32 ppmX, ppmY;
  uint8_t** rows;  // all rows (interlaced) or null
  // metadata chunks (null / 0 when absent)
  const uint8_t* icc;
  png_uint_32 iccLength;
  uint8_t* exif;
  png_uint_32 exifLength;
  png_text* texts;
  int textCount;
  // fills one row; used when rows is null
  void (*fillRow)(void* ctx, int y, uint8_t* dst);
  void* ctx;
  uint8_t* line;
};

void OnPngWriteError(png_structp png, png_const_charp msg) {
  auto* w = static_cast<TPngWrite*>(png_get_error_ptr(png));
  if (w) snprintf(w->message, sizeof w->message, "%s", msg);
  png_longjmp(png, 1);
}

bool WritePng(TPngWrite* w) {
  if (setjmp(png_jmpbuf(w->png))) return false;
  png_init_io(w->png, w->out);
  png_set_IHDR(w->png, w->info, w->width, w->height, w->depth, w->colourType, w->interlace,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(w->png, w->level);
  png_set_filter(w->png, PNG_FILTER_TYPE_BASE, w->filters);
  png_set_pHYs(w->png, w->info, w->ppmX, w->ppmY, PNG_RESOLUTION_METER);
  // A profile libpng finds unfit for the picture is left out with a warning.
  png_set_benign_errors(w->png, 1);
  if (w->icc) png_set_iCCP(w->png, w->info, "ICC Profile", PNG_COMPRESSION_TYPE_BASE, w->icc, w->iccLength);
  if (w->exif) png_set_eXIf_1(w->png, w->info, w->exifLength, w->exif);
  if (w->textCount > 0) png_set_text(w->png, w->info, w->texts, w->textCount);
  png_write_info(w->png, w->info);
  if (w->colourType != PNG_COLOR_TYPE_GRAY) png_set_bgr(w->png);
  if (w->rows) {
    png_write_image(w->png, w->rows);
  } else {
    for (png_uint_32 y = 0; y < w->height; ++y) {
      w->fillRow(w->ctx, static_cast<int>(y), w->line);
      png_write_row(w->png, w->line);
    }
  }
  png_write_end(w->png, w->info);
  return true;
}

struct TRowSource {
  const TPxBitmap* image;
  const TPxBitmap* alpha;
  std::vector<TRGB> rgb;
};

void FillRow(void* ctx, int y, uint8_t* dst) {
  auto* s = static_cast<TRowSource*>(ctx);
  const int w = s->image->Width();
  if (s->image->PixelFormat() == px1g) {
    std::memcpy(dst, s->image->ReadRow(y), static_cast<size_t>((w + 7) / 8));
    return;
  }
  ReadRow24(*s->image, y, s->rgb.data());
  if (!s->alpha) {
    std::memcpy(dst, s->rgb.data(), static_cast<size_t>(w) * 3);
    return;
  }
  const uint8_t* a = s->alpha->ReadRow(y);
  for (int x = 0; x < w; ++x) {
    dst[4 * x] = s->rgb[x].b;
    dst[4 * x + 1] = s->rgb[x].g;
    dst[4 * x + 2] = s->rgb[x].r;
    dst[4 * x + 3] = a[x];
  }
}

int FilterFlags(TIOPNGFilter f) {
  switch (f) {
    case ioPNG_FILTER_SUB: return PNG_FILTER_SUB;
    case ioPNG_FILTER_UP: return PNG_FILTER_UP;
    case ioPNG_FILTER_AVG: return PNG_FILTER_AVG;
    case ioPNG_FILTER_PAETH: return PNG_FILTER_PAETH;
    case ioPNG_FILTER_ALL: return PNG_ALL_FILTERS;
    default: return PNG_FILTER_NONE;
  }
}

}  // namespace

bool SavePNG(const TPxBitmap& image, const TImageIOParams& params, FILE* out,
             std::string& error) {
  const int width = image.Width(), height = image.Height();
  if (!CheckSaveSize(ioPNG, width, height, error)) return false;
  const bool bilevel = image.PixelFormat() == px1g;
  TRowSource src{&image, image.AlphaChannelIfAny(), std::vector<TRGB>(static_cast<size_t>(width))};
  const int channels = bilevel ? 0 : src.alpha ? 4 : 3;
  const size_t rowBytes = bilevel ? static_cast<size_t>((width + 7) / 8) : static_cast<size_t>(width) * channels;

  TPngWrite w;
  std::memset(&w, 0, sizeof w);
  w.out = out;
  w.width = static_cast<png_uint_32>(width);
  w.height = static_cast<png_uint_32>(height);
  w.depth = bilevel ? 1 : 8;
  w.colourType = bilevel ? PNG_COLOR_TYPE_GRAY : src.alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
  w.interlace = params.PNG_Interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE;
  w.level = std::clamp(params.PNG_Compression, 0, 9);
  w.filters = FilterFlags(params.PNG_Filter);
  // pHYs holds at most 2^31 - 1 pixels per metre.
  auto perMetre = [](int dpi) {
    return static_cast<png_uint_32>(std::clamp(std::nearbyint(std::max(dpi, 0) / 0.0254), 0.0, 2147483647.0));
  };
  w.ppmX = perMetre(params.DpiX);
  w.ppmY = perMetre(params.DpiY);
  w.fillRow = FillRow;
  w.ctx = &src;

  const TImageMetadata& md = params.Metadata;
  std::vector<uint8_t> exif = md.Exif;
  std::string xmp = md.Xmp, iptc;
  if (!md.Iptc.empty()) iptc = RawProfileText("iptc", ImageResourcesFromIptc(md.Iptc));
  png_text texts[2];
  std::memset(texts, 0, sizeof texts);
  // libpng takes the keys as writable strings.
  char xmpKey[sizeof kXmpKey], iptcKey[sizeof kIptcKey], empty[] = "";
  std::memcpy(xmpKey, kXmpKey, sizeof kXmpKey);
  std::memcpy(iptcKey, kIptcKey, sizeof kIptcKey);
  if (!xmp.empty()) {
    png_text& t = texts[w.textCount++];
    t.compression = PNG_ITXT_COMPRESSION_NONE;
    t.key = xmpKey;
    t.text = xmp.data();
    t.itxt_length = xmp.size();
    t.lang = empty;
    t.lang_key = empty;
  }
  if (!iptc.empty()) {
    png_text& t = texts[w.textCount++];
    t.compression = PNG_TEXT_COMPRESSION_zTXt;
    t.key = iptcKey;
    t.text = iptc.data();
    t.text_length = iptc.size();
  }
  w.texts = texts;
  if (!exif.empty() && exif.size() <= PNG_UINT_31_MAX) {
    w.exif = exif.data();
    w.exifLength = static_cast<png_uint_32>(exif.size());
  }
  if (!md.Icc.empty() && !bilevel && md.Icc.size() <= PNG_UINT_31_MAX) {
    w.icc = md.Icc.data();
    w.iccLength = static_cast<png_uint_32>(md.Icc.size());
  }

  std::vector<uint8_t> line(rowBytes), all;
  std::vector<uint8_t*> rows;
  w.line = line.data();
  if (params.PNG_Interlaced) {
    // Adam7 revisits every row: hand libpng the whole picture.
    rows.resize(static_cast<size_t>(height));
    if (image.PixelFormat() == px24RGB && !src.alpha) {
      for (int y = 0; y < height; ++y) rows[y] = const_cast<uint8_t*>(image.ReadRow(y));  // only read by libpng
    } else {
      try {
        all.resize(rowBytes * height);
      } catch (const std::bad_alloc&) {
        error = "Not enough memory to write an interlaced PNG file.";
        return false;
      }
      for (int y = 0; y < height; ++y) {
        rows[y] = all.data() + rowBytes * y;
        FillRow(&src, y, rows[y]);
      }
    }
    w.rows = rows.data();
  }
  w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w, OnPngWriteError, OnPngWarning);
  if (w.png) w.info = png_create_info_struct(w.png);
  bool ok = w.png && w.info && WritePng(&w);
  if (!ok) error = w.message[0] ? w.message : "Cannot write the PNG file.";
  png_destroy_write_struct(&w.png, w.info ? &w.info : nullptr);
  if (ok && ferror(out)) {
    error = "Write error.";
    ok = false;
  }
  return ok;
}

}  // namespace velmora
