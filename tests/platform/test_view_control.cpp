/*
 * Drives a TImageViewControl widget shown at 400 x 350 on a grey background and checks what its
 * viewport paints, when its scroll bars appear, how Fit, SetZoom and the wheel change the zoom,
 * and which view events fire. Each test fills layer 0 with a one-colour picture through Picture,
 * then reads pixels back with Shot. The fixture's TApplication reference is declared before the
 * control, so the application object exists before any widget is built. A second block checks that
 * an embedded colour profile changes only the displayed picture.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QScrollBar>
#include <QWheelEvent>

#include <vector>

#include "platform/ImageViewControl.h"
#include "TestApp.h"
#include "../io/MetadataTestUtil.h"
#include "io/ImageIO.h"
#include "io/ScreenColour.h"

namespace velmora {
namespace {

// Background for every test; the pixel checks expect it to read back as (128, 128, 128).
constexpr TColor kGrey = 8421504;

class ViewControlTest : public ::testing::Test {
protected:
  // The background is set before the widget is shown, so the first paint already uses it. The 400
  // x 350 size is what the centring arithmetic in the tests below assumes.
  void SetUp() override {
    control.View().Background = kGrey;
    control.resize(400, 350);
    control.show();
  }
  // A picture of one colour in layer 0.
  void Picture(int w, int h, TColor colour) {
    TPxBitmap* bmp = control.View().PxBitmap();
    bmp->Allocate(w, h, px24RGB);
    bmp->Fill(colour);
    // Tells the control the picture changed, so the zoom, scroll and paint checks that follow see
    // the new size and colour.
    control.Update();
  }
  // Converted to RGB32 so pixelColor compares directly with plain QColor values.
  QImage Shot() { return control.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32); }

  // Members are initialised in declaration order, so this reference is bound before the control is
  // constructed.
  TApplication& app = TestApp();  // before any widget
  TImageViewControl control;
};

TEST_F(ViewControlTest, FitShowsTheWholePictureWithoutScrollBars) {
  struct Case {
    int w, h;
    double zoom;
  };
  // Each expected zoom is the largest that fits in 400 x 350: 400 / 2000 gives 20%, 350 / 2000
  // gives 17.5%, and 800 x 700 gives 50% on both axes. Scroll bars are switched on and the zoom is
  // set to 100 first, so Fit must hide bars that were showing.
  for (const Case c : {Case{2000, 300, 20.0}, Case{300, 2000, 17.5}, Case{800, 700, 50.0}}) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
    control.SetScrollBars(true);
    Picture(c.w, c.h, 0);
    control.SetZoom(100);
    control.Fit();
    EXPECT_DOUBLE_EQ(control.Zoom(), c.zoom);
    EXPECT_FALSE(control.horizontalScrollBar()->isVisible());
    EXPECT_FALSE(control.verticalScrollBar()->isVisible());
  }
}

TEST_F(ViewControlTest, ScrollBarsShowOnlyWhenOnAndNeeded) {
  // At 100% a 2000 x 300 picture overflows only horizontally, yet the bar stays hidden until
  // SetScrollBars(true).
  Picture(2000, 300, 0);
  control.SetZoom(100);
  EXPECT_FALSE(control.horizontalScrollBar()->isVisible());
  control.SetScrollBars(true);
  ASSERT_TRUE(control.horizontalScrollBar()->isVisible());
  EXPECT_FALSE(control.verticalScrollBar()->isVisible());
  // The range is the picture width minus the viewport width, so the last value brings the
  // picture's right edge into view.
  EXPECT_EQ(control.horizontalScrollBar()->maximum(), 2000 - control.viewport()->width());
  // Moving the bar scrolls the core view.
  control.horizontalScrollBar()->setValue(700);
  // At 100% zoom, one scroll bar unit is one pixel of view offset.
  EXPECT_EQ(control.View().ViewX(), 700);
}

TEST_F(ViewControlTest, ShowsThePictureCentredOnTheBackground) {
  Picture(100, 50, RGBToColor(200, 10, 30));
  control.SetZoom(100);
  const QImage shot = Shot();
  // A 100 x 50 picture at 100% in a 400 x 350 view starts at (150, 150).
  const int x0 = (400 - 100) / 2, y0 = (350 - 50) / 2;
  EXPECT_EQ(shot.pixelColor(x0, y0), QColor(200, 10, 30));
  EXPECT_EQ(shot.pixelColor(x0 + 99, y0 + 49), QColor(200, 10, 30));
  // One pixel left of the picture is already background.
  EXPECT_EQ(shot.pixelColor(x0 - 1, y0), QColor(128, 128, 128));
  EXPECT_EQ(shot.pixelColor(5, 5), QColor(128, 128, 128));
}

TEST_F(ViewControlTest, SoftShadowDarkensTheBackgroundBelowRightOfThePicture) {
  Picture(100, 50, RGBToColor(255, 255, 255));
  control.SetZoom(100);
  control.SetBackgroundStyle(pxbsSoftShadow);
  const QImage shot = Shot();
  // x1 = 250 and y1 = 200, the first column and row past the picture's bottom-right corner.
  const int x1 = (400 - 100) / 2 + 100, y1 = (350 - 50) / 2 + 50;  // just past the picture
  EXPECT_LT(shot.pixelColor(x1 + 1, y1 + 1).red(), 128);
  // The shadow fades with distance, so the pixel next to the corner is darker than one eight
  // pixels further out.
  EXPECT_LT(shot.pixelColor(x1 + 1, y1 + 1).red(), shot.pixelColor(x1 + 8, y1 + 8).red());
  EXPECT_EQ(shot.pixelColor(5, 5), QColor(128, 128, 128));  // far away
  EXPECT_EQ(shot.pixelColor(x1 - 1, y1 - 1), QColor(255, 255, 255));  // the picture itself
  // Switching back to solid removes the shadow from the same spot.
  control.SetBackgroundStyle(pxbsSolid);
  EXPECT_EQ(Shot().pixelColor(x1 + 1, y1 + 1), QColor(128, 128, 128));
}

TEST_F(ViewControlTest, CompositeIsRebuiltOnlyWhenTheViewChanges) {
  Picture(100, 100, 0);
  Shot();
  // CompositeCount counts how often the layers are combined into the image that gets painted.
  const int before = control.CompositeCount();
  control.viewport()->repaint();  // an exposure: reuse
  Shot();
  EXPECT_EQ(control.CompositeCount(), before);
  // Marks the layer stack as changed, which forces exactly one rebuild on the next paint.
  control.View().Update();  // the stack changed
  Shot();
  EXPECT_EQ(control.CompositeCount(), before + 1);
}

TEST_F(ViewControlTest, WheelRaisesTheZoomEventBeforeApplyingIt) {
  Picture(100, 100, 0);
  control.SetZoom(100);
  // The zoom-out handler negates the current zoom, so the two kinds of event can be told apart in
  // one list.
  std::vector<std::pair<double, double>> seen;  // (zoom at the event, proposed zoom)
  control.View().OnZoomIn = [&](void*, double z) { seen.emplace_back(control.Zoom(), z); };
  control.View().OnZoomOut = [&](void*, double z) { seen.emplace_back(-control.Zoom(), z); };
  const QPointF at(200, 175);
  for (int delta : {120, -120}) {
    // A delta of 120 is one wheel notch up, which zooms in; -120 is one notch down. Both events
    // are sent at (200, 175).
    QWheelEvent wheel(at, control.viewport()->mapToGlobal(at), QPoint(), QPoint(0, delta),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(control.viewport(), &wheel);
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, 100.0);
  EXPECT_GT(seen[0].second, 100.0);
  EXPECT_EQ(seen[1].first, -seen[0].second);  // the zoom in had been applied by then
  // The control ends at the zoom the last event proposed.
  EXPECT_DOUBLE_EQ(control.Zoom(), seen[1].second);
}

TEST_F(ViewControlTest, ClickRaisesTheViewClickOnlyWhenEnabled) {
  int clicks = 0;
  control.View().OnClick = [&](void*) { ++clicks; };
  const auto click = [&] {
    const QPointF at(10, 10);
    QMouseEvent press(QEvent::MouseButtonPress, at, control.viewport()->mapToGlobal(at),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, control.viewport()->mapToGlobal(at),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(control.viewport(), &press);
    QApplication::sendEvent(control.viewport(), &release);
  };
  click();
  EXPECT_EQ(clicks, 1);
  // Disabling the control also disables its viewport, so the second click must not reach OnClick.
  control.setEnabled(false);
  click();
  EXPECT_EQ(clicks, 1);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// A picture from a file with a wide-gamut profile is shown in sRGB; its
// layer keeps the file's values, and the background is not touched.
TEST_F(ViewControlTest, PictureWithAProfileIsShownInSrgb) {
  const QColor stored(200, 10, 30);
  Picture(100, 50, RGBToColor(200, 10, 30));
  control.SetZoom(100);
  const int x0 = (400 - 100) / 2, y0 = (350 - 50) / 2;
  ASSERT_EQ(Shot().pixelColor(x0, y0), stored);

  // A wide-gamut ICC profile from the test utilities.
  const std::vector<uint8_t> wide = iotest::WideGamutProfile();
  IO(control.View())->Params.Metadata.Icc = wide;
  control.Update();
  // The stored colour in blue, green, red order is converted in place by a TScreenColour set to
  // the same profile, giving the expected screen colour.
  uint8_t expected[3] = {30, 10, 200};  // blue, green, red
  TScreenColour colour;
  ASSERT_TRUE(colour.SetProfile(wide));
  colour.Convert(expected, 1, 1, 3);
  const QImage shot = Shot();
  EXPECT_EQ(shot.pixelColor(x0, y0), QColor(expected[2], expected[1], expected[0]));
  // Confirms the profile really moves this colour, so the equality above does not just repeat the
  // stored value.
  EXPECT_NE(shot.pixelColor(x0, y0), stored);
  EXPECT_EQ(shot.pixelColor(5, 5), QColor(128, 128, 128));
  // The layer keeps the file's values; TRGB lists blue first.
  EXPECT_EQ(control.View().PxBitmap()->GetPixel24(0, 0), (TRGB{30, 10, 200}));

  // An sRGB profile changes nothing on screen.
  const std::vector<uint8_t> srgbBytes = iotest::SrgbProfile();
  // SetProfile returns false for sRGB, and the screen then shows the stored colour unchanged.
  EXPECT_FALSE(colour.SetProfile(srgbBytes));
  IO(control.View())->Params.Metadata.Icc = srgbBytes;
  control.Update();
  EXPECT_EQ(Shot().pixelColor(x0, y0), stored);
}

}  // namespace
}  // namespace velmora
