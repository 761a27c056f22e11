/*
 * Shows an exception that escapes event dispatch in a message box, and keeps a wait cursor up
 * while a scope object lives.
 */
#include "platform/Application.h"

#include <QCursor>

#include <exception>
#include <new>

#include "platform/Dialogs.h"

namespace velmora {

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool TApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    ShowCurrentException();
  }
  return false;
}

void TApplication::ShowCurrentException() {
  QString text;
  try {
    // Rethrows the exception being handled so the catches below can sort it; with none being
    // handled, std::terminate ends the program.
    throw;
  } catch (const std::bad_alloc&) {
    text = QStringLiteral("Out of memory");
  } catch (const std::exception& e) {
    text = QString::fromUtf8(e.what());
  } catch (...) {
    text = QStringLiteral("Unknown error");
  }
  Dialogs().ShowMessage(QApplication::activeWindow(), text);
}

THourglass::THourglass() { QApplication::setOverrideCursor(QCursor(Qt::WaitCursor)); }
THourglass::~THourglass() { QApplication::restoreOverrideCursor(); }

}  // namespace velmora
