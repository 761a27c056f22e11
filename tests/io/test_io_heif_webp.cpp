// WebP, HEIF and AVIF: our writers read back, files made by the formats'
// own tools load as their own decoders show them, metadata survives, HEIF
// pictures arrive upright, and cut or hostile files fail cleanly.
//
// Tolerances: WebP and HEIC decode through the same libraries as dwebp and
// heif-convert, so their pixels must agree exactly; avifdec converts YUV to
// RGB with libavif's own arithmetic, so AVIF may differ by the rounding of
// that conversion (at most 2 per 8-bit channel, 3 steps of 10/12 bits).
// libheif repeats 4:2:0 chroma samples, so avifdec is asked to do the same
// (-u nearest); its default interpolation differs by up to 13 at edges.
#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <png.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "IoTestUtil.h"
#include "io/AvifPlain.h"
#include "io/Codec.h"
#include "io/ImageIO.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

using iotest::TempDir;

bool HaveTool(const std::string& name) {
  return std::system(("command -v " + name + " > /dev/null 2>&1").c_str()) == 0;
}

bool RunQuietly(const std::string& cmd) { return std::system((cmd + " > /dev/null 2>&1").c_str()) == 0; }

// A smooth colourful picture (what lossy coders are made for) with a few
// hard edges, optionally with an alpha ramp.
std::unique_ptr<TPxBitmap> Picture(int w, int h, bool withAlpha = false) {
  auto b = std::make_unique<TPxBitmap>();
  b->Allocate(w, h, px24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint8_t edge = (x / 16 + y / 16) % 2 ? 40 : 0;
      b->SetPixel24(x, y, TRGB{uint8_t(200 - y * 150 / h), uint8_t(30 + x * 180 / w + edge), uint8_t(60 + (x + y) * 100 / (w + h))});
    }
  if (withAlpha) {
    TPxBitmap* a = b->AlphaChannel();
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) a->GetRow(y)[x] = uint8_t(x < w / 4 ? 255 : 40 + (x * 200 / w));
  }
  return b;
}

struct TDiff {
  int worst = 0;
  double mean = 0;
};

// Colour differences over the pixels whose alpha in `a` is not 0.
TDiff Compare(const TPxBitmap& a, const TPxBitmap& b) {
  TDiff d;
  int64_t sum = 0, n = 0;
  for (int y = 0; y < a.Height(); ++y)
    for (int x = 0; x < a.Width(); ++x) {
      if (iotest::AlphaAt(a, x, y) == 0) continue;
      const TRGB p = iotest::Pixel(a, x, y), q = iotest::Pixel(b, x, y);
      for (int v : {std::abs(p.r - q.r), std::abs(p.g - q.g), std::abs(p.b - q.b)}) {
        d.worst = std::max(d.worst, v);
        sum += v;
        ++n;
      }
    }
  d.mean = n ? double(sum) / double(n) : 0;
  return d;
}

int AlphaDiff(const TPxBitmap& a, const TPxBitmap& b) {
  int worst = 0;
  for (int y = 0; y < a.Height(); ++y)
    for (int x = 0; x < a.Width(); ++x) worst = std::max(worst, std::abs(iotest::AlphaAt(a, x, y) - iotest::AlphaAt(b, x, y)));
  return worst;
}

struct TRoundTrip {
  const char* name;
  TIOFileType type;
  void (*tweak)(TImageIOParams&);
  double meanTolerance;  // mean colour difference allowed
  int alphaTolerance;    // largest alpha difference allowed
};

const TRoundTrip kRoundTrips[] = {
    {"webp_lossless", ioWEBP, [](TImageIOParams& p) { p.WEBP_Lossless = true; }, 0, 0},
    {"webp_q90", ioWEBP, [](TImageIOParams& p) { p.WEBP_Quality = 90; }, 2.5, 0},
    {"webp_q10", ioWEBP, [](TImageIOParams& p) { p.WEBP_Quality = 10; }, 8, 0},
    {"avif_420", ioAVIF, [](TImageIOParams& p) { p.AVIF_Quality = 80; }, 2.5, 6},
    {"avif_444_fast", ioAVIF, [](TImageIOParams& p) { p.AVIF_Quality = 90; p.AVIF_Chroma444 = true; p.AVIF_Speed = 9; }, 1.5, 4},
    {"avif_q10", ioAVIF, [](TImageIOParams& p) { p.AVIF_Quality = 10; }, 10, 60},
};

class RoundTrips : public testing::TestWithParam<TRoundTrip> {
protected:
  TImageIOParams Params() const {
    TImageIOParams p;
    GetParam().tweak(p);
    return p;
  }
};

TEST_P(RoundTrips, SizesAndColoursComeBack) {
  const TRoundTrip& c = GetParam();
  // Odd sizes, a single pixel and single rows or columns.
  const std::pair<int, int> sizes[] = {{67, 45}, {1, 1}, {1, 40}, {40, 1}, {130, 3}};
  for (auto [w, h] : sizes) {
    auto src = Picture(w, h);
    const std::vector<uint8_t> bytes = iotest::Encode(c.type, *src, Params());
    ASSERT_FALSE(bytes.empty()) << w << " x " << h;
    iotest::TDecoded d = iotest::Decode(c.type, bytes);
    ASSERT_EQ(d.status, lsOk) << d.error;
    ASSERT_EQ(d.image->Width(), w);
    ASSERT_EQ(d.image->Height(), h);
    EXPECT_EQ(d.image->PixelFormat(), px24RGB);
    EXPECT_FALSE(d.image->HasAlphaChannel());
    // Tiny pictures are all edge: judge the quality on the large one only.
    const TDiff diff = Compare(*src, *d.image);
    if (w * h > 1000) {
      EXPECT_LE(diff.mean, c.meanTolerance) << w << " x " << h;
    }
    if (c.meanTolerance == 0) {
      EXPECT_EQ(diff.worst, 0) << w << " x " << h;
    }
  }
}

TEST_P(RoundTrips, AlphaIsKept) {
  const TRoundTrip& c = GetParam();
  auto src = Picture(67, 45, true);
  iotest::TDecoded d = iotest::Decode(c.type, iotest::Encode(c.type, *src, Params()));
  ASSERT_EQ(d.status, lsOk) << d.error;
  ASSERT_TRUE(d.image->HasAlphaChannel());
  EXPECT_LE(AlphaDiff(*src, *d.image), c.alphaTolerance);
  const TDiff diff = Compare(*src, *d.image);
  EXPECT_LE(diff.mean, c.meanTolerance * 1.5 + 0.5);
  if (c.meanTolerance == 0) {
    EXPECT_EQ(diff.worst, 0);
  }
}

TEST_P(RoundTrips, MetadataBlocksComeBackAsGiven) {
  const TRoundTrip& c = GetParam();
  TImageIOParams p = Params();
  p.Metadata.Exif = {'I', 'I', '*', 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  p.Metadata.Xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF/></x:xmpmeta>";
  for (int i = 0; i < 300; ++i) p.Metadata.Icc.push_back(uint8_t(i * 7));
  iotest::TDecoded d = iotest::Decode(c.type, iotest::Encode(c.type, *Picture(20, 10), p));
  ASSERT_EQ(d.status, lsOk) << d.error;
  EXPECT_EQ(d.info.Metadata.Exif, p.Metadata.Exif);
  EXPECT_EQ(d.info.Metadata.Xmp, p.Metadata.Xmp);
  EXPECT_EQ(d.info.Metadata.Icc, p.Metadata.Icc);
  // No metadata given: none written.
  iotest::TDecoded bare = iotest::Decode(c.type, iotest::Encode(c.type, *Picture(20, 10), Params()));
  EXPECT_TRUE(bare.info.Metadata.Empty());
}

INSTANTIATE_TEST_SUITE_P(Codecs, RoundTrips, testing::ValuesIn(kRoundTrips),
                         [](const testing::TestParamInfo<TRoundTrip>& i) { return std::string(i.param.name); });

// 16-bit pictures written with AVIF_HighBitDepth keep more than 8 bits.
TEST(HighBitDepth, SixteenBitPictureRoundTripsThroughTwelveBitAvif) {
  TPxBitmap src;
  ASSERT_TRUE(src.Allocate(64, 32, px48RGB));
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 64; ++x) {
      // Steps of 64 (four 12-bit steps) that 8 bits could not tell apart.
      const uint16_t v[3] = {uint16_t(20000 + x * 64), uint16_t(40000 + y * 64), uint16_t(30000 + (x + y) * 32)};
      std::memcpy(src.GetRow(y) + 6 * x, v, 6);
    }
  TImageIOParams p;
  p.AVIF_Quality = 100;
  p.AVIF_HighBitDepth = true;
  for (bool full : {false, true}) {
    p.AVIF_Chroma444 = full;
    iotest::TDecoded d = iotest::Decode(ioAVIF, iotest::Encode(ioAVIF, src, p));
    ASSERT_EQ(d.status, lsOk) << d.error;
    ASSERT_EQ(d.image->PixelFormat(), px48RGB);
    int worst = 0;
    int64_t sum = 0;
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 64; ++x) {
        uint16_t a[3], b[3];
        std::memcpy(a, src.GetRow(y) + 6 * x, 6);
        std::memcpy(b, d.image->GetRow(y) + 6 * x, 6);
        for (int i = 0; i < 3; ++i) {
          worst = std::max(worst, std::abs(a[i] - b[i]));
          sum += std::abs(a[i] - b[i]);
        }
      }
    // A few 12-bit steps (16 each), far less than one 8-bit step (257);
    // 4:2:0 blurs the colour a little more.
    EXPECT_LT(sum / (64 * 32 * 3), full ? 16 : 32) << (full ? "4:4:4" : "4:2:0");
    EXPECT_LT(worst, full ? 4 * 16 : 8 * 16) << (full ? "4:4:4" : "4:2:0");
  }
  // Without the option the file is 8-bit and loads as 24-bit.
  p.AVIF_HighBitDepth = false;
  iotest::TDecoded eight = iotest::Decode(ioAVIF, iotest::Encode(ioAVIF, src, p));
  ASSERT_EQ(eight.status, lsOk) << eight.error;
  EXPECT_EQ(eight.image->PixelFormat(), px24RGB);
}

// A 16-bit PNG as three 16-bit channels per pixel (alpha dropped).
bool ReadPng16Rows(FILE* f, std::vector<uint16_t>& out, int& w, int& h) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  w = static_cast<int>(png_get_image_width(png, info));
  h = static_cast<int>(png_get_image_height(png, info));
  if (png_get_bit_depth(png, info) != 16) png_error(png, "not 16-bit");
  png_set_swap(png);
  png_set_strip_alpha(png);
  png_read_update_info(png, info);
  out.resize(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y) png_read_row(png, reinterpret_cast<png_bytep>(&out[size_t(y) * w * 3]), nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

std::vector<uint16_t> ReadPng16(const std::string& path, int& w, int& h) {
  std::vector<uint16_t> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  if (!ReadPng16Rows(f, out, w, h)) out.clear();
  fclose(f);
  return out;
}

struct TToolCase {
  const char* name;
  const char* ext;
  const char* encoder;  // {in} {out}
  const char* decoder;  // {in} {out}, writes PNG
  bool alpha;
  int depth;      // 8, or 10/12 for files read back at 16 bits
  int tolerance;  // largest channel difference, in steps of the file's depth
};

const TToolCase kToolCases[] = {
    {"cwebp_lossy", "webp", "cwebp -q 75 {in} -o {out}", "dwebp {in} -o {out}", false, 8, 0},
    {"cwebp_lossless_alpha", "webp", "cwebp -lossless -exact {in} -o {out}", "dwebp {in} -o {out}", true, 8, 0},
    {"cwebp_lossy_alpha", "webp", "cwebp -q 60 {in} -o {out}", "dwebp {in} -o {out}", true, 8, 0},
    {"heif_enc", "heic", "heif-enc -q 70 {in} -o {out}", "heif-convert {in} {out}", false, 8, 0},
    {"heif_enc_alpha", "heic", "heif-enc -q 70 {in} -o {out}", "heif-convert {in} {out}", true, 8, 0},
    {"avifenc_420", "avif", "avifenc -y 420 {in} {out}", "avifdec -u nearest {in} {out}", false, 8, 2},
    {"avifenc_444_alpha", "avif", "avifenc -y 444 {in} {out}", "avifdec {in} {out}", true, 8, 2},
    {"avifenc_10bit", "avif", "avifenc -d 10 -y 420 {in} {out}", "avifdec -u nearest -d 16 {in} {out}", false, 10, 3},
    {"avifenc_12bit", "avif", "avifenc -d 12 -y 444 {in} {out}", "avifdec -d 16 {in} {out}", false, 12, 3},
};

std::string Fill(std::string cmd, const std::string& in, const std::string& out) {
  cmd.replace(cmd.find("{in}"), 4, "'" + in + "'");
  cmd.replace(cmd.find("{out}"), 5, "'" + out + "'");
  return cmd;
}

class ToolFiles : public testing::TestWithParam<TToolCase> {};

TEST_P(ToolFiles, LoadAsTheFormatsOwnDecoderShowsThem) {
  const TToolCase& c = GetParam();
  const std::string encoder = std::string(c.encoder).substr(0, std::string(c.encoder).find(' '));
  const std::string decoder = std::string(c.decoder).substr(0, std::string(c.decoder).find(' '));
  if (!HaveTool(encoder) || !HaveTool(decoder)) GTEST_SKIP() << encoder << " or " << decoder << " is not installed";
  TempDir dir;
  const std::string source = dir / "source.png", file = dir / (std::string("pic.") + c.ext), theirs = dir / "theirs.png";
  iotest::WriteBytes(source, iotest::Encode(ioPNG, *Picture(83, 61, c.alpha)));
  ASSERT_TRUE(RunQuietly(Fill(c.encoder, source, file))) << c.encoder;
  ASSERT_TRUE(RunQuietly(Fill(c.decoder, file, theirs))) << c.decoder;

  iotest::TDecoded ours = iotest::DecodeFile(file);
  ASSERT_EQ(ours.status, lsOk) << ours.error;
  ASSERT_EQ(ours.image->Width(), 83);
  ASSERT_EQ(ours.image->Height(), 61);
  EXPECT_EQ(ours.image->HasAlphaChannel(), c.alpha);
  EXPECT_EQ(ours.info.AlreadyUpright, c.ext != std::string("webp"));
  if (c.depth > 8) {
    ASSERT_EQ(ours.image->PixelFormat(), px48RGB);
    int w = 0, h = 0;
    const std::vector<uint16_t> ref = ReadPng16(theirs, w, h);
    ASSERT_EQ(ref.size(), size_t(83) * 61 * 3);
    const int step = 65535 / ((1 << c.depth) - 1);
    int worst = 0;
    for (int y = 0; y < 61; ++y)
      for (int x = 0; x < 83; ++x) {
        uint16_t v[3];
        std::memcpy(v, ours.image->GetRow(y) + 6 * x, 6);
        for (int i = 0; i < 3; ++i) worst = std::max(worst, std::abs(v[i] - ref[(size_t(y) * 83 + x) * 3 + i]));
      }
    EXPECT_LE(worst, c.tolerance * step);
    return;
  }
  EXPECT_EQ(ours.image->PixelFormat(), px24RGB);
  iotest::TDecoded ref = iotest::DecodeFile(theirs);
  ASSERT_EQ(ref.status, lsOk) << ref.error;
  EXPECT_LE(Compare(*ref.image, *ours.image).worst, c.tolerance);
  if (c.alpha) {
    EXPECT_LE(AlphaDiff(*ref.image, *ours.image), c.tolerance);
  }
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolFiles, testing::ValuesIn(kToolCases),
                         [](const testing::TestParamInfo<TToolCase>& i) { return std::string(i.param.name); });

// Plain AVIF pictures are decoded by dav1d and converted by us; every other
// AVIF by libheif. Both ways must show the same picture: within one step of
// libheif's own conversion (its float arithmetic against our fixed point).
struct TPlainAvifCase {
  const char* name;
  const char* options;  // avifenc's
  bool alpha;
  bool plain;  // taken by the dav1d path
};

const TPlainAvifCase kPlainAvifCases[] = {
    {"yuv420_full_601", "-y 420", false, true},
    {"yuv422", "-y 422", false, true},
    {"yuv444_limited_709", "-y 444 -r limited --cicp 1/13/1", false, true},
    {"yuv420_limited_2020", "-y 420 -r limited --cicp 9/16/9", false, true},
    {"yuv420_10bit", "-d 10 -y 420", false, true},
    {"yuv422_12bit_limited", "-d 12 -y 422 -r limited", false, true},
    {"identity_matrix", "-y 444 --cicp 1/13/0", false, false},
    {"monochrome", "-y 400", false, false},
    {"with_alpha", "-y 420", true, false},
};

// The file's picture as libheif converts it, in the layout we load.
std::unique_ptr<TPxBitmap> LibheifPicture(const std::vector<uint8_t>& bytes) {
  heif_context* ctx = heif_context_alloc();
  heif_image_handle* handle = nullptr;
  heif_image* img = nullptr;
  std::unique_ptr<TPxBitmap> out;
  if (heif_context_read_from_memory_without_copy(ctx, bytes.data(), bytes.size(), nullptr).code == heif_error_Ok &&
      heif_context_get_primary_image_handle(ctx, &handle).code == heif_error_Ok) {
    const bool deep = heif_image_handle_get_luma_bits_per_pixel(handle) > 8;
    if (heif_decode_image(handle, &img, heif_colorspace_RGB,
                          deep ? heif_chroma_interleaved_RRGGBB_LE : heif_chroma_interleaved_RGB, nullptr)
            .code == heif_error_Ok) {
      const int w = heif_image_get_width(img, heif_channel_interleaved);
      const int h = heif_image_get_height(img, heif_channel_interleaved);
      const int top = (1 << heif_image_get_bits_per_pixel_range(img, heif_channel_interleaved)) - 1;
      int stride = 0;
      const uint8_t* plane = heif_image_get_plane_readonly(img, heif_channel_interleaved, &stride);
      out = std::make_unique<TPxBitmap>();
      out->Allocate(w, h, deep ? px48RGB : px24RGB);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          if (!deep) {
            const uint8_t* s = plane + y * stride + 3 * x;
            out->SetPixel24(x, y, TRGB{s[2], s[1], s[0]});
            continue;
          }
          uint16_t v[3];
          std::memcpy(v, plane + y * stride + 6 * x, 6);
          for (uint16_t& c : v) c = static_cast<uint16_t>((c * 65535 + top / 2) / top);
          std::memcpy(out->GetRow(y) + 6 * x, v, 6);
        }
    }
  }
  heif_image_release(img);
  heif_image_handle_release(handle);
  heif_context_free(ctx);
  return out;
}

class PlainAvif : public testing::TestWithParam<TPlainAvifCase> {};

TEST_P(PlainAvif, ShowsWhatLibheifShows) {
  const TPlainAvifCase& c = GetParam();
  if (!HaveTool("avifenc")) GTEST_SKIP() << "avifenc is not installed";
  TempDir dir;
  const std::string source = dir / "source.png", file = dir / "pic.avif";
  iotest::WriteBytes(source, iotest::Encode(ioPNG, *Picture(83, 61, c.alpha)));
  ASSERT_TRUE(RunQuietly("avifenc " + std::string(c.options) + " '" + source + "' '" + file + "'")) << c.options;
  const std::vector<uint8_t> bytes = iotest::ReadBytes(file);

  TPxBitmap direct;
  std::string error;
  EXPECT_EQ(DecodePlainAvif(bytes.data(), bytes.size(), 83, 61, direct, error),
            c.plain ? TAvifPlainResult::kDecoded : TAvifPlainResult::kOtherWay);

  iotest::TDecoded ours = iotest::DecodeFile(file);
  ASSERT_EQ(ours.status, lsOk) << ours.error;
  const std::unique_ptr<TPxBitmap> theirs = LibheifPicture(bytes);
  ASSERT_TRUE(theirs);
  ASSERT_EQ(ours.image->PixelFormat(), theirs->PixelFormat());
  ASSERT_EQ(ours.image->Width(), theirs->Width());
  ASSERT_EQ(ours.image->Height(), theirs->Height());
  int worst = 0;
  for (int y = 0; y < theirs->Height(); ++y) {
    const uint8_t *a = ours.image->GetRow(y), *b = theirs->GetRow(y);
    if (theirs->PixelFormat() == px24RGB) {
      for (int i = 0; i < 3 * theirs->Width(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    } else {
      for (int i = 0; i < 3 * theirs->Width(); ++i) {
        uint16_t u, v;
        std::memcpy(&u, a + 2 * i, 2);
        std::memcpy(&v, b + 2 * i, 2);
        worst = std::max(worst, std::abs(u - v));
      }
    }
  }
  // One step of 8 bits; of 10 bits scaled to 16 (65), plus the rounding.
  EXPECT_LE(worst, theirs->PixelFormat() == px24RGB ? 1 : 66);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlainAvif, testing::ValuesIn(kPlainAvifCases),
                         [](const testing::TestParamInfo<TPlainAvifCase>& i) { return std::string(i.param.name); });

// EXIF written by an independent tool reaches the metadata, TIFF-structured.
TEST(ToolMetadata, ExifWrittenByExiftoolIsHandedOver) {
  if (!HaveTool("exiftool") || !HaveTool("heif-enc")) GTEST_SKIP() << "exiftool or heif-enc is not installed";
  TempDir dir;
  const std::string png = dir / "source.png";
  iotest::WriteBytes(png, iotest::Encode(ioPNG, *Picture(32, 24)));
  TImageIOParams lossless;
  lossless.WEBP_Lossless = true;
  iotest::WriteBytes(dir / "pic.webp", iotest::Encode(ioWEBP, *Picture(32, 24), lossless));
  ASSERT_TRUE(RunQuietly(Fill("heif-enc {in} -o {out}", png, dir / "pic.heic")));
  for (const char* name : {"pic.webp", "pic.heic"}) {
    ASSERT_TRUE(RunQuietly("exiftool -overwrite_original -Make='Velmora Test Camera' '" + dir / name + "'")) << name;
    iotest::TDecoded d = iotest::DecodeFile(dir / name);
    ASSERT_EQ(d.status, lsOk) << d.error;
    const std::vector<uint8_t>& exif = d.info.Metadata.Exif;
    ASSERT_GE(exif.size(), 8u) << name;
    EXPECT_TRUE(std::memcmp(exif.data(), "II*\0", 4) == 0 || std::memcmp(exif.data(), "MM\0*", 4) == 0) << name;
    const std::string text(exif.begin(), exif.end());
    EXPECT_NE(text.find("Velmora Test Camera"), std::string::npos) << name;
  }
}

// Our own AVIF and WebP metadata as an independent reader sees it.
TEST(ToolMetadata, ExiftoolReadsTheExifWeWrite) {
  if (!HaveTool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
  // IFD0 with one entry: Make = "Velmora" (ASCII, 8 bytes, stored at 26).
  TImageIOParams p;
  p.Metadata.Exif = {'I', 'I', '*', 0, 8, 0, 0, 0, 1, 0, 0x0F, 0x01, 2, 0, 8, 0, 0, 0, 26, 0, 0, 0, 0, 0, 0, 0,
                     'V', 'e', 'l', 'm', 'o', 'r', 'a', 0};
  TempDir dir;
  for (auto [type, name] : {std::pair{ioWEBP, "pic.webp"}, std::pair{ioAVIF, "pic.avif"}}) {
    iotest::WriteBytes(dir / name, iotest::Encode(type, *Picture(32, 24), p));
    FILE* pipe = popen(("exiftool -s3 -Make '" + dir / name + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[256] = {};
    const bool got = fgets(line, sizeof line, pipe) != nullptr;
    pclose(pipe);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(std::string(line), "Velmora\n") << name;
  }
}

// An AVIF stored sideways or mirrored, with irot/imir telling how to show it.
std::vector<uint8_t> OrientedAvif(const TPxBitmap& picture, heif_orientation orientation) {
  heif_context* ctx = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  heif_context_get_encoder_for_format(ctx, heif_compression_AV1, &encoder);
  heif_encoder_set_lossy_quality(encoder, 90);
  heif_image* img = nullptr;
  heif_image_create(picture.Width(), picture.Height(), heif_colorspace_RGB, heif_chroma_interleaved_RGB, &img);
  heif_image_add_plane(img, heif_channel_interleaved, picture.Width(), picture.Height(), 8);
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(img, heif_channel_interleaved, &stride);
  for (int y = 0; y < picture.Height(); ++y)
    for (int x = 0; x < picture.Width(); ++x) {
      const TRGB p = iotest::Pixel(picture, x, y);
      uint8_t* d = plane + y * stride + 3 * x;
      d[0] = p.r, d[1] = p.g, d[2] = p.b;
    }
  heif_encoding_options* options = heif_encoding_options_alloc();
  options->image_orientation = orientation;
  heif_context_encode_image(ctx, img, encoder, options, nullptr);
  std::vector<uint8_t> out;
  heif_writer writer{1, [](heif_context*, const void* data, size_t size, void* user) {
                       auto* v = static_cast<std::vector<uint8_t>*>(user);
                       v->insert(v->end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
                       return heif_error{heif_error_Ok, heif_suberror_Unspecified, "Success"};
                     }};
  heif_context_write(ctx, &writer, &out);
  heif_encoding_options_free(options);
  heif_image_release(img);
  heif_encoder_release(encoder);
  heif_context_free(ctx);
  return out;
}

TEST(Orientation, HeifRotationAndMirrorAreApplied) {
  // A green block at the top left, red left half, blue right half.
  TPxBitmap src;
  ASSERT_TRUE(src.Allocate(64, 32, px24RGB));
  const TRGB green{0, 255, 0}, red{0, 0, 255}, blue{255, 0, 0};
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 64; ++x) src.SetPixel24(x, y, x < 16 && y < 16 ? green : x < 32 ? red : blue);
  struct TCase {
    heif_orientation orientation;
    int w, h;
    int greenX, greenY, blueX, blueY;  // where the stored points (8, 8) and (48, 8) are shown
  };
  const TCase cases[] = {
      {heif_orientation_normal, 64, 32, 8, 8, 48, 8},
      {heif_orientation_rotate_90_cw, 32, 64, 23, 8, 23, 48},
      {heif_orientation_flip_horizontally, 64, 32, 55, 8, 15, 8},
      {heif_orientation_rotate_180, 64, 32, 55, 23, 15, 23},
  };
  auto near = [](TRGB a, TRGB b) { return std::abs(a.r - b.r) < 40 && std::abs(a.g - b.g) < 40 && std::abs(a.b - b.b) < 40; };
  for (const TCase& c : cases) {
    iotest::TDecoded d = iotest::Decode(ioAVIF, OrientedAvif(src, c.orientation));
    ASSERT_EQ(d.status, lsOk) << d.error;
    EXPECT_TRUE(d.info.AlreadyUpright);
    ASSERT_EQ(d.image->Width(), c.w) << c.orientation;
    ASSERT_EQ(d.image->Height(), c.h) << c.orientation;
    EXPECT_TRUE(near(iotest::Pixel(*d.image, c.greenX, c.greenY), green)) << c.orientation;
    EXPECT_TRUE(near(iotest::Pixel(*d.image, c.blueX, c.blueY), blue)) << c.orientation;
  }
}

// The first frame of an animation, on its canvas.
TEST(Animation, FirstFrameOfAnAnimatedWebPLoads) {
  if (!HaveTool("img2webp")) GTEST_SKIP() << "img2webp is not installed";
  TempDir dir;
  TPxBitmap red, blue;
  red.Allocate(30, 20, px24RGB);
  blue.Allocate(30, 20, px24RGB);
  red.Fill(RGBToColor(255, 0, 0));
  blue.Fill(RGBToColor(0, 0, 255));
  iotest::WriteBytes(dir / "a.png", iotest::Encode(ioPNG, red));
  iotest::WriteBytes(dir / "b.png", iotest::Encode(ioPNG, blue));
  ASSERT_TRUE(RunQuietly("img2webp -lossless '" + dir / "a.png" + "' '" + dir / "b.png" + "' -o '" + dir / "anim.webp" + "'"));
  iotest::TDecoded d = iotest::DecodeFile(dir / "anim.webp");
  ASSERT_EQ(d.status, lsOk) << d.error;
  ASSERT_EQ(d.image->Width(), 30);
  ASSERT_EQ(d.image->Height(), 20);
  EXPECT_FALSE(d.image->HasAlphaChannel());  // every frame pixel is opaque
  EXPECT_EQ(iotest::Pixel(*d.image, 15, 10), (TRGB{0, 0, 255}));
}

// Files cut short, through the codec and through TImageIO.
TEST(BadFiles, TruncatedFilesFailWithTheLibrarysReasonAndLeaveTheLayer) {
  TempDir dir;
  TImageIOParams p;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files = {
      {"cut.webp", iotest::Encode(ioWEBP, *Picture(200, 150), p)},
      {"cut_alpha.webp", iotest::Encode(ioWEBP, *Picture(200, 150, true), p)},
      {"cut.avif", iotest::Encode(ioAVIF, *Picture(200, 150), p)},
  };
  if (HaveTool("heif-enc")) {
    iotest::WriteBytes(dir / "source.png", iotest::Encode(ioPNG, *Picture(200, 150)));
    ASSERT_TRUE(RunQuietly(Fill("heif-enc {in} -o {out}", dir / "source.png", dir / "whole.heic")));
    files.push_back({"cut.heic", iotest::ReadBytes(dir / "whole.heic")});
  }
  TImageView view;
  TImageIO* io = IO(view);
  iotest::WriteBytes(dir / "good.png", iotest::Encode(ioPNG, *Picture(20, 10)));
  io->LoadFromFile(dir / "good.png");
  ASSERT_FALSE(io->Aborting());
  for (auto& [name, bytes] : files) {
    ASSERT_GT(bytes.size(), 100u) << name;
    for (size_t keep : {bytes.size() * 3 / 4, bytes.size() / 3, size_t(40), size_t(12), size_t(0)}) {
      std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + keep);
      iotest::TDecoded d = iotest::Decode(FileTypeForLoadExtension(LowerExtension(name)), cut);
      EXPECT_EQ(d.status, lsFailed) << name << " cut to " << keep;
      EXPECT_FALSE(d.error.empty()) << name << " cut to " << keep;
      EXPECT_TRUE(d.image->IsEmpty());
      iotest::WriteBytes(dir / name, cut);
      io->LoadFromFile(dir / name);
      EXPECT_TRUE(io->Aborting()) << name;
      EXPECT_EQ(view.PxBitmap()->Width(), 20);
      EXPECT_EQ(iotest::Pixel(*view.PxBitmap(), 3, 3), iotest::Pixel(*Picture(20, 10), 3, 3));
    }
  }
  // libwebp's status reaches the message.
  const std::vector<uint8_t>& webp = files[0].second;
  iotest::TDecoded d = iotest::Decode(ioWEBP, std::vector<uint8_t>(webp.begin(), webp.begin() + webp.size() / 2));
  EXPECT_NE(d.error.find("not enough data"), std::string::npos) << d.error;
}

long PeakRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Every 'ispe' box of a HEIF file made to declare `w` x `h`.
void DeclareSize(std::vector<uint8_t>& file, uint32_t w, uint32_t h) {
  int patched = 0;
  for (size_t i = 4; i + 16 <= file.size(); ++i) {
    if (std::memcmp(&file[i], "ispe", 4) != 0) continue;
    const uint8_t size[8] = {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w),
                             uint8_t(h >> 24), uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h)};
    std::memcpy(&file[i + 8], size, 8);
    ++patched;
  }
  ASSERT_GT(patched, 0);
}

// Headers that declare enormous pictures over a few bytes of data fail
// before pixel memory is touched.
TEST(BadFiles, HeaderBombsFailAtOnceInBoundedMemory) {
  const long before = PeakRssKb();
  TImageIOParams p;
  for (auto [w, h] : {std::pair<uint32_t, uint32_t>{100000, 100000}, {60000, 60000}, {16384, 16385}}) {
    std::vector<uint8_t> avif = iotest::Encode(ioAVIF, *Picture(64, 64), p);
    DeclareSize(avif, w, h);
    iotest::TDecoded d = iotest::Decode(ioAVIF, avif);
    EXPECT_EQ(d.status, lsFailed) << w << " x " << h;
    // libheif's own limit or ours, whichever is lower.
    EXPECT_TRUE(d.error.find("too large") != std::string::npos || d.error.find("Security limit") != std::string::npos)
        << d.error;
  }
  // A lossless WebP header of the largest size WebP has (16383 x 16383)
  // followed by a few bytes of data; a lossy one alike.
  const std::vector<uint8_t> vp8l = {'R', 'I', 'F', 'F', 26, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L', 14, 0, 0, 0,
                                     0x2f, 0xfe, 0xbf, 0xff, 0x0f, 0x00, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
  const std::vector<uint8_t> vp8 = {'R', 'I', 'F', 'F', 30, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', ' ', 18, 0, 0, 0,
                                    0x90, 0x00, 0x00, 0x9d, 0x01, 0x2a, 0xff, 0x3f, 0xff, 0x3f,
                                    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  for (const auto& bytes : {vp8l, vp8}) {
    iotest::TDecoded d = iotest::Decode(ioWEBP, bytes);
    EXPECT_EQ(d.status, lsFailed);
    // Refused by the decoder, not as an unreadable header.
    EXPECT_NE(d.error.find("cannot be decoded"), std::string::npos) << d.error;
  }
  // heif-enc puts the picture in a one-tile grid; its canvas made 65535 x
  // 65535 (the largest 16-bit grid record; 100000 needs the 32-bit form).
  if (HaveTool("heif-enc")) {
    TempDir dir;
    iotest::WriteBytes(dir / "source.png", iotest::Encode(ioPNG, *Picture(24, 16)));
    ASSERT_TRUE(RunQuietly(Fill("heif-enc {in} -o {out}", dir / "source.png", dir / "grid.heic")));
    std::vector<uint8_t> heic = iotest::ReadBytes(dir / "grid.heic");
    const std::string text(heic.begin(), heic.end());
    const size_t idat = text.find("idat");
    ASSERT_NE(idat, std::string::npos);
    ASSERT_EQ(heic[idat + 5], 0);  // 16-bit canvas fields
    std::fill(heic.begin() + idat + 8, heic.begin() + idat + 12, 0xFF);
    iotest::TDecoded d = iotest::Decode(ioHEIF, heic);
    EXPECT_EQ(d.status, lsFailed);
    EXPECT_NE(d.error.find("65535 x 65535"), std::string::npos) << d.error;
  }
  // A 16383 x 16383 picture needs 800 MB; the failed loads came nowhere near.
  EXPECT_LT(PeakRssKb() - before, 200 * 1024);
}

// Files found by fuzzing whose declared size is small while what libheif
// would build is far larger: a grid canvas of 4096 x 6144 for 24 x 16
// (seconds to decode), an overlay canvas of 13928 x 24832 (2 GB), and a
// grid canvas of 14441 x 27759 for 24 x 13584, whose record libheif reads
// on past the end of its idat box (2.4 GB and 30 s in libheif), and an
// overlay whose item locations have 3-byte fields that libheif reads its
// own way (1.7 GB); and an identity-derived picture made of an item that
// does not exist, on which libheif aborts the process. All fail before
// anything is decoded.
TEST(BadFiles, HeifWhoseCodedSizeIsNotTheDeclaredOneFailsAtOnce) {
  const long before = PeakRssKb();
  for (const char* name : {"heif-damaged/coded-size-not-declared.heic", "heif-damaged/coded-size-too-large.avif",
                           "heif-damaged/coded-area-too-large.heic", "heif-damaged/item-locations-unreadable.avif",
                           "heif-damaged/derived-from-missing-item.heic"}) {
    iotest::TDecoded d = iotest::DecodeFile(iotest::TestData(name));
    EXPECT_EQ(d.status, lsFailed) << name;
    EXPECT_TRUE(d.error.find("where it declares") != std::string::npos || d.error.find("too large") != std::string::npos ||
                d.error.find("is damaged: ") != std::string::npos)
        << d.error;
    EXPECT_TRUE(d.image->IsEmpty());
  }
  EXPECT_LT(PeakRssKb() - before, 100 * 1024);
}

TEST(BadFiles, HeifWritingIsNotOffered) {
  EXPECT_EQ(FileTypeForSaveExtension("heic"), ioUnknown);
  EXPECT_EQ(CodecFor(ioHEIF)->Save, nullptr);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// Files are recognised by their first bytes: a RIFF/WEBP header, or an ISO
// media "ftyp" box whose major or compatible brands name AVIF or HEIF.
TEST(Signatures, WebPAndIsoMediaBrands) {
  auto ftyp = [](const char* major, std::vector<const char*> compatible) {
    std::vector<uint8_t> b(8);
    const size_t size = 16 + 4 * compatible.size();
    b[3] = static_cast<uint8_t>(size);
    std::memcpy(b.data() + 4, "ftyp", 4);
    b.insert(b.end(), major, major + 4);
    b.insert(b.end(), 4, 0);  // minor version
    for (const char* c : compatible) b.insert(b.end(), c, c + 4);
    b.resize(b.size() + 16, 0);  // the next box
    return b;
  };
  const std::string riff = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16);
  const struct {
    std::vector<uint8_t> bytes;
    TIOFileType type;
  } cases[] = {
      {std::vector<uint8_t>(riff.begin(), riff.end()), ioWEBP},
      {std::vector<uint8_t>(riff.begin(), riff.begin() + 11), ioUnknown},  // cut inside the mark
      {ftyp("heic", {"mif1", "heic"}), ioHEIF},
      {ftyp("mif1", {"mif1", "miaf", "avif"}), ioAVIF},  // how many encoders label AVIF
      {ftyp("avif", {}), ioAVIF},
      {ftyp("mif1", {"miaf"}), ioHEIF},
      {ftyp("isom", {"mp41"}), ioUnknown},  // a video, not a picture
      {ftyp("heic", {}), ioHEIF},
  };
  for (const auto& c : cases) EXPECT_EQ(FileTypeFromContent(c.bytes.data(), c.bytes.size()), c.type);
  // A box claiming more brands than the data holds reads only what is there.
  std::vector<uint8_t> cut = ftyp("mif1", {"miaf", "avif"});
  cut[3] = 200;
  EXPECT_EQ(FileTypeFromContent(cut.data(), 20), ioHEIF);
  EXPECT_EQ(FileTypeFromContent(cut.data(), 24), ioAVIF);
}

}  // namespace
}  // namespace velmora
