// TForm1: the main window. It keeps its state in its controls and in the
// layer stack of ImageView1; each handler is named after the control and
// event it serves.
#pragma once

#include <QWidget>

#include <memory>

#include "platform/Dialogs.h"

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QMenu;
class QMenuBar;
class QProgressBar;
class QPushButton;
class QScrollBar;
class QScrollArea;
class QSlider;
class QToolButton;

namespace velmora {

class TAboutBox;
class TImageView;
class TImageViewControl;
class TThumbView;

class TForm1 : public QWidget {
  Q_OBJECT
public:
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  TImageView& View() const;

  // --- start and close ---------------------------------------------------------
  void FormCreate();
  // Writes the placement; a failure to write is shown and the window closes.
  void FormClose();
  void About1Click();

  // --- document and view ---------------------------------------------------------
  void OpenBtnClick();
  void NewBtnClick();
  void SaveAsBtnClick();
  void CopyBtnClick();
  void ZoomInButtonClick();
  void ZoomOutButtonClick();
  void Zoom100ButtonClick();
  void ZoomFitButtonClick();
  void ImageView1ZoomIn(double newZoom);
  void ImageView1ZoomOut(double newZoom);
  void ImageView1Progress(int per);
  void ImageView1Click();
  void ImageView1ImageChange();
  // Rebuilds the layer side panel from the stack.
  void RefreshLayerViewer();

  // --- conversion and looks --------------------------------------------------------
  void StartButtonClick();
  void ColourComboChange();
  void OpacityTrackBarChange();
  void RevertButtonClick();

  // The status line: file name, size, resolution and zoom.
  QString StatusText(bool prefix) const;

  // --- controls (names of the window layout) -----------------------------------------
  QFrame* TopBar;
  QToolButton* OpenButton;
  QToolButton* SaveButton;
  QToolButton* PrintButton;
  QToolButton* CopyButton;
  QToolButton* ZoomInButton;
  QToolButton* ZoomOutButton;
  QToolButton* Zoom100Button;
  QToolButton* ZoomFitButton;
  QToolButton* RevertButton;
  QToolButton* StartButton;

  QFrame* OptionsPanel;
  QCheckBox* AutoEnhance;
  QComboBox* ColourCombo;
  QLabel* OpacityText;
  QSlider* OpacityTrackBar;

  TImageViewControl* ImageView1;
  QScrollArea* ScrollPanel;
  QWidget* LayersPanel;
  TImageViewControl* ImageView2;

  QLabel* StatusBar;
  QFrame* ProgressPanel;
  QLabel* ProgressLabel;
  QProgressBar* sProgressBar1;

  QMenu* PopupMenu1;
  // Built with every item and shortcut but never attached to the window.
  std::unique_ptr<QMenuBar> MainMenu1;

  TAboutBox* AboutBox;
  TOpenImageDialog OpenImageDialog1;
  TSaveImageDialog SaveImageDialog1;

  // --- layer panel and edit commands (Unit1Panel.cpp, Unit1Edit.cpp) -----------------
  void Print1Click();
  void PrinterSetup1Click();
  void UndoBtnClick();
  void RedoBtnClick();
  void CutBtnClick();
  void PasteBtnClick();
  void Rotate90cwClick();
  void Rotate90ccwClick();
  void Rotate180Click();
  void FlipHorizontalClick();
  void FlipVerticalClick();

  void ThumbView1ImageSelect(void* sender, int index);
  void LayerOpacityChange();
  void LayerCheckBoxClick();
  void LayerModeBoxChange();
  void LayerAddBtnClick();
  void LayerCopyBtnClick();
  void LayerImportBtnClick();
  void LayerExportBtnClick();
  void LayerDeleteBtnClick();
  void LayerUpBtnClick();
  void LayerDownBtnClick();
  void LayerMergeBtnClick();
  void LayersFlattenBtnClick();
  // The scroll bar, check box and blend list set from the current layer.
  void ShowCurrentLayerInPanel();
  // Gives the current layer a blend operation the way the conversion and the
  // looks do: the blend list shows it and its index is stored in the layer.
  void SetOperationThroughBlendList(int operation);

  QWidget* LayersPanelTop;
  TThumbView* ThumbView1;
  QPushButton* LayerAddBtn;
  QPushButton* LayerCopyBtn;
  QPushButton* LayerImportBtn;
  QPushButton* LayerExportBtn;
  QPushButton* LayerDeleteBtn;
  QPushButton* LayerUpBtn;
  QPushButton* LayerDownBtn;
  QPushButton* LayerMergeBtn;
  QPushButton* LayersFlattenBtn;
  QLabel* OpacityLabel;
  QCheckBox* LayerCheckBox;
  QScrollBar* LayerOpacity;
  QLabel* BlendModeLabel;
  QComboBox* LayerModeBox;

private:
  void CreateLayerPanelControls();
  void ConnectEditCommands();
  // --- end of layer panel and edit commands ---------------------------------------------

protected:
  void closeEvent(QCloseEvent* event) override;

private:
  // Connects a control's signal to a handler; what the handler throws is
  // shown in a message box.
  template <class Sender, class Signal>
  void Connect(Sender* sender, Signal signal, void (TForm1::*handler)());
  void CreateControls();
  void CreateMenus();
  void ApplyZoomRule();
  // The stack flattened over white, as the print preview shows it; held by
  // ImageView2.
  void ComposeFlattened();
  // Back to the state after Open: one layer, ready for a conversion.
  void ReadyForConversion();
};

}  // namespace velmora
