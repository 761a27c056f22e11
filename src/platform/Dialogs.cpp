#include "platform/Dialogs.h"

#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QApplication>

namespace velmora {

namespace {

// Qt separates patterns with blanks; the texts shown keep their own form.
QString QtFilter(const TFileFilter& f) {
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
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return std::nullopt;
    return dlg.selectedFiles().first();
  }

  std::optional<QString> GetSaveFileName(QWidget* parent, const QString& dir,
                                         const std::vector<TFileFilter>& filters,
                                         int& filterIndex) override {
    const QStringList names = QtFilters(filters);
    QFileDialog dlg(parent, QString(), dir);
    dlg.setFileMode(QFileDialog::AnyFile);
    dlg.setAcceptMode(QFileDialog::AcceptSave);
    dlg.setOption(QFileDialog::HideNameFilterDetails);
    dlg.setNameFilters(names);
    if (filterIndex >= 0 && filterIndex < names.size()) dlg.selectNameFilter(names[filterIndex]);
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return std::nullopt;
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
  gHost = host ? host : &gQtHost;
  return previous;
}

const std::vector<TFileFilter>& TOpenImageDialog::ImageFilters() {
  static const std::vector<TFileFilter> filters = {
      {"All Graphic Files", "*.tif;*.gif;*.jpg;*.pcx;*.bmp;*.png;*.tga;"},
      {"TIFF Bitmap (*.tif;*.tiff;*.fax;*.g3n;*.g3f;*.xif)", "*.tif;*.tiff;*.fax;*.g3n;*.g3f;*.xif"},
      {"CompuServe Bitmap (*.gif)", "*.gif"},
      {"JPEG Bitmap (*.jpg;*.jpeg;*.jpe;*.jif)", "*.jpg;*.jpeg;*.jpe;*.jif"},
      {"PaintBrush (*.pcx)", "*.pcx"},
      {"Windows Bitmap (*.bmp;*.dib;*.rle)", "*.bmp;*.dib;*.rle"},
      {"Portable Network Graphics (*.png)", "*.png"},
      {"Targa Bitmap (*.tga;*.targa;*.vda;*.icb;*.vst;*.pix)", "*.tga;*.targa;*.vda;*.icb;*.vst;*.pix"},
  };
  return filters;
}

bool TOpenImageDialog::Execute(QWidget* parent) {
  const QString dir = FileName.isEmpty() ? QString() : QFileInfo(FileName).absolutePath();
  const std::optional<QString> chosen = Dialogs().GetOpenFileName(parent, dir, ImageFilters());
  if (!chosen) return false;
  FileName = *chosen;
  return true;
}

const std::vector<TFileFilter>& TSaveImageDialog::ImageFilters() {
  static const std::vector<TFileFilter> filters = {
      {"JPEG Bitmap (JPG)", "*.jpg"},
      {"CompuServe Bitmap (GIF)", "*.gif"},
      {"TIFF Bitmap (TIF)", "*.tif"},
      {"PaintBrush (PCX)", "*.pcx"},
      {"Portable Network Graphics (PNG)", "*.png"},
      {"Windows Bitmap (BMP)", "*.bmp"},
      {"Targa Bitmap (TGA)", "*.tga"},
  };
  return filters;
}

bool TSaveImageDialog::Execute(QWidget* parent) {
  const std::vector<TFileFilter>& filters = ImageFilters();
  int index = 0;
  for (size_t i = 0; i < filters.size(); ++i)
    if (filters[i].patterns == QStringLiteral("*.") + DefaultExt) index = static_cast<int>(i);
  const QString dir = InitialDir.isEmpty() ? QString() : InitialDir;
  const std::optional<QString> chosen = Dialogs().GetSaveFileName(parent, dir, filters, index);
  if (!chosen || chosen->isEmpty()) return false;
  QString name = *chosen;
  if (QFileInfo(name).suffix().isEmpty()) {
    const TFileFilter& f = filters[index >= 0 && index < static_cast<int>(filters.size()) ? index : 0];
    name += f.patterns.mid(1);  // "*.png" -> ".png"
  }
  FileName = name;
  InitialDir = QFileInfo(name).absolutePath();
  return true;
}

}  // namespace velmora
