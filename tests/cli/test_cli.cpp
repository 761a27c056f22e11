/*
 * Runs the converter binary end to end. Each test writes small inputs into its fixture folder,
 * runs the program through RunConvert, and checks the exit status, the text on standard error and
 * the files produced. Status 2 marks usage errors, 1 a run where some file failed, and 0 success.
 * Outputs are recognised by their leading magic bytes, or by the sizes and metadata the library's
 * own TImageIO reads back. Several tests feed one run's outputs to the next run as inputs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "CliTestUtil.h"
#include "io/ImageIO.h"
#include "io/MetadataTestUtil.h"

namespace fs = std::filesystem;
using namespace clitest;

// Each list must be refused with status 2 and a prefixed message: no arguments, look 13 past the
// last look 12, an unknown name, opacity 256, quality 0, an unknown format, jobs 0, an unknown
// option, an output with an unknown extension, and -o with no value.
TEST_F(CliTest, UsageErrorsExitWithTwo) {
  WriteBmp(dir / "a.bmp", 24, 16, 1);
  const std::string in = (dir / "a.bmp").string();
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--look", "13", in},
      {"--look", "Sepia", in},
      {"--opacity", "256", in},
      {"--quality", "0", in},
      {"--format", "xyz", "--all-looks", in},
      {"--jobs", "0", in},
      {"--frobnicate", in},
      {"-o", (dir / "out.unknown").string(), in},
      {"-o"},
  };
  for (const auto& args : bad) {
    Result r = RunConvert(args, dir);
    EXPECT_EQ(r.status, 2) << (args.empty() ? "(none)" : args[0]);
    EXPECT_NE(r.err.find("velmora-convert:"), std::string::npos);
  }
}

TEST_F(CliTest, ListsTheLooksAndHelp) {
  Result r = RunConvert({"--list-looks"}, dir);
  EXPECT_EQ(r.status, 0);
  std::string out = ReadFile(dir / "stdout.txt");
  // rfind from position 0 matches only at the start, so the list must begin with look 0, one
  // "index<TAB>name" line per look.
  EXPECT_EQ(out.rfind("0\tClassic Black & White\n", 0), 0u);
  EXPECT_NE(out.find("12\tFC + Shadow Detail\n"), std::string::npos);
  // The help run overwrites stdout.txt, so the next read sees the help text, not the look list.
  EXPECT_EQ(RunConvert({"--help"}, dir).status, 0);
  EXPECT_NE(ReadFile(dir / "stdout.txt").find("--all-looks"), std::string::npos);
}

TEST_F(CliTest, ConvertsOneFileByLookName) {
  WriteBmp(dir / "a.bmp", 24, 16, 1);
  fs::path out = dir / "a-out.png";
  Result r = RunConvert({"-q", "--look", "Sepia Toned Print", "-o", out.string(), (dir / "a.bmp").string()}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string png = ReadFile(out);
  ASSERT_GT(png.size(), 8u);
  // A PNG file starts with one byte and then the letters PNG.
  EXPECT_EQ(png.substr(1, 3), "PNG");
  // After a successful save, no file with .tmp in its name may remain in the folder.
  for (auto& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(CliTest, AllLooksNamesEveryOutput) {
  WriteBmp(dir / "cat.bmp", 20, 12, 2);
  fs::path outDir = dir / "looks";
  Result r = RunConvert({"-q", "--all-looks", "--format", "bmp", "-o", outDir.string(), (dir / "cat.bmp").string()}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  // Outputs are named stem-NN-name, with the look number in two digits and the look name
  // lower-cased as in classic-black-white.
  EXPECT_TRUE(fs::exists(outDir / "cat-00-classic-black-white.bmp"));
  EXPECT_TRUE(fs::exists(outDir / "cat-01-bw-shadow-detail.bmp"));
  EXPECT_TRUE(fs::exists(outDir / "cat-12-fc-shadow-detail.bmp"));
  EXPECT_EQ(std::distance(fs::directory_iterator(outDir), fs::directory_iterator{}), 13);
  // Different looks give different pictures.
  EXPECT_NE(ReadFile(outDir / "cat-00-classic-black-white.bmp"), ReadFile(outDir / "cat-02-sepia-toned-print.bmp"));
}

TEST_F(CliTest, OneBadFileAmongSeveralFailsAloneWithStatusOne) {
  WriteBmp(dir / "a.bmp", 16, 16, 1);
  WriteBmp(dir / "c.bmp", 16, 16, 3);
  // It starts like a BMP but is not one, and missing.png does not exist at all: two different
  // failures among four inputs.
  std::ofstream(dir / "b.bmp", std::ios::binary) << "BM this is not a bitmap";
  fs::path outDir = dir / "out";
  Result r = RunConvert({"-o", outDir.string(), (dir / "a.bmp").string(), (dir / "b.bmp").string(),
                         (dir / "missing.png").string(), (dir / "c.bmp").string()},
                        dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("velmora-convert: " + (dir / "b.bmp").string() + ": "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("velmora-convert: " + (dir / "missing.png").string() + ": "), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(outDir / "a.bmp"));
  EXPECT_TRUE(fs::exists(outDir / "c.bmp"));
  EXPECT_FALSE(fs::exists(outDir / "b.bmp"));
  // in a pipe: a line per finished file, and a summary naming the failures
  EXPECT_NE(r.err.find("/4] " + (dir / "a.bmp").string() + " -> " + (outDir / "a.bmp").string()),
            std::string::npos) << r.err;
  // The summary lists the failed inputs in the order given on the command line.
  const std::string summary = "2 of 4 files failed:\n  " + (dir / "b.bmp").string() + "\n  " +
                              (dir / "missing.png").string() + "\n";
  EXPECT_NE(r.err.find(summary), std::string::npos) << r.err;
  // quiet: no line per file, the summary still names the failures
  r = RunConvert({"-q", "-o", outDir.string(), (dir / "a.bmp").string(), (dir / "b.bmp").string(),
                  (dir / "missing.png").string()},
                 dir);
  EXPECT_EQ(r.status, 1);
  // With -q the progress lines, "/3]" for three inputs, are gone.
  EXPECT_EQ(r.err.find("/3]"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("2 of 3 files failed:\n  " + (dir / "b.bmp").string()), std::string::npos) << r.err;
}

TEST_F(CliTest, NeverOverwritesAnInput) {
  WriteBmp(dir / "a.bmp", 16, 16, 1);
  const std::string before = ReadFile(dir / "a.bmp");
  // An output path equal to the input is refused with status 1, and the input's bytes must stay as
  // they were.
  Result r = RunConvert({"-o", (dir / "a.bmp").string(), (dir / "a.bmp").string()}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("overwrite"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(dir / "a.bmp"), before);
  // Folder mode whose name would land on the input.
  r = RunConvert({"--format", "bmp", "-o", dir.string(), (dir / "a.bmp").string()}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadFile(dir / "a.bmp"), before);
}

TEST_F(CliTest, ParallelRunMatchesOneAtATime) {
  std::vector<std::string> inputs;
  for (int i = 0; i < 4; ++i) {
    fs::path p = dir / ("in" + std::to_string(i) + ".bmp");
    // The sizes are 24x18, 27x19, 30x20 and 33x21, so odd widths with row padding are covered too:
    // 27 pixels give 81 bytes, padded to 84.
    WriteBmp(p, 24 + i * 3, 18 + i, i * 17);
    inputs.push_back(p.string());
  }
  auto run = [&](const std::string& jobs, const fs::path& out) {
    std::vector<std::string> args = {"-q", "-a", "-l", "8", "--opacity", "100", "-j", jobs, "-o", out.string()};
    args.insert(args.end(), inputs.begin(), inputs.end());
    return RunConvert(args, dir);
  };
  // The same options with one job and with two must give byte-identical files for every input.
  ASSERT_EQ(run("1", dir / "one").status, 0);
  ASSERT_EQ(run("2", dir / "two").status, 0);
  for (int i = 0; i < 4; ++i) {
    std::string name = "in" + std::to_string(i) + ".bmp";
    std::string a = ReadFile(dir / "one" / name);
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, ReadFile(dir / "two" / name)) << name;
  }
}

TEST_F(CliTest, DumpsTheTenLayers) {
  WriteBmp(dir / "a.bmp", 16, 12, 5);
  Result r = RunConvert({"-q", "--dump-layers", (dir / "layers").string(), "-o", (dir / "a.png").string(),
                         (dir / "a.bmp").string()},
                        dir);
  ASSERT_EQ(r.status, 0) << r.err;
  for (int n = 0; n < 10; ++n) EXPECT_TRUE(fs::exists(dir / "layers" / ("layer-" + std::to_string(n) + ".png"))) << n;
}

// A folder given as input: its pictures, with -r those of its subfolders
// too at the same relative place; each keeps its own format unless
// --format says otherwise; the output folder inside is not read back.
TEST_F(CliTest, FolderInputsKeepFormatsAndRelativePaths) {
  // The converter itself makes the JPEG and PNG inputs, so the folder holds three formats plus a
  // text file that must be skipped.
  fs::create_directories(dir / "in" / "sub" / "deeper");
  WriteBmp(dir / "in" / "a.bmp", 20, 12, 1);
  ASSERT_EQ(RunConvert({"-q", "-o", (dir / "in" / "sub" / "b.jpg").string(), (dir / "in" / "a.bmp").string()}, dir).status, 0);
  ASSERT_EQ(RunConvert({"-q", "-o", (dir / "in" / "sub" / "deeper" / "c.png").string(), (dir / "in" / "a.bmp").string()}, dir).status, 0);
  std::ofstream(dir / "in" / "notes.txt") << "not a picture";
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> outputs;  // below the output folder
  };
  const Case cases[] = {
      {{}, {"a.bmp"}},
      {{"-r"}, {"a.bmp", "sub/b.jpg", "sub/deeper/c.png"}},
      {{"-r", "--format", "tga"}, {"a.tga", "sub/b.tga", "sub/deeper/c.tga"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.size());
    // The output folder sits inside the input folder and is cleared for each case; with -r the
    // expected lists show that none of its files are read back.
    const fs::path out = dir / "in" / "out";  // inside the input folder
    fs::remove_all(out);
    std::vector<std::string> args = {"-q", "-l", "8", "-o", out.string(), (dir / "in").string()};
    args.insert(args.begin(), c.options.begin(), c.options.end());
    Result r = RunConvert(args, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> got;
    for (auto& e : fs::recursive_directory_iterator(out))
      if (e.is_regular_file()) got.push_back(e.path().lexically_relative(out).string());
    // Directory iteration order is unspecified, so the names are sorted before comparing; the
    // expected lists are already in that order.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.outputs);
  }
  // a JPEG in gives a JPEG out
  const std::string jpeg = ReadFile(dir / "in" / "sub" / "b.jpg");
  RunConvert({"-q", "-r", "-o", (dir / "jpegs").string(), (dir / "in" / "sub").string()}, dir);
  // JPEG files begin with the same three marker bytes, so matching the input's prefix shows the
  // output is a JPEG.
  EXPECT_EQ(ReadFile(dir / "jpegs" / "b.jpg").substr(0, 3), jpeg.substr(0, 3));
  // a folder without pictures fails with the reason
  fs::create_directories(dir / "empty");
  Result r = RunConvert({"-q", "-o", (dir / "o").string(), (dir / "empty").string()}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no pictures in this folder"), std::string::npos) << r.err;
}

TEST_F(CliTest, SkipExistingLeavesOutputsThatAreThere) {
  WriteBmp(dir / "a.bmp", 16, 12, 1);
  WriteBmp(dir / "b.bmp", 16, 12, 2);
  const fs::path out = dir / "out";
  fs::create_directories(out);
  // The existing output's content is not a picture, so it is easy to tell whether it was kept or
  // replaced.
  std::ofstream(out / "a.bmp") << "kept";
  const std::vector<std::string> inputs = {(dir / "a.bmp").string(), (dir / "b.bmp").string()};
  // args is taken by value, so -o and the inputs can be appended to each call's own options.
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"-o", out.string()});
    args.insert(args.end(), inputs.begin(), inputs.end());
    return RunConvert(args, dir);
  };
  Result r = run({"--skip-existing"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(out / "a.bmp"), "kept");
  EXPECT_EQ(ReadFile(out / "b.bmp").substr(0, 2), "BM");
  EXPECT_NE(r.err.find("1 of 2 files converted"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("1 left as they were"), std::string::npos) << r.err;
  // Without --skip-existing, the same output is replaced by a real BMP.
  ASSERT_EQ(run({"-q"}).status, 0);
  EXPECT_EQ(ReadFile(out / "a.bmp").substr(0, 2), "BM");
}

#ifdef VELMORA_CONVERT_MAN
// Built only when the build names the generated page. Man pages write hyphens as \-, so the option
// names are searched with escaped hyphens.
TEST_F(CliTest, ManualPageIsWrittenFromTheHelp) {
  const std::string page = ReadFile(VELMORA_CONVERT_MAN);
  EXPECT_NE(page.find(".TH VELMORA-CONVERT"), std::string::npos) << page.substr(0, 200);
  for (const char* option : {"skip\\-existing", "recursive", "all\\-looks"})
    EXPECT_NE(page.find(option), std::string::npos) << option;
}
#endif

TEST_F(CliTest, WritesAndReadsWebPAndAvif) {
  WriteBmp(dir / "a.bmp", 40, 30, 1);
  // By the output's extension, then from those files as inputs.
  struct TStep {
    std::string in, out, magic;
    size_t magicAt;
  };
  // Each step converts the previous step's output. A WebP file carries WEBP at offset 8 of its
  // RIFF header, an AVIF file has the ftyp box type at 4 followed by the avif brand, and a PNG has
  // its letters at 1.
  const TStep steps[] = {{"a.bmp", "b.webp", "WEBP", 8}, {"b.webp", "c.avif", "ftypavif", 4}, {"c.avif", "d.png", "PNG", 1}};
  for (const TStep& s : steps) {
    Result r = RunConvert({"-q", "-o", (dir / s.out).string(), (dir / s.in).string()}, dir);
    ASSERT_EQ(r.status, 0) << s.out << ": " << r.err;
    EXPECT_EQ(ReadFile(dir / s.out).substr(s.magicAt, s.magic.size()), s.magic) << s.out;
  }
  // --format and --quality in folder mode: a lower quality makes a smaller file.
  for (const char* format : {"webp", "avif"}) {
    size_t sizes[2];
    for (int i = 0; i < 2; ++i) {
      const fs::path out = dir / (std::string(format) + std::to_string(i));
      // i = 0 uses quality 10 and i = 1 quality 95. Two inputs go in, but only a.<format> is
      // measured.
      Result r = RunConvert({"-q", "--look", "5", "--format", format, "--quality", i ? "95" : "10", "-o", out.string(),
                             (dir / "a.bmp").string(), (dir / "b.webp").string()},
                            dir);
      ASSERT_EQ(r.status, 0) << format << ": " << r.err;
      ASSERT_TRUE(fs::exists(out / (std::string("a.") + format))) << format;
      sizes[i] = fs::file_size(out / (std::string("a.") + format));
    }
    EXPECT_LT(sizes[0], sizes[1]) << format;
  }
  EXPECT_EQ(RunConvert({"--help"}, dir).status, 0);
  const std::string help = ReadFile(dir / "stdout.txt");
  for (const char* word : {"webp", "avif", "heic", "WebP and AVIF quality"})
    EXPECT_NE(help.find(word), std::string::npos) << word;
}

namespace {

// A phone-style JPEG: stored 48 x 32 lying on its side (EXIF orientation
// 6) with a wide-gamut profile; or with an EXIF block that is garbage.
void WritePhonePhoto(const fs::path& p, bool garbageExif) {
  // MakeSixBlocks fills the picture, and the EXIF gives orientation 6; with garbageExif it is
  // replaced by 12 filler bytes that form no EXIF block.
  velmora::TPxBitmap image;
  velmora::iotest::MakeSixBlocks(image);
  velmora::TImageIOParams params;
  params.Metadata.Exif = velmora::iotest::OrientationExif(6);
  if (garbageExif) params.Metadata.Exif.assign(12, 0xEE);
  params.Metadata.Icc = velmora::iotest::WideGamutProfile();
  velmora::iotest::WriteBytes(p.string(), velmora::iotest::Encode(velmora::ioJPEG, image, params));
}

// The written file as stored (no turning) and its metadata.
struct TWritten {
  int width = 0, height = 0;
  velmora::TImageMetadata metadata;
};

// AutoOrient is off, so Width and Height are as stored in the file, not as displayed; the loaded
// metadata comes back through io.Params.
TWritten ReadAsStored(const fs::path& p) {
  velmora::TPxBitmap bitmap;
  velmora::TImageIO io;
  io.SetAttachedBitmap(&bitmap);
  io.Params.AutoOrient = false;
  io.LoadFromFile(p.string());
  return {bitmap.Width(), bitmap.Height(), io.Params.Metadata};
}

}  // namespace

TEST_F(CliTest, PhonePhotosComeOutUprightWithTheirProfile) {
  WritePhonePhoto(dir / "phone.jpg", false);
  const std::string in = (dir / "phone.jpg").string();
  const auto icc = velmora::iotest::WideGamutProfile();
  struct TCase {
    std::vector<std::string> options;
    int width, height;
    bool exif;
  };
  // Auto-orient turns 48 x 32 into 32 x 48, and --no-auto-orient keeps the stored shape.
  // --strip-metadata drops the EXIF, --strip-location keeps it, and the ICC profile is expected in
  // every case.
  const TCase cases[] = {
      {{}, 32, 48, true},
      {{"--no-auto-orient"}, 48, 32, true},
      {{"--strip-metadata"}, 32, 48, false},
      {{"--strip-location"}, 32, 48, true},
  };
  for (const TCase& c : cases) {
    // Each case is written as JPEG, PNG and TIFF, one fixed name per format, replacing the
    // previous case's file.
    for (const char* ext : {"jpg", "png", "tif"}) {
      const fs::path out = dir / (std::string("out.") + ext);
      std::vector<std::string> args = c.options;
      args.insert(args.end(), {"-q", "-o", out.string(), in});
      const Result r = RunConvert(args, dir);
      ASSERT_EQ(r.status, 0) << r.err;
      // Nothing may appear on standard error at all: a well-formed photo gives no warning.
      EXPECT_EQ(r.err, "");
      // Written upright: orientation 1, so the file as stored is the picture.
      const TWritten w = ReadAsStored(out);
      EXPECT_EQ(w.width, c.width) << ext;
      EXPECT_EQ(w.height, c.height) << ext;
      EXPECT_EQ(!w.metadata.Exif.empty(), c.exif) << ext;
      EXPECT_EQ(w.metadata.Icc, icc) << ext;
    }
  }
}

TEST_F(CliTest, BadMetadataWarnsButConverts) {
  WritePhonePhoto(dir / "bad.jpg", true);
  const fs::path out = dir / "out.jpg";
  const Result r = RunConvert({"-q", "-o", out.string(), (dir / "bad.jpg").string()}, dir);
  // An unreadable EXIF block only warns: status 0, the warning names the file, and the ICC profile
  // still reaches the output.
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("bad.jpg: warning: The EXIF block cannot be read"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(out));
  EXPECT_EQ(ReadAsStored(out).metadata.Icc, velmora::iotest::WideGamutProfile());
}
