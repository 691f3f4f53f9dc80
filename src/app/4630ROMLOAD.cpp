// The application object: the icon, the main window and its About box.
#include "app/4630ROMLOAD.h"

#include "app/AboutDlg.h"
#include "ui/4630ROMLOADDlg.h"
#include "ui/app_icon.h"

namespace varnholt {

CMy4630ROMLOADApp::CMy4630ROMLOADApp(int& argc, char** argv) : QApplication(argc, argv) {
  setWindowIcon(AppIcon());
  // Lets desktop shells match the window to its desktop entry and icon.
  setDesktopFileName(QStringLiteral("com.varnholt.Updater"));
}

bool CMy4630ROMLOADApp::InitInstance() {
  // The window owns the link, the image and the sequencer; leaving this
  // scope closes the machine before the process ends.
  CMy4630ROMLOADDlg dialog;
  dialog.SetAboutHandler(ShowAboutBox);
  dialog.exec();
  return false;
}

}  // namespace varnholt
