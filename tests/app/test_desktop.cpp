// The window as a desktop program: the menu button and shortcuts, files
// from the command line, drops and Open Recent, failures that change
// nothing, Cancel, before/after, fit on resize and the look thumbnails.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QMimeDatabase>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QTest>
#include <QToolButton>
#include <QUrl>

#include <string>
#include <vector>

#include "PanelFixture.h"
#include "processing/ImageProc.h"

namespace velmora {
namespace {

// Fixture for the desktop tests: adds to PanelTest helpers that find menu items, capture the
// window's state for before/after comparison, and write broken or arbitrary files into the test
// folder.
class DesktopTest : public PanelTest {
protected:
  // Shown and active, so that window shortcuts reach it.
  MainWindow& ActiveWindow() {
    // The wait is an EXPECT rather than an ASSERT, so the reference is returned even when
    // activation times out, and the later key checks report the failure.
    MainWindow& f = ShownWindow();
    f.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&f));
    return f;
  }

  // Returns the submenu of the first action whose text matches exactly, mnemonic ampersand
  // included, so the File menu must be asked for as "&File"; nullptr when none matches.
  static QMenu* Submenu(QMenu* menu, const QString& title) {
    for (QAction* a : menu->actions())
      if (a->menu() && a->text() == title) return a->menu();
    return nullptr;
  }
  // First action of any kind with exactly this text, or nullptr.
  static QAction* Item(QMenu* menu, const QString& text) {
    for (QAction* a : menu->actions())
      if (a->text() == text) return a;
    return nullptr;
  }

  // Everything a failed command must leave as it was.
  struct Snapshot {
    // Layer count, current layer index and the undo and redo depths of the view's processor.
    int layers, current, undo, redo;
    // Composite pixels of the view, so a change to any layer's content shows up.
    std::vector<uint8_t> composite;
    // Status line text, the start button's caption and the file name held by the open dialog.
    QString status, caption, fileName;
    // Enabled state of the start, revert and save buttons.
    bool start, revert, save;
    // The defaulted comparison checks all members, so a failed check says only that the snapshots
    // differ, not which field did.
    bool operator==(const Snapshot&) const = default;
  };
  // Brace initialisation fills the fields in declaration order, so this list must stay aligned
  // with Snapshot's members.
  static Snapshot Take(MainWindow& f) {
    TImageView& view = f.View();
    return {view.LayersCount(),        view.LayersCurrent(),
            Proc(view)->UndoCount(),   Proc(view)->RedoCount(),
            CompositeBytes(view),      f.statusLine->text(),
            f.startButton->text(),     f.openDialog.FileName,
            f.startButton->isEnabled(), f.revertButton->isEnabled(),
            f.saveButton->isEnabled()};
  }

  // Writes a real picture with Picture, then cuts the file to half its byte count; the 600 x 400
  // JPEG made below keeps only its first half.
  QString Truncated(const char* name, int w, int h) {
    const QString path = Picture(name, w, h);
    QFile file(path);
    EXPECT_TRUE(file.resize(file.size() / 2));
    return path;
  }
  QString Written(const char* name, const QByteArray& bytes) {
    // Writes raw bytes under the given name in the test folder, so the content need not match the
    // extension.
    const QString path = files.path() + "/" + QString::fromLatin1(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return path;
  }
};

TEST_F(DesktopTest, TheMenuButtonDropsTheMainMenuWithOpenRecentAndLayers) {
  MainWindow& f = ShownWindow();
  // The caption is a single character given by its code point, and the tooltip carries the name.
  EXPECT_EQ(f.menuButton->text(), QString(QChar(0x2630)));
  EXPECT_EQ(f.menuButton->toolTip(), "Menu");
  EXPECT_EQ(f.menuButton->menu(), f.mainMenu);
  EXPECT_EQ(f.menuButton->popupMode(), QToolButton::InstantPopup);
  // At the right end of the top bar.
  for (QToolButton* b : f.topBar->findChildren<QToolButton*>())
    EXPECT_LE(b->geometry().right(), f.menuButton->geometry().right()) << b->objectName().toStdString();

  // Top-level menus are compared in order; only File carries a mnemonic.
  QStringList menus;
  for (QAction* a : f.mainMenu->actions()) menus << a->text();
  EXPECT_EQ(menus, (QStringList{"&File", "Edit", "Image", "Layer", "Select", "Filter", "View",
                                "Window", "Help"}));
  QMenu* file = Submenu(f.mainMenu, "&File");
  ASSERT_NE(file, nullptr);
  QStringList items;
  // Separators appear as "-", so the list checks both the item order and where the groups break.
  for (QAction* a : file->actions()) items << (a->isSeparator() ? "-" : a->text());
  EXPECT_EQ(items, (QStringList{"New", "Open", "Open Recent", "-", "Close", "Save", "Save As...",
                                "Revert", "-", "Printer Setup", "Print Preview", "Print", "-",
                                "Exit"}));
  // The shortcuts as they stand; Print takes the desktop's own.
  struct Shortcut {
    QAction* action;
    QKeySequence keys;
  };
  // Each pair is compared as a QKeySequence, and the streamed action text names the item that
  // failed.
  for (const Shortcut& s : {Shortcut{f.newAction, QKeySequence("Ctrl+N")},
                            Shortcut{f.openAction, QKeySequence("Ctrl+O")},
                            Shortcut{f.closeAction, QKeySequence("Ctrl+W")},
                            Shortcut{f.saveAction, QKeySequence("Ctrl+S")},
                            Shortcut{f.saveAsAction, QKeySequence("Ctrl+Alt+S")},
                            Shortcut{f.exitAction, QKeySequence("Ctrl+Q")},
                            Shortcut{f.undoAction, QKeySequence("Ctrl+Z")},
                            Shortcut{f.redoAction, QKeySequence("Ctrl+R")},
                            Shortcut{f.cutAction, QKeySequence("Ctrl+X")},
                            Shortcut{f.copyAction, QKeySequence("Ctrl+C")},
                            Shortcut{f.pasteAction, QKeySequence("Ctrl+V")},
                            Shortcut{f.printAction, QKeySequence(QKeySequence::Print)},
                            Shortcut{f.layersPanelAction, QKeySequence("F7")},
                            Shortcut{f.cancelAction, QKeySequence("Esc")}})
    EXPECT_EQ(s.action->shortcut(), s.keys) << s.action->text().toStdString();
  QMenu* window = Submenu(f.mainMenu, "Window");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(Item(window, "Layers"), f.layersPanelAction);
  EXPECT_TRUE(f.layersPanelAction->isCheckable());
  // Items with no command behind them are shown but never enabled.
  EXPECT_FALSE(Item(window, "View Toolbar")->isEnabled());
  EXPECT_FALSE(Item(Submenu(f.mainMenu, "Select"), "All")->isEnabled());
}

TEST_F(DesktopTest, ItemsAreEnabledExactlyWhenTheirCommandCanRun) {
  MainWindow& f = ShownWindow();
  // With no picture open, every editing, history, layer and close command starts disabled; only
  // New and Open are available.
  for (QAction* a : {f.saveAction, f.copyAction, f.undoAction, f.redoAction, f.cutAction,
                     f.pasteAction, f.startAction, f.revertAction, f.cancelAction,
                     f.deleteLayerAction, f.flattenAction, f.originalAction, f.closeAction})
    EXPECT_FALSE(a->isEnabled()) << "before Open: " << a->text().toStdString();
  EXPECT_TRUE(f.openAction->isEnabled());
  EXPECT_TRUE(f.newAction->isEnabled());

  Open(f, Picture("p.png", 40, 30));
  for (QAction* a : {f.saveAction, f.copyAction, f.pasteAction, f.startAction, f.addLayerAction})
    EXPECT_TRUE(a->isEnabled()) << "after Open: " << a->text().toStdString();
  // Undo, redo and revert have nothing to act on right after opening, and the layer commands need
  // the stack that Start builds.
  for (QAction* a : {f.undoAction, f.redoAction, f.revertAction, f.deleteLayerAction,
                     f.flattenAction, f.originalAction})
    EXPECT_FALSE(a->isEnabled()) << "after Open: " << a->text().toStdString();

  // Start builds the ten-layer stack as one undo step, so undo, revert and the layer commands turn
  // on and Start itself turns off.
  f.startAction->trigger();
  ASSERT_EQ(f.View().LayersCount(), 10);
  for (QAction* a : {f.undoAction, f.revertAction, f.deleteLayerAction, f.flattenAction,
                     f.originalAction, f.moveLayerUpAction})
    EXPECT_TRUE(a->isEnabled()) << "after Start: " << a->text().toStdString();
  EXPECT_FALSE(f.startAction->isEnabled());
  EXPECT_FALSE(f.moveLayerDownAction->isEnabled());  // layer 9, the top, is current
  EXPECT_FALSE(f.redoAction->isEnabled());
  // The panel's delete button follows the menu action's enabled state.
  EXPECT_EQ(f.layerDeleteButton->isEnabled(), f.deleteLayerAction->isEnabled());

  f.undoAction->trigger();
  EXPECT_TRUE(f.redoAction->isEnabled());
  // With layer 0 current, deletion is disabled both in the menu and on the panel button.
  f.layerThumbs->UserClick(0);
  EXPECT_FALSE(f.deleteLayerAction->isEnabled());
  EXPECT_FALSE(f.layerDeleteButton->isEnabled());
}

TEST_F(DesktopTest, MenuShortcutsWorkAsWindowShortcuts) {
  MainWindow& f = ActiveWindow();
  const QString picture = Picture("p.png", 40, 30);
  // The fake dialog hands this path to Ctrl+O; the status line then reads name, size, resolution
  // and zoom.
  dialogs.openAnswers.push_back(picture);
  QTest::keyClick(&f, Qt::Key_O, Qt::ControlModifier);
  EXPECT_EQ(f.statusLine->text(), "p.png : 40 x 30 pixels : 300 dpi : 100%");

  // Clearing first means the size check can only pass if Ctrl+C put the picture on the clipboard.
  QGuiApplication::clipboard()->clear();
  QTest::keyClick(&f, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->image().size(), QSize(40, 30));

  const QString target = files.path() + "/saved.png";
  // Queued answer for the save dialog that Ctrl+S opens.
  dialogs.saveAnswers.push_back(target);
  QTest::keyClick(&f, Qt::Key_S, Qt::ControlModifier);
  EXPECT_EQ(QImage(target).size(), QSize(40, 30));

  // Undo and redo of a flip.
  f.flipHorizontalAction->trigger();
  // Ctrl+Z moves the flip to the redo list, and Ctrl+R brings the undo depth back to where it
  // stood after the flip.
  const int undo = Proc(f.View())->UndoCount();
  QTest::keyClick(&f, Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(Proc(f.View())->RedoCount(), 1);
  QTest::keyClick(&f, Qt::Key_R, Qt::ControlModifier);
  EXPECT_EQ(Proc(f.View())->UndoCount(), undo);

  // F7 shows and hides the layer panel.
  EXPECT_TRUE(f.sidePanel->isHidden());
  QTest::keyClick(&f, Qt::Key_F7);
  EXPECT_FALSE(f.sidePanel->isHidden());
  EXPECT_TRUE(f.layersPanelAction->isChecked());
  QTest::keyClick(&f, Qt::Key_F7);
  EXPECT_TRUE(f.sidePanel->isHidden());
  // No message box appeared during any of the shortcuts.
  EXPECT_TRUE(dialogs.messages.empty());
}

TEST_F(DesktopTest, TheLayerPanelIsRememberedInTheSettingsFile) {
  {
    // The first window shows the panel with F7 and is closed inside its own scope; the settings
    // file is then read back.
    MainWindow& f = ActiveWindow();
    QTest::keyClick(&f, Qt::Key_F7);
    f.close();
  }
  QSettings ini(SettingsPath(), QSettings::IniFormat);
  // The panel's visibility is stored as 1 under Main/LayersPanel, and a new window restores it
  // shown and checked.
  EXPECT_EQ(ini.value("Main/LayersPanel").toInt(), 1);
  MainWindow& again = ShownWindow();
  EXPECT_FALSE(again.sidePanel->isHidden());
  EXPECT_TRUE(again.layersPanelAction->isChecked());
}

TEST_F(DesktopTest, AFileFromTheCommandLineADropOrOpenRecentOpensLikeOpen) {
  MainWindow& f = ShownWindow();
  const QString first = Picture("first.png", 40, 30), second = Picture("second.png", 30, 20);
  // openFile is the entry used for command-line files and returns whether the picture was opened.
  ASSERT_TRUE(f.openFile(first));
  EXPECT_EQ(f.statusLine->text(), "first.png : 40 x 30 pixels : 300 dpi : 100%");
  EXPECT_TRUE(f.startButton->isEnabled());

  // A drop of a local file's URL; other URLs are not taken.
  QMimeData remote;
  // A non-file URL makes the window ignore the drag enter.
  remote.setUrls({QUrl("https://example.org/x.png")});
  QDragEnterEvent refused(QPoint(5, 5), Qt::CopyAction, &remote, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&f, &refused);
  EXPECT_FALSE(refused.isAccepted());
  QMimeData local;
  local.setUrls({QUrl::fromLocalFile(second)});
  QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &local, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&f, &enter);
  EXPECT_TRUE(enter.isAccepted());
  // Dropping the accepted local URL opens the file the way Open would.
  QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &local, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&f, &drop);
  EXPECT_EQ(f.statusLine->text(), "second.png : 30 x 20 pixels : 300 dpi : 100%");

  // Newest first, in the settings file too, and offered by the next window.
  EXPECT_EQ(f.recentFiles(), (QStringList{second, first}));
  QSettings ini(SettingsPath(), QSettings::IniFormat);
  // Keys are numbered from File1, which holds the newest entry.
  EXPECT_EQ(ini.value("Recent/File1").toString(), second);
  EXPECT_EQ(ini.value("Recent/File2").toString(), first);
  MainWindow& again = ShownWindow();
  EXPECT_EQ(again.recentFiles(), (QStringList{second, first}));
  QStringList names;
  // Menu items show only the file name, while recentFiles holds full paths.
  for (QAction* a : again.recentMenu->actions()) names << a->text();
  EXPECT_EQ(names, (QStringList{"second.png", "first.png"}));
  // Choosing the second item opens first.png and moves it to the front of the list.
  again.recentMenu->actions()[1]->trigger();
  EXPECT_EQ(again.statusLine->text(), "first.png : 40 x 30 pixels : 300 dpi : 100%");
  EXPECT_EQ(again.recentFiles(), (QStringList{first, second}));

  // Eight at most.
  for (int i = 0; i < 10; ++i) {
    // Ten opens against the kRecentCount limit: the oldest entries drop off and n9.png, opened
    // last, comes first.
    const std::string name = "n" + std::to_string(i) + ".png";
    ASSERT_TRUE(again.openFile(Picture(name.c_str(), 8, 8)));
  }
  EXPECT_EQ(again.recentFiles().size(), MainWindow::kRecentCount);
  EXPECT_TRUE(again.recentFiles().front().endsWith("n9.png"));
  EXPECT_TRUE(dialogs.messages.empty());
}

TEST_F(DesktopTest, AFileThatCannotBeOpenedIsNamedAndChangesNothing) {
  // A converted stack with look 4 applied gives the snapshot plenty of state that a failed open
  // must leave alone.
  MainWindow& f = Converted(64, 48);
  f.lookCombo->setCurrentIndex(4);
  f.applyLook();
  const Snapshot before = Take(f);
  struct Case {
    const char* what;
    QString path;
  };
  // Five ways to fail: a path that does not exist, a JPEG cut in half, text under a picture
  // extension, an extension with no reader, and a folder.
  for (const Case& c : {Case{"missing", files.path() + "/missing.png"},
                        Case{"truncated", Truncated("cut.jpg", 600, 400)},
                        Case{"not a picture", Written("text.png", "just some text")},
                        Case{"unknown extension", Written("p.xyz", "whatever")},
                        Case{"a folder", files.path()}}) {
    SCOPED_TRACE(c.what);
    dialogs.messages.clear();
    dialogs.openAnswers.push_back(c.path);
    f.openAction->trigger();
    // Exactly one message per failure, starting with the quoted path.
    ASSERT_EQ(dialogs.messages.size(), 1u);
    EXPECT_TRUE(dialogs.messages[0].startsWith("Cannot open file \"" + c.path + "\".")) << dialogs.messages[0].toStdString();
    EXPECT_TRUE(Take(f) == before);
    // The window stays in the Converted stage, with looks usable, progress hidden and no override
    // cursor left behind.
    EXPECT_EQ(f.stage(), MainWindow::Stage::Converted);
    EXPECT_TRUE(f.lookCombo->isEnabled());
    EXPECT_TRUE(f.progressBar->isHidden());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  }
  // From the command line too, before anything was opened.
  MainWindow& fresh = ShownWindow();
  dialogs.messages.clear();
  // cut.jpg is the truncated file made above; openFile returns false and the window stays as if
  // nothing had been opened: Start disabled, view disabled, empty status line.
  EXPECT_FALSE(fresh.openFile(files.path() + "/cut.jpg"));
  EXPECT_EQ(dialogs.messages.size(), 1u);
  EXPECT_FALSE(fresh.startButton->isEnabled());
  EXPECT_FALSE(fresh.pictureView->isEnabled());
  EXPECT_TRUE(fresh.statusLine->text().isEmpty());
}

TEST_F(DesktopTest, AFailedSaveSaysSoAndLeavesTheFileThatWasThere) {
  MainWindow& f = Converted();
  // An extension with no writer makes the save fail, and the existing file's bytes must remain.
  const QString kept = Written("kept.xyz", "precious");
  dialogs.saveAnswers.push_back(kept);
  f.saveAction->trigger();
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_TRUE(dialogs.messages[0].startsWith("Cannot save \"" + kept + "\".")) << dialogs.messages[0].toStdString();
  QFile file(kept);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), "precious");

  // A folder that is a file: nothing can be created there.
  const QString blocked = Written("plain", "x") + "/out.png";
  dialogs.saveAnswers.push_back(blocked);
  f.saveAction->trigger();
  ASSERT_EQ(dialogs.messages.size(), 2u);
  EXPECT_TRUE(dialogs.messages[1].contains(blocked)) << dialogs.messages[1].toStdString();
  EXPECT_EQ(f.stage(), MainWindow::Stage::Converted);
}

TEST_F(DesktopTest, RevertOfAFileThatHasGoneSaysSoAndKeepsTheStack) {
  MainWindow& f = Converted();
  const Snapshot before = Take(f);
  // Deleting the opened file from disk makes Revert fail; the message names the path, and the
  // whole snapshot, stack and history included, is unchanged, with Revert still enabled.
  ASSERT_TRUE(QFile::remove(f.openDialog.FileName));
  f.revertAction->trigger();
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_TRUE(dialogs.messages[0].contains(f.openDialog.FileName));
  EXPECT_TRUE(Take(f) == before);
  EXPECT_TRUE(f.revertAction->isEnabled());
}

TEST_F(DesktopTest, TheSaveDialogSuggestsStemAndLookInThePicturesFolder) {
  MainWindow& f = ShownWindow();
  // A picture in its own subfolder shows that the suggested save path is placed next to it.
  QDir(files.path()).mkdir("harbour");
  const QString photo = Picture("harbour/harbour.png", 40, 30);
  Open(f, photo);
  // nullopt cancels the save dialog; only the path it was offered, recorded in saveDirs, is
  // checked.
  dialogs.saveAnswers.push_back(std::nullopt);
  f.saveAction->trigger();
  // Before any look, the suggestion is the stem plus "-copy" with a .jpg extension.
  EXPECT_EQ(dialogs.saveDirs.back(), files.path() + "/harbour/harbour-copy.jpg");
  f.startAction->trigger();
  f.lookCombo->setCurrentIndex(2);
  f.applyLook();
  dialogs.saveAnswers.push_back(std::nullopt);
  f.saveAction->trigger();
  // After look 2 is applied, the look's name follows the stem in place of "-copy".
  EXPECT_EQ(dialogs.saveDirs.back(), files.path() + "/harbour/harbour-sepia-toned-print.jpg");
}

// The conversion reports progress often; Esc at report `at` stops it.
struct CancelCase {
  // Whether the auto-enhance box is checked when Start runs.
  bool autoEnhance;
  // One-based count of the progress report at which Esc is pressed.
  int at;
};

TEST_F(DesktopTest, CancelStopsTheConversionAndLeavesPictureStackAndHistoryAsBefore) {
  for (const CancelCase c : {CancelCase{true, 1}, CancelCase{true, 30}, CancelCase{false, 5},
                             CancelCase{false, 60}}) {
    SCOPED_TRACE(c.at);
    MainWindow& f = ActiveWindow();
    Open(f, Picture("p.png", 64, 48));
    f.flipVerticalAction->trigger();  // some history to keep
    f.autoEnhanceBox->setChecked(c.autoEnhance);
    TImageView& view = f.View();
    TImageProc* proc = Proc(view);
    const std::vector<uint8_t> picture = PixelBytes(*view.PxBitmap());
    std::vector<std::string> captions;
    // UndoCaption fills the string it is given, so emplace_back gives each entry its own slot.
    for (int i = 0; i < proc->UndoCount(); ++i) proc->UndoCaption(i, captions.emplace_back());
    const int redo = proc->RedoCount();
    int reports = 0;
    bool panelShown = false;
    // Runs at every progress report; at the chosen one it records whether the Cancel button is
    // visible and presses Esc while the conversion is still running.
    proc->OnProgress = [&](void*, int) {
      if (++reports != c.at) return;
      panelShown = f.cancelButton->isVisible();
      QTest::keyClick(&f, Qt::Key_Escape);
    };
    f.startAction->trigger();
    EXPECT_TRUE(panelShown);
    // After a cancel the view is back to the single opened layer, with its pixels, undo captions
    // and redo count unchanged and the window in Ready.
    EXPECT_EQ(view.LayersCount(), 1);
    EXPECT_EQ(view.LayersCurrent(), 0);
    EXPECT_EQ(PixelBytes(*view.PxBitmap()), picture);
    std::vector<std::string> after;
    for (int i = 0; i < proc->UndoCount(); ++i) proc->UndoCaption(i, after.emplace_back());
    EXPECT_EQ(after, captions);
    EXPECT_EQ(proc->RedoCount(), redo);
    EXPECT_EQ(f.stage(), MainWindow::Stage::Ready);
    EXPECT_TRUE(f.startButton->isEnabled());
    EXPECT_EQ(f.startButton->text(), "Start Conversion");
    EXPECT_TRUE(f.progressPanel->isHidden());
    EXPECT_TRUE(dialogs.messages.empty());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    // And the next Start converts in full.
    proc->OnProgress = nullptr;
    f.startAction->trigger();
    EXPECT_EQ(view.LayersCount(), 10);
  }
}

TEST_F(DesktopTest, BackslashOrTheOriginalToggleShowsThePictureAsOpened) {
  MainWindow& f = Converted();
  TImageView& view = f.View();
  const std::vector<uint8_t> converted = CompositeBytes(view);
  // The bottom layer's pixels, which the original view must show as the whole composite.
  const std::vector<uint8_t> layer0 = PixelBytes(*view.Layers(0)->Bitmap);
  const QString status = f.statusLine->text();
  f.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&f));

  // Holding backslash swaps in the original, sets the status to "Original" and disables looks;
  // releasing restores the converted composite and the earlier status.
  QTest::keyPress(&f, Qt::Key_Backslash);
  EXPECT_EQ(f.statusLine->text(), "Original");
  EXPECT_EQ(CompositeBytes(view), layer0);
  EXPECT_FALSE(f.lookCombo->isEnabled());
  QTest::keyRelease(&f, Qt::Key_Backslash);
  EXPECT_EQ(f.statusLine->text(), status);
  EXPECT_EQ(CompositeBytes(view), converted);

  // The toggle shows the same original view and stays on until something else ends it.
  f.originalButton->click();
  EXPECT_TRUE(f.originalButton->isChecked());
  EXPECT_EQ(CompositeBytes(view), layer0);
  // Any command ends it first.
  f.zoomInAction->trigger();
  EXPECT_FALSE(f.originalButton->isChecked());
  EXPECT_EQ(CompositeBytes(view), converted);
  EXPECT_TRUE(f.statusLine->text().startsWith("  "));
}

TEST_F(DesktopTest, AFittedPictureIsRefittedWhenTheWindowResizesAndAZoomedOneIsNot) {
  MainWindow& f = ShownWindow();
  Open(f, Picture("wide.png", 2000, 300));
  // The test picture is 2000 pixels wide, so a fitted zoom follows the view width: at 600 pixels
  // it is 600 / 2000 = 30%, which the status line also shows.
  EXPECT_DOUBLE_EQ(f.View().Zoom(), 20.0);
  f.pictureView->setFixedSize(600, 350);
  // The short wait lets the resize reach the view before the zoom is read.
  QTest::qWait(20);
  EXPECT_DOUBLE_EQ(f.View().Zoom(), 30.0);
  EXPECT_EQ(f.statusLine->text(), "wide.png : 2000 x 300 pixels : 300 dpi : 30%");
  // Zoom in takes 30% to 40%; after that a narrower view leaves the zoom alone.
  f.zoomInAction->trigger();
  f.pictureView->setFixedSize(400, 350);
  QTest::qWait(20);
  EXPECT_DOUBLE_EQ(f.View().Zoom(), 40.0);
  // Fit puts the view back in fitted mode, so a 500-pixel width gives 500 / 2000 = 25%.
  f.zoomFitAction->trigger();
  f.pictureView->setFixedSize(500, 350);
  QTest::qWait(20);
  EXPECT_DOUBLE_EQ(f.View().Zoom(), 25.0);
}

TEST_F(DesktopTest, EveryLookHasAThumbnailOfTheCurrentPicture) {
  MainWindow& f = ShownWindow();
  Open(f, Picture("p.png", 64, 48));
  // Before Start no look has a thumbnail.
  for (int i = 0; i < f.lookCombo->count(); ++i) EXPECT_TRUE(f.lookCombo->itemIcon(i).isNull());
  f.startAction->trigger();
  // Each icon is rendered at 48 x 32 and converted to RGB32 so that pixel colours and whole images
  // compare directly.
  const auto thumb = [&](int look) {
    return f.lookCombo->itemIcon(look).pixmap(QSize(48, 32)).toImage().convertToFormat(QImage::Format_RGB32);
  };
  for (int i = 0; i < f.lookCombo->count(); ++i) EXPECT_FALSE(thumb(i).isNull()) << i;
  // Black and white is grey; the high-contrast colour look is not.
  const QImage bw = thumb(0), colour = thumb(4);
  // The centre pixel of look 0 must have equal red, green and blue.
  const QColor grey = bw.pixelColor(bw.width() / 2, bw.height() / 2);
  EXPECT_EQ(grey.red(), grey.green());
  EXPECT_EQ(grey.green(), grey.blue());
  EXPECT_NE(bw, colour);

  // Refreshed when the pixels change.
  f.rotate180Action->trigger();
  EXPECT_NE(thumb(4), colour);
  f.revertAction->trigger();
  EXPECT_TRUE(f.lookCombo->itemIcon(4).isNull());
}

TEST(DesktopEntryTest, OpensFilesAndNamesEveryFormatTheOpenDialogReads) {
  // The desktop entry kept with the sources is read as text.
  QFile file(QStringLiteral(VELMORA_SOURCE_DIR "/assets/velmora.desktop"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(file.readAll());
  // %F lets the desktop pass several local files on one command line.
  EXPECT_TRUE(text.contains("\nExec=velmora %F\n"));
  const qsizetype at = text.indexOf("\nMimeType=");
  ASSERT_GE(at, 0);
  // "\nMimeType=" is 10 characters, so the value starts at at + 10 and runs to the next newline;
  // splitting on semicolons with empty parts skipped means a trailing semicolon adds nothing.
  const QStringList types = text.mid(at + 10, text.indexOf('\n', at + 1) - at - 10).split(';', Qt::SkipEmptyParts);
  QMimeDatabase db;
  for (const TFileFilter& filter : TOpenImageDialog::ImageFilters())
    for (const QString& pattern : filter.patterns.split(';', Qt::SkipEmptyParts)) {
      // Dropping the asterisk turns a pattern such as "*.png" into the name "x.png", whose type is
      // guessed from the extension alone and must appear in MimeType.
      const QMimeType type = db.mimeTypeForFile("x" + pattern.mid(1), QMimeDatabase::MatchExtension);
      // Names no desktop maps to a type, and two it gives to other formats
      // (Utah RLE, Visio templates) that a double-click must not send here.
      if (type.isDefault() || pattern == "*.rle" || pattern == "*.vst") continue;
      EXPECT_TRUE(types.contains(type.name())) << pattern.toStdString() << " " << type.name().toStdString();
    }
}

}  // namespace
}  // namespace velmora
