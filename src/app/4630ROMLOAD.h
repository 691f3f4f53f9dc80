// The application object: runs the main window modally and ends with it.
#pragma once

#include <QApplication>

namespace varnholt {

class CMy4630ROMLOADApp : public QApplication {
  Q_OBJECT
 public:
  CMy4630ROMLOADApp(int& argc, char** argv);

  // Runs the main window until it closes, whichever way; always false, as
  // there is no message loop left to run afterwards.
  bool InitInstance();
};

}  // namespace varnholt
