/*
 * Runs the image save flow and its options page. Execute preselects the filter entry that matches
 * DefaultExt, takes a copy of AttachedParams, and asks Dialogs() for a name, passing an options
 * callback that reaches TIOParamsDialog through ExecuteOptions. A name without a suffix gets the
 * chosen entry's extension and, if that full name already exists, a second replace prompt. Each
 * cancel path copies the saved values back into AttachedParams; a success sets FileName and moves
 * InitialDir to the file's folder. TIOParamsDialog fills its widgets from a TImageIOParams when
 * constructed, and Store copies them back.
 */
#include "platform/SaveImageDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QMessageBox>
#include <QSpinBox>
#include <QVBoxLayout>

namespace velmora {

// The list is built once, on the first call, and shared afterwards. Its order is what Execute uses
// both to preselect an entry and to turn the index into an extension, so reordering changes both.
const std::vector<TFileFilter>& TSaveImageDialog::ImageFilters() {
  static const std::vector<TFileFilter> filters = {
      {"JPEG Bitmap (JPG)", "*.jpg"},
      {"CompuServe Bitmap (GIF)", "*.gif"},
      {"TIFF Bitmap (TIF)", "*.tif"},
      {"PaintBrush (PCX)", "*.pcx"},
      {"Portable Network Graphics (PNG)", "*.png"},
      {"Windows Bitmap (BMP)", "*.bmp"},
      {"Targa Bitmap (TGA)", "*.tga"},
      {"WebP Image (WEBP)", "*.webp"},
      {"AVIF Image (AVIF)", "*.avif"},
  };
  return filters;
}

bool TSaveImageDialog::Execute(QWidget* parent) {
  const std::vector<TFileFilter>& filters = ImageFilters();
  // DefaultExt may come as "*.png", ".png" or "png". Dropping one leading '*' and then one '.'
  // reduces all three to "png" for the comparison with "*." + ext.
  QString ext = DefaultExt;
  if (ext.startsWith(u'*')) ext.remove(0, 1);
  if (ext.startsWith(u'.')) ext.remove(0, 1);
  // With no matching entry the index stays 0, the JPEG entry; with DefaultExt "bmp" the loop
  // settles on 5.
  int index = 0;
  for (size_t i = 0; i < filters.size(); ++i)
    if (filters[i].patterns == QStringLiteral("*.") + ext) index = static_cast<int>(i);

  // The options button edits the parameters in place; only a confirmed
  // save keeps what it changed.
  const TImageIOParams saved = AttachedParams ? *AttachedParams : TImageIOParams{};
  // Both cancel paths share this, so edits made through the options button during this call do not
  // survive a cancel.
  const auto restore = [&] {
    if (AttachedParams) *AttachedParams = saved;
  };
  std::function<void(QWidget*)> options;
  // Left empty when no parameters are attached, which the header ties to a dialog without an
  // options button.
  if (AttachedParams) options = [this](QWidget* owner) { ExecuteOptions(owner); };
  // The suggested name is joined to the folder only when both are set; otherwise the dialog starts
  // from InitialDir alone, which may be empty.
  const QString start = SuggestedName.isEmpty() || InitialDir.isEmpty()
                            ? InitialDir
                            : QDir(InitialDir).filePath(SuggestedName);
  const std::optional<QString> chosen =
      Dialogs().GetSaveFileNameWithOptions(parent, start, filters, index, options);
  // No result and an empty name both count as a cancel.
  if (!chosen || chosen->isEmpty()) {
    restore();
    return false;
  }
  QString name = *chosen;
  // Only a name with no suffix at all is extended: "scan" becomes "scan.png" under the PNG entry,
  // while "scan.v2" is kept as typed.
  if (QFileInfo(name).suffix().isEmpty()) {
    // The index is checked again before use; outside the filter range, the first entry's ".jpg" is
    // appended.
    const bool valid = index >= 0 && index < static_cast<int>(filters.size());
    name += filters[static_cast<size_t>(valid ? index : 0)].patterns.mid(1);  // "*.png" -> ".png"
    // The file dialog asked about the name as typed; the full name may be
    // an existing file it never saw.
    if (OverwritePrompt && QFileInfo::exists(name)) {
      QMessageBox box(QMessageBox::Warning, QString(),
                      QStringLiteral("%1 already exists.\nDo you want to replace it?")
                          .arg(QFileInfo(name).fileName()),
                      QMessageBox::Yes | QMessageBox::No, parent);
      box.setDefaultButton(QMessageBox::No);
      // Any answer but Yes, including closing the box, cancels the save and restores the
      // parameters.
      if (Dialogs().ExecModal(box) != QMessageBox::Yes) {
        restore();
        return false;
      }
    }
  }
  FileName = name;
  // The next Execute starts in the folder of this file.
  InitialDir = QFileInfo(name).absolutePath();
  return true;
}

bool TSaveImageDialog::ExecuteOptions(QWidget* parent) {
  if (!AttachedParams) return false;
  TIOParamsDialog dlg(*AttachedParams, parent);
  // The dialog holds the values in its own widgets, so a rejected dialog leaves AttachedParams
  // untouched; only an accepted one is written back.
  if (Dialogs().ExecModal(dlg) != QDialog::Accepted) return false;
  dlg.Store(*AttachedParams);
  return true;
}

TIOParamsDialog::TIOParamsDialog(const TImageIOParams& params, QWidget* parent)
    : QDialog(parent) {
  setObjectName(QStringLiteral("IOParamsDialog"));
  setWindowTitle(QStringLiteral("Advanced Options"));
  auto* form = new QFormLayout;
  JpegQuality = new QSpinBox(this);
  // QSpinBox clamps a loaded value that falls outside 1..100, so Store can write back a value
  // different from the one loaded.
  JpegQuality->setRange(1, 100);
  JpegQuality->setValue(params.JPEG_Quality);
  form->addRow(QStringLiteral("JPEG quality"), JpegQuality);
  PngCompression = new QSpinBox(this);
  PngCompression->setRange(0, 9);
  PngCompression->setValue(params.PNG_Compression);
  form->addRow(QStringLiteral("PNG compression"), PngCompression);
  TiffCompression = new QComboBox(this);
  // Entry index = TIOTIFFCompression value.
  for (const char* c : {"None", "CCITT 1D (1-bit)", "G3 fax (1-bit)", "G4 fax (1-bit)", "LZW",
                        "JPEG", "PackBits", "Deflate"})
    TiffCompression->addItem(QString::fromLatin1(c));
  // The enum value is used directly as the entry index, so the item order above must match
  // TIOTIFFCompression.
  TiffCompression->setCurrentIndex(params.TIFF_Compression);
  form->addRow(QStringLiteral("TIFF compression"), TiffCompression);
  TgaCompressed = new QCheckBox(QStringLiteral("Run-length encoded"), this);
  TgaCompressed->setChecked(params.TGA_Compressed);
  form->addRow(QStringLiteral("Targa"), TgaCompressed);
  BmpCompression = new QComboBox(this);
  BmpCompression->addItem(QStringLiteral("None"));
  BmpCompression->addItem(QStringLiteral("Run-length"));
  // Same rule as for TIFF: entries 0 and 1 stand for the TIOBMPCompression values that Store casts
  // back.
  BmpCompression->setCurrentIndex(params.BMP_Compression);
  form->addRow(QStringLiteral("Bitmap compression"), BmpCompression);
  WebpQuality = new QSpinBox(this);
  WebpQuality->setRange(1, 100);
  WebpQuality->setValue(params.WEBP_Quality);
  form->addRow(QStringLiteral("WebP quality"), WebpQuality);
  WebpLossless = new QCheckBox(QStringLiteral("Lossless"), this);
  WebpLossless->setChecked(params.WEBP_Lossless);
  form->addRow(QStringLiteral("WebP"), WebpLossless);
  // The quality has no meaning for a lossless file.
  WebpQuality->setEnabled(!params.WEBP_Lossless);
  // Using WebpQuality as the context object ties the connection's lifetime to that spin box.
  connect(WebpLossless, &QCheckBox::toggled, WebpQuality, [this](bool on) { WebpQuality->setEnabled(!on); });
  AvifQuality = new QSpinBox(this);
  AvifQuality->setRange(1, 100);
  AvifQuality->setValue(params.AVIF_Quality);
  form->addRow(QStringLiteral("AVIF quality"), AvifQuality);
  AvifSpeed = new QSpinBox(this);
  AvifSpeed->setRange(0, 9);
  AvifSpeed->setValue(params.AVIF_Speed);
  AvifSpeed->setToolTip(QStringLiteral("0: slowest, smallest file; 9: fastest"));
  form->addRow(QStringLiteral("AVIF speed"), AvifSpeed);
  AvifChroma444 = new QCheckBox(QStringLiteral("Full colour resolution (4:4:4)"), this);
  AvifChroma444->setChecked(params.AVIF_Chroma444);
  form->addRow(QStringLiteral("AVIF colour"), AvifChroma444);
  AvifHighBitDepth = new QCheckBox(QStringLiteral("12 bits per channel for 16-bit pictures"), this);
  AvifHighBitDepth->setChecked(params.AVIF_HighBitDepth);
  form->addRow(QStringLiteral("AVIF depth"), AvifHighBitDepth);
  // JPEG, PNG and TIFF files keep the photo's metadata unless told not to.
  StripMetadata = new QCheckBox(QStringLiteral("Strip metadata (EXIF, XMP, IPTC)"), this);
  StripMetadata->setChecked(params.StripMetadata);
  StripLocation = new QCheckBox(QStringLiteral("Strip location (GPS)"), this);
  StripLocation->setChecked(params.StripLocation);
  form->addRow(QStringLiteral("Metadata"), StripMetadata);
  // The empty label places the location check under the metadata check, in the same column.
  form->addRow(QString(), StripLocation);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  // Passing this makes the box layout the dialog's own layout; the form and the buttons are laid
  // out inside it.
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(buttons);
}

void TIOParamsDialog::Store(TImageIOParams& params) const {
  params.JPEG_Quality = JpegQuality->value();
  params.PNG_Compression = PngCompression->value();
  // The cast back relies on the same item order the constructor used.
  params.TIFF_Compression = static_cast<TIOTIFFCompression>(TiffCompression->currentIndex());
  params.TGA_Compressed = TgaCompressed->isChecked();
  params.BMP_Compression = static_cast<TIOBMPCompression>(BmpCompression->currentIndex());
  params.WEBP_Quality = WebpQuality->value();
  params.WEBP_Lossless = WebpLossless->isChecked();
  params.AVIF_Quality = AvifQuality->value();
  params.AVIF_Speed = AvifSpeed->value();
  params.AVIF_Chroma444 = AvifChroma444->isChecked();
  params.AVIF_HighBitDepth = AvifHighBitDepth->isChecked();
  params.StripMetadata = StripMetadata->isChecked();
  params.StripLocation = StripLocation->isChecked();
}

}  // namespace velmora
