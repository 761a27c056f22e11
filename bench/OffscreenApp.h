// The Qt application the window benchmarks run in, on the offscreen
// platform so that they need no display.
#pragma once

#include <QApplication>

namespace velmora {

inline QApplication& OffscreenApp() {
  static int argc = 1;
  static char arg0[] = "velmora-bench";
  static char* argv[] = {arg0, nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

}  // namespace velmora
