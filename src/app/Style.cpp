/*
 * Supplies the main window's font and one application-wide Qt style sheet. The sheet gives dark
 * charcoal bars and menus with silver text, black drop-down lists, flat grey scroll bars without
 * arrow buttons, and a grey status line. Most rules pick widgets by objectName (the #name
 * selectors) or by the dynamic property silver. A widget only takes on a rule when its objectName
 * or property matches that selector exactly.
 */
#include "app/Style.h"

namespace velmora {

// Builds the window font from a family name and a point size. The header defaults the size to 8
// points, and callers pass 10 or 12 for captions they want larger.
QFont WindowFont(int points) {
  QFont f(QStringLiteral("Tahoma"), points);
  // The sans-serif style hint steers Qt's font matching toward a sans-serif family when the named
  // family is not installed.
  f.setStyleHint(QFont::SansSerif);
  return f;
}

// Dark bars around a mid-grey picture area: silver text on charcoal, black
// drop-down lists, a grey status line with white text.
QString VelmoraStyleSheet() {
  // The raw string literal keeps the sheet free of escapes. The #name selectors compare against
  // objectName case-sensitively, so renaming a widget in code moves it out of its rules.
  // QLabel[silver="true"] applies only to labels that carry a dynamic property silver set to true.
  // The negative vertical margin on the slider handle lets the 10 px handle stand taller than the
  // 4 px groove. Zero-sized add-line and sub-line remove the scroll bar arrows, and the 24 px
  // minimum keeps the scroll handles easy to grab.
  return QStringLiteral(R"(
QWidget#MainWindow, QDialog#AboutBox, QMessageBox { background: #2d2d2d; color: silver; }
QMessageBox QLabel { color: silver; }
QToolTip { background: #1a1a1a; color: silver; border: 1px solid #808080; padding: 2px; }

QFrame#topBar {
  background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #4c4c4c, stop:1 #262626);
  border-bottom: 1px solid #111111;
}
QFrame#topBar QToolButton {
  color: silver; background: transparent; border: 1px solid transparent; border-radius: 3px;
  padding: 1px;
}
QFrame#topBar QToolButton:hover { background: #5a5a5a; border-color: #7a7a7a; }
QFrame#topBar QToolButton:pressed { background: #1c1c1c; border-color: #000000; }
QFrame#topBar QToolButton:disabled { color: #6e6e6e; }
QFrame#topBar QToolButton#startButton, QFrame#topBar QToolButton#revertButton { padding: 1px 3px; }
QFrame#topBar QToolButton:checked { background: #1c1c1c; border-color: #7a7a7a; color: white; }
QFrame#topBar QToolButton#menuButton::menu-indicator { image: none; width: 0; }

QFrame#optionsBar { background: #383838; border-bottom: 1px solid #111111; }
QFrame#optionsBar QCheckBox, QFrame#optionsBar QLabel { color: silver; }
QFrame#optionsBar QCheckBox:disabled, QFrame#optionsBar QLabel:disabled { color: #6e6e6e; }

QComboBox { background: black; color: silver; border: 1px solid #6e6e6e; padding: 1px 6px; }
QComboBox:disabled { color: #6e6e6e; border-color: #4a4a4a; }
QComboBox QAbstractItemView {
  background: black; color: silver; selection-background-color: #5a5a5a;
  selection-color: white; border: 1px solid #6e6e6e;
}

QSlider::groove:horizontal { height: 4px; background: #1a1a1a; border: 1px solid #555555; }
QSlider::handle:horizontal {
  width: 10px; margin: -6px 0; background: silver; border: 1px solid #202020; border-radius: 2px;
}
QSlider::handle:horizontal:disabled { background: #6e6e6e; }

QScrollBar:horizontal { height: 14px; background: #262626; margin: 0; }
QScrollBar:vertical { width: 14px; background: #262626; margin: 0; }
QScrollBar::handle { background: #6e6e6e; border: 1px solid #1a1a1a; border-radius: 3px; }
QScrollBar::handle:hover { background: silver; }
QScrollBar::handle:horizontal { min-width: 24px; }
QScrollBar::handle:vertical { min-height: 24px; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; }
QScrollBar::add-page, QScrollBar::sub-page { background: none; }
QAbstractScrollArea::corner { background: #262626; }

QLabel#statusLine { background: #808080; color: white; border-top: 1px solid #5a5a5a; }

QFrame#progressPanel { background: #202020; border: 1px solid silver; }
QFrame#progressPanel QLabel { color: silver; }
QProgressBar { background: #101010; border: 1px solid #6e6e6e; }
QProgressBar::chunk { background: silver; }

QScrollArea#sidePanel, QWidget#layerPanel { background: #2d2d2d; }

QMenu { background: #2d2d2d; color: silver; border: 1px solid #6e6e6e; }
QMenu::item:selected { background: #5a5a5a; color: white; }
QMenu::separator { height: 1px; background: #5a5a5a; margin: 3px 6px; }
QMenu::item:disabled { color: #6e6e6e; }

QFrame#AboutPanel { background: #202020; border: 1px solid #5a5a5a; }
QLabel[silver="true"] { color: silver; }
QPushButton {
  background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #555555, stop:1 #333333);
  color: silver; border: 1px solid #111111; border-radius: 3px; padding: 3px 18px;
}
QPushButton:hover { background: #5a5a5a; }
QPushButton:pressed { background: #1c1c1c; }
)");
}

}  // namespace velmora
