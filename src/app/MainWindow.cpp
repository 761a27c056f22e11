/*
 * Runs the program's main window: it builds the commands, toolbar, options bar, picture view, side
 * panel and floating progress panel, then restores the saved placement and options. Opening and
 * reverting decode a file beside the view first and replace the layer stack only after that
 * succeeds. A stage value (Ready, Converting, Converted, Failed), together with the fFileOpened
 * and fPictureShown flags and the layer counts, decides in updateActions which commands and
 * buttons are enabled; toolbar and panel buttons copy the enabled state of their actions. Saving
 * and copying first compose the stack into the hidden flattened view, whose format parameters are
 * also the ones saved in the settings file.
 */
#include "app/MainWindow.h"

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMimeData>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSlider>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <cstring>
#include <stdexcept>

#include "app/About.h"
#include "app/Style.h"
#include "conversion/Conversion.h"
#include "conversion/MemoryBudget.h"
#include "imaging/ImageView.h"
#include "imaging/Render.h"
#include "io/ImageIO.h"
#include "platform/Application.h"
#include "platform/ImageViewControl.h"
#include "platform/QtClipboard.h"
#include "platform/Settings.h"
#include "platform/ThumbView.h"
#include "platform/WindowPlacement.h"
#include "processing/ImageProc.h"

namespace velmora {

namespace {

// The width is also used to centre the panel's children: the 280-pixel bar sits at (330 - 280) / 2
// = 25 and the 90-pixel Cancel button at (330 - 90) / 2 = 120.
constexpr int kProgressPanelWidth = 330;
constexpr int kProgressPanelHeight = 124;
// The look list's thumbnails.
constexpr QSize kLookThumbSize(48, 32);
// Loads and saves of pictures at least this large show the progress panel.
constexpr qint64 kLongWorkBytes = 4 << 20;
// How often the conversion lets the window take input (Cancel, Esc).
constexpr int kInputIntervalMs = 40;
// White fills new and flattened pictures and is the view's background while the layers are
// composed for saving or copying.
constexpr TColor kWhite = 0xFFFFFF;
constexpr TColor kGrey = 0x808080;  // red, green and blue 128

// Names map to Qt resource paths: "open" becomes ":/icons/open.svg".
QIcon Glyph(const char* name) {
  return QIcon(QStringLiteral(":/icons/%1.svg").arg(QString::fromLatin1(name)));
}

// Blend operations reach the current layer through the layer panel's blend
// list, so that the list shows them.
TSetOperation ThroughBlendList(MainWindow& window) {
  // The lambda keeps a reference to the window, so the returned setter must not be used after the
  // window is gone. The operation reaches setOperationThroughBlendList as an int.
  return [&window](TImageView&, TPxRenderOperation op) { window.setOperationThroughBlendList(op); };
}

// The settings file with its folder created first.
TIniFile OpenSettings() {
  const std::string folder = SettingsFolder();
  // Folder creation is skipped when SettingsFolder gives an empty string.
  if (!folder.empty()) CreateFolderPath(folder);
  return TIniFile(SettingsFileName(folder));
}

// Keys are numbered from one: entry 0 is stored as "File1" and entry 2 as "File3".
std::string RecentKey(int i) { return "File" + std::to_string(i + 1); }

// The first local file among the URLs of a drag, empty when none.
QString DroppedFile(const QMimeData* data) {
  // A null mime payload and a drag without URLs both give an empty string, which callers take to
  // mean "nothing to open".
  if (!data || !data->hasUrls()) return {};
  // Remote URLs are skipped; only the first local one counts, even when several files are dragged.
  for (const QUrl& url : data->urls())
    if (url.isLocalFile()) return url.toLocalFile();
  return {};
}

// Removes the newest undo entries until the history holds `limit`, the
// way saving a new entry drops the oldest.
void TrimUndo(TImageProc& proc, int limit) {
  while (proc.UndoCount() > limit) proc.ClearUndoAt(proc.UndoCount() - 1);
}

}  // namespace

// Shows the progress panel with `text` while long work runs; nothing for
// short work.
class MainWindow::BusyPanel {
public:
  // With longWork false, nothing is touched and fShown stays false, so the destructor does nothing
  // either.
  BusyPanel(MainWindow& window, const QString& text, bool longWork) : fWindow(window) {
    if (!longWork) return;
    fShown = true;
    // The label text is saved because the same label carries the conversion's message, which the
    // destructor puts back.
    fText = window.progressLabel->text();
    window.progressLabel->setText(text);
    // During a load or save the panel shows only the text; the conversion makes the bar visible
    // itself when it starts.
    window.progressBar->setVisible(false);
    window.cancelButton->setVisible(false);
    window.placeProgressPanel();
    // Painted at once, since the load or save that follows runs before control returns to the
    // event loop.
    window.progressPanel->repaint();
  }
  // Runs during stack unwinding too, so a failed load or save hides the panel before the error is
  // shown.
  ~BusyPanel() {
    if (!fShown) return;
    fWindow.progressPanel->setVisible(false);
    fWindow.progressLabel->setText(fText);
    // The progress bar is left hidden; only Cancel is shown again.
    fWindow.cancelButton->setVisible(true);
  }
  BusyPanel(const BusyPanel&) = delete;
  BusyPanel& operator=(const BusyPanel&) = delete;

private:
  MainWindow& fWindow;
  // True only when the constructor actually showed the panel.
  bool fShown = false;
  // The label's previous text, restored on destruction.
  QString fText;
};

namespace {

// A picture decoded beside the window, with what the decoder learnt.
struct TLoadedPicture {
  // The decoded pixels, held apart from the view until PutInView hands them over.
  TPxBitmap picture;
  // The decoder's parameters; PutInView copies only some of them (size, resolution, names and
  // metadata).
  TImageIOParams params;
};

// Decodes `path` completely, in the storage kind of the view's picture and
// under the view's size rule. Throws with the file's name and the reason
// when the file cannot be read or decodes only in part.
void LoadPicture(const QString& path, TImageView& view, TLoadedPicture& out) {
  // The new bitmap takes the view bitmap's minimum file size and location, so the picture is
  // stored the same way as the one it replaces.
  const TPxBitmap& like = *view.PxBitmap();
  out.picture.SetMinFileSize(like.MinFileSize());
  out.picture.SetLocation(like.Location());
  TImageIO loader;
  // The loader gets the view's size rule, so a picture that is too large is refused here, before
  // the view or its history change.
  loader.SizeCheck = IO(view)->SizeCheck;
  loader.SetAttachedBitmap(&out.picture);
  loader.LoadFromFile(path.toStdString());
  // Aborting is turned into an exception, so out.params is filled only from a load that completed.
  MainWindow::throwIfAborted(loader, "Cannot open file", path);
  out.params = loader.Params;
}

// Layer 0 of a cleared stack takes the decoded picture, as a load into the
// view would leave it.
void PutInView(TImageView& view, TLoadedPicture& loaded) {
  // After the switch the decoded bitmap is not read again; only its parameters are used below.
  loaded.picture.SwitchTo(view.PxBitmap());
  // Only these decoder fields are copied; the view component's other parameters, such as the
  // layer-loading option and the size rule, keep their values.
  TImageIOParams& params = IO(view)->Params;
  params.DpiX = loaded.params.DpiX;
  params.DpiY = loaded.params.DpiY;
  params.FileName = loaded.params.FileName;
  params.FileType = loaded.params.FileType;
  params.Width = loaded.params.Width;
  params.Height = loaded.params.Height;
  // Moved, because the loaded picture is dropped as soon as this returns.
  params.Metadata = std::move(loaded.params.Metadata);
  // The view's own resolution is what statusText reports as the dpi figure.
  view.DpiX = params.DpiX;
  view.DpiY = params.DpiY;
  view.Update();
  view.ImageChange();
}

}  // namespace

// The message reads: what, then the quoted path, then the component's last error. For example:
// Cannot save "C:/out.jpg". followed by the reason.
void MainWindow::throwIfAborted(const TImageIO& io, const char* what, const QString& path) {
  if (io.Aborting())
    throw std::runtime_error(std::string(what) + " \"" + path.toStdString() + "\". " + io.LastError());
}

// The order of these calls matters. The actions must exist before the toolbar, menus and panel
// buttons connect to them; the controls provide pictureView, menuButton, layerPanel and
// flattenedView, which the menus and the layer panel use. restoreSettings comes last because it
// refreshes the panel and updates every action.
MainWindow::MainWindow(QWidget* parent) : QWidget(parent) {
  InstallQtClipboard();
  createActions();
  createControls();
  createMenus();
  createLayerPanel();
  aboutBox = new TAboutBox(this);
  setAcceptDrops(true);
  // The before/after key is watched wherever the focus is.
  qApp->installEventFilter(this);
  // The view's own filter reports its resize events, which eventFilter uses to refit the picture.
  pictureView->installEventFilter(this);
  restoreSettings();
}

MainWindow::~MainWindow() {
  // qApp outlives the window; without this it would keep calling eventFilter on a destroyed
  // object.
  qApp->removeEventFilter(this);
}

// Every command works on the main control's view; the flattened view is reached only through
// flattenedView.
TImageView& MainWindow::View() const { return pictureView->View(); }

// --- commands, controls and menus ----------------------------------------------------------

QAction* MainWindow::makeAction(const QString& caption, void (MainWindow::*handler)(),
                                const QKeySequence& shortcut) {
  // A null handler leaves the action without a triggered slot. Close and Clear stay that way and
  // are always disabled; Exit gets its slot separately.
  auto* action = new QAction(caption, this);
  action->setShortcut(shortcut);
  if (handler)
    connect(action, &QAction::triggered, this, [this, handler] {
      // A command works on the whole stack, never on the before view.
      if (fShowingOriginal) originalAction->setChecked(false);
      // commandDone follows every command, so the look thumbnails and the enabled states reflect
      // what the command changed.
      RunHandler([&] { (this->*handler)(); });
      commandDone();
    });
  // Shortcuts work whether or not a menu is open.
  addAction(action);
  return action;
}

void MainWindow::commandDone() {
  // The look thumbnails are rebuilt only after a finished conversion; in any other stage the stack
  // is not the converted one.
  if (fStage == Stage::Converted) RunHandler([this] { refreshLookThumbnails(); });
  updateActions();
}

void MainWindow::createActions() {
  const auto text = [](const char* s) { return QString::fromLatin1(s); };
  const auto keys = [](const char* s) { return QKeySequence(QString::fromLatin1(s)); };
  // Every command made here goes through makeAction; only originalAction is created directly, so
  // toggling it never calls commandDone.
  newAction = makeAction(text("New"), &MainWindow::newPicture, keys("Ctrl+N"));
  openAction = makeAction(text("Open"), &MainWindow::openPicture, keys("Ctrl+O"));
  closeAction = makeAction(text("Close"), nullptr, keys("Ctrl+W"));
  // The window keeps no file of its own to save to: Save asks for a name.
  saveAction = makeAction(text("Save"), &MainWindow::saveAs, keys("Ctrl+S"));
  // Save and Save As share one handler, as do Print and Print Preview below.
  saveAsAction = makeAction(text("Save As..."), &MainWindow::saveAs, keys("Ctrl+Alt+S"));
  revertAction = makeAction(text("Revert"), &MainWindow::revert);
  printerSetupAction = makeAction(text("Printer Setup"), &MainWindow::printerSetup);
  printPreviewAction = makeAction(text("Print Preview"), &MainWindow::printPreview);
  printAction = makeAction(text("Print"), &MainWindow::printPreview, QKeySequence::Print);
  exitAction = makeAction(text("Exit"), nullptr, keys("Ctrl+Q"));
  // Exit closes the window through closeEvent, which holds the close back while a conversion runs.
  connect(exitAction, &QAction::triggered, this, &QWidget::close);
  undoAction = makeAction(text("Undo"), &MainWindow::undo, keys("Ctrl+Z"));
  redoAction = makeAction(text("Redo"), &MainWindow::redo, keys("Ctrl+R"));
  // This replaces the single shortcut makeAction set: Ctrl+R plus the platform's standard Redo
  // keys.
  redoAction->setShortcuts(QList<QKeySequence>{keys("Ctrl+R")} +
                           QKeySequence::keyBindings(QKeySequence::Redo));
  cutAction = makeAction(text("Cut"), &MainWindow::cut, keys("Ctrl+X"));
  copyAction = makeAction(text("Copy"), &MainWindow::copyToClipboard, keys("Ctrl+C"));
  pasteAction = makeAction(text("Paste"), &MainWindow::paste, keys("Ctrl+V"));
  clearAction = makeAction(text("Clear"), nullptr);
  zoomInAction = makeAction(text("Zoom In"), &MainWindow::zoomIn, QKeySequence::ZoomIn);
  zoomOutAction = makeAction(text("Zoom Out"), &MainWindow::zoomOut, QKeySequence::ZoomOut);
  zoom100Action = makeAction(text("Actual Pixels"), &MainWindow::zoom100);
  zoomFitAction = makeAction(text("Fit on Screen"), &MainWindow::zoomFit);
  startAction = makeAction(text("Start Conversion"), &MainWindow::startConversion);
  aboutAction = makeAction(text("About"), &MainWindow::showAbout);
  // Esc only matters while converting, since updateActions enables Cancel only in that stage.
  cancelAction = makeAction(text("Cancel"), &MainWindow::cancelConversion, keys("Esc"));
  layersPanelAction = makeAction(text("Layers"), &MainWindow::toggleLayersPanel, keys("F7"));
  layersPanelAction->setCheckable(true);
  originalAction = new QAction(text("Original"), this);
  originalAction->setCheckable(true);
  // Handled on toggled, so checks set by code (commands, the backslash key, drops) switch the
  // before view as well as clicks do.
  connect(originalAction, &QAction::toggled, this, [this](bool on) {
    RunHandler([&] { showOriginal(on); });
    updateActions();
  });

  rotate90ClockwiseAction = makeAction(text("Rotate 90 CW"), &MainWindow::rotate90Clockwise);
  rotate90CounterclockwiseAction =
      makeAction(text("Rotate 90 CCW"), &MainWindow::rotate90Counterclockwise);
  rotate180Action = makeAction(text("Rotate 180"), &MainWindow::rotate180);
  flipHorizontalAction = makeAction(text("Flip Horizontal"), &MainWindow::flipHorizontal);
  flipVerticalAction = makeAction(text("Flip Vertical"), &MainWindow::flipVertical);
  aboutVelmoraAction = makeAction(text("About Velmora"), &MainWindow::showAbout);
  const std::pair<QAction*, const char*> glyphs[] = {
      {rotate90ClockwiseAction, "rotatecw"}, {rotate90CounterclockwiseAction, "rotateccw"},
      {rotate180Action, "rotate180"},        {flipHorizontalAction, "fliph"},
      {flipVerticalAction, "flipv"},         {aboutVelmoraAction, "about"}};
  // Structured bindings over the table give each listed action its resource icon.
  for (const auto& [action, glyph] : glyphs) action->setIcon(Glyph(glyph));
  // The Rotate Canvas menu gets its own actions with shorter captions, bound to the same handlers
  // as the context menu's.
  canvasRotate180Action = makeAction(text("180"), &MainWindow::rotate180);
  canvasRotate90ClockwiseAction = makeAction(text("90 CW"), &MainWindow::rotate90Clockwise);
  canvasRotate90CounterclockwiseAction =
      makeAction(text("90 CCW"), &MainWindow::rotate90Counterclockwise);
  canvasFlipHorizontalAction = makeAction(text("Flip Horizontal"), &MainWindow::flipHorizontal);
  canvasFlipVerticalAction = makeAction(text("Flip Vertical"), &MainWindow::flipVertical);

  // These actions drive both the Layer menu and the layer panel's buttons.
  addLayerAction = makeAction(text("New Layer"), &MainWindow::addLayer);
  copyLayerAction = makeAction(text("Copy Layer"), &MainWindow::copyLayer);
  importLayerAction = makeAction(text("Import Layer"), &MainWindow::importLayer);
  exportLayerAction = makeAction(text("Export Layer"), &MainWindow::exportLayer);
  deleteLayerAction = makeAction(text("Delete Layer"), &MainWindow::deleteLayer);
  moveLayerUpAction = makeAction(text("Move Up"), &MainWindow::moveLayerUp);
  moveLayerDownAction = makeAction(text("Move Down"), &MainWindow::moveLayerDown);
  mergeLayersAction = makeAction(text("Merge Layers"), &MainWindow::mergeLayers);
  flattenAction = makeAction(text("Flatten Image"), &MainWindow::flattenLayers);
}

void MainWindow::createControls() {
  setObjectName(QStringLiteral("MainWindow"));
  setWindowTitle(QStringLiteral("Velmora Demo"));
  setWindowIcon(Glyph("velmora"));
  setFont(WindowFont());
  // Sizes are of the client area; 642 x 462 is also the smallest window.
  setMinimumSize(642, 462);
  // The window starts at its minimum size; restoreSettings later applies the stored or computed
  // placement.
  setGeometry(0, 0, 642, 462);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  // --- toolbar -----------------------------------------------------------------
  topBar = new QFrame(this);
  topBar->setObjectName(QStringLiteral("topBar"));
  topBar->setFixedHeight(55);
  auto* bar = new QHBoxLayout(topBar);
  bar->setContentsMargins(5, 5, 5, 5);
  bar->setSpacing(2);
  // Each button is 45 pixels high and the given width wide. Under-text buttons get 24-pixel glyphs
  // and beside-text ones 20-pixel glyphs. A click triggers the action, and updateActions copies
  // the action's enabled state to the button.
  const auto button = [&](QToolButton*& b, const char* name, const char* caption,
                          const char* hint, const char* glyph, int width,
                          Qt::ToolButtonStyle style, QAction* action) {
    b = new QToolButton(topBar);
    b->setObjectName(QString::fromLatin1(name));
    b->setText(QString::fromLatin1(caption));
    b->setToolTip(QString::fromLatin1(hint));
    if (glyph) b->setIcon(Glyph(glyph));
    b->setIconSize(style == Qt::ToolButtonTextUnderIcon ? QSize(24, 24) : QSize(20, 20));
    b->setToolButtonStyle(style);
    b->setFixedSize(width, 45);
    b->setAutoRaise(true);
    b->setFocusPolicy(Qt::NoFocus);
    if (action) connect(b, &QToolButton::clicked, action, &QAction::trigger);
    bar->addWidget(b);
  };
  const auto under = Qt::ToolButtonTextUnderIcon;
  const auto beside = Qt::ToolButtonTextBesideIcon;
  button(openButton, "openButton", "Open", "Open Image", "open", 45, under, openAction);
  // The Save button triggers Save As, so it always asks for a name.
  button(saveButton, "saveButton", "Save", "Save Image", "save", 45, under, saveAsAction);
  button(printButton, "printButton", "Print", "Print Image", "print", 45, under, printPreviewAction);
  button(copyButton, "copyButton", "Copy", "Copy to Clipboard", "copy", 45, under, copyAction);
  button(zoomInButton, "zoomInButton", "In", "Zoom In", "zoomin", 45, under, zoomInAction);
  button(zoomOutButton, "zoomOutButton", "Out", "Zoom Out", "zoomout", 45, under, zoomOutAction);
  button(zoom100Button, "zoom100Button", "100%", "Zoom 100%", "zoom100", 45, under, zoom100Action);
  button(zoomFitButton, "zoomFitButton", "Fit", "Fit to Window", "zoomfit", 45, under, zoomFitAction);
  button(revertButton, "revertButton", "Revert", "Revert", "revert", 80, beside, revertAction);
  button(startButton, "startButton", "Start Conversion", "Start Conversion", "start", 143, beside,
         startAction);
  // The glyph sits right of the caption on this one.
  startButton->setLayoutDirection(Qt::RightToLeft);
  // The start button's caption uses a 10-point window font, unlike the other buttons.
  startButton->setFont(WindowFont(10));
  // Pressed, it shows the picture as opened; the toggle's own state is the
  // action's.
  button(originalButton, "originalButton", "Original", "Show the picture as opened", nullptr, 60,
         Qt::ToolButtonTextOnly, nullptr);
  // setDefaultAction copies the action's text and tooltip onto the button, so the tooltip with the
  // key hint has to be set afterwards.
  originalButton->setDefaultAction(originalAction);
  originalButton->setToolTip(QStringLiteral("Show the picture as opened (hold \\)"));
  bar->addStretch(1);
  button(menuButton, "menuButton", "", "Menu", nullptr, 45, Qt::ToolButtonTextOnly, nullptr);
  menuButton->setText(QString(QChar(0x2630)));  // the "☰" glyph
  // A 16-point font makes the single-glyph caption readable.
  menuButton->setFont(WindowFont(16));
  // The menu opens on press, with no separate arrow part.
  menuButton->setPopupMode(QToolButton::InstantPopup);
  // Right to left, the button opens its menu aligned to its right edge, so
  // that at the window's right end the menu stays over the window.
  menuButton->setLayoutDirection(Qt::RightToLeft);
  layout->addWidget(topBar);

  // --- options bar ---------------------------------------------------------------
  optionsBar = new QFrame(this);
  optionsBar->setObjectName(QStringLiteral("optionsBar"));
  optionsBar->setFixedHeight(31);
  auto* options = new QHBoxLayout(optionsBar);
  options->setContentsMargins(8, 3, 8, 3);
  options->setSpacing(10);
  autoEnhanceBox = new QCheckBox(QStringLiteral("Auto Enhance"), optionsBar);
  autoEnhanceBox->setObjectName(QStringLiteral("autoEnhanceBox"));
  autoEnhanceBox->setFocusPolicy(Qt::ClickFocus);  // not a tab stop
  lookCombo = new QComboBox(optionsBar);
  lookCombo->setObjectName(QStringLiteral("lookCombo"));
  // The list's order is the look index passed to ApplyLook, LookSlug and the icon slots.
  for (const char* name : LookNames()) lookCombo->addItem(QString::fromLatin1(name));
  lookCombo->setMinimumWidth(170);
  // The closed list stays as it was, text only; the open one shows each
  // look's thumbnail.
  lookCombo->setIconSize(QSize(0, 0));
  auto* lookList = new QListView(lookCombo);
  lookList->setIconSize(kLookThumbSize);
  int widest = 0;
  for (const char* name : LookNames())
    widest = std::max(widest, lookList->fontMetrics().horizontalAdvance(QString::fromLatin1(name)));
  // The open list is as wide as the longest name plus the thumbnail and 40 pixels of margin. For
  // example, a 120-pixel name gives 120 + 48 + 40 = 208.
  lookList->setMinimumWidth(widest + kLookThumbSize.width() + 40);
  lookCombo->setView(lookList);
  // activated fires only on the user's pick; setCurrentIndex calls from code do not apply a look.
  connect(lookCombo, &QComboBox::activated, this, [this] { RunHandler([&] { applyLook(); }); });
  opacityLabel = new QLabel(QStringLiteral("Opacity :"), optionsBar);
  opacityLabel->setObjectName(QStringLiteral("opacityLabel"));
  opacitySlider = new QSlider(Qt::Horizontal, optionsBar);
  opacitySlider->setObjectName(QStringLiteral("opacitySlider"));
  opacitySlider->setRange(0, 255);
  opacitySlider->setValue(255);
  opacitySlider->setTickPosition(QSlider::NoTicks);
  opacitySlider->setFixedWidth(150);
  // valueChanged also fires when code moves the slider, so each reset to 255 that changes its
  // value reapplies the look's opacity.
  connect(opacitySlider, &QSlider::valueChanged, this,
          [this] { RunHandler([&] { lookOpacityChanged(); }); });
  // Hidden until applyLook reports that the chosen look uses the slider.
  opacityLabel->setVisible(false);
  opacitySlider->setVisible(false);
  options->addWidget(autoEnhanceBox);
  options->addWidget(lookCombo);
  options->addWidget(opacityLabel);
  options->addWidget(opacitySlider);
  options->addStretch(1);
  layout->addWidget(optionsBar);

  // --- picture and side panel --------------------------------------------------------
  auto* middle = new QHBoxLayout;
  middle->setContentsMargins(0, 0, 0, 0);
  middle->setSpacing(0);
  pictureView = new TImageViewControl(this);
  pictureView->setObjectName(QStringLiteral("pictureView"));
  pictureView->View().Background = kGrey;
  // The stretch factor of 1 gives the picture all the width the 218-pixel side panel leaves over.
  middle->addWidget(pictureView, 1);

  sidePanel = new QScrollArea(this);
  sidePanel->setObjectName(QStringLiteral("sidePanel"));
  // Matches the layer panel's fixed 218-pixel width, so no horizontal scrolling is needed.
  sidePanel->setFixedWidth(218);
  sidePanel->setFrameShape(QFrame::NoFrame);
  auto* side = new QWidget;
  auto* sideLayout = new QVBoxLayout(side);
  sideLayout->setContentsMargins(0, 0, 0, 0);
  layerPanel = new QWidget(side);
  layerPanel->setObjectName(QStringLiteral("layerPanel"));
  layerPanel->setFixedSize(218, 417);
  sideLayout->addWidget(layerPanel);
  // Never shown: it is the target of composeFlattened, and its format parameters carry the save
  // options.
  flattenedView = new TImageViewControl(side);
  flattenedView->setObjectName(QStringLiteral("flattenedView"));
  flattenedView->View().Background = kWhite;
  flattenedView->setVisible(false);
  sideLayout->addWidget(flattenedView);
  sidePanel->setWidget(side);
  // Shown or hidden by the Layers command and the stored LayersPanel setting.
  sidePanel->setVisible(false);
  middle->addWidget(sidePanel);
  layout->addLayout(middle, 1);

  // --- status line --------------------------------------------------------------------
  statusLine = new QLabel(this);
  statusLine->setObjectName(QStringLiteral("statusLine"));
  statusLine->setFixedHeight(22);
  statusLine->setAlignment(Qt::AlignCenter);
  layout->addWidget(statusLine);
  // The top bar's buttons never overlap: the window is at least as wide as
  // they are together.
  const int barWidth = topBar->minimumSizeHint().width();
  if (barWidth > minimumWidth()) {
    setMinimumWidth(barWidth);
    resize(barWidth, height());
  }

  // --- progress panel (floats over the picture while a conversion runs) --------------
  progressPanel = new QFrame(this);
  progressPanel->setObjectName(QStringLiteral("progressPanel"));
  progressPanel->resize(kProgressPanelWidth, kProgressPanelHeight);
  progressLabel = new QLabel(QStringLiteral("Conversion in progress, please wait ..."),
                             progressPanel);
  progressLabel->setObjectName(QStringLiteral("progressLabel"));
  progressLabel->setFont(WindowFont(12));
  progressLabel->setAlignment(Qt::AlignCenter);
  progressLabel->setGeometry(0, 14, kProgressPanelWidth, 26);
  progressBar = new QProgressBar(progressPanel);
  progressBar->setObjectName(QStringLiteral("progressBar"));
  progressBar->setRange(0, 100);
  progressBar->setValue(0);
  progressBar->setTextVisible(false);
  progressBar->setGeometry((kProgressPanelWidth - 280) / 2, 52, 280, 19);
  progressBar->setVisible(false);
  cancelButton = new QPushButton(QStringLiteral("Cancel"), progressPanel);
  cancelButton->setObjectName(QStringLiteral("cancelButton"));
  cancelButton->setGeometry((kProgressPanelWidth - 90) / 2, 84, 90, 26);
  cancelButton->setFocusPolicy(Qt::NoFocus);
  // Cancel goes through cancelAction, which only sets the flag the conversion polls.
  connect(cancelButton, &QPushButton::clicked, cancelAction, &QAction::trigger);
  progressPanel->setVisible(false);

  // --- the view's events ---------------------------------------------------------------
  TImageView& view = View();
  // The zoom factor the view passes is ignored; viewZoomed reads the zoom again for the status
  // line.
  view.OnZoomIn = [this](void*, double) { viewZoomed(); };
  view.OnZoomOut = [this](void*, double) { viewZoomed(); };
  // The image processor's progress is later pointed at this same handler in restoreSettings.
  view.OnProgress = [this](void*, int per) { showProgress(per); };
  view.OnImageChange = [this](void*) { imageChanged(); };
  view.OnClick = [this](void*) { viewClicked(); };
}

void MainWindow::createMenus() {
  contextMenu = new QMenu(this);
  contextMenu->setObjectName(QStringLiteral("contextMenu"));
  // The context menu shares its actions with the menus, so their enabled states always match.
  contextMenu->addActions({rotate90ClockwiseAction, rotate90CounterclockwiseAction, rotate180Action});
  contextMenu->addSeparator();
  contextMenu->addActions({flipHorizontalAction, flipVerticalAction});
  contextMenu->addSeparator();
  contextMenu->addAction(aboutVelmoraAction);
  pictureView->PopupMenu = contextMenu;

  mainMenu = new QMenu(this);
  mainMenu->setObjectName(QStringLiteral("mainMenu"));
  // Items the window has no command for: shown, never enabled.
  const auto inert = [this](QMenu* menu, std::initializer_list<const char*> captions) {
    for (const char* caption : captions) {
      QAction* a = menu->addAction(QString::fromLatin1(caption));
      a->setEnabled(false);
    }
  };
  QMenu* file = mainMenu->addMenu(QStringLiteral("&File"));
  file->addActions({newAction, openAction});
  recentMenu = file->addMenu(QStringLiteral("Open Recent"));
  recentMenu->setObjectName(QStringLiteral("recentMenu"));
  file->addSeparator();
  file->addActions({closeAction, saveAction, saveAsAction, revertAction});
  file->addSeparator();
  file->addActions({printerSetupAction, printPreviewAction, printAction});
  file->addSeparator();
  file->addAction(exitAction);
  QMenu* edit = mainMenu->addMenu(QStringLiteral("Edit"));
  edit->addActions({undoAction, redoAction});
  edit->addSeparator();
  edit->addActions({cutAction, copyAction, pasteAction, clearAction});
  QMenu* image = mainMenu->addMenu(QStringLiteral("Image"));
  inert(image->addMenu(QStringLiteral("Adjust")), {"Colour...", "Grayscale", "Invert"});
  inert(image, {"Image Size", "Canvas Size"});
  QMenu* rotate = image->addMenu(QStringLiteral("Rotate Canvas"));
  rotate->addActions({canvasRotate180Action, canvasRotate90ClockwiseAction,
                      canvasRotate90CounterclockwiseAction});
  inert(rotate, {"Arbitrary.."});
  rotate->addSeparator();
  rotate->addActions({canvasFlipHorizontalAction, canvasFlipVerticalAction});
  inert(image, {"Crop"});
  QMenu* layer = mainMenu->addMenu(QStringLiteral("Layer"));
  layer->addActions({addLayerAction, copyLayerAction, importLayerAction, exportLayerAction,
                     deleteLayerAction});
  layer->addSeparator();
  layer->addActions({moveLayerUpAction, moveLayerDownAction});
  layer->addSeparator();
  layer->addActions({mergeLayersAction, flattenAction});
  inert(mainMenu->addMenu(QStringLiteral("Select")), {"All", "None", "Invert"});
  inert(mainMenu->addMenu(QStringLiteral("Filter")), {"Effects..."});
  QMenu* viewMenu = mainMenu->addMenu(QStringLiteral("View"));
  viewMenu->addActions({zoomInAction, zoomOutAction, zoomFitAction, zoom100Action});
  viewMenu->addSeparator();
  viewMenu->addAction(originalAction);
  QMenu* window = mainMenu->addMenu(QStringLiteral("Window"));
  inert(window, {"View Toolbar", "View Sidebar", "View Statusbar"});
  // Only the three inert entries exist at this point, so only they become checked; the Layers
  // entry added below keeps its own checkable state.
  for (QAction* a : window->actions()) {
    a->setCheckable(true);
    a->setChecked(true);
  }
  window->addSeparator();
  window->addAction(layersPanelAction);
  mainMenu->addMenu(QStringLiteral("Help"))->addAction(aboutAction);
  menuButton->setMenu(mainMenu);
  // The menu itself reads left to right, whatever the button's direction.
  mainMenu->setLayoutDirection(Qt::LeftToRight);
}

void MainWindow::setStage(Stage stage) {
  // Every stage change goes through updateActions, which also rewrites the start button's caption.
  fStage = stage;
  updateActions();
}

void MainWindow::updateActions() {
  // idle covers every stage but Converting. file also needs a file opened successfully; shown
  // needs any picture in the view, including one made by New.
  const bool idle = fStage != Stage::Converting;
  const bool file = idle && fFileOpened;
  const bool shown = idle && fPictureShown;
  const TImageView& view = View();
  const int layers = view.LayersCount();
  const int current = view.LayersCurrent();
  // const_cast is needed only because Proc takes a non-const view; the history is only queried
  // here.
  const TImageProc* proc = Proc(const_cast<TImageView&>(view));

  for (QAction* a : {newAction, openAction, printerSetupAction, aboutAction, aboutVelmoraAction})
    a->setEnabled(idle);
  recentMenu->setEnabled(idle && !fRecent.isEmpty());
  closeAction->setEnabled(false);
  clearAction->setEnabled(false);
  for (QAction* a : {saveAction, saveAsAction, printPreviewAction, printAction, copyAction,
                     zoomInAction, zoomOutAction, zoom100Action, zoomFitAction})
    a->setEnabled(file);
  for (QAction* a : {rotate90ClockwiseAction, rotate90CounterclockwiseAction, rotate180Action,
                     flipHorizontalAction, flipVerticalAction, canvasRotate180Action,
                     canvasRotate90ClockwiseAction, canvasRotate90CounterclockwiseAction,
                     canvasFlipHorizontalAction, canvasFlipVerticalAction, pasteAction,
                     addLayerAction, copyLayerAction, importLayerAction, exportLayerAction})
    a->setEnabled(shown);
  // Undo and redo also depend on the processor's history, which a conversion fills and a cancel
  // empties again.
  undoAction->setEnabled(shown && proc->CanUndo());
  redoAction->setEnabled(shown && proc->CanRedo());
  cutAction->setEnabled(shown && view.Selected());
  // Layer 0 can be neither deleted nor moved up, and the top layer (layers - 1) cannot move down.
  deleteLayerAction->setEnabled(shown && current > 0);
  moveLayerUpAction->setEnabled(shown && current > 0);
  moveLayerDownAction->setEnabled(shown && current < layers - 1);
  // Merging counts the thumbnails selected in the panel, not the current layer.
  mergeLayersAction->setEnabled(shown && layerThumbs->MultiSelectedImagesCount() >= 2);
  flattenAction->setEnabled(shown && layers >= 2);
  startAction->setEnabled(idle && fStage == Stage::Ready);
  // Revert needs no idle check, since neither stage can coexist with a running conversion.
  revertAction->setEnabled(fStage == Stage::Converted || fStage == Stage::Failed);
  cancelAction->setEnabled(!idle);
  // Kept enabled while the before view is on, so it can always be turned off, even after the stack
  // has shrunk.
  originalAction->setEnabled(fShowingOriginal || (shown && layers >= 2));

  const bool converted = fStage == Stage::Converted && !fShowingOriginal;
  autoEnhanceBox->setEnabled(fStage == Stage::Ready);
  lookCombo->setEnabled(converted);
  opacityLabel->setEnabled(converted);
  opacitySlider->setEnabled(converted);
  pictureView->setEnabled(shown);
  // Layer edits are blocked during the before view, when the upper layers are hidden only for
  // display.
  layerPanel->setEnabled(idle && !fShowingOriginal);

  const std::pair<QToolButton*, QAction*> buttons[] = {
      {openButton, openAction},       {saveButton, saveAsAction},   {printButton, printPreviewAction},
      {copyButton, copyAction},       {zoomInButton, zoomInAction}, {zoomOutButton, zoomOutAction},
      {zoom100Button, zoom100Action}, {zoomFitButton, zoomFitAction}, {revertButton, revertAction},
      {startButton, startAction}};
  // Toolbar buttons mirror their actions and are not connected to enable changes, so this loop
  // keeps them in step.
  for (const auto& [b, a] : buttons) b->setEnabled(a->isEnabled());
  const std::pair<QPushButton*, QAction*> panelButtons[] = {
      {layerAddButton, addLayerAction},       {layerCopyButton, copyLayerAction},
      {layerImportButton, importLayerAction}, {layerExportButton, exportLayerAction},
      {layerDeleteButton, deleteLayerAction}, {layerUpButton, moveLayerUpAction},
      {layerDownButton, moveLayerDownAction}, {layerMergeButton, mergeLayersAction},
      {layerFlattenButton, flattenAction}};
  for (const auto& [b, a] : panelButtons) b->setEnabled(a->isEnabled());
  // The caption shows "Converting ..." during a conversion, "Conversion Done" after one, and
  // "Start Conversion" otherwise.
  startButton->setText(fStage == Stage::Converting  ? QStringLiteral("Converting ...")
                       : fStage == Stage::Converted ? QStringLiteral("Conversion Done")
                                                    : QStringLiteral("Start Conversion"));
}

// --- start and close ---------------------------------------------------------------------

void MainWindow::restoreSettings() {
  lookCombo->setCurrentIndex(0);
  // Scroll bars stay off until a file is opened.
  pictureView->SetScrollBars(false);
  TImageView& view = View();
  view.SetSelectionMaskDepth(8);
  view.SetSelectionIntensity(255);
  TImageProc* proc = Proc(view);
  proc->SetUndoLocation(pxMemory);
  proc->AutoUndo = true;
  // A conversion raises this limit for its own run and sets it back to 25 afterwards.
  proc->SetUndoLimit(25);
  // Copied now, after createControls has set the view's handler, so processing steps drive the
  // same progress bar.
  proc->OnProgress = view.OnProgress;
  view.LayersAutoUndo = true;
  view.LayersSync = false;
  // The panel has to show the empty stack before updateActions reads its thumbnail selection.
  refreshLayerPanel();

  const TIniFile ini = OpenSettings();
  const int left = ini.ReadInteger("Main", "Left", 0);
  const int top = ini.ReadInteger("Main", "Top", 0);
  const int width = ini.ReadInteger("Main", "Width", 0);
  const int height = ini.ReadInteger("Main", "Height", 0);
  const bool maximized = ini.ReadInteger("Main", "Maximized", 0) != 0;
  // A stored width or height of 0 is treated as no placement saved yet.
  if (width > 0 && height > 0) {
    setGeometry(left, top, width, height);
  } else if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    // No placement yet: centred, about two thirds of the screen, so the
    // title bar is on screen whatever the window manager does.
    const QRect room = screen->availableGeometry();
    // For example, a 1920 x 1040 work area gives 1280 x 693, never less than the 642 x 462
    // minimum.
    QRect bounds(0, 0, std::max(minimumWidth(), room.width() * 2 / 3),
                 std::max(minimumHeight(), room.height() * 2 / 3));
    bounds.moveCenter(room.center());
    setGeometry(bounds);
  }
  if (maximized) setWindowState(windowState() | Qt::WindowMaximized);
  // Pictures whose conversion would not fit the memory budget are refused
  // from their file's header, and again before converting.
  IO(view)->SizeCheck =
      ConversionSizeCheck(MemoryBudgetFromMegabytes(ini.ReadInteger("Limits", "MaxMemoryMB", 0)),
                          "This picture", "the MaxMemoryMB setting in [Limits] of the settings file");
  layersPanelAction->setChecked(ini.ReadInteger("Main", "LayersPanel", 0) != 0);
  // The panel's visibility follows the action's restored check; toggleLayersPanel keeps them in
  // step afterwards.
  sidePanel->setVisible(layersPanelAction->isChecked());
  for (int i = 0; i < kRecentCount; ++i) {
    const QString path = QString::fromStdString(ini.ReadString("Recent", RecentKey(i), ""));
    // Empty keys are skipped and a path listed twice is kept once, in file order.
    if (!path.isEmpty() && !fRecent.contains(path)) fRecent << path;
  }
  rebuildRecentMenu();
  updateActions();
  // Save options live on the flattened view's component: the save dialog edits these parameters,
  // and saveAs writes through that component.
  TImageIOParams& saving = IO(flattenedView->View())->Params;
  saving.StripMetadata = ini.ReadInteger("Save", "StripMetadata", 0) != 0;
  saving.StripLocation = ini.ReadInteger("Save", "StripLocation", 0) != 0;
}

void MainWindow::saveSettings() {
  // The normal (restored) rectangle is stored, so a maximized window keeps the size it will return
  // to, along with the Maximized flag.
  const TWindowPlacement placement = GetWindowPlacement(*this);
  try {
    TIniFile ini = OpenSettings();
    ini.WriteInteger("Main", "Left", placement.normal.left());
    ini.WriteInteger("Main", "Top", placement.normal.top());
    ini.WriteInteger("Main", "Width", placement.normal.width());
    ini.WriteInteger("Main", "Height", placement.normal.height());
    ini.WriteInteger("Main", "Maximized", placement.maximized ? 1 : 0);
    ini.WriteInteger("Main", "LayersPanel", layersPanelAction->isChecked() ? 1 : 0);
    const TImageIOParams& saving = IO(flattenedView->View())->Params;
    ini.WriteInteger("Save", "StripMetadata", saving.StripMetadata ? 1 : 0);
    ini.WriteInteger("Save", "StripLocation", saving.StripLocation ? 1 : 0);
  } catch (...) {
    // The window closes all the same; the user learns why the placement
    // will not be remembered.
    TApplication::ShowCurrentException();
  }
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Closing during a conversion only requests a cancel; startConversion posts close again once it
  // has unwound, and then this runs in another stage.
  if (fStage == Stage::Converting) {
    // The conversion unwinds first; the window closes when it has.
    fCloseAfterConversion = true;
    cancelConversion();
    event->ignore();
    return;
  }
  // The recent list is not written here; rememberRecent writes it each time a file opens.
  saveSettings();
  event->accept();
}

void MainWindow::showAbout() { Dialogs().ExecModal(*aboutBox); }

// The panel follows the action's checked state, which Qt has already toggled by the time the
// handler runs.
void MainWindow::toggleLayersPanel() { sidePanel->setVisible(layersPanelAction->isChecked()); }

// --- files from anywhere ------------------------------------------------------------------

void MainWindow::rememberRecent(const QString& path) {
  // Paths are stored absolute, so one file reached two ways is listed once. It moves to the front,
  // and the list is cut to kRecentCount.
  const QString full = QFileInfo(path).absoluteFilePath();
  fRecent.removeAll(full);
  fRecent.prepend(full);
  while (fRecent.size() > kRecentCount) fRecent.removeLast();
  rebuildRecentMenu();
  try {
    TIniFile ini = OpenSettings();
    // Counts only the keys written successfully, so the stored keys stay contiguous: if the second
    // of three paths is refused, the third is stored as File2.
    int stored = 0;
    for (const QString& file : fRecent) {
      try {
        ini.WriteString("Recent", RecentKey(stored), file.toStdString());
        ++stored;
      } catch (const std::invalid_argument&) {
        // A name the settings file cannot hold stays in this run's list only.
      }
    }
    // Clears the keys beyond the last one written, left over from a longer or shifted list.
    for (int i = stored; i < kRecentCount; ++i) ini.DeleteKey("Recent", RecentKey(i));
  } catch (...) {
    // The list is a convenience; the picture is open all the same, and a
    // settings file that cannot be written is reported when the window closes.
  }
}

void MainWindow::rebuildRecentMenu() {
  recentMenu->clear();
  for (const QString& path : fRecent) {
    // The menu shows the file name, while the tooltip and the data hold the full path.
    QAction* a = recentMenu->addAction(QFileInfo(path).fileName());
    a->setToolTip(path);
    a->setData(path);
    // The path is captured by value and the menu is rebuilt on every change. openFile reports its
    // own load errors, so no RunHandler is needed.
    connect(a, &QAction::triggered, this, [this, path] {
      if (fShowingOriginal) originalAction->setChecked(false);
      openFile(path);
      commandDone();
    });
  }
  // updateActions also clears this during a conversion; commandDone calls it after every open from
  // this menu.
  recentMenu->setEnabled(!fRecent.isEmpty());
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
  // A drag is refused during a conversion: input is let in then, and a drop would replace the
  // stack being built.
  if (fStage != Stage::Converting && !DroppedFile(event->mimeData()).isEmpty())
    event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* event) {
  const QString path = DroppedFile(event->mimeData());
  // Checked again because the stage can change between the drag entering and the drop.
  if (path.isEmpty() || fStage == Stage::Converting) return;
  event->acceptProposedAction();
  if (fShowingOriginal) originalAction->setChecked(false);
  openFile(path);
  commandDone();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  // Returning false lets the view handle its own resize as usual.
  if (watched == pictureView && event->type() == QEvent::Resize) {
    // After the control has taken its new size.
    QTimer::singleShot(0, this, [this] { refitIfFitted(); });
    return false;
  }
  if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  // Auto-repeat is ignored, so holding the key toggles the before view once on press and once on
  // release.
  if (key->key() != Qt::Key_Backslash || key->isAutoRepeat()) return false;
  auto* widget = qobject_cast<QWidget*>(watched);
  // Keys are taken only for this window's widgets, and never from a line edit, where a backslash
  // is ordinary text such as in the blend list.
  if (!widget || widget->window() != this || qobject_cast<QLineEdit*>(widget)) return false;
  const bool press = event->type() == QEvent::KeyPress;
  // A press while the command is disabled is passed on. A release is always taken and unchecks,
  // which does nothing when already off.
  if (press && !originalAction->isEnabled()) return false;
  originalAction->setChecked(press);
  // The key is consumed, so it never reaches the focused widget.
  return true;
}

// --- document and view ------------------------------------------------------------------------

QString MainWindow::statusText(bool prefix) const {
  // The line reads, for example: photo.jpg : 4000 x 3000 pixels : 300 dpi : 25%. The prefix adds
  // two leading spaces, which refitIfFitted uses to keep the same form.
  const TImageView& view = View();
  const TPxBitmap* bmp = view.PxBitmap();
  // With no bitmap the size is reported as 0 x 0.
  const int w = bmp ? bmp->Width() : 0;
  const int h = bmp ? bmp->Height() : 0;
  // Fixed notation, no decimals: halves go to the even neighbour.
  const QString zoom = QString::asprintf("%.0f", view.Zoom());
  return QStringLiteral("%1%2 : %3 x %4 pixels : %5 dpi : %6%")
      .arg(prefix ? QStringLiteral("  ") : QString(), QFileInfo(openDialog.FileName).fileName(),
           QString::number(w), QString::number(h), QString::number(view.DpiX), zoom);
}

// A picture larger than the client area in either direction is fitted; any other is shown at 100%.
// For example, 3000 x 2000 in a 900 x 700 area is fitted, while 800 x 600 is shown at actual size.
void MainWindow::applyZoomRule() {
  const TPxBitmap* bmp = View().PxBitmap();
  const int w = bmp ? bmp->Width() : 0;
  const int h = bmp ? bmp->Height() : 0;
  // Remembered so later resizes refit only a fitted picture.
  fFitted = w > pictureView->ClientWidth() || h > pictureView->ClientHeight();
  if (fFitted)
    pictureView->Fit();
  else
    pictureView->SetZoom(100);
}

void MainWindow::refitIfFitted() {
  // During a conversion the view's updates are off, so refitting waits.
  if (!fFitted || !fPictureShown || fStage == Stage::Converting) return;
  pictureView->Fit();
  // With no file opened or during the before view, the status line holds other text and is left
  // alone.
  if (!fFileOpened || fShowingOriginal) return;
  // The zoom figure follows; the line keeps its form.
  statusLine->setText(statusText(statusLine->text().startsWith(QStringLiteral("  "))));
}

void MainWindow::placeProgressPanel() {
  // For example, a 642 x 462 window places the panel at x = (642 - 330) / 2 = 156 and y = (462 -
  // 18) / 2 = 222.
  progressPanel->move((width() - kProgressPanelWidth) / 2, (height() - 18) / 2);
  progressPanel->setVisible(true);
  progressPanel->raise();
}

void MainWindow::openPicture() {
  const QString previous = openDialog.FileName;
  if (!openDialog.Execute(this)) return;
  const QString chosen = openDialog.FileName;
  // The dialog's name is put back, so if the load fails, FileName still names the open document,
  // which statusText, revert and the save name read. openFile sets it again only on success.
  openDialog.FileName = previous;
  openFile(chosen);
}

bool MainWindow::openFile(const QString& path) {
  TImageView& view = View();
  TLoadedPicture loaded;
  try {
    // The panel lives only for the load; if the load throws, it is hidden before the message
    // appears.
    BusyPanel busy(*this, QStringLiteral("Opening, please wait ..."),
                   QFileInfo(path).size() >= kLongWorkBytes);
    THourglass hourglass;
    LoadPicture(path, view, loaded);
  } catch (...) {
    // Nothing of the window has changed.
    TApplication::ShowCurrentException();
    // The return value reports success; the callers here ignore it.
    return false;
  }
  openDialog.FileName = path;
  progressBar->setVisible(true);
  pictureView->SetScrollBars(true);
  // The old stack is dropped only now, after the new picture has decoded completely.
  view.LayersClear();
  // Set before the history is cleared and the picture put in, so the view is enabled for the zoom
  // and panel updates below.
  fPictureShown = true;
  updateActions();
  TImageProc* proc = Proc(view);
  // The history belongs to the previous picture and could not be applied to the new one.
  proc->ClearAllUndo();
  proc->ClearAllRedo();
  pictureView->SetBackgroundStyle(pxbsSoftShadow);
  {
    THourglass hourglass;
    PutInView(view, loaded);
    applyZoomRule();
    refreshLayerPanel();
  }
  statusLine->setText(statusText(false));
  fFileOpened = true;
  opacitySlider->setValue(255);
  // Clears the look icons and returns the stage to Ready, re-enabling Start Conversion.
  readyForConversion();
  pictureView->setFocus();
  progressBar->setValue(0);
  progressBar->setVisible(false);
  rememberRecent(path);
  return true;
}

void MainWindow::newPicture() {
  fPictureShown = true;
  updateActions();
  TPxBitmap* bmp = View().PxBitmap();
  // The current pixel format is kept; an unallocated bitmap (pxnull) gets 24-bit RGB.
  const TPxPixelFormat format = bmp->PixelFormat() == pxnull ? px24RGB : bmp->PixelFormat();
  // Replaces only the current bitmap. The stack, the history, fFileOpened and the stage are left
  // as they were, so Save, Copy and Zoom stay disabled.
  bmp->Allocate(1000, 1000, format);
  bmp->FillRect(0, 0, 1000, 1000, kWhite);
  applyZoomRule();
  pictureView->Update();
  pictureView->setFocus();
  refreshLayerPanel();
}

void MainWindow::composeFlattened() {
  THourglass hourglass;
  TImageView& target = flattenedView->View();
  TPxBitmap* flat = target.PxBitmap();
  // The 1 x 1 white bitmap resets the target; LayersDrawTo fills it with the composed stack.
  flat->Allocate(1, 1, px24RGB);
  flat->Fill(kWhite);
  TImageView& view = View();
  // White while composing, then grey again even if drawing throws, so the on-screen view never
  // keeps the white background.
  view.Background = kWhite;
  try {
    view.LayersDrawTo(flat);
  } catch (...) {
    view.Background = kGrey;
    throw;
  }
  view.Background = kGrey;
  // What is saved or printed is the opened photo: its resolution, metadata
  // and colour profile go with it.
  const TImageIOParams& opened = IO(view)->Params;
  TImageIOParams& flatParams = IO(target)->Params;
  flatParams.DpiX = opened.DpiX;
  flatParams.DpiY = opened.DpiY;
  flatParams.Metadata = opened.Metadata;
  // Redraws the main view with its grey background restored.
  pictureView->Update();
}

QString MainWindow::suggestedSaveName() const {
  // completeBaseName drops only the last extension: "a.b.jpg" gives "a.b".
  const QString stem = QFileInfo(openDialog.FileName).completeBaseName();
  const QString ext = saveDialog.DefaultExt.startsWith(u'.') ? saveDialog.DefaultExt.mid(1)
                                                              : saveDialog.DefaultExt;
  // For example, photo.jpg with DefaultExt ".jpg" gives "photo-copy.jpg" before a conversion;
  // after one, the look's slug replaces "copy".
  if (fStage != Stage::Converted) return stem + QStringLiteral("-copy.") + ext;
  return stem + u'-' + QString::fromStdString(LookSlug(lookCombo->currentIndex())) + u'.' + ext;
}

void MainWindow::saveAs() {
  // The dialog opens in the opened file's folder.
  saveDialog.InitialDir = QFileInfo(openDialog.FileName).absolutePath();
  saveDialog.SuggestedName = suggestedSaveName();
  const bool chosen = saveDialog.Execute(this);
  // Cleared whether or not a name was chosen, so other uses of the dialog start without a
  // suggestion.
  saveDialog.SuggestedName.clear();
  if (!chosen) return;
  composeFlattened();
  const TPxBitmap* flat = flattenedView->View().PxBitmap();
  BusyPanel busy(*this, QStringLiteral("Saving, please wait ..."),
                 static_cast<qint64>(flat->Width()) * flat->Height() * 3 >= kLongWorkBytes);
  THourglass hourglass;
  TImageIO* io = IO(flattenedView->View());
  io->SaveToFile(saveDialog.FileName.toStdString());
  // The component leaves any file that was there untouched.
  throwIfAborted(*io, "Cannot save", saveDialog.FileName);
}

void MainWindow::copyToClipboard() {
  composeFlattened();
  const TPxBitmap* flat = flattenedView->View().PxBitmap();
  // Rows are copied one by one, 3 bytes a pixel, because QImage aligns each scan line to 4 bytes
  // and a single block copy would drift. isNull covers a failed or empty allocation.
  QImage image(flat->Width(), flat->Height(), QImage::Format_BGR888);
  if (image.isNull()) return;
  for (int y = 0; y < flat->Height(); ++y)
    std::memcpy(image.scanLine(y), flat->GetRow(y), static_cast<size_t>(flat->Width()) * 3);
  // The clipboard gets its own copy of the image data.
  QGuiApplication::clipboard()->setImage(image);
}

void MainWindow::zoomIn() {
  // Leaving fit mode stops window resizes from refitting the picture.
  fFitted = false;
  // Steps of 10 percentage points: 100 becomes 110, and zoomOut turns 100 into 90.
  pictureView->SetZoom(View().Zoom() + 10);
  statusLine->setText(statusText(true));
}

void MainWindow::zoomOut() {
  fFitted = false;
  pictureView->SetZoom(View().Zoom() - 10);
  statusLine->setText(statusText(true));
}

void MainWindow::zoom100() {
  fFitted = false;
  pictureView->SetZoom(100);
  statusLine->setText(statusText(true));
}

void MainWindow::zoomFit() {
  // Fit mode stays on, so later resizes keep the picture fitted.
  fFitted = true;
  pictureView->Fit();
  statusLine->setText(statusText(true));
}

void MainWindow::viewZoomed() {
  // The wheel: the picture keeps the zoom it is given.
  fFitted = false;
  statusLine->setText(statusText(false));
}

void MainWindow::showProgress(int percent) {
  // Operations report often (a blur every few rows); each step is painted
  // once.
  if (percent != progressBar->value()) {
    progressBar->setValue(percent);
    // The conversion holds the event loop; paint the bar now so it moves.
    if (progressBar->isVisible()) progressBar->repaint();
  }
  // Outside a conversion the normal event loop is already running, so there is nothing to let in.
  if (fStage == Stage::Converting) letInputIn(false);
}

void MainWindow::letInputIn(bool now) {
  // Let Cancel, Esc and closing in now and then; the picture is not
  // repainted meanwhile (its layers are being written).
  static QElapsedTimer since;
  // The first call finds the timer invalid and always runs. Calls with now set, from the
  // conversion's callback, skip the spacing check.
  if (!now && since.isValid() && since.elapsed() < kInputIntervalMs) return;
  since.start();
  QCoreApplication::processEvents(QEventLoop::AllEvents, kInputIntervalMs / 4);
}

void MainWindow::viewClicked() {
  refreshLayerPanel();
  showCurrentLayerInPanel();
}

// Any change the view reports rebuilds the thumbnails from its stack.
void MainWindow::imageChanged() { refreshLayerPanel(); }

// --- conversion and looks ------------------------------------------------------------------------

void MainWindow::startConversion() {
  std::string refusal;
  const TPxBitmap* picture = View().PxBitmap();
  // The size rule runs again here because the picture may have changed since it was opened. Its
  // refusal text becomes the exception message.
  if (!IO(View())->SizeCheck(picture->Width(), picture->Height(), refusal)) throw std::runtime_error(refusal);
  TImageView& view = View();
  TImageProc* proc = Proc(view);
  // Every entry the conversion makes is kept until it ends, so a cancel can
  // take them all back; the history is trimmed to its limit afterwards.
  const int undoBefore = proc->UndoCount();
  const int undoLimit = proc->UndoLimit();
  // The limit grows by kStackLayers, so none of the conversion's entries pushes out older ones
  // while it runs; they are trimmed back afterwards.
  proc->SetUndoLimit(undoLimit + kStackLayers);
  const bool enhance = autoEnhanceBox->isChecked();
  // Cleared before the run: cancelConversion sets it, and the conversion reads it through the
  // pointer passed in its options.
  fCancelRequested = false;
  placeProgressPanel();
  progressBar->setVisible(true);
  setStage(Stage::Converting);
  // Painted now, since the conversion keeps the event loop busy until it ends.
  progressPanel->repaint();
  startButton->repaint();
  // With updates off, the input breaks let in during the conversion cannot repaint a half-built
  // stack.
  pictureView->setUpdatesEnabled(false);
  // The cleanup shared by the cancel and failure paths; the success path repeats these steps in
  // its own order.
  const auto endProgress = [&] {
    pictureView->setUpdatesEnabled(true);
    proc->SetUndoLimit(undoLimit);
    progressBar->setValue(0);
    progressBar->setVisible(false);
    progressPanel->setVisible(false);
  };
  try {
    THourglass hourglass;
    // The options are the enhancement flag, the setter that routes blend operations through the
    // panel's list, the cancel flag, and a callback that forces an input break.
    ConvertStack(view, TConversionOptions{enhance, ThroughBlendList(*this), &fCancelRequested,
                                          [this] { letInputIn(true); }});
  } catch (const EConversionCancelled&) {
    endProgress();
    undoPartialConversion(undoBefore, enhance);
    setStage(Stage::Ready);
    // The close is posted rather than called, so it runs after this method returns and the stage
    // is no longer Converting.
    if (fCloseAfterConversion) QTimer::singleShot(0, this, &QWidget::close);
    return;
  } catch (...) {
    // The layers made so far stay; the window offers Revert to start over.
    endProgress();
    // On failure the history keeps its normal limit, newest entries included, since the partial
    // layers stay for Revert.
    TrimUndo(*proc, undoLimit);
    setStage(Stage::Failed);
    View().Update();
    refreshLayerPanel();
    if (fCloseAfterConversion) QTimer::singleShot(0, this, &QWidget::close);
    throw;
  }
  pictureView->setUpdatesEnabled(true);
  proc->SetUndoLimit(undoLimit);
  TrimUndo(*proc, undoLimit);
  refreshLayerPanel();
  progressBar->setValue(0);
  setStage(Stage::Converted);
  progressBar->setVisible(false);
  // Applies the look currently chosen in the list to the new stack.
  applyLook();
  progressPanel->setVisible(false);
  // Needs the full stack of kStackLayers, which only a completed conversion leaves.
  refreshLookThumbnails();
  if (fCloseAfterConversion) QTimer::singleShot(0, this, &QWidget::close);
}

// The flag is read by the running conversion, which then ends by throwing EConversionCancelled.
void MainWindow::cancelConversion() { fCancelRequested = true; }

void MainWindow::undoPartialConversion(int undoBefore, bool enhanced) {
  TImageView& view = View();
  TImageProc* proc = Proc(view);
  while (view.LayersCount() > 1) view.LayersRemove(view.LayersCount() - 1);
  view.SetLayersCurrent(0);
  // For example, 3 entries before and 7 now gives added = 4; when enhanced, the entry at position
  // 3 is applied, then four ClearUndo calls drop the conversion's entries.
  const int added = proc->UndoCount() - undoBefore;
  // The oldest of the new entries is the enhancement's: layer 0 as it was.
  if (enhanced && added > 0) proc->UndoAt(added - 1, false);
  for (int i = 0; i < added; ++i) proc->ClearUndo();
  view.DeSelect();
  view.Update();
  refreshLayerPanel();
}

void MainWindow::applyLook() {
  const std::optional<bool> slider =
      ApplyLook(View(), lookCombo->currentIndex(), ThroughBlendList(*this));
  // With no result nothing changed, so the panel and the slider are left as they were.
  if (!slider) return;
  refreshLayerPanel();
  // The slider and its label appear only for looks that report using it, and each look starts
  // fully opaque.
  opacitySlider->setVisible(*slider);
  opacitySlider->setValue(255);
  opacityLabel->setVisible(*slider);
}

// Passes the slider's value, from 0 to 255, to the look's opacity.
void MainWindow::lookOpacityChanged() { SetLookOpacity(View(), opacitySlider->value()); }

void MainWindow::revert() {
  TImageView& view = View();
  TLoadedPicture loaded;
  {
    // Reloads the file named in the open dialog; the panel is hidden on leaving the block, whether
    // the load succeeds or fails.
    BusyPanel busy(*this, QStringLiteral("Opening, please wait ..."),
                   QFileInfo(openDialog.FileName).size() >= kLongWorkBytes);
    THourglass hourglass;
    // A file that has gone or changed into something unreadable is
    // reported, and the stack stays.
    LoadPicture(openDialog.FileName, view, loaded);
  }
  opacitySlider->setValue(255);
  TImageProc* proc = Proc(view);
  proc->ClearAllUndo();
  proc->ClearAllRedo();
  // The stack and history are dropped only after the reload has succeeded.
  view.LayersClear();
  {
    THourglass hourglass;
    PutInView(view, loaded);
    // Unlike opening, the zoom and the status line are kept, since the file and its size are the
    // same.
    refreshLayerPanel();
  }
  pictureView->setFocus();
  progressBar->setValue(0);
  readyForConversion();
}

void MainWindow::readyForConversion() {
  // The icons show the converted stack, which no longer exists once the stage returns to Ready.
  for (int i = 0; i < lookCombo->count(); ++i) lookCombo->setItemIcon(i, QIcon());
  setStage(Stage::Ready);
}

// --- before and after, look thumbnails ------------------------------------------------------

void MainWindow::showOriginal(bool on) {
  if (on == fShowingOriginal) return;
  TImageView& view = View();
  if (on) {
    // With only one layer there is nothing to hide, and the flag stays off.
    if (view.LayersCount() < 2) return;
    fShowingOriginal = true;
    fVisibleBeforeOriginal.clear();
    // Saves the visibility of layers 1 and up, then hides them, so only layer 0 (the picture as
    // opened) shows.
    for (int i = 1; i < view.LayersCount(); ++i) {
      fVisibleBeforeOriginal.push_back(view.Layers(i)->Visible);
      view.Layers(i)->Visible = false;
    }
    // The status text is kept so turning the before view off puts it back unchanged.
    fStatusBeforeOriginal = statusLine->text();
    statusLine->setText(QStringLiteral("Original"));
  } else {
    fShowingOriginal = false;
    // Restores only layers that exist now and have a saved value. For example, with 4 values saved
    // and 3 layers left, layers 1 and 2 are restored.
    const int n = std::min<int>(view.LayersCount() - 1, static_cast<int>(fVisibleBeforeOriginal.size()));
    for (int i = 0; i < n; ++i) view.Layers(i + 1)->Visible = fVisibleBeforeOriginal[static_cast<size_t>(i)];
    statusLine->setText(fStatusBeforeOriginal);
  }
  view.Redraw();
}

void MainWindow::refreshLookThumbnails() {
  TImageView& view = View();
  // Thumbnails are built only from a complete stack of kStackLayers layers.
  if (view.LayersCount() < kStackLayers) return;
  // The current layer's pixels live in the view's bitmap, so layer 0 is read from there when it is
  // current.
  const TPxBitmap* bottom = view.LayersCurrent() == 0 ? view.PxBitmap() : view.Layers(0)->Bitmap;
  if (!bottom || bottom->IsEmpty()) return;
  // The stack at thumbnail size, sampled from the layers the view keeps;
  // each look is then a composite of these small layers.
  const QSize size = QSize(bottom->Width(), bottom->Height()).scaled(kLookThumbSize, Qt::KeepAspectRatio)
                         .expandedTo(QSize(1, 1));
  // A separate 0 x 0 view, so the looks are tried on small copies without touching the real stack.
  TImageView small(0, 0);
  small.Background = view.Background;
  for (int i = 0; i < view.LayersCount(); ++i) {
    const TPxLayer* layer = view.Layers(i);
    const TPxBitmap* bmp = i == view.LayersCurrent() ? view.PxBitmap() : layer->Bitmap;
    TPxBitmap sampled;
    // A failed resample stops here, leaving every icon as it was.
    if (!ResampleRect(*bmp, 0, 0, bmp->Width(), bmp->Height(), size.width(), size.height(), rfNone,
                      true, &sampled))
      return;
    // Layer 0 is the small view's own bitmap; each upper layer is added as a new layer.
    const int index = i == 0 ? 0 : small.LayersAdd(&sampled, true);
    if (i == 0) small.PxBitmap()->Assign(&sampled);
    TPxLayer* target = small.Layers(index);
    // Visibility, blend operation and transparency are copied, so the small composite matches how
    // the full stack is drawn.
    target->Visible = layer->Visible;
    target->Operation = layer->Operation;
    target->Transparency = layer->Transparency;
  }
  for (int look = 0; look < lookCombo->count(); ++look) {
    // Each look is applied in turn to the same small stack before it is composed.
    ApplyLook(small, look);
    TPxBitmap flat;
    small.LayersDrawTo(&flat);
    QImage image(flat.Width(), flat.Height(), QImage::Format_BGR888);
    // A failed image allocation stops the loop; the remaining entries keep their previous icons.
    if (image.isNull()) return;
    for (int y = 0; y < flat.Height(); ++y)
      std::memcpy(image.scanLine(y), flat.GetRow(y), static_cast<size_t>(flat.Width()) * 3);
    // The same picture when the entry is highlighted (not a tinted one).
    QIcon icon;
    const QPixmap pixmap = QPixmap::fromImage(image);
    icon.addPixmap(pixmap, QIcon::Normal);
    // The same pixmap is used for the Selected mode, so a highlighted entry shows the plain
    // thumbnail.
    icon.addPixmap(pixmap, QIcon::Selected);
    lookCombo->setItemIcon(look, icon);
  }
}

}  // namespace velmora
