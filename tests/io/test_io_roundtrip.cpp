// Files written by each codec read back the same through the codec and,
// when ImageMagick is installed, through an independent reader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <cstdlib>
#include <cstring>

#include "IoTestUtil.h"
#include "imaging/Parallel.h"
#include "io/ImageIO.h"

namespace velmora {
namespace {

// Odd sizes so that row padding and partial bytes are exercised.
std::unique_ptr<TPxBitmap> Colour(int w = 37, int h = 23) {
  auto b = std::make_unique<TPxBitmap>();
  b->Allocate(w, h, px24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      b->SetPixel24(x, y, TRGB{uint8_t(x * 7), uint8_t(y * 11), uint8_t((x * y) & 0xFF)});
  return b;
}

// Few colours, so palette formats can keep them exactly.
std::unique_ptr<TPxBitmap> FewColours(int w = 37, int h = 23) {
  auto b = std::make_unique<TPxBitmap>();
  b->Allocate(w, h, px24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      b->SetPixel24(x, y, TRGB{uint8_t((x / 5) * 40), uint8_t((y / 4) * 50), uint8_t(((x + y) % 3) * 100)});
  return b;
}

std::unique_ptr<TPxBitmap> BlackWhite(int w = 45, int h = 13) {
  auto b = std::make_unique<TPxBitmap>();
  b->Allocate(w, h, px1g);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b->SetPixel1(x, y, ((x * 3 + y * 5) % 7) < 3 ? 1 : 0);
  return b;
}

void AddAlpha(TPxBitmap& b) {
  TPxBitmap* a = b.AlphaChannel();
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) a->GetRow(y)[x] = uint8_t((x * 13 + y * 29) & 0xFF);
}

// Largest channel difference between two pictures of equal size, or for a
// lossy format the mean one.
double Diff(const TPxBitmap& a, const TPxBitmap& b, bool mean) {
  double worst = 0, sum = 0;
  for (int y = 0; y < a.Height(); ++y)
    for (int x = 0; x < a.Width(); ++x) {
      const TRGB p = iotest::Pixel(a, x, y), q = iotest::Pixel(b, x, y);
      const int d[3] = {std::abs(p.r - q.r), std::abs(p.g - q.g), std::abs(p.b - q.b)};
      for (int v : d) {
        worst = std::max<double>(worst, v);
        sum += v;
      }
    }
  return mean ? sum / (3.0 * a.Width() * a.Height()) : worst;
}

iotest::TDecoded RoundTrip(TIOFileType type, const TPxBitmap& image, const TImageIOParams& params = {}) {
  std::vector<uint8_t> bytes = iotest::Encode(type, image, params);
  EXPECT_FALSE(bytes.empty());
  iotest::TDecoded d = iotest::Decode(type, bytes);
  EXPECT_EQ(d.status, lsOk) << d.error;
  return d;
}

struct TFormatCase {
  const char* name;
  TIOFileType type;
  void (*tweak)(TImageIOParams&);
  int colourTolerance;  // 0: lossless; else the mean difference allowed
  bool keepsOneBit;     // px1g comes back as px1g
  bool keepsAlpha;
  bool binaryAlpha;     // transparency kept only as on/off
  bool fewColours;      // the format needs a palette picture to be exact
};

const TFormatCase kFormats[] = {
    {"bmp", ioBMP, nullptr, 0, true, true, false, false},
    {"bmp_rle8", ioBMP, [](TImageIOParams& p) { p.BMP_Compression = ioBMP_RLE; }, 0, true, true, false, true},
    {"pcx", ioPCX, nullptr, 0, true, false, false, false},
    {"pcx_raw", ioPCX, [](TImageIOParams& p) { p.PCX_Compression = ioPCX_UNCOMPRESSED; }, 0, true, false, false, false},
    {"tga_rle", ioTGA, nullptr, 0, false, true, false, false},
    {"tga_raw", ioTGA, [](TImageIOParams& p) { p.TGA_Compressed = false; }, 0, false, true, false, false},
    {"tiff", ioTIFF, nullptr, 0, true, true, false, false},
    {"tiff_lzw", ioTIFF, [](TImageIOParams& p) { p.TIFF_Compression = ioTIFF_LZW; }, 0, true, true, false, false},
    {"tiff_zip", ioTIFF, [](TImageIOParams& p) { p.TIFF_Compression = ioTIFF_ZIP; }, 0, true, true, false, false},
    {"tiff_packbits", ioTIFF, [](TImageIOParams& p) { p.TIFF_Compression = ioTIFF_PACKBITS; }, 0, true, true, false, false},
    {"tiff_g4", ioTIFF, [](TImageIOParams& p) { p.TIFF_Compression = ioTIFF_G4FAX; }, 0, true, true, false, false},
    {"tiff_g3", ioTIFF, [](TImageIOParams& p) { p.TIFF_Compression = ioTIFF_G3FAX1D; }, 0, true, true, false, false},
    {"tiff_jpeg", ioTIFF, [](TImageIOParams& p) { p.TIFF_Compression = ioTIFF_JPEG; p.JPEG_Quality = 95; }, 8, true, false, false, false},
    {"png", ioPNG, nullptr, 0, true, true, false, false},
    {"png_interlaced", ioPNG, [](TImageIOParams& p) { p.PNG_Interlaced = true; p.PNG_Filter = ioPNG_FILTER_ALL; }, 0, true, true, false, false},
    {"png_paeth", ioPNG, [](TImageIOParams& p) { p.PNG_Filter = ioPNG_FILTER_PAETH; p.PNG_Compression = 9; }, 0, true, true, false, false},
    {"gif", ioGIF, nullptr, 0, true, true, true, true},
    {"jpeg", ioJPEG, [](TImageIOParams& p) { p.JPEG_Quality = 95; }, 8, false, false, false, false},
};

class Formats : public testing::TestWithParam<TFormatCase> {
protected:
  TImageIOParams Params() const {
    TImageIOParams p;
    if (GetParam().tweak) GetParam().tweak(p);
    return p;
  }
};

TEST_P(Formats, ColourPictureReadsBack) {
  const TFormatCase& c = GetParam();
  auto src = c.fewColours ? FewColours() : Colour();
  iotest::TDecoded d = RoundTrip(c.type, *src, Params());
  ASSERT_EQ(d.image->Width(), src->Width());
  ASSERT_EQ(d.image->Height(), src->Height());
  EXPECT_EQ(d.image->PixelFormat(), px24RGB);
  EXPECT_FALSE(d.image->HasAlphaChannel());
  EXPECT_LE(Diff(*src, *d.image, c.colourTolerance > 0), c.colourTolerance);
}

TEST_P(Formats, BlackAndWhitePictureReadsBack) {
  const TFormatCase& c = GetParam();
  auto src = BlackWhite();
  iotest::TDecoded d = RoundTrip(c.type, *src, Params());
  ASSERT_EQ(d.image->Width(), src->Width());
  ASSERT_EQ(d.image->Height(), src->Height());
  EXPECT_EQ(d.image->PixelFormat(), c.keepsOneBit ? px1g : px24RGB);
  // JPEG smears the hard edges; the others keep every pixel.
  EXPECT_LE(Diff(*src, *d.image, c.colourTolerance > 0), c.colourTolerance * 2);
}

TEST_P(Formats, AlphaIsKeptWhereTheFormatStoresIt) {
  const TFormatCase& c = GetParam();
  auto src = c.fewColours ? FewColours() : Colour();
  AddAlpha(*src);
  iotest::TDecoded d = RoundTrip(c.type, *src, Params());
  ASSERT_EQ(d.image->HasAlphaChannel(), c.keepsAlpha);
  if (!c.keepsAlpha) return;
  for (int y = 0; y < src->Height(); ++y)
    for (int x = 0; x < src->Width(); ++x) {
      const uint8_t a = iotest::AlphaAt(*src, x, y), got = iotest::AlphaAt(*d.image, x, y);
      ASSERT_EQ(got, c.binaryAlpha ? (a < 128 ? 0 : 255) : a) << x << "," << y;
      if (got != 0) {
        ASSERT_EQ(iotest::Pixel(*d.image, x, y), iotest::Pixel(*src, x, y)) << x << "," << y;
      }
    }
}

TEST_P(Formats, ResolutionReadsBackWhereTheFormatStoresIt) {
  const TFormatCase& c = GetParam();
  TImageIOParams p = Params();
  p.DpiX = 150;
  p.DpiY = 96;
  iotest::TDecoded d = RoundTrip(c.type, *Colour(), p);
  const bool stored = c.type != ioTGA && c.type != ioGIF;
  EXPECT_EQ(ResolveDpi(d.info.DpiX), stored ? 150 : 300);
  EXPECT_EQ(ResolveDpi(d.info.DpiY), stored ? 96 : 300);
}

bool HaveImageMagick() {
  static const bool have = std::system("convert -version > /dev/null 2>&1") == 0;
  return have;
}

// ImageMagick's reading of a file as 8-bit RGBA bytes, top row first.
std::vector<uint8_t> ReadWithImageMagick(const std::string& path) {
  // Raw output keeps the stored row order unless told to orient it.
  const std::string cmd = "convert '" + path + "' -auto-orient -depth 8 rgba:- 2>/dev/null";
  std::vector<uint8_t> out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
    pclose(p);
  }
  return out;
}

TEST_P(Formats, IndependentReaderAgrees) {
  if (!HaveImageMagick()) GTEST_SKIP() << "ImageMagick is not installed";
  const TFormatCase& c = GetParam();
  static const char* kExt[] = {"", "tif", "gif", "jpg", "pcx", "bmp", "png", "tga"};
  auto src = c.fewColours ? FewColours() : Colour();
  if (c.keepsAlpha) AddAlpha(*src);
  char dir[] = "/tmp/velmora_io_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/pic." + kExt[c.type];
  iotest::WriteBytes(path, iotest::Encode(c.type, *src, Params()));
  const std::vector<uint8_t> rgba = ReadWithImageMagick(path);
  std::remove(path.c_str());
  rmdir(dir);
  ASSERT_EQ(rgba.size(), size_t(4) * src->Width() * src->Height());
  if (c.colourTolerance > 0) {
    TPxBitmap theirs;
    theirs.Allocate(src->Width(), src->Height(), px24RGB);
    for (int y = 0; y < src->Height(); ++y)
      for (int x = 0; x < src->Width(); ++x) {
        const uint8_t* p = &rgba[(size_t(y) * src->Width() + x) * 4];
        theirs.SetPixel24(x, y, TRGB{p[2], p[1], p[0]});
      }
    EXPECT_LE(Diff(*src, theirs, true), c.colourTolerance);
    return;
  }
  for (int y = 0; y < src->Height(); ++y)
    for (int x = 0; x < src->Width(); ++x) {
      const uint8_t* p = &rgba[(size_t(y) * src->Width() + x) * 4];
      uint8_t a = iotest::AlphaAt(*src, x, y);
      if (c.binaryAlpha) a = a < 128 ? 0 : 255;
      if (!c.keepsAlpha) a = 255;
      ASSERT_EQ(p[3], a) << x << "," << y;
      if (a == 0) continue;
      const TRGB e = iotest::Pixel(*src, x, y);
      ASSERT_EQ(TRGB(p[2], p[1], p[0]), e) << x << "," << y;
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, Formats, testing::ValuesIn(kFormats),
                         [](const testing::TestParamInfo<TFormatCase>& i) { return std::string(i.param.name); });

// The format limits of the writers are errors, not broken files.
TEST(Writers, RefusePicturesTheirFormatCannotHold) {
  TPxBitmap wide;
  ASSERT_TRUE(wide.Allocate(65536, 1, px24RGB));
  for (TIOFileType t : {ioPCX, ioTGA, ioGIF, ioJPEG, ioWEBP}) {
    FILE* f = tmpfile();
    std::string error;
    EXPECT_FALSE(CodecFor(t)->Save(wide, TImageIOParams{}, f, error)) << t;
    EXPECT_FALSE(error.empty());
    fclose(f);
  }
}

// Large sequential JPEGs are decoded in two parts at once: the same bits
// as one decoder, and a file damaged in either part reads as it does in
// one pass (the split decode gives way to it).
TEST(JpegInTwoParts, GivesTheBitsOfOneDecoderAndDamagedFilesReadAsBefore) {
  struct TSize {
    int w, h;
    int64_t splitPixels;  // 0: the program's own threshold
  };
  // A photo over the threshold; smaller odd sizes with the split forced,
  // whose parts meet inside a row of 16-pixel blocks.
  for (const TSize size : {TSize{2400, 1800, 0}, TSize{301, 207, 1}, TSize{17, 2, 1}}) {
    TPxBitmap picture;
    ASSERT_TRUE(picture.Allocate(size.w, size.h, px24RGB));
    for (int y = 0; y < size.h; ++y) {
      TRGB* row = reinterpret_cast<TRGB*>(picture.GetRow(y));
      for (int x = 0; x < size.w; ++x) row[x] = TRGB{uint8_t(x ^ y), uint8_t(x / 10 + y), uint8_t((x * y) >> 7)};
    }
    const std::vector<uint8_t> whole = iotest::Encode(ioJPEG, picture);
    ASSERT_FALSE(whole.empty());
    SetJpegSplitPixels(size.splitPixels);
    struct TCase {
      const char* name;
      size_t bytes;
    };
    const TCase cases[] = {{"whole", whole.size()}, {"cut in the upper part", whole.size() * 3 / 10},
                           {"cut in the lower part", whole.size() * 8 / 10}};
    for (const TCase& c : cases) {
      const std::vector<uint8_t> bytes(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(c.bytes));
      SetPlainPaths(true);  // one thread: one decoder
      const iotest::TDecoded one = iotest::Decode(ioJPEG, bytes);
      SetPlainPaths(false);
      const iotest::TDecoded two = iotest::Decode(ioJPEG, bytes);
      EXPECT_EQ(one.status, two.status) << size.w << " x " << size.h << ", " << c.name;
      EXPECT_EQ(one.error, two.error) << c.name;
      ASSERT_EQ(one.image->Height(), two.image->Height()) << c.name;
      for (int y = 0; y < one.image->Height(); ++y)
        ASSERT_EQ(std::memcmp(one.image->GetRow(y), two.image->GetRow(y), 3 * size.w), 0)
            << size.w << " x " << size.h << ", " << c.name << ", row " << y;
    }
    SetJpegSplitPixels(0);
  }
}

// A picture still being drawn: the JPEG writer follows its rows as they
// come and writes the file the finished picture gives; other writers wait
// for all rows; a picture that never comes is not written, and nothing is
// left behind.
TEST(Writers, FollowAPictureStillBeingDrawn) {
  TPxBitmap picture;
  ASSERT_TRUE(picture.Allocate(97, 61, px24RGB));
  for (int y = 0; y < 61; ++y)
    for (int x = 0; x < 97; ++x) picture.SetPixel24(x, y, TRGB{uint8_t(x * 2), uint8_t(y * 4), uint8_t(x + y)});
  iotest::TempDir dir;
  auto save = [&](const std::string& path, std::function<int(int)> wait) {
    TImageIO io;
    io.Params.WaitForRows = std::move(wait);
    io.SetAttachedBitmap(&picture);
    io.SaveToFile(path);
    return io.Aborting() ? io.LastError() : std::string();
  };
  for (const std::string ext : {"jpg", "png"}) {
    ASSERT_EQ(save(dir / ("whole." + ext), nullptr), "");
    std::vector<int> asked;
    ASSERT_EQ(save(dir / ("followed." + ext), [&](int rows) {
      asked.push_back(rows);
      return std::min(rows + 5, 61);  // five rows more than asked for each time
    }), "");
    EXPECT_EQ(iotest::ReadBytes(dir / ("whole." + ext)), iotest::ReadBytes(dir / ("followed." + ext)));
    if (ext == "jpg") {
      EXPECT_EQ(asked.size(), 11u);  // rows 1, 7, 13 ... 61
      EXPECT_TRUE(std::is_sorted(asked.begin(), asked.end()));
    } else {
      EXPECT_EQ(asked, std::vector<int>{61});
    }
    EXPECT_EQ(save(dir / ("never." + ext), [](int) { return 0; }), "The picture to write was not finished.");
    EXPECT_FALSE(std::filesystem::exists(dir / ("never." + ext)));
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator()), 4);
}

}  // namespace
}  // namespace velmora
