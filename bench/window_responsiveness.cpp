// How late the window's event loop serves events while it updates an emulated
// machine: a 10 ms timer's lateness, for a normal machine, slow ones and a
// silent one, and how long a close asked for mid-update takes.
// Run: build/bin/window_responsiveness [normal|15ms|1000ms|silent]...
// (offscreen unless QT_QPA_PLATFORM says otherwise; all four without arguments).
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
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/emulated_bus.h"
#include "link/usb_device_link.h"
#include "ui/4630ROMLOADDlg.h"

namespace {

using namespace std::chrono_literals;

constexpr int IMAGE_LENGTH = 192 * 1024;
constexpr int PROBE_MS = 10;
// An update still running after this long is closed from the window, answering Yes.
constexpr int MEASURE_MS = 10000;
constexpr int GUARD_MS = 60000;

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

// Runs one update and prints one line of figures; false when it could not run.
bool Measure(const Case& c, const QString& imagePath) {
  varnholt::emulator::EmulatedBus bus;
  varnholt::emulator::MachineConfig config;
  config.behaviour = c.behaviour;
  bus.AddMachine(config);

  QElapsedTimer clock;
  clock.start();
  std::optional<qint64> closeAsked, questionShown;
  QString outcome = "closed";
  auto window = std::make_unique<varnholt::CMy4630ROMLOADDlg>(std::make_unique<varnholt::UsbDeviceLink>());
  window->SetMessageSink([](QWidget*, const QString&) {});
  window->SetFileChooser(
      [&imagePath](QWidget*) { return std::optional<std::string>(QFile::encodeName(imagePath).toStdString()); });
  window->SetCloseConfirmer([&](QWidget*, const QString&) {
    questionShown = clock.elapsed();
    return true;
  });
  window->show();
  window->findChild<QPushButton*>(varnholt::NAME_LOAD_FILE)->click();
  if (!window->findChild<QPushButton*>(varnholt::NAME_UPDATE)->isEnabled()) return false;
  window->findChild<QPushButton*>(varnholt::NAME_UPDATE)->click();
  const qint64 started = clock.elapsed();

  std::vector<double> lateness;
  QEventLoop loop;
  QElapsedTimer sinceArmed;
  QTimer probe;
  probe.setSingleShot(true);
  probe.setTimerType(Qt::PreciseTimer);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    lateness.push_back(static_cast<double>(sinceArmed.nsecsElapsed()) / 1e6 - PROBE_MS);
    const bool running = window->IsUpdateRunning();
    if (!closeAsked && !running) {
      outcome = "ended";
      loop.quit();
      return;
    }
    if (!closeAsked && clock.elapsed() - started >= MEASURE_MS) {
      closeAsked = clock.elapsed();
      // As the close box does; the answer comes from the confirmer above.
      QTimer::singleShot(0, window.get(), &QWidget::close);
    }
    if (closeAsked && !window->isVisible()) {
      loop.quit();
      return;
    }
    sinceArmed.start();
    probe.start(PROBE_MS);
  });
  sinceArmed.start();
  probe.start(PROBE_MS);
  QTimer::singleShot(GUARD_MS + MEASURE_MS, &loop, &QEventLoop::quit);
  loop.exec();
  const qint64 ended = clock.elapsed();

  std::sort(lateness.begin(), lateness.end());
  std::printf("%-7s %7zu %8.1f %8.1f %8.1f   %-6s %7.1f s", c.name, lateness.size(), Percentile(lateness, 0.50),
              Percentile(lateness, 0.99), lateness.empty() ? 0.0 : lateness.back(), qPrintable(outcome),
              static_cast<double>(ended - started) / 1000.0);
  if (closeAsked) {
    std::printf("   question after %lld ms, closed after %lld ms",
                static_cast<long long>(questionShown.value_or(-1) - *closeAsked),
                static_cast<long long>(ended - *closeAsked));
  }
  std::printf("\n");
  std::fflush(stdout);
  window.reset();  // the link's libusb context ends before the bus
  return true;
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
  std::printf("%-7s %7s %8s %8s %8s   %-6s %9s\n", "machine", "samples", "p50", "p99", "max", "update", "measured");
  bool ok = true;
  for (const Case& c : AllCases()) {
    if (!wanted.isEmpty() && !wanted.contains(QString::fromLatin1(c.name))) continue;
    ok = Measure(c, imagePath) && ok;
  }
  return ok ? 0 : 1;
}
