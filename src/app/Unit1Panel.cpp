// The layer side panel of TForm1: thumbnails of the stack, the current
// layer's opacity, visibility and blend operation, and the layer commands.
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
#include "app/Unit1.h"
#include "imaging/BlendOps.h"
#include "imaging/ImageView.h"
#include "io/ImageIO.h"
#include "platform/Application.h"
#include "platform/ImageViewControl.h"
#include "platform/ThumbView.h"

namespace velmora {

namespace {

constexpr TColor kWhite = 16777215;

}  // namespace

void TForm1::CreateLayerPanelControls() {
  QWidget* panel = LayersPanel;
  // The panel's buttons are narrow, and its check box sits on the dark panel.
  panel->setStyleSheet(QStringLiteral("QPushButton { padding: 2px 4px; }\n"
                                      "QCheckBox, QLabel { color: silver; }"));
  const auto connectButton = [this](QPushButton* b, void (TForm1::*handler)()) {
    connect(b, &QPushButton::clicked, this, [this, handler] { RunHandler([&] { (this->*handler)(); }); });
  };

  LayersPanelTop = new QWidget(panel);
  LayersPanelTop->setObjectName(QStringLiteral("LayersPanelTop"));
  LayersPanelTop->setGeometry(0, 0, 218, 22);
  auto* icon = new QLabel(LayersPanelTop);
  icon->setPixmap(QIcon(QStringLiteral(":/icons/copy.svg")).pixmap(16, 16));
  icon->setGeometry(4, 3, 16, 16);
  auto* title = new QLabel(QStringLiteral("Layers"), LayersPanelTop);
  title->setObjectName(QStringLiteral("LayersTitle"));
  title->setGeometry(24, 0, 150, 22);

  // Export's dialog edits the format parameters of the preview view's
  // component (the picture itself is written through the main view's).
  SaveImageDialog1.AttachedParams = &IO(ImageView2->View())->Params;

  ThumbView1 = new TThumbView(panel);
  ThumbView1->setObjectName(QStringLiteral("ThumbView1"));
  ThumbView1->setGeometry(2, 24, 128, 265);
  ThumbView1->Background = QColor(243, 243, 243);
  ThumbView1->ThumbnailBackground = Qt::white;
  ThumbView1->ThumbnailBorder = Qt::black;
  ThumbView1->GridWidth = 1;
  ThumbView1->SelectionWidth = 1;
  ThumbView1->SelectionColor = kSilver;
  ThumbView1->MultiSelect = true;
  ThumbView1->OnImageSelect = [this](void* sender, int index) {
    RunHandler([&] { ThumbView1ImageSelect(sender, index); });
  };

  struct ButtonDef {
    QPushButton*& button;
    const char* name;
    const char* caption;
    const char* hint;
    void (TForm1::*handler)();
  };
  const ButtonDef buttons[] = {
      {LayerAddBtn, "LayerAddBtn", "Add New", "Add Blank Layer", &TForm1::LayerAddBtnClick},
      {LayerCopyBtn, "LayerCopyBtn", "Copy", "Copy Layer", &TForm1::LayerCopyBtnClick},
      {LayerImportBtn, "LayerImportBtn", "Import", "Import Image Layer", &TForm1::LayerImportBtnClick},
      {LayerExportBtn, "LayerExportBtn", "Export", "Export Layer", &TForm1::LayerExportBtnClick},
      {LayerDeleteBtn, "LayerDeleteBtn", "Delete", "Delete Layer", &TForm1::LayerDeleteBtnClick},
      {LayerUpBtn, "LayerUpBtn", "", "Move Layer", &TForm1::LayerUpBtnClick},
      {LayerDownBtn, "LayerDownBtn", "", "Move Layer", &TForm1::LayerDownBtnClick},
      {LayerMergeBtn, "LayerMergeBtn", "Merge", "Merge Selected", &TForm1::LayerMergeBtnClick},
      {LayersFlattenBtn, "LayersFlattenBtn", "Flatten", "Flatten Image", &TForm1::LayersFlattenBtnClick},
  };
  int y = 24;
  for (const ButtonDef& d : buttons) {
    d.button = new QPushButton(QString::fromLatin1(d.caption), panel);
    d.button->setObjectName(QString::fromLatin1(d.name));
    d.button->setToolTip(QString::fromLatin1(d.hint));
    d.button->setGeometry(140, y, 68, 22);
    d.button->setFocusPolicy(Qt::NoFocus);
    connectButton(d.button, d.handler);
    y += 26;
  }
  LayerUpBtn->setIcon(style()->standardIcon(QStyle::SP_ArrowUp));
  LayerDownBtn->setIcon(style()->standardIcon(QStyle::SP_ArrowDown));

  OpacityLabel = new QLabel(QStringLiteral("Layer Opacity : 255"), panel);
  OpacityLabel->setObjectName(QStringLiteral("OpacityLabel"));
  OpacityLabel->setGeometry(4, 294, 200, 16);
  LayerCheckBox = new QCheckBox(QStringLiteral("Layer Visible"), panel);
  LayerCheckBox->setObjectName(QStringLiteral("LayerCheckBox"));
  LayerCheckBox->setGeometry(4, 312, 200, 18);
  LayerCheckBox->setChecked(true);
  LayerOpacity = new QScrollBar(Qt::Horizontal, panel);
  LayerOpacity->setObjectName(QStringLiteral("LayerOpacity"));
  LayerOpacity->setGeometry(4, 334, 204, 16);
  LayerOpacity->setRange(0, 255);
  LayerOpacity->setValue(255);
  BlendModeLabel = new QLabel(QStringLiteral("Blend Mode"), panel);
  BlendModeLabel->setObjectName(QStringLiteral("BlendModeLabel"));
  BlendModeLabel->setGeometry(4, 356, 200, 16);
  LayerModeBox = new QComboBox(panel);
  LayerModeBox->setObjectName(QStringLiteral("LayerModeBox"));
  LayerModeBox->setGeometry(4, 374, 204, 22);
  for (int op = 0; op <= pxlLuminosity; ++op)
    LayerModeBox->addItem(QString::fromLatin1(BlendOperationName(static_cast<TPxRenderOperation>(op))));
  // Typed text is accepted but never becomes an entry.
  LayerModeBox->setEditable(true);
  LayerModeBox->setInsertPolicy(QComboBox::NoInsert);
  LayerModeBox->setMaxVisibleItems(16);
  LayerModeBox->setCurrentIndex(0);

  // The scroll bar and check box answer every change, also the program's
  // (their handlers then write the same value back); the blend list and the
  // thumbnails answer the user only.
  connect(LayerOpacity, &QScrollBar::valueChanged, this,
          [this] { RunHandler([&] { LayerOpacityChange(); }); });
  connect(LayerCheckBox, &QCheckBox::toggled, this,
          [this] { RunHandler([&] { LayerCheckBoxClick(); }); });
  connect(LayerModeBox, &QComboBox::activated, this,
          [this] { RunHandler([&] { LayerModeBoxChange(); }); });
  connect(LayerModeBox->lineEdit(), &QLineEdit::returnPressed, this,
          [this] { RunHandler([&] { LayerModeBoxChange(); }); });
}

// --- refresh and the change handlers -------------------------------------------------------

void TForm1::RefreshLayerViewer() {
  TImageView& view = View();
  ThumbView1->Clear();
  for (int i = 0; i < view.LayersCount(); ++i) {
    const int entry = ThumbView1->AppendImage();
    // The current layer's buffer is the view's PxBitmap until the list
    // operations put it back into the layer.
    const TPxBitmap* bmp = i == view.LayersCurrent() ? view.PxBitmap() : view.Layers(i)->Bitmap;
    ThumbView1->SetPxBitmap(entry, bmp);
    ThumbView1->SetImageTopText(entry, QStringLiteral("Layer %1").arg(i), kSilver);
  }
  ThumbView1->SetSelectedImage(view.LayersCurrent());
  ShowCurrentLayerInPanel();
}

void TForm1::ShowCurrentLayerInPanel() {
  const TPxLayer* layer = View().CurrentLayer();
  if (!layer) return;
  // Each of these may run its change handler, which writes the value back
  // to the current layer; read them all first.
  const int transparency = layer->Transparency;
  const bool visible = layer->Visible;
  const int operation = layer->Operation;
  LayerOpacity->setValue(transparency);
  LayerCheckBox->setChecked(visible);
  LayerModeBox->setCurrentIndex(operation < LayerModeBox->count() ? operation : -1);
}

void TForm1::ThumbView1ImageSelect(void*, int index) {
  View().SetLayersCurrent(index);
  ShowCurrentLayerInPanel();
}

void TForm1::LayerOpacityChange() {
  OpacityLabel->setText(QStringLiteral("Layer Opacity : %1").arg(LayerOpacity->value()));
  if (TPxLayer* layer = View().CurrentLayer()) layer->Transparency = LayerOpacity->value();
  View().Redraw();
}

void TForm1::LayerCheckBoxClick() {
  if (TPxLayer* layer = View().CurrentLayer()) layer->Visible = LayerCheckBox->isChecked();
  View().Redraw();
}

void TForm1::LayerModeBoxChange() {
  // Typed text that names no entry names no operation: the layer keeps its own.
  const int index = LayerModeBox->findText(LayerModeBox->currentText(), Qt::MatchFixedString);
  if (index < 0) return;
  if (index != LayerModeBox->currentIndex()) LayerModeBox->setCurrentIndex(index);
  if (TPxLayer* layer = View().CurrentLayer())
    layer->Operation = static_cast<TPxRenderOperation>(index);
  View().Redraw();
}

void TForm1::SetOperationThroughBlendList(int operation) {
  LayerModeBox->setCurrentIndex(operation);
  const int index = LayerModeBox->currentIndex();
  TPxLayer* layer = View().CurrentLayer();
  if (layer && index >= 0) layer->Operation = static_cast<TPxRenderOperation>(index);
}

// --- layer commands ------------------------------------------------------------------------------

void TForm1::LayerAddBtnClick() {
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
  RefreshLayerViewer();
}

void TForm1::LayerCopyBtnClick() {
  TImageView& view = View();
  view.DeSelect();
  view.LayersCreateFromSelection();
  RefreshLayerViewer();
}

void TForm1::LayerImportBtnClick() {
  if (!OpenImageDialog1.Execute(this)) return;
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
  try {
    io->LoadFromFile(OpenImageDialog1.FileName.toStdString());
  } catch (...) {
    // The new layer stays, as after a load that did not decode; the panel
    // and the option follow the stack all the same.
    view.Update();
    RefreshLayerViewer();
    io->Params.PSD_LoadLayers = true;
    throw;
  }
  view.Update();
  RefreshLayerViewer();
  io->Params.PSD_LoadLayers = true;
}

void TForm1::LayerExportBtnClick() {
  if (SaveImageDialog1.Execute(this)) {
    try {
      IO(View())->SaveToFile(SaveImageDialog1.FileName.toStdString());
    } catch (...) {
      ImageView1->setFocus();
      throw;
    }
  }
  ImageView1->setFocus();
}

void TForm1::LayerDeleteBtnClick() {
  TImageView& view = View();
  if (view.LayersCurrent() > 0) view.LayersRemove(view.LayersCurrent());
  RefreshLayerViewer();
}

void TForm1::LayerUpBtnClick() {
  TImageView& view = View();
  view.LayersMove(view.LayersCurrent(), view.LayersCurrent() - 1);
  RefreshLayerViewer();
}

void TForm1::LayerDownBtnClick() {
  TImageView& view = View();
  view.LayersMove(view.LayersCurrent(), view.LayersCurrent() + 1);
  RefreshLayerViewer();
}

void TForm1::LayerMergeBtnClick() {
  const int count = ThumbView1->MultiSelectedImagesCount();
  if (count >= 2) {
    ThumbView1->MultiSelectSortList();
    std::vector<int> selected;
    for (int p = 0; p < count; ++p) selected.push_back(ThumbView1->MultiSelectedImages(p));
    // From the top down, so the lower indices stay valid as layers above
    // them go.
    int upper = selected.back();
    for (int p = count - 2; p >= 0; --p) {
      const int lower = selected[static_cast<size_t>(p)];
      View().LayersMerge(lower, upper, true);
      upper = lower;
    }
  }
  RefreshLayerViewer();
}

void TForm1::LayersFlattenBtnClick() {
  View().LayersMergeAll();
  RefreshLayerViewer();
}

}  // namespace velmora
