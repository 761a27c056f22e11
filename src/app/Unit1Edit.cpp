// TForm1's print preview and edit commands: print, printer setup, undo,
// redo, cut, paste, and rotating or flipping the whole stack.
#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QToolButton>

#include <algorithm>
#include <utility>

#include "app/Unit1.h"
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

// The item captioned `caption` anywhere in `menu` and its submenus.
QAction* FindMenuItem(const QWidget* menu, const QString& caption) {
  for (QAction* a : menu->actions()) {
    if (a->text() == caption) return a;
    if (a->menu())
      if (QAction* found = FindMenuItem(a->menu(), caption)) return found;
  }
  return nullptr;
}

}  // namespace

void TForm1::ConnectEditCommands() {
  InstallQtClipboard();
  const auto wire = [this](QAction* action, void (TForm1::*handler)()) {
    if (!action) return;
    connect(action, &QAction::triggered, this,
            [this, handler] { RunHandler([&] { (this->*handler)(); }); });
  };
  connect(PrintButton, &QToolButton::clicked, this, [this] { RunHandler([&] { Print1Click(); }); });

  using Handler = void (TForm1::*)();
  const std::pair<const char*, Handler> popup[] = {
      {"Rotate90cw", &TForm1::Rotate90cwClick},
      {"Rotate90ccw", &TForm1::Rotate90ccwClick},
      {"Rotate180", &TForm1::Rotate180Click},
      {"FlipHorizontal", &TForm1::FlipHorizontalClick},
      {"FlipVertical", &TForm1::FlipVerticalClick},
  };
  for (const auto& [name, handler] : popup)
    wire(PopupMenu1->findChild<QAction*>(QString::fromLatin1(name)), handler);

  // The main menu is never shown, but its items run the same handlers.
  const QMenuBar* menu = MainMenu1.get();
  const std::pair<const char*, Handler> items[] = {
      {"Printer Setup", &TForm1::PrinterSetup1Click},
      {"Print Preview", &TForm1::Print1Click},
      {"Undo", &TForm1::UndoBtnClick},
      {"Redo", &TForm1::RedoBtnClick},
      {"Cut", &TForm1::CutBtnClick},
      {"Paste", &TForm1::PasteBtnClick},
      {"New Layer", &TForm1::LayerAddBtnClick},
      {"Copy Layer", &TForm1::LayerCopyBtnClick},
      {"Import Layer", &TForm1::LayerImportBtnClick},
      {"Export Layer", &TForm1::LayerExportBtnClick},
      {"Delete Layer", &TForm1::LayerDeleteBtnClick},
      {"Move Up", &TForm1::LayerUpBtnClick},
      {"Move Down", &TForm1::LayerDownBtnClick},
      {"Merge Layers", &TForm1::LayerMergeBtnClick},
      {"Flatten Image", &TForm1::LayersFlattenBtnClick},
  };
  for (const auto& [caption, handler] : items) wire(FindMenuItem(menu, QString::fromLatin1(caption)), handler);
}

void TForm1::Print1Click() {
  // ImageView2 gets the stack drawn over white; the main view is grey again
  // afterwards.
  ComposeFlattened();
  ImageView2->Update();
  DoPrintPreviewDialog(*ImageView2->View().PxBitmap(), pxdtDialog, QString(), false, QString(), this,
                       IO(View())->Params.Metadata.Icc);
}

void TForm1::PrinterSetup1Click() { ExecutePrintDialog(this); }

void TForm1::UndoBtnClick() {
  TImageProc* proc = Proc(View());
  proc->SaveRedo(pxuImage);
  proc->Undo(false);
  proc->ClearUndo();
  ImageView1->Update();
  RefreshLayerViewer();
}

void TForm1::RedoBtnClick() {
  TImageProc* proc = Proc(View());
  proc->SaveUndo(pxuImage);
  proc->Redo();
  proc->ClearRedo();
  ImageView1->Update();
  RefreshLayerViewer();
}

void TForm1::CutBtnClick() { Proc(View())->SelCutToClip(true); }

void TForm1::PasteBtnClick() {
  View().LayersCreateFromSelection();
  RefreshLayerViewer();
}

void TForm1::Rotate90cwClick() {
  ForEachStackLayer(View(), [](TImageProc& p) { p.Rotate(-90.0, false, pxrFast, kPxUseBackground); });
}

void TForm1::Rotate90ccwClick() {
  ForEachStackLayer(View(), [](TImageProc& p) { p.Rotate(90.0, false, pxrFast, kPxUseBackground); });
}

void TForm1::Rotate180Click() {
  ForEachStackLayer(View(), [](TImageProc& p) { p.Rotate(180.0, false, pxrFast, kPxUseBackground); });
}

void TForm1::FlipHorizontalClick() {
  ForEachStackLayer(View(), [](TImageProc& p) { p.Flip(fdHorizontal); });
}

void TForm1::FlipVerticalClick() {
  ForEachStackLayer(View(), [](TImageProc& p) { p.Flip(fdVertical); });
}

}  // namespace velmora
