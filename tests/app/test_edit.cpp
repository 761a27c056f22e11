/*
 * Tests the window's edit, print and transform commands: print preview and printer setup through a
 * dialog fake, page fitting, undo and redo across layers, cut and paste through the Qt clipboard,
 * the BMP wrapping of clipboard data, and rotate and flip on a converted stack or on a single
 * layer. Each window test opens or converts a picture with the PanelTest helpers, acts through
 * MainWindow commands or the processor, then compares layer pixels, undo and redo counts and
 * captions.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QMenuBar>
#include <QMimeData>
#include <QPrintPreviewDialog>
#include <QPrinter>
#include <QPushButton>
#include <QToolButton>

#include <algorithm>
#include <string>

#include "PanelFixture.h"
#include "imaging/ImageView.h"
#include "platform/PrintPreview.h"
#include "platform/QtClipboard.h"
#include "processing/ImageProc.h"

namespace velmora {
namespace {

// Records the modal dialogs by class; a print preview is asked to paint
// onto a PDF printer, as its print-to-file button would.
class TPrintDialogs : public TFakeDialogs {
public:
  // Records each dialog's class name and returns Rejected without showing it; for a print preview
  // it first emits paintRequested with a PDF printer writing to pdfPath, so the painting code runs
  // and leaves a file to check.
  int ExecModal(QDialog& dialog) override {
    shown.push_back(dialog.metaObject()->className());
    if (auto* preview = qobject_cast<QPrintPreviewDialog*>(&dialog)) {
      QPrinter pdf(QPrinter::ScreenResolution);
      pdf.setOutputFormat(QPrinter::PdfFormat);
      pdf.setOutputFileName(pdfPath);
      emit preview->paintRequested(&pdf);
    }
    return QDialog::Rejected;
  }
  // Set by the test before printing; the preview's PDF is written here.
  QString pdfPath;
  // Class names in the order the dialogs were asked to run.
  std::vector<std::string> shown;
};

class EditTest : public PanelTest {};

TEST_F(EditTest, PrintPreviewShowsTheStackOverWhiteAndLeavesTheViewGrey) {
  MainWindow& f = ShownWindow();
  Open(f, Picture("p.png", 40, 30));
  TImageView& view = f.View();
  // A see-through corner shows what the stack is drawn over.
  TPxBitmap* alpha = view.PxBitmap()->AlphaChannel();
  // Clearing the alpha over a 9 x 9 square at the origin makes that corner see-through before
  // printing.
  alpha->FillRect(0, 0, 9, 9, 0);
  alpha->SyncFull();
  TPrintDialogs fake;
  fake.pdfPath = files.path() + "/preview.pdf";
  // Enabled by hand so the click reaches its handler.
  f.printButton->setEnabled(true);
  f.printButton->click();

  // Printing leaves the view's own Background at its earlier value.
  EXPECT_EQ(view.Background, 8421504u);
  EXPECT_EQ(fake.shown, (std::vector<std::string>{"QPrintPreviewDialog"}));
  const TPxBitmap* flat = f.flattenedView->View().PxBitmap();
  ASSERT_EQ(flat->Width(), 40);
  ASSERT_EQ(flat->Height(), 30);
  // Pixel (3, 3) lies inside the cleared corner, so the flattened copy shows white there.
  EXPECT_EQ(flat->GetPixel24(3, 3), (TRGB{255, 255, 255}));
  // The expected flattened pixels are the view's composite with Background set to 16777215; the
  // earlier value is put back afterwards.
  view.Background = 16777215;
  const std::vector<uint8_t> overWhite = CompositeBytes(view);
  view.Background = 8421504;
  EXPECT_EQ(PixelBytes(*flat), overWhite);

  QFile pdf(fake.pdfPath);
  ASSERT_TRUE(pdf.open(QIODevice::ReadOnly));
  // The first five bytes show the preview's paint wrote a PDF.
  EXPECT_EQ(pdf.read(5), QByteArray("%PDF-"));

  f.printerSetup();
  EXPECT_EQ(fake.shown.back(), "QPrintDialog");
}

TEST(PrintPreviewTest, ThePictureIsFittedToThePageAndCentred) {
  struct Case {
    QSize picture;
    QRect page, expected;
  };
  // 100 x 50 on a 200 square scales by 2 to 200 x 100 at y 50; 50 x 100 on a page at (10, 10)
  // keeps its size, centred at x 10 + 25 = 35; 4000 x 3000 on 400 x 600 becomes 400 x 300 at y
  // 150; a zero width gives an empty rect.
  for (const Case& c : {Case{{100, 50}, {0, 0, 200, 200}, {0, 50, 200, 100}},
                        Case{{50, 100}, {10, 10, 100, 100}, {35, 10, 50, 100}},
                        Case{{4000, 3000}, {0, 0, 400, 600}, {0, 150, 400, 300}},
                        Case{{0, 10}, {0, 0, 100, 100}, {}}}) {
    EXPECT_EQ(FitToPage(c.picture, c.page), c.expected) << c.picture.width() << "x" << c.picture.height();
  }
}

TEST_F(EditTest, UndoAndRedoOfAnOperationOnLayerTwoWhileLayerFiveIsCurrent) {
  MainWindow& f = Converted();
  TImageView& view = f.View();
  TImageProc* proc = Proc(view);
  // Layer 2 is made current and flipped, so the newest undo entry belongs to layer 2.
  f.layerThumbs->UserClick(2);
  const std::vector<uint8_t> original2 = PixelBytes(*view.PxBitmap());
  proc->Flip(fdHorizontal);
  ASSERT_NE(PixelBytes(*view.Layers(2)->Bitmap), original2);
  f.layerThumbs->UserClick(5);
  const std::vector<uint8_t> layer5 = PixelBytes(*view.PxBitmap());
  const int undo = proc->UndoCount();
  // Emptying redo first makes the redo counts below start from zero.
  proc->ClearAllRedo();

  // The newest entry goes back into layer 2; layer 5's image is kept for redo.
  f.undo();
  EXPECT_EQ(PixelBytes(*view.Layers(2)->Bitmap), original2);
  EXPECT_EQ(PixelBytes(*view.Layers(5)->Bitmap), layer5);
  EXPECT_EQ(proc->UndoCount(), undo - 1);
  EXPECT_EQ(proc->RedoCount(), 1);
  EXPECT_EQ(view.LayersCurrent(), 5);
  // The thumbnail strip keeps layer 5 selected through the undo.
  EXPECT_EQ(f.layerThumbs->SelectedImage(), 5);

  // Redo restores what undo saved: layer 5's own image, not the flip.
  f.redo();
  EXPECT_EQ(PixelBytes(*view.Layers(5)->Bitmap), layer5);
  EXPECT_EQ(PixelBytes(*view.Layers(2)->Bitmap), original2);
  EXPECT_EQ(proc->UndoCount(), undo);
  EXPECT_EQ(proc->RedoCount(), 0);
}

TEST_F(EditTest, UndoWithNothingToUndoOnlyKeepsTheImageForRedo) {
  MainWindow& f = ShownWindow();
  Open(f, Picture("p.png", 40, 30));
  TImageProc* proc = Proc(f.View());
  const std::vector<uint8_t> before = PixelBytes(*f.View().PxBitmap());
  // The menu item is disabled then; the command itself still works so.
  EXPECT_FALSE(f.undoAction->isEnabled());
  // With an empty history, undo leaves the pixels and the undo count alone yet still pushes one
  // redo entry.
  f.undo();
  EXPECT_EQ(PixelBytes(*f.View().PxBitmap()), before);
  EXPECT_EQ(proc->UndoCount(), 0);
  EXPECT_EQ(proc->RedoCount(), 1);
}

TEST_F(EditTest, CutWithoutASelectionChangesNothing) {
  MainWindow& f = Converted();
  TImageView& view = f.View();
  // Text placed on the clipboard beforehand must survive a cut with no selection.
  QGuiApplication::clipboard()->setText(QStringLiteral("kept"));
  const std::vector<uint8_t> before = PixelBytes(*view.PxBitmap());
  const int undo = Proc(view)->UndoCount();
  f.cut();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "kept");
  EXPECT_EQ(Proc(view)->UndoCount(), undo);
  EXPECT_EQ(PixelBytes(*view.PxBitmap()), before);
  EXPECT_EQ(view.LayersCount(), 10);
}

TEST_F(EditTest, ACutSelectionReachesTheQtClipboardAsBitmapAndRawRecord) {
  MainWindow& f = ShownWindow();  // installs the Qt clipboard
  Open(f, Picture("p.png", 40, 30));
  TImageView& view = f.View();
  TPxBitmap original(*view.PxBitmap());
  // Corners (2, 3) and (9, 7) are both inside the selection, so the clip is 9 - 2 + 1 = 8 wide and
  // 7 - 3 + 1 = 5 high.
  view.SelectRect(2, 3, 9, 7);
  ASSERT_TRUE(Proc(view)->SelCutToClip(true));

  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  ASSERT_NE(data, nullptr);
  ASSERT_TRUE(data->hasFormat("image/bmp"));
  const QImage image = QImage::fromData(data->data("image/bmp"), "BMP");
  ASSERT_EQ(image.size(), QSize(8, 5));
  // The raw record sits under a private MIME type and reloads into a bitmap.
  const QByteArray raw = data->data(PrivateMimeType(kPxRawClipboardFormat));
  EXPECT_EQ(PrivateMimeType(kPxRawClipboardFormat), "application/x-pxbitmap-raw");
  TPxBitmap fromRaw;
  ASSERT_TRUE(fromRaw.LoadRAWFromBuffer(reinterpret_cast<const uint8_t*>(raw.constData()),
                                        static_cast<size_t>(raw.size())));
  ASSERT_EQ(fromRaw.Width(), 8);
  ASSERT_EQ(fromRaw.Height(), 5);
  // Two corners and one inner point must match the original, offset by the selection's (2, 3)
  // origin, in both formats.
  for (const QPoint p : {QPoint(0, 0), QPoint(7, 4), QPoint(3, 2)}) {
    const TRGB o = original.GetPixel24(2 + p.x(), 3 + p.y());
    EXPECT_EQ(fromRaw.GetPixel24(p.x(), p.y()), o);
    EXPECT_EQ(image.pixelColor(p), QColor(o.r, o.g, o.b));
  }
}

TEST(QtClipboardTest, AHeaderTooShortForItsOwnFieldsIsRefused) {
  // A 40-byte BMP info header: its own size at byte 0 and the bit count at byte 14.
  std::vector<uint8_t> dib(40, 0);
  dib[0] = 40;
  dib[14] = 8;  // 8 bits: a 256-colour palette the data does not hold
  EXPECT_TRUE(DibToBmpFile(dib).empty());
  // Twelve zero bytes are too few for the header.
  EXPECT_TRUE(DibToBmpFile(std::vector<uint8_t>(12, 0)).empty());
  dib[14] = 24;
  // At 24 bits no palette is needed, so the file is the 14-byte file header plus the 40-byte info
  // header, 54 bytes, with the pixel offset at byte 10.
  const std::vector<uint8_t> file = DibToBmpFile(dib);
  ASSERT_EQ(file.size(), 54u);
  EXPECT_EQ(file[0], 'B');
  EXPECT_EQ(file[10], 54);  // pixels follow the two headers
}

TEST_F(EditTest, PasteDuplicatesTheCurrentLayer) {
  MainWindow& f = Converted();
  TImageView& view = f.View();
  // With layer 4 current, paste adds layer 10 on top as a copy of layer 4 and makes it current.
  f.layerThumbs->UserClick(4);
  f.paste();
  ASSERT_EQ(view.LayersCount(), 11);
  EXPECT_EQ(view.LayersCurrent(), 10);
  EXPECT_EQ(PixelBytes(*view.Layers(10)->Bitmap), PixelBytes(*view.Layers(4)->Bitmap));
  EXPECT_EQ(Captions(f), Expected(11));
}

TEST_F(EditTest, Rotate90CwAfterAConversionTurnsTheTenLayersOnceAndNoMore) {
  MainWindow& f = Converted();
  TImageView& view = f.View();
  // The added layer sits above the ten converted layers and is left out of the turn, staying 40
  // wide.
  f.layerAddButton->click();  // layer 10, above the stack
  TPxBitmap before0(*view.Layers(0)->Bitmap);
  TImageProc* proc = Proc(view);
  std::vector<bool> hourglass;
  // Records at each progress report whether an override cursor is set, showing the hourglass is
  // held through the whole rotate.
  proc->OnProgress = [&](void*, int) { hourglass.push_back(QGuiApplication::overrideCursor() != nullptr); };

  f.rotate90Clockwise();
  for (int n = 0; n < 10; ++n) {
    EXPECT_EQ(view.Layers(n)->Bitmap->Width(), 30) << n;
    EXPECT_EQ(view.Layers(n)->Bitmap->Height(), 40) << n;
  }
  EXPECT_EQ(view.Layers(10)->Bitmap->Width(), 40);
  EXPECT_EQ(view.LayersCurrent(), 9);
  // Clockwise: the left column comes out as the top row, read bottom up.
  for (const QPoint p : {QPoint(0, 0), QPoint(29, 0), QPoint(5, 17)})
    EXPECT_EQ(view.Layers(0)->Bitmap->GetPixel24(p.x(), p.y()), before0.GetPixel24(p.y(), 29 - p.x()));
  // One entry per layer, newest first.
  for (int i = 0; i <= 10; ++i) {
    std::string caption;
    ASSERT_TRUE(proc->UndoCaption(i, caption));
    EXPECT_EQ(caption == "Rotate -90.00", i < 10) << i << " " << caption;
  }
  ASSERT_FALSE(hourglass.empty());
  EXPECT_EQ(std::count(hourglass.begin(), hourglass.end(), false), 0);
  EXPECT_EQ(Captions(f), Expected(11));
}

TEST_F(EditTest, EachRotateAndFlipTurnsASingleLayerWithoutTheHourglass) {
  struct Case {
    // The MainWindow command under test.
    void (MainWindow::*command)();
    int width;
    QPoint from00;  // where the new top-left pixel came from
  };
  for (const Case& c : {Case{&MainWindow::rotate90Clockwise, 30, {0, 29}},
                        Case{&MainWindow::rotate90Counterclockwise, 30, {39, 0}},
                        Case{&MainWindow::rotate180, 40, {39, 29}},
                        Case{&MainWindow::flipHorizontal, 40, {39, 0}},
                        Case{&MainWindow::flipVertical, 40, {0, 29}}}) {
    // The trace label packs from00 as x * 100 + y, so (39, 29) shows as 3929.
    SCOPED_TRACE(c.from00.x() * 100 + c.from00.y());
    MainWindow& f = ShownWindow();
    Open(f, Picture("p.png", 40, 30));
    TImageView& view = f.View();
    TPxBitmap before(*view.PxBitmap());
    std::vector<bool> hourglass;
    Proc(view)->OnProgress = [&](void*, int) {
      hourglass.push_back(QGuiApplication::overrideCursor() != nullptr);
    };
    (f.*c.command)();
    EXPECT_EQ(view.PxBitmap()->Width(), c.width);
    EXPECT_EQ(view.PxBitmap()->GetPixel24(0, 0), before.GetPixel24(c.from00.x(), c.from00.y()));
    ASSERT_FALSE(hourglass.empty());
    // A single-layer turn reports progress but never while the override cursor is set.
    EXPECT_EQ(std::count(hourglass.begin(), hourglass.end(), true), 0);
  }
}

}  // namespace
}  // namespace velmora
