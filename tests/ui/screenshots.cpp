// Takes the README's pictures: the window beside an emulated machine in the
// middle of an update and at its end, the About box, the box that says why
// an update failed, and the station window: in the middle of a batch, its
// question about machines already plugged in, its header while it starts no
// machine, and a pulled PASS beside a pulled FAIL.
// Run under a display, e.g.: xvfb-run -a build/bin/ui_screenshots docs
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QMessageBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/AboutDlg.h"
#include "emulator/umockdev/emulated_bus.h"
#include "history/history_file.h"
#include "image/image_identity.h"
#include "link/usb_device_link.h"
#include "ui/4630ROMLOADDlg.h"
#include "ui/app_icon.h"
#include "ui/station_tile.h"
#include "ui/station_window.h"

namespace {

constexpr int IMAGE_LENGTH = 192 * 1024;
constexpr int TRANSFER_SHOT_AT = 450;  // progress: about half the image sent
constexpr int FRAME_WAIT_MS = 2000;

// With a window manager (and no scaling) the picture takes in the frame and
// title bar; otherwise it is the window's own contents.
bool Save(QWidget* widget, const QString& path) {
  // A window manager reports the frame a little after the window maps.
  QElapsedTimer waited;
  waited.start();
  while (widget->frameGeometry().size() == widget->size() && waited.elapsed() < FRAME_WAIT_MS) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  widget->repaint();
  QCoreApplication::processEvents();
  const QRect frame = widget->frameGeometry();
  // Scaled, the window manager's frame would not match the window's pixels.
  const bool framed = frame.size() != widget->size() && widget->devicePixelRatioF() == 1.0;
  const QPixmap picture = framed
                              ? widget->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height())
                              : widget->grab();
  const bool ok = picture.save(path);
  std::printf("%s %s\n", ok ? "wrote" : "FAILED to write", qPrintable(path));
  return ok;
}

// The station window on a hub of four: one passes, one falls silent, one is
// still being updated, and one already has the image; photographed once the
// first two have their verdicts, then closed mid-batch.
bool StationShot(varnholt::emulator::EmulatedBus& bus, const QString& imagePath, const QByteArray& image,
                 const QString& stateFolder, const QString& path) {
  const std::string history = QDir(stateFolder).filePath("station-history").toStdString();
  varnholt::history::UpdateRecord done;
  done.source = "station";
  done.image.sha256 =
      varnholt::IdentifyImage({reinterpret_cast<const std::uint8_t*>(image.constData()), static_cast<std::size_t>(image.size())})
          .sha256;
  done.serial = "VH-2304";
  done.result = varnholt::history::RESULT_SUCCESS;
  if (!varnholt::history::HistoryFile(history).Append(done).empty()) return false;

  varnholt::emulator::MachineConfig config;
  std::vector<varnholt::emulator::EmulatedDevice*> machines;
  config.location = "1-5.1";
  config.serial = "VH-2301";
  config.behaviour.replyLatency = std::chrono::milliseconds(2);
  machines.push_back(&bus.AddMachine(config));
  config.location = "1-5.2";
  config.serial = "VH-2302";
  config.behaviour.silentFromFrame = 60;
  machines.push_back(&bus.AddMachine(config));
  config.location = "1-5.3";
  config.serial = "VH-2303";
  config.behaviour.silentFromFrame.reset();
  config.behaviour.replyLatency = std::chrono::milliseconds(25);
  machines.push_back(&bus.AddMachine(config));
  config.location = "1-5.4";
  config.serial = "VH-2304";
  machines.push_back(&bus.AddMachine(config));
  // Gone before the next pictures, which have machines of their own.
  const auto unplug = qScopeGuard([&machines] {
    for (varnholt::emulator::EmulatedDevice* m : machines) m->Unplug();
  });

  varnholt::station::StationOptions options;
  options.historyFolder = history;
  varnholt::StationWindow window(options);
  window.SetAnnouncer([](bool) {});
  window.SetCloseConfirmer([](QWidget*, const QString&) { return true; });
  window.SetStartConfirmer([](QWidget*, const QString&) { return true; });
  window.resize(780, 760);
  window.show();
  if (!window.LoadImage(QFile::encodeName(imagePath).toStdString())) return false;
  while (window.IsLoading()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);

  const auto stateAt = [&window](const char* location) {
    for (varnholt::StationTile* tile : window.findChildren<varnholt::StationTile*>())
      if (tile->View().location == location) return std::optional<varnholt::station::TileState>(tile->View().state);
    return std::optional<varnholt::station::TileState>();
  };
  bool ok = false;
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (stateAt("1-5.1") != varnholt::station::TileState::Passed || stateAt("1-5.2") != varnholt::station::TileState::Failed) return;
    poll.stop();
    ok = stateAt("1-5.3") == varnholt::station::TileState::Updating && Save(&window, path);
    window.close();  // mid-batch: the slow one stops after its current step
  });
  poll.start(20);
  QTimer closed;
  QObject::connect(&closed, &QTimer::timeout, [&] {
    if (!poll.isActive() && !window.isVisible()) loop.quit();
  });
  closed.start(20);
  QTimer::singleShot(120000, &loop, &QEventLoop::quit);
  loop.exec();
  return ok && !window.isVisible();
}

// Runs the event loop until `done`, at most `boundMs`; false if it never came.
bool WaitFor(const std::function<bool()>& done, int boundMs = 120000) {
  QElapsedTimer waited;
  waited.start();
  while (!done()) {
    if (waited.elapsed() > boundMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

std::optional<varnholt::station::TileState> StateAt(varnholt::StationWindow& window, const char* location,
                                                    bool gone = false) {
  for (varnholt::StationTile* tile : window.findChildren<varnholt::StationTile*>()) {
    if (tile->View().location == location && tile->View().gone == gone) return tile->View().state;
  }
  return std::nullopt;
}

// Two machines already plugged in when the image is loaded: the question,
// answered No; the header while no machine is started; then, started, one
// passes and one, with a 24-character serial, falls silent, and both are pulled.
bool StationAskShots(varnholt::emulator::EmulatedBus& bus, const QString& imagePath, const QString& stateFolder,
                     const QDir& out) {
  using varnholt::station::TileState;
  varnholt::emulator::MachineConfig config;
  config.location = "1-6.1";
  config.serial = "VH-2311";
  config.behaviour.replyLatency = std::chrono::milliseconds(2);
  varnholt::emulator::EmulatedDevice& passing = bus.AddMachine(config);
  config.location = "1-6.2";
  config.serial = "VH-2312-0000-1187-5524-A";
  config.behaviour.silentFromFrame = 60;
  varnholt::emulator::EmulatedDevice& failing = bus.AddMachine(config);

  varnholt::station::StationOptions options;
  options.historyFolder = QDir(stateFolder).filePath("station-ask-history").toStdString();
  options.timeLimit = std::chrono::minutes(10);
  varnholt::StationWindow window(options);
  window.SetAnnouncer([](bool) {});
  window.SetCloseConfirmer([](QWidget*, const QString&) { return true; });
  bool ok = true;
  window.SetStartConfirmer([&](QWidget* owner, const QString& text) {
    // As AskYesNo shows it, without a loop of its own, so that it can be photographed.
    QMessageBox box(QMessageBox::Warning, QString(), text, QMessageBox::Yes | QMessageBox::No, owner);
    box.setDefaultButton(QMessageBox::No);
    box.show();
    QElapsedTimer shown;
    shown.start();
    WaitFor([&] { return shown.elapsed() > 500; });
    ok = Save(&box, out.filePath("station-ask.png")) && ok;
    return false;
  });
  window.resize(940, 520);
  window.show();
  if (!window.LoadImage(QFile::encodeName(imagePath).toStdString())) return false;
  ok = WaitFor([&] { return !window.IsLoading(); }) && ok;
  const auto both = [&](TileState first, TileState second, bool gone) {
    return StateAt(window, "1-6.1", gone) == first && StateAt(window, "1-6.2", gone) == second;
  };
  ok = WaitFor([&] { return both(TileState::Waiting, TileState::Waiting, false); }) && ok;
  ok = Save(&window, out.filePath("station-not-starting.png")) && ok;

  window.findChild<QPushButton*>(QLatin1String(varnholt::NAME_STATION_STARTING))->click();
  ok = WaitFor([&] { return both(TileState::Passed, TileState::Failed, false); }) && ok;
  passing.Unplug();
  failing.Unplug();
  ok = WaitFor([&] { return both(TileState::Passed, TileState::Failed, true); }) && ok;
  ok = Save(&window, out.filePath("station-unplugged.png")) && ok;
  window.close();
  return WaitFor([&] { return !window.isVisible(); }) && ok;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // The window records every update; the pictures' updates stay out of the user's history.
  QTemporaryDir state;
  qputenv("XDG_STATE_HOME", state.path().toUtf8());
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTDIR [NAME-SUFFIX | --station]\n", argv[0]);
    return 2;
  }
  const QDir out(QString::fromLocal8Bit(argv[1]));
  // --station: only the station window's pictures.
  const bool stationOnly = argc > 2 && std::string(argv[2]) == "--station";
  const QString suffix = argc > 2 && !stationOnly ? QString::fromLocal8Bit(argv[2]) : QString();
  QApplication::setWindowIcon(varnholt::AppIcon());

  // Its path shows in the station window's header.
  QTemporaryDir dir(QDir::temp().filePath("firmware-XXXXXX"));
  const QString imagePath = QDir(dir.path()).filePath("MQ4725-2.4.KVF");
  {
    QByteArray image(IMAGE_LENGTH, '\0');
    const QByteArray tag("MQ4725\0", 7);
    for (int i = 0; i < IMAGE_LENGTH; ++i) image[i] = i < tag.size() ? tag[i] : static_cast<char>(i * 13);
    QFile file(imagePath);
    if (!file.open(QIODevice::WriteOnly) || file.write(image) != IMAGE_LENGTH) return 1;
  }

  varnholt::emulator::EmulatedBus bus;
  const auto stationShots = [&] {
    QByteArray image;
    QFile file(imagePath);
    if (file.open(QIODevice::ReadOnly)) image = file.readAll();
    const bool batch = StationShot(bus, imagePath, image, state.path(), out.filePath("station-window.png"));
    return StationAskShots(bus, imagePath, state.path(), out) && batch;
  };
  if (stationOnly) return stationShots() ? 0 : 1;

  // Slow replies keep the update on screen long enough to be photographed.
  varnholt::emulator::MachineConfig config;
  config.behaviour.replyLatency = std::chrono::milliseconds(4);
  config.behaviour.finishMessages = {"Erasing flash", "Erase OK", "Writing bank 0", "Writing bank 1",
                                     "Writing bank 2", "Writing bank 3", "Verifying", "Checksum OK"};
  varnholt::emulator::EmulatedDevice& machine = bus.AddMachine(config);
  varnholt::emulator::EmulatedDevice* silentMachine = nullptr;

  auto window = std::make_unique<varnholt::CMy4630ROMLOADDlg>(std::make_unique<varnholt::UsbDeviceLink>());
  window->SetFileChooser(
      [&imagePath](QWidget*) { return std::optional<std::string>(QFile::encodeName(imagePath).toStdString()); });
  window->show();
  window->findChild<QPushButton*>(varnholt::NAME_LOAD_FILE)->click();
  while (window->IsLoading()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  window->findChild<QPushButton*>(varnholt::NAME_UPDATE)->click();

  auto* progress = window->findChild<QProgressBar*>(varnholt::NAME_PROGRESS);
  bool ok = true;
  bool transferShot = false;
  bool failureShot = false;
  QTimer poll;
  // The box after a failed update, shown without a loop of its own so that it can be photographed.
  window->SetFailureBox([&](QWidget* owner, const QString& text, bool offerSave) {
    auto* box = new QMessageBox(QMessageBox::NoIcon, QString(), text, QMessageBox::Ok, owner);
    box->setAttribute(Qt::WA_DeleteOnClose);
    if (offerSave) box->addButton(QString::fromLatin1(varnholt::SAVE_RECORDING_TEXT), QMessageBox::ActionRole);
    box->setDefaultButton(QMessageBox::Ok);
    box->show();
    QTimer::singleShot(500, box, [&, box] {
      failureShot = Save(box, out.filePath("update-failed-box" + suffix + ".png"));
      box->close();
      app.quit();
    });
    return false;  // no copy of the recording is saved
  });
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (!transferShot && progress->value() >= TRANSFER_SHOT_AT) {
      transferShot = true;
      ok = Save(window.get(), out.filePath("main-window-updating" + suffix + ".png")) && ok;
    }
    if (window->IsUpdateRunning()) return;
    poll.stop();
    ok = Save(window.get(), out.filePath("main-window-done" + suffix + ".png")) && ok;
    varnholt::CAboutDlg about(window.get());
    about.show();
    QTimer::singleShot(500, &about, [&] {
      ok = Save(&about, out.filePath("about-box" + suffix + ".png")) && ok;
      about.accept();
    });
    about.exec();
    // Another machine, in the same socket, that falls silent during the transfer.
    machine.Unplug();
    varnholt::emulator::MachineConfig silent = config;
    silent.serial = "VH-2291";
    silent.behaviour.silentFromFrame = 40;
    silentMachine = &bus.AddMachine(silent);
    window->findChild<QPushButton*>(varnholt::NAME_UPDATE)->click();
  });
  poll.start(5);
  // Stopped once the loop ends: the station's pictures run a loop of their own after it.
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [&] {
    std::fprintf(stderr, "the update did not end in time\n");
    ok = false;
    app.quit();
  });
  guard.start(300000);
  app.exec();
  guard.stop();
  window.reset();  // the link's libusb context ends before the bus
  if (silentMachine != nullptr) silentMachine->Unplug();
  // Only at 100 %: the scaled run is there to check the main window's layout.
  if (suffix.isEmpty()) ok = stationShots() && ok;
  return ok && transferShot && failureShot ? 0 : 1;
}
