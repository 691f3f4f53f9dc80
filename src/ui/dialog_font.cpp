// Base units from Qt's font metrics, measured the way dialog templates expect.
#include "ui/dialog_font.h"

#include <QFontMetrics>
#include <QString>

namespace varnholt {

DialogBaseUnits BaseUnitsOf(const QFont& font) {
  const QFontMetrics metrics(font);
  const int alphabetWidth = metrics.horizontalAdvance(QString::fromLatin1(BASE_UNIT_ALPHABET));
  return {AverageCharWidth(alphabetWidth), metrics.height()};
}

}  // namespace varnholt
