// The station window: header, tiles, and the station's life around them.
// The window's thread only paints and reacts: the station's threads report
// into the board, and ending a station happens on a thread of its own.
#include "ui/station_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "text/outside_text.h"
#include "ui/4630ROMLOADDlg.h"
#include "ui/app_icon.h"
#include "ui/station_tile.h"

namespace varnholt {

namespace {

constexpr int IDLE_POLL_MS = 100;
constexpr int CLOCK_MS = 1000;
constexpr int SHA256_SHOWN = 16;  // hex digits; enough to tell two images apart at a glance
constexpr int TILE_PITCH = 330;   // a tile's width and the gap after it

QString Plain(const std::string& text) { return QString::fromStdString(ForTerminal(text)); }

// What the history keeps of the image: the path absolute and decoded, as the command line keeps it.
history::ImageFacts FactsOf(const std::string& path, ImageIdentity identity) {
  std::error_code ignored;
  const std::string absolute = std::filesystem::absolute(path, ignored).string();
  return {DecodeOutsideText(absolute.empty() ? path : absolute), identity.length, std::move(identity.model),
          std::move(identity.sha256)};
}

}  // namespace

void BeepFor(bool passed) {
  QApplication::beep();
  // A failure sounds twice, so that it is heard as one without looking up.
  if (!passed) QTimer::singleShot(300, qApp, [] { QApplication::beep(); });
}

StationWindow::StationWindow(station::StationOptions options, QWidget* parent)
    : QWidget(parent),
      m_options(std::move(options)),
      m_chooseFile(ChooseImageFile),
      m_showMessage(ShowOkMessage),
      m_confirmClose(AskYesNo),
      m_announce(BeepFor),
      m_loadImage(LoadImageFromFile) {
  setWindowTitle(QString::fromLatin1(STATION_WINDOW_TITLE));
  setWindowIcon(AppIcon());
  BuildControls();
  m_idlePoll.setInterval(IDLE_POLL_MS);
  connect(&m_idlePoll, &QTimer::timeout, this, &StationWindow::PollIdle);
  m_clockTimer.setInterval(CLOCK_MS);
  connect(&m_clockTimer, &QTimer::timeout, this, &StationWindow::ShowClock);
  ShowHeader();
  resize(4 * TILE_PITCH + 40, 640);
}

StationWindow::~StationWindow() {
  // Its threads use the image and report into the board and the mailbox:
  // they end before any of those go.
  if (m_retirer.joinable()) m_retirer.join();
  m_run.reset();
}

void StationWindow::BuildControls() {
  auto* layout = new QVBoxLayout(this);

  auto* header = new QGridLayout();
  m_image = ScaledLabel(this, NAME_STATION_IMAGE, 1.3, true);
  m_image->setTextInteractionFlags(Qt::TextSelectableByMouse);
  m_facts = ScaledLabel(this, NAME_STATION_FACTS, 1.1, false);
  m_facts->setTextInteractionFlags(Qt::TextSelectableByMouse);
  m_totals = ScaledLabel(this, NAME_STATION_TOTALS, 1.8, true);
  m_clock = ScaledLabel(this, NAME_STATION_CLOCK, 1.3, false);
  m_clock->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  m_load = new QPushButton(QStringLiteral("Load Image..."), this);
  m_load->setObjectName(QLatin1String(NAME_STATION_LOAD));
  m_sound = new QCheckBox(QStringLiteral("Sound"), this);
  m_sound->setObjectName(QLatin1String(NAME_STATION_SOUND));
  m_sound->setChecked(true);
  m_sound->setToolTip(QStringLiteral("A beep for each machine that passes, two for each that fails"));
  header->addWidget(m_image, 0, 0);
  header->addWidget(m_load, 0, 1);
  header->addWidget(m_sound, 0, 2);
  header->addWidget(m_facts, 1, 0, 1, 3);
  header->addWidget(m_totals, 2, 0);
  header->addWidget(m_clock, 2, 1, 1, 2);
  header->setColumnStretch(0, 1);
  layout->addLayout(header);

  m_image->setAccessibleName(QStringLiteral("Image"));
  m_facts->setAccessibleName(QStringLiteral("Image details"));
  m_totals->setAccessibleName(QStringLiteral("Totals"));
  m_clock->setAccessibleName(QStringLiteral("Time since the station started"));

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  m_tileArea = new QWidget(scroll);
  m_tileArea->setAccessibleName(QStringLiteral("Machines"));
  m_grid = new QGridLayout(m_tileArea);
  m_grid->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  m_grid->setSpacing(12);
  scroll->setWidget(m_tileArea);
  layout->addWidget(scroll, 1);

  connect(m_load, &QPushButton::clicked, this, &StationWindow::OnLoadImage);
}

bool StationWindow::IsBusy() const {
  return m_closing || m_next || m_loading || m_retireWhenIdle || m_retirer.joinable() ||
         (m_run && m_run->station && !m_run->station->Idle());
}

void StationWindow::OnLoadImage() {
  // Asked before the file chooser, so that nobody picks a file for nothing.
  if (IsBusy()) {
    ShowMessage(QString::fromLatin1(MSG_STATION_BUSY));
    return;
  }
  const std::optional<std::string> path = m_chooseFile(this);
  if (path) LoadImage(*path);
}

bool StationWindow::LoadImage(const std::string& path) {
  if (IsBusy()) {
    ShowMessage(QString::fromLatin1(MSG_STATION_BUSY));
    return false;
  }
  // A large image takes seconds to read and hash; the station meanwhile
  // goes on with the one it has.
  m_load->setEnabled(false);
  setCursor(Qt::BusyCursor);
  m_loading = std::make_unique<BackgroundImageLoad>(m_mailbox, m_loadImage, path,
                                                    [this](LoadedImage loaded) { OnImageLoaded(std::move(loaded)); });
  return true;
}

void StationWindow::OnImageLoaded(LoadedImage loaded) {
  EndLoad();
  if (!loaded.result.ok()) {
    ShowMessage(QStringLiteral("Cannot load the image: %1")
                    .arg(QString::fromStdString(
                        DecodeOutsideText(loaded.result.message.empty() ? loaded.path : loaded.result.message))));
    return;
  }
  auto run = std::make_unique<Run>();
  run->image = std::move(loaded.image);
  run->facts = FactsOf(loaded.path, std::move(loaded.identity));
  if (!m_run || !m_run->station) {
    StartRun(std::move(run));
    return;
  }
  // A machine that arrived since the load began keeps the old image and
  // runs to its end; the new image starts only after it.
  m_run->station->StopStarting();
  m_next = std::move(run);
  RetireWhenIdle([this] { StartRun(std::move(m_next)); });
}

// The load is over, taken in or dropped (one still under way then ends unseen).
void StationWindow::EndLoad() {
  m_loading.reset();
  unsetCursor();
  m_load->setEnabled(true);
}

void StationWindow::StartRun(std::unique_ptr<Run> run) {
  for (StationTile* tile : m_tiles) delete tile;
  m_tiles.clear();
  m_run = std::move(run);
  // Once per batch of changes; the window takes the whole batch at once.
  m_run->board = std::make_unique<station::StationBoard>([this] { m_mailbox.Post([this] { Refresh(); }); });
  m_run->station = std::make_unique<station::Station>(m_run->image, m_run->facts, m_options, *m_run->board);
  const std::string why = m_run->station->Start();
  if (!why.empty()) {
    m_run->station.reset();
    ShowMessage(QString::fromStdString(DecodeOutsideText(why)));
  }
  m_since.start();
  m_clockTimer.start();
  ShowHeader();
}

void StationWindow::RetireWhenIdle(std::function<void()> then) {
  m_afterRetire = std::move(then);
  m_retireWhenIdle = true;
  PollIdle();
  if (m_retireWhenIdle) m_idlePoll.start();
}

void StationWindow::PollIdle() {
  if (!m_retireWhenIdle) return;
  if (m_run && m_run->station && !m_run->station->Idle()) return;
  m_idlePoll.stop();
  m_retireWhenIdle = false;
  m_clockTimer.stop();
  // Nothing runs and nothing more starts: ending it joins only threads that
  // are done, and the watcher, which may be listing the bus just then.
  m_retirer = std::thread([this, old = std::move(m_run)]() mutable {
    old.reset();
    m_mailbox.Post([this] { OnRetired(); });
  });
}

void StationWindow::OnRetired() {
  m_retirer.join();  // it posted this as its last act
  if (auto then = std::exchange(m_afterRetire, nullptr)) then();
}

void StationWindow::Refresh() {
  if (!m_run || !m_run->board) return;
  station::BoardSnapshot snapshot = m_run->board->TakeSnapshot();
  bool placed = false;
  for (std::size_t i = 0; i < snapshot.tiles.size(); ++i) {
    if (i == m_tiles.size()) {
      m_tiles.push_back(new StationTile(m_tileArea));
      placed = true;
    }
    m_tiles[i]->Show(snapshot.tiles[i]);
  }
  if (placed) PlaceTiles();
  const station::BoardTotals& t = snapshot.totals;
  m_totals->setText(QStringLiteral("PASS %1    FAIL %2    already done %3    refused %4    updating %5")
                        .arg(t.passed)
                        .arg(t.failed)
                        .arg(t.alreadyDone)
                        .arg(t.refused)
                        .arg(t.updating));
  if (m_sound->isChecked() && m_announce) {
    for (const station::Announcement& a : snapshot.announcements) m_announce(a.passed);
  }
  // An update that ended may be the last one a close or another image waits for.
  PollIdle();
}

void StationWindow::ShowHeader() {
  if (!m_run) {
    m_image->setText(QStringLiteral("No image loaded"));
    m_facts->setText(QStringLiteral("Load an image to start: every machine plugged in then gets it."));
    m_totals->clear();
    m_clock->clear();
    return;
  }
  const history::ImageFacts& f = m_run->facts;
  m_image->setText(Plain(f.path));
  m_facts->setText(QStringLiteral("Model %1    Length %2 (%3 bytes)    SHA-256 %4...")
                       .arg(Plain(f.model), QString::fromStdString(FormatLengthText(f.length)))
                       .arg(f.length)
                       .arg(QString::fromStdString(f.sha256.substr(0, SHA256_SHOWN))));
  m_totals->setText(m_run->station ? QStringLiteral("waiting for machines") : QStringLiteral("USB cannot be used"));
  ShowClock();
}

void StationWindow::ShowClock() {
  const qint64 seconds = m_since.isValid() ? m_since.elapsed() / 1000 : 0;
  m_clock->setText(QStringLiteral("running for %1:%2:%3")
                       .arg(seconds / 3600)
                       .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
                       .arg(seconds % 60, 2, 10, QLatin1Char('0')));
}

// Each port keeps its place: tiles are laid out in the order their ports
// first had a machine, left to right, as many to a row as fit.
void StationWindow::PlaceTiles() {
  const int columns = std::max(1, (width() - 40) / TILE_PITCH);
  if (columns == m_columns && m_grid->count() == static_cast<int>(m_tiles.size())) return;
  m_columns = columns;
  for (std::size_t i = 0; i < m_tiles.size(); ++i) {
    m_grid->addWidget(m_tiles[i], static_cast<int>(i) / columns, static_cast<int>(i) % columns);
  }
}

void StationWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  PlaceTiles();
}

void StationWindow::ShowMessage(const QString& text) { m_showMessage(this, text); }

// Closing mid-batch asks first; on Yes every update stops after its current
// step and releases its machine on its own thread, and the window closes
// once the station has ended, so its thread never waits for USB.
void StationWindow::closeEvent(QCloseEvent* event) {
  if (m_mayClose || (!m_run && !m_retirer.joinable() && !m_retireWhenIdle)) {
    EndLoad();
    event->accept();
    return;
  }
  event->ignore();
  if (m_closing) return;
  const bool running = m_run && m_run->station && !m_run->station->Idle();
  if (running && !m_confirmClose(this, QString::fromLatin1(MSG_STATION_CONFIRM_CLOSE))) return;
  m_closing = true;
  m_next.reset();
  EndLoad();
  if (m_run && m_run->station) m_run->station->StopAll(FailureCause::Interrupted);
  const auto closeNow = [this] {
    m_mayClose = true;
    close();
  };
  if (m_retirer.joinable() || m_retireWhenIdle) {
    // Already on its way out (another image was to come): close after it.
    m_afterRetire = closeNow;
    return;
  }
  RetireWhenIdle(closeNow);
}

void StationWindow::CloseWithoutAsking() {
  // Every question about closing is answered Yes from now on: the window is going.
  m_confirmClose = [](QWidget*, const QString&) { return true; };
  close();
}

bool StationWindow::StopForExit(std::chrono::milliseconds bound) {
  if (!m_run || !m_run->station) return true;
  m_run->station->StopAll(FailureCause::Interrupted);
  return m_run->station->WaitIdle(bound);
}

}  // namespace varnholt
