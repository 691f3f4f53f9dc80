// A station tile: the state as a word, a symbol and a colour, each colour
// also apart from the others in lightness, so that a colour-blind operator
// tells PASS from FAIL across the room.
#include "ui/station_tile.h"

#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QVBoxLayout>

#include "sequencer/operator_view.h"
#include "text/outside_text.h"

namespace varnholt {

namespace {

constexpr int BORDER_WIDTH = 4;

struct Look {
  const char* symbol;
  const char* background;
  const char* text;
  const char* border;
};

// PASS is light and FAIL dark: they differ even in grey.
Look LookOf(station::TileState state) {
  switch (state) {
    case station::TileState::Waiting: return {"\u2026", "#eceff1", "#263238", "#90a4ae"};
    case station::TileState::Updating: return {"\u21bb", "#d3e6fa", "#0d2a4a", "#1565c0"};
    case station::TileState::Passed: return {"\u2714", "#9fe3a2", "#0b3d0b", "#1b5e20"};
    case station::TileState::Failed: return {"\u2716", "#a31919", "#ffffff", "#4a0000"};
    case station::TileState::AlreadyDone: return {"\u2714", "#cfd8dc", "#263238", "#607d8b"};
    case station::TileState::Refused: return {"\u2298", "#6d4400", "#ffffff", "#3e2600"};
    case station::TileState::NotStarted: return {"\u2013", "#eceff1", "#263238", "#90a4ae"};
  }
  return {"", "#ffffff", "#000000", "#000000"};
}

// Whatever the machine or the history sent, one line of plain text.
QString OneLine(const std::string& text) { return QString::fromStdString(ForTerminal(text)); }

}  // namespace

QLabel* ScaledLabel(QWidget* owner, const char* name, double scale, bool bold) {
  auto* label = new QLabel(owner);
  label->setObjectName(QLatin1String(name));
  // Machines and files name themselves: nothing they send is taken for markup.
  label->setTextFormat(Qt::PlainText);
  QFont font = label->font();
  font.setPointSizeF(font.pointSizeF() * scale);
  font.setBold(bold);
  label->setFont(font);
  return label;
}

StationTile::StationTile(QWidget* parent) : QWidget(parent) {
  setObjectName(QLatin1String(NAME_TILE));
  setMinimumWidth(300);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(14, 10, 14, 12);
  layout->setSpacing(4);
  m_location = ScaledLabel(this, NAME_TILE_LOCATION, 1.8, true);
  layout->addWidget(m_location);
  m_serial = ScaledLabel(this, NAME_TILE_SERIAL, 1.3, false);
  layout->addWidget(m_serial);
  m_state = ScaledLabel(this, NAME_TILE_STATE, 3.0, true);
  layout->addWidget(m_state);
  m_reason = ScaledLabel(this, NAME_TILE_REASON, 1.2, true);
  layout->addWidget(m_reason);
  m_reason->setWordWrap(true);
  m_bar = new QProgressBar(this);
  m_bar->setObjectName(QLatin1String(NAME_TILE_PROGRESS));
  m_bar->setRange(0, PROGRESS_MAX);
  m_bar->setTextVisible(false);
  m_bar->setFixedHeight(18);
  layout->addWidget(m_bar);
  m_message = ScaledLabel(this, NAME_TILE_MESSAGE, 1.1, false);
  layout->addWidget(m_message);
  layout->addStretch();
}

void StationTile::Show(const station::TileView& view) {
  if (m_shown && view.number == m_view.number && view.version == m_view.version) return;
  const bool restyle = !m_shown || view.state != m_view.state || view.gone != m_view.gone;
  m_view = view;
  m_shown = true;
  if (restyle) {
    const Look look = LookOf(view.state);
    // A machine that left stays, greyed, with its last state still legible.
    m_background = QColor(QLatin1String(view.gone ? "#c4c4c4" : look.background));
    m_border = QColor(QLatin1String(view.gone ? "#8a8a8a" : look.border));
    // A palette, not a style sheet: restyling eight tiles must not hold up the window.
    QPalette palette = this->palette();
    palette.setColor(QPalette::WindowText, QColor(QLatin1String(view.gone ? "#4d4d4d" : look.text)));
    palette.setColor(QPalette::Highlight, m_border);
    palette.setColor(QPalette::Base, Qt::white);
    setPalette(palette);
    update();
  }
  Paint();
}

void StationTile::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal half = BORDER_WIDTH / 2.0;
  QPen pen(m_border, BORDER_WIDTH, m_view.gone ? Qt::DashLine : Qt::SolidLine);
  painter.setPen(pen);
  painter.setBrush(m_background);
  painter.drawRoundedRect(QRectF(rect()).adjusted(half, half, -half, -half), 8, 8);
}

void StationTile::Paint() {
  const station::TileView& v = m_view;
  const QString place = OneLine(v.location);
  m_location->setText(v.gone ? place + QStringLiteral(" \u2013 unplugged") : place);
  m_location->setAccessibleName(v.gone ? QStringLiteral("place %1, unplugged").arg(place)
                                       : QStringLiteral("place %1").arg(place));
  m_serial->setText(v.serial.empty() ? QStringLiteral("no serial number")
                                     : QStringLiteral("serial %1").arg(OneLine(v.serial)));
  m_serial->setAccessibleName(m_serial->text());
  const QString word = QLatin1String(station::TileStateWord(v.state));
  m_state->setText(QString::fromUtf8(LookOf(v.state).symbol) + QLatin1Char(' ') + word);
  m_state->setAccessibleName(QStringLiteral("state %1").arg(word));
  m_reason->setText(OneLine(v.reason));
  m_reason->setVisible(!v.reason.empty());
  m_reason->setAccessibleName(QStringLiteral("reason: %1").arg(m_reason->text()));
  m_bar->setValue(v.progress);
  // A machine left alone never had an update to show.
  m_bar->setVisible(v.state != station::TileState::AlreadyDone && v.state != station::TileState::Refused &&
                    v.state != station::TileState::NotStarted);
  m_bar->setAccessibleName(QStringLiteral("%1 progress").arg(place));
  m_message->setText(OneLine(v.message));
  m_message->setAccessibleName(QStringLiteral("last message: %1").arg(m_message->text()));
  setAccessibleName(OneLine(station::DescribeTile(v)));
}

}  // namespace varnholt
