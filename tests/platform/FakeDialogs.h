// A dialog host for tests: answers file dialogs from queues, records the
// messages it is asked to show, and never blocks.
#pragma once

#include <QDialog>

#include <deque>
#include <optional>
#include <vector>

#include "platform/Dialogs.h"

namespace velmora {

// On construction becomes the dialog host and on destruction restores the previous one, so one
// instance per test scope captures all dialog traffic; nested instances must end in reverse order.
class TFakeDialogs : public TDialogHost {
public:
  TFakeDialogs() : fPrevious(SetDialogHost(this)) {}
  ~TFakeDialogs() override { SetDialogHost(fPrevious); }

  std::optional<QString> GetOpenFileName(QWidget*, const QString& dir,
                                         const std::vector<TFileFilter>& filters) override {
    openDirs.push_back(dir);
    lastFilters = filters;
    // An empty queue answers std::nullopt, the same as a queued nullopt.
    return Next(openAnswers);
  }
  std::optional<QString> GetSaveFileName(QWidget*, const QString& dir,
                                         const std::vector<TFileFilter>& filters,
                                         int& filterIndex) override {
    saveDirs.push_back(dir);
    lastFilters = filters;
    offeredFilter = filterIndex;
    // With chosenFilter at -1 the index the caller offered is left as it was; offeredFilter keeps
    // what was passed in.
    if (chosenFilter >= 0) filterIndex = chosenFilter;
    return Next(saveAnswers);
  }
  void ShowMessage(QWidget*, const QString& text) override { messages.push_back(text); }
  int ExecModal(QDialog& dialog) override {
    modalShown.push_back(&dialog);
    // Records the dialog and reports it accepted without showing it.
    return QDialog::Accepted;
  }

  std::deque<std::optional<QString>> openAnswers, saveAnswers;
  int chosenFilter = -1, offeredFilter = -1;
  std::vector<QString> openDirs, saveDirs, messages;
  std::vector<TFileFilter> lastFilters;
  std::vector<QDialog*> modalShown;

private:
  static std::optional<QString> Next(std::deque<std::optional<QString>>& q) {
    if (q.empty()) return std::nullopt;
    std::optional<QString> a = q.front();
    q.pop_front();
    return a;
  }
  TDialogHost* fPrevious;
};

}  // namespace velmora
