// The window's layer side panel: thumbnails of the stack, the current
// layer's opacity, visibility and blend operation, and the layer commands.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>

#include <algorithm>
#include <vector>

#include "app/Style.h"
#include "app/MainWindow.h"
#include "imaging/BlendOps.h"
#include "imaging/ImageView.h"
#include "io/ImageIO.h"
#include "platform/Application.h"
#include "platform/ImageViewControl.h"
#include "platform/ThumbView.h"

namespace velmora {

namespace {

constexpr TColor kWhite = 0xFFFFFF;

}  // namespace

void MainWindow::createLayerPanel() {
  QWidget* panel = layerPanel;
  // The panel's buttons are narrow, and its check box sits on the dark panel.
  panel->setStyleSheet(QStringLiteral("QPushButton { padding: 2px 4px; }\n"
                                      "QCheckBox, QLabel { color: silver; }"));
  auto* header = new QWidget(panel);
  header->setObjectName(QStringLiteral("layerPanelHeader"));
  header->setGeometry(0, 0, 218, 22);
  auto* icon = new QLabel(header);
  icon->setPixmap(QIcon(QStringLiteral(":/icons/copy.svg")).pixmap(16, 16));
  icon->setGeometry(4, 3, 16, 16);
  auto* title = new QLabel(QStringLiteral("Layers"), header);
  title->setObjectName(QStringLiteral("layerPanelTitle"));
  title->setGeometry(24, 0, 150, 22);

  // Export's dialog edits the format parameters of the preview view's
  // component (the picture itself is written through the main view's).
  saveDialog.AttachedParams = &IO(flattenedView->View())->Params;

  layerThumbs = new TThumbView(panel);
  layerThumbs->setObjectName(QStringLiteral("layerThumbs"));
  layerThumbs->setGeometry(2, 24, 128, 265);
  layerThumbs->Background = QColor(243, 243, 243);
  layerThumbs->ThumbnailBackground = Qt::white;
  layerThumbs->ThumbnailBorder = Qt::black;
  layerThumbs->GridWidth = 1;
  layerThumbs->SelectionWidth = 1;
  layerThumbs->SelectionColor = kSilver;
  layerThumbs->MultiSelect = true;
  layerThumbs->OnImageSelect = [this](void*, int index) {
    RunHandler([&] { layerThumbClicked(index); });
    updateActions();
  };

  struct ButtonDef {
    QPushButton*& button;
    const char* name;
    const char* caption;
    const char* hint;
    QAction* action;
  };
  const ButtonDef buttons[] = {
      {layerAddButton, "layerAddButton", "Add New", "Add Blank Layer", addLayerAction},
      {layerCopyButton, "layerCopyButton", "Copy", "Copy Layer", copyLayerAction},
      {layerImportButton, "layerImportButton", "Import", "Import Image Layer", importLayerAction},
      {layerExportButton, "layerExportButton", "Export", "Export Layer", exportLayerAction},
      {layerDeleteButton, "layerDeleteButton", "Delete", "Delete Layer", deleteLayerAction},
      {layerUpButton, "layerUpButton", "", "Move Layer", moveLayerUpAction},
      {layerDownButton, "layerDownButton", "", "Move Layer", moveLayerDownAction},
      {layerMergeButton, "layerMergeButton", "Merge", "Merge Selected", mergeLayersAction},
      {layerFlattenButton, "layerFlattenButton", "Flatten", "Flatten Image", flattenAction},
  };
  int y = 24;
  for (const ButtonDef& d : buttons) {
    d.button = new QPushButton(QString::fromLatin1(d.caption), panel);
    d.button->setObjectName(QString::fromLatin1(d.name));
    d.button->setToolTip(QString::fromLatin1(d.hint));
    d.button->setGeometry(140, y, 68, 22);
    d.button->setFocusPolicy(Qt::NoFocus);
    connect(d.button, &QPushButton::clicked, d.action, &QAction::trigger);
    y += 26;
  }
  layerUpButton->setIcon(style()->standardIcon(QStyle::SP_ArrowUp));
  layerDownButton->setIcon(style()->standardIcon(QStyle::SP_ArrowDown));

  layerOpacityLabel = new QLabel(QStringLiteral("Layer Opacity : 255"), panel);
  layerOpacityLabel->setObjectName(QStringLiteral("layerOpacityLabel"));
  layerOpacityLabel->setGeometry(4, 294, 200, 16);
  layerVisibleBox = new QCheckBox(QStringLiteral("Layer Visible"), panel);
  layerVisibleBox->setObjectName(QStringLiteral("layerVisibleBox"));
  layerVisibleBox->setGeometry(4, 312, 200, 18);
  layerVisibleBox->setChecked(true);
  layerOpacityBar = new QScrollBar(Qt::Horizontal, panel);
  layerOpacityBar->setObjectName(QStringLiteral("layerOpacityBar"));
  layerOpacityBar->setGeometry(4, 334, 204, 16);
  layerOpacityBar->setRange(0, 255);
  layerOpacityBar->setValue(255);
  blendLabel = new QLabel(QStringLiteral("Blend Mode"), panel);
  blendLabel->setObjectName(QStringLiteral("blendLabel"));
  blendLabel->setGeometry(4, 356, 200, 16);
  blendCombo = new QComboBox(panel);
  blendCombo->setObjectName(QStringLiteral("blendCombo"));
  blendCombo->setGeometry(4, 374, 204, 22);
  // The operations the panel offers, in value order (LayerPanelIndexOf maps
  // an operation to its entry).
  for (const std::string& name : LayerPanelBlendNames())
    blendCombo->addItem(QString::fromStdString(name));
  // Typed text is accepted but never becomes an entry.
  blendCombo->setEditable(true);
  blendCombo->setInsertPolicy(QComboBox::NoInsert);
  blendCombo->setMaxVisibleItems(16);
  blendCombo->setCurrentIndex(0);

  // The scroll bar and check box answer every change, also the program's
  // (their handlers then write the same value back); the blend list and the
  // thumbnails answer the user only.
  connect(layerOpacityBar, &QScrollBar::valueChanged, this,
          [this] { RunHandler([&] { layerOpacityChanged(); }); });
  connect(layerVisibleBox, &QCheckBox::toggled, this,
          [this] { RunHandler([&] { layerVisibilityChanged(); }); });
  connect(blendCombo, &QComboBox::activated, this,
          [this] { RunHandler([&] { blendChanged(); }); });
  connect(blendCombo->lineEdit(), &QLineEdit::returnPressed, this,
          [this] { RunHandler([&] { blendChanged(); }); });
}

// --- refresh and the change handlers -------------------------------------------------------

void MainWindow::refreshLayerPanel() {
  TImageView& view = View();
  layerThumbs->Clear();
  for (int i = 0; i < view.LayersCount(); ++i) {
    const int entry = layerThumbs->AppendImage();
    // The current layer's buffer is the view's PxBitmap until the list
    // operations put it back into the layer.
    const TPxBitmap* bmp = i == view.LayersCurrent() ? view.PxBitmap() : view.Layers(i)->Bitmap;
    layerThumbs->SetPxBitmap(entry, bmp);
    layerThumbs->SetImageTopText(entry, QStringLiteral("Layer %1").arg(i), kSilver);
  }
  layerThumbs->SetSelectedImage(view.LayersCurrent());
  showCurrentLayerInPanel();
}

void MainWindow::showCurrentLayerInPanel() {
  const TPxLayer* layer = View().CurrentLayer();
  if (!layer) return;
  // Each of these may run its change handler, which writes the value back
  // to the current layer; read them all first.
  const int transparency = layer->Transparency;
  const bool visible = layer->Visible;
  const int entry = LayerPanelIndexOf(layer->Operation);
  layerOpacityBar->setValue(transparency);
  layerVisibleBox->setChecked(visible);
  blendCombo->setCurrentIndex(entry);
}

void MainWindow::layerThumbClicked(int index) {
  View().SetLayersCurrent(index);
  showCurrentLayerInPanel();
}

void MainWindow::layerOpacityChanged() {
  layerOpacityLabel->setText(QStringLiteral("Layer Opacity : %1").arg(layerOpacityBar->value()));
  if (TPxLayer* layer = View().CurrentLayer()) layer->Transparency = layerOpacityBar->value();
  View().Redraw();
}

void MainWindow::layerVisibilityChanged() {
  if (TPxLayer* layer = View().CurrentLayer()) layer->Visible = layerVisibleBox->isChecked();
  View().Redraw();
}

void MainWindow::blendChanged() {
  // Typed text that names no entry names no operation: the layer keeps its own.
  const int index = blendCombo->findText(blendCombo->currentText(), Qt::MatchFixedString);
  if (index < 0) return;
  if (index != blendCombo->currentIndex()) blendCombo->setCurrentIndex(index);
  if (TPxLayer* layer = View().CurrentLayer())
    layer->Operation = LayerPanelBlendOperations()[static_cast<size_t>(index)];
  View().Redraw();
}

void MainWindow::setOperationThroughBlendList(int operation) {
  blendCombo->setCurrentIndex(LayerPanelIndexOf(static_cast<TPxRenderOperation>(operation)));
  const int index = blendCombo->currentIndex();
  TPxLayer* layer = View().CurrentLayer();
  if (layer && index >= 0) layer->Operation = LayerPanelBlendOperations()[static_cast<size_t>(index)];
}

// --- layer commands ------------------------------------------------------------------------------

void MainWindow::addLayer() {
  TImageView& view = View();
  view.LayersAdd();
  view.SetLayersCurrent(view.LayersCount() - 1);
  TPxLayer* layer = view.CurrentLayer();
  layer->Locked = false;
  layer->Transparency = 255;
  const TPxLayer* bottom = view.Layers(0);
  const TPxBitmap* bottomBmp = view.LayersCurrent() == 0 ? view.PxBitmap() : bottom->Bitmap;
  TPxBitmap white(bottomBmp->Width(), bottomBmp->Height(), px24RGB);
  white.Fill(static_cast<double>(kWhite));
  TPxBitmap* bmp = view.PxBitmap();
  bmp->Assign(&white);
  TPxBitmap* alpha = bmp->AlphaChannel();
  alpha->FillRect(0, 0, bmp->Width(), bmp->Height(), 0);
  // FillRect leaves the "fully opaque" flag alone, and the renderer would
  // trust it and draw the layer solid white.
  alpha->SyncFull();
  bmp->SetFull(alpha->Full());
  view.Update();
  refreshLayerPanel();
}

void MainWindow::copyLayer() {
  TImageView& view = View();
  view.DeSelect();
  view.LayersCreateFromSelection();
  refreshLayerPanel();
}

void MainWindow::importLayer() {
  if (!openDialog.Execute(this)) return;
  TImageView& view = View();
  TImageIO* io = IO(view);
  THourglass hourglass;
  io->Params.PSD_LoadLayers = false;
  view.LayersAdd();
  view.SetLayersCurrent(view.LayersCount() - 1);
  TPxLayer* layer = view.CurrentLayer();
  layer->Locked = false;
  layer->Selectable = true;
  layer->Cropped = true;
  // The document stays the opened photo: its metadata is what Save writes.
  const TImageMetadata documentMetadata = io->Params.Metadata;
  try {
    io->LoadFromFile(openDialog.FileName.toStdString());
    io->Params.Metadata = documentMetadata;
    throwIfAborted(*io, "Cannot open file", openDialog.FileName);
  } catch (...) {
    // The new layer stays, as after a load that did not decode; the panel
    // and the option follow the stack all the same.
    view.Update();
    refreshLayerPanel();
    io->Params.PSD_LoadLayers = true;
    throw;
  }
  view.Update();
  refreshLayerPanel();
  io->Params.PSD_LoadLayers = true;
}

void MainWindow::exportLayer() {
  if (saveDialog.Execute(this)) {
    try {
      // The dialog's metadata ticks hold for the exported layer too.
      TImageIO* io = IO(View());
      io->Params.StripMetadata = saveDialog.AttachedParams->StripMetadata;
      io->Params.StripLocation = saveDialog.AttachedParams->StripLocation;
      io->SaveToFile(saveDialog.FileName.toStdString());
      throwIfAborted(*io, "Cannot save", saveDialog.FileName);
    } catch (...) {
      pictureView->setFocus();
      throw;
    }
  }
  pictureView->setFocus();
}

void MainWindow::deleteLayer() {
  TImageView& view = View();
  if (view.LayersCurrent() > 0) view.LayersRemove(view.LayersCurrent());
  refreshLayerPanel();
}

void MainWindow::moveLayerUp() {
  TImageView& view = View();
  view.LayersMove(view.LayersCurrent(), view.LayersCurrent() - 1);
  refreshLayerPanel();
}

void MainWindow::moveLayerDown() {
  TImageView& view = View();
  view.LayersMove(view.LayersCurrent(), view.LayersCurrent() + 1);
  refreshLayerPanel();
}

void MainWindow::mergeLayers() {
  const int count = layerThumbs->MultiSelectedImagesCount();
  if (count >= 2) {
    layerThumbs->MultiSelectSortList();
    std::vector<int> selected;
    for (int p = 0; p < count; ++p) selected.push_back(layerThumbs->MultiSelectedImages(p));
    // From the top down, so the lower indices stay valid as layers above
    // them go.
    int upper = selected.back();
    for (int p = count - 2; p >= 0; --p) {
      const int lower = selected[static_cast<size_t>(p)];
      View().LayersMerge(lower, upper, true);
      upper = lower;
    }
  }
  refreshLayerPanel();
}

void MainWindow::flattenLayers() {
  View().LayersMergeAll();
  refreshLayerPanel();
}

}  // namespace velmora
