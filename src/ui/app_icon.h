// The application's icon, compiled in as a Qt resource.
#pragma once

#include <QIcon>

namespace varnholt {

QIcon AppIcon();

}  // namespace varnholt
