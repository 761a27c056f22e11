#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QScrollArea>
#include <QSlider>
#include <QToolButton>
#include <QWheelEvent>

#include "WindowFixture.h"
#include "../io/MetadataTestUtil.h"
#include "app/About.h"
#include "processing/ImageProc.h"

namespace velmora {
namespace {

TEST_F(WindowTest, StartsWithEveryControlInItsInitialState) {
  TForm1& f = NewForm();
  EXPECT_EQ(f.windowTitle(), "Velmora Demo");
  EXPECT_EQ(f.font().family(), "Tahoma");
  EXPECT_EQ(f.font().pointSize(), 8);
  EXPECT_EQ(f.geometry(), QRect(0, 0, 642, 462));
  EXPECT_EQ(f.minimumSize(), QSize(642, 462));

  struct Button {
    QToolButton* b;
    const char* caption;
    const char* hint;
    int width;
    bool enabled;
  };
  for (const Button& c : {Button{f.OpenButton, "Open", "Open Image", 45, true},
                          Button{f.SaveButton, "Save", "Save Image", 45, false},
                          Button{f.PrintButton, "Print", "Print Image", 45, false},
                          Button{f.CopyButton, "Copy", "Copy to Clipboard", 45, false},
                          Button{f.ZoomInButton, "In", "Zoom In", 45, false},
                          Button{f.ZoomOutButton, "Out", "Zoom Out", 45, false},
                          Button{f.Zoom100Button, "100%", "Zoom 100%", 45, false},
                          Button{f.ZoomFitButton, "Fit", "Fit to Window", 45, false},
                          Button{f.RevertButton, "Revert", "Revert", 80, false},
                          Button{f.StartButton, "Start Conversion", "Start Conversion", 143, false}}) {
    SCOPED_TRACE(c.caption);
    EXPECT_EQ(c.b->text(), c.caption);
    EXPECT_EQ(c.b->toolTip(), c.hint);
    EXPECT_EQ(c.b->size(), QSize(c.width, 45));
    EXPECT_EQ(c.b->isEnabled(), c.enabled);
    EXPECT_FALSE(c.b->icon().isNull());
  }
  EXPECT_EQ(f.OpenButton->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
  EXPECT_EQ(f.StartButton->font().pointSize(), 10);
  EXPECT_EQ(f.TopBar->height(), 55);
  EXPECT_EQ(f.OptionsPanel->height(), 31);

  EXPECT_EQ(f.AutoEnhance->text(), "Auto Enhance");
  EXPECT_FALSE(f.AutoEnhance->isChecked());
  EXPECT_FALSE(f.AutoEnhance->isEnabled());
  EXPECT_FALSE(f.AutoEnhance->focusPolicy() & Qt::TabFocus);
  ASSERT_EQ(f.ColourCombo->count(), 13);
  EXPECT_EQ(f.ColourCombo->currentIndex(), 0);
  EXPECT_EQ(f.ColourCombo->itemText(0), "Classic Black & White");
  EXPECT_EQ(f.ColourCombo->itemText(12), "FC + Shadow Detail");
  EXPECT_FALSE(f.ColourCombo->isEnabled());
  EXPECT_EQ(f.OpacityText->text(), "Opacity :");
  EXPECT_TRUE(f.OpacityText->isHidden());
  EXPECT_FALSE(f.OpacityText->isEnabled());
  EXPECT_EQ(f.OpacityTrackBar->minimum(), 0);
  EXPECT_EQ(f.OpacityTrackBar->maximum(), 255);
  EXPECT_EQ(f.OpacityTrackBar->value(), 255);
  EXPECT_EQ(f.OpacityTrackBar->tickPosition(), QSlider::NoTicks);
  EXPECT_TRUE(f.OpacityTrackBar->isHidden());
  EXPECT_FALSE(f.OpacityTrackBar->isEnabled());

  EXPECT_FALSE(f.ImageView1->isEnabled());
  EXPECT_FALSE(f.ImageView1->ScrollBars());
  EXPECT_EQ(f.View().Background, 8421504u);
  EXPECT_EQ(f.View().SelectionMaskDepth(), 8);
  EXPECT_EQ(f.View().SelectionIntensity(), 255);
  EXPECT_TRUE(f.View().LayersAutoUndo);
  EXPECT_FALSE(f.View().LayersSync);
  EXPECT_EQ(f.View().LayersCount(), 1);
  TImageProc* proc = Proc(f.View());
  EXPECT_EQ(proc->UndoLocation(), pxMemory);
  EXPECT_TRUE(proc->AutoUndo);
  EXPECT_EQ(proc->UndoLimit(), 25);

  EXPECT_TRUE(f.ScrollPanel->isHidden());
  EXPECT_EQ(f.ScrollPanel->width(), 218);
  EXPECT_EQ(f.ImageView2->View().Background, 16777215u);
  EXPECT_TRUE(f.StatusBar->text().isEmpty());
  EXPECT_EQ(f.StatusBar->height(), 22);
  EXPECT_EQ(f.StatusBar->alignment(), Qt::AlignCenter);
  EXPECT_TRUE(f.ProgressPanel->isHidden());
  EXPECT_EQ(f.ProgressPanel->size(), QSize(330, 90));
  EXPECT_EQ(f.ProgressLabel->text(), "Conversion in progress, please wait ...");
  EXPECT_EQ(f.ProgressLabel->font().pointSize(), 12);
  EXPECT_TRUE(f.sProgressBar1->isHidden());
  EXPECT_EQ(f.sProgressBar1->size(), QSize(280, 19));

  QStringList popup;
  for (QAction* a : f.PopupMenu1->actions()) popup << (a->isSeparator() ? "-" : a->text());
  EXPECT_EQ(popup, (QStringList{"Rotate 90 CW", "Rotate 90 CCW", "Rotate 180", "-",
                                "Flip Horizontal", "Flip Vertical", "-", "About Velmora"}));
  EXPECT_EQ(f.ImageView1->PopupMenu, f.PopupMenu1);
  // The main menu is built but belongs to no window.
  EXPECT_EQ(f.findChild<QMenuBar*>(), nullptr);
  ASSERT_TRUE(f.MainMenu1);
  QStringList menus;
  for (QAction* a : f.MainMenu1->actions()) menus << a->text();
  EXPECT_EQ(menus, (QStringList{"&File", "Edit", "Image", "Layer", "Select", "Filter", "View",
                                "Window", "Help"}));
}

TEST_F(WindowTest, AboutBoxShowsModallyWithItsTexts) {
  TForm1& f = NewForm();
  f.About1Click();
  ASSERT_EQ(dialogs.modalShown.size(), 1u);
  EXPECT_EQ(dialogs.modalShown[0], f.AboutBox);
  EXPECT_EQ(f.AboutBox->windowTitle(), "About");
  EXPECT_EQ(f.AboutBox->size(), QSize(402, 200));
  EXPECT_EQ(f.AboutBox->ProductName->text(), "Velmora");
  EXPECT_EQ(f.AboutBox->Version->text(), "Version 1.0");
  EXPECT_EQ(f.AboutBox->Comments->text(), "Get more software from");
  EXPECT_TRUE(f.AboutBox->WebLink->text().contains(QString::fromLatin1(kVelmoraWebAddress)));
  EXPECT_FALSE(f.AboutBox->isVisible());
}

TEST_F(WindowTest, OpenReadiesTheWindowAndAppliesTheZoomRule) {
  TForm1& f = ShownForm();
  struct Case {
    const char* name;
    int w, h;
    const char* zoom;
  };
  for (const Case c : {Case{"wide.png", 2000, 300, "20"}, Case{"tall.png", 300, 2000, "18"},
                       Case{"small.png", 300, 200, "100"}}) {
    SCOPED_TRACE(c.name);
    Open(f, Picture(c.name, c.w, c.h));
    EXPECT_EQ(f.StatusBar->text(), QStringLiteral("%1 : %2 x %3 pixels : 300 dpi : %4%")
                                       .arg(c.name)
                                       .arg(c.w)
                                       .arg(c.h)
                                       .arg(c.zoom));
  }
  EXPECT_DOUBLE_EQ(f.View().Zoom(), 100.0);
  EXPECT_TRUE(f.ImageView1->isEnabled());
  EXPECT_TRUE(f.ImageView1->ScrollBars());
  EXPECT_EQ(f.View().BackgroundStyle, pxbsSoftShadow);
  EXPECT_EQ(f.View().LayersCount(), 1);
  for (QToolButton* b : {f.SaveButton, f.PrintButton, f.CopyButton, f.ZoomInButton,
                         f.ZoomOutButton, f.Zoom100Button, f.ZoomFitButton, f.StartButton})
    EXPECT_TRUE(b->isEnabled()) << b->text().toStdString();
  EXPECT_EQ(f.StartButton->text(), "Start Conversion");
  EXPECT_FALSE(f.RevertButton->isEnabled());
  EXPECT_TRUE(f.AutoEnhance->isEnabled());
  EXPECT_FALSE(f.ColourCombo->isEnabled());
  EXPECT_FALSE(f.OpacityTrackBar->isEnabled());
  EXPECT_FALSE(f.OpacityText->isEnabled());
  EXPECT_TRUE(f.sProgressBar1->isHidden());
  EXPECT_EQ(f.focusWidget(), f.ImageView1);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(WindowTest, CancelledOpenChangesNothing) {
  TForm1& f = ShownForm();
  Open(f, Picture("small.png", 300, 200));
  const QString status = f.StatusBar->text();
  f.StartButtonClick();
  dialogs.openAnswers.push_back(std::nullopt);
  f.OpenBtnClick();
  EXPECT_EQ(f.View().LayersCount(), 10);
  EXPECT_EQ(f.StatusBar->text(), status);
  EXPECT_EQ(f.StartButton->text(), "Conversion Done");
}

TEST_F(WindowTest, NewMakesAWhitePictureInTheCurrentLayerOnly) {
  TForm1& f = ShownForm();
  f.NewBtnClick();
  EXPECT_TRUE(f.ImageView1->isEnabled());
  const TPxBitmap* bmp = f.View().PxBitmap();
  ASSERT_EQ(bmp->Width(), 1000);
  ASSERT_EQ(bmp->Height(), 1000);
  for (auto [x, y] : {std::pair{0, 0}, {999, 999}, {500, 3}})
    EXPECT_EQ(bmp->GetPixel24(x, y), (TRGB{255, 255, 255}));
  EXPECT_DOUBLE_EQ(f.View().Zoom(), 35.0);  // fitted into 400 x 350
  EXPECT_TRUE(f.StatusBar->text().isEmpty());
  EXPECT_FALSE(f.SaveButton->isEnabled());
  EXPECT_FALSE(f.StartButton->isEnabled());

  // After a conversion only the current layer (9) changes.
  Open(f, Picture("small.png", 300, 200));
  f.StartButtonClick();
  const int undo = Proc(f.View())->UndoCount();
  f.NewBtnClick();
  EXPECT_EQ(f.View().LayersCount(), 10);
  EXPECT_EQ(f.View().Layers(9)->Bitmap->Width(), 1000);
  EXPECT_EQ(f.View().Layers(0)->Bitmap->Width(), 300);
  EXPECT_EQ(Proc(f.View())->UndoCount(), undo);
}

TEST_F(WindowTest, ZoomButtonsStepTenPointsAndWriteTheStatusWithTwoBlanks) {
  TForm1& f = ShownForm();
  Open(f, Picture("p.png", 300, 200));
  f.ZoomInButtonClick();
  EXPECT_EQ(f.StatusBar->text(), "  p.png : 300 x 200 pixels : 300 dpi : 110%");
  f.ImageView1->SetZoom(15);
  f.ZoomOutButtonClick();
  EXPECT_DOUBLE_EQ(f.View().Zoom(), 5.0);
  f.ImageView1->SetZoom(10);
  f.ZoomOutButtonClick();  // 0 is refused: the zoom stays, the line is rewritten
  EXPECT_DOUBLE_EQ(f.View().Zoom(), 10.0);
  EXPECT_EQ(f.StatusBar->text(), "  p.png : 300 x 200 pixels : 300 dpi : 10%");
  f.Zoom100ButtonClick();
  EXPECT_DOUBLE_EQ(f.View().Zoom(), 100.0);
  f.ImageView1->SetZoom(300);
  f.ZoomFitButtonClick();
  EXPECT_DOUBLE_EQ(f.View().Zoom(), 133.33333333333334);  // 400 / 300
  EXPECT_EQ(f.StatusBar->text(), "  p.png : 300 x 200 pixels : 300 dpi : 133%");
}

TEST_F(WindowTest, WheelZoomShowsTheZoomFromBeforeTheStep) {
  TForm1& f = ShownForm();
  Open(f, Picture("p.png", 300, 200));
  const QPointF at(100, 100);
  QWheelEvent wheel(at, f.ImageView1->viewport()->mapToGlobal(at), QPoint(), QPoint(0, 120),
                    Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(f.ImageView1->viewport(), &wheel);
  EXPECT_GT(f.View().Zoom(), 100.0);
  EXPECT_EQ(f.StatusBar->text(), "p.png : 300 x 200 pixels : 300 dpi : 100%");
}

TEST_F(WindowTest, AnExceptionInAHandlerIsShownAndTheWindowGoesOn) {
  TForm1& f = ShownForm();
  dialogs.openAnswers.push_back(files.path() + "/missing.png");
  f.OpenButton->click();
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_TRUE(dialogs.messages[0].startsWith("Cannot open file \"" + files.path() + "/missing.png\"."))
      << dialogs.messages[0].toStdString();
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  // The window still works.
  dialogs.openAnswers.push_back(Picture("p.png", 300, 200));
  f.OpenButton->click();
  EXPECT_EQ(f.StatusBar->text(), "p.png : 300 x 200 pixels : 300 dpi : 100%");
  EXPECT_EQ(dialogs.messages.size(), 1u);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// A phone photo opens upright; Save writes it with its metadata and
// profile; the save options' metadata ticks are remembered.
TEST_F(WindowTest, PhonePhotoSavesUprightWithItsMetadataAndTheTicksAreRemembered) {
  TPxBitmap stored;
  iotest::MakeSixBlocks(stored);
  TImageIOParams params;
  params.Metadata.Exif = iotest::OrientationExif(6);
  params.Metadata.Icc = iotest::WideGamutProfile();
  const QString photo = files.path() + "/phone.jpg";
  iotest::WriteBytes(photo.toStdString(), iotest::Encode(ioJPEG, stored, params));

  TForm1& f = ShownForm();
  Open(f, photo);
  EXPECT_EQ(f.ImageView1->View().PxBitmap()->Width(), 32);
  EXPECT_EQ(f.ImageView1->View().PxBitmap()->Height(), 48);

  IO(f.ImageView2->View())->Params.StripLocation = true;  // as the options dialog sets it
  const QString saved = files.path() + "/saved.jpg";
  dialogs.saveAnswers.push_back(saved);
  f.SaveAsBtnClick();
  TPxBitmap back;
  TImageIO reader;
  reader.SetAttachedBitmap(&back);
  reader.Params.AutoOrient = false;
  reader.LoadFromFile(saved.toStdString());
  ASSERT_FALSE(reader.Aborting()) << reader.LastError();
  EXPECT_EQ(back.Width(), 32);  // stored upright
  EXPECT_EQ(reader.Params.Metadata.Icc, params.Metadata.Icc);
  EXPECT_FALSE(reader.Params.Metadata.Exif.empty());

  f.close();
  TForm1& again = NewForm();
  EXPECT_TRUE(IO(again.ImageView2->View())->Params.StripLocation);
  EXPECT_FALSE(IO(again.ImageView2->View())->Params.StripMetadata);
}

}  // namespace
}  // namespace velmora
