// The window's look in one place: its font and its style sheet.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>

namespace velmora {

// Tahoma at the given point size, or the closest sans-serif the system has.
QFont WindowFont(int points = 8);
// The style sheet of the whole program (application-wide).
QString VelmoraStyleSheet();

inline const QColor kViewGrey{128, 128, 128};
inline const QColor kSilver{192, 192, 192};

}  // namespace velmora
