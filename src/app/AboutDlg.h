// The About box: the tool's name and version, its icon and an Enter button.
#pragma once

#include <QDialog>

#include "resources/dialog_templates.h"

namespace varnholt {

class CAboutDlg : public QDialog {
  Q_OBJECT
 public:
  explicit CAboutDlg(QWidget* parent = nullptr);
};

// Runs the About box modally over owner; the owner's timers keep running.
void ShowAboutBox(QWidget* owner);

}  // namespace varnholt
