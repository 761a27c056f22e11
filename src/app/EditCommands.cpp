// The window's print preview and edit commands: print, printer setup, undo,
// redo, cut, paste, and rotating or flipping the whole stack.
#include <algorithm>
#include <utility>

#include "app/MainWindow.h"
#include "imaging/ImageView.h"
#include "io/ImageIO.h"
#include "platform/Application.h"
#include "platform/ImageViewControl.h"
#include "platform/PrintPreview.h"
#include "platform/QtClipboard.h"
#include "processing/ImageProc.h"

namespace velmora {

namespace {

// Layers 0..9 are the conversion's stack; layers added above it are left alone.
constexpr int kStackTop = 9;

// Applies `operation` to layer 0 alone, or to each of layers 0..9 in turn,
// each made current first; the last one treated stays current.
template <class Operation>
void ForEachStackLayer(TImageView& view, Operation operation) {
  if (view.LayersCount() == 1) {
    operation(*Proc(view));
    return;
  }
  THourglass hourglass;
  const int last = std::min(view.LayersCount() - 1, kStackTop);
  for (int i = 0; i <= last; ++i) {
    view.SetLayersCurrent(i);
    operation(*Proc(view));
  }
}

}  // namespace

void MainWindow::printPreview() {
  // flattenedView gets the stack drawn over white; the main view is grey again
  // afterwards.
  composeFlattened();
  flattenedView->Update();
  DoPrintPreviewDialog(*flattenedView->View().PxBitmap(), pxdtDialog, QString(), false, QString(), this,
                       IO(View())->Params.Metadata.Icc);
}

void MainWindow::printerSetup() { ExecutePrintDialog(this); }

void MainWindow::undo() {
  TImageProc* proc = Proc(View());
  proc->SaveRedo(pxuImage);
  proc->Undo(false);
  proc->ClearUndo();
  pictureView->Update();
  refreshLayerPanel();
}

void MainWindow::redo() {
  TImageProc* proc = Proc(View());
  proc->SaveUndo(pxuImage);
  proc->Redo();
  proc->ClearRedo();
  pictureView->Update();
  refreshLayerPanel();
}

void MainWindow::cut() { Proc(View())->SelCutToClip(true); }

void MainWindow::paste() {
  View().LayersCreateFromSelection();
  refreshLayerPanel();
}

void MainWindow::rotate90Clockwise() {
  ForEachStackLayer(View(), [](TImageProc& p) { p.Rotate(-90.0, false, pxrFast, kPxUseBackground); });
}

void MainWindow::rotate90Counterclockwise() {
  ForEachStackLayer(View(), [](TImageProc& p) { p.Rotate(90.0, false, pxrFast, kPxUseBackground); });
}

void MainWindow::rotate180() {
  ForEachStackLayer(View(), [](TImageProc& p) { p.Rotate(180.0, false, pxrFast, kPxUseBackground); });
}

void MainWindow::flipHorizontal() {
  ForEachStackLayer(View(), [](TImageProc& p) { p.Flip(fdHorizontal); });
}

void MainWindow::flipVertical() {
  ForEachStackLayer(View(), [](TImageProc& p) { p.Flip(fdVertical); });
}

}  // namespace velmora
