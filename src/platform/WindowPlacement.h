// Where a top-level window sits when it is neither maximized nor minimized,
// and whether it is maximized now.
#pragma once

#include <QRect>

class QWidget;

namespace velmora {

struct TWindowPlacement {
  QRect normal;  // the restored rectangle, also while maximized or minimized
  bool maximized = false;
};

TWindowPlacement GetWindowPlacement(const QWidget& window);
// Bounds first, then the maximized state, so that restoring returns to them.
void SetWindowPlacement(QWidget& window, const QRect& bounds, bool maximized);

}  // namespace velmora
