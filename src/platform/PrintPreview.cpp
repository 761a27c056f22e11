/*
 * Turns a bitmap into a 24-bit QImage, optionally converted to sRGB, and shows it in a print
 * preview that paints it fitted and centred into the printable area of one program-wide printer.
 * The preview and the printer setup dialog both open through the dialog host and use that printer,
 * so page settings chosen in one apply in the other.
 */
#include "platform/PrintPreview.h"

#include <QPainter>
#include <QPrintDialog>
#include <QPrintPreviewDialog>
#include <QPrinter>

#include <cstring>

#include "imaging/PxBitmap.h"
#include "io/ScreenColour.h"
#include "platform/Dialogs.h"

namespace velmora {

QPrinter& PxPrinter() {
  // Lives as long as the program: the setup the user makes stays for the
  // next preview.
  static QPrinter* printer = new QPrinter(QPrinter::HighResolution);
  return *printer;
}

QImage BitmapToQImage(const TPxBitmap& bitmap) {
  if (bitmap.IsEmpty()) return QImage();
  TPxBitmap converted;
  const TPxBitmap* src = &bitmap;
  // Any other pixel format is converted into a 24-bit copy first; a failed conversion gives a null
  // image.
  if (bitmap.PixelFormat() != px24RGB) {
    converted.Allocate(bitmap.Width(), bitmap.Height(), px24RGB);
    converted.CopyAndConvertFormat(&bitmap);
    if (converted.PixelFormat() != px24RGB || converted.IsEmpty()) return QImage();
    src = &converted;
  }
  QImage image(src->Width(), src->Height(), QImage::Format_BGR888);
  if (image.isNull()) return QImage();
  // Row by row, because QImage pads each line to a multiple of four bytes; only width * 3 bytes of
  // each row are copied.
  for (int y = 0; y < src->Height(); ++y)
    std::memcpy(image.scanLine(y), src->ReadRow(y), static_cast<size_t>(src->Width()) * 3);
  return image;
}

QRect FitToPage(QSize picture, const QRect& page) {
  if (picture.isEmpty() || page.isEmpty()) return QRect();
  // Example: a 400x300 picture on a 1000x1000 page at the origin scales to 1000x750 and is placed
  // at (0, 125).
  const QSize fitted = picture.scaled(page.size(), Qt::KeepAspectRatio);
  return QRect(page.left() + (page.width() - fitted.width()) / 2,
               page.top() + (page.height() - fitted.height()) / 2, fitted.width(),
               fitted.height());
}

void PaintPictureFitted(QPainter& painter, const QImage& picture, const QRect& page) {
  const QRect target = FitToPage(picture.size(), page);
  if (target.isEmpty()) return;
  painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
  painter.drawImage(target, picture);
}

bool PrintPicture(QPrinter& printer, const QImage& picture) {
  QPainter painter;
  if (!painter.begin(&printer)) return false;
  // The painter's origin is the top left of the printable area.
  const QRect printable = printer.pageLayout().paintRectPixels(printer.resolution());
  PaintPictureFitted(painter, picture, QRect(QPoint(0, 0), printable.size()));
  return painter.end();
}

int DoPrintPreviewDialog(const TPxBitmap& bitmap, TPxPrintDialogType type, const QString& taskName,
                         bool annotations, const QString& caption, QWidget* parent,
                         const std::vector<uint8_t>& profile) {
  (void)annotations;  // nothing is drawn over the picture
  QImage picture = BitmapToQImage(bitmap);
  TScreenColour colour;
  // Converted in place before the preview opens, so preview and print show the same pixels; when
  // SetProfile returns false the values stay as they are.
  if (!picture.isNull() && colour.SetProfile(profile))
    colour.Convert(picture.bits(), picture.width(), picture.height(), picture.bytesPerLine());
  QPrinter& printer = PxPrinter();
  printer.setDocName(taskName);
  QPrintPreviewDialog dialog(&printer, parent);
  dialog.setObjectName(QStringLiteral("PrintPreviewDialog"));
  if (!caption.isEmpty()) dialog.setWindowTitle(caption);
  if (type == pxdtMaximized) dialog.setWindowState(Qt::WindowMaximized);
  // The handler holds the local picture by reference, which lasts because the dialog runs modally
  // before this function returns; each preview refresh or print repaints from it.
  QObject::connect(&dialog, &QPrintPreviewDialog::paintRequested, &dialog,
                   [&picture](QPrinter* p) { PrintPicture(*p, picture); });
  return Dialogs().ExecModal(dialog);
}

int ExecutePrintDialog(QWidget* parent) {
  QPrintDialog dialog(&PxPrinter(), parent);
  dialog.setObjectName(QStringLiteral("PrintDialog1"));
  return Dialogs().ExecModal(dialog);
}

}  // namespace velmora
