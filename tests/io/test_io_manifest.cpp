// Every file of the shared conformance set through its codec: valid files
// load with the manifest's size, alpha and resolution (and the reference
// pixels where there are some); damaged files fail or load partly, cleanly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "IoTestUtil.h"

namespace velmora {
namespace {

using iotest::Manifest;
using iotest::TManifestRow;

// A row naming the manifest itself stands in when the manifest is missing
// or empty, so the suite fails naming the file instead of vanishing.
const TManifestRow* MissingManifestRow() {
  static const std::vector<std::string> header{"path", "class"};
  static const TManifestRow row{{"manifest.tsv", "missing"}, &header};
  return &row;
}

std::vector<const TManifestRow*> RowsOfClass(bool invalid) {
  std::vector<const TManifestRow*> out;
  for (const TManifestRow& r : Manifest())
    if ((r["class"] == "invalid") == invalid) out.push_back(&r);
  if (out.empty()) out.push_back(MissingManifestRow());
  return out;
}

std::string RowName(const testing::TestParamInfo<const TManifestRow*>& info) {
  std::string n = (*info.param)["path"];
  for (char& c : n)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

int ExpectedDpi(const std::string& cell) {
  return cell.empty() ? 300 : ResolveDpi(std::strtod(cell.c_str(), nullptr));
}

bool ExpectAlpha(const TManifestRow& r) {
  const std::string t = r["transparency"];
  return r["per_pixel_alpha"] == "yes" || t == "tRNS-colour-key" || t == "tRNS-palette-alpha" ||
         t == "gif-transparent-index";
}

// Compares decoded pixels with the reference picture; fully transparent
// pixels are not compared, alpha only where the file has transparency.
void CompareWithReference(const TManifestRow& row, const TPxBitmap& image) {
  const std::string ref = row["reference"];
  if (ref.empty()) return;
  std::unique_ptr<TPxBitmap> expected;
  if (ref.ends_with(".ppm") || ref.ends_with(".pgm") || ref.ends_with(".pbm")) {
    expected = iotest::ReadNetpbm(iotest::TestData(ref));
  } else {
    iotest::TDecoded d = iotest::DecodeFile(iotest::TestData(ref));
    ASSERT_EQ(d.status, lsOk) << ref << ": " << d.error;
    expected = std::move(d.image);
  }
  ASSERT_FALSE(expected->IsEmpty()) << ref;
  ASSERT_EQ(expected->Width(), image.Width());
  ASSERT_EQ(expected->Height(), image.Height());
  // Palette references widen 5/6-bit colours and 16-bit TIFF samples narrow
  // with a rounding of their own.
  const int tolerance = row["format"] == "bmp" || row["format"] == "tiff" ? 1 : 0;
  const bool alpha = image.HasAlphaChannel();
  int mismatches = 0;
  std::vector<TRGB> want(static_cast<size_t>(image.Width())), got(want.size());
  for (int y = 0; y < image.Height() && mismatches < 5; ++y) {
    ReadRow24(*expected, y, want.data());
    ReadRow24(image, y, got.data());
    const uint8_t* wantAlpha = expected->HasAlphaChannel() ? expected->AlphaChannelIfAny()->GetRow(y) : nullptr;
    const uint8_t* gotAlpha = alpha ? image.AlphaChannelIfAny()->GetRow(y) : nullptr;
    for (int x = 0; x < image.Width() && mismatches < 5; ++x) {
      const int ea = wantAlpha ? wantAlpha[x] : 255, ga = gotAlpha ? gotAlpha[x] : 255;
      if (ea == 0) continue;
      const TRGB e = want[x], g = got[x];
      // Colour under nearly transparent premultiplied alpha is recovered only
      // to within 255 / alpha.
      const int t = tolerance + (ea < 255 ? 2 * 255 / ea + 1 : 0);
      const bool same = std::abs(e.r - g.r) <= t && std::abs(e.g - g.g) <= t && std::abs(e.b - g.b) <= t &&
                        (!alpha || std::abs(ea - ga) <= tolerance);
      if (!same) {
        ++mismatches;
        ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << int(g.r) << "," << int(g.g) << ","
                      << int(g.b) << "/" << ga << ", reference " << int(e.r) << "," << int(e.g) << ","
                      << int(e.b) << "/" << ea;
      }
    }
  }
}

class ValidFiles : public testing::TestWithParam<const TManifestRow*> {};

TEST_P(ValidFiles, LoadWithManifestSizeAlphaAndDpi) {
  const TManifestRow& row = *GetParam();
  ASSERT_NE(&row, MissingManifestRow()) << "no valid files listed in " << iotest::TestData("manifest.tsv");
  const bool unusual = row["class"] == "valid-unusual";
  iotest::TDecoded d = iotest::DecodeFile(iotest::TestData(row["path"]));
  if (unusual && d.status == lsFailed) {
    EXPECT_TRUE(d.image->IsEmpty());
    EXPECT_FALSE(d.error.empty());
    return;
  }
  ASSERT_EQ(d.status, lsOk) << d.error;
  if (row["width"] != "unknown") {
    EXPECT_EQ(d.image->Width(), std::stoi(row["width"]));
    EXPECT_EQ(d.image->Height(), std::stoi(row["height"]));
    EXPECT_EQ(d.image->HasAlphaChannel(), ExpectAlpha(row));
    EXPECT_EQ(ResolveDpi(d.info.DpiX), ExpectedDpi(row["dpi_x"]));
    EXPECT_EQ(ResolveDpi(d.info.DpiY), ExpectedDpi(row["dpi_y"]));
  }
  const TPxPixelFormat f = d.image->PixelFormat();
  EXPECT_TRUE(f == px24RGB || f == px1g);
  CompareWithReference(row, *d.image);
}

INSTANTIATE_TEST_SUITE_P(Manifest, ValidFiles, testing::ValuesIn(RowsOfClass(false)), RowName);

class InvalidFiles : public testing::TestWithParam<const TManifestRow*> {};

TEST_P(InvalidFiles, FailCleanlyOrLoadPartly) {
  const TManifestRow& row = *GetParam();
  ASSERT_NE(&row, MissingManifestRow()) << "no invalid files listed in " << iotest::TestData("manifest.tsv");
  iotest::TDecoded d = iotest::DecodeFile(iotest::TestData(row["path"]));
  if (d.status == lsFailed) {
    EXPECT_TRUE(d.image->IsEmpty());
    EXPECT_FALSE(d.error.empty());
    return;
  }
  // Whatever loads is a whole picture of sane size in a delivered format.
  EXPECT_FALSE(d.image->IsEmpty());
  EXPECT_LE(int64_t{d.image->Width()} * d.image->Height(), kDefaultMaxImagePixels);
  const TPxPixelFormat f = d.image->PixelFormat();
  EXPECT_TRUE(f == px24RGB || f == px1g);
  if (d.status == lsPartial) {
    EXPECT_FALSE(d.error.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Manifest, InvalidFiles, testing::ValuesIn(RowsOfClass(true)), RowName);

// Truncated copies keep what was decoded: the top rows match the complete
// file, and the load reports that it did not complete.
TEST(TruncatedFiles, KeepDecodedRowsAndReportPartial) {
  struct TCase {
    const char* truncated;
    const char* complete;
    int rowsToCompare;
    bool whiteFill;  // GIF fills with the background, libjpeg pads with grey
  };
  const TCase cases[] = {
      {"tga/invalid/200x32_rgb_bl_raw_truncated.tga", "tga/valid/200x32_rgb_bl_raw.tga", 0, true},
      {"tiff/invalid/hopper_float_dpi_2_truncated.tif", "tiff/valid/hopper_float_dpi_2.tif", 2, true},
      {"pcx/invalid/mono_truncated.pcx", "pcx/valid/mono.pcx", 100, true},
      {"gif/invalid/hopper_truncated.gif", "gif/valid/hopper.gif", 20, false},
      {"jpeg/invalid/testorig_truncated.jpg", "jpeg/valid/testorig.jpg", 16, false},
      {"png/invalid/truncated_image.png", nullptr, 0, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.truncated);
    iotest::TDecoded cut = iotest::DecodeFile(iotest::TestData(c.truncated));
    ASSERT_EQ(cut.status, lsPartial) << cut.error;
    if (!c.complete) continue;
    iotest::TDecoded full = iotest::DecodeFile(iotest::TestData(c.complete));
    ASSERT_EQ(full.status, lsOk);
    ASSERT_EQ(cut.image->Width(), full.image->Width());
    ASSERT_EQ(cut.image->Height(), full.image->Height());
    // Bottom-up Targa keeps its bottom rows; the others their top rows.
    const bool bottomUp = std::string(c.truncated).ends_with(".tga");
    const int rows = c.rowsToCompare ? c.rowsToCompare : 10;
    for (int i = 0; i < rows; ++i) {
      const int y = bottomUp ? full.image->Height() - 1 - i : i;
      for (int x = 0; x < full.image->Width(); ++x)
        ASSERT_EQ(iotest::Pixel(*cut.image, x, y), iotest::Pixel(*full.image, x, y)) << x << "," << y;
    }
    // The rows that were not decoded are filled, not left as they came.
    const int last = bottomUp ? 0 : full.image->Height() - 1;
    if (c.whiteFill) {
      EXPECT_EQ(iotest::Pixel(*cut.image, 0, last), (TRGB{255, 255, 255}));
    }
  }
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// The CMYK sample is the RGB sample stored as Adobe's inverted YCCK: read
// right, the two agree to within JPEG noise; read without the inversion
// they would be negatives of each other.
TEST(JpegCmyk, AdobeInvertedCmykMatchesTheRgbSample) {
  iotest::TDecoded cmyk = iotest::DecodeFile(iotest::TestData("jpeg/valid/pil_sample_cmyk.jpg"));
  iotest::TDecoded rgb = iotest::DecodeFile(iotest::TestData("jpeg/valid/pil_sample_rgb.jpg"));
  ASSERT_EQ(cmyk.status, lsOk);
  ASSERT_EQ(rgb.status, lsOk);
  ASSERT_EQ(cmyk.image->Width(), rgb.image->Width());
  double sum = 0;
  for (int y = 0; y < rgb.image->Height(); ++y)
    for (int x = 0; x < rgb.image->Width(); ++x) {
      const TRGB a = iotest::Pixel(*cmyk.image, x, y), b = iotest::Pixel(*rgb.image, x, y);
      sum += std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
    }
  EXPECT_LT(sum / (3.0 * rgb.image->Width() * rgb.image->Height()), 12.0);
}

}  // namespace
}  // namespace velmora
