/*
 * Reads and restores a top-level window's placement: the rectangle it returns to when restored,
 * and whether it is maximized.
 */
#include "platform/WindowPlacement.h"

#include <QWidget>

namespace velmora {

TWindowPlacement GetWindowPlacement(const QWidget& window) {
  TWindowPlacement p;
  p.maximized = window.isMaximized();
  const bool restored = !(window.windowState() & (Qt::WindowMaximized | Qt::WindowMinimized |
                                                   Qt::WindowFullScreen));
  // While maximized, minimized or full screen, the current geometry is not the restored one, so
  // normalGeometry is used unless it is invalid.
  p.normal = restored || !window.normalGeometry().isValid() ? window.geometry()
                                                            : window.normalGeometry();
  return p;
}

void SetWindowPlacement(QWidget& window, const QRect& bounds, bool maximized) {
  window.setGeometry(bounds);
  if (maximized) window.setWindowState(window.windowState() | Qt::WindowMaximized);
}

}  // namespace velmora
