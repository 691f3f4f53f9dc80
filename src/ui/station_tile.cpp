// A station tile: the state as a word, a symbol and a colour, each colour
// also apart from the others in lightness, so that a colour-blind operator
// tells PASS from FAIL across the room.
#include "ui/station_tile.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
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

// The sentence NextStep gives, as a tile's line: it starts the line.
QString Sentence(const std::string& text) {
  QString line = QString::fromStdString(text);
  if (!line.isEmpty()) line[0] = line[0].toUpper();
  return line;
}

template <typename Label>
Label* Styled(Label* label, const char* name, double scale, bool bold) {
  label->setObjectName(QLatin1String(name));
  // Machines and files name themselves: nothing they send is taken for markup.
  label->setTextFormat(Qt::PlainText);
  QFont font = label->font();
  font.setPointSizeF(font.pointSizeF() * scale);
  font.setBold(bold);
  label->setFont(font);
  return label;
}

}  // namespace

QLabel* ScaledLabel(QWidget* owner, const char* name, double scale, bool bold) {
  return Styled(new QLabel(owner), name, scale, bold);
}

ElidedLabel::ElidedLabel(QWidget* owner, const char* name, double scale, bool bold, Qt::TextElideMode mode)
    : QLabel(owner), m_mode(mode) {
  Styled(this, name, scale, bold);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::SetFullText(const QString& text, const QString& spoken) {
  setAccessibleName(spoken.isEmpty() ? text : spoken);
  if (text == m_full) return;
  m_full = text;
  Elide();
}

QSize ElidedLabel::sizeHint() const { return {fontMetrics().horizontalAdvance(m_full), QLabel::sizeHint().height()}; }

// Only the height: a long serial or path never widens a tile or the window.
QSize ElidedLabel::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  Elide();
}

void ElidedLabel::Elide() {
  const QString shown = fontMetrics().elidedText(m_full, m_mode, contentsRect().width());
  if (shown != text()) setText(shown);
  setToolTip(shown == m_full ? QString() : m_full);
}

StationTile::StationTile(QWidget* parent) : QWidget(parent) {
  setObjectName(QLatin1String(NAME_TILE));
  // Every tile alike, whatever its texts: a row of them fits the screen the window was made for.
  setFixedWidth(TILE_WIDTH);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(14, 10, 14, 12);
  layout->setSpacing(4);
  auto* top = new QHBoxLayout();
  m_location = new ElidedLabel(this, NAME_TILE_LOCATION, 1.8, true, Qt::ElideMiddle);
  top->addWidget(m_location, 1);
  // Beside the place, on a ground of its own: the result's colour and word stay as they were.
  m_unplugged = ScaledLabel(this, NAME_TILE_UNPLUGGED, 1.1, true);
  m_unplugged->setText(QStringLiteral("unplugged"));
  m_unplugged->setAccessibleName(QStringLiteral("unplugged"));
  m_unplugged->setStyleSheet(QStringLiteral(
      "background: #ffffff; color: #000000; border: 2px dashed #000000; border-radius: 6px; padding: 1px 6px;"));
  m_unplugged->hide();
  top->addWidget(m_unplugged, 0, Qt::AlignVCenter);
  layout->addLayout(top);
  // The middle goes: serials differ at their start and their end.
  m_serial = new ElidedLabel(this, NAME_TILE_SERIAL, 1.3, false, Qt::ElideMiddle);
  layout->addWidget(m_serial);
  m_state = ScaledLabel(this, NAME_TILE_STATE, 3.0, true);
  m_state->setWordWrap(true);  // "already done" takes two lines in large type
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
  m_message = new ElidedLabel(this, NAME_TILE_MESSAGE, 1.1, false, Qt::ElideRight);
  layout->addWidget(m_message);
  m_nextStep = ScaledLabel(this, NAME_TILE_NEXT_STEP, 1.2, true);
  m_nextStep->setWordWrap(true);
  layout->addWidget(m_nextStep);
  // A path is told apart by its file name, at the end: the middle goes.
  m_recording = new ElidedLabel(this, NAME_TILE_RECORDING, 1.0, false, Qt::ElideMiddle);
  m_recording->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // The shown text may be cut; the menu copies the whole path.
  m_recording->setContextMenuPolicy(Qt::ActionsContextMenu);
  auto* copy = new QAction(QStringLiteral("Copy the recording's path"), m_recording);
  connect(copy, &QAction::triggered, this,
          [this] { QGuiApplication::clipboard()->setText(OneLine(m_view.recording)); });
  m_recording->addAction(copy);
  layout->addWidget(m_recording);
  layout->addStretch();
}

void StationTile::Show(const station::TileView& view) {
  if (m_shown && view.number == m_view.number && view.version == m_view.version) return;
  const bool restyle = !m_shown || view.state != m_view.state || view.gone != m_view.gone;
  m_view = view;
  m_shown = true;
  if (restyle) {
    const Look look = LookOf(view.state);
    // A machine that left keeps its result's colours, since operators pull
    // first and look afterwards; the border turns dashed and a badge says so.
    m_background = QColor(QLatin1String(look.background));
    m_border = QColor(QLatin1String(look.border));
    // A palette, not a style sheet: restyling eight tiles must not hold up the window.
    QPalette palette = this->palette();
    palette.setColor(QPalette::WindowText, QColor(QLatin1String(look.text)));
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
  const QString place = OneLine(station::TilePlace(v));
  m_location->SetFullText(place, QStringLiteral("place %1").arg(place));
  m_unplugged->setVisible(v.gone);
  const QString serial = v.serial.empty() ? QStringLiteral("no serial number")
                                          : QStringLiteral("serial %1").arg(OneLine(v.serial));
  m_serial->SetFullText(serial);
  const QString word = QLatin1String(station::TileStateWord(v.state));
  m_state->setText(QString::fromUtf8(LookOf(v.state).symbol) + QLatin1Char(' ') + word);
  m_state->setAccessibleName(QStringLiteral("state %1").arg(word));
  // A machine played back says where the program left its recording.
  m_reason->setText(OneLine(v.difference.empty() ? v.reason : v.reason + "; " + v.difference));
  m_reason->setVisible(!v.reason.empty());
  m_reason->setAccessibleName(QStringLiteral("reason: %1").arg(m_reason->text()));
  m_bar->setValue(v.progress);
  // A machine left alone never had an update to show.
  m_bar->setVisible(v.state != station::TileState::AlreadyDone && v.state != station::TileState::Refused &&
                    v.state != station::TileState::NotStarted);
  m_bar->setAccessibleName(QStringLiteral("%1 progress").arg(place));
  const QString message = OneLine(v.message);
  m_message->SetFullText(message, QStringLiteral("last message: %1").arg(message));
  const std::string next = station::NextStep(v);
  m_nextStep->setText(QStringLiteral("\u2192 ") + Sentence(ForTerminal(next)));
  m_nextStep->setAccessibleName(QStringLiteral("next step: %1").arg(OneLine(next)));
  m_nextStep->setVisible(!next.empty());
  const QString recording = OneLine(v.recording);
  m_recording->SetFullText(QStringLiteral("Recording: %1").arg(recording),
                           QStringLiteral("recording: %1").arg(recording));
  m_recording->setVisible(v.state == station::TileState::Failed && !v.recording.empty());
  setAccessibleName(OneLine(station::DescribeTile(v)));
}

}  // namespace varnholt
