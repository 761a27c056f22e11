// The file side of the conversion shared by the converter and the Python
// module: which paths count as the input, and failures that leave every
// file as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "conversion/FileConversion.h"
#include "imaging/ImageView.h"

namespace fs = std::filesystem;
using namespace velmora;

namespace {

// Each test gets its own folder under the system temporary directory, named from the process id
// and the test name, so tests and parallel runs of the binary never share files.
struct FileConversionTest : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("velmora-files-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clearing first means a folder left behind by an earlier run with the same pid and test name
    // starts out empty.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string Path(const std::string& name) const { return (dir / name).string(); }
  void Write(const std::string& name, const std::string& bytes) const {
    // Binary mode writes the bytes exactly as given, with no newline translation, so the PNG
    // signature below stays intact.
    std::ofstream(dir / name, std::ios::binary) << bytes;
  }
  std::string Read(const std::string& name) const {
    std::ifstream f(dir / name, std::ios::binary);
    // Reads the whole file into a string; a missing file yields an empty string because the stream
    // fails at once.
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
};

// SameFile must see through a `..` or `.` spelling and a symlink, and treat two spellings of a
// path that does not exist yet as the same. Distinct files, or one existing file and one missing
// one, must differ.
TEST_F(FileConversionTest, SameFileByInodeOrByPath) {
  Write("a.png", "a");
  Write("b.png", "b");
  fs::create_symlink(dir / "a.png", dir / "link.png");
  fs::create_directories(dir / "sub");
  const struct {
    std::string x, y;
    bool same;
  } cases[] = {
      {Path("a.png"), Path("a.png"), true},
      {Path("a.png"), Path("sub/../a.png"), true},
      {Path("a.png"), Path("./a.png"), true},
      {Path("a.png"), Path("link.png"), true},
      {Path("new.png"), Path("sub/../new.png"), true},  // neither there yet
      {Path("a.png"), Path("b.png"), false},
      {Path("a.png"), Path("new.png"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameFile(c.x, c.y), c.same) << c.x << " / " << c.y;
}

TEST_F(FileConversionTest, FailuresLeaveEveryFileAsItWas) {
  Write("broken.png", std::string("\x89PNG\r\n\x1a\n", 8) + "cut short");
  Write("old.png", "the previous output");
  TImageView view;
  PrepareBatchView(view);
  // the input itself as an output, through a link: refused before anything is read
  fs::create_symlink(dir / "broken.png", dir / "link.png");
  EXPECT_THROW(ConvertFile(view, Path("broken.png"), {{0, Path("link.png")}}, {}), std::invalid_argument);
  try {
    // The error must name the input as the file that failed, not the output.
    ConvertFile(view, Path("broken.png"), {{0, Path("old.png")}}, {});
    FAIL() << "a broken input converted";
  } catch (const EFileError& e) {
    EXPECT_EQ(e.File(), Path("broken.png"));
  }
  EXPECT_EQ(Read("old.png"), "the previous output");
  EXPECT_EQ(Read("broken.png"), std::string("\x89PNG\r\n\x1a\n", 8) + "cut short");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  // The three entries are broken.png, old.png and link.png.
  EXPECT_EQ(entries, 3);  // no temporary file left
}

}  // namespace
