// Photos as cameras write them: turned upright on load, their EXIF, XMP,
// IPTC and colour profile kept through a save, the privacy options, hostile
// metadata, and the content choosing the format on load.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <memory>

// Exiv2 0.27 hands out its images through std::auto_ptr.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>

#include "MetadataTestUtil.h"
#include "io/ImageIO.h"
#include "io/Metadata.h"
#include "io/ScreenColour.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using iotest::BlockAt;
using iotest::kSixColours;
using iotest::Near;

// Fixture for the metadata tests: SetUp makes a fresh temporary folder and attaches bitmap to io,
// so each Load fills bitmap and leaves in io.Params whatever the loader read.
class TMetadataTest : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora_md_XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl and returns tmpl itself, so the path is copied into fDir
    // before tmpl goes out of scope.
    fDir = mkdtemp(tmpl);
    io.SetAttachedBitmap(&bitmap);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps cleanup from throwing when something in the folder cannot be
    // removed.
    fs::remove_all(fDir, ec);
  }
  std::string Path(const std::string& name) const { return (fs::path(fDir) / name).string(); }
  // Writes bytes under name in the test folder and returns the full path, so Load(Write(...))
  // reads back exactly those bytes; a second write to the same name replaces the file.
  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    iotest::WriteBytes(Path(name), bytes);
    return Path(name);
  }
  // A fatal assertion inside a helper returns only from the helper, so a test that calls Load goes
  // on after a failed load; the message carries the path and io.LastError().
  void Load(const std::string& path) {
    io.LoadFromFile(path);
    ASSERT_FALSE(io.Aborting()) << path << ": " << io.LastError();
  }

  TPxBitmap bitmap;
  TImageIO io;

private:
  // Folder made in SetUp and removed with everything in it by TearDown.
  std::string fDir;
};

// Blocks A..F (indices into kSixColours) as each orientation shows them,
// row by row; quarter turns give three rows of two.
struct TOrientationCase {
  int orientation;
  // shown[row][col] is an index into kSixColours; the outer size gives the rows and the inner size
  // gives the columns.
  std::vector<std::vector<int>> shown;
};

// Stored, the picture is A B C over D E F, which orientation 1 shows as is; 2 mirrors each row, 3
// reverses both rows and columns, and 5 to 8 turn it into three rows of two, so 6 shows D A / E B
// / F C.
const TOrientationCase kOrientations[] = {
    {1, {{0, 1, 2}, {3, 4, 5}}}, {2, {{2, 1, 0}, {5, 4, 3}}}, {3, {{5, 4, 3}, {2, 1, 0}}},
    {4, {{3, 4, 5}, {0, 1, 2}}}, {5, {{0, 3}, {1, 4}, {2, 5}}}, {6, {{3, 0}, {4, 1}, {5, 2}}},
    {7, {{5, 2}, {4, 1}, {3, 0}}}, {8, {{2, 5}, {1, 4}, {0, 3}}},
};

// The stored picture of a file that records `orientation`, in each format
// that can: JPEG and PNG through EXIF, TIFF through its own tag.
std::vector<uint8_t> OrientedFile(TIOFileType type, int orientation) {
  TPxBitmap image;
  iotest::MakeSixBlocks(image);
  TImageIOParams params;
  // Full quality keeps JPEG error small enough for the 8-level tolerance used when these files are
  // checked.
  params.JPEG_Quality = 100;
  // DpiX and DpiY differ so the tests can tell whether a quarter turn swapped them.
  params.DpiX = 100;
  params.DpiY = 200;
  // TIFF gets no EXIF block; its orientation goes into the tag the writer already wrote, patched
  // below.
  if (type != ioTIFF) params.Metadata.Exif = iotest::OrientationExif(orientation);
  std::vector<uint8_t> bytes = iotest::Encode(type, image, params);
  if (type == ioTIFF) {
    // The writer records "upright" (1): change the entry's value in place.
    const uint8_t entry[] = {0x12, 0x01, 3, 0, 1, 0, 0, 0, 1, 0};
    // EXPECT_NE rather than ASSERT_NE, because a fatal assertion cannot be used in a function that
    // returns a value; if the entry is not found the bytes are returned unpatched and the test
    // fails here.
    auto at = std::search(bytes.begin(), bytes.end(), std::begin(entry), std::end(entry));
    EXPECT_NE(at, bytes.end());
    // Byte 8 of the match is the one that holds 1 in the pattern; only that byte changes, which is
    // enough for orientations 1 to 8.
    if (at != bytes.end()) at[8] = static_cast<uint8_t>(orientation);
  }
  return bytes;
}

// Runs 3 formats by 8 orientations, 24 loads in all, each checking size, every block's colour and
// the resolution.
TEST_F(TMetadataTest, EveryOrientationLoadsUprightInEveryFormatThatRecordsIt) {
  const std::pair<TIOFileType, const char*> formats[] = {{ioJPEG, "jpg"}, {ioPNG, "png"}, {ioTIFF, "tif"}};
  for (const auto& [type, ext] : formats) {
    // JPEG is lossy, so its block colours may differ by up to 8; PNG and TIFF must match exactly.
    const int tolerance = type == ioJPEG ? 8 : 0;
    for (const TOrientationCase& c : kOrientations) {
      SCOPED_TRACE(std::string(ext) + " orientation " + std::to_string(c.orientation));
      Load(Write("o." + std::string(ext), OrientedFile(type, c.orientation)));
      // Both come from the expected table, so a quarter turn expects 2 blocks across and 3 down,
      // and orientations 1 to 4 expect 3 across and 2 down.
      const int rows = static_cast<int>(c.shown.size()), cols = static_cast<int>(c.shown[0].size());
      ASSERT_EQ(bitmap.Width(), cols * iotest::kBlock);
      ASSERT_EQ(bitmap.Height(), rows * iotest::kBlock);
      EXPECT_EQ(io.Params.Width, bitmap.Width());
      // Each shown block is compared with the colour its table entry names, e.g. for orientation 6
      // block (0,0) must be kSixColours[3].
      for (int by = 0; by < rows; ++by)
        for (int bx = 0; bx < cols; ++bx)
          EXPECT_TRUE(Near(BlockAt(bitmap, bx, by), kSixColours[c.shown[by][bx]], tolerance)) << bx << "," << by;
      // Resolution follows a quarter turn.
      const bool swapped = c.orientation >= 5;
      // The 100 by 200 written in OrientedFile must come back as 200 by 100 for orientations 5 to
      // 8.
      EXPECT_EQ(io.Params.DpiX, swapped ? 200 : 100);
      EXPECT_EQ(io.Params.DpiY, swapped ? 100 : 200);
    }
  }
}

TEST_F(TMetadataTest, AutoOrientOffLoadsThePictureAsStored) {
  // Must be set before loading: with it off, orientation 6 is ignored, so the bitmap stays 48 by
  // 32, A stays top left and DpiX stays 100.
  io.Params.AutoOrient = false;
  Load(Write("six.jpg", OrientedFile(ioJPEG, 6)));
  EXPECT_EQ(bitmap.Width(), 48);
  EXPECT_EQ(bitmap.Height(), 32);
  EXPECT_TRUE(Near(BlockAt(bitmap, 0, 0), kSixColours[0], 8));
  EXPECT_EQ(io.Params.DpiX, 100);
}

TEST_F(TMetadataTest, AlphaChannelTurnsWithThePicture) {
  TPxBitmap image;
  iotest::MakeSixBlocks(image);
  TPxBitmap* alpha = image.AlphaChannel();
  // Opaque everywhere except one pixel marked 7, so where it lands after the turn shows whether
  // the alpha turned with the colour.
  alpha->Fill(255);
  alpha->GetRow(0)[0] = 7;  // top left of A
  TImageIOParams params;
  params.Metadata.Exif = iotest::OrientationExif(6);
  // PNG keeps an alpha channel, which JPEG cannot.
  Load(Write("alpha.png", iotest::Encode(ioPNG, image, params)));
  ASSERT_NE(bitmap.AlphaChannelIfAny(), nullptr);
  // Orientation 6 shows A's top left at the top right.
  EXPECT_EQ(bitmap.AlphaChannelIfAny()->GetRow(0)[bitmap.Width() - 1], 7);
  // The old top-left pixel now reads 255, so the alpha was turned rather than left where it was.
  EXPECT_EQ(bitmap.AlphaChannelIfAny()->GetRow(0)[0], 255);
}

// --- metadata kept through a save ---------------------------------------------------

// What a phone writes: camera, date, GPS, orientation 6 and a thumbnail in
// EXIF; keywords and orientation in XMP; IPTC keywords; a wide-gamut profile.
TImageMetadata PhoneMetadata() {
  // Sets up Exiv2's XMP support before XmpParser::encode is used further down.
  Exiv2::XmpParser::initialize();
  TImageMetadata md;
  Exiv2::ExifData exif;
  exif["Exif.Image.Make"] = "Velmora Phones";
  exif["Exif.Image.Model"] = "V1";
  // Orientation 6 makes the saved photo load 32 wide, and every save in the tests must write 1
  // back.
  exif["Exif.Image.Orientation"] = static_cast<uint16_t>(6);
  exif["Exif.Image.XResolution"] = Exiv2::URational(72, 1);
  exif["Exif.Image.YResolution"] = Exiv2::URational(72, 1);
  exif["Exif.Photo.DateTimeOriginal"] = "2026:12:01 10:20:30";
  // Stored size is 48 by 32; after the upright load the saves must record 32 by 48.
  exif["Exif.Photo.PixelXDimension"] = static_cast<uint32_t>(48);
  exif["Exif.Photo.PixelYDimension"] = static_cast<uint32_t>(32);
  exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
  exif["Exif.GPSInfo.GPSLatitude"] = "48/1 51/1 24/1";
  // An 8 by 8 grey JPEG thumbnail; the save tests expect no thumbnail in what is written.
  TPxBitmap thumb;
  thumb.Allocate(8, 8, px24RGB);
  thumb.Fill(0x808080);
  const std::vector<uint8_t> thumbJpeg = iotest::Encode(ioJPEG, thumb);
  Exiv2::ExifThumb(exif).setJpegThumbnail(thumbJpeg.data(), static_cast<long>(thumbJpeg.size()));
  Exiv2::Blob blob;
  // Serialises the EXIF entries as little-endian TIFF-structured bytes, which become md.Exif.
  Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, exif);
  md.Exif.assign(blob.begin(), blob.end());

  Exiv2::XmpData xmp;
  xmp["Xmp.dc.subject"] = "harbour";
  // XMP repeats orientation, width and GPS so the tests can check that these are rewritten or
  // stripped in XMP as well as in EXIF.
  xmp["Xmp.tiff.Orientation"] = "6";
  xmp["Xmp.exif.PixelXDimension"] = "48";
  xmp["Xmp.exif.GPSLatitude"] = "48,51.4N";
  Exiv2::XmpParser::encode(md.Xmp, xmp);

  Exiv2::IptcData iptc;
  iptc["Iptc.Application2.Keywords"] = "boats";
  // The encoded IPTC records are copied byte for byte into md.Iptc.
  const Exiv2::DataBuf records = Exiv2::IptcParser::encode(iptc);
  md.Iptc.assign(records.pData_, records.pData_ + records.size_);
  md.Icc = iotest::WideGamutProfile();
  return md;
}

// Metadata as Exiv2 reads it back from a written file; Exif and Xmp return an empty string for an
// absent key, which is what the strip tests compare against.
struct TReadBack {
  Exiv2::ExifData exif;
  Exiv2::XmpData xmp;
  Exiv2::IptcData iptc;
  std::vector<uint8_t> icc;
  std::string Exif(const char* key) const {
    auto pos = exif.findKey(Exiv2::ExifKey(key));
    return pos == exif.end() ? std::string() : pos->toString();
  }
  std::string Xmp(const char* key) const {
    auto pos = xmp.findKey(Exiv2::XmpKey(key));
    return pos == xmp.end() ? std::string() : pos->toString();
  }
  bool HasThumbnail() const {
    // Any entry in Exiv2's "Thumbnail" group counts as a thumbnail.
    for (const auto& d : exif)
      if (d.groupName() == "Thumbnail") return true;
    return false;
  }
};

// Reads a written file with Exiv2, independently of our readers.
TReadBack ReadWithExiv2(const std::string& path) {
  TReadBack r;
  Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(path);
  // Exif, XMP, IPTC and ICC are only filled in after readMetadata.
  image->readMetadata();
  r.exif = image->exifData();
  r.xmp = image->xmpData();
  r.iptc = image->iptcData();
  // Left empty when the file has no ICC profile, so comparing with the source profile fails.
  if (image->iccProfileDefined())
    r.icc.assign(image->iccProfile()->pData_, image->iccProfile()->pData_ + image->iccProfile()->size_);
  return r;
}

// exiftool's reading of one tag (numeric), or "" without the tool.
std::string Exiftool(const std::string& path, const std::string& tag) {
  // `command -v` fails when exiftool is not installed; the empty result tells callers to skip the
  // second reader.
  if (system("command -v exiftool >/dev/null 2>&1") != 0) return "";
  // -s -s -s prints only the value and -n the number, so Orientation reads "1" rather than a
  // description.
  const std::string cmd = "exiftool -s -s -s -n -" + tag + " '" + path + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  char buf[256] = "";
  // "-" means the tool ran but printed nothing, so a missing tag fails the comparison instead of
  // being skipped.
  if (!p || !fgets(buf, sizeof buf, p.get())) return "-";
  std::string s = buf;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Writes a 48 by 32 six-block JPEG at quality 95 carrying all of PhoneMetadata to path and returns
// path.
std::string PhonePhoto(const std::string& path) {
  TPxBitmap image;
  iotest::MakeSixBlocks(image);
  TImageIOParams params;
  params.JPEG_Quality = 95;
  params.Metadata = PhoneMetadata();
  iotest::WriteBytes(path, iotest::Encode(ioJPEG, image, params));
  return path;
}

TEST_F(TMetadataTest, JpegMetadataSurvivesSavingAsJpegPngAndTiff) {
  const TImageMetadata source = PhoneMetadata();
  Load(PhonePhoto(Path("phone.jpg")));
  // 48 by 32 stored with orientation 6 loads as 32 wide.
  ASSERT_EQ(bitmap.Width(), 32);  // upright
  // Every block PhoneMetadata writes is valid, so the load must not warn.
  EXPECT_TRUE(io.Warning().empty()) << io.Warning();
  EXPECT_EQ(io.Params.Metadata.Icc, source.Icc);

  // Each pass saves the same loaded picture and metadata under a different extension, then reads
  // it back with Exiv2, exiftool if present, and our own loader.
  for (const char* name : {"out.jpg", "out.png", "out.tif"}) {
    SCOPED_TRACE(name);
    io.SaveToFile(Path(name));
    ASSERT_FALSE(io.Aborting()) << io.LastError();
    EXPECT_TRUE(io.Warning().empty()) << io.Warning();
    const TReadBack r = ReadWithExiv2(Path(name));
    EXPECT_EQ(r.Exif("Exif.Image.Make"), "Velmora Phones");
    EXPECT_EQ(r.Exif("Exif.Photo.DateTimeOriginal"), "2026:12:01 10:20:30");
    EXPECT_EQ(r.Exif("Exif.GPSInfo.GPSLatitude"), "48/1 51/1 24/1");
    // Upright now, so orientation is 1 and the dimensions are swapped to 32 by 48.
    EXPECT_EQ(r.Exif("Exif.Image.Orientation"), "1");
    EXPECT_EQ(r.Exif("Exif.Photo.PixelXDimension"), "32");
    EXPECT_EQ(r.Exif("Exif.Photo.PixelYDimension"), "48");
    EXPECT_FALSE(r.HasThumbnail());
    EXPECT_EQ(r.Xmp("Xmp.dc.subject"), "harbour");
    EXPECT_EQ(r.Xmp("Xmp.tiff.Orientation"), "1");
    EXPECT_EQ(r.Xmp("Xmp.exif.PixelXDimension"), "32");
    ASSERT_FALSE(r.iptc.empty());
    EXPECT_EQ(r.iptc.findKey(Exiv2::IptcKey("Iptc.Application2.Keywords"))->toString(), "boats");
    EXPECT_EQ(r.icc, source.Icc);
    // A second reader, where the machine has it.
    const std::string make = Exiftool(Path(name), "Make");
    if (!make.empty()) {
      EXPECT_EQ(make, "Velmora Phones");
      EXPECT_EQ(Exiftool(Path(name), "Orientation"), "1");
      EXPECT_EQ(Exiftool(Path(name), "Subject"), "harbour");
    }

    // Loading what was written shows the same upright picture.
    TPxBitmap again;
    TImageIO reader;
    reader.SetAttachedBitmap(&again);
    reader.LoadFromFile(Path(name));
    ASSERT_FALSE(reader.Aborting());
    EXPECT_EQ(again.Width(), 32);
    // Upright orientation 6 puts D, index 3, at the top left; the tolerance is wider than 8 since
    // the .jpg output has been JPEG-encoded twice.
    EXPECT_TRUE(Near(BlockAt(again, 0, 0), kSixColours[3], 12));
    EXPECT_EQ(reader.Params.Metadata.Icc, source.Icc);
  }
}

TEST_F(TMetadataTest, StripOptionsRemoveMetadataOrOnlyTheLocation) {
  const TImageMetadata source = PhoneMetadata();
  Load(PhonePhoto(Path("phone.jpg")));
  // Drops GPS from EXIF and XMP while the other tags stay.
  io.Params.StripLocation = true;
  io.SaveToFile(Path("noplace.jpg"));
  ASSERT_FALSE(io.Aborting());
  TReadBack r = ReadWithExiv2(Path("noplace.jpg"));
  EXPECT_EQ(r.Exif("Exif.Image.Make"), "Velmora Phones");
  EXPECT_EQ(r.Exif("Exif.GPSInfo.GPSLatitude"), "");
  EXPECT_EQ(r.Exif("Exif.GPSInfo.GPSLatitudeRef"), "");
  EXPECT_EQ(r.Xmp("Xmp.exif.GPSLatitude"), "");
  EXPECT_EQ(r.Xmp("Xmp.dc.subject"), "harbour");

  io.Params.StripLocation = false;
  // Drops EXIF, XMP and IPTC from each format; the ICC profile is still written.
  io.Params.StripMetadata = true;
  for (const char* name : {"bare.jpg", "bare.png", "bare.tif"}) {
    io.SaveToFile(Path(name));
    ASSERT_FALSE(io.Aborting());
    r = ReadWithExiv2(Path(name));
    // A non-empty EXIF block passes as long as the Make tag is gone.
    EXPECT_TRUE(r.exif.empty() || r.Exif("Exif.Image.Make").empty()) << name;
    EXPECT_TRUE(r.xmp.empty()) << name;
    EXPECT_TRUE(r.iptc.empty()) << name;
    EXPECT_EQ(r.icc, source.Icc) << name;  // colour, not metadata
  }
  // The loaded metadata itself is untouched by the options.
  EXPECT_EQ(io.Params.Metadata.Icc, source.Icc);
  EXPECT_FALSE(io.Params.Metadata.Exif.empty());
}

TEST_F(TMetadataTest, FormatsWithoutMetadataSaveWithoutFailing) {
  Load(PhonePhoto(Path("phone.jpg")));
  // Each save must finish without aborting even though the loaded picture carries EXIF, XMP, IPTC
  // and ICC.
  for (const char* name : {"a.bmp", "a.gif", "a.pcx", "a.tga"}) {
    io.SaveToFile(Path(name));
    EXPECT_FALSE(io.Aborting()) << name << ": " << io.LastError();
  }
}

// --- hostile metadata -----------------------------------------------------------------

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Each case embeds one damaged block next to good ones; only the damaged block may be lost, the
// picture must still load, a warning appears exactly when something was dropped, and the result
// saves again.
TEST_F(TMetadataTest, BrokenBlocksCostOnlyThemselves) {
  // An IFD whose next-directory offset points back at itself.
  std::vector<uint8_t> loop = iotest::OrientationExif(6);
  loop[22] = 8;
  // The only entry claims four billion values past the block's end.
  std::vector<uint8_t> absurd = iotest::OrientationExif(6);
  absurd[14] = absurd[15] = absurd[16] = absurd[17] = 0xFF;
  // The first directory lies past the end.
  std::vector<uint8_t> farIfd = iotest::OrientationExif(6);
  farIfd[4] = 0xF0;
  farIfd[5] = 0xFF;
  std::vector<uint8_t> goodIcc = iotest::WideGamutProfile();
  // Only the first 200 bytes of a valid profile.
  std::vector<uint8_t> truncatedIcc(goodIcc.begin(), goodIcc.begin() + 200);
  truncatedIcc[0] = 0x7F;  // a size far past the data

  struct TCase {
    const char* name;
    TImageMetadata md;
    bool exifKept, xmpKept, iptcKept, iccKept;
  };
  const std::string goodXmp = PhoneMetadata().Xmp;
  // Blocks are given as Exif, Xmp, Iptc, Icc; e.g. "IFD loop" keeps everything, while "absurd
  // count" loses only EXIF.
  std::vector<TCase> cases = {
      {"no TIFF header", {Bytes("garbage here"), goodXmp, {}, goodIcc}, false, true, true, true},
      {"IFD loop", {loop, goodXmp, {}, goodIcc}, true, true, true, true},
      {"absurd count", {absurd, goodXmp, {}, goodIcc}, false, true, true, true},
      {"directory past the end", {farIfd, goodXmp, {}, goodIcc}, false, true, true, true},
      {"truncated EXIF", {std::vector<uint8_t>(loop.begin(), loop.begin() + 12), {}, {}, {}}, false, true, true, true},
      {"malformed XMP", {{}, "<x:xmpmeta><rdf:RDF", {}, goodIcc}, true, false, true, true},
      {"XMP with entities",
       {{}, "<!DOCTYPE x [<!ENTITY a \"aaaa\">]><x:xmpmeta xmlns:x=\"adobe:ns:meta/\">&a;</x:xmpmeta>", {}, {}},
       true, false, true, true},
      {"IPTC garbage", {{}, {}, Bytes("\x1C\x02\x19\xFF\xFFxx"), goodIcc}, true, true, false, true},
      {"ICC lcms2 rejects", {{}, {}, {}, truncatedIcc}, true, true, true, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TPxBitmap image;
    iotest::MakeSixBlocks(image);
    TImageIOParams params;
    params.Metadata = c.md;
    // Every case overwrites the same file.
    const std::string path = Write("hostile.jpg", iotest::Encode(ioJPEG, image, params));
    Load(path);
    EXPECT_FALSE(bitmap.IsEmpty());
    const TImageMetadata& got = io.Params.Metadata;
    // A flag is checked only for a block the case supplied, so an empty input block is never
    // judged.
    if (!c.md.Exif.empty()) {
      EXPECT_EQ(!got.Exif.empty(), c.exifKept);
    }
    if (!c.md.Xmp.empty()) {
      EXPECT_EQ(!got.Xmp.empty(), c.xmpKept);
    }
    if (!c.md.Iptc.empty()) {
      EXPECT_EQ(!got.Iptc.empty(), c.iptcKept);
    }
    if (!c.md.Icc.empty()) {
      EXPECT_EQ(!got.Icc.empty(), c.iccKept);
    }
    // True when any supplied block was expected lost; e.g. "malformed XMP" sets it, "IFD loop"
    // does not and must load without a warning.
    const bool dropped = (!c.md.Exif.empty() && !c.exifKept) || (!c.md.Xmp.empty() && !c.xmpKept) ||
                         (!c.md.Iptc.empty() && !c.iptcKept) || (!c.md.Icc.empty() && !c.iccKept);
    EXPECT_EQ(!io.Warning().empty(), dropped) << io.Warning();
    // Whatever was kept can be written again.
    io.SaveToFile(Path("again.jpg"));
    EXPECT_FALSE(io.Aborting()) << io.LastError();
  }
}

// ImageResourcesFromIptc wraps IPTC records and IptcFromImageResources unwraps them, giving an
// empty result for a damaged or short block.
TEST(MetadataBlocks, ImageResourcesRoundTripAndRejectOverruns) {
  const std::vector<uint8_t> iptc = {0x1C, 2, 25, 0, 5, 'b', 'o', 'a', 't', 's'};
  std::vector<uint8_t> wrapped = ImageResourcesFromIptc(iptc);
  EXPECT_EQ(IptcFromImageResources(wrapped.data(), wrapped.size()), iptc);
  wrapped[11] = 0xF0;  // the size now runs past the end
  EXPECT_TRUE(IptcFromImageResources(wrapped.data(), wrapped.size()).empty());
  // Only the first 5 bytes of the valid block are passed.
  EXPECT_TRUE(IptcFromImageResources(wrapped.data(), 5).empty());
}

// --- the content chooses the format ---------------------------------------------------------

TEST_F(TMetadataTest, ContentDecidesTheFormatWhateverTheExtension) {
  TPxBitmap image;
  iotest::MakeSixBlocks(image);
  const std::vector<uint8_t> png = iotest::Encode(ioPNG, image);
  const std::vector<uint8_t> jpeg = iotest::Encode(ioJPEG, image);
  const std::vector<uint8_t> tiff = iotest::Encode(ioTIFF, image);
  const std::vector<uint8_t> bmp = iotest::Encode(ioBMP, image);
  const std::vector<uint8_t> gif = iotest::Encode(ioGIF, image);
  const std::vector<uint8_t> webp = iotest::Encode(ioWEBP, image);
  const std::vector<uint8_t> avif = iotest::Encode(ioAVIF, image);
  // Each name's extension disagrees with, or is missing from, its content; e.g. "download.jpg"
  // holding PNG must load 48 wide as ioPNG.
  const struct {
    const char* name;
    const std::vector<uint8_t>* bytes;
    TIOFileType type;
  } cases[] = {
      {"download.jpg", &png, ioPNG}, {"photo.png", &jpeg, ioJPEG}, {"scan.bmp", &tiff, ioTIFF},
      {"a.gif", &bmp, ioBMP},        {"b.tif", &gif, ioGIF},       {"noextension", &png, ioPNG},
      {"c.txt", &jpeg, ioJPEG},      {"web.jpg", &webp, ioWEBP},   {"d.heic", &avif, ioAVIF},
      {"e.webp", &avif, ioAVIF},
  };
  for (const auto& c : cases) {
    Load(Write(c.name, *c.bytes));
    EXPECT_EQ(bitmap.Width(), 48) << c.name;
    EXPECT_EQ(io.Params.FileType, c.type) << c.name;
  }
  // Content with no mark of its own goes by the extension; what matches
  // nothing fails as before.
  const std::vector<uint8_t> tga = iotest::Encode(ioTGA, image);
  // TGA content is recognised through its extension here.
  Load(Write("picture.tga", tga));
  EXPECT_EQ(io.Params.FileType, ioTGA);
  // The .jpg extension picks the JPEG reader, whose own error is reported.
  io.LoadFromFile(Write("text.jpg", Bytes("just some text")));
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(io.LastError(), "Not a JPEG file.");
  // No format claims .txt, so the error names the extension.
  io.LoadFromFile(Write("text.txt", Bytes("just some text")));
  EXPECT_TRUE(io.Aborting());
  EXPECT_NE(io.LastError().find("No image format uses the extension"), std::string::npos);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// The screen's colour conversion: tables within one level of lcms2's own
// transform; profiles that are sRGB or unusable convert nothing.
TEST(ScreenColour, TablesFollowLcmsAndSrgbIsLeftAlone) {
  TScreenColour colour;
  ASSERT_TRUE(colour.SetProfile(iotest::WideGamutProfile()));
  ASSERT_TRUE(colour.HasTables());
  // One 256 by 256 RGB buffer: the first two channels cover all 65536 pairs and the third steps 0,
  // 5, ... 255, 52 passes in all.
  std::vector<uint8_t> fast(256 * 256 * 3);
  int worst = 0;
  for (int red = 0; red < 256; red += 5) {
    for (size_t i = 0; i < 256 * 256; ++i) {
      fast[3 * i] = static_cast<uint8_t>(i & 255);
      fast[3 * i + 1] = static_cast<uint8_t>(i >> 8);
      fast[3 * i + 2] = static_cast<uint8_t>(red);
    }
    std::vector<uint8_t> reference = fast;
    // Same input through the tables and through lcms2, width 256, height 256, stride 768 bytes.
    colour.Convert(fast.data(), 256, 256, 256 * 3);
    colour.ConvertWithLcms(reference.data(), 256, 256, 256 * 3);
    // The uint8_t values promote to int before subtracting, so a negative difference is not
    // wrapped; worst keeps the largest over every pass.
    for (size_t i = 0; i < fast.size(); ++i) worst = std::max(worst, std::abs(fast[i] - reference[i]));
  }
  EXPECT_LE(worst, 1);

  const std::vector<uint8_t> srgbBytes = iotest::SrgbProfile();
  // An sRGB profile, 600 bytes of 7 and an empty block are each refused.
  EXPECT_FALSE(colour.SetProfile(srgbBytes));
  EXPECT_FALSE(colour.SetProfile(std::vector<uint8_t>(600, 7)));
  EXPECT_FALSE(colour.SetProfile({}));
  uint8_t pixel[3] = {1, 2, 3};
  // After the refused profiles, Convert leaves the third channel at 3.
  colour.Convert(pixel, 1, 1, 3);
  EXPECT_EQ(pixel[2], 3);
}

}  // namespace
}  // namespace velmora
