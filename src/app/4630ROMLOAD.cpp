// The application object: the icon, the main window and its About box, or
// the station window.
#include "app/4630ROMLOAD.h"

#include "app/AboutDlg.h"
#include "ui/4630ROMLOADDlg.h"
#include "ui/app_icon.h"
#include "ui/station_window.h"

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

int CMy4630ROMLOADApp::RunStation(const std::optional<std::string>& imagePath) {
  setDesktopFileName(QStringLiteral("com.varnholt.Updater.Station"));
  station::StationOptions options;
  options.toolVersion = VARNHOLT_VERSION;
  StationWindow window(options);
  window.show();
  if (imagePath) window.LoadImage(*imagePath);
  // The window closes only once the station has let go of every machine.
  return exec();
}

}  // namespace varnholt
