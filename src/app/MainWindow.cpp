#include "app/MainWindow.h"

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QScrollArea>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include <cstring>

#include "app/About.h"
#include "app/Style.h"
#include "conversion/Conversion.h"
#include "imaging/ImageView.h"
#include "io/ImageIO.h"
#include "platform/Application.h"
#include "platform/ImageViewControl.h"
#include "platform/QtClipboard.h"
#include "platform/Settings.h"
#include "platform/WindowPlacement.h"
#include "processing/ImageProc.h"

namespace velmora {

namespace {

constexpr int kProgressPanelWidth = 330;
constexpr int kProgressPanelHeight = 90;
constexpr TColor kWhite = 0xFFFFFF;
constexpr TColor kGrey = 0x808080;  // red, green and blue 128

QIcon Glyph(const char* name) {
  return QIcon(QStringLiteral(":/icons/%1.svg").arg(QString::fromLatin1(name)));
}

// Blend operations reach the current layer through the layer panel's blend
// list, so that the list shows them.
TSetOperation ThroughBlendList(MainWindow& window) {
  return [&window](TImageView&, TPxRenderOperation op) { window.setOperationThroughBlendList(op); };
}

// The settings file with its folder created first.
TIniFile OpenSettings() {
  const std::string folder = SettingsFolder();
  if (!folder.empty()) CreateFolderPath(folder);
  return TIniFile(SettingsFileName(folder));
}

}  // namespace

MainWindow::MainWindow(QWidget* parent) : QWidget(parent) {
  InstallQtClipboard();
  createActions();
  createControls();
  createMenus();
  createLayerPanel();
  aboutBox = new TAboutBox(this);
  restoreSettings();
}

MainWindow::~MainWindow() = default;

TImageView& MainWindow::View() const { return pictureView->View(); }

// --- commands, controls and menus ----------------------------------------------------------

QAction* MainWindow::makeAction(const QString& caption, void (MainWindow::*handler)(),
                                const QKeySequence& shortcut) {
  auto* action = new QAction(caption, this);
  action->setShortcut(shortcut);
  if (handler)
    connect(action, &QAction::triggered, this, [this, handler] { RunHandler([&] { (this->*handler)(); }); });
  return action;
}

void MainWindow::createActions() {
  const auto text = [](const char* s) { return QString::fromLatin1(s); };
  const auto keys = [](const char* text) { return QKeySequence(QString::fromLatin1(text)); };
  newAction = makeAction(text("New"), &MainWindow::newPicture, keys("Ctrl+N"));
  openAction = makeAction(text("Open"), &MainWindow::openPicture, keys("Ctrl+O"));
  closeAction = makeAction(text("Close"), nullptr, keys("Ctrl+W"));
  saveAction = makeAction(text("Save"), nullptr, keys("Ctrl+S"));
  saveAsAction = makeAction(text("Save As..."), &MainWindow::saveAs, keys("Ctrl+Alt+S"));
  revertAction = makeAction(text("Revert"), &MainWindow::revert);
  printerSetupAction = makeAction(text("Printer Setup"), &MainWindow::printerSetup);
  printPreviewAction = makeAction(text("Print Preview"), &MainWindow::printPreview);
  printAction = makeAction(text("Print"), nullptr);
  exitAction = makeAction(text("Exit"), nullptr, keys("Ctrl+Q"));
  undoAction = makeAction(text("Undo"), &MainWindow::undo, keys("Ctrl+Z"));
  redoAction = makeAction(text("Redo"), &MainWindow::redo, keys("Ctrl+R"));
  cutAction = makeAction(text("Cut"), &MainWindow::cut, keys("Ctrl+X"));
  copyAction = makeAction(text("Copy"), &MainWindow::copyToClipboard, keys("Ctrl+C"));
  pasteAction = makeAction(text("Paste"), &MainWindow::paste, keys("Ctrl+V"));
  clearAction = makeAction(text("Clear"), nullptr);
  zoomInAction = makeAction(text("Zoom In"), &MainWindow::zoomIn);
  zoomOutAction = makeAction(text("Zoom Out"), &MainWindow::zoomOut);
  zoom100Action = makeAction(text("Actual Pixels"), &MainWindow::zoom100);
  zoomFitAction = makeAction(text("Fit on Screen"), &MainWindow::zoomFit);
  startAction = makeAction(text("Start Conversion"), &MainWindow::startConversion);
  aboutAction = makeAction(text("About"), &MainWindow::showAbout);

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
  for (const auto& [action, glyph] : glyphs) action->setIcon(Glyph(glyph));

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
  const auto button = [&](QToolButton*& b, const char* name, const char* caption,
                          const char* hint, const char* glyph, int width,
                          Qt::ToolButtonStyle style, QAction* action) {
    b = new QToolButton(topBar);
    b->setObjectName(QString::fromLatin1(name));
    b->setText(QString::fromLatin1(caption));
    b->setToolTip(QString::fromLatin1(hint));
    b->setIcon(Glyph(glyph));
    b->setIconSize(style == Qt::ToolButtonTextUnderIcon ? QSize(24, 24) : QSize(20, 20));
    b->setToolButtonStyle(style);
    b->setFixedSize(width, 45);
    b->setAutoRaise(true);
    b->setFocusPolicy(Qt::NoFocus);
    connect(b, &QToolButton::clicked, action, &QAction::trigger);
    bar->addWidget(b);
  };
  const auto under = Qt::ToolButtonTextUnderIcon;
  const auto beside = Qt::ToolButtonTextBesideIcon;
  button(openButton, "openButton", "Open", "Open Image", "open", 45, under, openAction);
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
  startButton->setFont(WindowFont(10));
  bar->addStretch(1);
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
  for (const char* name : LookNames()) lookCombo->addItem(QString::fromLatin1(name));
  lookCombo->setMinimumWidth(170);
  connect(lookCombo, &QComboBox::activated, this, [this] { RunHandler([&] { applyLook(); }); });
  opacityLabel = new QLabel(QStringLiteral("Opacity :"), optionsBar);
  opacityLabel->setObjectName(QStringLiteral("opacityLabel"));
  opacitySlider = new QSlider(Qt::Horizontal, optionsBar);
  opacitySlider->setObjectName(QStringLiteral("opacitySlider"));
  opacitySlider->setRange(0, 255);
  opacitySlider->setValue(255);
  opacitySlider->setTickPosition(QSlider::NoTicks);
  opacitySlider->setFixedWidth(150);
  connect(opacitySlider, &QSlider::valueChanged, this,
          [this] { RunHandler([&] { lookOpacityChanged(); }); });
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
  middle->addWidget(pictureView, 1);

  sidePanel = new QScrollArea(this);
  sidePanel->setObjectName(QStringLiteral("sidePanel"));
  sidePanel->setFixedWidth(218);
  sidePanel->setFrameShape(QFrame::NoFrame);
  auto* side = new QWidget;
  auto* sideLayout = new QVBoxLayout(side);
  sideLayout->setContentsMargins(0, 0, 0, 0);
  layerPanel = new QWidget(side);
  layerPanel->setObjectName(QStringLiteral("layerPanel"));
  layerPanel->setFixedSize(218, 417);
  sideLayout->addWidget(layerPanel);
  flattenedView = new TImageViewControl(side);
  flattenedView->setObjectName(QStringLiteral("flattenedView"));
  flattenedView->View().Background = kWhite;
  flattenedView->setVisible(false);
  sideLayout->addWidget(flattenedView);
  sidePanel->setWidget(side);
  sidePanel->setVisible(false);
  middle->addWidget(sidePanel);
  layout->addLayout(middle, 1);

  // --- status line --------------------------------------------------------------------
  statusLine = new QLabel(this);
  statusLine->setObjectName(QStringLiteral("statusLine"));
  statusLine->setFixedHeight(22);
  statusLine->setAlignment(Qt::AlignCenter);
  layout->addWidget(statusLine);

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
  progressPanel->setVisible(false);

  // --- the view's events ---------------------------------------------------------------
  TImageView& view = View();
  view.OnZoomIn = [this](void*, double) { viewZoomed(); };
  view.OnZoomOut = [this](void*, double) { viewZoomed(); };
  view.OnProgress = [this](void*, int per) { showProgress(per); };
  view.OnImageChange = [this](void*) { imageChanged(); };
  view.OnClick = [this](void*) { viewClicked(); };
}

void MainWindow::createMenus() {
  contextMenu = new QMenu(this);
  contextMenu->setObjectName(QStringLiteral("contextMenu"));
  contextMenu->addActions({rotate90ClockwiseAction, rotate90CounterclockwiseAction, rotate180Action});
  contextMenu->addSeparator();
  contextMenu->addActions({flipHorizontalAction, flipVerticalAction});
  contextMenu->addSeparator();
  contextMenu->addAction(aboutVelmoraAction);
  pictureView->PopupMenu = contextMenu;

  // The main menu exists with all its items but no window shows it.
  mainMenu = std::make_unique<QMenuBar>();
  mainMenu->setObjectName(QStringLiteral("mainMenu"));
  // Items that run no command.
  const auto inert = [this](QMenu* menu, std::initializer_list<const char*> captions) {
    for (const char* caption : captions) menu->addAction(makeAction(QString::fromLatin1(caption), nullptr));
  };
  QMenu* file = mainMenu->addMenu(QStringLiteral("&File"));
  file->addActions({newAction, openAction});
  file->addSeparator();
  file->addActions({closeAction, saveAction, saveAsAction});
  inert(file, {"Revert"});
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
  inert(rotate, {"180", "90 CW", "90 CCW", "Arbitrary.."});
  rotate->addSeparator();
  inert(rotate, {"Flip Horizontal", "Flip Vertical"});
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
  inert(mainMenu->addMenu(QStringLiteral("View")), {"Zoom In", "Zoom Out", "Fit on Screen", "Actual Pixels"});
  QMenu* window = mainMenu->addMenu(QStringLiteral("Window"));
  inert(window, {"View Toolbar", "View Sidebar", "View Statusbar"});
  for (QAction* a : window->actions()) {
    a->setCheckable(true);
    a->setChecked(true);
  }
  mainMenu->addMenu(QStringLiteral("Help"))->addAction(aboutAction);
}

void MainWindow::setStage(Stage stage) {
  fStage = stage;
  updateActions();
}

void MainWindow::updateActions() {
  const bool ready = fStage == Stage::Ready;
  const bool converted = fStage == Stage::Converted;
  for (QAction* a : {saveAsAction, printPreviewAction, copyAction, zoomInAction, zoomOutAction,
                     zoom100Action, zoomFitAction})
    a->setEnabled(fFileOpened);
  startAction->setEnabled(ready);
  revertAction->setEnabled(converted || fStage == Stage::Failed);
  autoEnhanceBox->setEnabled(ready);
  lookCombo->setEnabled(converted);
  opacityLabel->setEnabled(converted);
  opacitySlider->setEnabled(converted);
  pictureView->setEnabled(fPictureShown);

  const std::pair<QToolButton*, QAction*> buttons[] = {
      {openButton, openAction},       {saveButton, saveAsAction},   {printButton, printPreviewAction},
      {copyButton, copyAction},       {zoomInButton, zoomInAction}, {zoomOutButton, zoomOutAction},
      {zoom100Button, zoom100Action}, {zoomFitButton, zoomFitAction}, {revertButton, revertAction},
      {startButton, startAction}};
  for (const auto& [b, a] : buttons) b->setEnabled(a->isEnabled());
  startButton->setText(fStage == Stage::Converting  ? QStringLiteral("Converting ...")
                       : fStage == Stage::Converted ? QStringLiteral("Conversion Done")
                                                    : QStringLiteral("Start Conversion"));
}

// --- start and close ---------------------------------------------------------------------

void MainWindow::restoreSettings() {
  lookCombo->setCurrentIndex(0);
  pictureView->SetScrollBars(false);
  TImageView& view = View();
  view.SetSelectionMaskDepth(8);
  view.SetSelectionIntensity(255);
  TImageProc* proc = Proc(view);
  proc->SetUndoLocation(pxMemory);
  proc->AutoUndo = true;
  proc->SetUndoLimit(25);
  proc->OnProgress = view.OnProgress;
  view.LayersAutoUndo = true;
  view.LayersSync = false;
  refreshLayerPanel();
  updateActions();

  const TIniFile ini = OpenSettings();
  const int left = ini.ReadInteger("Main", "Left", 0);
  const int top = ini.ReadInteger("Main", "Top", 0);
  const int width = ini.ReadInteger("Main", "Width", 0);
  const int height = ini.ReadInteger("Main", "Height", 0);
  const bool maximized = ini.ReadInteger("Main", "Maximized", 0) != 0;
  if (width > 0 && height > 0) setGeometry(left, top, width, height);
  if (maximized) setWindowState(windowState() | Qt::WindowMaximized);
}

void MainWindow::saveSettings() {
  const TWindowPlacement placement = GetWindowPlacement(*this);
  try {
    TIniFile ini = OpenSettings();
    ini.WriteInteger("Main", "Left", placement.normal.left());
    ini.WriteInteger("Main", "Top", placement.normal.top());
    ini.WriteInteger("Main", "Width", placement.normal.width());
    ini.WriteInteger("Main", "Height", placement.normal.height());
    ini.WriteInteger("Main", "Maximized", placement.maximized ? 1 : 0);
  } catch (...) {
    // The window closes all the same; the user learns why the placement
    // will not be remembered.
    TApplication::ShowCurrentException();
  }
}

void MainWindow::closeEvent(QCloseEvent* event) {
  saveSettings();
  event->accept();
}

void MainWindow::showAbout() { Dialogs().ExecModal(*aboutBox); }

// --- document and view ------------------------------------------------------------------------

QString MainWindow::statusText(bool prefix) const {
  const TImageView& view = View();
  const TPxBitmap* bmp = view.PxBitmap();
  const int w = bmp ? bmp->Width() : 0;
  const int h = bmp ? bmp->Height() : 0;
  // Fixed notation, no decimals: halves go to the even neighbour.
  const QString zoom = QString::asprintf("%.0f", view.Zoom());
  return QStringLiteral("%1%2 : %3 x %4 pixels : %5 dpi : %6%")
      .arg(prefix ? QStringLiteral("  ") : QString(), QFileInfo(openDialog.FileName).fileName(),
           QString::number(w), QString::number(h), QString::number(view.DpiX), zoom);
}

void MainWindow::applyZoomRule() {
  const TPxBitmap* bmp = View().PxBitmap();
  const int w = bmp ? bmp->Width() : 0;
  const int h = bmp ? bmp->Height() : 0;
  if (w > pictureView->ClientWidth() || h > pictureView->ClientHeight())
    pictureView->Fit();
  else
    pictureView->SetZoom(100);
}

void MainWindow::openPicture() {
  if (!openDialog.Execute(this)) return;
  progressBar->setVisible(true);
  pictureView->SetScrollBars(true);
  TImageView& view = View();
  view.LayersClear();
  fPictureShown = true;
  updateActions();
  TImageProc* proc = Proc(view);
  proc->ClearAllUndo();
  proc->ClearAllRedo();
  pictureView->SetBackgroundStyle(pxbsSoftShadow);
  {
    THourglass hourglass;
    IO(view)->LoadFromFile(openDialog.FileName.toStdString());
    applyZoomRule();
    refreshLayerPanel();
  }
  statusLine->setText(statusText(false));
  fFileOpened = true;
  opacitySlider->setValue(255);
  readyForConversion();
  pictureView->setFocus();
  progressBar->setValue(0);
  progressBar->setVisible(false);
}

void MainWindow::newPicture() {
  fPictureShown = true;
  updateActions();
  TPxBitmap* bmp = View().PxBitmap();
  const TPxPixelFormat format = bmp->PixelFormat() == pxnull ? px24RGB : bmp->PixelFormat();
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
  flat->Allocate(1, 1, px24RGB);
  flat->Fill(kWhite);
  TImageView& view = View();
  view.Background = kWhite;
  try {
    view.LayersDrawTo(flat);
  } catch (...) {
    view.Background = kGrey;
    throw;
  }
  view.Background = kGrey;
  pictureView->Update();
}

void MainWindow::saveAs() {
  if (!saveDialog.Execute(this)) return;
  composeFlattened();
  THourglass hourglass;
  IO(flattenedView->View())->SaveToFile(saveDialog.FileName.toStdString());
}

void MainWindow::copyToClipboard() {
  composeFlattened();
  const TPxBitmap* flat = flattenedView->View().PxBitmap();
  QImage image(flat->Width(), flat->Height(), QImage::Format_BGR888);
  if (image.isNull()) return;
  for (int y = 0; y < flat->Height(); ++y)
    std::memcpy(image.scanLine(y), flat->GetRow(y), static_cast<size_t>(flat->Width()) * 3);
  QGuiApplication::clipboard()->setImage(image);
}

void MainWindow::zoomIn() {
  pictureView->SetZoom(View().Zoom() + 10);
  statusLine->setText(statusText(true));
}

void MainWindow::zoomOut() {
  pictureView->SetZoom(View().Zoom() - 10);
  statusLine->setText(statusText(true));
}

void MainWindow::zoom100() {
  pictureView->SetZoom(100);
  statusLine->setText(statusText(true));
}

void MainWindow::zoomFit() {
  pictureView->Fit();
  statusLine->setText(statusText(true));
}

void MainWindow::viewZoomed() { statusLine->setText(statusText(false)); }

void MainWindow::showProgress(int percent) {
  // Operations report often (a blur every few rows); each step is painted
  // once.
  if (percent == progressBar->value()) return;
  progressBar->setValue(percent);
  // The conversion holds the event loop; paint the bar now so it moves.
  if (progressBar->isVisible()) progressBar->repaint();
}

void MainWindow::viewClicked() {
  refreshLayerPanel();
  showCurrentLayerInPanel();
}

void MainWindow::imageChanged() { refreshLayerPanel(); }

// --- conversion and looks ------------------------------------------------------------------------

void MainWindow::startConversion() {
  progressPanel->move((width() - kProgressPanelWidth) / 2, (height() - 18) / 2);
  progressPanel->setVisible(true);
  progressPanel->raise();
  progressBar->setVisible(true);
  setStage(Stage::Converting);
  progressPanel->repaint();
  startButton->repaint();
  TImageView& view = View();
  try {
    THourglass hourglass;
    ConvertStack(view, TConversionOptions{autoEnhanceBox->isChecked(), ThroughBlendList(*this)});
  } catch (...) {
    // The layers made so far stay; the window offers Revert to start over.
    progressBar->setValue(0);
    progressBar->setVisible(false);
    progressPanel->setVisible(false);
    setStage(Stage::Failed);
    View().Update();
    refreshLayerPanel();
    throw;
  }
  refreshLayerPanel();
  progressBar->setValue(0);
  setStage(Stage::Converted);
  progressBar->setVisible(false);
  applyLook();
  progressPanel->setVisible(false);
}

void MainWindow::applyLook() {
  const std::optional<bool> slider =
      ApplyLook(View(), lookCombo->currentIndex(), ThroughBlendList(*this));
  if (!slider) return;
  refreshLayerPanel();
  opacitySlider->setVisible(*slider);
  opacitySlider->setValue(255);
  opacityLabel->setVisible(*slider);
}

void MainWindow::lookOpacityChanged() { SetLookOpacity(View(), opacitySlider->value()); }

void MainWindow::revert() {
  opacitySlider->setValue(255);
  TImageView& view = View();
  TImageProc* proc = Proc(view);
  proc->ClearAllUndo();
  proc->ClearAllRedo();
  view.LayersClear();
  {
    THourglass hourglass;
    IO(view)->LoadFromFile(openDialog.FileName.toStdString());
    refreshLayerPanel();
  }
  pictureView->setFocus();
  progressBar->setValue(0);
  readyForConversion();
}

void MainWindow::readyForConversion() { setStage(Stage::Ready); }

}  // namespace velmora
