/*
 * Checks how the main window writes its placement to the settings file on close and reads it back
 * on the next start, using the WindowTest fixture's NewWindow and a settings path under its data
 * folder. PlacementTest adds helpers that read the file whole and write it by hand. Tests can
 * therefore compare the exact text written, or feed values the reader must accept, correct or
 * reject. A final test passes a memory limit through the same file.
 */
#include <QFile>
#include <QDir>
#include <QToolButton>

#include "WindowFixture.h"

namespace velmora {
namespace {

class PlacementTest : public WindowTest {
protected:
  // Returns an empty string when the file cannot be opened, so a missing file compares unequal to
  // any expected text.
  QString Settings() const {
    QFile f(SettingsPath());
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll());
  }
  void WriteSettings(const char* text) {
    // Creates the settings folder first so the file can be opened for writing before any window
    // has run.
    QDir().mkpath(data.path() + "/Orbenly");
    QFile f(SettingsPath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
  }
};

TEST_F(PlacementTest, MissingFileCentresTheWindowAndCreatesTheFolder) {
  MainWindow& f = NewWindow();
  // With no settings file, the window uses FirstStartPlacement for its minimum width and creates
  // the settings folder.
  EXPECT_EQ(f.geometry(), FirstStartPlacement(f.minimumWidth()));
  EXPECT_FALSE(f.windowState() & Qt::WindowMaximized);
  EXPECT_TRUE(QDir(data.path() + "/Orbenly").exists());
}

TEST_F(PlacementTest, NormalWindowRoundTrips) {
  MainWindow& f = NewWindow();
  f.show();
  f.setGeometry(30, 40, 800, 520);
  // Closing writes the whole file: the Main section with the rectangle and flags, and the Save
  // section with the two strip ticks.
  f.close();
  EXPECT_FALSE(f.isVisible());
  EXPECT_EQ(Settings(),
            "[Main]\nLeft=30\nTop=40\nWidth=800\nHeight=520\nMaximized=0\nLayersPanel=0\n"
            "[Save]\nStripMetadata=0\nStripLocation=0\n");
  MainWindow& again = NewWindow();
  EXPECT_EQ(again.geometry(), QRect(30, 40, 800, 520));
  EXPECT_FALSE(again.windowState() & Qt::WindowMaximized);
}

TEST_F(PlacementTest, MaximizedAndMinimizedWindowsStoreTheRestoredRectangle) {
  struct Case {
    Qt::WindowState state;
    const char* maximized;
  };
  for (const Case c : {Case{Qt::WindowMaximized, "1"}, Case{Qt::WindowMinimized, "0"}}) {
    SCOPED_TRACE(c.maximized);
    MainWindow& f = NewWindow();
    f.setGeometry(50, 60, 800, 600);
    f.show();
    // Both states keep the rectangle set before showing; only the maximized state writes
    // Maximized=1.
    f.setWindowState(c.state);
    f.close();
    EXPECT_EQ(Settings(), QStringLiteral("[Main]\nLeft=50\nTop=60\nWidth=800\nHeight=600\n"
                                         "Maximized=%1\nLayersPanel=0\n"
                                         "[Save]\nStripMetadata=0\nStripLocation=0\n")
                              .arg(c.maximized));
  }
  // The next start applies the rectangle, then maximizes; restoring returns to it.
  WriteSettings("[Main]\nLeft=50\nTop=60\nWidth=800\nHeight=600\nMaximized=1\n");
  MainWindow& f = NewWindow();
  EXPECT_TRUE(f.windowState() & Qt::WindowMaximized);
  f.show();
  f.setWindowState(Qt::WindowNoState);
  EXPECT_EQ(f.geometry(), QRect(50, 60, 800, 600));
}

TEST_F(PlacementTest, StoredValuesAreReadWithTheirRules) {
  struct Case {
    const char* text;
    QRect geometry;  // null: the first start's placement
    bool maximized;
  };
  // Maximized=5 still reads as maximized; a zero width or a non-numeric height discards the
  // rectangle; keys outside Main are ignored; a rectangle smaller than the minimum size is
  // enlarged to it while keeping its position, including a negative left.
  for (const Case& c : {
           Case{"[Main]\nMaximized=5\n", QRect(), true},
           Case{"[Main]\nLeft=9\nTop=9\nWidth=0\nHeight=500\n", QRect(), false},
           Case{"[Main]\nLeft=9\nTop=9\nWidth=700\nHeight=wide\n", QRect(), false},
           Case{"[Other]\nLeft=9\nTop=9\nWidth=700\nHeight=500\n", QRect(), false},
           // too small: the smallest window
           Case{"[Main]\nLeft=-5\nTop=7\nWidth=100\nHeight=100\n", QRect(-5, 7, 0, 462), false},
       }) {
    SCOPED_TRACE(c.text);
    WriteSettings(c.text);
    MainWindow& f = NewWindow();
    // An expected width of 0 is replaced by the window's minimum width, which is known only once
    // the window exists.
    QRect want = c.geometry.isNull() ? FirstStartPlacement(f.minimumWidth()) : c.geometry;
    if (want.width() == 0) want.setWidth(f.minimumWidth());
    EXPECT_EQ(f.geometry(), want);
    EXPECT_EQ(bool(f.windowState() & Qt::WindowMaximized), c.maximized);
  }
}

TEST_F(PlacementTest, UnwritableSettingsAreReportedAndTheWindowClosesAnyway) {
  // A file where the settings folder belongs makes it unwritable for anyone.
  QFile blocker(data.path() + "/Orbenly");
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.write("x");
  blocker.close();
  MainWindow& f = NewWindow();
  f.show();
  // close still succeeds after the failed write, and the single message names the settings path.
  EXPECT_TRUE(f.close());
  EXPECT_FALSE(f.isVisible());
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0], "Unable to write to " + SettingsPath());
  // The blocking file is untouched and still holds its one byte.
  ASSERT_TRUE(blocker.open(QIODevice::ReadOnly));
  EXPECT_EQ(blocker.readAll(), "x");
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// The settings file's memory budget refuses, from the file's header, a
// picture whose conversion would need more, and says how to raise it.
TEST_F(PlacementTest, MemoryLimitFromTheSettingsRefusesLargePictures) {
  // With a 100 MB limit the 1600 x 1200 picture is refused and Start stays disabled, while an 8 x
  // 8 picture opens without any message.
  WriteSettings("[Limits]\nMaxMemoryMB=100\n");
  MainWindow& f = NewWindow();
  const QString large = Picture("large.png", 1600, 1200);
  // Messages from building the window are cleared so the count below covers only the open.
  dialogs.messages.clear();
  EXPECT_FALSE(f.openFile(large));
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_TRUE(dialogs.messages[0].contains("more than the 100 MB allowed; raise it with the MaxMemoryMB setting"))
      << dialogs.messages[0].toStdString();
  EXPECT_FALSE(f.startButton->isEnabled());
  dialogs.messages.clear();
  EXPECT_TRUE(f.openFile(Picture("small.png", 8, 8)));
  EXPECT_TRUE(dialogs.messages.empty());
}

}  // namespace
}  // namespace velmora
