// The About box, built from dialog 100 in the fixed-pitch font it was drawn for.
#include "app/AboutDlg.h"

#include <QFontDatabase>
#include <QLabel>
#include <QPushButton>

#include "ui/app_icon.h"
#include "ui/dialog_font.h"
#include "ui/dialog_template.h"

namespace varnholt {

namespace {

constexpr int ICON_PIXELS = 32;  // an icon control shows the icon at its own size

}  // namespace

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint) {
  setWindowTitle(QString::fromLatin1(ABOUT_CAPTION));
  setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  const DialogBaseUnits base = BaseUnitsOf(font());
  setFixedSize(DialogSize(ABOUT_DIALOG_CX, ABOUT_DIALOG_CY, base));

  for (const ControlTemplate& c : ABOUT_DIALOG_CONTROLS) {
    const QRect rect = ToQRect(MapControl(c, base));
    const QString text = c.text ? QString::fromLatin1(c.text) : QString();
    switch (c.kind) {
      case ControlKind::Icon: {
        auto* icon = new QLabel(this);
        icon->setObjectName(QStringLiteral("icon"));
        icon->setPixmap(AppIcon().pixmap(ICON_PIXELS, ICON_PIXELS));
        icon->setGeometry(rect.x(), rect.y(), ICON_PIXELS, ICON_PIXELS);
        break;
      }
      case ControlKind::Label: {
        // Plain text: an ampersand shows as it stands.
        auto* label = new QLabel(text, this);
        label->setTextFormat(Qt::PlainText);
        label->setGeometry(rect);
        break;
      }
      case ControlKind::PushButton: {
        auto* ok = new QPushButton(text, this);
        ok->setDefault(true);
        ok->setGeometry(rect);
        connect(ok, &QPushButton::clicked, this, &QDialog::accept);
        break;
      }
      default:
        break;
    }
  }
}

void ShowAboutBox(QWidget* owner) {
  CAboutDlg about(owner);
  about.exec();
}

}  // namespace varnholt
