// The application object: an exception escaping any event handler is shown
// in a message box and the program goes on with the next event.
#pragma once

#include <QApplication>

namespace velmora {

class TApplication : public QApplication {
public:
  TApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;

  // Shows the message of the exception being handled (call from a catch).
  static void ShowCurrentException();
};

// Runs a handler; what it throws is shown and goes no further. Handlers run
// through this so that an exception never unwinds through the toolkit's own
// frames, which are not built to release what they hold on the way.
template <class F>
void RunHandler(F&& handler) {
  try {
    handler();
  } catch (...) {
    TApplication::ShowCurrentException();
  }
}

// The hourglass cursor for the lifetime of the object; restored also when
// the command in between throws.
class THourglass {
public:
  THourglass();
  ~THourglass();
  THourglass(const THourglass&) = delete;
  THourglass& operator=(const THourglass&) = delete;
};

}  // namespace velmora
