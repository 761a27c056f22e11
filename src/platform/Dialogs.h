// Modal interaction with the user (file dialogs, message boxes, modal
// boxes) goes through one replaceable host, so that the window's handlers
// can be driven without a person at the screen.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QDialog;
class QWidget;

namespace velmora {

// One entry of a file-type list: the text shown and its ';'-separated patterns.
struct TFileFilter {
  QString description;
  QString patterns;
};

class TDialogHost {
public:
  virtual ~TDialogHost() = default;
  // Returns the chosen file, or nothing when the user cancels.
  virtual std::optional<QString> GetOpenFileName(QWidget* parent, const QString& dir,
                                                 const std::vector<TFileFilter>& filters) = 0;
  // `filterIndex` comes in as the entry offered first and goes out as the
  // entry the user chose.
  virtual std::optional<QString> GetSaveFileName(QWidget* parent, const QString& dir,
                                                 const std::vector<TFileFilter>& filters,
                                                 int& filterIndex) = 0;
  // The save dialog with an options button that runs `options` (parented
  // to the file dialog) while it stays open. A host without such a button
  // shows the plain save dialog.
  virtual std::optional<QString> GetSaveFileNameWithOptions(
      QWidget* parent, const QString& dir, const std::vector<TFileFilter>& filters,
      int& filterIndex, const std::function<void(QWidget*)>& options) {
    (void)options;
    return GetSaveFileName(parent, dir, filters, filterIndex);
  }
  virtual void ShowMessage(QWidget* parent, const QString& text) = 0;
  virtual int ExecModal(QDialog& dialog) = 0;
};

// The host in use; the Qt one unless replaced.
TDialogHost& Dialogs();
// Replaces the host (nullptr returns to the Qt one); returns the previous one.
TDialogHost* SetDialogHost(TDialogHost* host);

// The open dialog shared by Open, Revert and Import: it remembers the file
// last chosen, which those commands read afterwards.
class TOpenImageDialog {
public:
  static const std::vector<TFileFilter>& ImageFilters();

  bool Execute(QWidget* parent);
  QString FileName;
};

}  // namespace velmora
