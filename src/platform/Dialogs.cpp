/*
 * Implements the dialog host with Qt's file dialogs and message box, and keeps a replaceable
 * pointer to the host in use, which starts as the Qt one. File-type lists become Qt filter strings
 * before each dialog opens, and the save dialog maps the filter the user picked back to its index
 * in that list. The image open dialog starts in the folder of the file it last returned and stores
 * each new choice in FileName.
 */
#include "platform/Dialogs.h"

#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QPushButton>
#include <QMessageBox>
#include <QApplication>

namespace velmora {

namespace {

// Qt separates patterns with blanks; the texts shown keep their own form.
QString QtFilter(const TFileFilter& f) {
  // Example: {"PNG", "*.png;*.apng;"} becomes "PNG (*.png *.apng)"; the trailing separator turns
  // into a blank that simplified() drops.
  QString patterns = f.patterns;
  patterns.replace(u';', u' ');
  return f.description + QStringLiteral(" (") + patterns.simplified() + u')';
}

QStringList QtFilters(const std::vector<TFileFilter>& filters) {
  QStringList out;
  for (const TFileFilter& f : filters) out << QtFilter(f);
  return out;
}

class TQtDialogHost final : public TDialogHost {
public:
  std::optional<QString> GetOpenFileName(QWidget* parent, const QString& dir,
                                         const std::vector<TFileFilter>& filters) override {
    QFileDialog dlg(parent, QString(), dir);
    dlg.setFileMode(QFileDialog::ExistingFile);
    dlg.setAcceptMode(QFileDialog::AcceptOpen);
    dlg.setOption(QFileDialog::HideNameFilterDetails);
    dlg.setNameFilters(QtFilters(filters));
    // A cancelled dialog, or an accepted one with no file selected, yields nothing.
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return std::nullopt;
    return dlg.selectedFiles().first();
  }

  std::optional<QString> GetSaveFileName(QWidget* parent, const QString& dir,
                                         const std::vector<TFileFilter>& filters,
                                         int& filterIndex) override {
    return GetSaveFileNameWithOptions(parent, dir, filters, filterIndex, {});
  }

  std::optional<QString> GetSaveFileNameWithOptions(
      QWidget* parent, const QString& dir, const std::vector<TFileFilter>& filters,
      int& filterIndex, const std::function<void(QWidget*)>& options) override {
    const QStringList names = QtFilters(filters);
    QFileDialog dlg(parent, QString(), dir);
    dlg.setFileMode(QFileDialog::AnyFile);
    dlg.setAcceptMode(QFileDialog::AcceptSave);
    dlg.setOption(QFileDialog::HideNameFilterDetails);
    dlg.setNameFilters(names);
    if (options) {
      // The button needs the dialog's own widgets, which a native one hides.
      dlg.setOption(QFileDialog::DontUseNativeDialog);
      if (auto* grid = qobject_cast<QGridLayout*>(dlg.layout())) {
        auto* button = new QPushButton(QStringLiteral("Options..."), &dlg);
        button->setObjectName(QStringLiteral("OptionsButton"));
        // Capturing the dialog and options by reference holds because the button can only be
        // clicked while exec() runs inside this method.
        QObject::connect(button, &QPushButton::clicked, &dlg, [&dlg, &options] { options(&dlg); });
        // The button goes in a new row at column 0; when the layout is not a grid, no button is
        // added and the options cannot be reached.
        grid->addWidget(button, grid->rowCount(), 0);
      }
    }
    // An index outside the list leaves whichever filter the dialog picks by itself.
    if (filterIndex >= 0 && filterIndex < names.size()) dlg.selectNameFilter(names[filterIndex]);
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return std::nullopt;
    // A selected filter text not found in the list comes back as -1.
    filterIndex = static_cast<int>(names.indexOf(dlg.selectedNameFilter()));
    return dlg.selectedFiles().first();
  }

  void ShowMessage(QWidget* parent, const QString& text) override {
    QMessageBox::critical(parent, QApplication::applicationDisplayName(), text);
  }

  int ExecModal(QDialog& dialog) override { return dialog.exec(); }
};

TQtDialogHost gQtHost;
TDialogHost* gHost = &gQtHost;

}  // namespace

TDialogHost& Dialogs() { return *gHost; }

TDialogHost* SetDialogHost(TDialogHost* host) {
  TDialogHost* previous = gHost;
  // A null host falls back to the Qt host, so Dialogs() never dereferences null.
  gHost = host ? host : &gQtHost;
  return previous;
}

const std::vector<TFileFilter>& TOpenImageDialog::ImageFilters() {
  static const std::vector<TFileFilter> filters = {
      {"All Graphic Files", "*.tif;*.gif;*.jpg;*.pcx;*.bmp;*.png;*.tga;*.webp;*.heic;*.heif;*.avif;"},
      {"TIFF Bitmap (*.tif;*.tiff;*.fax;*.g3n;*.g3f;*.xif)", "*.tif;*.tiff;*.fax;*.g3n;*.g3f;*.xif"},
      {"CompuServe Bitmap (*.gif)", "*.gif"},
      {"JPEG Bitmap (*.jpg;*.jpeg;*.jpe;*.jif)", "*.jpg;*.jpeg;*.jpe;*.jif"},
      {"PaintBrush (*.pcx)", "*.pcx"},
      {"Windows Bitmap (*.bmp;*.dib;*.rle)", "*.bmp;*.dib;*.rle"},
      {"Portable Network Graphics (*.png)", "*.png"},
      {"Targa Bitmap (*.tga;*.targa;*.vda;*.icb;*.vst;*.pix)", "*.tga;*.targa;*.vda;*.icb;*.vst;*.pix"},
      {"WebP Image (*.webp)", "*.webp"},
      {"HEIF Image (*.heic;*.heif)", "*.heic;*.heif"},
      {"AVIF Image (*.avif)", "*.avif"},
  };
  return filters;
}

bool TOpenImageDialog::Execute(QWidget* parent) {
  // Starts in the folder of the last chosen file; with none chosen yet, an empty folder is passed.
  const QString dir = FileName.isEmpty() ? QString() : QFileInfo(FileName).absolutePath();
  const std::optional<QString> chosen = Dialogs().GetOpenFileName(parent, dir, ImageFilters());
  if (!chosen) return false;
  // FileName changes only on success, so a cancel leaves the last file for the commands that read
  // it.
  FileName = *chosen;
  return true;
}

}  // namespace velmora
