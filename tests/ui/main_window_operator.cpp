// varnholt-updater's main window with a stand-in operator: the real
// application object and InitInstance, with the image chosen, loaded and
// Update pressed from here, and the About box then left open over the window.
// Usage: main_window_operator IMAGE [Qt's options]
#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <optional>
#include <string>

#include "app/4630ROMLOAD.h"
#include "ui/4630ROMLOADDlg.h"

namespace {

varnholt::CMy4630ROMLOADDlg* FindWindow() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* window = qobject_cast<varnholt::CMy4630ROMLOADDlg*>(widget); window && window->isVisible()) return window;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: main_window_operator IMAGE\n", stderr);
    return 2;
  }
  const std::string image = argv[1];
  varnholt::CMy4630ROMLOADApp app(argc, argv);

  enum class Step { Load, Update, Done } step = Step::Load;
  QTimer hand;
  hand.setInterval(20);
  QObject::connect(&hand, &QTimer::timeout, [&] {
    varnholt::CMy4630ROMLOADDlg* window = FindWindow();
    if (window == nullptr) return;
    if (step == Step::Load) {
      window->SetFileChooser([image](QWidget*) { return std::optional<std::string>(image); });
      window->SetMessageSink([](QWidget*, const QString& text) { std::fprintf(stderr, "box: %s\n", qPrintable(text)); });
      window->OnLoadFile();
      step = Step::Update;
    } else if (step == Step::Update && !window->IsLoading()) {
      window->OnStartUpdate();
      std::fputs(window->IsUpdateRunning() ? "operator: update started\n" : "operator: update refused\n", stderr);
      step = Step::Done;
      hand.stop();
      // A box left open over the window must not hold its end up.
      QTimer::singleShot(0, window, [window] { window->OnAbout(); });
    }
  });
  hand.start();
  app.InitInstance();
  return 0;
}
