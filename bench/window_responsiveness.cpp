// How late the window's event loop serves events while it updates an emulated
// machine: a 10 ms timer's lateness, for a normal machine, slow ones and a
// silent one, and how long a close asked for mid-update takes; and the same
// for the station window updating eight machines, one of them slow. Asked
// for by name, the same while the window loads a 1 GiB image and then
// starts an update with it (no machine takes it).
// Run: build/bin/window_responsiveness [normal|15ms|1000ms|silent|station8|load1g]...
// (offscreen unless QT_QPA_PLATFORM says otherwise; all but load1g without arguments).
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/umockdev/emulated_bus.h"
#include "link/usb_device_link.h"
#include "ui/4630ROMLOADDlg.h"
#include "ui/station_tile.h"
#include "ui/station_window.h"

namespace {

using namespace std::chrono_literals;

constexpr int IMAGE_LENGTH = 192 * 1024;
constexpr int PROBE_MS = 10;
// An update still running after this long is closed from the window, answering Yes.
constexpr int MEASURE_MS = 10000;
constexpr int GUARD_MS = 60000;
constexpr int STATION_MACHINES = 8;
constexpr qint64 LARGE_IMAGE_LENGTH = qint64{1} << 30;

struct Case {
  const char* name;
  varnholt::emulator::MachineBehaviour behaviour;
};

std::vector<Case> AllCases() {
  varnholt::emulator::MachineBehaviour normal;
  varnholt::emulator::MachineBehaviour slow15 = normal;
  slow15.replyLatency = 15ms;
  varnholt::emulator::MachineBehaviour slow1000 = normal;
  slow1000.replyLatency = 1000ms;
  varnholt::emulator::MachineBehaviour silent = normal;
  silent.silentFromFrame = 0;
  return {{"normal", normal}, {"15ms", slow15}, {"1000ms", slow1000}, {"silent", silent}};
}

double Percentile(const std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// What one run measured: the probe's lateness, and when what happened.
struct Figures {
  std::vector<double> lateness;
  QString outcome = "closed";
  qint64 started = 0;
  qint64 ended = 0;
  std::optional<qint64> closeAsked;
  std::optional<qint64> questionShown;
};

// Serves the probe until `running` says the work is done, or, once it has
// run measureMs, closes the window as the close box does (the window's
// confirmer answers and notes the time) and waits for it to go.
void Probe(QWidget* window, const std::function<bool()>& running, const QElapsedTimer& clock, Figures& f,
           int measureMs = MEASURE_MS) {
  f.started = clock.elapsed();
  QEventLoop loop;
  QElapsedTimer sinceArmed;
  QTimer probe;
  probe.setSingleShot(true);
  probe.setTimerType(Qt::PreciseTimer);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    f.lateness.push_back(static_cast<double>(sinceArmed.nsecsElapsed()) / 1e6 - PROBE_MS);
    if (!f.closeAsked && !running()) {
      f.outcome = "ended";
      loop.quit();
      return;
    }
    if (!f.closeAsked && clock.elapsed() - f.started >= measureMs) {
      f.closeAsked = clock.elapsed();
      QTimer::singleShot(0, window, &QWidget::close);
    }
    if (f.closeAsked && !window->isVisible()) {
      loop.quit();
      return;
    }
    sinceArmed.start();
    probe.start(PROBE_MS);
  });
  sinceArmed.start();
  probe.start(PROBE_MS);
  QTimer::singleShot(GUARD_MS + measureMs, &loop, &QEventLoop::quit);
  loop.exec();
  f.ended = clock.elapsed();
}

void Print(const char* name, Figures& f) {
  std::sort(f.lateness.begin(), f.lateness.end());
  std::printf("%-9s %7zu %8.1f %8.1f %8.1f   %-6s %7.1f s", name, f.lateness.size(), Percentile(f.lateness, 0.50),
              Percentile(f.lateness, 0.99), f.lateness.empty() ? 0.0 : f.lateness.back(), qPrintable(f.outcome),
              static_cast<double>(f.ended - f.started) / 1000.0);
  if (f.closeAsked) {
    std::printf("   question after %lld ms, closed after %lld ms",
                static_cast<long long>(f.questionShown.value_or(-1) - *f.closeAsked),
                static_cast<long long>(f.ended - *f.closeAsked));
  }
  std::printf("\n");
  std::fflush(stdout);
}

// Runs one update and prints one line of figures; false when it could not run.
bool Measure(const Case& c, const QString& imagePath) {
  varnholt::emulator::EmulatedBus bus;
  varnholt::emulator::MachineConfig config;
  config.behaviour = c.behaviour;
  bus.AddMachine(config);

  QElapsedTimer clock;
  clock.start();
  Figures f;
  auto window = std::make_unique<varnholt::CMy4630ROMLOADDlg>(std::make_unique<varnholt::UsbDeviceLink>());
  window->SetMessageSink([](QWidget*, const QString&) {});
  window->SetFileChooser(
      [&imagePath](QWidget*) { return std::optional<std::string>(QFile::encodeName(imagePath).toStdString()); });
  window->SetCloseConfirmer([&](QWidget*, const QString&) {
    f.questionShown = clock.elapsed();
    return true;
  });
  window->show();
  window->findChild<QPushButton*>(varnholt::NAME_LOAD_FILE)->click();
  while (window->IsLoading()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  if (!window->findChild<QPushButton*>(varnholt::NAME_UPDATE)->isEnabled()) return false;
  window->findChild<QPushButton*>(varnholt::NAME_UPDATE)->click();
  Probe(window.get(), [&] { return window->IsUpdateRunning(); }, clock, f);
  Print(c.name, f);
  window.reset();  // the link's libusb context ends before the bus
  return true;
}

// The station window with eight machines at once, one of them answering
// each frame a second late: the others pass meanwhile, then the window is closed.
bool MeasureStation(const QString& imagePath) {
  varnholt::emulator::EmulatedBus bus;
  for (int i = 0; i < STATION_MACHINES; ++i) {
    varnholt::emulator::MachineConfig config;
    config.serial = "S" + std::to_string(i + 1);
    if (i == STATION_MACHINES - 1) config.behaviour.replyLatency = 1000ms;
    bus.AddMachine(config);
  }

  QElapsedTimer clock;
  clock.start();
  Figures f;
  auto window = std::make_unique<varnholt::StationWindow>();
  window->SetMessageSink([](QWidget*, const QString&) {});
  window->SetAnnouncer([](bool) {});
  window->SetCloseConfirmer([&](QWidget*, const QString&) {
    f.questionShown = clock.elapsed();
    return true;
  });
  window->show();
  // On screen before the batch starts, as on a line: the first paint is no machine's doing.
  QCoreApplication::processEvents();
  // As a kiosk starts: no question about the machines already plugged in.
  if (!window->LoadImage(QFile::encodeName(imagePath).toStdString(), varnholt::StationWindow::Attached::StartAtOnce)) {
    return false;
  }
  while (window->IsLoading()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  if (!window->IsWatching()) return false;
  Probe(window.get(),
        [&] { return window->IsBusy() || window->findChildren<varnholt::StationTile*>().size() < STATION_MACHINES; },
        clock, f);
  Print("station8", f);
  window.reset();  // the station's libusb contexts end before the bus
  return true;
}

// Load File with a 1 GiB image, then Update with it while no machine is
// attached, so that the update ends at its connect: the probe sees what
// loading and hashing the image cost the window's thread.
bool MeasureLargeLoad(const QString& folder) {
  // Sparse: the disk holds nothing, the read still delivers every byte.
  const QString imagePath = QDir(folder).filePath("LARGE.KVF");
  {
    QFile file(imagePath);
    if (!file.open(QIODevice::WriteOnly) || !file.resize(LARGE_IMAGE_LENGTH)) return false;
  }
  varnholt::emulator::EmulatedBus bus;
  QElapsedTimer clock;
  clock.start();
  Figures f;
  auto window = std::make_unique<varnholt::CMy4630ROMLOADDlg>(std::make_unique<varnholt::UsbDeviceLink>());
  window->SetMessageSink([](QWidget*, const QString&) {});
  window->SetFailureBox([](QWidget*, const QString&, bool) { return false; });
  window->SetFileChooser(
      [&imagePath](QWidget*) { return std::optional<std::string>(QFile::encodeName(imagePath).toStdString()); });
  window->show();
  QCoreApplication::processEvents();
  auto* load = window->findChild<QPushButton*>(varnholt::NAME_LOAD_FILE);
  auto* update = window->findChild<QPushButton*>(varnholt::NAME_UPDATE);
  enum class Stage { Loading, Updating, Done } stage = Stage::Loading;
  qint64 loadClicked = 0;
  qint64 loaded = 0;
  qint64 updateClicked = 0;
  // Clicked from the event loop, so that the probe runs meanwhile.
  QTimer::singleShot(0, window.get(), [&] {
    loadClicked = clock.elapsed();
    load->click();
  });
  const auto running = [&] {
    if (stage == Stage::Loading && loadClicked > 0 && !window->IsLoading() && update->isEnabled()) {
      stage = Stage::Updating;
      loaded = clock.elapsed();
      QTimer::singleShot(0, window.get(), [&] {
        updateClicked = clock.elapsed();
        update->click();
      });
    } else if (stage == Stage::Updating && updateClicked > 0 && !window->IsUpdateRunning()) {
      stage = Stage::Done;
    }
    return stage != Stage::Done;
  };
  // Never closed early: the load and the update are what is measured.
  Probe(window.get(), running, clock, f, GUARD_MS);
  Print("load1g", f);
  std::printf("          load %.2f s, update %.2f s\n", static_cast<double>(loaded - loadClicked) / 1000.0,
              static_cast<double>(f.ended - updateClicked) / 1000.0);
  const bool ok = stage == Stage::Done;
  window.reset();
  QFile::remove(imagePath);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);

  QTemporaryDir dir;
  // The window records every update; the bench's stay out of the user's history.
  qputenv("XDG_STATE_HOME", QDir(dir.path()).filePath("state").toUtf8());
  const QString imagePath = QDir(dir.path()).filePath("MQ4725.KVF");
  {
    QByteArray image(IMAGE_LENGTH, '\0');
    const QByteArray tag("MQ4725\0", 7);
    for (int i = 0; i < IMAGE_LENGTH; ++i) image[i] = i < tag.size() ? tag[i] : static_cast<char>(i * 13);
    QFile file(imagePath);
    if (!file.open(QIODevice::WriteOnly) || file.write(image) != IMAGE_LENGTH) return 1;
  }

  QStringList wanted = QCoreApplication::arguments().mid(1);
  std::printf("lateness of a %d ms timer while the window updates a %d-byte image (ms)\n", PROBE_MS, IMAGE_LENGTH);
  std::printf("%-9s %7s %8s %8s %8s   %-6s %9s\n", "machine", "samples", "p50", "p99", "max", "update", "measured");
  bool ok = true;
  for (const Case& c : AllCases()) {
    if (!wanted.isEmpty() && !wanted.contains(QString::fromLatin1(c.name))) continue;
    ok = Measure(c, imagePath) && ok;
  }
  if (wanted.isEmpty() || wanted.contains(QStringLiteral("station8"))) ok = MeasureStation(imagePath) && ok;
  if (wanted.contains(QStringLiteral("load1g"))) ok = MeasureLargeLoad(dir.path()) && ok;
  return ok ? 0 : 1;
}
