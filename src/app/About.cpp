/*
 * Builds the fixed-size about box: a panel of stacked labels giving the product name, version, a
 * short line and a clickable web link, above a centred OK button that accepts the dialog. Every
 * label comes from one local helper that names it, sets its font size, marks it "silver" and
 * appends it to the panel's column in call order. The labels and the button are kept in public
 * members, and Qt parents own every widget.
 */
#include "app/About.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/Style.h"

namespace velmora {

const char* const kVelmoraWebAddress = "https://velmora.example.org/";

TAboutBox::TAboutBox(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("AboutBox"));
  setWindowTitle(QStringLiteral("About"));
  // A fixed frame: no resizing, no extra title-bar buttons.
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(402, 200);
  setFont(WindowFont());

  auto* panel = new QFrame(this);
  panel->setObjectName(QStringLiteral("AboutPanel"));
  auto* text = new QVBoxLayout(panel);
  text->setSpacing(4);

  // The labels appear in the order the helper is called.
  const auto label = [&](const char* name, const QString& caption, int points) {
    auto* l = new QLabel(caption, panel);
    l->setObjectName(QString::fromLatin1(name));
    l->setFont(WindowFont(points));
    l->setProperty("silver", true);
    text->addWidget(l);
    return l;
  };
  ProductName = label("ProductName", QStringLiteral("Velmora"), 16);
  Version = label("Version", QStringLiteral("Version 1.0"), 10);
  text->addSpacing(8);
  Comments = label("Comments", QStringLiteral("Get more software from"), 8);
  const QString url = QString::fromLatin1(kVelmoraWebAddress);
  WebLink = label("WebLink", QStringLiteral("<a href=\"%1\" style=\"color: silver;\">%1</a>").arg(url), 8);
  // Rich text plus external links makes a click hand the address to the system's URL handler.
  WebLink->setTextFormat(Qt::RichText);
  WebLink->setOpenExternalLinks(true);
  // The stretch keeps the labels at the top of the taller panel.
  text->addStretch(1);

  OKButton = new QPushButton(QStringLiteral("OK"), this);
  OKButton->setObjectName(QStringLiteral("OKButton"));
  // As the default button, Enter closes the dialog through accept.
  OKButton->setDefault(true);
  connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);

  auto* outer = new QVBoxLayout(this);
  outer->addWidget(panel, 1);
  // The stretches on both sides centre the button.
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(OKButton);
  buttons->addStretch(1);
  outer->addLayout(buttons);
}

}  // namespace velmora
