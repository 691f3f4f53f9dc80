// varnholt-updater: the operator's window for updating a machine's firmware.
#include "app/4630ROMLOAD.h"

int main(int argc, char** argv) {
  varnholt::CMy4630ROMLOADApp app(argc, argv);
  app.InitInstance();
  return 0;
}
