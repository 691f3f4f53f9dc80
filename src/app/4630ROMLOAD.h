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

class CMy4630ROMLOADApp : public QApplication {
  Q_OBJECT
 public:
  CMy4630ROMLOADApp(int& argc, char** argv);

  // Runs the main window until it closes, whichever way; always false, as
  // there is no message loop left to run afterwards.
  bool InitInstance();
  // Runs the station window until it closes; with an image, the station
  // starts with it at once. timeLimit: each machine's update fails `timeout`
  // past it, 0 for none. bus: where the machines come from; null for USB.
  // The exit status.
  int RunStation(const std::optional<std::string>& imagePath,
                 std::chrono::milliseconds timeLimit = std::chrono::milliseconds(0),
                 std::unique_ptr<MachineBus> bus = nullptr);
};

}  // namespace varnholt
