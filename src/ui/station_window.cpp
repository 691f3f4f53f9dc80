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
#include <QScopeGuard>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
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
constexpr int TILE_GAP = 12;
constexpr int COLUMNS_AT_START = 4;
constexpr int FRAME_ALLOWANCE = 40;  // the window manager's frame around a window as wide as the screen

QString Plain(const std::string& text) { return QString::fromStdString(ForTerminal(text)); }

// What the history keeps of the image: the path absolute and decoded, as the command line keeps it.
history::ImageFacts FactsOf(const std::string& path, ImageIdentity identity) {
  std::error_code ignored;
  const std::string absolute = std::filesystem::absolute(path, ignored).string();
  return {DecodeOutsideText(absolute.empty() ? path : absolute), identity.length, std::move(identity.model),
          std::move(identity.sha256)};
}

// "10 min", "1 h 30 min", "45 s".
QString DurationText(std::chrono::milliseconds limit) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
  QStringList parts;
  if (seconds >= 3600) parts << QStringLiteral("%1 h").arg(seconds / 3600);
  if (seconds % 3600 >= 60) parts << QStringLiteral("%1 min").arg(seconds % 3600 / 60);
  if (seconds % 60 != 0) parts << QStringLiteral("%1 s").arg(seconds % 60);
  return parts.join(QLatin1Char(' '));
}

}  // namespace

QString AttachedMachinesQuestion(unsigned machines) {
  return machines == 1 ? QStringLiteral("1 machine is attached. Update it now?")
                       : QStringLiteral("%1 machines are attached. Update them now?").arg(machines);
}

QString StationLimitsText(const station::StationOptions& options) {
  QStringList limits;
  if (options.timeLimit.count() > 0) {
    limits << QStringLiteral("each update at most %1").arg(DurationText(options.timeLimit));
  }
  if (options.count > 0) {
    limits << QStringLiteral("the batch ends after %1 machine%2").arg(options.count).arg(options.count == 1 ? "" : "s");
  }
  return limits.join(QStringLiteral("    "));
}

unsigned CountAttachedMachines(MachineBus& bus) {
  const std::vector<UsbDeviceInfo> devices = bus.ListDevices();
  return static_cast<unsigned>(
      std::count_if(devices.begin(), devices.end(), [](const UsbDeviceInfo& d) { return d.isMachine; }));
}

void BeepFor(bool passed) {
  QApplication::beep();
  // A failure sounds twice, so that it is heard as one without looking up.
  if (!passed) QTimer::singleShot(300, qApp, [] { QApplication::beep(); });
}

StationWindow::StationWindow(station::StationOptions options, std::unique_ptr<MachineBus> bus, QWidget* parent)
    : QWidget(parent),
      m_options(std::move(options)),
      m_bus(bus ? std::move(bus) : MakeUsbBus()),
      m_chooseFile(ChooseImageFile),
      m_showMessage(ShowOkMessage),
      m_confirmClose(AskYesNo),
      m_confirmStart(AskYesNo),
      // The bus lives as long as the window, and every load ends before it.
      m_countMachines([bus = m_bus.get()] { return CountAttachedMachines(*bus); }),
      m_announce(BeepFor),
      m_loadImage(LoadImageFromFile) {
  setWindowTitle(QString::fromLatin1(STATION_WINDOW_TITLE) +
                 (m_bus->Emulated() ? QString::fromLatin1(STATION_EMULATED_MARK) : QString()));
  setWindowIcon(AppIcon());
  BuildControls();
  m_idlePoll.setInterval(IDLE_POLL_MS);
  connect(&m_idlePoll, &QTimer::timeout, this, &StationWindow::PollIdle);
  m_clockTimer.setInterval(CLOCK_MS);
  connect(&m_clockTimer, &QTimer::timeout, this, &StationWindow::ShowClock);
  ShowHeader();
  // Four tiles to a row, on a screen of 1280 pixels; never wider than the screen.
  const int wanted = TileChrome() + COLUMNS_AT_START * (TILE_WIDTH + TILE_GAP) - TILE_GAP;
  const QRect screen = this->screen()->availableGeometry();
  resize(std::min(wanted, screen.width() - FRAME_ALLOWANCE), std::min(640, screen.height() - FRAME_ALLOWANCE));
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
  // A long path is cut in its middle, never widening the window; the tooltip has it whole.
  m_image = new ElidedLabel(this, NAME_STATION_IMAGE, 1.3, true, Qt::ElideMiddle);
  m_image->setTextInteractionFlags(Qt::TextSelectableByMouse);
  m_facts = new ElidedLabel(this, NAME_STATION_FACTS, 1.1, false, Qt::ElideRight);
  m_facts->setTextInteractionFlags(Qt::TextSelectableByMouse);
  m_limits = ScaledLabel(this, NAME_STATION_LIMITS, 1.1, false);
  m_limits->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  m_totals = ScaledLabel(this, NAME_STATION_TOTALS, 1.8, true);
  m_totals->setWordWrap(true);
  m_clock = ScaledLabel(this, NAME_STATION_CLOCK, 1.3, false);
  m_clock->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // Said once and plainly, on a ground of its own: machines plugged in now
  // wait, and an operator who does not know it waits with them.
  m_banner = ScaledLabel(this, NAME_STATION_BANNER, 1.3, true);
  m_banner->setWordWrap(true);
  m_banner->setStyleSheet(QStringLiteral(
      "background: #ffe082; color: #3e2600; border: 2px solid #6d4400; border-radius: 6px; padding: 6px 10px;"));
  m_banner->hide();
  m_load = new QPushButton(QStringLiteral("Load Image..."), this);
  m_load->setObjectName(QLatin1String(NAME_STATION_LOAD));
  m_starting = new QPushButton(QString::fromLatin1(STATION_STOP_STARTING), this);
  m_starting->setObjectName(QLatin1String(NAME_STATION_STARTING));
  m_starting->setToolTip(
      QStringLiteral("Stop starting new machines, and start them again: running updates go on to their end"));
  m_sound = new QCheckBox(QStringLiteral("Sound"), this);
  m_sound->setObjectName(QLatin1String(NAME_STATION_SOUND));
  m_sound->setChecked(true);
  m_sound->setToolTip(QStringLiteral("A beep for each machine that passes, two for each that fails"));
  header->addWidget(m_image, 0, 0);
  header->addWidget(m_starting, 0, 1);
  header->addWidget(m_load, 0, 2);
  header->addWidget(m_sound, 0, 3);
  header->addWidget(m_facts, 1, 0);
  header->addWidget(m_limits, 1, 1, 1, 3);
  header->addWidget(m_totals, 2, 0);
  header->addWidget(m_clock, 2, 1, 1, 3);
  header->addWidget(m_banner, 3, 0, 1, 4);
  header->setColumnStretch(0, 1);
  layout->addLayout(header);

  m_limits->setAccessibleName(QStringLiteral("Limits"));
  m_banner->setAccessibleName(QStringLiteral("Starting"));
  m_totals->setAccessibleName(QStringLiteral("Totals"));
  m_clock->setAccessibleName(QStringLiteral("Time since the station started"));

  m_scroll = new QScrollArea(this);
  m_scroll->setWidgetResizable(true);
  m_tileArea = new QWidget(m_scroll);
  m_tileArea->setAccessibleName(QStringLiteral("Machines"));
  m_grid = new QGridLayout(m_tileArea);
  m_grid->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  m_grid->setSpacing(TILE_GAP);
  m_scroll->setWidget(m_tileArea);
  layout->addWidget(m_scroll, 1);

  connect(m_load, &QPushButton::clicked, this, &StationWindow::OnLoadImage);
  connect(m_starting, &QPushButton::clicked, this, &StationWindow::OnStartingClicked);
}

// What a row of tiles has around it: the window's margins, the scroll
// area's frame and scroll bar, the grid's margins.
int StationWindow::TileChrome() const {
  const QMargins outer = layout()->contentsMargins();
  const QMargins inner = m_grid->contentsMargins();
  return outer.left() + outer.right() + 2 * m_scroll->frameWidth() +
         style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, m_scroll) + inner.left() + inner.right();
}

bool StationWindow::IsStarting() const { return m_run && m_run->station && m_run->station->Starting(); }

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

bool StationWindow::LoadImage(const std::string& path, Attached attached) {
  if (IsBusy()) {
    ShowMessage(QString::fromLatin1(MSG_STATION_BUSY));
    return false;
  }
  // A large image takes seconds to read and hash; the station meanwhile
  // goes on with the one it has.
  m_load->setEnabled(false);
  setCursor(Qt::BusyCursor);
  // The machines are counted on the load's thread too, once the image is
  // read: listing the bus may wait for USB. Written there before the
  // outcome is posted, read here once it has arrived.
  auto machines = std::make_shared<unsigned>(0);
  ImageLoader loader = m_loadImage;
  if (attached == Attached::Ask) {
    loader = [load = m_loadImage, count = m_countMachines, machines](ImageBuffer& image, const std::string& file) {
      LoadResult result = load(image, file);
      if (result.ok()) *machines = count();
      return result;
    };
  }
  m_loading = std::make_unique<BackgroundImageLoad>(
      m_mailbox, std::move(loader), path,
      [this, machines](LoadedImage loaded) { OnImageLoaded(std::move(loaded), *machines); });
  return true;
}

void StationWindow::OnImageLoaded(LoadedImage loaded, unsigned attached) {
  if (!loaded.result.ok()) {
    EndLoad();
    ShowMessage(QStringLiteral("Cannot load the image: %1")
                    .arg(QString::fromStdString(
                        DecodeOutsideText(loaded.result.message.empty() ? loaded.path : loaded.result.message))));
    return;
  }
  // A machine that arrived since the load began keeps the old image and
  // runs to its end; none arriving from now on gets it.
  if (m_run && m_run->station) m_run->station->StopStarting();
  auto run = std::make_unique<Run>();
  if (attached > 0) {
    // Still loading while asked: no other image, and a close drops this one.
    unsetCursor();
    const bool now = m_confirmStart(this, AttachedMachinesQuestion(attached));
    if (!m_loading) return;  // closed meanwhile: nothing starts
    // No: the station watches with starting stopped, and the header says so.
    run->paused = !now;
  }
  EndLoad();
  run->image = std::move(loaded.image);
  run->facts = FactsOf(loaded.path, std::move(loaded.identity));
  if (!m_run || !m_run->station) {
    StartRun(std::move(run));
    return;
  }
  // The new image starts once the old station has let go of every machine.
  m_next = std::move(run);
  RetireWhenIdle([this] { StartRun(std::move(m_next)); });
  ShowStarting();
}

void StationWindow::OnStartingClicked() {
  if (!m_run || !m_run->station) return;
  if (m_run->station->Starting()) {
    m_run->station->StopStarting();
  } else {
    m_run->station->ResumeStarting();
  }
  ShowStarting();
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
  station::StationOptions options = m_options;
  options.paused = m_run->paused;
  m_run->station = std::make_unique<station::Station>(*m_bus, m_run->image, m_run->facts, options, *m_run->board);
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
  const auto showStarting = qScopeGuard([this] { ShowStarting(); });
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
  ShowStarting();
  if (m_sound->isChecked() && m_announce) {
    for (const station::Announcement& a : snapshot.announcements) m_announce(a.passed);
  }
  // An update that ended may be the last one a close or another image waits for.
  PollIdle();
}

void StationWindow::ShowHeader() {
  m_limits->setText(StationLimitsText(m_options));
  ShowStarting();
  if (!m_run) {
    ShowImage(QStringLiteral("No image loaded"),
              QStringLiteral("Load an image to start: every machine plugged in then gets it."));
    m_totals->clear();
    m_clock->clear();
    return;
  }
  const history::ImageFacts& f = m_run->facts;
  ShowImage(Plain(f.path), QStringLiteral("Model %1    Length %2 (%3 bytes)    SHA-256 %4...")
                               .arg(Plain(f.model), QString::fromStdString(FormatLengthText(f.length)))
                               .arg(f.length)
                               .arg(QString::fromStdString(f.sha256.substr(0, SHA256_SHOWN))));
  m_totals->setText(m_run->station ? QStringLiteral("waiting for machines") : QStringLiteral("USB cannot be used"));
  ShowClock();
}

void StationWindow::ShowImage(const QString& image, const QString& facts) {
  m_image->SetFullText(image, QStringLiteral("Image: %1").arg(image));
  m_facts->SetFullText(facts, QStringLiteral("Image details: %1").arg(facts));
}

void StationWindow::ShowStarting() {
  const bool watching = IsWatching();
  const bool starting = IsStarting();
  // Between two images, or closing: the old station is on its way out.
  const bool leaving = m_closing || m_next || m_retireWhenIdle || m_retirer.joinable();
  const bool reached = watching && m_run->station->CountReached();
  m_starting->setText(QString::fromLatin1(starting ? STATION_STOP_STARTING : STATION_START_MACHINES));
  m_starting->setEnabled(watching && !leaving && !reached);
  m_banner->setVisible(watching && !starting);
  if (starting || !watching) return;
  const QString what = QString::fromLatin1(MSG_STATION_NOT_STARTING);
  if (m_next) {
    m_banner->setText(what + QStringLiteral(": the new image starts once the running updates have ended."));
  } else if (reached) {
    m_banner->setText(what + QStringLiteral(": the batch has its %1 machines.").arg(m_options.count));
  } else if (!m_closing) {
    m_banner->setText(what + QStringLiteral(". Machines plugged in wait until %1 is pressed.")
                                 .arg(QString::fromLatin1(STATION_START_MACHINES)));
  } else {
    m_banner->setText(what + QStringLiteral(": the window closes once the running updates have stopped."));
  }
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
  const int columns = std::max(1, (width() - TileChrome() + TILE_GAP) / (TILE_WIDTH + TILE_GAP));
  if (columns == m_columns && m_grid->count() == static_cast<int>(m_tiles.size())) return;
  m_columns = columns;
  for (int row = 0; row < m_grid->rowCount(); ++row) m_grid->setRowStretch(row, 0);
  for (std::size_t i = 0; i < m_tiles.size(); ++i) {
    m_grid->addWidget(m_tiles[i], static_cast<int>(i) / columns, static_cast<int>(i) % columns);
  }
  // The room below the last row stays empty: tiles are as tall as their row needs, no taller.
  m_grid->setRowStretch((static_cast<int>(m_tiles.size()) + columns - 1) / columns, 1);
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
