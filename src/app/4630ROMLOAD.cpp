// The application object: the icon, the main window and its About box, or
// the station window, and how either ends when the system asks.
#include "app/4630ROMLOAD.h"

#include <QTimer>

#include <cstdio>
#include <functional>
#include <utility>

#include "app/AboutDlg.h"
#include "app/exit_guard.h"
#include "app/quit_signals.h"
#include "text/outside_text.h"
#include "ui/4630ROMLOADDlg.h"
#include "ui/app_icon.h"
#include "ui/station_window.h"

namespace varnholt {

namespace {

// How long a process whose display went away waits for its updates to be
// recorded: each stops after its current step, which is far shorter.
constexpr std::chrono::seconds EXIT_WAIT{20};
constexpr int DISMISS_MS = 100;

// Ends the window when the system asks, as Close answered Yes: every running
// update stops after its current step, is recorded, and releases its machine,
// then the window closes and the application with it. A hang-up while updates
// run is ignored, as the command line ignores it; with none running there is
// nothing to lose, and it ends the window too.
class QuitOnRequest final {
 public:
  QuitOnRequest(QWidget& window, std::function<bool()> updatesRun, std::function<void()> closeWithoutAsking)
      : m_window(window),
        m_updatesRun(std::move(updatesRun)),
        m_close(std::move(closeWithoutAsking)),
        m_signals([this](QuitRequest request) { On(request); }) {
    m_dismiss.setInterval(DISMISS_MS);
    QObject::connect(&m_dismiss, &QTimer::timeout, [this] { DismissBoxes(); });
  }

 private:
  void On(QuitRequest request) {
    if (request == QuitRequest::HangUp && m_updatesRun()) {
      std::fputs("varnholt-updater: hang-up ignored while updates run\n", stderr);
      return;
    }
    std::fputs("varnholt-updater: asked to end: stopping after the current step\n", stderr);
    // A box's own event loop would hold the window's end up, so every box
    // goes, answered as its Escape would, and so does any that opens while
    // the window ends.
    DismissBoxes();
    m_dismiss.start();
    m_close();
  }

  void DismissBoxes() {
    if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (widget == &m_window || !widget->isVisible() || !widget->isModal()) continue;
      if (auto* dialog = qobject_cast<QDialog*>(widget)) {
        dialog->reject();
      } else {
        widget->close();
      }
    }
  }

  QWidget& m_window;
  std::function<bool()> m_updatesRun;
  std::function<void()> m_close;
  QTimer m_dismiss;
  QuitSignals m_signals;
};

}  // namespace

CMy4630ROMLOADApp::CMy4630ROMLOADApp(int& argc, char** argv) : QApplication(argc, argv) {
  setWindowIcon(AppIcon());
  // Lets desktop shells match the window to its desktop entry and icon.
  setDesktopFileName(QStringLiteral("com.varnholt.Updater"));
}

std::unique_ptr<CMy4630ROMLOADDlg> MakeMainWindow(MachineBus* bus, const std::optional<std::string>& imagePath,
                                                  std::string& why) {
  std::unique_ptr<DeviceLink> link;
  if (bus != nullptr) {
    link = bus->MakeLink(UsbLinkOptions{});
    // Never the USB link in its place: a played-back machine was asked for.
    if (!link) {
      why = bus->Problem().empty() ? std::string("the bus gave no link") : bus->Problem();
      return nullptr;
    }
  }
  auto window = std::make_unique<CMy4630ROMLOADDlg>(std::move(link));
  if (bus != nullptr && bus->Emulated()) {
    window->ShowAsEmulated([bus](const std::string& location) { return bus->FirstDifference(location); });
  }
  if (imagePath) {
    // Once the window shows, as the operator's first Load File would come.
    CMy4630ROMLOADDlg* shown = window.get();
    QTimer::singleShot(0, shown, [shown, path = *imagePath] { shown->LoadFile(path, true); });
  }
  return window;
}

bool CMy4630ROMLOADApp::InitInstance() {
  RunMainWindow(nullptr, std::nullopt);
  return false;
}

int CMy4630ROMLOADApp::RunMainWindow(MachineBus* bus, const std::optional<std::string>& imagePath) {
  // The window owns the link, the image and the sequencer; leaving this
  // scope closes the machine before the process ends.
  std::string why;
  const std::unique_ptr<CMy4630ROMLOADDlg> window = MakeMainWindow(bus, imagePath, why);
  if (!window) {
    std::fprintf(stderr, "varnholt-updater: %s\n", ForTerminal(DecodeOutsideText(why)).c_str());
    return 1;
  }
  CMy4630ROMLOADDlg& dialog = *window;
  dialog.SetAboutHandler(ShowAboutBox);
  QuitOnRequest quit(
      dialog, [&dialog] { return dialog.IsUpdateRunning(); }, [&dialog] { dialog.CloseWithoutAsking(); });
  const ExitGuard guard([&dialog] { dialog.StopForExit(EXIT_WAIT); });
  dialog.exec();
  return 0;
}

int CMy4630ROMLOADApp::RunStation(const std::optional<std::string>& imagePath, std::chrono::milliseconds timeLimit,
                                  std::unique_ptr<MachineBus> bus) {
  setDesktopFileName(QStringLiteral("com.varnholt.Updater.Station"));
  station::StationOptions options;
  options.toolVersion = VARNHOLT_VERSION;
  options.timeLimit = timeLimit;
  StationWindow window(options, std::move(bus));
  QuitOnRequest quit(
      window, [&window] { return window.IsBusy(); }, [&window] { window.CloseWithoutAsking(); });
  const ExitGuard guard([&window] { window.StopForExit(EXIT_WAIT); });
  window.show();
  // Given on the command line, the image starts at once: that is how a kiosk starts.
  if (imagePath) window.LoadImage(*imagePath, StationWindow::Attached::StartAtOnce);
  // The window closes only once the station has let go of every machine.
  return exec();
}

}  // namespace varnholt
