// The application object: runs the main window modally and ends with it, or
// the station window until it closes.
#pragma once

#include <QApplication>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "link/machine_bus.h"

namespace varnholt {

class CMy4630ROMLOADDlg;

// The main window as the command line asks for it: its link from the bus
// (the machines on USB when there is none), marked emulated when the bus
// plays recordings back, and with the image, when given, loading as Load
// File would load it. The bus must outlive the window. Nothing when the bus
// gives no link, with why in `why`.
std::unique_ptr<CMy4630ROMLOADDlg> MakeMainWindow(MachineBus* bus, const std::optional<std::string>& imagePath,
                                                  std::string& why);

class CMy4630ROMLOADApp : public QApplication {
  Q_OBJECT
 public:
  CMy4630ROMLOADApp(int& argc, char** argv);

  // Runs the main window on USB until it closes, whichever way; always
  // false, as there is no message loop left to run afterwards.
  bool InitInstance();
  // Runs the main window, as MakeMainWindow makes it, until it closes. The
  // exit status: 1 when there was no window to run.
  int RunMainWindow(MachineBus* bus, const std::optional<std::string>& imagePath);
  // Runs the station window until it closes; with an image, the station
  // starts with it at once. timeLimit: each machine's update fails `timeout`
  // past it, 0 for none. bus: where the machines come from; null for USB.
  // The exit status.
  int RunStation(const std::optional<std::string>& imagePath,
                 std::chrono::milliseconds timeLimit = std::chrono::milliseconds(0),
                 std::unique_ptr<MachineBus> bus = nullptr);
};

}  // namespace varnholt
