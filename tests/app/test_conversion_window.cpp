/*
 * Drives the main window through a whole conversion of a generated 64 x 48 picture and checks the
 * controls, layers and history it leaves behind. The fixture hooks the processor's progress event
 * to record what the window shows in the middle of the run, then passes each value on to
 * showProgress so the bar still moves. The tests cover a normal run, an out-of-memory failure
 * followed by a successful retry, auto enhance, looks and the opacity slider, revert, and saving
 * and copying the flattened picture.
 */
#include <QCheckBox>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QSlider>
#include <QToolButton>

#include <cstring>
#include <new>
#include <vector>

#include "WindowFixture.h"
#include "processing/ImageProc.h"

namespace velmora {
namespace {

// Everything the window shows while the conversion runs, seen from inside
// a progress report.
struct DuringConversion {
  // Each progress report overwrites these fields, so after the run they hold the state seen at the
  // last report.
  bool panelShown = false, barShown = false;
  QPoint panelAt;
  QString caption;
  // The bar's value after each showProgress call, in report order.
  std::vector<int> positions;
};

class ConversionWindowTest : public WindowTest {
protected:
  // Opens a fresh picture and sets auto enhance before starting. The hook captures `f` and `this`
  // by reference, so it relies on the window and the fixture outliving the conversion.
  MainWindow& Converted(bool autoEnhance) {
    MainWindow& f = ShownWindow();
    Open(f, Picture("p.png", 64, 48));
    f.autoEnhanceBox->setChecked(autoEnhance);
    TImageProc* proc = Proc(f.View());
    proc->OnProgress = [&f, this](void*, int per) {
      during.panelShown = f.progressPanel->isVisible();
      during.barShown = f.progressBar->isVisible();
      during.panelAt = f.progressPanel->pos();
      during.caption = f.startButton->text();
      f.showProgress(per);
      during.positions.push_back(f.progressBar->value());
    };
    f.startConversion();
    return f;
  }

  // Reads Width * 3 bytes from each row, which fits 24-bit pixels and leaves out any row padding.
  static std::vector<uint8_t> Pixels(const TPxBitmap* bmp) {
    std::vector<uint8_t> out;
    for (int y = 0; y < bmp->Height(); ++y)
      out.insert(out.end(), bmp->GetRow(y), bmp->GetRow(y) + bmp->Width() * 3);
    return out;
  }

  DuringConversion during;
};

TEST_F(ConversionWindowTest, StartConversionBuildsTheStackAndSetsEveryControl) {
  MainWindow& f = Converted(false);
  EXPECT_TRUE(during.panelShown);
  EXPECT_TRUE(during.barShown);
  EXPECT_EQ(during.caption, "Converting ...");
  // The panel is centred in the window; for a window 640 wide, its left edge is (640 - 330) / 2 =
  // 155.
  EXPECT_EQ(during.panelAt, QPoint((f.width() - 330) / 2, (f.height() - 18) / 2));
  ASSERT_FALSE(during.positions.empty());
  EXPECT_EQ(during.positions.back(), 100);

  const TImageView& view = f.View();
  // The conversion builds ten layers and leaves the last one current.
  ASSERT_EQ(view.LayersCount(), 10);
  EXPECT_EQ(view.LayersCurrent(), 9);
  // Look 0 is applied at the end: layers 3 to 9 hidden.
  const TPxRenderOperation ops[10] = {pxlNormal, pxlNormal, pxlSoftLight, pxlInterpolation, pxlMAX,
                                      pxlAverage, pxlMAX, pxlAverage, pxlInterpolation, pxlMAX};
  for (int n = 0; n < 10; ++n) {
    EXPECT_EQ(view.Layers(n)->Visible, n < 3) << n;
    EXPECT_EQ(view.Layers(n)->Operation, ops[n]) << n;
    EXPECT_EQ(view.Layers(n)->Transparency, 255) << n;
  }
  EXPECT_EQ(f.startButton->text(), "Conversion Done");
  EXPECT_FALSE(f.startButton->isEnabled());
  EXPECT_TRUE(f.revertButton->isEnabled());
  EXPECT_TRUE(f.lookCombo->isEnabled());
  EXPECT_FALSE(f.autoEnhanceBox->isEnabled());
  EXPECT_TRUE(f.opacityLabel->isEnabled());
  EXPECT_TRUE(f.opacitySlider->isEnabled());
  EXPECT_TRUE(f.opacitySlider->isHidden());  // look 0 hides it
  EXPECT_TRUE(f.progressPanel->isHidden());
  EXPECT_TRUE(f.progressBar->isHidden());
  EXPECT_EQ(f.progressBar->value(), 0);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(ConversionWindowTest, AFailedConversionIsShownAndLeavesTheWindowUsable) {
  MainWindow& f = ShownWindow();
  Open(f, Picture("p.png", 64, 48));
  int reports = 0;
  Proc(f.View())->OnProgress = [&](void*, int) {
    // The fifth progress report throws, which makes the conversion run out of memory part of the
    // way through.
    if (++reports == 5) throw std::bad_alloc();
  };
  f.startButton->click();
  // The window reports the exception as exactly one message.
  ASSERT_EQ(dialogs.messages, (std::vector<QString>{"Out of memory"}));
  EXPECT_GT(f.View().LayersCount(), 1);  // the layers made so far stay
  EXPECT_TRUE(f.progressPanel->isHidden());
  EXPECT_TRUE(f.progressBar->isHidden());
  EXPECT_EQ(f.startButton->text(), "Start Conversion");
  EXPECT_FALSE(f.startButton->isEnabled());
  EXPECT_TRUE(f.revertButton->isEnabled());
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);

  // The hook that throws is replaced before reverting, so the second conversion can run to the
  // end.
  Proc(f.View())->OnProgress = [&f](void*, int per) { f.showProgress(per); };
  f.revertButton->click();
  EXPECT_EQ(f.View().LayersCount(), 1);
  EXPECT_TRUE(f.startButton->isEnabled());
  f.startButton->click();
  EXPECT_EQ(f.View().LayersCount(), 10);
  // No second message appears, because the retry succeeded.
  EXPECT_EQ(dialogs.messages.size(), 1u);
}

TEST_F(ConversionWindowTest, AutoEnhanceChangesLayerZeroAndEveryCopyFollows) {
  std::vector<uint8_t> plain0, plain1, enhanced0, enhanced1;
  {
    // Each window lives in its own scope, since Converted replaces `form`. The open answers are
    // cleared so that the next Open's path is the only one queued.
    MainWindow& f = Converted(false);
    plain0 = Pixels(f.View().Layers(0)->Bitmap);
    plain1 = Pixels(f.View().Layers(1)->Bitmap);
    dialogs.openAnswers.clear();
  }
  const std::vector<uint8_t> original = plain0;
  {
    MainWindow& f = Converted(true);
    enhanced0 = Pixels(f.View().Layers(0)->Bitmap);
    enhanced1 = Pixels(f.View().Layers(1)->Bitmap);
    EXPECT_EQ(Pixels(f.View().Layers(3)->Bitmap), enhanced0);  // a plain copy of layer 0
    EXPECT_EQ(f.View().LayersCount(), 10);
  }
  // Auto enhance changes layer 0 and also the layers made from it, as the check on layer 1 shows.
  EXPECT_NE(enhanced0, original);
  EXPECT_NE(enhanced1, plain1);
}

TEST_F(ConversionWindowTest, LooksShowTheSliderFromLookTwoOnAndResetIt) {
  MainWindow& f = Converted(false);
  for (int look = 0; look < 13; ++look) {
    SCOPED_TRACE(look);
    // The value 40 is set before each look, so the check after applyLook shows that the look put
    // transparency back to 255 on layers 3 to 9.
    f.opacitySlider->setValue(40);  // runs the opacity handler
    for (int n = 3; n <= 9; ++n) ASSERT_EQ(f.View().Layers(n)->Transparency, 40);
    f.lookCombo->setCurrentIndex(look);
    f.applyLook();
    // The slider and its label are hidden for looks 0 and 1 only.
    EXPECT_EQ(f.opacitySlider->isHidden(), look < 2);
    EXPECT_EQ(f.opacityLabel->isHidden(), look < 2);
    EXPECT_EQ(f.opacitySlider->value(), 255);
    for (int n = 3; n <= 9; ++n) EXPECT_EQ(f.View().Layers(n)->Transparency, 255) << n;
    EXPECT_EQ(f.View().LayersCurrent(), 9);
  }
  // Look 8 shows layers 3, 4, 5 and 9; the slider reaches the hidden ones too.
  f.lookCombo->setCurrentIndex(8);
  f.applyLook();
  // A transparency of zero reaches every layer from 3 to 9, while the visibility set by the look
  // stays unchanged.
  f.opacitySlider->setValue(0);
  for (int n = 3; n <= 9; ++n) {
    EXPECT_EQ(f.View().Layers(n)->Transparency, 0) << n;
    EXPECT_EQ(f.View().Layers(n)->Visible, n <= 5 || n == 9) << n;
  }
}

// With only one layer, neither a look nor the slider changes anything.
TEST_F(ConversionWindowTest, LooksAndSliderDoNothingBeforeAConversion) {
  MainWindow& f = ShownWindow();
  Open(f, Picture("p.png", 64, 48));
  f.lookCombo->setCurrentIndex(5);
  f.applyLook();
  f.opacitySlider->setValue(10);
  EXPECT_EQ(f.View().LayersCount(), 1);
  EXPECT_EQ(f.View().Layers(0)->Transparency, 255);
  EXPECT_EQ(f.View().Layers(0)->Operation, pxlNormal);
}

TEST_F(ConversionWindowTest, RevertReloadsThePictureAndKeepsLookZoomAndStatus) {
  MainWindow& f = Converted(false);
  f.lookCombo->setCurrentIndex(5);
  f.applyLook();
  f.opacitySlider->setValue(90);
  f.zoomIn();
  const QString status = f.statusLine->text();
  const double zoom = f.View().Zoom();
  // Revert must reload the single-layer picture and clear both histories, yet keep the look index,
  // the zoom and the status text.
  f.revert();

  EXPECT_EQ(f.View().LayersCount(), 1);
  EXPECT_EQ(f.View().PxBitmap()->Width(), 64);
  EXPECT_EQ(Proc(f.View())->UndoCount(), 0);
  EXPECT_EQ(Proc(f.View())->RedoCount(), 0);
  EXPECT_FALSE(f.revertButton->isEnabled());
  EXPECT_TRUE(f.startButton->isEnabled());
  EXPECT_EQ(f.startButton->text(), "Start Conversion");
  EXPECT_FALSE(f.lookCombo->isEnabled());
  EXPECT_TRUE(f.autoEnhanceBox->isEnabled());
  EXPECT_FALSE(f.opacityLabel->isEnabled());
  EXPECT_FALSE(f.opacitySlider->isEnabled());
  EXPECT_EQ(f.opacitySlider->value(), 255);
  EXPECT_FALSE(f.opacitySlider->isHidden());  // visibility kept from look 5
  EXPECT_EQ(f.lookCombo->currentIndex(), 5);
  EXPECT_EQ(f.statusLine->text(), status);
  EXPECT_DOUBLE_EQ(f.View().Zoom(), zoom);

  // The next conversion ends with the kept look applied.
  f.startConversion();
  // Look 5 was kept through the revert, so layers 3 and 4 are visible and layer 4 is drawn with
  // pxlMAX.
  for (int n = 3; n <= 9; ++n) EXPECT_EQ(f.View().Layers(n)->Visible, n == 3 || n == 4) << n;
  EXPECT_EQ(f.View().Layers(4)->Operation, pxlMAX);
}

TEST_F(ConversionWindowTest, SaveWritesAndCopyPostsTheFlattenedPicture) {
  MainWindow& f = Converted(false);
  const QString target = files.path() + "/result";
  dialogs.saveAnswers.push_back(target);
  // The answer has no extension, so the saved file is looked for under target + ".png".
  dialogs.chosenFilter = 4;  // PNG
  f.saveAs();
  EXPECT_EQ(f.saveDialog.InitialDir, files.path());
  const QImage saved(target + ".png");
  ASSERT_FALSE(saved.isNull());
  EXPECT_EQ(saved.size(), QSize(64, 48));

  f.copyToClipboard();
  const QImage copied = QGuiApplication::clipboard()->image();
  ASSERT_EQ(copied.size(), QSize(64, 48));
  // Both images are converted to RGB32 so that only the pixels are compared, not the formats.
  EXPECT_EQ(copied.convertToFormat(QImage::Format_RGB32), saved.convertToFormat(QImage::Format_RGB32));

  // The flattened picture is what the view composes over white.
  TPxBitmap flat;
  // The background is white only for this one draw and is then put back to grey, so the result is
  // the composition the copy is expected to match.
  f.View().Background = 16777215;
  f.View().LayersDrawTo(&flat);
  f.View().Background = 8421504;
  const TRGB p = flat.GetPixel24(10, 20);
  EXPECT_EQ(copied.pixelColor(10, 20), QColor(p.r, p.g, p.b));
  EXPECT_EQ(f.View().Background, 8421504u);  // the view stays grey
}

TEST_F(ConversionWindowTest, CancelledSaveWritesNothing) {
  MainWindow& f = Converted(false);
  // std::nullopt is the answer a cancelled dialog gives; after it, no jpg may appear in the files
  // folder.
  dialogs.saveAnswers.push_back(std::nullopt);
  f.saveAs();
  EXPECT_TRUE(QDir(files.path()).entryList({"*.jpg"}).isEmpty());
}

}  // namespace
}  // namespace velmora
