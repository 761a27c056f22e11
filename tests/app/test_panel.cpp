/*
 * Drives the main window's layer panel, blend list and layer buttons through the PanelTest
 * fixture, and checks the window's image view layer stack after each action. Most tests start from
 * Converted(), whose stack holds ten layers in these tests. They pick entries with UserClick, the
 * way a user would, because only such clicks raise OnImageSelect. File dialogs and message boxes
 * are answered by the fixture's dialogs fake through queued open and save answers and a chosen
 * filter index. Later tests drive the save dialog's options button with a fake of their own, and
 * test the thumbnail list and MakeThumbnail without a window.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QSpinBox>

#include "PanelFixture.h"
#include "app/Style.h"
#include "imaging/ImageView.h"
#include "imaging/PxStream.h"
#include "io/ImageIO.h"
#include "platform/SaveImageDialog.h"

namespace velmora {
namespace {

// A freshly shown window keeps the side panel hidden and starts every layer control in a fixed
// state: opacity controls span 0..255 at full opacity, the layer is visible, and the list already
// holds the view's single layer.
TEST_F(PanelTest, ThePanelHoldsItsControlsInTheirInitialState) {
  MainWindow& f = ShownWindow();
  EXPECT_TRUE(f.sidePanel->isHidden());
  struct Button {
    QPushButton* button;
    const char* caption;
    const char* hint;
  };
  // The two move buttons have no caption and share one tooltip, so the trace label is the same for
  // both; the failing row is told apart by its position in this list.
  for (const Button& b : {Button{f.layerAddButton, "Add New", "Add Blank Layer"},
                          Button{f.layerCopyButton, "Copy", "Copy Layer"},
                          Button{f.layerImportButton, "Import", "Import Image Layer"},
                          Button{f.layerExportButton, "Export", "Export Layer"},
                          Button{f.layerDeleteButton, "Delete", "Delete Layer"},
                          Button{f.layerUpButton, "", "Move Layer"},
                          Button{f.layerDownButton, "", "Move Layer"},
                          Button{f.layerMergeButton, "Merge", "Merge Selected"},
                          Button{f.layerFlattenButton, "Flatten", "Flatten Image"}}) {
    SCOPED_TRACE(b.hint);
    EXPECT_EQ(b.button->text(), b.caption);
    EXPECT_EQ(b.button->toolTip(), b.hint);
    // All nine buttons, the move buttons included, share one fixed 68 x 22 size.
    EXPECT_EQ(b.button->size(), QSize(68, 22));
  }
  // The up button shows an icon in place of a caption.
  EXPECT_FALSE(f.layerUpButton->icon().isNull());
  EXPECT_EQ(f.layerOpacityLabel->text(), "Layer Opacity : 255");
  EXPECT_TRUE(f.layerVisibleBox->isChecked());
  EXPECT_EQ(f.layerVisibleBox->text(), "Layer Visible");
  EXPECT_EQ(f.layerOpacityBar->minimum(), 0);
  EXPECT_EQ(f.layerOpacityBar->maximum(), 255);
  EXPECT_EQ(f.layerOpacityBar->value(), 255);
  EXPECT_EQ(f.layerThumbs->size(), QSize(128, 265));

  // Entry i names blend operation i; the stereo operations have none.
  ASSERT_EQ(f.blendCombo->count(), 38);
  EXPECT_EQ(f.blendCombo->currentIndex(), 0);
  // Spot checks across the list: each entry's index equals its blend operation value, so 0 is
  // Normal and 37 is Luminosity.
  const std::pair<int, const char*> entries[] = {
      {0, "Normal"},    {1, "Add (Additive)"}, {2, "Sub (Difference)"}, {8, "MAX (Lighten)"},
      {9, "MIN (Darken)"}, {16, "SoftLight"}, {20, "InverseColorDodge"}, {29, "Interpolation"},
      {34, "Hue"},      {37, "Luminosity"}};
  // Streaming the index into the failure message shows which entry differed.
  for (const auto& [index, text] : entries) EXPECT_EQ(f.blendCombo->itemText(index), text) << index;

  // restoreSettings already listed the view's one layer.
  EXPECT_EQ(Captions(f), Expected(1));
  // The single layer's entry, index 0, is the selected one.
  EXPECT_EQ(f.layerThumbs->SelectedImage(), 0);
}

// refreshLayerPanel re-lists every layer and moves the selection without raising OnImageSelect; a
// UserClick raises it once and loads that layer's opacity, visibility and blend into the controls.
TEST_F(PanelTest, RefreshListsEveryLayerAndOnlyUserClicksSelect) {
  MainWindow& f = Converted();
  TImageView& view = f.View();
  EXPECT_EQ(Captions(f), Expected(10));
  EXPECT_EQ(f.layerThumbs->SelectedImage(), 9);
  EXPECT_EQ(f.layerThumbs->Thumbnail(0).size(), QSize(40, 30));  // small pictures keep their size

  int events = 0;
  // The window's own handler is kept and called from the wrapper, so counting events does not stop
  // the window from reacting to a selection.
  const auto forward = f.layerThumbs->OnImageSelect;
  f.layerThumbs->OnImageSelect = [&](void* s, int i) {
    ++events;
    forward(s, i);
  };
  // Layer 3 gets non-default values (opacity 77, hidden, overlay) so the later click can show each
  // of them reaching the controls.
  view.Layers(3)->Transparency = 77;
  view.Layers(3)->Visible = false;
  view.Layers(3)->Operation = pxlOverlay;
  f.refreshLayerPanel();
  // Still zero: the refresh selects programmatically, and the wrapper would have counted any event
  // it raised.
  EXPECT_EQ(events, 0);

  f.layerThumbs->UserClick(3);
  EXPECT_EQ(events, 1);
  EXPECT_EQ(view.LayersCurrent(), 3);
  EXPECT_EQ(f.layerOpacityBar->value(), 77);
  EXPECT_EQ(f.layerOpacityLabel->text(), "Layer Opacity : 77");
  EXPECT_FALSE(f.layerVisibleBox->isChecked());
  // The list index is compared directly with the operation value because entries are listed in
  // operation order.
  EXPECT_EQ(f.blendCombo->currentIndex(), pxlOverlay);
  // The nested change handlers wrote the same values back.
  EXPECT_EQ(view.Layers(3)->Transparency, 77);
  EXPECT_FALSE(view.Layers(3)->Visible);

  // The controls write to the current layer.
  f.layerOpacityBar->setValue(100);
  f.layerVisibleBox->setChecked(true);
  EXPECT_EQ(view.Layers(3)->Transparency, 100);
  EXPECT_TRUE(view.Layers(3)->Visible);
  EXPECT_EQ(f.layerOpacityLabel->text(), "Layer Opacity : 100");
  // Layer 9, current before the click, keeps its 255: the controls write only to the layer clicked
  // last.
  EXPECT_EQ(view.Layers(9)->Transparency, 255);
}

// Picking a blend entry writes the operation to the current layer and changes the composite
// immediately; typed text is matched against entry names.
TEST_F(PanelTest, TheBlendListChangesTheCurrentLayerAtOnce) {
  MainWindow& f = Converted();
  TImageView& view = f.View();
  // Layer 1 is made current first and must be visible, otherwise the blend change could not show
  // in the composite.
  f.layerThumbs->UserClick(1);
  ASSERT_TRUE(view.Layers(1)->Visible);
  const std::vector<uint8_t> before = CompositeBytes(view);
  // setCurrentIndex alone does not emit activated, so the test emits it by hand to run the handler
  // that writes the layer's operation.
  f.blendCombo->setCurrentIndex(pxlSub);
  emit f.blendCombo->activated(pxlSub);
  EXPECT_EQ(view.Layers(1)->Operation, pxlSub);
  // The composite bytes differ, so the change is rendered at once rather than waiting for a later
  // refresh.
  EXPECT_NE(CompositeBytes(view), before);

  // Choosing the layer's entry again shows its operation.
  f.layerThumbs->UserClick(0);
  // Switching to another layer and back reloads each layer's own operation into the list.
  EXPECT_EQ(f.blendCombo->currentIndex(), view.Layers(0)->Operation);
  f.layerThumbs->UserClick(1);
  EXPECT_EQ(f.blendCombo->currentIndex(), pxlSub);

  // Typed text: an entry's name (in any case) selects it, anything else
  // leaves the layer's operation alone.
  f.blendCombo->setEditText(QStringLiteral("Nonsense"));
  // Emitting returnPressed on the combo's line edit runs the typed-text handler; Nonsense matches
  // no entry, so layer 1 keeps pxlSub.
  emit f.blendCombo->lineEdit()->returnPressed();
  EXPECT_EQ(view.Layers(1)->Operation, pxlSub);
  // Lower-case text is matched regardless of case and selects the overlay entry.
  f.blendCombo->setEditText(QStringLiteral("overlay"));
  emit f.blendCombo->lineEdit()->returnPressed();
  EXPECT_EQ(view.Layers(1)->Operation, pxlOverlay);
  EXPECT_EQ(f.blendCombo->currentIndex(), pxlOverlay);
}

// Add New on a 40 x 30 stack appends a layer the size of the picture: white 24-bit RGB with an
// all-zero alpha channel, so the composite stays byte for byte the same.
TEST_F(PanelTest, AddNewOnAConvertedStackGivesAWhiteTransparentEleventhLayer) {
  MainWindow& f = Converted();
  TImageView& view = f.View();
  const std::vector<uint8_t> before = CompositeBytes(view);
  f.layerAddButton->click();
  ASSERT_EQ(view.LayersCount(), 11);
  // The new layer goes on top at index 10 and becomes current.
  EXPECT_EQ(view.LayersCurrent(), 10);
  const TPxLayer* layer = view.Layers(10);
  EXPECT_FALSE(layer->Locked);
  EXPECT_EQ(layer->Transparency, 255);
  const TPxBitmap* bmp = view.PxBitmap();
  ASSERT_EQ(bmp->Width(), 40);
  ASSERT_EQ(bmp->Height(), 30);
  EXPECT_EQ(bmp->PixelFormat(), px24RGB);
  // 40 * 30 * 3 = 3600 bytes, all 255: every channel of every pixel is white.
  EXPECT_EQ(PixelBytes(*bmp), std::vector<uint8_t>(40 * 30 * 3, 255));
  ASSERT_TRUE(bmp->HasAlphaChannel());
  // One alpha byte per pixel, 1200 zeros; this full transparency is why CompositeBytes is
  // unchanged below.
  EXPECT_EQ(PixelBytes(*bmp->AlphaChannelIfAny()), std::vector<uint8_t>(40 * 30, 0));
  EXPECT_EQ(CompositeBytes(view), before);
  EXPECT_EQ(Captions(f), Expected(11));
  EXPECT_EQ(f.layerThumbs->SelectedImage(), 10);
}

// Copy clears the selection on layer 1 (the rectangle from 2,2 to 9,9), then appends a duplicate
// of the whole bitmap as the new current layer 10.
TEST_F(PanelTest, CopyDropsTheSelectionAndCopiesTheWholeLayer) {
  MainWindow& f = Converted();
  TImageView& view = f.View();
  f.layerThumbs->UserClick(1);
  view.SelectRect(2, 2, 9, 9);
  ASSERT_TRUE(view.Selected());
  f.layerCopyButton->click();
  EXPECT_FALSE(view.Selected());
  ASSERT_EQ(view.LayersCount(), 11);
  EXPECT_EQ(view.LayersCurrent(), 10);
  EXPECT_EQ(PixelBytes(*view.Layers(10)->Bitmap), PixelBytes(*view.Layers(1)->Bitmap));
  EXPECT_EQ(Captions(f), Expected(11));
}

TEST_F(PanelTest, MergeOfTwoFiveAndSevenWorksFromTheTopDown) {
  MainWindow& f = Converted();
  TImageView& view = f.View();
  for (int n = 3; n < 10; ++n) view.Layers(n)->Visible = true;  // every layer takes part
  // The expected result: 7 into 5, then that into 2.
  TPxMemoryStream saved;
  // The stack is saved to a memory stream and loaded into a separate view, so the reference merges
  // run on identical layers without touching the window's view.
  view.LayersSaveToStream(&saved);
  TImageView reference;
  // Rewinds the stream so loading reads from its first byte.
  saved.Seek(0);
  ASSERT_TRUE(reference.LayersLoadFromStream(&saved));
  // Merging from the top down keeps lower indices valid: after 7 goes into 5, layer 2 is still at
  // index 2.
  reference.LayersMerge(5, 7, true);
  reference.LayersMerge(2, 5, true);

  // One entry selected: nothing but a refresh.
  f.layerThumbs->UserClick(5);
  f.layerMergeButton->click();
  EXPECT_EQ(view.LayersCount(), 10);

  f.layerThumbs->UserClick(7);
  // Ctrl-clicks add 2 and 5 to the selection begun at 7, three entries clicked in the order 7, 2,
  // 5; the merge must still proceed from the top down.
  f.layerThumbs->UserClick(2, Qt::ControlModifier);
  f.layerThumbs->UserClick(5, Qt::ControlModifier);
  ASSERT_EQ(f.layerThumbs->MultiSelectedImagesCount(), 3);
  f.layerMergeButton->click();
  // Two layers are merged away, 10 - 2 = 8, and the lowest selected layer, 2, becomes current.
  ASSERT_EQ(view.LayersCount(), 8);
  EXPECT_EQ(view.LayersCurrent(), 2);
  // Each remaining bitmap is compared with the reference view's layer at the same index.
  for (int n = 0; n < 8; ++n)
    EXPECT_EQ(PixelBytes(*view.Layers(n)->Bitmap), PixelBytes(*reference.Layers(n)->Bitmap)) << n;
  EXPECT_EQ(Captions(f), Expected(8));
  EXPECT_EQ(f.layerThumbs->SelectedImage(), 2);
}

TEST_F(PanelTest, DeleteAndMovesKeepTheCaptionsInIndexOrder) {
  MainWindow& f = Converted();
  TImageView& view = f.View();
  // Up moves towards the bottom: layer 1 becomes layer 0.
  f.layerThumbs->UserClick(1);
  const TPxLayer* moved = view.Layers(1);
  // Layer 1 moves to index 0; comparing pointers shows the same layer object was moved, not its
  // pixels copied.
  f.layerUpButton->click();
  EXPECT_EQ(view.Layers(0), moved);
  EXPECT_EQ(view.LayersCurrent(), 0);
  EXPECT_EQ(f.layerThumbs->SelectedImage(), 0);
  // Past either end, and deleting layer 0, change nothing.
  f.layerUpButton->click();
  f.layerDeleteButton->click();
  EXPECT_EQ(view.Layers(0), moved);
  EXPECT_EQ(view.LayersCount(), 10);
  f.layerThumbs->UserClick(9);
  const TPxLayer* top = view.Layers(9);
  // Down on layer 9, the top, leaves the same layer object in place.
  f.layerDownButton->click();
  EXPECT_EQ(view.Layers(9), top);
  // Down moves towards the top.
  f.layerThumbs->UserClick(4);
  const TPxLayer* fourth = view.Layers(4);
  // Down on layer 4 swaps it with layer 5, and the current index follows it.
  f.layerDownButton->click();
  EXPECT_EQ(view.Layers(5), fourth);
  EXPECT_EQ(view.LayersCurrent(), 5);
  EXPECT_EQ(Captions(f), Expected(10));

  // Deleting current layer 5 leaves 9 layers, and the list's selection follows whichever index the
  // view makes current.
  f.layerDeleteButton->click();
  EXPECT_EQ(view.LayersCount(), 9);
  EXPECT_EQ(Captions(f), Expected(9));
  EXPECT_EQ(f.layerThumbs->SelectedImage(), view.LayersCurrent());
}

// Flatten composites every layer into one; the single remaining bitmap holds exactly the bytes the
// composite had before.
TEST_F(PanelTest, FlattenLeavesOneLayerWithTheComposite) {
  MainWindow& f = Converted();
  TImageView& view = f.View();
  const std::vector<uint8_t> before = CompositeBytes(view);
  f.layerFlattenButton->click();
  ASSERT_EQ(view.LayersCount(), 1);
  EXPECT_EQ(PixelBytes(*view.PxBitmap()), before);
  EXPECT_EQ(Captions(f), Expected(1));
}

// Import asks for a file, adds it as a new top layer at the file's own size, and makes that file
// the one Revert reloads.
TEST_F(PanelTest, ImportAddsACroppedTopLayerAndRevertThenLoadsTheImportedFile) {
  MainWindow& f = ShownWindow();
  Open(f, Picture("p.png", 40, 30));
  const QString other = Picture("q.png", 20, 10);
  TImageView& view = f.View();

  // A nullopt answer acts as a cancelled open dialog, so no layer is added.
  dialogs.openAnswers.push_back(std::nullopt);
  f.layerImportButton->click();
  EXPECT_EQ(view.LayersCount(), 1);

  dialogs.openAnswers.push_back(other);
  // Importing the 20 x 10 q.png over the 40 x 30 picture adds layer 1 at 20 x 10, flagged as
  // cropped.
  f.layerImportButton->click();
  ASSERT_EQ(view.LayersCount(), 2);
  EXPECT_EQ(view.LayersCurrent(), 1);
  const TPxLayer* layer = view.Layers(1);
  EXPECT_TRUE(layer->Cropped);
  EXPECT_TRUE(layer->Selectable);
  EXPECT_FALSE(layer->Locked);
  EXPECT_EQ(layer->Bitmap->Width(), 20);
  EXPECT_EQ(layer->Bitmap->Height(), 10);
  // The import leaves PSD_LoadLayers set on the view's IO parameters.
  EXPECT_TRUE(IO(view)->Params.PSD_LoadLayers);
  EXPECT_EQ(Captions(f), Expected(2));

  // Revert reloads the imported file rather than p.png, giving one layer of 20 x 10.
  f.revert();
  ASSERT_EQ(view.LayersCount(), 1);
  EXPECT_EQ(view.PxBitmap()->Width(), 20);
  EXPECT_EQ(view.PxBitmap()->Height(), 10);
}

TEST_F(PanelTest, AnImportThatCannotOpenItsFileKeepsTheNewLayerAndSaysWhy) {
  MainWindow& f = ShownWindow();
  Open(f, Picture("p.png", 40, 30));
  // A path inside the temporary folder to which nothing was written.
  const QString missing = files.path() + "/missing.png";
  dialogs.openAnswers.push_back(missing);
  f.layerImportButton->click();
  ASSERT_EQ(dialogs.messages.size(), 1u);
  // The message names the path; on failure, printing it shows what was said instead.
  EXPECT_TRUE(dialogs.messages[0].contains(missing)) << dialogs.messages[0].toStdString();
  // The layer created for the import remains even though loading failed.
  EXPECT_EQ(f.View().LayersCount(), 2);
  EXPECT_EQ(Captions(f), Expected(2));
  EXPECT_TRUE(IO(f.View())->Params.PSD_LoadLayers);
}

TEST_F(PanelTest, ExportWritesTheCurrentLayerWithTheChosenEntrysExtension) {
  MainWindow& f = Converted();
  f.layerThumbs->UserClick(2);
  const QString target = files.path() + "/layer";
  dialogs.saveAnswers.push_back(target);
  dialogs.chosenFilter = 4;  // "Portable Network Graphics (PNG)"
  f.layerExportButton->click();
  EXPECT_EQ(dialogs.offeredFilter, 0);  // the JPEG entry is offered first
  // The save answer has no extension; the export appends the one belonging to the chosen PNG
  // entry.
  QFile file(target + ".png");
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // The first eight bytes are the PNG file signature, so the file was really encoded as PNG, not
  // merely named so.
  EXPECT_EQ(file.read(8), QByteArray("\x89PNG\r\n\x1a\n", 8));
  const QImage written(target + ".png");
  ASSERT_EQ(written.size(), QSize(40, 30));
  // A pixel of layer 2, not of the composite, is compared with the written file, showing that the
  // current layer was exported.
  const TRGB p = f.View().Layers(2)->Bitmap->GetPixel24(7, 5);
  EXPECT_EQ(written.pixelColor(7, 5), QColor(p.r, p.g, p.b));

  // Cancelled: nothing written.
  dialogs.saveAnswers.push_back(std::nullopt);
  f.layerExportButton->click();
  EXPECT_FALSE(QFile::exists(files.path() + "/layer.jpg"));
  // After the exports, the save dialog's attached parameters point at the flattened view's IO
  // parameters.
  EXPECT_EQ(f.saveDialog.AttachedParams, &IO(f.flattenedView->View())->Params);
}

// Runs the options button during the save dialog and answers the options
// dialog and the overwrite question as told.
class TOptionsDialogs : public TFakeDialogs {
public:
  // Records whether the caller passed an options callback and runs it when pressOptions is set, so
  // the options dialog is filled in before the file name is asked for through the base fake's
  // queued answers.
  std::optional<QString> GetSaveFileNameWithOptions(
      QWidget* parent, const QString& dir, const std::vector<TFileFilter>& filters,
      int& filterIndex, const std::function<void(QWidget*)>& options) override {
    optionsOffered = static_cast<bool>(options);
    if (options && pressOptions) options(parent);
    return GetSaveFileName(parent, dir, filters, filterIndex);
  }
  // Fills the parameters dialog with values that differ from the defaults checked below and
  // answers optionsAnswer; message boxes are treated as the overwrite question, their text is
  // recorded and answered with overwriteAnswer; any other dialog goes to the base fake.
  int ExecModal(QDialog& dialog) override {
    if (auto* d = qobject_cast<TIOParamsDialog*>(&dialog)) {
      d->JpegQuality->setValue(35);
      d->PngCompression->setValue(9);
      d->TiffCompression->setCurrentIndex(ioTIFF_LZW);
      d->TgaCompressed->setChecked(false);
      d->BmpCompression->setCurrentIndex(ioBMP_RLE);
      d->WebpQuality->setValue(55);
      d->WebpLossless->setChecked(true);
      d->AvifQuality->setValue(42);
      d->AvifSpeed->setValue(2);
      d->AvifChroma444->setChecked(true);
      d->AvifHighBitDepth->setChecked(true);
      // Read after WebpLossless is ticked: a disabled quality box shows that ticking lossless
      // turns the quality control off.
      webpQualityFollowsLossless = !d->WebpQuality->isEnabled();
      return optionsAnswer;
    }
    if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
      questions.push_back(box->text());
      return overwriteAnswer;
    }
    return TFakeDialogs::ExecModal(dialog);
  }
  // Clearing pressOptions lets a test reach the overwrite question without opening the options
  // dialog.
  bool pressOptions = true, optionsOffered = false, webpQualityFollowsLossless = false;
  // By default the options are accepted and an overwrite is refused.
  int optionsAnswer = QDialog::Accepted, overwriteAnswer = QMessageBox::No;
  std::vector<QString> questions;
};

// Options accepted with the save confirmed keeps the edits; options accepted with the save
// cancelled, or options rejected, leaves every parameter at its default (JPEG 80, PNG 5, WebP 80,
// AVIF 60 at speed 6, TGA compressed).
TEST(SaveImageDialogOptionsTest, OptionsEditTheAttachedParametersUnlessTheDialogIsCancelled) {
  TestApp();
  QTemporaryDir dir;
  struct Case {
    int optionsAnswer;
    bool saveConfirmed;
    bool kept;
  };
  for (const Case c : {Case{QDialog::Accepted, true, true}, Case{QDialog::Accepted, false, false},
                       Case{QDialog::Rejected, true, false}}) {
    // The trace label reads 11 for accepted and saved, 10 for accepted but cancelled, and 1 for
    // rejected and saved.
    SCOPED_TRACE(c.optionsAnswer * 10 + c.saveConfirmed);
    TOptionsDialogs fake;
    fake.optionsAnswer = c.optionsAnswer;
    // A nullopt answer makes the save dialog report a cancel.
    fake.saveAnswers = {c.saveConfirmed ? std::optional<QString>(dir.path() + "/a.jpg") : std::nullopt};
    TImageIOParams params;
    TSaveImageDialog dlg;
    dlg.AttachedParams = &params;
    EXPECT_EQ(dlg.Execute(nullptr), c.saveConfirmed);
    EXPECT_TRUE(fake.optionsOffered);
    EXPECT_EQ(params.JPEG_Quality, c.kept ? 35 : 80);
    EXPECT_EQ(params.PNG_Compression, c.kept ? 9 : 5);
    EXPECT_EQ(params.TIFF_Compression, c.kept ? ioTIFF_LZW : ioTIFF_UNCOMPRESSED);
    EXPECT_EQ(params.TGA_Compressed, !c.kept);
    EXPECT_EQ(params.BMP_Compression, c.kept ? ioBMP_RLE : ioBMP_UNCOMPRESSED);
    EXPECT_EQ(params.WEBP_Quality, c.kept ? 55 : 80);
    EXPECT_EQ(params.WEBP_Lossless, c.kept);
    EXPECT_EQ(params.AVIF_Quality, c.kept ? 42 : 60);
    EXPECT_EQ(params.AVIF_Speed, c.kept ? 2 : 6);
    EXPECT_EQ(params.AVIF_Chroma444, c.kept);
    EXPECT_EQ(params.AVIF_HighBitDepth, c.kept);
    // Checked in every case, since the options dialog runs whatever answer it later gives.
    EXPECT_TRUE(fake.webpQualityFollowsLossless);
  }
  // Without attached parameters there is no options button.
  TOptionsDialogs fake;
  fake.saveAnswers = {dir.path() + "/b.jpg"};
  // No AttachedParams is set, so Execute passes no options callback.
  TSaveImageDialog plain;
  EXPECT_TRUE(plain.Execute(nullptr));
  EXPECT_FALSE(fake.optionsOffered);
}

TEST(SaveImageDialogOptionsTest, ABareNameThatBecomesAnExistingFileIsReplacedOnlyWhenConfirmed) {
  TestApp();
  QTemporaryDir dir;
  QFile existing(dir.path() + "/old.png");
  ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
  existing.close();
  TOptionsDialogs fake;
  fake.pressOptions = false;
  // Entry 4 is the PNG entry, as in the export test, so the bare name old gains .png and meets the
  // empty file made above.
  fake.chosenFilter = 4;
  TSaveImageDialog dlg;
  TImageIOParams params;
  dlg.AttachedParams = &params;

  fake.saveAnswers = {dir.path() + "/old"};
  // Overwrite refused: Execute fails and leaves FileName empty.
  EXPECT_FALSE(dlg.Execute(nullptr));
  ASSERT_EQ(fake.questions.size(), 1u);
  EXPECT_TRUE(fake.questions[0].startsWith("old.png already exists."));
  EXPECT_TRUE(dlg.FileName.isEmpty());

  fake.overwriteAnswer = QMessageBox::Yes;
  fake.saveAnswers = {dir.path() + "/old"};
  EXPECT_TRUE(dlg.Execute(nullptr));
  EXPECT_EQ(dlg.FileName, dir.path() + "/old.png");

  // A new name, or one the file dialog saw whole, is not asked about again.
  fake.saveAnswers = {dir.path() + "/new", dir.path() + "/old.png"};
  EXPECT_TRUE(dlg.Execute(nullptr));
  EXPECT_TRUE(dlg.Execute(nullptr));
  EXPECT_EQ(fake.questions.size(), 2u);
}


// MakeThumbnail takes the one source pixel at the centre of each span instead of averaging, for
// 24-bit, 8-bit gray, 1-bit and paletted bitmaps, and blends transparent pixels with the given
// background.
TEST(ThumbViewTest, ThumbnailsSampleTheCentreOfEachSpanInEveryFormat) {
  // 4 x 2 reduced to 2 x 1 samples columns 1 and 3 of row 1.
  TPxBitmap rgb(4, 2, px24RGB);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x)
      rgb.SetPixel24(x, y, TRGB{uint8_t(x), uint8_t(10 * y), uint8_t(100 + x)});
  QImage t = MakeThumbnail(rgb, 2, 1, Qt::white);
  ASSERT_EQ(t.size(), QSize(2, 1));
  EXPECT_EQ(t.pixelColor(0, 0), QColor(101, 10, 1));
  EXPECT_EQ(t.pixelColor(1, 0), QColor(103, 10, 3));

  TPxBitmap gray(4, 2, px8g);
  gray.Fill(0);
  gray.SetPixel8(3, 1, 77);
  // Only pixel (3, 1), the centre of the second span, is 77, so the second thumbnail pixel has
  // that gray.
  EXPECT_EQ(MakeThumbnail(gray, 2, 1, Qt::white).pixelColor(1, 0), QColor(77, 77, 77));

  TPxBitmap bw(16, 2, px1g);
  bw.Fill(0);
  bw.SetPixel1(14, 1, 1);  // column 14 is the centre of the last of 4 spans
  // 16 columns in 4 spans of 4 have their centres at columns 2, 6, 10 and 14; a 1 bit shows white
  // and a 0 bit black.
  const QImage b = MakeThumbnail(bw, 4, 1, Qt::white);
  EXPECT_EQ(b.pixelColor(3, 0), QColor(255, 255, 255));
  EXPECT_EQ(b.pixelColor(2, 0), QColor(0, 0, 0));

  TPxBitmap pal(2, 2, px8p);
  ASSERT_NE(pal.Palette(), nullptr);
  // Entry 5 is stored as {30, 20, 10} and read back as QColor(10, 20, 30), the same TRGB order as
  // above.
  pal.Palette()[5] = TRGB{30, 20, 10};
  pal.Fill(5);
  EXPECT_EQ(MakeThumbnail(pal, 1, 1, Qt::white).pixelColor(0, 0), QColor(10, 20, 30));

  // Transparent parts show the thumbnail background.
  TPxBitmap clear(2, 1, px24RGB);
  clear.Fill(0);
  clear.SetAlpha(0, 0, 0);
  // Alpha 128 over black leaves (255 - 128) / 255 of the background: 200 gives 99 and 100 gives 49
  // in integer arithmetic.
  clear.SetAlpha(1, 0, 128);
  const QImage c = MakeThumbnail(clear, 2, 1, QColor(200, 100, 0));
  EXPECT_EQ(c.pixelColor(0, 0), QColor(200, 100, 0));
  EXPECT_EQ(c.pixelColor(1, 0), QColor(200 * 127 / 255, 100 * 127 / 255, 0));
}

TEST(ThumbViewTest, ThumbnailsKeepTheAspectRatioAndNeverGrow) {
  struct Case {
    int w, h;
    QSize expected;
  };
  // For a 92 x 69 box: 6000 x 4000 scales by 92 / 6000, giving 61 rows; 4000 x 6000 scales by 69 /
  // 6000 = 0.0115, giving 46 columns; 10 x 10 stays as it is; 1000 x 1 becomes 92 wide and keeps
  // its single row.
  for (const Case c : {Case{6000, 4000, {92, 61}}, Case{4000, 6000, {46, 69}}, Case{10, 10, {10, 10}},
                       Case{1000, 1, {92, 1}}}) {
    TPxBitmap bmp(c.w, c.h, px8g);
    EXPECT_EQ(MakeThumbnail(bmp, 92, 69, Qt::white).size(), c.expected) << c.w << "x" << c.h;
  }
  // An empty bitmap yields a null image.
  EXPECT_TRUE(MakeThumbnail(TPxBitmap(), 92, 69, Qt::white).isNull());
}

TEST(ThumbViewTest, ClicksSelectOneOrSeveralEntriesAndOnlyTheyRaiseTheEvent) {
  TestApp();
  TThumbView list;
  list.resize(128, 265);
  for (int i = 0; i < 6; ++i) list.AppendImage();
  std::vector<int> events;
  list.OnImageSelect = [&](void*, int index) { events.push_back(index); };
  // Programmatic selection raises no event and leaves exactly one entry selected.
  list.SetSelectedImage(4);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(list.MultiSelectedImagesCount(), 1);

  list.UserClick(3, Qt::ControlModifier);
  list.UserClick(1, Qt::ControlModifier);
  // The last Ctrl-click becomes the selected image while 4, 3 and 1 are all selected.
  EXPECT_EQ(list.SelectedImage(), 1);
  ASSERT_EQ(list.MultiSelectedImagesCount(), 3);
  // Sorting puts the multi-selection in index order: 1, 3, 4.
  list.MultiSelectSortList();
  EXPECT_EQ(list.MultiSelectedImages(0), 1);
  EXPECT_EQ(list.MultiSelectedImages(2), 4);
  list.UserClick(3, Qt::ControlModifier);  // out again
  EXPECT_FALSE(list.IsSelected(3));
  list.UserClick(0);
  // A plain click on 0 followed by a Shift-click on 2 selects the range 0..2.
  list.UserClick(2, Qt::ShiftModifier);
  EXPECT_EQ(list.MultiSelectedImagesCount(), 3);
  // The Ctrl-click that took 3 out reported 4; the last two events come from the plain click and
  // the Shift-click.
  EXPECT_EQ(events, (std::vector<int>{3, 1, 4, 0, 2}));
  list.UserClick(9);  // no such entry
  EXPECT_EQ(events.size(), 5u);

  // A click lands on the entry under the pointer.
  const QRect second = list.EntryRect(1);
  // IndexAt maps a point in the list's coordinates back to the entry whose rectangle contains it.
  EXPECT_EQ(list.IndexAt(second.center()), 1);
  list.Clear();
  // Clear leaves no selection at all: -1 and an empty multi-selection.
  EXPECT_EQ(list.SelectedImage(), -1);
  EXPECT_EQ(list.MultiSelectedImagesCount(), 0);
}

TEST_F(PanelTest, ThePanelCanBeLookedAt) {
  MainWindow& f = Converted(120, 80);
  // A Ctrl-click on 8 adds it to the selection, so both 8 and the current 9 are drawn selected.
  f.layerThumbs->UserClick(8, Qt::ControlModifier);
  // As the program shows it: with its style sheet.
  qApp->setStyleSheet(VelmoraStyleSheet());
  const QImage shot = f.layerPanel->grab().toImage();
  // The application style sheet is cleared right after the grab so that later tests run unstyled.
  qApp->setStyleSheet(QString());
  ASSERT_EQ(shot.size(), QSize(218, 417));
  // The current layer's entry (scrolled into sight by the refresh) shows a
  // picture, not an empty box.
  const QRect entry = f.layerThumbs->EntryRect(9).translated(f.layerThumbs->pos());
  ASSERT_TRUE(QRect(QPoint(0, 0), shot.size()).contains(entry.center()));
  QSet<QRgb> colours;
  for (int y = entry.top(); y <= entry.bottom(); ++y)
    for (int x = entry.left(); x <= entry.right(); ++x) colours.insert(shot.pixel(x, y));
  // More than 20 distinct colours means the entry draws a picture; an empty box would give only a
  // few.
  EXPECT_GT(colours.size(), 20);
  // Set VELMORA_SCREENSHOTS to a folder to keep the picture.
  const QByteArray dir = qgetenv("VELMORA_SCREENSHOTS");
  if (!dir.isEmpty()) {
    EXPECT_TRUE(shot.save(QString::fromLocal8Bit(dir) + "/layer_panel.png"));
  }
}

}  // namespace
}  // namespace velmora
