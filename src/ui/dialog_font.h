// Dialog units in Qt: the base units of a font, and template rectangles as QRects.
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>

#include "ui/dialog_template.h"

namespace varnholt {

DialogBaseUnits BaseUnitsOf(const QFont& font);

inline QRect ToQRect(const PixelRect& r) { return {r.x, r.y, r.width, r.height}; }

inline QSize DialogSize(int cx, int cy, DialogBaseUnits base) {
  return {DluToPixelsX(cx, base), DluToPixelsY(cy, base)};
}

}  // namespace varnholt
