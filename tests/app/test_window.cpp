/*
 * Checks the main window as built and as it responds to opening, creating, zooming and saving
 * pictures, using the WindowTest fixture's NewWindow, ShownWindow and Open. Dialogs are answered
 * by the fixture's dialogs fake, which holds queued open and save answers and records messages and
 * modal dialogs. Several tests compare the status line exactly: the file name, pixel size, a dpi
 * figure and the zoom rounded to a whole percent.
 */
#include <QApplication>
#include <QList>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QToolButton>
#include <QWheelEvent>

#include <algorithm>

#include "WindowFixture.h"
#include "../io/MetadataTestUtil.h"
#include "app/About.h"
#include "processing/ImageProc.h"

namespace velmora {
namespace {

TEST_F(WindowTest, StartsWithEveryControlInItsInitialState) {
  MainWindow& f = NewWindow();
  EXPECT_EQ(f.windowTitle(), "Velmora Demo");
  EXPECT_EQ(f.font().family(), "Tahoma");
  EXPECT_EQ(f.font().pointSize(), 8);
  EXPECT_EQ(f.geometry(), FirstStartPlacement(f.minimumWidth()));
  EXPECT_GE(f.minimumWidth(), 642);
  EXPECT_EQ(f.minimumHeight(), 462);
  // At the smallest size no button of the top bar runs into the next.
  f.resize(f.minimumSize());
  f.show();
  QApplication::processEvents();
  QList<QToolButton*> buttons = f.topBar->findChildren<QToolButton*>();
  std::sort(buttons.begin(), buttons.end(), [](QToolButton* a, QToolButton* b) { return a->x() < b->x(); });
  for (qsizetype i = 1; i < buttons.size(); ++i) {
    EXPECT_LE(buttons[i - 1]->geometry().right(), buttons[i]->x()) << buttons[i]->objectName().toStdString();
  }
  EXPECT_LE(buttons.back()->geometry().right(), f.topBar->width());
  f.hide();

  struct Button {
    QToolButton* b;
    const char* caption;
    const char* hint;
    int width;
    bool enabled;
  };
  // Only Open starts enabled, since the rest need a picture; Revert and Start are wider than the
  // 45-pixel buttons.
  for (const Button& c : {Button{f.openButton, "Open", "Open Image", 45, true},
                          Button{f.saveButton, "Save", "Save Image", 45, false},
                          Button{f.printButton, "Print", "Print Image", 45, false},
                          Button{f.copyButton, "Copy", "Copy to Clipboard", 45, false},
                          Button{f.zoomInButton, "In", "Zoom In", 45, false},
                          Button{f.zoomOutButton, "Out", "Zoom Out", 45, false},
                          Button{f.zoom100Button, "100%", "Zoom 100%", 45, false},
                          Button{f.zoomFitButton, "Fit", "Fit to Window", 45, false},
                          Button{f.revertButton, "Revert", "Revert", 80, false},
                          Button{f.startButton, "Start Conversion", "Start Conversion", 143, false}}) {
    SCOPED_TRACE(c.caption);
    EXPECT_EQ(c.b->text(), c.caption);
    EXPECT_EQ(c.b->toolTip(), c.hint);
    EXPECT_EQ(c.b->size(), QSize(c.width, 45));
    EXPECT_EQ(c.b->isEnabled(), c.enabled);
    EXPECT_FALSE(c.b->icon().isNull());
  }
  EXPECT_EQ(f.openButton->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
  EXPECT_EQ(f.startButton->font().pointSize(), 10);
  EXPECT_EQ(f.topBar->height(), 55);
  EXPECT_EQ(f.optionsBar->height(), 31);

  EXPECT_EQ(f.autoEnhanceBox->text(), "Auto Enhance");
  EXPECT_FALSE(f.autoEnhanceBox->isChecked());
  EXPECT_FALSE(f.autoEnhanceBox->isEnabled());
  // Auto Enhance is left out of the Tab order.
  EXPECT_FALSE(f.autoEnhanceBox->focusPolicy() & Qt::TabFocus);
  ASSERT_EQ(f.lookCombo->count(), 13);
  EXPECT_EQ(f.lookCombo->currentIndex(), 0);
  EXPECT_EQ(f.lookCombo->itemText(0), "Classic Black & White");
  EXPECT_EQ(f.lookCombo->itemText(12), "FC + Shadow Detail");
  EXPECT_FALSE(f.lookCombo->isEnabled());
  EXPECT_EQ(f.opacityLabel->text(), "Opacity :");
  EXPECT_TRUE(f.opacityLabel->isHidden());
  EXPECT_FALSE(f.opacityLabel->isEnabled());
  EXPECT_EQ(f.opacitySlider->minimum(), 0);
  EXPECT_EQ(f.opacitySlider->maximum(), 255);
  EXPECT_EQ(f.opacitySlider->value(), 255);
  EXPECT_EQ(f.opacitySlider->tickPosition(), QSlider::NoTicks);
  EXPECT_TRUE(f.opacitySlider->isHidden());
  EXPECT_FALSE(f.opacitySlider->isEnabled());

  EXPECT_FALSE(f.pictureView->isEnabled());
  EXPECT_FALSE(f.pictureView->ScrollBars());
  EXPECT_EQ(f.View().Background, 8421504u);
  EXPECT_EQ(f.View().SelectionMaskDepth(), 8);
  EXPECT_EQ(f.View().SelectionIntensity(), 255);
  EXPECT_TRUE(f.View().LayersAutoUndo);
  EXPECT_FALSE(f.View().LayersSync);
  EXPECT_EQ(f.View().LayersCount(), 1);
  // Undo is kept in memory, recorded automatically and limited to 25 steps.
  TImageProc* proc = Proc(f.View());
  EXPECT_EQ(proc->UndoLocation(), pxMemory);
  EXPECT_TRUE(proc->AutoUndo);
  EXPECT_EQ(proc->UndoLimit(), 25);

  EXPECT_TRUE(f.sidePanel->isHidden());
  EXPECT_EQ(f.sidePanel->width(), 218);
  EXPECT_EQ(f.flattenedView->View().Background, 16777215u);
  EXPECT_TRUE(f.statusLine->text().isEmpty());
  EXPECT_EQ(f.statusLine->height(), 22);
  EXPECT_EQ(f.statusLine->alignment(), Qt::AlignCenter);
  EXPECT_TRUE(f.progressPanel->isHidden());
  EXPECT_EQ(f.progressPanel->size(), QSize(330, 124));
  EXPECT_EQ(f.cancelButton->text(), "Cancel");
  EXPECT_EQ(f.progressLabel->text(), "Conversion in progress, please wait ...");
  EXPECT_EQ(f.progressLabel->font().pointSize(), 12);
  EXPECT_TRUE(f.progressBar->isHidden());
  EXPECT_EQ(f.progressBar->size(), QSize(280, 19));

  QStringList popup;
  for (QAction* a : f.contextMenu->actions()) popup << (a->isSeparator() ? "-" : a->text());
  // Separators are listed as - so that the grouping of the entries is checked too.
  EXPECT_EQ(popup, (QStringList{"Rotate 90 CW", "Rotate 90 CCW", "Rotate 180", "-",
                                "Flip Horizontal", "Flip Vertical", "-", "About Velmora"}));
  EXPECT_EQ(f.pictureView->PopupMenu, f.contextMenu);
  // No menu bar: the menu button drops the main menu down.
  EXPECT_EQ(f.findChild<QMenuBar*>(), nullptr);
  ASSERT_TRUE(f.mainMenu);
  QStringList menus;
  for (QAction* a : f.mainMenu->actions()) menus << a->text();
  EXPECT_EQ(menus, (QStringList{"&File", "Edit", "Image", "Layer", "Select", "Filter", "View",
                                "Window", "Help"}));
}

// showAbout runs the box through the dialogs fake, which records it instead of blocking, so
// afterwards the box is not visible.
TEST_F(WindowTest, AboutBoxShowsModallyWithItsTexts) {
  MainWindow& f = NewWindow();
  f.showAbout();
  ASSERT_EQ(dialogs.modalShown.size(), 1u);
  EXPECT_EQ(dialogs.modalShown[0], f.aboutBox);
  EXPECT_EQ(f.aboutBox->windowTitle(), "About");
  EXPECT_EQ(f.aboutBox->size(), QSize(402, 200));
  EXPECT_EQ(f.aboutBox->ProductName->text(), "Velmora");
  EXPECT_EQ(f.aboutBox->Version->text(), "Version 1.0");
  EXPECT_EQ(f.aboutBox->Comments->text(), "Get more software from");
  EXPECT_TRUE(f.aboutBox->WebLink->text().contains(QString::fromLatin1(kVelmoraWebAddress)));
  EXPECT_FALSE(f.aboutBox->isVisible());
}

TEST_F(WindowTest, OpenReadiesTheWindowAndAppliesTheZoomRule) {
  MainWindow& f = ShownWindow();
  struct Case {
    const char* name;
    int w, h;
    const char* zoom;
  };
  // Pictures larger than the view are fitted into 400 x 350: 2000 x 300 gives 400 / 2000 = 20%,
  // and 300 x 2000 gives 350 / 2000 = 17.5%, shown as 18; a 300 x 200 picture stays at 100%.
  for (const Case c : {Case{"wide.png", 2000, 300, "20"}, Case{"tall.png", 300, 2000, "18"},
                       Case{"small.png", 300, 200, "100"}}) {
    SCOPED_TRACE(c.name);
    Open(f, Picture(c.name, c.w, c.h));
    EXPECT_EQ(f.statusLine->text(), QStringLiteral("%1 : %2 x %3 pixels : 300 dpi : %4%")
                                       .arg(c.name)
                                       .arg(c.w)
                                       .arg(c.h)
                                       .arg(c.zoom));
  }
  // The last case, small.png, leaves the view at 100%.
  EXPECT_DOUBLE_EQ(f.View().Zoom(), 100.0);
  EXPECT_TRUE(f.pictureView->isEnabled());
  EXPECT_TRUE(f.pictureView->ScrollBars());
  EXPECT_EQ(f.View().BackgroundStyle, pxbsSoftShadow);
  EXPECT_EQ(f.View().LayersCount(), 1);
  for (QToolButton* b : {f.saveButton, f.printButton, f.copyButton, f.zoomInButton,
                         f.zoomOutButton, f.zoom100Button, f.zoomFitButton, f.startButton})
    EXPECT_TRUE(b->isEnabled()) << b->text().toStdString();
  EXPECT_EQ(f.startButton->text(), "Start Conversion");
  EXPECT_FALSE(f.revertButton->isEnabled());
  EXPECT_TRUE(f.autoEnhanceBox->isEnabled());
  EXPECT_FALSE(f.lookCombo->isEnabled());
  EXPECT_FALSE(f.opacitySlider->isEnabled());
  EXPECT_FALSE(f.opacityLabel->isEnabled());
  EXPECT_TRUE(f.progressBar->isHidden());
  // Focus moves to the picture, and no override cursor is left after loading.
  EXPECT_EQ(f.focusWidget(), f.pictureView);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(WindowTest, CancelledOpenChangesNothing) {
  MainWindow& f = ShownWindow();
  Open(f, Picture("small.png", 300, 200));
  const QString status = f.statusLine->text();
  // The conversion makes ten layers and relabels Start, so the test can show that a cancelled open
  // keeps both.
  f.startConversion();
  dialogs.openAnswers.push_back(std::nullopt);
  f.openPicture();
  EXPECT_EQ(f.View().LayersCount(), 10);
  EXPECT_EQ(f.statusLine->text(), status);
  EXPECT_EQ(f.startButton->text(), "Conversion Done");
}

TEST_F(WindowTest, NewMakesAWhitePictureInTheCurrentLayerOnly) {
  MainWindow& f = ShownWindow();
  // New makes a 1000 x 1000 white bitmap; with no file behind it, the status stays empty and Save
  // and Start stay disabled.
  f.newPicture();
  EXPECT_TRUE(f.pictureView->isEnabled());
  const TPxBitmap* bmp = f.View().PxBitmap();
  ASSERT_EQ(bmp->Width(), 1000);
  ASSERT_EQ(bmp->Height(), 1000);
  for (auto [x, y] : {std::pair{0, 0}, {999, 999}, {500, 3}})
    EXPECT_EQ(bmp->GetPixel24(x, y), (TRGB{255, 255, 255}));
  EXPECT_DOUBLE_EQ(f.View().Zoom(), 35.0);  // fitted into 400 x 350
  EXPECT_TRUE(f.statusLine->text().isEmpty());
  EXPECT_FALSE(f.saveButton->isEnabled());
  EXPECT_FALSE(f.startButton->isEnabled());

  // After a conversion only the current layer (9) changes.
  Open(f, Picture("small.png", 300, 200));
  f.startConversion();
  const int undo = Proc(f.View())->UndoCount();
  f.newPicture();
  EXPECT_EQ(f.View().LayersCount(), 10);
  EXPECT_EQ(f.View().Layers(9)->Bitmap->Width(), 1000);
  EXPECT_EQ(f.View().Layers(0)->Bitmap->Width(), 300);
  // The undo count is unchanged, so replacing the current layer's picture is not recorded as an
  // undo step.
  EXPECT_EQ(Proc(f.View())->UndoCount(), undo);
}

TEST_F(WindowTest, ZoomButtonsStepTenPointsAndWriteTheStatusWithTwoBlanks) {
  MainWindow& f = ShownWindow();
  Open(f, Picture("p.png", 300, 200));
  f.zoomIn();
  // 10 points up from 100 gives 110; status written by the zoom buttons starts with two blanks,
  // unlike the status written on open.
  EXPECT_EQ(f.statusLine->text(), "  p.png : 300 x 200 pixels : 300 dpi : 110%");
  f.pictureView->SetZoom(15);
  f.zoomOut();
  // 15 - 10 = 5.
  EXPECT_DOUBLE_EQ(f.View().Zoom(), 5.0);
  f.pictureView->SetZoom(10);
  f.zoomOut();  // 0 is refused: the zoom stays, the line is rewritten
  EXPECT_DOUBLE_EQ(f.View().Zoom(), 10.0);
  EXPECT_EQ(f.statusLine->text(), "  p.png : 300 x 200 pixels : 300 dpi : 10%");
  f.zoom100();
  EXPECT_DOUBLE_EQ(f.View().Zoom(), 100.0);
  f.pictureView->SetZoom(300);
  f.zoomFit();
  EXPECT_DOUBLE_EQ(f.View().Zoom(), 133.33333333333334);  // 400 / 300
  EXPECT_EQ(f.statusLine->text(), "  p.png : 300 x 200 pixels : 300 dpi : 133%");
}

TEST_F(WindowTest, WheelZoomShowsTheZoomFromBeforeTheStep) {
  MainWindow& f = ShownWindow();
  Open(f, Picture("p.png", 300, 200));
  const QPointF at(100, 100);
  // One forward notch (an angle delta of 120) at the viewport's point 100, 100.
  QWheelEvent wheel(at, f.pictureView->viewport()->mapToGlobal(at), QPoint(), QPoint(0, 120),
                    Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(f.pictureView->viewport(), &wheel);
  EXPECT_GT(f.View().Zoom(), 100.0);
  EXPECT_EQ(f.statusLine->text(), "p.png : 300 x 200 pixels : 300 dpi : 100%");
}

TEST_F(WindowTest, AnExceptionInAHandlerIsShownAndTheWindowGoesOn) {
  MainWindow& f = ShownWindow();
  dialogs.openAnswers.push_back(files.path() + "/missing.png");
  f.openButton->click();
  ASSERT_EQ(dialogs.messages.size(), 1u);
  // The error text starts with the quoted path; the exception thrown inside the click handler ends
  // up as this message.
  EXPECT_TRUE(dialogs.messages[0].startsWith("Cannot open file \"" + files.path() + "/missing.png\"."))
      << dialogs.messages[0].toStdString();
  // The busy cursor is removed even though loading threw.
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  // The window still works.
  dialogs.openAnswers.push_back(Picture("p.png", 300, 200));
  f.openButton->click();
  // A later open works normally and adds no further message.
  EXPECT_EQ(f.statusLine->text(), "p.png : 300 x 200 pixels : 300 dpi : 100%");
  EXPECT_EQ(dialogs.messages.size(), 1u);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// A phone photo opens upright; Save writes it with its metadata and
// profile; the save options' metadata ticks are remembered.
TEST_F(WindowTest, PhonePhotoSavesUprightWithItsMetadataAndTheTicksAreRemembered) {
  // The stored picture carries an EXIF orientation of 6 and a wide-gamut ICC profile, and is
  // encoded as JPEG with the test helpers.
  TPxBitmap stored;
  iotest::MakeSixBlocks(stored);
  TImageIOParams params;
  params.Metadata.Exif = iotest::OrientationExif(6);
  params.Metadata.Icc = iotest::WideGamutProfile();
  const QString photo = files.path() + "/phone.jpg";
  iotest::WriteBytes(photo.toStdString(), iotest::Encode(ioJPEG, stored, params));

  MainWindow& f = ShownWindow();
  Open(f, photo);
  // Opening applies the orientation, so the view shows the picture 32 wide and 48 high.
  EXPECT_EQ(f.pictureView->View().PxBitmap()->Width(), 32);
  EXPECT_EQ(f.pictureView->View().PxBitmap()->Height(), 48);

  IO(f.flattenedView->View())->Params.StripLocation = true;  // as the options dialog sets it
  const QString saved = files.path() + "/saved.jpg";
  dialogs.saveAnswers.push_back(saved);
  f.saveAs();
  TPxBitmap back;
  TImageIO reader;
  reader.SetAttachedBitmap(&back);
  // With AutoOrient off the pixels are read as stored, so a width of 32 shows the file was written
  // upright.
  reader.Params.AutoOrient = false;
  reader.LoadFromFile(saved.toStdString());
  ASSERT_FALSE(reader.Aborting()) << reader.LastError();
  EXPECT_EQ(back.Width(), 32);  // stored upright
  // The ICC profile comes back unchanged and EXIF is still present, because StripMetadata stays
  // off.
  EXPECT_EQ(reader.Params.Metadata.Icc, params.Metadata.Icc);
  EXPECT_FALSE(reader.Params.Metadata.Exif.empty());

  // Closing writes the settings, so a new window reads StripLocation back as set and StripMetadata
  // as clear.
  f.close();
  MainWindow& again = NewWindow();
  EXPECT_TRUE(IO(again.flattenedView->View())->Params.StripLocation);
  EXPECT_FALSE(IO(again.flattenedView->View())->Params.StripMetadata);
}

}  // namespace
}  // namespace velmora
