// MainWindow: the program's one window. The picture and its layer stack live
// in the view of `pictureView`; the window itself keeps only where the user
// is (no picture, ready to convert, converted, ...) and derives from that
// what its commands may do (updateActions). Every command is a QAction made
// in createActions(); buttons, menus and shortcuts trigger those actions,
// and updateActions() runs after each.
//
// Files reach the window from the open dialog, the command line, a drop or
// Open Recent; a picture is decoded completely before anything of the
// window changes, so a failed or partial load leaves everything as it was.
//
// MainWindow.cpp holds the layout, start and close, the document, view,
// conversion and look commands; LayerPanel.cpp the layer side panel;
// EditCommands.cpp print, undo/redo, cut/paste, rotate and flip.
#pragma once

#include <QWidget>

#include <QStringList>

#include <atomic>
#include <memory>
#include <vector>

#include "platform/Dialogs.h"
#include "platform/SaveImageDialog.h"

class QAction;
class QCheckBox;
class QDragEnterEvent;
class QDropEvent;
class QComboBox;
class QFrame;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QScrollBar;
class QScrollArea;
class QSlider;
class QToolButton;

namespace velmora {

class TAboutBox;
class TImageIO;
class TImageView;
class TImageViewControl;
class TThumbView;

class MainWindow : public QWidget {
  Q_OBJECT
public:
  explicit MainWindow(QWidget* parent = nullptr);
  ~MainWindow() override;

  TImageView& View() const;

  // Where the window stands with its picture; the commands' enabled state
  // and the Start button's caption follow from it.
  enum class Stage {
    NoPicture,   // nothing opened yet
    Ready,       // a picture opened or reverted, ready for a conversion
    Converting,  // the conversion is running (Cancel or Esc stops it)
    Converted,   // the ten-layer stack is there; looks apply
    Failed,      // a conversion stopped part way; Revert starts over
  };
  Stage stage() const { return fStage; }
  // Enables and disables every command, button and option from the stage.
  void updateActions();

  // --- start and close ---------------------------------------------------------------
  // Applies the stored placement (the window's create step).
  void restoreSettings();
  // Writes the placement; a failure to write is shown and the window closes.
  void saveSettings();
  void showAbout();

  // --- document and view ---------------------------------------------------------------
  // Open through the open dialog.
  void openPicture();
  // Opens `path` with the same steps as Open. A file that cannot be read or
  // decodes only in part is reported and changes nothing; returns whether
  // the picture was opened.
  bool openFile(const QString& path);
  // The files opened last, newest first (at most kRecentCount).
  QStringList recentFiles() const { return fRecent; }
  static constexpr int kRecentCount = 8;
  void newPicture();
  void saveAs();
  void copyToClipboard();
  void zoomIn();
  void zoomOut();
  void zoom100();
  void zoomFit();
  // The view's own events.
  void viewZoomed();
  void showProgress(int percent);
  void viewClicked();
  void imageChanged();

  // --- conversion and looks ----------------------------------------------------------------
  void startConversion();
  void applyLook();
  void lookOpacityChanged();
  void revert();
  // Asks the running conversion to stop; it ends at its next check.
  void cancelConversion();
  // Shows layer 0 alone (the picture as opened) while `on`.
  void showOriginal(bool on);
  bool showingOriginal() const { return fShowingOriginal; }
  void toggleLayersPanel();
  // Each look of the current stack at thumbnail size, for the look list.
  void refreshLookThumbnails();
  // The name the save dialog suggests: the picture's stem and the look.
  QString suggestedSaveName() const;
  // Throws "<what> "<path>". <reason>" when the component's last load or
  // save did not complete.
  static void throwIfAborted(const TImageIO& io, const char* what, const QString& path);

  // The status line: file name, size, resolution and zoom.
  QString statusText(bool prefix) const;

  // --- print and edit commands (EditCommands.cpp) -------------------------------------------
  void printPreview();
  void printerSetup();
  void undo();
  void redo();
  void cut();
  void paste();
  void rotate90Clockwise();
  void rotate90Counterclockwise();
  void rotate180();
  void flipHorizontal();
  void flipVertical();

  // --- layer panel (LayerPanel.cpp) ---------------------------------------------------------
  // Rebuilds the panel's thumbnails from the stack.
  void refreshLayerPanel();
  // The opacity bar, visibility box and blend list set from the current layer.
  void showCurrentLayerInPanel();
  // Gives the current layer a blend operation the way the conversion and the
  // looks do: the blend list shows it and its index is stored in the layer.
  void setOperationThroughBlendList(int operation);
  void layerThumbClicked(int index);
  void layerOpacityChanged();
  void layerVisibilityChanged();
  void blendChanged();
  void addLayer();
  void copyLayer();
  void importLayer();
  void exportLayer();
  void deleteLayer();
  void moveLayerUp();
  void moveLayerDown();
  void mergeLayers();
  void flattenLayers();

  // --- commands ------------------------------------------------------------------------------
  QAction* newAction;
  QAction* openAction;
  QAction* closeAction;
  QAction* saveAction;
  QAction* saveAsAction;
  QAction* revertAction;
  QAction* printerSetupAction;
  QAction* printPreviewAction;
  QAction* printAction;
  QAction* exitAction;
  QAction* undoAction;
  QAction* redoAction;
  QAction* cutAction;
  QAction* copyAction;
  QAction* pasteAction;
  QAction* clearAction;
  QAction* zoomInAction;
  QAction* zoomOutAction;
  QAction* zoom100Action;
  QAction* zoomFitAction;
  QAction* startAction;
  QAction* aboutAction;
  QAction* cancelAction;
  QAction* layersPanelAction;
  QAction* originalAction;
  QMenu* recentMenu;
  // Image > Rotate Canvas runs the same turns as the context menu.
  QAction* canvasRotate180Action;
  QAction* canvasRotate90ClockwiseAction;
  QAction* canvasRotate90CounterclockwiseAction;
  QAction* canvasFlipHorizontalAction;
  QAction* canvasFlipVerticalAction;
  // The picture's context menu: rotate, flip and about, each with a glyph.
  QAction* rotate90ClockwiseAction;
  QAction* rotate90CounterclockwiseAction;
  QAction* rotate180Action;
  QAction* flipHorizontalAction;
  QAction* flipVerticalAction;
  QAction* aboutVelmoraAction;
  // The layer panel's commands.
  QAction* addLayerAction;
  QAction* copyLayerAction;
  QAction* importLayerAction;
  QAction* exportLayerAction;
  QAction* deleteLayerAction;
  QAction* moveLayerUpAction;
  QAction* moveLayerDownAction;
  QAction* mergeLayersAction;
  QAction* flattenAction;

  // --- controls ------------------------------------------------------------------------------
  QFrame* topBar;
  QToolButton* openButton;
  QToolButton* saveButton;
  QToolButton* printButton;
  QToolButton* copyButton;
  QToolButton* zoomInButton;
  QToolButton* zoomOutButton;
  QToolButton* zoom100Button;
  QToolButton* zoomFitButton;
  QToolButton* revertButton;
  QToolButton* startButton;
  QToolButton* originalButton;
  QToolButton* menuButton;

  QFrame* optionsBar;
  QCheckBox* autoEnhanceBox;
  QComboBox* lookCombo;
  QLabel* opacityLabel;
  QSlider* opacitySlider;

  TImageViewControl* pictureView;
  QScrollArea* sidePanel;
  QWidget* layerPanel;
  // Hidden; holds the stack flattened over white for print, save and copy.
  TImageViewControl* flattenedView;

  QLabel* statusLine;
  QFrame* progressPanel;
  QLabel* progressLabel;
  QProgressBar* progressBar;
  QPushButton* cancelButton;

  QMenu* contextMenu;
  // Dropped down by the menu button.
  QMenu* mainMenu;

  TAboutBox* aboutBox;
  TOpenImageDialog openDialog;
  TSaveImageDialog saveDialog;

  // The layer panel's controls.
  TThumbView* layerThumbs;
  QPushButton* layerAddButton;
  QPushButton* layerCopyButton;
  QPushButton* layerImportButton;
  QPushButton* layerExportButton;
  QPushButton* layerDeleteButton;
  QPushButton* layerUpButton;
  QPushButton* layerDownButton;
  QPushButton* layerMergeButton;
  QPushButton* layerFlattenButton;
  QLabel* layerOpacityLabel;
  QCheckBox* layerVisibleBox;
  QScrollBar* layerOpacityBar;
  QLabel* blendLabel;
  QComboBox* blendCombo;

protected:
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  // A command: `handler` runs when the action triggers; what it throws is
  // shown in a message box.
  QAction* makeAction(const QString& caption, void (MainWindow::*handler)(),
                      const QKeySequence& shortcut = {});
  void createActions();
  void createControls();
  void createMenus();
  void createLayerPanel();
  void setStage(Stage stage);
  void applyZoomRule();
  // The stack flattened over white, as the print preview shows it; held by
  // flattenedView.
  void composeFlattened();
  // Back to the state after Open: one layer, ready for a conversion.
  void readyForConversion();
  class BusyPanel;
  // Shows the progress panel over the middle of the window.
  void placeProgressPanel();
  // After every command: the enabled states, and the look thumbnails.
  void commandDone();
  // Puts the stack, the history and layer 0 back as they were before Start.
  void undoPartialConversion(int undoBefore, bool enhanced);
  void rememberRecent(const QString& path);
  void rebuildRecentMenu();
  // During a conversion: handles pending input (Cancel, Esc, closing), at
  // most every few hundredths of a second unless `now`.
  void letInputIn(bool now);
  void refitIfFitted();

  Stage fStage = Stage::NoPicture;
  // A picture is in the view (after Open or New): the view takes input.
  bool fPictureShown = false;
  // A file was opened: it can be saved, printed, copied and zoomed.
  bool fFileOpened = false;
  // The picture fills the view by the zoom rule or Fit: a resize refits it.
  bool fFitted = false;
  std::atomic<bool> fCancelRequested{false};
  bool fCloseAfterConversion = false;
  bool fShowingOriginal = false;
  std::vector<bool> fVisibleBeforeOriginal;
  QString fStatusBeforeOriginal;
  QStringList fRecent;
};

}  // namespace velmora
