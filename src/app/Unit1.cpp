/*
 * Builds and drives the main window of an image conversion demo. CreateControls lays out a
 * toolbar, an options bar, the main picture view, a hidden side panel with a second view, a status
 * line and a floating progress panel, and CreateMenus then adds a popup menu and an unshown main
 * menu. Two views share the work: ImageView1 holds the layered document, and ImageView2 receives a
 * flattened copy for saving and copying, along with save options kept in the settings file.
 * Buttons move through a fixed cycle. Open leads to ReadyForConversion, Start runs ConvertStack
 * and then enables the looks and opacity controls, and Revert reloads the file and returns to the
 * ready state.
 */
#include "app/Unit1.h"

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
#include "platform/Settings.h"
#include "platform/WindowPlacement.h"
#include "processing/ImageProc.h"

namespace velmora {

namespace {

// The panel size is used three times: to size the panel, to place its label and bar inside it, and
// to centre it over the window in StartButtonClick.
constexpr int kProgressPanelWidth = 330;
constexpr int kProgressPanelHeight = 90;
constexpr TColor kWhite = 16777215;
constexpr TColor kGrey = 8421504;  // red, green and blue 128

// Icons come from the Qt resource system, so the glyph "open" resolves to :/icons/open.svg.
QIcon Glyph(const char* name) {
  return QIcon(QStringLiteral(":/icons/%1.svg").arg(QString::fromLatin1(name)));
}

// Blend operations reach the current layer through the layer panel's blend
// list, so that the list shows them.
TSetOperation ThroughBlendList(TForm1& form) {
  // The returned callable ignores the view it is given and keeps a reference to the form, so it
  // must not be called after the form is destroyed.
  return [&form](TImageView&, TPxRenderOperation op) { form.SetOperationThroughBlendList(op); };
}

// The settings file with its folder created first.
TIniFile OpenSettings() {
  // When SettingsFolder returns no folder, no folder is created and the file name is built from
  // the empty folder.
  const std::string folder = SettingsFolder();
  if (!folder.empty()) CreateFolderPath(folder);
  return TIniFile(SettingsFileName(folder));
}

}  // namespace

// Routes a Qt signal to a parameterless member handler through RunHandler. Signal arguments such
// as the clicked flag, the combo index or the slider value are dropped, so each handler reads
// widget state itself; OpacityTrackBarChange, for example, reads value().
template <class Sender, class Signal>
void TForm1::Connect(Sender* sender, Signal signal, void (TForm1::*handler)()) {
  connect(sender, signal, this, [this, handler] { RunHandler([&] { (this->*handler)(); }); });
}

// The order matters. CreateControls makes ImageView1, which CreateMenus attaches the popup to.
// FormCreate runs last because it uses the view, the combo and ImageView2.
TForm1::TForm1(QWidget* parent) : QWidget(parent) {
  CreateControls();
  CreateMenus();
  CreateLayerPanelControls();
  ConnectEditCommands();
  AboutBox = new TAboutBox(this);
  FormCreate();
}

TForm1::~TForm1() = default;

// All document handlers work on ImageView1's view. ImageView2 only ever holds the flattened copy.
TImageView& TForm1::View() const { return ImageView1->View(); }

void TForm1::CreateControls() {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Velmora Demo"));
  setWindowIcon(Glyph("velmora"));
  setFont(WindowFont());
  // Sizes are of the client area; 642 x 462 is also the smallest window.
  setMinimumSize(642, 462);
  // This default size stays only when FormCreate finds no saved width and height.
  setGeometry(0, 0, 642, 462);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  // --- toolbar -----------------------------------------------------------------
  TopBar = new QFrame(this);
  TopBar->setObjectName(QStringLiteral("TopBar"));
  TopBar->setFixedHeight(55);
  auto* bar = new QHBoxLayout(TopBar);
  bar->setContentsMargins(5, 5, 5, 5);
  bar->setSpacing(2);
  // Every toolbar button is 45 px high. The icon is 24 px when the caption sits under it and 20 px
  // when it sits beside it. NoFocus keeps keyboard focus on the picture, and a null handler leaves
  // the button unconnected, as with Print.
  const auto button = [&](QToolButton*& b, const char* name, const char* caption,
                          const char* hint, const char* glyph, int width,
                          Qt::ToolButtonStyle style, void (TForm1::*handler)()) {
    b = new QToolButton(TopBar);
    b->setObjectName(QString::fromLatin1(name));
    b->setText(QString::fromLatin1(caption));
    b->setToolTip(QString::fromLatin1(hint));
    b->setIcon(Glyph(glyph));
    b->setIconSize(style == Qt::ToolButtonTextUnderIcon ? QSize(24, 24) : QSize(20, 20));
    b->setToolButtonStyle(style);
    b->setFixedSize(width, 45);
    b->setAutoRaise(true);
    b->setFocusPolicy(Qt::NoFocus);
    if (handler) Connect(b, &QToolButton::clicked, handler);
    bar->addWidget(b);
  };
  const auto under = Qt::ToolButtonTextUnderIcon;
  const auto beside = Qt::ToolButtonTextBesideIcon;
  button(OpenButton, "OpenButton", "Open", "Open Image", "open", 45, under, &TForm1::OpenBtnClick);
  button(SaveButton, "SaveButton", "Save", "Save Image", "save", 45, under, &TForm1::SaveAsBtnClick);
  button(PrintButton, "PrintButton", "Print", "Print Image", "print", 45, under, nullptr);
  button(CopyButton, "CopyButton", "Copy", "Copy to Clipboard", "copy", 45, under,
         &TForm1::CopyBtnClick);
  button(ZoomInButton, "ZoomInButton", "In", "Zoom In", "zoomin", 45, under,
         &TForm1::ZoomInButtonClick);
  button(ZoomOutButton, "ZoomOutButton", "Out", "Zoom Out", "zoomout", 45, under,
         &TForm1::ZoomOutButtonClick);
  button(Zoom100Button, "Zoom100Button", "100%", "Zoom 100%", "zoom100", 45, under,
         &TForm1::Zoom100ButtonClick);
  button(ZoomFitButton, "ZoomFitButton", "Fit", "Fit to Window", "zoomfit", 45, under,
         &TForm1::ZoomFitButtonClick);
  button(RevertButton, "RevertButton", "Revert", "Revert", "revert", 80, beside,
         &TForm1::RevertButtonClick);
  button(StartButton, "StartButton", "Start Conversion", "Start Conversion", "start", 143, beside,
         &TForm1::StartButtonClick);
  // The glyph sits right of the caption on this one.
  StartButton->setLayoutDirection(Qt::RightToLeft);
  StartButton->setFont(WindowFont(10));
  // The stretch keeps the buttons packed to the left when the window widens.
  bar->addStretch(1);
  // Only Open is usable at start. OpenBtnClick enables the first seven of these, and
  // ReadyForConversion decides Start and Revert.
  for (QToolButton* b : {SaveButton, PrintButton, CopyButton, ZoomInButton, ZoomOutButton,
                         Zoom100Button, ZoomFitButton, RevertButton, StartButton})
    b->setEnabled(false);
  layout->addWidget(TopBar);

  // --- options bar ---------------------------------------------------------------
  OptionsPanel = new QFrame(this);
  OptionsPanel->setObjectName(QStringLiteral("OptionsPanel"));
  OptionsPanel->setFixedHeight(31);
  auto* options = new QHBoxLayout(OptionsPanel);
  options->setContentsMargins(8, 3, 8, 3);
  options->setSpacing(10);
  AutoEnhance = new QCheckBox(QStringLiteral("Auto Enhance"), OptionsPanel);
  AutoEnhance->setObjectName(QStringLiteral("AutoEnhance"));
  AutoEnhance->setFocusPolicy(Qt::ClickFocus);  // not a tab stop
  AutoEnhance->setEnabled(false);
  ColourCombo = new QComboBox(OptionsPanel);
  ColourCombo->setObjectName(QStringLiteral("ColourCombo"));
  // The combo's current index is what ColourComboChange passes to ApplyLook, so the order of
  // LookNames is also the look numbering.
  for (const char* name : LookNames()) ColourCombo->addItem(QString::fromLatin1(name));
  ColourCombo->setMinimumWidth(170);
  ColourCombo->setEnabled(false);
  // activated fires only when the user picks an item, not on setCurrentIndex. That is why
  // FormCreate's reset applies no look and StartButtonClick calls ColourComboChange itself.
  Connect(ColourCombo, &QComboBox::activated, &TForm1::ColourComboChange);
  OpacityText = new QLabel(QStringLiteral("Opacity :"), OptionsPanel);
  OpacityText->setObjectName(QStringLiteral("OpacityText"));
  OpacityTrackBar = new QSlider(Qt::Horizontal, OptionsPanel);
  OpacityTrackBar->setObjectName(QStringLiteral("OpacityTrackBar"));
  OpacityTrackBar->setRange(0, 255);
  OpacityTrackBar->setValue(255);
  OpacityTrackBar->setTickPosition(QSlider::NoTicks);
  OpacityTrackBar->setFixedWidth(150);
  // valueChanged also fires on programmatic setValue when the value really changes. The resets to
  // 255 in the open, look and revert paths therefore reach SetLookOpacity too.
  Connect(OpacityTrackBar, &QSlider::valueChanged, &TForm1::OpacityTrackBarChange);
  // The opacity controls stay hidden until ApplyLook reports that the chosen look uses the slider.
  for (QWidget* w : {static_cast<QWidget*>(OpacityText), static_cast<QWidget*>(OpacityTrackBar)}) {
    w->setVisible(false);
    w->setEnabled(false);
  }
  options->addWidget(AutoEnhance);
  options->addWidget(ColourCombo);
  options->addWidget(OpacityText);
  options->addWidget(OpacityTrackBar);
  options->addStretch(1);
  layout->addWidget(OptionsPanel);

  // --- picture and side panel --------------------------------------------------------
  auto* middle = new QHBoxLayout;
  middle->setContentsMargins(0, 0, 0, 0);
  middle->setSpacing(0);
  ImageView1 = new TImageViewControl(this);
  ImageView1->setObjectName(QStringLiteral("ImageView1"));
  // The grey background is swapped to white only while ComposeFlattened draws the layers.
  ImageView1->View().Background = kGrey;
  ImageView1->setEnabled(false);
  // Stretch factor 1 gives the picture all spare width, because the side panel has a fixed width.
  middle->addWidget(ImageView1, 1);

  ScrollPanel = new QScrollArea(this);
  ScrollPanel->setObjectName(QStringLiteral("ScrollPanel"));
  ScrollPanel->setFixedWidth(218);
  ScrollPanel->setFrameShape(QFrame::NoFrame);
  auto* side = new QWidget;
  auto* sideLayout = new QVBoxLayout(side);
  sideLayout->setContentsMargins(0, 0, 0, 0);
  LayersPanel = new QWidget(side);
  LayersPanel->setObjectName(QStringLiteral("LayersPanel"));
  LayersPanel->setFixedSize(218, 417);
  sideLayout->addWidget(LayersPanel);
  ImageView2 = new TImageViewControl(side);
  ImageView2->setObjectName(QStringLiteral("ImageView2"));
  ImageView2->View().Background = kWhite;
  // ImageView2 is never shown here. It serves as the holder of the flattened bitmap and of the
  // save parameters.
  ImageView2->setVisible(false);
  sideLayout->addWidget(ImageView2);
  ScrollPanel->setWidget(side);
  ScrollPanel->setVisible(false);
  middle->addWidget(ScrollPanel);
  layout->addLayout(middle, 1);

  // --- status line --------------------------------------------------------------------
  StatusBar = new QLabel(this);
  StatusBar->setObjectName(QStringLiteral("StatusBar"));
  StatusBar->setFixedHeight(22);
  StatusBar->setAlignment(Qt::AlignCenter);
  layout->addWidget(StatusBar);

  // --- progress panel (floats over the picture while a conversion runs) --------------
  ProgressPanel = new QFrame(this);
  ProgressPanel->setObjectName(QStringLiteral("ProgressPanel"));
  // The panel is outside any layout, so it floats and is positioned by hand in StartButtonClick.
  ProgressPanel->resize(kProgressPanelWidth, kProgressPanelHeight);
  ProgressLabel = new QLabel(QStringLiteral("Conversion in progress, please wait ..."),
                             ProgressPanel);
  ProgressLabel->setObjectName(QStringLiteral("ProgressLabel"));
  ProgressLabel->setFont(WindowFont(12));
  ProgressLabel->setAlignment(Qt::AlignCenter);
  ProgressLabel->setGeometry(0, 14, kProgressPanelWidth, 26);
  sProgressBar1 = new QProgressBar(ProgressPanel);
  sProgressBar1->setObjectName(QStringLiteral("sProgressBar1"));
  sProgressBar1->setRange(0, 100);
  sProgressBar1->setValue(0);
  sProgressBar1->setTextVisible(false);
  // (330 - 280) / 2 = 25 px on each side centres the 280 px bar in the panel.
  sProgressBar1->setGeometry((kProgressPanelWidth - 280) / 2, 52, 280, 19);
  sProgressBar1->setVisible(false);
  ProgressPanel->setVisible(false);

  // --- the view's events ---------------------------------------------------------------
  TImageView& view = View();
  // These callbacks forward the view's events to the form. FormCreate also hands OnProgress to the
  // image processor, so processing steps drive the same progress bar.
  view.OnZoomIn = [this](void*, double z) { ImageView1ZoomIn(z); };
  view.OnZoomOut = [this](void*, double z) { ImageView1ZoomOut(z); };
  view.OnProgress = [this](void*, int per) { ImageView1Progress(per); };
  view.OnImageChange = [this](void*) { ImageView1ImageChange(); };
  view.OnClick = [this](void*) { ImageView1Click(); };
}

void TForm1::CreateMenus() {
  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
  const auto item = [&](const char* name, const char* caption, const char* glyph) {
    QAction* a = PopupMenu1->addAction(Glyph(glyph), QString::fromLatin1(caption));
    a->setObjectName(QString::fromLatin1(name));
    return a;
  };
  item("Rotate90cw", "Rotate 90 CW", "rotatecw");
  item("Rotate90ccw", "Rotate 90 CCW", "rotateccw");
  item("Rotate180", "Rotate 180", "rotate180");
  PopupMenu1->addSeparator();
  item("FlipHorizontal", "Flip Horizontal", "fliph");
  item("FlipVertical", "Flip Vertical", "flipv");
  PopupMenu1->addSeparator();
  Connect(item("AboutLink", "About Velmora", "about"), &QAction::triggered, &TForm1::About1Click);
  ImageView1->PopupMenu = PopupMenu1;

  // The main menu exists with all its items but no window shows it.
  MainMenu1 = std::make_unique<QMenuBar>();
  MainMenu1->setObjectName(QStringLiteral("MainMenu1"));
  using Handler = void (TForm1::*)();
  // The shortcut and handler are both optional. An item without a handler does nothing when
  // triggered.
  const auto add = [this](QMenu* menu, const char* caption, const char* shortcut = nullptr,
                          Handler handler = nullptr) {
    QAction* a = menu->addAction(QString::fromLatin1(caption));
    if (shortcut) a->setShortcut(QKeySequence(QString::fromLatin1(shortcut)));
    if (handler) Connect(a, &QAction::triggered, handler);
    return a;
  };
  QMenu* file = MainMenu1->addMenu(QStringLiteral("&File"));
  add(file, "New", "Ctrl+N", &TForm1::NewBtnClick);
  add(file, "Open", "Ctrl+O", &TForm1::OpenBtnClick);
  file->addSeparator();
  add(file, "Close", "Ctrl+W");
  add(file, "Save", "Ctrl+S");
  add(file, "Save As...", "Ctrl+Alt+S", &TForm1::SaveAsBtnClick);
  add(file, "Revert");
  file->addSeparator();
  add(file, "Printer Setup");
  add(file, "Print Preview");
  add(file, "Print");
  file->addSeparator();
  add(file, "Exit", "Ctrl+Q");
  QMenu* edit = MainMenu1->addMenu(QStringLiteral("Edit"));
  add(edit, "Undo", "Ctrl+Z");
  add(edit, "Redo", "Ctrl+R");
  edit->addSeparator();
  add(edit, "Cut", "Ctrl+X");
  add(edit, "Copy", "Ctrl+C", &TForm1::CopyBtnClick);
  add(edit, "Paste", "Ctrl+V");
  add(edit, "Clear");
  QMenu* image = MainMenu1->addMenu(QStringLiteral("Image"));
  QMenu* adjust = image->addMenu(QStringLiteral("Adjust"));
  for (const char* c : {"Colour...", "Grayscale", "Invert"}) add(adjust, c);
  add(image, "Image Size");
  add(image, "Canvas Size");
  QMenu* rotate = image->addMenu(QStringLiteral("Rotate Canvas"));
  for (const char* c : {"180", "90 CW", "90 CCW", "Arbitrary.."}) add(rotate, c);
  rotate->addSeparator();
  add(rotate, "Flip Horizontal");
  add(rotate, "Flip Vertical");
  add(image, "Crop");
  QMenu* layer = MainMenu1->addMenu(QStringLiteral("Layer"));
  for (const char* c : {"New Layer", "Copy Layer", "Import Layer", "Export Layer", "Delete Layer"})
    add(layer, c);
  layer->addSeparator();
  add(layer, "Move Up");
  add(layer, "Move Down");
  layer->addSeparator();
  add(layer, "Merge Layers");
  add(layer, "Flatten Image");
  QMenu* select = MainMenu1->addMenu(QStringLiteral("Select"));
  for (const char* c : {"All", "None", "Invert"}) add(select, c);
  add(MainMenu1->addMenu(QStringLiteral("Filter")), "Effects...");
  QMenu* viewMenu = MainMenu1->addMenu(QStringLiteral("View"));
  for (const char* c : {"Zoom In", "Zoom Out", "Fit on Screen", "Actual Pixels"}) add(viewMenu, c);
  QMenu* window = MainMenu1->addMenu(QStringLiteral("Window"));
  // The window items start checked and are not connected to any handler.
  for (const char* c : {"View Toolbar", "View Sidebar", "View Statusbar"}) {
    QAction* a = add(window, c);
    a->setCheckable(true);
    a->setChecked(true);
  }
  add(MainMenu1->addMenu(QStringLiteral("Help")), "About", nullptr, &TForm1::About1Click);
}

// --- start and close ---------------------------------------------------------------------

void TForm1::FormCreate() {
  // setCurrentIndex does not emit activated, so no look is applied at start.
  ColourCombo->setCurrentIndex(0);
  // Scroll bars stay off until OpenBtnClick loads an image.
  ImageView1->SetScrollBars(false);
  TImageView& view = View();
  view.SetSelectionMaskDepth(8);
  view.SetSelectionIntensity(255);
  TImageProc* proc = Proc(view);
  // Undo steps are kept in memory, recorded automatically, and limited to 25.
  proc->SetUndoLocation(pxMemory);
  proc->AutoUndo = true;
  proc->SetUndoLimit(25);
  proc->OnProgress = view.OnProgress;
  view.LayersAutoUndo = true;
  view.LayersSync = false;
  RefreshLayerViewer();

  const TIniFile ini = OpenSettings();
  const int left = ini.ReadInteger("Main", "Left", 0);
  const int top = ini.ReadInteger("Main", "Top", 0);
  const int width = ini.ReadInteger("Main", "Width", 0);
  const int height = ini.ReadInteger("Main", "Height", 0);
  const bool maximized = ini.ReadInteger("Main", "Maximized", 0) != 0;
  // A missing key reads as 0, so with no settings file the 642 x 462 default geometry remains.
  if (width > 0 && height > 0) setGeometry(left, top, width, height);
  // Maximizing comes after setGeometry so that the saved size becomes the restore size.
  if (maximized) setWindowState(windowState() | Qt::WindowMaximized);
  // The strip options live on ImageView2's IO parameters because SaveAsBtnClick saves through that
  // view.
  TImageIOParams& saving = IO(ImageView2->View())->Params;
  saving.StripMetadata = ini.ReadInteger("Save", "StripMetadata", 0) != 0;
  saving.StripLocation = ini.ReadInteger("Save", "StripLocation", 0) != 0;
}

void TForm1::FormClose() {
  // The placement is read before the try block. Its normal rectangle is the restore geometry, so a
  // maximized window still stores its unmaximized size.
  const TWindowPlacement placement = GetWindowPlacement(*this);
  try {
    TIniFile ini = OpenSettings();
    ini.WriteInteger("Main", "Left", placement.normal.left());
    ini.WriteInteger("Main", "Top", placement.normal.top());
    ini.WriteInteger("Main", "Width", placement.normal.width());
    ini.WriteInteger("Main", "Height", placement.normal.height());
    ini.WriteInteger("Main", "Maximized", placement.maximized ? 1 : 0);
    const TImageIOParams& saving = IO(ImageView2->View())->Params;
    ini.WriteInteger("Save", "StripMetadata", saving.StripMetadata ? 1 : 0);
    ini.WriteInteger("Save", "StripLocation", saving.StripLocation ? 1 : 0);
  } catch (...) {
    // The window closes all the same; the user learns why the placement
    // will not be remembered.
    TApplication::ShowCurrentException();
  }
}

// The close is always accepted, whether or not the settings were written.
void TForm1::closeEvent(QCloseEvent* event) {
  FormClose();
  event->accept();
}

void TForm1::About1Click() { Dialogs().ExecModal(*AboutBox); }

// --- document and view ------------------------------------------------------------------------

QString TForm1::StatusText(bool prefix) const {
  // Builds the status line text. For example, with prefix set it gives "  photo.jpg : 1200 x 800
  // pixels : 72 dpi : 150%". With no bitmap the size reads 0 x 0, and a zoom of 33.3 shows as 33.
  const TImageView& view = View();
  const TPxBitmap* bmp = view.PxBitmap();
  const int w = bmp ? bmp->Width() : 0;
  const int h = bmp ? bmp->Height() : 0;
  // Fixed notation, no decimals: halves go to the even neighbour.
  const QString zoom = QString::asprintf("%.0f", view.Zoom());
  return QStringLiteral("%1%2 : %3 x %4 pixels : %5 dpi : %6%")
      .arg(prefix ? QStringLiteral("  ") : QString(),
           QFileInfo(OpenImageDialog1.FileName).fileName(), QString::number(w),
           QString::number(h), QString::number(view.DpiX), zoom);
}

// An image larger than the client area in either dimension is fitted; otherwise it is shown at
// 100%. For example, 2000 x 1000 in a 600 x 400 area is fitted, while 300 x 200 shows at 100%.
void TForm1::ApplyZoomRule() {
  const TPxBitmap* bmp = View().PxBitmap();
  const int w = bmp ? bmp->Width() : 0;
  const int h = bmp ? bmp->Height() : 0;
  if (w > ImageView1->ClientWidth() || h > ImageView1->ClientHeight())
    ImageView1->Fit();
  else
    ImageView1->SetZoom(100);
}

void TForm1::OpenBtnClick() {
  // A cancelled dialog returns with nothing changed.
  if (!OpenImageDialog1.Execute(this)) return;
  sProgressBar1->setVisible(true);
  StartButton->setText(QStringLiteral("Start Conversion"));
  ImageView1->SetScrollBars(true);
  TImageView& view = View();
  view.LayersClear();
  ImageView1->setEnabled(true);
  TImageProc* proc = Proc(view);
  // Undo and redo are cleared so that history from the previous image cannot be applied to the new
  // one.
  proc->ClearAllUndo();
  proc->ClearAllRedo();
  ImageView1->SetBackgroundStyle(pxbsSoftShadow);
  {
    // The hourglass lasts only for loading, zooming and refreshing the layer viewer, and ends
    // before the status text is built.
    THourglass hourglass;
    IO(view)->LoadFromFile(OpenImageDialog1.FileName.toStdString());
    ApplyZoomRule();
    RefreshLayerViewer();
  }
  StatusBar->setText(StatusText(false));
  for (QToolButton* b : {SaveButton, PrintButton, CopyButton, ZoomInButton, ZoomOutButton,
                         Zoom100Button, ZoomFitButton})
    b->setEnabled(true);
  // If the slider was elsewhere, this reset also calls SetLookOpacity through valueChanged.
  OpacityTrackBar->setValue(255);
  ReadyForConversion();
  ImageView1->setFocus();
  sProgressBar1->setValue(0);
  sProgressBar1->setVisible(false);
}

void TForm1::NewBtnClick() {
  ImageView1->setEnabled(true);
  TPxBitmap* bmp = View().PxBitmap();
  // The current pixel format is kept, and 24-bit RGB is used only when there is none. The canvas
  // is always 1000 x 1000 and filled white.
  const TPxPixelFormat format = bmp->PixelFormat() == pxnull ? px24RGB : bmp->PixelFormat();
  bmp->Allocate(1000, 1000, format);
  bmp->FillRect(0, 0, 1000, 1000, kWhite);
  ApplyZoomRule();
  ImageView1->Update();
  ImageView1->setFocus();
  RefreshLayerViewer();
}

// Flattens ImageView1's layers into ImageView2's bitmap, which starts as a 1 x 1 white bitmap. The
// view's Background is white only during LayersDrawTo and is set back to grey on both the normal
// and the exception path, and the exception is rethrown.
void TForm1::ComposeFlattened() {
  THourglass hourglass;
  TImageView& target = ImageView2->View();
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
  // What is saved or printed is the opened photo: its resolution, metadata
  // and colour profile go with it.
  const TImageIOParams& opened = IO(view)->Params;
  TImageIOParams& flatParams = IO(target)->Params;
  flatParams.DpiX = opened.DpiX;
  flatParams.DpiY = opened.DpiY;
  flatParams.Metadata = opened.Metadata;
  ImageView1->Update();
}

void TForm1::SaveAsBtnClick() {
  if (!SaveImageDialog1.Execute(this)) return;
  ComposeFlattened();
  THourglass hourglass;
  // The save uses ImageView2's IO parameters, including the strip options read in FormCreate.
  IO(ImageView2->View())->SaveToFile(SaveImageDialog1.FileName.toStdString());
}

void TForm1::CopyBtnClick() {
  ComposeFlattened();
  const TPxBitmap* flat = ImageView2->View().PxBitmap();
  // The row copy assumes each flat row holds Width * 3 bytes in blue, green, red order. scanLine
  // accounts for QImage's own row padding. A null image, as from a failed allocation, leaves the
  // clipboard untouched.
  QImage image(flat->Width(), flat->Height(), QImage::Format_BGR888);
  if (image.isNull()) return;
  for (int y = 0; y < flat->Height(); ++y)
    std::memcpy(image.scanLine(y), flat->GetRow(y), static_cast<size_t>(flat->Width()) * 3);
  QGuiApplication::clipboard()->setImage(image);
}

void TForm1::ZoomInButtonClick() {
  // Each click steps the zoom by 10 points, for example 100 to 110. StatusText(true) adds the two
  // leading spaces.
  ImageView1->SetZoom(View().Zoom() + 10);
  StatusBar->setText(StatusText(true));
}

void TForm1::ZoomOutButtonClick() {
  ImageView1->SetZoom(View().Zoom() - 10);
  StatusBar->setText(StatusText(true));
}

void TForm1::Zoom100ButtonClick() {
  ImageView1->SetZoom(100);
  StatusBar->setText(StatusText(true));
}

void TForm1::ZoomFitButtonClick() {
  ImageView1->Fit();
  StatusBar->setText(StatusText(true));
}

// Zoom changes made by the view itself refresh the status line without the prefix.
void TForm1::ImageView1ZoomIn(double) { StatusBar->setText(StatusText(false)); }
void TForm1::ImageView1ZoomOut(double) { StatusBar->setText(StatusText(false)); }

void TForm1::ImageView1Progress(int per) {
  // Operations report often (a blur every few rows); each step is painted
  // once.
  if (per == sProgressBar1->value()) return;
  sProgressBar1->setValue(per);
  // The conversion holds the event loop; paint the bar now so it moves.
  if (sProgressBar1->isVisible()) sProgressBar1->repaint();
}

// A click on the picture can change the current layer, so the layer panel is refreshed and shows
// the layer again.
void TForm1::ImageView1Click() {
  RefreshLayerViewer();
  ShowCurrentLayerInPanel();
}
void TForm1::ImageView1ImageChange() { RefreshLayerViewer(); }

// --- conversion and looks ------------------------------------------------------------------------

void TForm1::StartButtonClick() {
  // With a 642 x 462 window the panel lands at (156, 222): horizontally centred, with its top edge
  // near the middle.
  ProgressPanel->move((width() - kProgressPanelWidth) / 2, (height() - 18) / 2);
  ProgressPanel->setVisible(true);
  ProgressPanel->raise();
  sProgressBar1->setVisible(true);
  StartButton->setText(QStringLiteral("Converting ..."));
  // ConvertStack runs synchronously, so the panel and the button caption are painted now, before
  // it blocks the event loop.
  ProgressPanel->repaint();
  StartButton->repaint();
  TImageView& view = View();
  try {
    THourglass hourglass;
    // Blend operations made during the conversion go through the layer panel's blend list via
    // ThroughBlendList.
    ConvertStack(view, TConversionOptions{AutoEnhance->isChecked(), ThroughBlendList(*this)});
  } catch (...) {
    // The layers made so far stay; the window offers Revert to start over.
    sProgressBar1->setValue(0);
    sProgressBar1->setVisible(false);
    ProgressPanel->setVisible(false);
    StartButton->setText(QStringLiteral("Start Conversion"));
    StartButton->setEnabled(false);
    RevertButton->setEnabled(true);
    AutoEnhance->setEnabled(false);
    View().Update();
    RefreshLayerViewer();
    throw;
  }
  RefreshLayerViewer();
  sProgressBar1->setValue(0);
  RevertButton->setEnabled(true);
  StartButton->setText(QStringLiteral("Conversion Done"));
  StartButton->setEnabled(false);
  ColourCombo->setEnabled(true);
  AutoEnhance->setEnabled(false);
  sProgressBar1->setVisible(false);
  OpacityText->setEnabled(true);
  OpacityTrackBar->setEnabled(true);
  // The selected look is applied directly, because enabling the combo emits no activated signal.
  ColourComboChange();
  ProgressPanel->setVisible(false);
}

void TForm1::ColourComboChange() {
  // An empty result means no look was applied, so nothing is refreshed. A value says whether the
  // chosen look uses the opacity slider.
  const std::optional<bool> slider =
      ApplyLook(View(), ColourCombo->currentIndex(), ThroughBlendList(*this));
  if (!slider) return;
  RefreshLayerViewer();
  OpacityTrackBar->setVisible(*slider);
  // Resetting to full opacity reaches SetLookOpacity only if the value actually changes.
  OpacityTrackBar->setValue(255);
  OpacityText->setVisible(*slider);
}

// Passes the slider value (0 to 255, where 255 is full) to SetLookOpacity.
void TForm1::OpacityTrackBarChange() { SetLookOpacity(View(), OpacityTrackBar->value()); }

// Reloads the last opened file from scratch with history cleared. ApplyZoomRule is not called, so
// the current zoom is kept.
void TForm1::RevertButtonClick() {
  OpacityTrackBar->setValue(255);
  TImageView& view = View();
  TImageProc* proc = Proc(view);
  proc->ClearAllUndo();
  proc->ClearAllRedo();
  view.LayersClear();
  {
    THourglass hourglass;
    IO(view)->LoadFromFile(OpenImageDialog1.FileName.toStdString());
    RefreshLayerViewer();
  }
  ImageView1->setFocus();
  sProgressBar1->setValue(0);
  ReadyForConversion();
}

// The state after an open or a revert: the image can be converted, but looks, opacity and Revert
// stay disabled until a conversion finishes.
void TForm1::ReadyForConversion() {
  RevertButton->setEnabled(false);
  StartButton->setEnabled(true);
  StartButton->setText(QStringLiteral("Start Conversion"));
  ColourCombo->setEnabled(false);
  AutoEnhance->setEnabled(true);
  OpacityText->setEnabled(false);
  OpacityTrackBar->setEnabled(false);
}

}  // namespace velmora
