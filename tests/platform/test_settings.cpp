/*
 * Tests TIniFile and the settings folder helpers, each in a fresh temporary folder. Every write
 * reaches the file at once, so each test reads the text back right after writing. Sections and
 * keys match regardless of case, only whole integers read as numbers, values that could not be
 * read back as written are refused, and an unwritable path throws without disturbing what is
 * there. CreateFolderPath builds missing folders and fails quietly, and SettingsFolder follows
 * XDG_DATA_HOME.
 */
#include <gtest/gtest.h>

#include <QByteArray>
#include <QTemporaryDir>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/Settings.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream writes and closes by the end of the statement.
void WriteAll(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

class IniFileTest : public ::testing::Test {
protected:
  // Removed with its contents when the fixture is destroyed.
  QTemporaryDir dir;
  fs::path Path(const char* name) const { return fs::path(dir.path().toStdString()) / name; }
};

TEST_F(IniFileTest, MissingFileReadsDefaults) {
  const TIniFile ini(Path("none.ini").string());
  EXPECT_EQ(ini.ReadInteger("Main", "Left", 0), 0);
  EXPECT_EQ(ini.ReadInteger("Main", "Width", -7), -7);
}

TEST_F(IniFileTest, KeysAreWrittenInOrderAndReadBack) {
  const std::string file = Path("VelmoraDemo.ini").string();
  {
    TIniFile ini(file);
    ini.WriteInteger("Main", "Left", 10);
    ini.WriteInteger("Main", "Top", -20);
    ini.WriteInteger("Main", "Width", 800);
    ini.WriteInteger("Main", "Height", 600);
    ini.WriteInteger("Main", "Maximized", 1);
  }
  EXPECT_EQ(ReadAll(file), "[Main]\nLeft=10\nTop=-20\nWidth=800\nHeight=600\nMaximized=1\n");
  // Rewriting keeps the order and replaces values in place.
  TIniFile again(file);
  // "main" and "LEFT" find "Main" and "Left"; the file keeps its original spelling.
  again.WriteInteger("main", "LEFT", 3);
  EXPECT_EQ(ReadAll(file), "[Main]\nLeft=3\nTop=-20\nWidth=800\nHeight=600\nMaximized=1\n");
  EXPECT_EQ(TIniFile(file).ReadInteger("MAIN", "top", 0), -20);
}

TEST_F(IniFileTest, ValuesThatAreNotIntegersReadAsDefault) {
  const fs::path file = Path("odd.ini");
  // Spaces around a value are trimmed, a leading + is accepted, and letters, empty values and
  // numbers out of int range read as the default.
  WriteAll(file,
           "; comment\n[Other]\nLeft=99\n[Main]\nLeft = 12 \nTop=abc\nWidth=12px\nHeight=\n"
           "Maximized=+5\nBig=99999999999\n");
  const TIniFile ini(file.string());
  EXPECT_EQ(ini.ReadInteger("Main", "Left", 0), 12);
  EXPECT_EQ(ini.ReadInteger("Main", "Top", 1), 1);
  EXPECT_EQ(ini.ReadInteger("Main", "Width", 2), 2);
  EXPECT_EQ(ini.ReadInteger("Main", "Height", 3), 3);
  EXPECT_EQ(ini.ReadInteger("Main", "Maximized", 0), 5);
  EXPECT_EQ(ini.ReadInteger("Main", "Big", 4), 4);
  // The same key in another section is read separately.
  EXPECT_EQ(ini.ReadInteger("Other", "Left", 0), 99);
}

TEST_F(IniFileTest, UnwritableFileThrowsAndKeepsTheOldFile) {
  // A plain file where the folder should be: no user, not even root, can
  // create anything inside it.
  const fs::path blocker = Path("blocker");
  WriteAll(blocker, "not a folder");
  // No folder can be created inside a regular file, so the write must fail.
  TIniFile inside((blocker / "VelmoraDemo.ini").string());
  try {
    inside.WriteInteger("Main", "Left", 1);
    FAIL() << "expected an exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to write to " + (blocker / "VelmoraDemo.ini").string());
  }
  // The blocking file is left as it was.
  EXPECT_EQ(ReadAll(blocker), "not a folder");

  // A folder standing where the file should be is not replaced.
  const fs::path folderAsFile = Path("taken.ini");
  fs::create_directory(folderAsFile);
  fs::path keep = folderAsFile / "keep";
  WriteAll(keep, "x");
  TIniFile taken(folderAsFile.string());
  // A folder at the file's path makes the write throw, and its contents survive.
  EXPECT_THROW(taken.WriteInteger("Main", "Left", 1), std::runtime_error);
  EXPECT_EQ(ReadAll(keep), "x");
}

TEST_F(IniFileTest, TextValuesRoundTripAndKeysCanBeRemoved) {
  const std::string file = Path("recent.ini").string();
  {
    TIniFile ini(file);
    ini.WriteInteger("Main", "Left", 1);
    ini.WriteString("Recent", "File1", "/photos/a b=c.jpg");
    ini.WriteString("Recent", "File2", "/photos/old.png");
    // Removing a present key drops it; removing an absent key changes nothing.
    ini.DeleteKey("Recent", "File2");
    ini.DeleteKey("Recent", "File9");
    // What the file could not give back as written is refused.
    for (const char* bad : {"two\nlines", " padded", "cr\r"})
      EXPECT_THROW(ini.WriteString("Recent", "File3", bad), std::invalid_argument) << bad;
  }
  // The "=" inside the value stays part of it, as the read below shows.
  EXPECT_EQ(ReadAll(file), "[Main]\nLeft=1\n[Recent]\nFile1=/photos/a b=c.jpg\n");
  const TIniFile again(file);
  EXPECT_EQ(again.ReadString("recent", "file1", ""), "/photos/a b=c.jpg");
  EXPECT_EQ(again.ReadString("Recent", "File2", "none"), "none");
}

class CreateFolderPathTest : public IniFileTest {};

TEST_F(CreateFolderPathTest, CreatesMissingParentsTopFirst) {
  const fs::path deep = Path("a") / "b" / "c";
  // Creates a, then b, then c.
  CreateFolderPath(deep.string());
  EXPECT_TRUE(fs::is_directory(deep));
}

TEST_F(CreateFolderPathTest, IgnoresOneTrailingSeparator) {
  const fs::path target = Path("x") / "y";
  CreateFolderPath(target.string() + "/");
  EXPECT_TRUE(fs::is_directory(target));
}

TEST_F(CreateFolderPathTest, ExistingFolderAndEmptyPathChangeNothing) {
  const fs::path existing = Path("here");
  fs::create_directory(existing);
  WriteAll(existing / "f", "1");
  CreateFolderPath(existing.string());
  // An empty path does nothing.
  CreateFolderPath("");
  EXPECT_EQ(ReadAll(existing / "f"), "1");
  // Only the file written before remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(existing), fs::directory_iterator()), 1);
}

TEST_F(CreateFolderPathTest, BlockedPathFailsQuietly) {
  const fs::path blocker = Path("file");
  WriteAll(blocker, "x");
  // Nothing throws, and nothing is made under the blocking file.
  EXPECT_NO_THROW(CreateFolderPath((blocker / "sub" / "deeper").string()));
  EXPECT_FALSE(fs::exists(blocker / "sub"));
}

TEST(SettingsFolderTest, IsTheDataFolderPlusOrbenly) {
  QTemporaryDir dir;
  // XDG_DATA_HOME is set only around the SettingsFolder call and then put back.
  const QByteArray old = qgetenv("XDG_DATA_HOME");
  qputenv("XDG_DATA_HOME", dir.path().toUtf8());
  const std::string folder = SettingsFolder();
  qputenv("XDG_DATA_HOME", old);
  EXPECT_EQ(folder, dir.path().toStdString() + "/Orbenly");
  // The file name is joined onto the folder it is given.
  EXPECT_EQ(SettingsFileName(folder), folder + "/VelmoraDemo.ini");
}

}  // namespace
}  // namespace velmora
