// Damaged and hostile files: each fails or loads as partial, in bounded work,
// and never passes as a good picture.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#include "IoTestUtil.h"

namespace velmora {
namespace {

using iotest::Decode;
using iotest::Encode;
using iotest::Pixel;

void PutLE16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void PutLE32(std::vector<uint8_t>& b, uint32_t v) {
  PutLE16(b, v & 0xFFFF);
  PutLE16(b, v >> 16);
}

// A noisy picture: JPEG data of it has no long runs to hide damage in.
std::unique_ptr<TPxBitmap> Noise(int w, int h) {
  auto b = std::make_unique<TPxBitmap>();
  b->Allocate(w, h, px24RGB);
  uint32_t s = 12345;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      s = s * 1103515245u + 12345u;
      b->SetPixel24(x, y, TRGB{uint8_t(s >> 24), uint8_t(s >> 16), uint8_t((x + y) * 3)});
    }
  return b;
}

std::vector<uint8_t> NoisyJpeg() { return Encode(ioJPEG, *Noise(96, 96), TImageIOParams{}); }

// --- JPEG ---------------------------------------------------------------------

TEST(DamagedJpeg, WarningsOfLibjpegMakeTheLoadPartial) {
  const std::vector<uint8_t> good = NoisyJpeg();
  ASSERT_GT(good.size(), 2000u);
  EXPECT_EQ(Decode(ioJPEG, good).status, lsOk);

  // Cut in the middle of the scan, with and without an end-of-image marker.
  std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  std::vector<uint8_t> cutWithEnd = cut;
  cutWithEnd.push_back(0xFF);
  cutWithEnd.push_back(0xD9);
  // Garbage in the middle of the entropy-coded data.
  std::vector<uint8_t> garbled = good;
  for (size_t i = 0; i < 200; ++i) garbled[good.size() / 2 + i] = static_cast<uint8_t>(i * 37 + 11);
  // Bytes between the scan and the end-of-image marker.
  std::vector<uint8_t> extraneous(good.begin(), good.end() - 2);
  for (int i = 0; i < 5; ++i) extraneous.push_back(0x55);
  extraneous.push_back(0xFF);
  extraneous.push_back(0xD9);

  const struct {
    const char* what;
    const std::vector<uint8_t>& bytes;
  } cases[] = {{"cut", cut},
               {"cut, end marker added", cutWithEnd},
               {"200 bytes garbled", garbled},
               {"bytes after the last scan", extraneous}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const iotest::TDecoded d = Decode(ioJPEG, c.bytes);
    EXPECT_NE(d.status, lsOk);
    EXPECT_FALSE(d.error.empty());
  }
  EXPECT_EQ(Decode(ioJPEG, cut).error, "The JPEG data ends early.");
}

TEST(DamagedJpeg, TruncatedBaselineRowsBelowTheCutAreWhiteNotGrey) {
  const std::vector<uint8_t> good = NoisyJpeg();
  std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(good.size() * 3 / 5));
  const iotest::TDecoded d = Decode(ioJPEG, cut);
  ASSERT_EQ(d.status, lsPartial);
  EXPECT_EQ(Pixel(*d.image, 10, d.image->Height() - 1), (TRGB{255, 255, 255}));
}

TEST(HostileJpeg, ExifResolutionUnitOutOfRangeIsIgnored) {
  // APP1 with one IFD0 entry: ResolutionUnit as a LONG of 4294967280.
  std::vector<uint8_t> exif = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0};
  PutLE16(exif, 0x0128);
  PutLE16(exif, 4);
  PutLE32(exif, 1);
  PutLE32(exif, 0xFFFFFFF0u);
  PutLE32(exif, 0);
  std::vector<uint8_t> j = NoisyJpeg();
  // The encoder's JFIF resolution would win: drop it so the EXIF block is read.
  ASSERT_EQ(j[3], 0xE0);
  j.erase(j.begin() + 2, j.begin() + 4 + (j[4] << 8 | j[5]));
  const uint16_t len = static_cast<uint16_t>(exif.size() + 2);
  std::vector<uint8_t> app1 = {0xFF, 0xE1, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  app1.insert(app1.end(), exif.begin(), exif.end());
  j.insert(j.begin() + 2, app1.begin(), app1.end());
  const iotest::TDecoded d = Decode(ioJPEG, j);
  EXPECT_EQ(d.status, lsOk) << d.error;
}

// Progressive file whose last scan is repeated `extra` times.
std::vector<uint8_t> ProgressiveWithRepeatedScan(int extra) {
  // A progressive file written by libjpeg's simple progression.
  std::vector<uint8_t> base;
  {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* mem = nullptr;
    unsigned long memSize = 0;
    jpeg_mem_dest(&c, &mem, &memSize);
    c.image_width = 16;
    c.image_height = 16;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> row(16 * 3, 128);
    while (c.next_scanline < c.image_height) {
      JSAMPROW r = row.data();
      jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    base.assign(mem, mem + memSize);
    jpeg_destroy_compress(&c);
    free(mem);
  }
  size_t lastSos = 0;
  for (size_t i = 0; i + 1 < base.size(); ++i)
    if (base[i] == 0xFF && base[i + 1] == 0xDA) lastSos = i;
  const std::vector<uint8_t> scan(base.begin() + static_cast<long>(lastSos), base.end() - 2);
  std::vector<uint8_t> out(base.begin(), base.end() - 2);
  for (int i = 0; i < extra; ++i) out.insert(out.end(), scan.begin(), scan.end());
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

TEST(HostileJpeg, ScanCountIsCapped) {
  const iotest::TDecoded many = Decode(ioJPEG, ProgressiveWithRepeatedScan(1200));
  EXPECT_EQ(many.status, lsFailed);
  EXPECT_EQ(many.error, "The JPEG file has more than 1000 scans.");
  // Below the cap the repeated scans are read (and said to be damaged).
  const iotest::TDecoded few = Decode(ioJPEG, ProgressiveWithRepeatedScan(20));
  EXPECT_NE(few.status, lsFailed);
}

// --- GIF ----------------------------------------------------------------------

// GIF89a with a white/black global table of 2 entries (or 4 when `table4`),
// optional transparency index, one w x h image of the given indexes. LZW
// with a clear code after every two literals keeps the codes 3 bits wide.
std::vector<uint8_t> MakeGif(int w, int h, const std::vector<uint8_t>& pixels, int transparent,
                             int screenW = 0, int screenH = 0) {
  std::vector<uint8_t> b = {'G', 'I', 'F', '8', '9', 'a'};
  PutLE16(b, screenW ? screenW : w);
  PutLE16(b, screenH ? screenH : h);
  b.push_back(0x80);  // global table of 2 entries
  b.push_back(0);
  b.push_back(0);
  for (uint8_t v : {255, 255, 255, 0, 0, 0}) b.push_back(v);
  if (transparent >= 0) {
    for (uint8_t v : {0x21, 0xF9, 0x04, 0x01, 0x00, 0x00}) b.push_back(v);
    b.push_back(static_cast<uint8_t>(transparent));
    b.push_back(0);
  }
  b.push_back(0x2C);
  PutLE16(b, 0);
  PutLE16(b, 0);
  PutLE16(b, w);
  PutLE16(b, h);
  b.push_back(0);
  b.push_back(2);  // minimum code size: clear = 4, end = 5
  std::vector<int> codes;
  for (size_t i = 0; i < pixels.size(); ++i) {
    if (i % 2 == 0) codes.push_back(4);
    codes.push_back(pixels[i]);
  }
  codes.push_back(5);
  std::vector<uint8_t> packed;
  uint32_t acc = 0;
  int bits = 0;
  for (int c : codes) {
    acc |= static_cast<uint32_t>(c) << bits;
    bits += 3;
    while (bits >= 8) {
      packed.push_back(static_cast<uint8_t>(acc));
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits) packed.push_back(static_cast<uint8_t>(acc));
  for (size_t p = 0; p < packed.size(); p += 255) {
    const size_t n = std::min<size_t>(255, packed.size() - p);
    b.push_back(static_cast<uint8_t>(n));
    b.insert(b.end(), packed.begin() + static_cast<long>(p), packed.begin() + static_cast<long>(p + n));
  }
  b.push_back(0);
  b.push_back(0x3B);
  return b;
}

TEST(HostileGif, EmptyFileFailsCleanly) {
  const iotest::TDecoded d = Decode(ioGIF, {});
  EXPECT_EQ(d.status, lsFailed);
  EXPECT_FALSE(d.error.empty());
}

TEST(HostileGif, IndexesPastTheTableReadTheSameWithOrWithoutTransparency) {
  const std::vector<uint8_t> px = {0, 1, 2, 3, 1, 0, 3, 2};
  const iotest::TDecoded plain = Decode(ioGIF, MakeGif(4, 2, px, -1));
  const iotest::TDecoded withKey = Decode(ioGIF, MakeGif(4, 2, px, 7));  // index 7 never used
  ASSERT_EQ(plain.status, lsOk) << plain.error;
  ASSERT_EQ(withKey.status, lsOk) << withKey.error;
  EXPECT_EQ(plain.image->PixelFormat(), px1g);
  const TRGB white{255, 255, 255}, black{0, 0, 0};
  for (int i = 0; i < 8; ++i) {
    const int x = i % 4, y = i / 4;
    SCOPED_TRACE(i);
    EXPECT_EQ(Pixel(*plain.image, x, y), px[i] == 0 ? white : black);
    EXPECT_EQ(Pixel(*withKey.image, x, y), Pixel(*plain.image, x, y));
  }
}

TEST(HostileGif, InterlacedRowsLandInTheirPlaces) {
  // 1 x 10, rows stored in the order 0 8 | 4 | 2 6 | 1 3 5 7 9.
  const int order[10] = {0, 8, 4, 2, 6, 1, 3, 5, 7, 9};
  std::vector<uint8_t> px(10);
  for (int i = 0; i < 10; ++i) px[i] = order[i] % 2;  // odd rows black
  std::vector<uint8_t> gif = MakeGif(1, 10, px, -1);
  gif[13 + 6 + 9] = 0x40;  // the descriptor's interlace flag
  const iotest::TDecoded d = Decode(ioGIF, gif);
  ASSERT_EQ(d.status, lsOk) << d.error;
  for (int y = 0; y < 10; ++y)
    EXPECT_EQ(Pixel(*d.image, 0, y).r, y % 2 ? 0 : 255) << "row " << y;
}

// --- TIFF ---------------------------------------------------------------------

// An 8-bit picture (grey or RGB) written by libtiff with the given
// orientation and rows per strip; row y holds the value 10 + y everywhere.
std::vector<uint8_t> MakeTiff(int w, int h, int spp, int rowsPerStrip, uint16_t orientation) {
  char path[] = "/tmp/velmora-tiff-XXXXXX";
  const int fd = mkstemp(path);
  close(fd);
  TIFF* t = TIFFOpen(path, "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(w));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(h));
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, spp == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ORIENTATION, orientation);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(rowsPerStrip));
  std::vector<uint8_t> row(static_cast<size_t>(w) * spp);
  for (int y = 0; y < h; ++y) {
    std::fill(row.begin(), row.end(), static_cast<uint8_t>(10 + y));
    TIFFWriteScanline(t, row.data(), static_cast<uint32_t>(y), 0);
  }
  TIFFClose(t);
  std::vector<uint8_t> bytes = iotest::ReadBytes(path);
  unlink(path);
  return bytes;
}

TEST(TiffStrips, BottomUpPicturesKeepTheirRowsInOrder) {
  // 15 rows in 1, 3 and 5 strips; grey goes through the general reader,
  // RGB through the direct one. Rows arrive as stored, whatever the strips.
  for (int spp : {1, 3})
    for (int strips : {1, 3, 5})
      for (uint16_t orientation : {ORIENTATION_TOPLEFT, ORIENTATION_BOTLEFT}) {
        SCOPED_TRACE("samples " + std::to_string(spp) + ", strips " + std::to_string(strips) +
                     ", orientation " + std::to_string(orientation));
        const iotest::TDecoded d = Decode(ioTIFF, MakeTiff(4, 15, spp, 15 / strips, orientation));
        ASSERT_EQ(d.status, lsOk) << d.error;
        for (int y = 0; y < 15; ++y) EXPECT_EQ(Pixel(*d.image, 2, y).g, 10 + y) << "row " << y;
      }
}

// A hand-made little-endian TIFF: 1 x `rows` grey, one row per strip, the
// offset and count arrays sharing one block of ones.
std::vector<uint8_t> ManyStripTiff(uint32_t rows) {
  std::vector<uint8_t> b = {'I', 'I', 42, 0};
  PutLE32(b, 8);
  const uint16_t entries = 7;
  const uint32_t arrays = 8 + 2 + entries * 12 + 4;
  PutLE16(b, entries);
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    PutLE16(b, tag);
    PutLE16(b, type);
    PutLE32(b, count);
    PutLE32(b, value);
  };
  entry(256, 4, 1, 1);            // width
  entry(257, 4, 1, rows);         // length
  entry(258, 3, 1, 8);            // bits per sample
  entry(262, 3, 1, 1);            // min-is-black
  entry(273, 4, rows, arrays);    // strip offsets
  entry(278, 4, 1, 1);            // rows per strip
  entry(279, 4, rows, arrays);    // strip byte counts
  PutLE32(b, 0);
  for (uint32_t i = 0; i < rows; ++i) PutLE32(b, 1);
  return b;
}

TEST(HostileTiff, StripCountIsCapped) {
  const iotest::TDecoded many = Decode(ioTIFF, ManyStripTiff((1u << 20) + 1));
  EXPECT_EQ(many.status, lsFailed);
  EXPECT_NE(many.error.find("1048577 strips"), std::string::npos) << many.error;
  EXPECT_NE(Decode(ioTIFF, ManyStripTiff(64)).status, lsFailed);
}

TEST(HostileTiff, UndecodableSingleTileFails) {
  // One deflate tile of 16384 x 16384 RGBA holding 48 bytes of noise.
  char path[] = "/tmp/velmora-tile-XXXXXX";
  close(mkstemp(path));
  TIFF* t = TIFFOpen(path, "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 16384u);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, 16384u);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
  const uint16_t extra = EXTRASAMPLE_ASSOCALPHA;
  TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(t, TIFFTAG_TILEWIDTH, 16384u);
  TIFFSetField(t, TIFFTAG_TILELENGTH, 16384u);
  uint8_t noise[48];
  for (int i = 0; i < 48; ++i) noise[i] = static_cast<uint8_t>(i * 73 + 5);
  TIFFWriteRawTile(t, 0, noise, sizeof noise);
  TIFFClose(t);
  const std::vector<uint8_t> bytes = iotest::ReadBytes(path);
  unlink(path);
  ASSERT_LT(bytes.size(), 1000u);
  const iotest::TDecoded d = Decode(ioTIFF, bytes);
  EXPECT_EQ(d.status, lsFailed);
  EXPECT_TRUE(d.image->IsEmpty());
}

// --- PNG ----------------------------------------------------------------------

TEST(HostilePng, InterlacedAlphaPicturesDecodeRowByRow) {
  const int w = 301, h = 203;
  auto b = Noise(w, h);
  TPxBitmap* a = b->AlphaChannel();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) a->GetRow(y)[x] = static_cast<uint8_t>(x * 9 + y);
  TImageIOParams interlaced;
  interlaced.PNG_Interlaced = true;
  const std::vector<uint8_t> bytes = Encode(ioPNG, *b, interlaced);
  const iotest::TDecoded whole = Decode(ioPNG, bytes);
  ASSERT_EQ(whole.status, lsOk) << whole.error;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      ASSERT_EQ(Pixel(*whole.image, x, y), Pixel(*b, x, y));
      ASSERT_EQ(iotest::AlphaAt(*whole.image, x, y), a->GetRow(y)[x]);
    }
  // Cut short: a partial picture, rows no pass reached white and opaque.
  std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() / 3));
  const iotest::TDecoded part = Decode(ioPNG, cut);
  ASSERT_EQ(part.status, lsPartial) << part.error;
  EXPECT_EQ(Pixel(*part.image, 3, 1), (TRGB{255, 255, 255}));
  EXPECT_EQ(iotest::AlphaAt(*part.image, 3, 1), 255);
  EXPECT_EQ(Pixel(*part.image, 0, 0), Pixel(*b, 0, 0));
}

// --- sizes from the header -----------------------------------------------------

// A small file of each format whose header declares a 16384 x 16384 picture
// (about 270 million pixels): none may cost more than its header before the
// caller's budget has been asked.
std::vector<uint8_t> HugeGif() {
  // 16384 x 16384 logical screen holding one 1 x 1 image.
  std::vector<uint8_t> g = MakeGif(1, 1, {0}, -1, 16384, 16384);
  return g;
}

std::vector<uint8_t> HugeBmp() {
  // RLE8 declaring 16384 x 16384 whose data is only "end of bitmap".
  std::vector<uint8_t> b = {'B', 'M'};
  PutLE32(b, 14 + 40 + 8 + 2);
  PutLE32(b, 0);
  PutLE32(b, 14 + 40 + 8);
  PutLE32(b, 40);
  PutLE32(b, 16384);
  PutLE32(b, 16384);
  PutLE16(b, 1);
  PutLE16(b, 8);
  PutLE32(b, 1);  // RLE8
  PutLE32(b, 2);
  PutLE32(b, 2835);
  PutLE32(b, 2835);
  PutLE32(b, 2);
  PutLE32(b, 0);
  for (int i = 0; i < 8; ++i) b.push_back(i < 4 ? 0 : 255);
  b.push_back(0);
  b.push_back(1);
  return b;
}

std::vector<uint8_t> HugeJpeg() {
  // A tiny baseline file whose frame header is patched to 16384 x 16384.
  std::vector<uint8_t> j = Encode(ioJPEG, *Noise(8, 8), TImageIOParams{});
  for (size_t i = 0; i + 8 < j.size(); ++i)
    if (j[i] == 0xFF && j[i + 1] == 0xC0) {
      j[i + 5] = j[i + 7] = 0x40;
      j[i + 6] = j[i + 8] = 0x00;
      break;
    }
  return j;
}

void PutChunk(std::vector<uint8_t>& png, const char* type, const std::vector<uint8_t>& data) {
  const uint32_t n = static_cast<uint32_t>(data.size());
  for (int i = 3; i >= 0; --i) png.push_back(static_cast<uint8_t>(n >> (8 * i)));
  std::vector<uint8_t> body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  png.insert(png.end(), body.begin(), body.end());
  const uint32_t crc = static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size())));
  for (int i = 3; i >= 0; --i) png.push_back(static_cast<uint8_t>(crc >> (8 * i)));
}

std::vector<uint8_t> HugePng() {
  // Interlaced 16384 x 16384 RGBA with 5 bytes of image data.
  std::vector<uint8_t> p = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  PutChunk(p, "IHDR", {0, 0, 0x40, 0, 0, 0, 0x40, 0, 8, 6, 0, 0, 1});
  PutChunk(p, "IDAT", {0x78, 0x9C, 0x63, 0x00, 0x00});
  PutChunk(p, "IEND", {});
  return p;
}

std::vector<uint8_t> HugeTiff() {
  // A 1-row-strip grey picture: the header alone says 16384 x 16384.
  std::vector<uint8_t> t = ManyStripTiff(16384);
  t[8 + 2 + 8] = 0x00;  // width 16384 (little-endian LONG value)
  t[8 + 2 + 9] = 0x40;
  return t;
}

TEST(HeaderSizes, HugePicturesAreRefusedByTheBudgetBeforeDecoding) {
  const struct {
    const char* name;
    TIOFileType type;
    std::vector<uint8_t> bytes;
  } cases[] = {{"gif", ioGIF, HugeGif()},    {"bmp", ioBMP, HugeBmp()}, {"jpeg", ioJPEG, HugeJpeg()},
               {"png", ioPNG, HugePng()},    {"tiff", ioTIFF, HugeTiff()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_LT(c.bytes.size(), 200000u);
    int64_t askedW = 0, askedH = 0;
    const TLoadSizeCheck budget = [&](int64_t w, int64_t h, std::string& error) {
      askedW = w;
      askedH = h;
      if (w * h * 45 <= (int64_t{64} << 20)) return true;
      error = "over budget";
      return false;
    };
    TScopedLoadSizeCheck scope(&budget);
    const iotest::TDecoded d = Decode(c.type, c.bytes);
    EXPECT_EQ(d.status, lsFailed);
    EXPECT_EQ(d.error, "over budget");
    EXPECT_EQ(askedW, 16384);
    EXPECT_EQ(askedH, 16384);
    EXPECT_TRUE(d.image->IsEmpty());
  }
}

}  // namespace
}  // namespace velmora
