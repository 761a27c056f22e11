// Printing a picture: the print preview dialog over one buffer, fitted to
// the printer's page, from which the user prints (or prints to PDF), and
// the printer setup dialog. Both dialogs run through the dialog host and
// share one printer, so a setup choice carries over to the preview.
#pragma once

#include <QImage>
#include <QRect>
#include <QString>

#include <cstdint>
#include <vector>

class QPainter;
class QPrinter;
class QWidget;

namespace velmora {

class TPxBitmap;

enum TPxPrintDialogType { pxdtDialog = 0, pxdtMaximized = 1 };

// The printer both dialogs use (created on first use).
QPrinter& PxPrinter();

// The picture as a 24-bit QImage (an independent copy; null when empty).
QImage BitmapToQImage(const TPxBitmap& bitmap);

// The largest rectangle with the picture's aspect ratio inside `page`,
// centred; a picture smaller than the page is enlarged as well.
QRect FitToPage(QSize picture, const QRect& page);

// Draws the picture fitted into `page` (device pixels of the painter).
void PaintPictureFitted(QPainter& painter, const QImage& picture, const QRect& page);

// Prints the picture on `printer` (one page); false when printing could not
// start (no printer, unwritable PDF file).
bool PrintPicture(QPrinter& printer, const QImage& picture);

// Opens the print preview of `bitmap`; the return value is the dialog's.
// A colour profile other than sRGB (the picture's file's) is converted to
// sRGB for the preview and the print.
int DoPrintPreviewDialog(const TPxBitmap& bitmap, TPxPrintDialogType type, const QString& taskName,
                         bool annotations, const QString& caption, QWidget* parent,
                         const std::vector<uint8_t>& profile = {});

// The system print dialog on the shared printer; returns its result.
int ExecutePrintDialog(QWidget* parent);

}  // namespace velmora
