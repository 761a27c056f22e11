// TImageIO on an image view: the extension table, what a load delivers to
// the view, the error texts, and saving that never loses the old file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "IoTestUtil.h"
#include "io/ImageIO.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

using iotest::TempDir;

// Load and save tables differ: ".xif", ".pix" and ".HEIC" load but cannot be saved, ".win" saves
// as TGA but does not load; only the last extension counts, and a dot in a folder name is none.
TEST(ExtensionTable, ChoosesTheFormatByExtensionAloneInAnyCase) {
  struct TCase {
    const char* name;
    TIOFileType load, save;
  };
  const TCase cases[] = {
      {"a.tif", ioTIFF, ioTIFF},     {"a.TIFF", ioTIFF, ioTIFF},   {"a.fax", ioTIFF, ioTIFF},
      {"a.g3n", ioTIFF, ioTIFF},     {"a.G3F", ioTIFF, ioTIFF},    {"a.xif", ioTIFF, ioUnknown},
      {"a.gif", ioGIF, ioGIF},       {"a.JPG", ioJPEG, ioJPEG},    {"a.jpeg", ioJPEG, ioJPEG},
      {"a.jpe", ioJPEG, ioJPEG},     {"a.Jif", ioJPEG, ioJPEG},    {"a.pcx", ioPCX, ioPCX},
      {"a.bmp", ioBMP, ioBMP},       {"a.dib", ioBMP, ioBMP},      {"a.RLE", ioBMP, ioBMP},
      {"a.png", ioPNG, ioPNG},       {"a.tga", ioTGA, ioTGA},      {"a.targa", ioTGA, ioTGA},
      {"a.vda", ioTGA, ioTGA},       {"a.icb", ioTGA, ioTGA},      {"a.vst", ioTGA, ioTGA},
      {"a.pix", ioTGA, ioUnknown},   {"a.win", ioUnknown, ioTGA},  {"photo.jpeg.txt", ioUnknown, ioUnknown},
      {"noextension", ioUnknown, ioUnknown}, {"dir.png/file", ioUnknown, ioUnknown},
      {"a.", ioUnknown, ioUnknown},  {"a.psd", ioUnknown, ioUnknown},
      {"a.webp", ioWEBP, ioWEBP},    {"a.WebP", ioWEBP, ioWEBP},   {"a.avif", ioAVIF, ioAVIF},
      {"a.HEIC", ioHEIF, ioUnknown}, {"a.heif", ioHEIF, ioUnknown},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(FileTypeForLoadExtension(LowerExtension(c.name)), c.load) << c.name;
    EXPECT_EQ(FileTypeForSaveExtension(LowerExtension(c.name)), c.save) << c.name;
  }
}

TEST(DimensionLimits, RejectEmptyAndAbsurdPicturesBeforeAllocating) {
  struct TCase {
    int64_t w, h;
    bool ok;
  };
  // 16384 x 16384 is 268435456 pixels and passes, while 16385 x 16384 is 16384 pixels more and
  // fails; zero or negative sides fail, as do sides above kMaxImageSide or a product like
  // 2147483647 x 6.
  const TCase cases[] = {
      {1, 1, true},         {65535, 1, true},          {1, 65535, true},
      {16384, 16384, true},  // exactly 2^28 pixels
      {16385, 16384, false}, {0, 5, false},            {5, -1, false},
      {kMaxImageSide + 1, 1, false}, {2147483647, 6, false},
  };
  for (const TCase& c : cases) {
    std::string error;
    EXPECT_EQ(CheckDimensions(c.w, c.h, error), c.ok) << c.w << " x " << c.h;
    // A rejection always comes with a message, and an acceptance leaves error empty.
    EXPECT_EQ(error.empty(), c.ok);
  }
  // The limit can be lowered (fuzzing does); a file above it fails cleanly.
  SetMaxImagePixels(1000);
  iotest::TDecoded d = iotest::DecodeFile(iotest::TestData("bmp/valid/pal8.bmp"));
  // Reset before the checks so the lowered limit does not reach later tests; 0 restores
  // kDefaultMaxImagePixels, as the last check confirms.
  SetMaxImagePixels(0);
  EXPECT_EQ(d.status, lsFailed);
  EXPECT_NE(d.error.find("too large"), std::string::npos);
  EXPECT_EQ(MaxImagePixels(), kDefaultMaxImagePixels);
}

struct TViewFixture : testing::Test {
  TImageView view;
  // Members initialise in declaration order, so view exists before IO(view) is called here.
  TImageIO* io = IO(view);
  TempDir dir;
  // Counters fed by the view's callbacks set in SetUp; lastProgress starts at -1 so a load that
  // reports no progress is told apart from one that reports 0.
  int imageChanges = 0, repaints = 0, finishes = 0, lastProgress = -1;

  void SetUp() override {
    view.OnImageChange = [this](void*) { ++imageChanges; };
    view.OnRepaint = [this] { ++repaints; };
    view.OnProgress = [this](void*, int per) { lastProgress = per; };
    view.OnFinishWork = [this](void*) { ++finishes; };
  }
};

// Also pins the default save parameters that every later SaveToFile in these tests uses.
TEST_F(TViewFixture, IOIsCreatedOnceAndServesTheCurrentLayer) {
  EXPECT_EQ(IO(view), io);
  EXPECT_EQ(io->AttachedBitmap(), view.PxBitmap());
  EXPECT_FALSE(io->NativePixelFormat);
  const TImageIOParams& p = io->Params;
  EXPECT_FALSE(p.PSD_LoadLayers);
  EXPECT_TRUE(p.PSD_ReplaceLayers);
  EXPECT_EQ(p.JPEG_Quality, 80);
  EXPECT_EQ(p.TIFF_Compression, ioTIFF_UNCOMPRESSED);
  EXPECT_EQ(p.BMP_Compression, ioBMP_UNCOMPRESSED);
  EXPECT_EQ(p.PCX_Compression, ioPCX_RLE);
  EXPECT_EQ(p.PCX_Version, 5);
  EXPECT_EQ(p.PNG_Compression, 5);
  EXPECT_EQ(p.PNG_Filter, ioPNG_FILTER_NONE);
  EXPECT_FALSE(p.PNG_Interlaced);
  EXPECT_TRUE(p.TGA_Compressed);
  EXPECT_EQ(p.GIF_Version, "GIF89a");
}

TEST_F(TViewFixture, LoadDeliversPictureDpiAndNotifications) {
  io->LoadFromFile(iotest::TestData("png/valid/hopper.png"));
  EXPECT_FALSE(io->Aborting());
  TPxBitmap* b = view.PxBitmap();
  EXPECT_EQ(b, view.CurrentLayer()->Bitmap);
  EXPECT_EQ(b->Width(), 128);
  EXPECT_EQ(b->Height(), 128);
  EXPECT_EQ(b->PixelFormat(), px24RGB);
  EXPECT_FALSE(b->HasAlphaChannel());
  // 3779 pixels per metre times 0.0254 is 95.99 dpi, which the loader rounds to 96.
  EXPECT_EQ(view.DpiX, 96);  // 3779 px/m rounds up
  EXPECT_EQ(io->Params.DpiY, 96);
  EXPECT_EQ(io->Params.FileType, ioPNG);
  EXPECT_EQ(io->Params.FileName, iotest::TestData("png/valid/hopper.png"));
  // A good load gives one image change and one finish, with progress ending at 100.
  EXPECT_EQ(imageChanges, 1);
  EXPECT_GE(repaints, 1);
  EXPECT_EQ(lastProgress, 100);
  EXPECT_EQ(finishes, 1);
}

TEST_F(TViewFixture, FileWithoutResolutionShows300Dpi) {
  // Preset to 72 so the 300 below must come from the load and not from earlier state.
  view.DpiX = view.DpiY = 72;
  io->LoadFromFile(iotest::TestData("tga/valid/200x32_rgb_bl_raw.tga"));
  EXPECT_EQ(view.DpiX, 300);
  EXPECT_EQ(view.DpiY, 300);
  // Less than 2 dpi counts as none, per axis.
  io->LoadFromFile(iotest::TestData("bmp/invalid/baddens1.bmp"));
  // The X density is kept while the Y axis, under 2 dpi, falls back to 300: the rule is applied to
  // each axis on its own.
  EXPECT_EQ(view.DpiX, 762000);
  EXPECT_EQ(view.DpiY, 300);
}

TEST_F(TViewFixture, BlackWhiteAndAlphaPicturesKeepTheirKind) {
  // A G4 TIFF stays 1-bit; a transparent PNG becomes 24-bit plus a separate alpha channel, and the
  // following JPEG load drops that alpha.
  io->LoadFromFile(iotest::TestData("tiff/valid/hopper_g4.tif"));
  EXPECT_EQ(view.PxBitmap()->PixelFormat(), px1g);
  io->LoadFromFile(iotest::TestData("png/valid/transparent.png"));
  EXPECT_EQ(view.PxBitmap()->PixelFormat(), px24RGB);
  EXPECT_TRUE(view.PxBitmap()->HasAlphaChannel());
  io->LoadFromFile(iotest::TestData("jpeg/valid/hopper.jpg"));
  EXPECT_FALSE(view.PxBitmap()->HasAlphaChannel());
}

TEST_F(TViewFixture, CapitalExtensionLoadsLikeLowerCase) {
  io->LoadFromFile(dir.Copy("jpeg/valid/hopper.jpg", "photo.JPG"));
  ASSERT_FALSE(io->Aborting());
  // Copied because the next load replaces the layer's bitmap.
  auto upper = std::make_unique<TPxBitmap>(*view.PxBitmap());
  io->LoadFromFile(iotest::TestData("jpeg/valid/hopper.jpg"));
  ASSERT_EQ(upper->Width(), view.PxBitmap()->Width());
  for (int y = 0; y < upper->Height(); ++y)
    ASSERT_EQ(0, std::memcmp(upper->GetRow(y), view.PxBitmap()->GetRow(y), size_t(upper->Width()) * 3));
}

// Content of no format under an unknown extension, undecodable content
// and empty names load nothing and leave the layer untouched; only
// Aborting tells.
TEST_F(TViewFixture, LoadsThatCannotDecodeChangeNothing) {
  // A known picture is loaded first so that any change to its width or corner pixel would show.
  io->LoadFromFile(iotest::TestData("gif/valid/hopper.gif"));
  const int width = view.PxBitmap()->Width();
  const TRGB corner = view.PxBitmap()->GetPixel24(0, 0);
  // Reset so only the failing loads below are counted.
  imageChanges = finishes = 0;
  iotest::WriteBytes(dir / "notes.txt", {'n', 'o', 't', 'e', 's'});
  // The same five text bytes under a known and an unknown extension.
  iotest::WriteBytes(dir / "notes.jpg", {'n', 'o', 't', 'e', 's'});
  const std::string names[] = {
      dir / "notes.txt",
      dir / "notes.jpg",  // no picture of any format
      dir.Copy("png/invalid/bug793470-crasher.png", "huge.png"),
      "",
  };
  for (const std::string& name : names) {
    io->LoadFromFile(name);
    // Each failure only sets Aborting; no exception escapes, unlike the missing file in the next
    // test.
    EXPECT_TRUE(io->Aborting()) << name;
    EXPECT_EQ(view.PxBitmap()->Width(), width);
    EXPECT_EQ(view.PxBitmap()->GetPixel24(0, 0), corner);
  }
  EXPECT_EQ(imageChanges, 0);
  EXPECT_EQ(finishes, 0);
}

TEST_F(TViewFixture, TruncatedFileSetsAbortingButKeepsThePicture) {
  io->LoadFromFile(iotest::TestData("pcx/invalid/mono_truncated.pcx"));
  EXPECT_TRUE(io->Aborting());
  EXPECT_FALSE(io->LastError().empty());
  EXPECT_EQ(view.PxBitmap()->Width(), 581);
  EXPECT_EQ(view.PxBitmap()->Height(), 400);
  EXPECT_EQ(imageChanges, 1);
}

TEST_F(TViewFixture, MissingFileRaisesTheOpenErrorWithFullPath) {
  // A relative name is passed, yet the message must show the absolute path, followed by the
  // system's reason.
  const std::string rel = fs::relative(dir / "missing.png").string();
  try {
    io->LoadFromFile(rel);
    FAIL() << "no error";
  } catch (const EImageIOError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open file \"" + dir / "missing.png" + "\". No such file or directory");
  }
  // A folder with a picture's name cannot be opened as a file either and throws the same error
  // type.
  fs::create_directory(dir / "folder.png");
  EXPECT_THROW(io->LoadFromFile(dir / "folder.png"), EImageIOError);
}

TEST_F(TViewFixture, UncreatableFileRaisesTheCreateError) {
  io->LoadFromFile(iotest::TestData("png/valid/hopper.png"));
  const std::string target = dir / "no/such/folder/out.png";
  try {
    io->SaveToFile(target);
    FAIL() << "no error";
  } catch (const EImageIOError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot create file \"" + target + "\". No such file or directory");
  }
  fs::create_directory(dir / "sub.png");
  EXPECT_THROW(io->SaveToFile(dir / "sub.png"), EImageIOError);
}

TEST_F(TViewFixture, SaveWritesTheCurrentLayerOnly) {
  io->LoadFromFile(iotest::TestData("png/valid/hopper.png"));
  // The added layer becomes current and is filled; only that layer must end up in the file.
  view.LayersAdd(40, 30, px24RGB);
  view.PxBitmap()->Fill(RGBToColor(10, 200, 30));
  const std::string out = dir / "layer.png";
  io->SaveToFile(out);
  ASSERT_FALSE(io->Aborting()) << io->LastError();
  iotest::TDecoded d = iotest::DecodeFile(out);
  ASSERT_EQ(d.status, lsOk);
  EXPECT_EQ(d.image->Width(), 40);
  EXPECT_EQ(iotest::Pixel(*d.image, 5, 5), (TRGB{30, 200, 10}));
  // The target did not exist before, so one entry shows any temporary file was removed or renamed
  // onto it.
  EXPECT_EQ(dir.Entries(), 1u);  // no temporary file left behind
}

TEST_F(TViewFixture, FailedSaveLeavesTheOldFileIntact) {
  const std::string target = dir / "keep.jpg";
  iotest::WriteBytes(target, {1, 2, 3, 4});
  // Wider than JPEG allows: the writer fails after the file was begun.
  view.PxBitmap()->Allocate(65501, 1, px24RGB);
  io->SaveToFile(target);
  EXPECT_TRUE(io->Aborting());
  // The old bytes survive with no extra file, so the picture must be written elsewhere and replace
  // the target only on success.
  EXPECT_EQ(iotest::ReadBytes(target), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(dir.Entries(), 1u);
  // An extension no writer knows writes nothing at all.
  io->SaveToFile(dir / "picture.pix");
  EXPECT_TRUE(io->Aborting());
  EXPECT_EQ(dir.Entries(), 1u);
}

TEST_F(TViewFixture, SaveReplacesAnExistingFileAndKeepsItsPermissions) {
  io->LoadFromFile(iotest::TestData("gif/valid/hopper.gif"));
  const std::string target = dir / "out.bmp";
  iotest::WriteBytes(target, {1, 2, 3});
  // A mode that must carry over to the replacing file.
  chmod(target.c_str(), 0640);
  io->SaveToFile(target);
  ASSERT_FALSE(io->Aborting()) << io->LastError();
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Width 128 shows the new BMP replaced the three junk bytes.
  EXPECT_EQ(iotest::DecodeFile(target).image->Width(), 128);
}

TEST_F(TViewFixture, SaveThroughALinkReplacesTheFileItNames) {
  io->LoadFromFile(iotest::TestData("gif/valid/hopper.gif"));
  const std::string real = dir / "real.png", link = dir / "link.png";
  iotest::WriteBytes(real, {1, 2, 3});
  fs::create_symlink(real, link);
  io->SaveToFile(link);
  ASSERT_FALSE(io->Aborting()) << io->LastError();
  // The link must stay a link while the file it names receives the picture.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(iotest::DecodeFile(real).image->Width(), 128);
}

TEST_F(TViewFixture, NewFileGetsTheUsualModeForTheUmask) {
  io->LoadFromFile(iotest::TestData("gif/valid/hopper.gif"));
  // umask 027 removes write for the group and all rights for others, giving 0640 for a plain new
  // file; the old mask is restored right after the save.
  const mode_t old = umask(027);
  io->SaveToFile(dir / "new.tga");
  umask(old);
  struct stat st;
  ASSERT_EQ(stat((dir / "new.tga").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(TViewFixture, ReadOnlyTargetIsNotReplaced) {
  // Root is not held back by permission bits, so the expected refusal would not happen.
  if (geteuid() == 0) GTEST_SKIP() << "root may write anything";
  io->LoadFromFile(iotest::TestData("gif/valid/hopper.gif"));
  const std::string target = dir / "ro.png";
  iotest::WriteBytes(target, {9, 9});
  chmod(target.c_str(), 0444);
  // The save must throw rather than replace a 0444 file, and leave its bytes unchanged.
  EXPECT_THROW(io->SaveToFile(target), EImageIOError);
  EXPECT_EQ(iotest::ReadBytes(target), (std::vector<uint8_t>{9, 9}));
}

TEST_F(TViewFixture, ImportAddsTheFileAsANewCurrentLayer) {
  io->LoadFromFile(iotest::TestData("png/valid/hopper.png"));
  ASSERT_FALSE(io->Params.PSD_LoadLayers);
  // With one layer present, the imported one gets index 1.
  const int index = io->Import(iotest::TestData("tga/valid/200x32_rgb_bl_raw.tga"));
  ASSERT_EQ(index, 1);
  EXPECT_EQ(view.LayersCount(), 2);
  EXPECT_EQ(view.LayersCurrent(), 1);
  TPxLayer* layer = view.Layers(1);
  EXPECT_EQ(layer->Bitmap->Width(), 200);
  EXPECT_EQ(view.PxBitmap(), layer->Bitmap);
  EXPECT_TRUE(layer->Cropped);
  EXPECT_TRUE(layer->Selectable);
  EXPECT_FALSE(layer->Locked);
  EXPECT_EQ(view.Layers(0)->Bitmap->Width(), 128);
  // Import switches PSD_LoadLayers on, checked off before.
  EXPECT_TRUE(io->Params.PSD_LoadLayers);
}

TEST_F(TViewFixture, LayersAddFromFilePlacesTheNewLayer) {
  // The new layer takes the given offsets, negative ones included.
  const int index = view.LayersAdd(iotest::TestData("bmp/valid/pal8.bmp"), 12, -7);
  ASSERT_EQ(index, 1);
  EXPECT_EQ(view.Layers(1)->PosX, 12);
  EXPECT_EQ(view.Layers(1)->PosY, -7);
  EXPECT_EQ(view.PxBitmap()->Width(), 127);
  // A file that does not decode adds no layer; one that cannot be opened throws.
  iotest::WriteBytes(dir / "x.gif", {'G', 'I', 'F', '?'});
  // Bytes that do not decode return -1 and add no layer, without throwing.
  EXPECT_EQ(view.LayersAdd(dir / "x.gif", 0, 0), -1);
  EXPECT_THROW(view.LayersAdd(dir / "absent.gif", 0, 0), EImageIOError);
  // Still two layers: neither failed add changed the count.
  EXPECT_EQ(view.LayersCount(), 2);
}

}  // namespace
}  // namespace velmora
