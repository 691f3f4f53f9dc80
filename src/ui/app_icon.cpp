// The application's icon from the compiled-in pixmaps, one per size so that
// small sizes stay crisp instead of being scaled down.
#include "ui/app_icon.h"

#include <QString>

namespace varnholt {

QIcon AppIcon() {
  QIcon icon;
  for (const char* size : {"16", "32", "64", "128"}) {
    icon.addFile(QStringLiteral(":/icons/varnholt-updater-%1.png").arg(QLatin1String(size)));
  }
  return icon;
}

}  // namespace varnholt
