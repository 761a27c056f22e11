// The about box: product name, version, the maker's web address and OK.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

namespace velmora {

class TAboutBox : public QDialog {
public:
  explicit TAboutBox(QWidget* parent = nullptr);

  QLabel* ProductName;
  QLabel* Version;
  QLabel* Comments;
  QLabel* WebLink;
  QPushButton* OKButton;
};

// The address the about box links to.
extern const char* const kVelmoraWebAddress;

}  // namespace velmora
